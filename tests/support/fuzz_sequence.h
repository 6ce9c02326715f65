// One arbitrary input driven through the window's handlers as a user would: the first
// bytes choose the settings, the rest is written as the recording, which is opened,
// searched for a header, shown in the signal view, searched for a data block and run
// through a short "Automat". The fuzz
// target runs it on every input, the seed test on every seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "common/decoder_session.h"
#include "tests/support/fake_window.h"

namespace vesko::test {

// How many leading bytes of an input are settings; the file is what follows.
inline constexpr std::size_t kFuzzSettingsBytes = 4;

// What the user might have typed or clicked before the loads. Every choice includes
// texts the program must refuse, so that its refusals are driven as well.
struct FuzzSettings {
  enum class Start : std::uint8_t {
    Open,       // the position the open leaves: "0"
    Blanks,     // " 12": blanks before digits
    Negative,   // "-1": before the recording
    Hex,        // "$10"
    LastFrame,  // the recording's last frame
    End,        // SampleCount: nothing left to walk
    Huge,       // more digits than a frame number holds
    Fraction,   // `fraction`/256 of the way into the recording
  };
  enum class RunFrom : std::uint8_t { WhereLoadsEnded, Beginning, NearEnd, Fraction };

  std::string speed = "A";   // "A", "1".."5", or the refused "0" and "9"
  std::string recorder = "T";
  std::string format = "R";  // "R", "P", "p" or the refused ""
  bool halfRepair = false;
  bool twoRepair = false;
  Control method = Control::RadioButton1;
  Control channel = Control::RadioButton5;
  std::string minPulse = "0";  // "0", "1", "3" or the refused "z"
  bool openByDialog = false;
  RunFrom runFrom = RunFrom::WhereLoadsEnded;
  Start headerStart = Start::Open;
  bool dcBlocker = false;
  bool noiseFilter = false;
  bool hysteresis = false;
  std::string threshold = "1000";  // "1000", "A" (the signal's level), "30000" or the refused "-"
  std::uint8_t fraction = 0;  // its lowest bit also switches the rescue on

  // Missing bytes count as 0.
  static FuzzSettings FromBytes(std::span<const std::uint8_t> bytes);
  // The bytes that give these settings (FromBytes(ToBytes()) == *this).
  std::array<std::uint8_t, kFuzzSettingsBytes> ToBytes() const;
};

// At most this many frames are walked from any start the sequence sets: compressed
// formats can make a few bytes into hours of signal, and each input must take only a
// moment.
inline constexpr std::int32_t kFuzzMaxWalkFrames = 1 << 18;
// "Automat STOP" is pressed after this many passes.
inline constexpr int kFuzzMaxPasses = 3;
inline constexpr const char* kFuzzRecordingName = "recording.wav";

// Empties `folder` (the saves and the report of the last input), writes the file part of
// `input` there as the recording and runs the sequence on `s` and `w`, each step inside
// RunHandler: FormActivate, the open (OpenRecording or Button1Click with the path queued),
// Button2Click, the signal view at the position it left, Button5Click, Button7Click
// (stopped after kFuzzMaxPasses passes), and Button6Click. The open makes `folder` the current folder; the one before is restored.
void RunFuzzSequence(DecoderSession& s, FakeWindow& w, std::span<const std::uint8_t> input,
                     const std::filesystem::path& folder);

// What is wrong after RunFuzzSequence, or "" when nothing is: the window or the session
// left busy or in the automatic run, an error box with a text the program does not give
// on purpose (a fault of the test window or a library), a temporary save file left
// behind, an output file whose length does not fit its header, a report cut off inside
// a line.
std::string FuzzSequenceFault(const DecoderSession& s, FakeWindow& w,
                              const std::filesystem::path& folder);

}  // namespace vesko::test
