// One copy of a tape read into the list of its blocks, for the run over several copies
// of one tape. The rest of that run knows a copy only by what ReadCopy returns: how each
// block is read (the loads, the rescue when it is on) is this file's business alone.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

// The settings the window shows, as a value: what every copy is read with.
struct WindowValues {
  std::array<std::string, kControlCount> texts{};
  std::array<bool, kControlCount> checked{};

  // The window's design defaults.
  static WindowValues Defaults();
  // What `w` shows now in its settings' fields, option buttons and boxes.
  static WindowValues Of(WindowOps& w);
};

// A window that shows `values` and nothing else: messages and errors are kept, the open
// dialog answers with `recording`. Each copy's reader has one of its own, and so has the
// run's writer.
class ValuesWindow : public ScreenlessWindow {
 public:
  explicit ValuesWindow(const WindowValues& values, std::string recording = "");

  std::string Text(Control c) override { return values_.texts[static_cast<std::size_t>(c)]; }
  void SetText(Control c, const std::string& text) override;
  bool Checked(Control c) override { return values_.checked[static_cast<std::size_t>(c)]; }
  std::uint64_t FieldsVersion() override { return version_; }
  std::optional<std::string> OpenDialog(const std::string&, const std::string&) override { return recording_; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  void ShowError(const std::string& text) override { messages.push_back(text); }

  // Checks one option button and unchecks the others of its frame.
  void Check(Control radio);

  std::vector<std::string> messages;

 private:
  WindowValues values_;
  std::string recording_;
  std::uint64_t version_ = 0;
};

// Which channel of the recording a copy is (the two channels of a stereo recording read
// as two copies); none: the channel the settings choose.
enum class CopyChannel { Settings, First, Last };

struct CopySource {
  std::string path;
  CopyChannel channel = CopyChannel::Settings;
};

// One block as one copy read it.
struct CopyBlock {
  BlockKind kind = BlockKind::Unknown;
  BlockStatus status = BlockStatus::Ok;
  // It is the block of a load (a header load's header, a data load's data block), not
  // one a load passed or a leader without its sync.
  bool loaded = false;
  bool dataLoad = false;  // of a data load
  // A data block read with the length of a header whose check sum was wrong: its length
  // may be another one's, so it counts only at the length of the header taken.
  bool behindBadHeader = false;
  std::int32_t leaderFrame = 0, syncFrame = -1, endFrame = 0, errorFrame = -1;
  double leaderPeriod = 0.0;
  // A header's layout as it was read (short: true).
  bool shortLayout = false;
  std::uint8_t flag = 0;
  // The payload as read, its check byte last when it was read to its end (`full`); of a
  // block that failed before, the bytes read before it failed (those its reads agree on).
  std::vector<std::uint8_t> bytes;
  bool full = false;
  std::string settings;  // what read it, in the block map's words
  // What the load said of it, as a run of the copy alone reports it ("Zachraneno: ...").
  std::vector<std::string> messages;
};

// What reading one copy gave.
struct CopyRead {
  bool opened = false;
  std::string failure;  // why it could not be read or its read ended early; empty: read to its end
  bool stopped = false;
  std::int32_t sampleRate = 0;
  std::int64_t frames = 0;
  int channels = 0;
  std::vector<CopyBlock> blocks;     // in tape order
  std::vector<std::string> faults;   // what is wrong with the recording itself
};

// The copy read from its start to its end with `settings` (the rescue when its box is
// on), by a decoder of its own; `stop`, where given, ends it between two loads once set.
// Nothing is written anywhere.
CopyRead ReadCopy(const CopySource& source, const WindowValues& settings, const std::atomic<int>* stop);

}  // namespace vesko
