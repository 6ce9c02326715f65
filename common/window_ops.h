// The window as the core sees it: the operations the decoding, loading and saving
// routines need, and nothing else. The Qt window implements it, the headless run and
// the tests fake it. Texts are single-byte (Latin-1) strings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vesko {

// Controls by their designer names.
enum class Control {
  Form1,
  Button1, Button2, Button3, Button4, Button5, Button6, Button7, Button8,
  Edit1, Edit2, Edit3, Edit4, Edit5, Edit6, Edit7, Edit8, Edit9, Edit10, Edit11, Edit12,
  Label1, Label2, Label3, Label4, Label5, Label6, Label7, Label8, S,
  RadioButton1, RadioButton2, RadioButton3, RadioButton4, RadioButton5,
  GroupBox1, GroupBox2,
  ListBox1,
  TrackBar1,
  // The signal conditioning frame.
  GroupBox3, CheckBox1, CheckBox2, CheckBox3, Label9, Edit13,
  // "Zachrana bloku": a block that fails is read again with other settings.
  CheckBox4,
  // "Ulozit poskozene": what was read of a program that failed is kept apart.
  CheckBox5,
  // The table of the blocks of the recording.
  StringGrid1,
};

inline constexpr std::size_t kControlCount = static_cast<std::size_t>(Control::StringGrid1) + 1;

// A row of the blocks table, as shown; `frame` is where a load of the block starts (its
// leader), `failed` marks a block that was not read.
struct BlockTableRow {
  std::string time, kind, name, length, status;
  std::int32_t frame = 0;
  bool failed = false;
  std::int32_t errorFrame = -1;  // of a rescued block, where the window's settings failed on it
  bool operator==(const BlockTableRow&) const = default;
};

enum class Cursor { Default, HourGlass };

class WindowOps {
 public:
  virtual ~WindowOps() = default;

  // A field's text, untrimmed.
  virtual std::string Text(Control c) = 0;
  // A field's text, a label's or button's caption, or (Form1) the window title.
  virtual void SetText(Control c, const std::string& text) = 0;
  // True for the one checked option button of its frame, or for a checked check box.
  virtual bool Checked(Control c) = 0;
  // A count that changes whenever a field's text or an option button changes, by the
  // user or by SetText, so that what was read of the settings can be kept until then.
  virtual std::uint64_t FieldsVersion() = 0;

  virtual void ListClear() = 0;
  virtual void ListAppend(const std::string& line) = 0;

  // The blocks table: emptied; a row put at `index`, inserted before the row there or
  // in its place.
  virtual void BlockRowsClear() = 0;
  virtual void BlockRowPut(std::size_t index, const BlockTableRow& row, bool insert) = 0;

  // Paints the control (Form1: the whole window) before returning.
  virtual void Repaint(Control c) = 0;
  // The pointer of the whole program.
  virtual void SetCursor(Cursor cursor) = 0;

  // Setting any of these raises no change event; Position is clamped to Min..Max.
  virtual void SetTrackBarMin(std::int32_t value) = 0;
  virtual void SetTrackBarMax(std::int32_t value) = 0;
  virtual void SetTrackBarPosition(std::int32_t value) = 0;

  // Modal file-open dialog. Filter as "name|pattern|name|pattern"; nullopt on cancel.
  virtual std::optional<std::string> OpenDialog(const std::string& filter,
                                                const std::string& initialDir) = 0;
  // Modal box with the text and one "OK" button.
  virtual void ShowMessage(const std::string& text) = 0;
  // Modal box with an error sign; the text comes with its full stop already added.
  virtual void ShowError(const std::string& text) = 0;
  // Modal question with the buttons "Ano" and "Ne"; true when the user answers "Ano".
  virtual bool Confirm(const std::string& question) = 0;

  // While the automatic run goes on every control but "Automat STOP" is disabled,
  // and between passes the window handles what input is pending (the stop button).
  virtual void SetRunning(bool running) = 0;
  virtual void ProcessPendingInput() = 0;
};

// A window without a screen, for a run nobody watches: its lists, rows, painting, pointer,
// slider and running state are nothing, and nobody answers a question ("Ne"). The fields,
// the boxes, the dialog and the messages are the derived window's.
class ScreenlessWindow : public WindowOps {
 public:
  void ListClear() override {}
  void ListAppend(const std::string&) override {}
  void BlockRowsClear() override {}
  void BlockRowPut(std::size_t, const BlockTableRow&, bool) override {}
  void Repaint(Control) override {}
  void SetCursor(Cursor) override {}
  void SetTrackBarMin(std::int32_t) override {}
  void SetTrackBarMax(std::int32_t) override {}
  void SetTrackBarPosition(std::int32_t) override {}
  // Nobody to ask: whatever is there stays.
  bool Confirm(const std::string&) override { return false; }
  void SetRunning(bool) override {}
  void ProcessPendingInput() override {}
};

// Checks the option button `radio` in `checked` and unchecks the others of its frame (the
// method's, RadioButton1 to 3, or the channel's, 4 and 5); a control that is no option
// button changes nothing.
inline void CheckOptionButton(std::array<bool, kControlCount>& checked, Control radio) {
  if (radio < Control::RadioButton1 || radio > Control::RadioButton5) return;
  const bool methodFrame = radio <= Control::RadioButton3;
  for (Control c : {Control::RadioButton1, Control::RadioButton2, Control::RadioButton3, Control::RadioButton4,
                    Control::RadioButton5})
    if ((c <= Control::RadioButton3) == methodFrame) checked[static_cast<std::size_t>(c)] = false;
  checked[static_cast<std::size_t>(radio)] = true;
}

}  // namespace vesko
