// The window for a run without a display: the fields hold the settings given on the
// command line, message and error boxes become lines of the run's output, and the
// position is handed on as the run's progress.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/decoder_session.h"
#include "common/window_ops.h"
#include "cli/progress_lines.h"

namespace vesko {

class HeadlessWindow : public ScreenlessWindow {
 public:
  // `recording` answers the open dialog once; each message is a line added to
  // `messages`; `progress`, where there is one, is told where the run stands each time
  // the position moves; `prefix` goes before every message after the program's name (in
  // a shelf, the recording's: "side1.wav: ").
  HeadlessWindow(DecoderSession& s, std::string recording, std::string& messages,
                 std::function<void(const RunProgress&)> progress, std::string prefix = "");

  std::string Text(Control c) override;
  void SetText(Control c, const std::string& text) override;
  bool Checked(Control c) override;
  std::uint64_t FieldsVersion() override { return version_; }
  void SetTrackBarMax(std::int32_t value) override { trackMax_ = value; }
  void SetTrackBarPosition(std::int32_t value) override;
  std::optional<std::string> OpenDialog(const std::string& filter, const std::string& initialDir) override;
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;
  void ProcessPendingInput() override;

  // Checks one option button and unchecks the others of its frame.
  void Check(Control radio);
  void SetChecked(Control box, bool checked);
  // While held, message boxes are kept instead of printed (the open's own complaint
  // becomes part of one line of the program's).
  void HoldMessages(bool hold) { hold_ = hold; }
  std::vector<std::string> TakeHeldMessages() { return std::exchange(held_, {}); }
  int errorCount() const { return errorCount_; }
  // The text of the last message or error shown, empty before any.
  const std::string& LastText() const { return lastText_; }

 private:
  void Print(const std::string& text);

  DecoderSession& s_;
  std::string prefix_;
  std::string path_;  // the recording's
  std::string lastText_;
  std::optional<std::string> recording_;
  std::string& out_;
  std::function<void(const RunProgress&)> progress_;
  std::int32_t trackMax_ = 0;
  int errorCount_ = 0;
  std::array<std::string, kControlCount> texts_{};
  std::array<bool, kControlCount> checked_{};
  std::uint64_t version_ = 0;
  bool hold_ = false;
  std::vector<std::string> held_;
};

// `text` as it may go to a terminal: every control character (and the C1 controls of
// UTF-8) as \xHH, so that no name can move the cursor, clear the screen or start a
// line of its own.
std::string Printable(const std::string& text);

// From here on SIGINT (Ctrl-C) asks the runs to stop at the next frame window when no
// program is in progress, else after the program; a second SIGINT, or a SIGTERM or
// SIGHUP, stops them at the next frame window whatever is in progress. One flag for the
// process: every run it is given to (any thread's) stops.
void InstallStopOnSignals();
void StopOnSignals(DecoderSession& s);
// The flag those signals set, for a run that reads without a session of its own.
const std::atomic<int>* StopSignalFlag();
// Whether one of those signals came.
bool StopAsked();
// The last of those signals that came, 0 for none.
int StopSignalNumber();

}  // namespace vesko
