// The test window.
#include "tests/support/fake_window.h"

#include <algorithm>
#include <stdexcept>

#include "common/window_defaults.h"

namespace vesko::test {

// Stands in for the real window by keeping its state in memory: text and check marks in maps keyed
// by control, and the list, blocks table, track bar and boxes in public members that tests read.
// Calls that change fields raise a shared version counter, and many calls also add a line to the
// log, using the control names produced here. Questions and file dialogs take their answers from
// queues that a test fills beforehand. Asking for text or a check mark on a control that has none
// throws, so a mistaken call fails the test.
const char* ControlName(Control c) {
  switch (c) {
#define VESKO_NAME(x) \
  case Control::x: return #x;
    VESKO_NAME(Form1) VESKO_NAME(Button1) VESKO_NAME(Button2) VESKO_NAME(Button3)
    VESKO_NAME(Button4) VESKO_NAME(Button5) VESKO_NAME(Button6) VESKO_NAME(Button7)
    VESKO_NAME(Button8) VESKO_NAME(Edit1) VESKO_NAME(Edit2) VESKO_NAME(Edit3) VESKO_NAME(Edit4)
    VESKO_NAME(Edit5) VESKO_NAME(Edit6) VESKO_NAME(Edit7) VESKO_NAME(Edit8) VESKO_NAME(Edit9)
    VESKO_NAME(Edit10) VESKO_NAME(Edit11) VESKO_NAME(Edit12) VESKO_NAME(Label1)
    VESKO_NAME(Label2) VESKO_NAME(Label3) VESKO_NAME(Label4) VESKO_NAME(Label5)
    VESKO_NAME(Label6) VESKO_NAME(Label7) VESKO_NAME(Label8) VESKO_NAME(S)
    VESKO_NAME(RadioButton1) VESKO_NAME(RadioButton2) VESKO_NAME(RadioButton3)
    VESKO_NAME(RadioButton4) VESKO_NAME(RadioButton5) VESKO_NAME(GroupBox1)
    VESKO_NAME(GroupBox2) VESKO_NAME(ListBox1) VESKO_NAME(TrackBar1) VESKO_NAME(GroupBox3)
    VESKO_NAME(CheckBox1) VESKO_NAME(CheckBox2) VESKO_NAME(CheckBox3) VESKO_NAME(Label9)
    VESKO_NAME(Edit13) VESKO_NAME(CheckBox4) VESKO_NAME(CheckBox5) VESKO_NAME(StringGrid1)
#undef VESKO_NAME
  }
  return "?";
}

namespace {
bool IsRadio(Control c) { return c >= Control::RadioButton1 && c <= Control::RadioButton5; }
bool IsCheckBox(Control c) {
  return (c >= Control::CheckBox1 && c <= Control::CheckBox3) || c == Control::CheckBox4 || c == Control::CheckBox5;
}
// Relies on the order in which Control declares its values: one added before S or after GroupBox3
// counts as having text without a change here.
bool HasText(Control c) {
  return c <= Control::S || c == Control::GroupBox1 || c == Control::GroupBox2 ||
         (c >= Control::GroupBox3 && c != Control::StringGrid1);
}
}  // namespace

FakeWindow::FakeWindow() {
  const std::pair<Control, const char*> captions[] = {
      {Control::Button1, "Info_open_Wav"}, {Control::Button2, "Nahrej hlavicku"},
      {Control::Button3, "Uloz relativne"}, {Control::Button4, "Uloz- hlav,data"},
      {Control::Button5, "Nahrej zbytek"},  {Control::Button6, "Close_wav"},
      {Control::Button7, "Automat"},        {Control::Button8, "Automat STOP"},
  };
  // Blanks come first because the title, captions and field defaults below overwrite them. These
  // writes go straight to the map, so they neither log nor raise the version.
  for (std::size_t i = 0; i < kControlCount; ++i)
    if (HasText(static_cast<Control>(i))) texts_[static_cast<Control>(i)] = "";
  texts_[Control::Form1] = kWindowTitle;
  for (auto& [c, t] : captions) texts_[c] = t;
  for (const FieldDefault& d : kFieldDefaults) texts_[d.field] = d.text;
  // Check accepts option buttons only, so another control in this list would throw here. Each call
  // raises the version, which may thus be above zero before a test begins.
  for (Control c : kCheckedAtStart) Check(c);
}

std::string FakeWindow::Text(Control c) {
  if (!HasText(c)) throw std::logic_error(std::string("FakeWindow: no text on ") + ControlName(c));
  return texts_[c];
}

void FakeWindow::SetText(Control c, const std::string& text) {
  if (!HasText(c)) throw std::logic_error(std::string("FakeWindow: no text on ") + ControlName(c));
  texts_[c] = text;
  // Raised even when the new text equals the old one.
  ++version_;
  log.push_back(std::string("SetText ") + ControlName(c) + " " + text);
}

bool FakeWindow::Checked(Control c) {
  if (!IsRadio(c) && !IsCheckBox(c)) throw std::logic_error(std::string("FakeWindow: not an option button: ") + ControlName(c));
  // A button that was never set has no entry yet; the lookup creates one holding false.
  return checked_[c];
}

void FakeWindow::SetChecked(Control box, bool checked) {
  if (!IsCheckBox(box)) throw std::logic_error("FakeWindow::SetChecked: not a check box");
  checked_[box] = checked;
  ++version_;
}

void FakeWindow::Check(Control radio) {
  if (!IsRadio(radio)) throw std::logic_error("FakeWindow::Check: not an option button");
  // Buttons 1 to 3 form one frame, 4 and 5 the other. Checking RadioButton5 clears 4 and 5, then
  // sets 5, and leaves the choice among 1 to 3 alone.
  const bool firstFrame = radio <= Control::RadioButton3;
  for (Control c : {Control::RadioButton1, Control::RadioButton2, Control::RadioButton3,
                    Control::RadioButton4, Control::RadioButton5}) {
    if ((c <= Control::RadioButton3) == firstFrame) checked_[c] = false;
  }
  checked_[radio] = true;
  ++version_;
}

void FakeWindow::ListClear() {
  list.clear();
  log.push_back("ListClear");
}

// Appending leaves no log line, unlike clearing; the lines themselves are found in `list`.
void FakeWindow::ListAppend(const std::string& line) { list.push_back(line); }

void FakeWindow::BlockRowsClear() {
  blocks.clear();
  log.push_back("BlockRowsClear");
}

void FakeWindow::BlockRowPut(std::size_t index, const BlockTableRow& row, bool insert) {
  // With three rows, an insert may use index 0 to 3, where 3 appends, but a replacement only 0 to
  // 2.
  if (index > blocks.size() || (!insert && index == blocks.size()))
    throw std::logic_error("FakeWindow: a blocks table row outside the table");
  if (insert)
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(index), row);
  else
    blocks[index] = row;
}

void FakeWindow::Repaint(Control c) { log.push_back(std::string("Repaint ") + ControlName(c)); }

void FakeWindow::SetCursor(Cursor c) {
  cursor = c;
  log.push_back(c == Cursor::HourGlass ? "Cursor HourGlass" : "Cursor Default");
}

void FakeWindow::SetTrackBarMin(std::int32_t value) {
  trackMin = value;
  // std::clamp needs its lower bound not to exceed the upper. With a maximum of 10, a new minimum
  // of 20 makes both bounds 20 and moves the position there, while trackMax stays 10.
  trackPosition = std::clamp(trackPosition, trackMin, std::max(trackMin, trackMax));
}

void FakeWindow::SetTrackBarMax(std::int32_t value) {
  // The order of calls matters: going from 20..30 to 0..10, the minimum must be set first, or the
  // maximum of 10 is dropped and the range ends as 0..30.
  if (value < trackMin) return;  // a maximum below the minimum is ignored
  trackMax = value;
  trackPosition = std::clamp(trackPosition, trackMin, trackMax);
}

void FakeWindow::SetTrackBarPosition(std::int32_t value) {
  trackPosition = std::clamp(value, trackMin, std::max(trackMin, trackMax));
  // Logs the position after clamping: asking for 50 in a range of 0..10 gives "TrackBar 10".
  log.push_back("TrackBar " + std::to_string(trackPosition));
}

std::optional<std::string> FakeWindow::OpenDialog(const std::string& filter,
                                                  const std::string& initialDir) {
  lastDialogFilter = filter;
  lastDialogDir = initialDir;
  log.push_back("OpenDialog");
  // Cancelling needs a queued nullopt; an empty queue is an error in the test. The filter, folder
  // and log line are already recorded when this throws.
  if (dialogAnswers.empty()) throw std::logic_error("FakeWindow: no dialog answer queued");
  auto answer = dialogAnswers.front();
  dialogAnswers.pop_front();
  return answer;
}

void FakeWindow::ShowMessage(const std::string& text) {
  messages.push_back(text);
  log.push_back("Message " + text);
}

void FakeWindow::ShowError(const std::string& text) {
  errors.push_back(text);
  log.push_back("Error " + text);
}

bool FakeWindow::Confirm(const std::string& question) {
  questions.push_back(question);
  log.push_back("Question " + question);
  if (confirmAnswers.empty()) return false;  // unasked for: the user's file stays
  const bool answer = confirmAnswers.front();
  confirmAnswers.pop_front();
  return answer;
}

void FakeWindow::SetRunning(bool r) {
  running = r;
  log.push_back(r ? "Running on" : "Running off");
}

void FakeWindow::ProcessPendingInput() {
  // The hook is optional, and calling an empty std::function would throw.
  if (onPendingInput) onPendingInput();
}

}  // namespace vesko::test
