// What the window keeps between starts and what it says of itself, without the toolkit:
// the decoding settings the user kept as defaults, the recordings opened last, the manual
// it shows, and its answers to a drop of several files and to a close during a run.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

// The decoding settings as kept: a name and a text for each, the names those of
// vesko-auto's options ("speed", "method", "rescue" ...).
using KeptSettings = std::vector<std::pair<std::string, std::string>>;

// Every setting of the window a load reads, as it stands now (the position is none).
KeptSettings TakeSettings(WindowOps& w);

// What the window shows for kept settings: each field's text and each option's state,
// the kept ones over the design defaults. A name it does not know, or a value that is no
// choice of its option, leaves the default.
struct SettingsPicture {
  std::vector<std::pair<Control, std::string>> texts;
  std::vector<std::pair<Control, bool>> checked;  // every option button and check box
};
SettingsPicture PictureOf(const KeptSettings& kept);

// The recordings opened last, the newest first: `path` put in front, once, and no more
// than kRecentFiles of them.
inline constexpr std::size_t kRecentFiles = 8;
std::vector<std::string> WithRecent(std::vector<std::string> recent, const std::string& path);

// Said when several files are dropped at once: the first is opened.
std::string DroppedSeveralText(std::size_t count);

// The manual the window shows: the README's part on using the program, from its heading
// "Using Vesko" to the heading "Speed"; the whole text when it has no such part.
std::string ManualText(const std::string& readme);

// A close of the window: at once, or while "Automat" runs once the user agrees to stop it
// (the stop is asked for as "Automat STOP" asks), or not at all.
inline constexpr const char* kCloseDuringRunText = "Automat bezi. Zastavit a zavrit?";
enum class CloseAnswer { Now, AfterTheRun, Stay };
CloseAnswer CloseQuery(DecoderSession& s, WindowOps& w);

}  // namespace vesko
