// Reading a block again with other settings without touching the user's: an overlay of
// the window that answers the settings it changes and passes everything else through.
// The decoder reads its settings from whatever window it is given, so it does not know
// it is being retried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/decoding_settings.h"
#include "common/window_ops.h"

namespace vesko {

// The settings an overlay changes; what is not set is the window's own.
struct SettingsChange {
  std::optional<PeriodMethod> method;
  std::optional<ChannelChoice> channel;
  std::optional<std::string> speed;      // "Nahravaci rychlost"
  std::optional<bool> halfRepair;        // "S"
  std::optional<bool> twoRepair;         // "+"
  std::optional<std::int32_t> minPulse;  // frames
  std::optional<bool> dcBlocker;
  std::optional<bool> noiseFilter;
  std::optional<bool> hysteresis;
  std::optional<std::int32_t> threshold;

  bool operator==(const SettingsChange&) const = default;
};

// The changed settings as the report names them, e.g. "hrana sestupna, prah 812".
std::string DescribeChange(const SettingsChange& change);

class SettingsOverlay : public WindowOps {
 public:
  // `serial` tells this overlay's settings apart from the window's and from those of any
  // other overlay with another serial, for what caches them by FieldsVersion.
  SettingsOverlay(WindowOps& base, const SettingsChange& change, std::uint64_t serial)
      : base_(base), change_(change), serial_(serial) {}

  std::string Text(Control c) override;
  void SetText(Control c, const std::string& text) override { base_.SetText(c, text); }
  bool Checked(Control c) override;
  std::uint64_t FieldsVersion() override { return base_.FieldsVersion() + (serial_ << 32); }
  void ListClear() override { base_.ListClear(); }
  void ListAppend(const std::string& line) override { base_.ListAppend(line); }
  void BlockRowsClear() override { base_.BlockRowsClear(); }
  void BlockRowPut(std::size_t index, const BlockTableRow& row, bool insert) override {
    base_.BlockRowPut(index, row, insert);
  }
  void Repaint(Control c) override { base_.Repaint(c); }
  void SetCursor(Cursor cursor) override { base_.SetCursor(cursor); }
  void SetTrackBarMin(std::int32_t value) override { base_.SetTrackBarMin(value); }
  void SetTrackBarMax(std::int32_t value) override { base_.SetTrackBarMax(value); }
  void SetTrackBarPosition(std::int32_t value) override { base_.SetTrackBarPosition(value); }
  std::optional<std::string> OpenDialog(const std::string& filter, const std::string& initialDir) override {
    return base_.OpenDialog(filter, initialDir);
  }
  void ShowMessage(const std::string& text) override { base_.ShowMessage(text); }
  void ShowError(const std::string& text) override { base_.ShowError(text); }
  bool Confirm(const std::string& question) override { return base_.Confirm(question); }
  void SetRunning(bool running) override { base_.SetRunning(running); }
  void ProcessPendingInput() override { base_.ProcessPendingInput(); }

 private:
  WindowOps& base_;
  SettingsChange change_;
  std::uint64_t serial_;
};

}  // namespace vesko
