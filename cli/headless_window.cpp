// The headless window.
#include "cli/headless_window.h"

#include <csignal>
#include <cstdio>

#include "common/window_defaults.h"
#include "tape/automat.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {
// The recordings' stop requests point here: 1 stop when nothing is in progress, 2 at once.
// Set by a signal handler and read by every run's thread: atomics that take no lock, as
// a handler may use.
std::atomic<int> gStopLevel{0};
// The number of the latest signal, 0 until one arrives.
std::atomic<int> gStopSignal{0};
// Stops the build on a platform where the atomics would need a lock, which a handler could wait
// for forever if it interrupted the lock's holder.
static_assert(std::atomic<int>::is_always_lock_free);
void OnStopSignal(int signal) {
  gStopSignal.store(signal);
  // A first SIGINT gives 1 and a second one 2; SIGTERM and SIGHUP give 2 straight away. The number
  // is stored before the level, so a thread that sees a level also finds a number.
  gStopLevel.store(signal == SIGINT && gStopLevel.load() == 0 ? 1 : 2);
}
}  // namespace

// Every session given this pointer watches the same level, so one signal reaches all of them.
void StopOnSignals(DecoderSession& s) { s.Rec.Stop.signal = &gStopLevel; }

const std::atomic<int>* StopSignalFlag() { return &gStopLevel; }

bool StopAsked() { return gStopLevel.load() != 0; }

void InstallStopOnSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Reads and writes go on where a signal came between them.
  action.sa_flags = SA_RESTART;
  // Handlers belong to the process, not to a thread or a session.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int StopSignalNumber() { return gStopSignal.load(); }

// Makes control characters visible, so that a name in a message can't steer the terminal or break
// the line: an escape byte becomes the four characters \x1B.
std::string Printable(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are control characters too, written in UTF-8 as C2 80 to C2 9F. Bytes 80 to
    // 9F after another lead byte belong to ordinary letters and pass unchanged.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out += text[i];
      continue;
    }
    char escaped[16];
    // The increment consumes the pair's second byte; without it that byte would be copied raw on
    // the next round. The longest result is 8 characters and the terminator.
    const int n = c1 ? std::snprintf(escaped, sizeof escaped, "\\x%02X\\x%02X", c, static_cast<unsigned char>(text[++i]))
                     : std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out.append(escaped, static_cast<std::size_t>(n));
  }
  return out;
}

HeadlessWindow::HeadlessWindow(DecoderSession& s, std::string recording, std::string& messages,
                               std::function<void(const RunProgress&)> progress, std::string prefix)
    : s_(s), prefix_(std::move(prefix)), path_(recording), recording_(std::move(recording)), out_(messages),
      progress_(std::move(progress)) {
  // The window's design defaults.
  texts_[static_cast<std::size_t>(Control::Form1)] = kWindowTitle;
  for (const FieldDefault& d : kFieldDefaults) texts_[static_cast<std::size_t>(d.field)] = d.text;
  for (Control c : kCheckedAtStart) Check(c);
}

std::string HeadlessWindow::Text(Control c) { return texts_[static_cast<std::size_t>(c)]; }

void HeadlessWindow::SetText(Control c, const std::string& text) {
  texts_[static_cast<std::size_t>(c)] = text;
  // The version rises on every write, even when the text stays the same.
  ++version_;
}

bool HeadlessWindow::Checked(Control c) { return checked_[static_cast<std::size_t>(c)]; }

void HeadlessWindow::SetChecked(Control box, bool checked) {
  checked_[static_cast<std::size_t>(box)] = checked;
  ++version_;
}

void HeadlessWindow::Check(Control radio) {
  CheckOptionButton(checked_, radio);
  ++version_;
}

void HeadlessWindow::SetTrackBarPosition(std::int32_t value) {
  if (!progress_ || trackMax_ <= 0) return;
  // The total is one more than the track bar's maximum, added in 64 bits because a maximum of
  // 2147483647 would overflow 32.
  progress_({value, std::int64_t{trackMax_} + 1, s_.Rec.Header.SampleRate, s_.Run.ProgramsSaved, s_.Run.FailedRows});
}

// Answers with the recording once; later calls return an empty optional, as there is no second
// file to offer.
std::optional<std::string> HeadlessWindow::OpenDialog(const std::string&, const std::string&) {
  auto answer = recording_;
  recording_.reset();
  return answer;
}

void HeadlessWindow::Print(const std::string& text) {
  lastText_ = text;
  // The line break is added after Printable, which would otherwise escape it.
  out_ += Printable("vesko-auto: " + prefix_ + text) + "\n";
}

void HeadlessWindow::ShowMessage(const std::string& text) {
  // While held, messages are only queued, and lastText_ keeps its value.
  if (hold_) {
    held_.push_back(text);
    return;
  }
  // The reader's fault is about the recording, which it names as a shelf's prefix does.
  const bool reader = text.rfind(kReaderFaultText, 0) == 0;
  Print(reader && prefix_.empty() ? path_ + ": " + text : text);
}

void HeadlessWindow::ShowError(const std::string& text) {
  // Errors are counted and printed at once, even while messages are held.
  ++errorCount_;
  Print(text);
}

void HeadlessWindow::ProcessPendingInput() {
  // Either stop level presses Button8, and does so again on each call, as the handler never lowers
  // the level.
  if (gStopLevel.load() != 0) Button8Click(s_, *this);
}

}  // namespace vesko
