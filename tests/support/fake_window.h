// A window for the tests: keeps every field, caption, the list, the track bar and the
// pointer, answers the open dialog from a queue, and logs every call in order so the
// order of busy indication and messages can be checked.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/window_ops.h"

namespace vesko::test {

const char* ControlName(Control c);

class FakeWindow : public WindowOps {
 public:
  // Starts with the window's design defaults.
  FakeWindow();

  std::string Text(Control c) override;
  void SetText(Control c, const std::string& text) override;
  bool Checked(Control c) override;
  std::uint64_t FieldsVersion() override { return version_; }
  void ListClear() override;
  void ListAppend(const std::string& line) override;
  void BlockRowsClear() override;
  void BlockRowPut(std::size_t index, const BlockTableRow& row, bool insert) override;
  void Repaint(Control c) override;
  void SetCursor(Cursor cursor) override;
  void SetTrackBarMin(std::int32_t value) override;
  void SetTrackBarMax(std::int32_t value) override;
  void SetTrackBarPosition(std::int32_t value) override;
  std::optional<std::string> OpenDialog(const std::string& filter,
                                        const std::string& initialDir) override;
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;
  bool Confirm(const std::string& question) override;
  void SetRunning(bool running) override;
  void ProcessPendingInput() override;

  // Test side.
  void Check(Control radio);  // checks one option button, unchecks the rest of its frame
  void SetChecked(Control box, bool checked);  // a check box
  std::deque<std::optional<std::string>> dialogAnswers;  // nullopt = cancel
  std::vector<std::string> list;
  std::vector<BlockTableRow> blocks;  // the blocks table
  std::vector<std::string> messages;  // message boxes, in order
  std::vector<std::string> errors;    // error boxes, in order
  std::vector<std::string> questions; // questions asked, in order
  std::deque<bool> confirmAnswers;    // answers to them; none queued: "Ne"
  std::vector<std::string> log;       // every call, e.g. "SetText Button2 Pracuju"
  std::int32_t trackMin = 0, trackMax = 10, trackPosition = 0;
  Cursor cursor = Cursor::Default;
  bool running = false;
  std::string lastDialogFilter, lastDialogDir;
  // Called from ProcessPendingInput, standing in for input the user makes during a run.
  std::function<void()> onPendingInput;

 private:
  std::map<Control, std::string> texts_;
  std::map<Control, bool> checked_;
  std::uint64_t version_ = 0;
};

}  // namespace vesko::test
