// Period measurement.
#include "decoder/period.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>

#include "common/settings.h"
#include "decoder/timing.h"
#include "wav/conditioning.h"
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

// Where the walk takes its samples from: the raw window (every channel of a frame side by
// side) or the conditioned frames of the decoded channel. `Fill` makes a frame available;
// the span held is then [first, last].
struct RawSource {
  DecoderSession& s;
  int channel;
  const std::int16_t* frames = nullptr;
  std::int32_t first = 0, last = -1;
  std::ptrdiff_t stride = 1;

  void Fill(std::int32_t frame) {
    LoadWindowOrFail(s, frame);
    Refresh();
  }
  void Refresh() {
    const WavWindow& win = s.WavWindow;
    frames = win.WindowBuffer.data();
    first = win.WindowFirst;
    last = win.WindowLast;
    stride = s.WavHeader.Channels;
  }
};

struct ConditionedSource {
  DecoderSession& s;
  const ConditioningOptions& options;
  static constexpr int channel = 0;
  const std::int16_t* frames = nullptr;
  std::int32_t first = 0, last = -1;
  static constexpr std::ptrdiff_t stride = 1;

  void Fill(std::int32_t frame) {
    ConditionFrame(s, options, frame);
    Refresh();
  }
  void Refresh() {
    frames = s.Conditioner.Samples.data();
    first = s.Conditioner.first;
    last = s.Conditioner.last;
  }
};

// Makes frame f available and gives the end of what the source holds from it on. The
// session is given the walk's state first, as it stands should fetching fail.
template <class Source>
std::int32_t SpanFrom(DecoderSession& s, Source& src, const PeriodDetectorState& d, std::int32_t f) {
  if (f < src.first || f > src.last) {
    s.CurrentSample = f;
    s.PeriodDetector = d;
    src.Fill(f);
  }
  return std::min(s.SampleCount, src.last + 1);
}

template <class Source>
std::int32_t SampleOf(const Source& src, std::int32_t frame) {
  return src.frames[static_cast<std::ptrdiff_t>(frame - src.first) * src.stride + src.channel];
}

// The first frame from `f` on, below `end`, whose sample may be of the other sign than
// `negative` says: eight samples at a time where the frames are one or two samples wide
// (the frame itself when a group holds it; the caller looks frame by frame from there).
template <class Source>
[[gnu::always_inline]] inline std::int32_t SkipSameSign(const Source& src, std::int32_t f, std::int32_t end,
                                                        bool negative) {
#if defined(__SSE2__)
  if (src.stride <= 2) {
    const std::int32_t framesPerGroup = static_cast<std::int32_t>(8 / src.stride);
    // movemask gives two bits per 16-bit sample; keep those of the decoded channel.
    const int lanes = src.stride == 1 ? 0xFFFF : (src.channel == 0 ? 0x3333 : 0xCCCC);
    const int same = negative ? lanes : 0;
    const __m128i zero = _mm_setzero_si128();
    while (f + framesPerGroup <= end) {
      const __m128i group = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
          src.frames + static_cast<std::ptrdiff_t>(f - src.first) * src.stride));
      const int differ = (_mm_movemask_epi8(_mm_cmplt_epi16(group, zero)) & lanes) ^ same;
      // The first sample of the other sign: its lane, and the frame that holds it.
      if (differ != 0) return f + static_cast<std::int32_t>((__builtin_ctz(static_cast<unsigned>(differ)) / 2) / src.stride);
      f += framesPerGroup;
    }
  }
#else
  (void)src, (void)end, (void)negative;
#endif
  return f;
}

// The frame loops run over the source's buffer directly and keep the detector in
// locals; the session sees exactly the state the frame-by-frame rules give whenever it
// can be observed: on return, and before more frames are fetched (which may fail).
//
// With the crossing methods only a change of sign can end a period, so the loop skips
// ahead to the next frame whose sign differs from the last distinct sample's. What the
// skipped frames do to PrevValue, CurValue and CrossingPos (the last distinct values and
// where the last run of equal samples began) is worked out afresh where it is needed.
//
// Distances are kept in frames and turned into seconds only for what the call gives
// back: seconds are frames over one positive rate, so comparing the frames decides as
// comparing the seconds would (distinct integers below 2^31 stay distinct and in order).
template <Method M, class Source>
double WalkCrossings(DecoderSession& s, Source& src, double sampleRate, std::int32_t minPulseFrames,
                     double& DoubledHalfPeriod, std::uint8_t& MoreSamples) {
  PeriodDetectorState d = s.PeriodDetector;
  const std::int32_t count = s.SampleCount;
  std::int32_t f = s.CurrentSample;
  if (f >= count) return 0.0;  // nothing to examine: neither output is written
  bool rejected = false;  // a crossing of this call came too soon; its distance follows
  std::int64_t rejectedDistance = 0;
  bool halfMeasured = false;
  std::int64_t halfDistance = 0;

  const auto finish = [&](std::int32_t next) {
    s.CurrentSample = next;
    s.PeriodDetector = d;
    MoreSamples = next - 1 < count - 1 ? 1 : 0;  // for the last frame examined
    if (halfMeasured) DoubledHalfPeriod = static_cast<double>(2 * halfDistance) / sampleRate;
  };

  while (f < count) {
    const std::int32_t end = SpanFrom(s, src, d, f);
    while (f < end) {
      // Frames of the same sign as the last distinct sample make no crossing.
      const bool negative = d.CurValue < 0;
      std::int32_t g = SkipSameSign(src, f, end, negative);
      while (g < end && (SampleOf(src, g) < 0) == negative) ++g;
      if (g == end) {
        // The span or the recording ends inside the stretch: settle the state it leaves.
        if (g > f) {
          const std::int32_t last = SampleOf(src, g - 1);
          std::int32_t runStart = g - 1;
          while (runStart > f && SampleOf(src, runStart - 1) == last) --runStart;
          if (runStart > f) {
            d.PrevValue = SampleOf(src, runStart - 1);
            d.CurValue = last;
            d.CrossingPos = runStart;
          } else if (last != d.CurValue) {
            d.PrevValue = d.CurValue;
            d.CurValue = last;
            d.CrossingPos = f;
          }
        }
        f = g;
        break;
      }
      // Frame g crosses zero: it differs from the last distinct sample, which is the frame
      // before it (or, at the start, the detector's own).
      d.PrevValue = g > f ? SampleOf(src, g - 1) : d.CurValue;
      d.CurValue = SampleOf(src, g);
      d.CrossingPos = g;
      f = g + 1;
      const bool rising = d.CurValue >= 0;  // the previous sample had the other sign
      const std::int64_t distance = std::int64_t{d.CrossingPos} - d.LastCrossing;
      if (rising != (M == Method::Rising)) {
        halfMeasured = true;
        halfDistance = distance;
      } else if ((distance < 0 ? -distance : distance) > minPulseFrames) {
        d.LastCrossing = d.CrossingPos;
        finish(f);
        return static_cast<double>(distance) / sampleRate;
      } else {
        // A crossing too soon after the last one is ignored: the short pulse becomes
        // part of the next period.
        rejected = true;
        rejectedDistance = distance;
      }
    }
  }
  finish(f);
  return rejected ? static_cast<double>(rejectedDistance) / sampleRate : 0.0;
}

template <class Source>
double WalkMaxima(DecoderSession& s, Source& src, double sampleRate, double extremumGap,
                  std::uint8_t& MoreSamples) {
  PeriodDetectorState d = s.PeriodDetector;
  const std::int32_t count = s.SampleCount;
  std::int32_t f = s.CurrentSample;
  if (f >= count) return 0.0;

  const auto finish = [&](std::int32_t next) {
    s.CurrentSample = next;
    s.PeriodDetector = d;
    MoreSamples = next - 1 < count - 1 ? 1 : 0;
  };

  while (f < count) {
    const std::int32_t end = SpanFrom(s, src, d, f);
    for (; f < end; ++f) {
      const std::int32_t v = SampleOf(src, f);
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
  finish(f);
  return 0.0;
}

template <class Source>
double Measure(DecoderSession& s, WindowOps& w, Source& src, const DecodingSettings& settings,
               double& DoubledHalfPeriod, std::uint8_t& MoreSamples) {
  const double sampleRate = s.WavHeader.SampleRate;
  const std::int32_t minPulseFrames = settings.MinPulse();
  // Only the maxima method uses the timing here. The crossing methods skip selecting it:
  // the leader search and the byte decoder, the only callers, select it in the same
  // action before every measurement, so a speed text it would refuse is refused there.
  if (settings.Method() == PeriodMethod::Rising)
    return WalkCrossings<Method::Rising>(s, src, sampleRate, minPulseFrames, DoubledHalfPeriod, MoreSamples);
  if (settings.Method() == PeriodMethod::Falling)
    return WalkCrossings<Method::Falling>(s, src, sampleRate, minPulseFrames, DoubledHalfPeriod, MoreSamples);
  // Quarter of the sync period in frames: the least distance between a maximum and
  // the minimum next to it.
  const double extremumGap = SelectPeriodSet(s, w).Sync * sampleRate / 4.0;
  return WalkMaxima(s, src, sampleRate, extremumGap, MoreSamples);
}

}  // namespace

std::optional<ConditioningOptions> ConditioningInForce(DecoderSession& s, WindowOps& w) {
  const DecodingSettings& settings = DecodingSettings::Current(s.Settings, w);
  if (!settings.DcBlocker() && !settings.NoiseFilter() && !settings.Hysteresis()) return std::nullopt;
  ConditioningOptions options;
  options.dcBlocker = settings.DcBlocker();
  options.noiseFilter = settings.NoiseFilter();
  options.hysteresis = settings.Hysteresis();
  options.threshold = options.hysteresis ? settings.HysteresisThreshold() : 0;
  // The noise filter follows the 0 bit of the timing in force.
  options.noiseWidth =
      options.noiseFilter ? NoiseWidth(SelectPeriodSet(s, w).Zero, s.WavHeader.SampleRate) : 1;
  options.channel = settings.FirstChannel() ? 0 : s.WavHeader.Channels - 1;
  return options;
}

double Zmer_periodu(DecoderSession& s, WindowOps& w, double& DoubledHalfPeriod,
                    std::uint8_t& MoreSamples) {
  const DecodingSettings& settings = DecodingSettings::Current(s.Settings, w);
  const int channel = settings.FirstChannel() ? 0 : s.WavHeader.Channels - 1;
  if (!settings.DcBlocker() && !settings.NoiseFilter() && !settings.Hysteresis()) {
    RawSource src{s, channel};
    src.Refresh();
    return Measure(s, w, src, settings, DoubledHalfPeriod, MoreSamples);
  }
  const ConditioningOptions options = *ConditioningInForce(s, w);
  // A walk from anywhere but where the last one stopped (a load from a new position)
  // starts the filters afresh, so that it decides the same whatever came before.
  ConditionerState& c = s.Conditioner;
  if (c.started && s.CurrentSample != c.walkEnd) c.started = false;
  ConditionedSource src{s, options};
  src.Refresh();
  if (!c.started) src.last = -1;
  const double period = Measure(s, w, src, settings, DoubledHalfPeriod, MoreSamples);
  c.walkEnd = s.CurrentSample;
  return period;
}

}  // namespace vesko
