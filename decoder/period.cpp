// Period measurement.
#include "decoder/period.h"

#include <algorithm>
#include <cmath>

#include "common/settings.h"
#include "decoder/timing.h"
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

enum class Method { Rising, Falling, Maxima };

// The frame loop runs over the window's buffer directly and keeps the detector in
// locals; the session sees exactly the state the frame-by-frame rules give whenever it
// can be observed: on return, and before a window is loaded (which may fail).
template <Method M>
double Walk(DecoderSession& s, double sampleRate, double minPulse, double extremumGap, int channel,
            double& DoubledHalfPeriod, std::uint8_t& MoreSamples) {
  PeriodDetectorState d = s.PeriodDetector;
  const WavWindow& win = s.WavWindow;
  const std::int32_t count = s.SampleCount;
  const std::size_t stride = s.WavHeader.Channels;
  std::int32_t f = s.CurrentSample;
  if (f >= count) return 0.0;  // nothing to examine: neither output is written
  double result = 0.0;

  const auto finish = [&](std::int32_t next) {
    s.CurrentSample = next;
    s.PeriodDetector = d;
    MoreSamples = next - 1 < count - 1 ? 1 : 0;  // for the last frame examined
  };

  while (f < count) {
    if (f < win.WindowFirst || f > win.WindowLast) {
      s.CurrentSample = f;
      s.PeriodDetector = d;
      LoadWindowOrFail(s, f);
    }
    const std::int32_t end = std::min(count, win.WindowLast + 1);
    const std::int16_t* sample =
        win.WindowBuffer.data() + static_cast<std::size_t>(f - win.WindowFirst) * stride + channel;
    for (; f < end; ++f, sample += stride) {
      const std::int32_t v = *sample;
      // A run of equal samples counts as one sample, dated at its first frame.
      if (v == d.CurValue) continue;
      d.PrevValue = d.CurValue;
      d.CurValue = v;

      if constexpr (M == Method::Rising || M == Method::Falling) {
        d.CrossingPos = f;
        const bool falling = d.PrevValue >= 0 && d.CurValue < 0;
        const bool rising = d.PrevValue < 0 && d.CurValue >= 0;
        const bool opposite = M == Method::Rising ? falling : rising;
        const bool own = M == Method::Rising ? rising : falling;
        if (!opposite && !own) continue;
        const std::int64_t distance = std::int64_t{d.CrossingPos} - d.LastCrossing;
        if (opposite) {
          DoubledHalfPeriod = static_cast<double>(2 * distance) / sampleRate;
        } else {
          result = static_cast<double>(distance) / sampleRate;
          // A crossing too soon after the last one is ignored: the short pulse becomes
          // part of the next period.
          if (std::fabs(result) > minPulse) {
            d.LastCrossing = d.CrossingPos;
            finish(f + 1);
            return result;
          }
        }
      } else {
        const std::int32_t step = d.CurValue - d.PrevValue;
        if (step > kSteepMaxStep && !d.AwaitingMinimum) {
          d.RiseStep = step;
          d.RisePos = f;
          d.RiseValue = d.CurValue;
        } else if (d.RiseStep > kSteepMaxStep && step < -kSteepMaxStep && !d.AwaitingMinimum &&
                   d.RiseValue > kLowestRiseValue) {
          const double m = (static_cast<double>(d.RisePos) + f) / 2.0;
          if (m - d.LastMaximum > kMinExtremumDistance && m - d.LastMinimum > extremumGap) {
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
          if (n - d.LastMinimum > kMinExtremumDistance && n - d.LastMaximum > extremumGap &&
              std::int64_t{d.RiseValue} - d.FallValue > kMinSwing) {
            d.AwaitingMinimum = false;
            d.LastMinimum = n;
            finish(f + 1);
            return (d.LastMinimum - d.LastMaximum) * 2.0 / sampleRate;
          }
        }
      }
    }
  }
  finish(f);
  return result;
}

}  // namespace

double Zmer_periodu(DecoderSession& s, WindowOps& w, double& DoubledHalfPeriod,
                    std::uint8_t& MoreSamples) {
  const double sampleRate = s.WavHeader.SampleRate;
  const double minPulse = IntSetting(w, Control::Edit12) / sampleRate;
  // Quarter of the sync period in frames: the least distance between a maximum and
  // the minimum next to it.
  const double extremumGap = SelectPeriodSet(s, w).Sync * sampleRate / 4.0;
  const int channel = w.Checked(Control::RadioButton4) ? 0 : s.WavHeader.Channels - 1;
  if (w.Checked(Control::RadioButton1))
    return Walk<Method::Rising>(s, sampleRate, minPulse, extremumGap, channel, DoubledHalfPeriod,
                                MoreSamples);
  if (w.Checked(Control::RadioButton2))
    return Walk<Method::Falling>(s, sampleRate, minPulse, extremumGap, channel, DoubledHalfPeriod,
                                 MoreSamples);
  return Walk<Method::Maxima>(s, sampleRate, minPulse, extremumGap, channel, DoubledHalfPeriod,
                              MoreSamples);
}

}  // namespace vesko
