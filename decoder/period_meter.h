// The period meter: measures the periods of one phase of a load (a leader search, a
// block's bytes) one after the other, with the settings read once when it is made.
// It takes the decoded channel a chunk at a time (raw frames where they are in the
// window, or the two channels' mean or the conditioned frames in an array of its own);
// the crossing methods find every crossing of a chunk at once and then decide from that
// list, the maxima method walks the chunk frame by frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "decoder/crossings.h"
#include "signal/conditioning.h"
#include "common/decoding_settings.h"
#include "decoder/tape_decoder.h"

namespace vesko {

class PeriodMeter {
 public:
  // Frames taken at a time, at most; a phase starts with a small chunk, so that a meter
  // made for one period or one byte reads little more than that.
  static constexpr std::int32_t kChunkFrames = 4096;
  static constexpr std::int32_t kFirstChunkFrames = 128;

  // A meter for the walk from s.CurrentSample up to `end` (exclusive; the end of the
  // recording at most), which stands in for the end of the recording: the walk stops
  // there as it would at the last frame. The errors of the settings the measurement
  // needs (the minimum pulse, the conditioning's, the speed for the maxima method) are
  // raised here.
  PeriodMeter(TapeDecoder& d, const DecodingSettings& settings, std::int32_t end);

  // The next period in seconds, exactly as the frame-by-frame rules measure it from
  // s.CurrentSample and s.PeriodDetector, which it leaves as those rules leave them.
  // MoreSamples is written for every frame examined: 0 once the walk's last frame has
  // been examined. DoubledHalfPeriod is written by the crossing methods at every
  // crossing of the opposite direction. With nothing left to examine neither is written
  // and the period is 0.
  double Next(double& DoubledHalfPeriod, std::uint8_t& MoreSamples) {
    if (QuickStep()) return Quick(DoubledHalfPeriod, MoreSamples);
    return Walk(DoubledHalfPeriod, MoreSamples);
  }

 private:
  enum class Source { Raw, Mean, Conditioned };

  // The step most periods of a tape take with a crossing method: the chunk holds the
  // next crossing, of the other direction, and the one of the method's direction after
  // it, further from the last than the minimum pulse; and nothing has moved the
  // position, the window the chunk lies in or the conditioning since. It goes without
  // the walk's general bookkeeping, which took a fifth of the decode's time on a tape
  // side.
  bool QuickStep() const {
    const std::int32_t k = nextCrossing_;
    return quick_ && k + 2 <= crossingCount_ && (k & 1) != methodParity_ && s_.CurrentSample == cursor_ &&
           (base_ == samples_.data() || window_.WindowFirst == windowFirst_) &&
           (source_ != Source::Conditioned || (s_.Conditioner.Started() && s_.Conditioner.WalkEnd() == cursor_)) &&
           chunkFirst_ + crossings_[static_cast<std::size_t>(k) + 1] - std::int64_t{d_.LastCrossing} > minPulseFrames_;
  }
  double Quick(double& DoubledHalfPeriod, std::uint8_t& MoreSamples) {
    const auto k = static_cast<std::size_t>(nextCrossing_);
    const std::int32_t h = chunkFirst_ + crossings_[k], g = chunkFirst_ + crossings_[k + 1];
    const std::int32_t last = d_.LastCrossing;
    nextCrossing_ += 2;
    cursor_ = g + 1;
    d_.LastCrossing = g;
    s_.CurrentSample = g + 1;
    PeriodDetectorState& d = s_.PeriodDetector;
    d.PrevValue = At(g - 1);  // h < g: the frame before g lies in the chunk
    d.CurValue = At(g);
    d.CrossingPos = g;
    d.LastCrossing = g;
    MoreSamples = g < end_ - 1 ? 1 : 0;
    if (source_ == Source::Conditioned) s_.Conditioner.SetWalkEnd(g + 1);
    DoubledHalfPeriod = Seconds(2 * (std::int64_t{h} - last));
    return Seconds(std::int64_t{g} - last);
  }
  // Every other step.
  double Walk(double& DoubledHalfPeriod, std::uint8_t& MoreSamples);

  double NextCrossing(double& DoubledHalfPeriod, std::uint8_t& MoreSamples);
  double NextMaximum(std::uint8_t& MoreSamples);
  // Starts over from wherever s.CurrentSample and s.PeriodDetector now are.
  void Resync();
  // Takes the chunk that begins at cursor_; the detector is in the session first, as it
  // stands should fetching fail.
  void Fill();
  void FindCrossings();
  // The frames from cursor_ to the chunk's end hold no crossing: the state they leave.
  void SettleToChunkEnd();
  void Finish(std::uint8_t& MoreSamples);
  // Frames in seconds. A division takes long and every period needs one or two, so
  // those of the lengths a tape's periods have are kept once made.
  double Seconds(std::int64_t frames) {
    if (frames <= 0 || frames >= kKnownSeconds) return static_cast<double>(frames) / sampleRate_;
    double& known = seconds_[static_cast<std::size_t>(frames)];
    if (known == 0.0) known = static_cast<double>(frames) / sampleRate_;
    return known;
  }
  std::int32_t At(std::int32_t frame) const { return base_[(frame - chunkFirst_) * stride_]; }
  // The value before crossing g of the chunk: the frame before it, or before the chunk
  // the detector's last value.
  std::int32_t ValueBefore(std::int32_t g) const { return g > chunkFirst_ ? At(g - 1) : chunkStartValue_; }

  TapeDecoder& s_;
  const WavWindow& window_;  // of the recording the decoder reads
  Source source_ = Source::Raw;
  PeriodMethod method_ = PeriodMethod::Rising;
  std::optional<ConditioningOptions> conditioning_;
  int channel_ = 0;
  std::int32_t end_ = 0;
  double sampleRate_ = 0.0;
  std::int32_t minPulseFrames_ = 0;
  double extremumGap_ = 0.0;  // maxima: frames between a maximum and the minimum next to it

  static constexpr std::int32_t kKnownSeconds = 1024;
  std::array<double, kKnownSeconds> seconds_{};  // 0: not made yet

  PeriodDetectorState d_;
  std::int32_t cursor_ = 0;  // the next frame to examine
  std::int32_t chunkFirst_ = 0, chunkEnd_ = 0;
  std::int32_t chunkFrames_ = kFirstChunkFrames;
  // The chunk's frames: the decoded channel's samples of the window where the frames are
  // one or two samples wide, else made here.
  std::array<std::int16_t, kChunkFrames> samples_;
  const std::int16_t* base_ = nullptr;
  std::ptrdiff_t stride_ = 1;
  std::int32_t windowFirst_ = -1;  // of the window base_ points into
  // The crossing methods: the chunk's frames whose sign differs from the frame before
  // (the first frame's from the detector's last value), as offsets into the chunk.
  std::array<std::uint16_t, kChunkFrames + crossings::kSlack> crossings_;
  std::int32_t crossingCount_ = 0, nextCrossing_ = 0;
  std::int32_t methodParity_ = 0;  // crossing k is of the method's direction when k has this parity
  bool quick_ = false;  // a crossing method
  std::int32_t chunkStartValue_ = 0;
};

}  // namespace vesko
