// The period walk itself, for the measurement and for the loops that measure many
// periods in a row with the settings unchanged (a byte's eight bits): they get the walk
// inlined, with the settings, the source of the samples and the method chosen once.
#pragma once

#include <algorithm>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/conditioning_state.h"
#include "common/decoder_session.h"
#include "common/decoding_settings.h"
#include "common/window_ops.h"
#include "decoder/period.h"
#include "decoder/timing.h"
#include "wav/conditioning.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace period_walk {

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
// the span held is then [first, last]. kStride is the samples per frame when it is known
// at compile time (one or two channels), 0 when it is only known at run time.
template <int kStride>
struct RawSource {
  static constexpr int kFixedStride = kStride;
  DecoderSession& s;
  int channel;
  const std::int16_t* frames = nullptr;
  std::int32_t first = 0, last = -1;
  std::ptrdiff_t runtimeStride = 1;

  std::ptrdiff_t stride() const { return kStride > 0 ? kStride : runtimeStride; }
  void Fill(std::int32_t frame) {
    LoadWindowOrFail(s, frame);
    Refresh();
  }
  void Refresh() {
    const WavWindow& win = s.WavWindow;
    frames = win.WindowBuffer.data();
    first = win.WindowFirst;
    last = win.WindowLast;
    runtimeStride = s.WavHeader.Channels;
  }
};

struct ConditionedSource {
  static constexpr int kFixedStride = 1;
  DecoderSession& s;
  const ConditioningOptions& options;
  static constexpr int channel = 0;
  const std::int16_t* frames = nullptr;
  std::int32_t first = 0, last = -1;

  static constexpr std::ptrdiff_t stride() { return 1; }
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

// The mean of the first two channels, made a stretch at a time from the raw window into
// the session's scratch. Nothing of it is trusted from one measurement to the next, so no
// other action (a new window, another recording) can leave it stale.
struct MixedSource {
  static constexpr int kFixedStride = 1;
  DecoderSession& s;
  static constexpr int channel = 0;
  const std::int16_t* frames = nullptr;
  std::int32_t first = 0, last = -1;

  static constexpr std::ptrdiff_t stride() { return 1; }
  void Fill(std::int32_t frame) {
    const WavWindow& win = s.WavWindow;
    if (frame < win.WindowFirst || frame > win.WindowLast) LoadWindowOrFail(s, frame);
    const std::ptrdiff_t channels = s.WavHeader.Channels;
    const std::int32_t n = std::min<std::int32_t>(kMixedFrames, win.WindowLast - frame + 1);
    const std::int16_t* raw = win.WindowBuffer.data() + static_cast<std::ptrdiff_t>(frame - win.WindowFirst) * channels;
    for (std::int32_t i = 0; i < n; ++i)
      s.MixedFrames[static_cast<std::size_t>(i)] =
          static_cast<std::int16_t>((raw[i * channels] + raw[i * channels + 1]) >> 1);
    frames = s.MixedFrames.data();
    first = frame;
    last = frame + n - 1;
  }
  void Refresh() {
    frames = s.MixedFrames.data();
    first = 0;
    last = -1;
  }
};

// Makes frame f available and gives the end of what the source holds from it on. The
// session is given the walk's state first, as it stands should fetching fail.
template <class Source>
[[gnu::always_inline]] inline std::int32_t SpanFrom(DecoderSession& s, Source& src, const PeriodDetectorState& d, std::int32_t f) {
  if (f < src.first || f > src.last) {
    s.CurrentSample = f;
    s.PeriodDetector = d;
    src.Fill(f);
  }
  return std::min(s.SampleCount, src.last + 1);
}

template <class Source>
std::int32_t SampleOf(const Source& src, std::int32_t frame) {
  return src.frames[static_cast<std::ptrdiff_t>(frame - src.first) * src.stride() + src.channel];
}

// The span a walk reads, held in locals: the session's fields, which the walk writes,
// cannot alias them, so they stay in registers. `at(f)` is the decoded channel's sample
// of frame f of the span.
template <class Source>
struct SpanView {
  static constexpr int kStride = Source::kFixedStride;
  const std::int16_t* frames = nullptr;  // the first frame's first sample
  std::int32_t first = 0, last = -1;
  std::ptrdiff_t stride = 1;
  int channel = 0;

  explicit SpanView(const Source& src) { Take(src); }
  [[gnu::always_inline]] void Take(const Source& src) {
    frames = src.frames;
    first = src.first;
    last = src.last;
    stride = kStride > 0 ? kStride : src.stride();
    channel = src.channel;
  }
  [[gnu::always_inline]] const std::int16_t* frame(std::int32_t f) const {
    return frames + static_cast<std::ptrdiff_t>(f - first) * (kStride > 0 ? kStride : stride);
  }
  [[gnu::always_inline]] std::int32_t at(std::int32_t f) const { return frame(f)[channel]; }
};

// The sign scan takes 128 bytes at a time where the frames are one or two samples wide:
// a group of frames whose signs are kept as a bit mask (one bit a sample, those of the
// other channels masked off), so that the next crossings in the same group cost no
// further reading. A group holds a whole period of the tape's tones (up to 32 frames of
// stereo at 44.1 kHz), so a measurement mostly reads one group, and the processor is not
// left guessing where the next one begins.
template <class Source>
struct SignGroups {
  static constexpr int kStride = Source::kFixedStride;
#if defined(__SSE2__)
  static constexpr bool kEnabled = kStride == 1 || kStride == 2;
#else
  static constexpr bool kEnabled = false;
#endif
  static constexpr std::int32_t kFrames = kStride == 1 || kStride == 2 ? 64 / kStride : 1;

  std::uint64_t lanes = 0;
  std::int32_t start = 0;  // the first frame of the group held; none held while `held` is false
  bool held = false;
  std::uint64_t signs = 0;

  explicit SignGroups(int channel)
      : lanes(kStride == 1 ? ~std::uint64_t{0} : (channel == 0 ? 0x5555555555555555u : 0xAAAAAAAAAAAAAAAAu)) {}

  // The first frame from `cursor` on, below `end`, whose sign is not the one `negative`
  // says: true with it in `g`; false with `cursor` where the groups stop (the caller
  // looks frame by frame from there).
  [[gnu::always_inline]] bool Find(const SpanView<Source>& span, std::int32_t& cursor, std::int32_t end,
                                   bool negative, std::int32_t& g) {
#if defined(__SSE2__)
    if constexpr (kEnabled) {
      for (;;) {
        if (!held || cursor >= start + kFrames) {
          if (cursor + kFrames > end) return false;
          // From the frame's first sample: the group's lanes are those of whole frames.
          const auto* q = reinterpret_cast<const __m128i*>(span.frame(cursor));
          // Packing with saturation keeps each sample's sign in its byte.
          const auto quarter = [q](int i) {
            return static_cast<std::uint64_t>(static_cast<std::uint32_t>(
                _mm_movemask_epi8(_mm_packs_epi16(_mm_loadu_si128(q + 2 * i), _mm_loadu_si128(q + 2 * i + 1)))));
          };
          signs = (quarter(0) | quarter(1) << 16 | quarter(2) << 32 | quarter(3) << 48) & lanes;
          start = cursor;
          held = true;
        }
        const std::uint64_t from = ~std::uint64_t{0} << ((cursor - start) * kStride);
        const std::uint64_t differ = (signs ^ (negative ? lanes : 0u)) & from;
        if (differ != 0) {
          g = start + static_cast<std::int32_t>(__builtin_ctzll(differ) / kStride);
          return true;
        }
        cursor = start + kFrames;
      }
    }
#endif
    (void)span, (void)cursor, (void)end, (void)negative, (void)g;
    return false;
  }
};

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
[[gnu::always_inline]] inline double WalkCrossings(DecoderSession& s, Source& src, double sampleRate,
                                                   std::int32_t minPulseFrames, double& DoubledHalfPeriod,
                                                   std::uint8_t& MoreSamples) {
  // The crossing methods use these four fields of the detector and no other.
  PeriodDetectorState& state = s.PeriodDetector;
  std::int32_t prevValue = state.PrevValue, curValue = state.CurValue;
  std::int32_t crossingPos = state.CrossingPos, lastCrossing = state.LastCrossing;
  const std::int32_t count = s.SampleCount;
  std::int32_t f = s.CurrentSample;
  if (f >= count) return 0.0;  // nothing to examine: neither output is written
  bool rejected = false;  // a crossing of this call came too soon; its distance follows
  std::int64_t rejectedDistance = 0;
  bool halfMeasured = false;
  std::int64_t halfDistance = 0;

  const auto save = [&](std::int32_t next) {
    s.CurrentSample = next;
    state.PrevValue = prevValue;
    state.CurValue = curValue;
    state.CrossingPos = crossingPos;
    state.LastCrossing = lastCrossing;
  };
  const auto finish = [&](std::int32_t next) {
    save(next);
    MoreSamples = next - 1 < count - 1 ? 1 : 0;  // for the last frame examined
    if (halfMeasured) DoubledHalfPeriod = static_cast<double>(2 * halfDistance) / sampleRate;
  };

  SpanView<Source> span(src);
  SignGroups<Source> groups(src.channel);
  // Only a crossing changes the sign of the last distinct sample: the crossing frame has
  // the other sign, by what made it one.
  bool negative = curValue < 0;
  while (f < count) {
    if (f < span.first || f > span.last) {
      save(f);  // as it stands should fetching fail
      src.Fill(f);
      span.Take(src);
      groups.held = false;
    }
    const std::int32_t end = std::min(count, span.last + 1);
    while (f < end) {
      // Frames of the same sign as the last distinct sample make no crossing.
      std::int32_t cursor = f;
      std::int32_t g;
      if (!groups.Find(span, cursor, end, negative, g)) {
        g = cursor;
        while (g < end && (span.at(g) < 0) == negative) ++g;
        if (g == end) {
          // The span or the recording ends inside the stretch: settle the state it leaves.
          if (g > f) {
            const std::int32_t last = span.at(g - 1);
            std::int32_t runStart = g - 1;
            while (runStart > f && span.at(runStart - 1) == last) --runStart;
            if (runStart > f) {
              prevValue = span.at(runStart - 1);
              curValue = last;
              crossingPos = runStart;
            } else if (last != curValue) {
              prevValue = curValue;
              curValue = last;
              crossingPos = f;
            }
          }
          f = g;
          break;
        }
      }
      // Frame g crosses zero: it differs from the last distinct sample, which is the frame
      // before it (or, at the start, the detector's own).
      prevValue = g > f ? span.at(g - 1) : curValue;
      curValue = span.at(g);
      crossingPos = g;
      f = g + 1;
      negative = !negative;
      const bool rising = !negative;  // the previous sample had the other sign
      const std::int64_t distance = std::int64_t{crossingPos} - lastCrossing;
      if (rising != (M == Method::Rising)) {
        halfMeasured = true;
        halfDistance = distance;
      } else if ((distance < 0 ? -distance : distance) > minPulseFrames) {
        lastCrossing = crossingPos;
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

// Calls `use(measure)`, where `measure(DoubledHalfPeriod, MoreSamples)` measures the next
// period exactly as Zmer_periodu does with the settings now in the window. `measure` may
// be called as often as wanted while no window operation can change the settings in
// between; its result is what `use` gives back.
template <class Use>
[[gnu::always_inline]] inline auto WithPeriodMeasure(DecoderSession& s, WindowOps& w, Use&& use) {
  const DecodingSettings& settings = DecodingSettings::Current(s.Settings, w);
  const int channel = settings.FirstChannel() ? 0 : s.WavHeader.Channels - 1;
  const double sampleRate = s.WavHeader.SampleRate;
  // Only the maxima method uses the timing here. The crossing methods skip selecting it:
  // the leader search and the byte decoder, the only callers, select it in the same
  // action before every measurement, so a speed text it would refuse is refused there.
  const auto withMethod = [&](auto& src, auto&& around) {
    const std::int32_t minPulseFrames = settings.MinPulse();
    if (settings.Method() == PeriodMethod::Rising)
      return use([&](double& half, std::uint8_t& more) __attribute__((always_inline)) {
        return around([&]() __attribute__((always_inline)) { return WalkCrossings<Method::Rising>(s, src, sampleRate, minPulseFrames, half, more); });
      });
    if (settings.Method() == PeriodMethod::Falling)
      return use([&](double& half, std::uint8_t& more) __attribute__((always_inline)) {
        return around([&]() __attribute__((always_inline)) { return WalkCrossings<Method::Falling>(s, src, sampleRate, minPulseFrames, half, more); });
      });
    // Quarter of the sync period in frames: the least distance between a maximum and
    // the minimum next to it.
    const double extremumGap = SelectPeriodSet(s, w).Sync * sampleRate / 4.0;
    return use([&](double&, std::uint8_t& more) __attribute__((always_inline)) {
      return around([&]() __attribute__((always_inline)) { return WalkMaxima(s, src, sampleRate, extremumGap, more); });
    });
  };

  if (!settings.DcBlocker() && !settings.NoiseFilter() && !settings.Hysteresis()) {
    const auto raw = [&](auto src) {
      return withMethod(src, [&](auto&& walk) __attribute__((always_inline)) {
        // Whatever moved the window since the last measurement, start from where it is.
        src.Refresh();
        return walk();
      });
    };
    if (settings.Channel() == ChannelChoice::Both && s.WavHeader.Channels >= 2) return raw(MixedSource{s});
    if (s.WavHeader.Channels == 2) return raw(RawSource<2>{s, channel});
    if (s.WavHeader.Channels == 1) return raw(RawSource<1>{s, channel});
    return raw(RawSource<0>{s, channel});
  }
  const ConditioningOptions options = *ConditioningInForce(s, w);
  ConditionedSource src{s, options};
  // Other options (the calibration of a block's own leader at speed A changes the noise
  // filter's width) start the filters afresh rather than going on through the frames
  // already made with the old ones.
  ConditionerState& c = s.Conditioner;
  if (c.started && !(c.options == options)) c.started = false;
  return withMethod(src, [&](auto&& walk) __attribute__((always_inline)) {
    // A walk from anywhere but where the last one stopped (a load from a new position)
    // starts the filters afresh, so that it decides the same whatever came before.
    if (c.started && s.CurrentSample != c.walkEnd) c.started = false;
    src.Refresh();
    if (!c.started) src.last = -1;
    const double period = walk();
    c.walkEnd = s.CurrentSample;
    return period;
  });
}

}  // namespace period_walk
}  // namespace vesko
