// The period meter.
#include "decoder/period_meter.h"

#include <algorithm>
#include <cstring>

#include "decoder/crossings.h"
#include "decoder/period.h"
#include "decoder/timing.h"
#include "signal/conditioning.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {

// A maximum is framed by steps beyond +-656, a minimum by steps beyond +-300 (signed
// 16-bit scale); a rise that ends below -10000 starts no maximum, and a minimum must lie
// 2000 below the rise before it.
constexpr std::int32_t kSteepMaxStep = 656;
constexpr std::int32_t kSteepMinStep = 300;
constexpr std::int32_t kLowestRiseValue = -10000;
constexpr std::int32_t kMinSwing = 2000;
constexpr double kMinExtremumDistance = 11.0;  // frames between extrema of one kind

}  // namespace

PeriodMeter::PeriodMeter(TapeDecoder& s, const DecodingSettings& settings, std::int32_t end) : s_(s), window_(s.Rec().Window) {
  if (settings.DcBlocker() || settings.NoiseFilter() || settings.Hysteresis()) {
    conditioning_ = s.Conditioning(settings);
    source_ = Source::Conditioned;
    // Other options (the calibration of a block's own leader at speed A changes the noise
    // filter's width) start the filters afresh rather than going on through the frames
    // already made with the old ones; what they learned of the signal's levels goes on.
    ConditionerState& c = s.Conditioner;
    if (c.Started() && !(c.Options() == *conditioning_)) c.Retune();
  } else if (settings.ReadsChannelMean(s.Rec().Header.Channels)) {
    source_ = Source::Mean;
  }
  channel_ = settings.ChannelIndex(s.Rec().Header.Channels);
  sampleRate_ = s.Rec().Header.SampleRate;
  minPulseFrames_ = settings.MinPulse();
  // Only the maxima method uses the timing here. The crossing methods skip selecting it:
  // the leader search and the byte decoder select it in the same action before they
  // measure, so a speed text it would refuse is refused there.
  method_ = settings.Method();
  // A quarter of the sync period in frames: the least distance between a maximum and
  // the minimum next to it.
  if (method_ == PeriodMethod::Maxima) extremumGap_ = s.Timing(settings).Sync * sampleRate_ / 4.0;
  end_ = std::min(end, s.Rec().SampleCount);
  quick_ = method_ != PeriodMethod::Maxima;
  Resync();
}

void PeriodMeter::Resync() {
  cursor_ = s_.CurrentSample;
  d_ = s_.PeriodDetector;
  chunkFirst_ = chunkEnd_ = cursor_;
  crossingCount_ = nextCrossing_ = 0;
  base_ = samples_.data();
  stride_ = 1;
}

double PeriodMeter::Walk(double& DoubledHalfPeriod, std::uint8_t& MoreSamples) {
  // The position moved since the last period (a caller that goes back), or the window
  // the chunk is read from was replaced: from there.
  if (s_.CurrentSample != cursor_ || (base_ != samples_.data() && window_.WindowFirst != windowFirst_)) Resync();
  ConditionerState& c = s_.Conditioner;
  if (source_ == Source::Conditioned) {
    // A walk from anywhere but where the last one stopped (a load from a new position)
    // starts the filters afresh, so that it decides the same whatever came before.
    if (s_.CurrentSample != c.WalkEnd()) c.Restart();
    if (!c.Started()) Resync();
  }
  const double period = method_ == PeriodMethod::Maxima ? NextMaximum(MoreSamples)
                                                  : NextCrossing(DoubledHalfPeriod, MoreSamples);
  if (source_ == Source::Conditioned) c.SetWalkEnd(s_.CurrentSample);
  return period;
}

void PeriodMeter::Fill() {
  std::uint8_t more;
  Finish(more);
  std::int32_t n = std::min(chunkFrames_, end_ - cursor_);
  std::int16_t* out = samples_.data();
  base_ = out;
  stride_ = 1;
  if (source_ == Source::Conditioned) {
    ConditionerState& c = s_.Conditioner;
    c.Hold(s_.Rec(), *conditioning_, cursor_);
    n = std::min(n, c.Last() - cursor_ + 1);
    std::memcpy(out, c.Samples().data() + (cursor_ - c.First()), static_cast<std::size_t>(n) * sizeof *out);
  } else {
    const WavWindow& win = s_.Rec().Window;
    if (cursor_ < win.WindowFirst || cursor_ > win.WindowLast) LoadWindowOrFail(s_.Rec(), cursor_);
    n = std::min(n, win.WindowLast - cursor_ + 1);
    windowFirst_ = win.WindowFirst;
    const std::ptrdiff_t stride = s_.Rec().Header.Channels;
    const std::int16_t* raw = win.WindowBuffer.data() + static_cast<std::ptrdiff_t>(cursor_ - win.WindowFirst) * stride;
    if (source_ == Source::Mean) {
      for (std::int32_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(ChannelMean(raw[i * stride], raw[i * stride + 1]));
    } else if (stride <= 2) {
      // Read where they are, in the window.
      base_ = raw + channel_;
      stride_ = stride;
    } else {
      for (std::int32_t i = 0; i < n; ++i) out[i] = raw[i * stride + channel_];
    }
  }
  chunkFirst_ = cursor_;
  chunkEnd_ = cursor_ + n;
  chunkFrames_ = std::min(kChunkFrames, 2 * chunkFrames_);
  if (method_ != PeriodMethod::Maxima) FindCrossings();
}

void PeriodMeter::FindCrossings() {
  crossingCount_ = crossings::Find(base_, stride_, channel_, chunkEnd_ - chunkFirst_, d_.CurValue < 0, crossings_.data());
  nextCrossing_ = 0;
  // The chunk's first crossing rises when the frame before it is negative.
  methodParity_ = (d_.CurValue < 0) == (method_ == PeriodMethod::Rising) ? 0 : 1;
  chunkStartValue_ = d_.CurValue;
}

void PeriodMeter::SettleToChunkEnd() {
  std::int32_t from = chunkFirst_;  // the first frame after the last crossing taken
  if (nextCrossing_ > 0) {
    const std::int32_t g = chunkFirst_ + crossings_[static_cast<std::size_t>(nextCrossing_ - 1)];
    d_.PrevValue = ValueBefore(g);
    d_.CurValue = At(g);
    d_.CrossingPos = g;
    from = g + 1;
  }
  if (chunkEnd_ > from) {
    // The last run of equal values up to the chunk's end, within what is left.
    const std::int32_t last = At(chunkEnd_ - 1);
    std::int32_t runStart = chunkEnd_ - 1;
    while (runStart > from && At(runStart - 1) == last) --runStart;
    if (runStart > from) {
      d_.PrevValue = At(runStart - 1);
      d_.CurValue = last;
      d_.CrossingPos = runStart;
    } else if (last != d_.CurValue) {
      d_.PrevValue = d_.CurValue;
      d_.CurValue = last;
      d_.CrossingPos = from;
    }
  }
  cursor_ = chunkEnd_;
}

void PeriodMeter::Finish(std::uint8_t& MoreSamples) {
  s_.CurrentSample = cursor_;
  s_.PeriodDetector = d_;
  MoreSamples = cursor_ - 1 < end_ - 1 ? 1 : 0;  // for the last frame examined
}

// Only a change of sign can end a period, so the walk goes from crossing to crossing,
// and the crossings of a chunk alternate in direction. PrevValue, CurValue and
// CrossingPos (the last distinct values and where the last run of equal samples began)
// are worked out where the walk stops.
//
// Distances are kept in frames and turned into seconds only for what the call gives
// back: seconds are frames over one positive rate, so comparing the frames decides as
// comparing the seconds would (distinct integers below 2^31 stay distinct and in order).
double PeriodMeter::NextCrossing(double& DoubledHalfPeriod, std::uint8_t& MoreSamples) {
  if (cursor_ >= end_) return 0.0;  // nothing to examine: neither output is written
  // Crossing k of the chunk is of the method's direction when k has this parity.
  std::int32_t parity = methodParity_;
  std::int32_t k = nextCrossing_, count = crossingCount_, first = chunkFirst_;
  std::int32_t lastCrossing = d_.LastCrossing;
  bool rejected = false;  // a crossing of this call came too soon; its distance follows
  std::int64_t rejectedDistance = 0;
  bool halfMeasured = false;
  std::int64_t halfDistance = 0;
  std::int32_t g = -1;  // the crossing the walk stops at, if any
  for (;;) {
    if (k == count) {
      nextCrossing_ = k;
      SettleToChunkEnd();
      if (cursor_ >= end_) break;
      Fill();
      parity = methodParity_;
      k = nextCrossing_;
      count = crossingCount_;
      first = chunkFirst_;
      continue;
    }
    const std::int32_t at = first + crossings_[static_cast<std::size_t>(k)];
    const bool ofMethod = (k & 1) == parity;
    ++k;
    const std::int64_t distance = std::int64_t{at} - lastCrossing;
    if (!ofMethod) {
      halfMeasured = true;
      halfDistance = distance;
    } else if ((distance < 0 ? -distance : distance) > minPulseFrames_) {
      lastCrossing = at;
      g = at;
      break;
    } else {
      // A crossing too soon after the last one is ignored: the short pulse becomes part
      // of the next period.
      rejected = true;
      rejectedDistance = distance;
    }
  }
  double period = 0.0;
  if (g >= 0) {
    // Frame g crosses zero: it differs from the last distinct value before it.
    nextCrossing_ = k;
    d_.PrevValue = ValueBefore(g);
    d_.CurValue = At(g);
    d_.CrossingPos = g;
    cursor_ = g + 1;
    period = Seconds(g - std::int64_t{d_.LastCrossing});
  } else if (rejected) {
    period = static_cast<double>(rejectedDistance) / sampleRate_;
  }
  d_.LastCrossing = lastCrossing;
  s_.CurrentSample = cursor_;
  PeriodDetectorState& d = s_.PeriodDetector;
  d.PrevValue = d_.PrevValue;
  d.CurValue = d_.CurValue;
  d.CrossingPos = d_.CrossingPos;
  d.LastCrossing = lastCrossing;
  MoreSamples = cursor_ - 1 < end_ - 1 ? 1 : 0;  // for the last frame examined
  if (halfMeasured) DoubledHalfPeriod = Seconds(2 * halfDistance);
  return period;
}

double PeriodMeter::NextMaximum(std::uint8_t& MoreSamples) {
  if (cursor_ >= end_) return 0.0;
  PeriodDetectorState d = d_;
  double period = 0.0;
  bool found = false;
  while (!found) {
    if (cursor_ == chunkEnd_) {
      if (cursor_ >= end_) break;
      d_ = d;
      Fill();
    }
    std::int32_t f = cursor_;
    for (; f < chunkEnd_; ++f) {
      const std::int32_t v = At(f);
      // A run of equal samples counts as one sample, dated at its first frame.
      if (v == d.CurValue) continue;
      d.PrevValue = d.CurValue;
      d.CurValue = v;
      const std::int32_t step = d.CurValue - d.PrevValue;
      if (step > kSteepMaxStep && !d.AwaitingMinimum) {
        d.RiseStep = step;
        d.RisePos = f;
        d.RiseValue = d.CurValue;
      } else if (d.RiseStep > kSteepMaxStep && step < -kSteepMaxStep && !d.AwaitingMinimum &&
                 d.RiseValue > kLowestRiseValue) {
        const double m = (static_cast<double>(d.RisePos) + f) / 2.0;
        if (m - d.LastMaximum > kMinExtremumDistance && m - d.LastMinimum > extremumGap_) {
          d.AwaitingMinimum = true;
          d.LastMaximum = m;
        }
      }
      // The steep fall that completes a maximum is also the first fall of the minimum.
      if (step < -kSteepMinStep && d.AwaitingMinimum) {
        d.FallStep = step;
        d.FallPos = f;
        d.FallValue = d.CurValue;
      } else if (d.FallStep < -kSteepMinStep && step > kSteepMinStep && d.AwaitingMinimum) {
        const double n = (static_cast<double>(d.FallPos) + f) / 2.0;
        if (n - d.LastMinimum > kMinExtremumDistance && n - d.LastMaximum > extremumGap_ &&
            std::int64_t{d.RiseValue} - d.FallValue > kMinSwing) {
          d.AwaitingMinimum = false;
          d.LastMinimum = n;
          period = (d.LastMinimum - d.LastMaximum) * 2.0 / sampleRate_;
          found = true;
          ++f;
          break;
        }
      }
    }
    cursor_ = f;
  }
  d_ = d;
  Finish(MoreSamples);
  return period;
}

}  // namespace vesko
