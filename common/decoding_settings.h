// The decoding settings as the decoder uses them: a plain value, handed to the decoder
// with each read. This file alone reads them from the window's controls, afresh whenever
// any field or option button has changed since the last look (the window counts its
// changes), so a change is seen at the next read exactly as when every use reads the
// control; a text that does not convert keeps its error, which is raised at each use,
// where the control would have raised it. The rescue's attempts read with a copy that
// has a few settings changed (With).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/window_ops.h"

namespace vesko {

enum class PeriodMethod { Rising, Falling, Maxima };

// Which channel the decoder reads: the first, the last, or the mean of the first two.
enum class ChannelChoice { First, Last, Mean };

// Settings that a read changes from the window's; what is not set is the window's own.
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

// The mean of two channels' samples, as the decoder reads it (rounded down, so it keeps
// the sign of their sum).
inline std::int32_t ChannelMean(std::int32_t first, std::int32_t second) { return (first + second) >> 1; }

class DecodingSettings {
 public:
  bool SpeedIsAuto() const { return speedAuto_; }
  std::int32_t Speed() const;     // the speed field as a number, or its conversion error
  std::int32_t MinPulse() const;  // frames, or the conversion error
  bool RecorderIsAnalog() const { return recorderAnalog_; }
  bool FormatIsP() const { return formatP_; }
  // The format field upper-cased, and whether it names a format ("R" or "P" exactly).
  const std::string& FormatText() const { return formatText_; }
  bool FormatIsKnown() const { return formatText_ == "R" || formatText_ == "P"; }
  // The speed field as typed.
  const std::string& SpeedText() const { return speedText_; }
  bool HalfPeriodRepair() const { return halfRepair_; }
  bool TwoPeriodRepair() const { return twoRepair_; }
  PeriodMethod Method() const { return method_; }
  bool FirstChannel() const { return channel_ == ChannelChoice::First; }
  ChannelChoice Channel() const { return channel_; }
  // The channel read of a recording of `channels`: the first, else the last (also for the
  // mean, where a source reads one channel: the conditioning does).
  int ChannelIndex(int channels) const { return FirstChannel() ? 0 : channels - 1; }
  // The mean of the first two channels is read (a mono recording has one channel alone).
  bool ReadsChannelMean(int channels) const { return channel_ == ChannelChoice::Mean && channels >= 2; }
  // "Zachrana bloku": a block that fails is read again with other settings.
  bool Rescue() const { return rescue_; }
  // "Ulozit poskozene": what was read of a program that failed is kept apart.
  bool KeepDamaged() const { return keepDamaged_; }
  bool DcBlocker() const { return dcBlocker_; }
  bool NoiseFilter() const { return noiseFilter_; }
  bool Hysteresis() const { return hysteresis_; }
  // The threshold field "A" leaves the hysteresis threshold to the signal's own level;
  // any other text is a fixed threshold on the signed 16-bit scale, or its conversion error.
  bool HysteresisThresholdIsAuto() const { return thresholdAuto_; }
  std::int32_t HysteresisThreshold() const;

  // The settings now in the window; `cache` is reused while the window reports no change.
  static const DecodingSettings& Current(DecodingSettings& cache, WindowOps& w);
  // The settings now in the window.
  static DecodingSettings Of(WindowOps& w);
  // These settings with `change` made.
  DecodingSettings With(const SettingsChange& change) const;

  // The same settings (what the window's change count says aside).
  bool operator==(const DecodingSettings& other) const;

  // The settings that decide a read, as the block map names them, e.g. "rychlost 2,
  // magnetofon T, format R, hrana vzestupna, kanal pravy".
  std::string Description() const;

 private:
  void Read(WindowOps& w);

  std::uint64_t version_ = 0;
  bool valid_ = false;
  bool speedAuto_ = false;
  std::optional<std::int32_t> speed_;
  std::string speedError_;
  std::optional<std::int32_t> minPulse_;
  std::string minPulseError_;
  bool recorderAnalog_ = false;
  bool formatP_ = false;
  bool halfRepair_ = false;
  bool twoRepair_ = false;
  PeriodMethod method_ = PeriodMethod::Rising;
  ChannelChoice channel_ = ChannelChoice::Last;
  bool rescue_ = false;
  bool keepDamaged_ = false;
  // The fields' texts as typed, for what names them.
  std::string speedText_, recorderText_, formatText_, minPulseText_, halfText_, twoText_, thresholdText_;
  bool dcBlocker_ = false;
  bool noiseFilter_ = false;
  bool hysteresis_ = false;
  bool thresholdAuto_ = false;
  std::optional<std::int32_t> threshold_;
  std::string thresholdError_;
};

}  // namespace vesko
