// The headless window.
#include "cli/headless_window.h"

#include <csignal>

#include "common/window_defaults.h"
#include "tape/automat.h"

namespace vesko {

namespace {
// The session's StopSignal points here: 1 stop when nothing is in progress, 2 at once.
volatile std::sig_atomic_t gStopLevel = 0;
// Kept apart from the level so that the signal's number is still known once the run has ended.
volatile std::sig_atomic_t gStopSignal = 0;
void OnStopSignal(int signal) {
  gStopSignal = signal;
  // A first SIGINT gives 1 and a second gives 2; SIGTERM or SIGHUP gives 2 at once, and a later
  // SIGINT cannot lower it.
  gStopLevel = signal == SIGINT && gStopLevel == 0 ? 1 : 2;
}
}  // namespace

void InstallStopOnSignals(DecoderSession& s) {
  // The level is not set back to 0 here, so a stop that came during an earlier session also holds
  // for this one.
  s.StopSignal = &gStopLevel;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Reads and writes go on where a signal came between them.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int StopSignalNumber() { return gStopSignal; }

HeadlessWindow::HeadlessWindow(DecoderSession& s, std::string recording, std::FILE* messages,
                               bool progress)
    : s_(s), recording_(std::move(recording)), out_(messages), progress_(progress) {
  // The window's design defaults.
  texts_[static_cast<std::size_t>(Control::Form1)] = kWindowTitle;
  for (const FieldDefault& d : kFieldDefaults) texts_[static_cast<std::size_t>(d.field)] = d.text;
  for (Control c : kCheckedAtStart) Check(c);
}

std::string HeadlessWindow::Text(Control c) { return texts_[static_cast<std::size_t>(c)]; }

// The version goes up even when the text is the same, so a changed version does not prove a
// changed field.
void HeadlessWindow::SetText(Control c, const std::string& text) {
  texts_[static_cast<std::size_t>(c)] = text;
  ++version_;
}

bool HeadlessWindow::Checked(Control c) { return checked_[static_cast<std::size_t>(c)]; }

void HeadlessWindow::SetChecked(Control box, bool checked) {
  checked_[static_cast<std::size_t>(box)] = checked;
  ++version_;
}

void HeadlessWindow::Check(Control radio) {
  // Relies on the order of the Control values: buttons 1 to 3 form one frame, 4 and 5 the other.
  // Checking RadioButton5 clears 4 and 5, then sets 5, and leaves the method as it was.
  const bool methodFrame = radio <= Control::RadioButton3;
  for (Control c : {Control::RadioButton1, Control::RadioButton2, Control::RadioButton3,
                    Control::RadioButton4, Control::RadioButton5})
    if ((c <= Control::RadioButton3) == methodFrame) checked_[static_cast<std::size_t>(c)] = false;
  checked_[static_cast<std::size_t>(radio)] = true;
  ++version_;
}

void HeadlessWindow::SetTrackBarPosition(std::int32_t value) {
  if (!progress_ || trackMax_ <= 0) return;
  // The double 100.0 keeps the product from overflowing 32 bits on long recordings. With trackMax_
  // 999, value 505 gives 50.55, cut to 50, and prints "505 / 1000 frames (50 %)".
  const int percent = static_cast<int>(100.0 * value / trackMax_);
  if (percent == lastPercent_) return;
  lastPercent_ = percent;
  std::fprintf(out_, "\r%d / %d frames (%d %%)", value, trackMax_ + 1, percent);
  std::fflush(out_);
  progressShown_ = true;
}

void HeadlessWindow::ClearProgress() {
  if (!progressShown_) return;
  std::fprintf(out_, "\r\033[K");
  progressShown_ = false;
  // Forgetting the percentage lets the next position redraw the line even at the same percent.
  lastPercent_ = -1;
}

std::optional<std::string> HeadlessWindow::OpenDialog(const std::string&, const std::string&) {
  auto answer = recording_;
  // Copying leaves the optional filled, so it is emptied here; a second dialog gets no answer.
  recording_.reset();
  return answer;
}

void HeadlessWindow::ShowMessage(const std::string& text) {
  if (hold_) {
    held_.push_back(text);
    return;
  }
  ClearProgress();
  std::fprintf(out_, "%s\n", text.c_str());
}

// Errors are printed and counted even while messages are held.
void HeadlessWindow::ShowError(const std::string& text) {
  ClearProgress();
  ++errorCount_;
  std::fprintf(out_, "vesko-auto: %s\n", text.c_str());
}

void HeadlessWindow::SetRunning(bool running) {
  if (!running) ClearProgress();
}

void HeadlessWindow::ProcessPendingInput() {
  // The signal handler only sets flags; the stop itself is carried out here, in ordinary program
  // flow, on each call while the level is not 0.
  if (gStopLevel != 0) Button8Click(s_, *this);
}

}  // namespace vesko
