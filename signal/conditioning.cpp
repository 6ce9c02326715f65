// Conditioning of the decoded channel.
#include "signal/conditioning.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <type_traits>

#include "common/decoder_session.h"
#include "signal/kernels.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {

// The DC blocker subtracts the signal's background: the triangle of two moving averages
// of a millisecond each, centred on the frame. It follows offset and drift, and mains hum
// at 50 and 60 Hz with its low harmonics (it takes away 99 % of 50 Hz, 95 % of 120 Hz),
// but hardly the tape's tones, from about 1 kHz up (at most 5 % of them comes through
// into the background). Being symmetric it moves no crossing of a steady tone.
constexpr double kBackgroundSeconds = 0.001;
// Each moving average of the noise filter spans a third of a 0 bit: the bits' tones pass,
// hiss above them is averaged away. Without a timing, a tenth of a millisecond.
constexpr double kNoiseWidthOfZero = 1.0 / 3.0;
constexpr double kFixedNoiseSeconds = 0.0001;
// The end of a block is its last crossing into silence. On a worn tape the silence after
// it holds hiss, hum or what the filters leave of the signal, and hysteresis would hold
// its level there; so a stretch of at least half a millisecond within the quiet band is
// made exact silence, as on a clean recording. The band is a share of the signal's recent
// peak (which fades over some 20 ms), at least this level or the hysteresis threshold.
constexpr double kSilenceSeconds = 0.0005;
constexpr std::int32_t kQuietLevel = 128;
constexpr std::int32_t kQuietShareOfPeak = 358;  // of 1024: about 35 %
// The automatic hysteresis threshold follows the same peak: a share of it that stays
// above what hiss leaves near a crossing, and below the weakest cycles of a worn tape.
constexpr std::int32_t kAutoThresholdShareOfPeak = 64;  // of 1024: about 6 %
constexpr std::int32_t kLeastAutoThreshold = 128;
constexpr int kPeakFadeShift = 5;        // the peak loses 1/32 of itself a group: 1/1024 a frame

// The hysteresis threshold and its negative on the 16-bit scale: a value above the first
// is high, below the second low, high tested first, as a threshold below zero makes a
// value both.
struct Bounds {
  std::int16_t up, down;
};
Bounds HysteresisBounds(std::int32_t threshold) {
  return {static_cast<std::int16_t>(std::clamp<std::int64_t>(threshold, -32768, 32767)),
          static_cast<std::int16_t>(std::clamp<std::int64_t>(-std::int64_t{threshold}, -32768, 32767))};
}

// Two averages of the same length make a triangle of odd length, centred on its frame.
// The sums of a triangle of at most 255 frames (255 * 255 * 32768) stay within 32 bits.
std::int32_t BackgroundBox(std::int32_t sampleRate) {
  return std::clamp(static_cast<std::int32_t>(std::lround(sampleRate * kBackgroundSeconds)), 1, kMaxBackgroundBox);
}

// The levels as the level scan numbers them.
constexpr std::int8_t kSilent = static_cast<std::int8_t>(ConditionedLevel::Silent);
constexpr std::int8_t kHigh = static_cast<std::int8_t>(ConditionedLevel::High);
constexpr std::int8_t kLow = static_cast<std::int8_t>(ConditionedLevel::Low);
constexpr std::int8_t kFollow = static_cast<std::int8_t>(ConditionedLevel::Follow);
static_assert(kFollow == 3, "a level fits the two low bits of the level keys");

// Bit i: whether frame i of the word closes a run of at least `run` (2 to 64) quiet
// frames, counting the `before` quiet frames that came just before the word.
inline std::uint64_t QuietRuns(std::uint64_t quiet, std::int32_t before, std::int32_t run) {
  using Bits = unsigned __int128;
  // The frames before in the low half, the word in the high one: bit p of `runs` is the
  // AND of `window` frames ending at p.
  const std::uint64_t previous = before == 0 ? 0 : ~std::uint64_t{0} << (64 - std::min(before, 64));
  Bits window = (Bits{quiet} << 64) | previous;
  Bits result = ~Bits{0};
  std::int32_t covered = 0;
  for (std::int32_t length = 1; length <= run; length <<= 1) {
    if (run & length) {
      result &= window << covered;
      covered += length;
    }
    window &= window << length;
  }
  return static_cast<std::uint64_t>(result >> 64);
}

// A latch over a word: on where `set` has a bit, off where `reset` has one (never both),
// otherwise as the frame before; `on` is its state before the word. This is the carry of
// an addition whose set bits generate a carry and whose undecided bits pass it on: the
// carry into each undecided bit is its sum bit flipped.
inline std::uint64_t Latch(std::uint64_t set, std::uint64_t reset, bool on) {
  const std::uint64_t undecided = ~(set | reset);
  const std::uint64_t sum = (set | undecided) + set + std::uint64_t{on};
  return set | (undecided & ~sum);
}

// The hysteresis output of a frame: high, low, and whether it is the first of its level.
inline std::int16_t LevelValue(bool high, bool low, bool first) {
  const std::int32_t v = high ? kHysteresisLevel : low ? -kHysteresisLevel : 0;
  return static_cast<std::int16_t>(first ? v / 2 : v);
}

// a[k] becomes the largest of carry and a[0..k].
void PrefixMax(std::int16_t* a, std::int32_t n, std::int16_t carry) {
  for (std::int32_t k = 0; k < n; ++k) carry = a[k] = std::max(a[k], carry);
}

// The band that a group's loudest value leaves, with the peak carried on.
struct Bands {
  std::int32_t floor;  // the least band
  std::int32_t& peak;
  std::int16_t* hi;
  std::int16_t* lo;
  std::int16_t* levels;
};
inline void NextBand(std::int32_t loudest, Bands& bands, std::size_t g) {
  bands.peak = std::max(loudest, bands.peak - (bands.peak >> kPeakFadeShift));
  const std::int32_t band = std::max(bands.floor, (bands.peak * kQuietShareOfPeak) >> 10);
  bands.hi[g] = static_cast<std::int16_t>(std::min(band, 32767));
  bands.lo[g] = static_cast<std::int16_t>(band > 32767 ? -32768 : -band);
  bands.levels[g] = static_cast<std::int16_t>(std::max(kLeastAutoThreshold, (bands.peak * kAutoThresholdShareOfPeak) >> 10));
}

}  // namespace

class ConditionerState::Pipeline {
 public:
  Pipeline(DecoderSession& s, ConditionerState& c) : s_(s), c_(c), k_(c.kernels_ ? *c.kernels_ : ChosenKernels()) {}

  // Starts the filters afresh at `frame`.
  void Start(const ConditioningOptions& options, std::int32_t frame) {
    c_.options_ = options;
    c_.started_ = true;
    c_.first_ = c_.last_ = -1;
    c_.backgroundBox_ = options.dcBlocker ? BackgroundBox(s_.WavHeader.SampleRate) : 1;
    c_.look_ = std::clamp(static_cast<std::int32_t>(std::lround(kSilenceSeconds * s_.WavHeader.SampleRate)), 1,
                          kMaxSilenceLook - 1);
    // The filters start as if the signal had stood still at its first value: the DC
    // blocker then gives nothing.
    const std::int32_t x = Raw(frame);
    // The running sums before the start: each step of them adds the first value.
    const std::int32_t kept = SumsKept();
    Fill(c_.rawSums_, kept, [&](std::int32_t i) {
      return static_cast<std::uint32_t>(i - (kept - 1)) * static_cast<std::uint32_t>(x);
    });
    if (const std::int32_t w = options.noiseWidth; w > 1 && !options.dcBlocker) {
      // The window sums of the last sums before the start.
      const std::int32_t windows = WindowsKept();
      c_.windowSums_.end = 0;
      MovingSums(c_.rawSums_.values.data() + (kept - windows), c_.windowSums_.Next(windows, 0), windows, w);
      c_.windowSums_.end = windows;
    }
    if (options.dcBlocker) {
      // Their running sums: the sum of the j sums before the last is j (j - 1) / 2 times
      // the first value.
      const std::int32_t back = BackgroundKept();
      Fill(c_.backgroundSums_, back, [&](std::int32_t i) {
        const auto j = static_cast<std::uint32_t>(back - 1 - i);
        return j * (j - 1) / 2 * static_cast<std::uint32_t>(x);
      });
    }
    Fill(c_.filtered_, c_.look_, [](std::int32_t) { return 0; });
    c_.quietRun_ = 0;
    c_.peak_ = 0;
    c_.level_ = ConditionedLevel::Silent;
    // Take in what the first frame waits for; what comes out before it is dropped.
    c_.nextInput_ = frame;
    for (std::int32_t left = Delay(); left > 0; left -= kConditionPiece)
      ProcessPiece(std::min(kConditionPiece, left), c_.samples_.data());
  }

  void Produce(std::int32_t frame) {
    const std::int32_t n = std::min(kConditionedBlock, s_.SampleCount - frame);
    for (std::int32_t done = 0; done < n;) {
      const std::int32_t piece = std::min(kConditionPiece, n - done);
      ProcessPiece(piece, c_.samples_.data() + done);
      done += piece;
    }
    c_.first_ = frame;
    c_.last_ = frame + n - 1;
  }

 private:
  template <class Stage, class Value>
  static void Fill(Stage& stage, std::int32_t n, Value value) {
    stage.end = 0;
    auto* out = stage.Next(n, 0);
    for (std::int32_t i = 0; i < n; ++i) out[i] = static_cast<std::remove_reference_t<decltype(*out)>>(value(i));
    stage.end = n;
  }

  // How far ahead of the frame it gives the filters look: half of the longer triangle.
  std::int32_t Lead() const {
    const std::int32_t noise = c_.options_.noiseWidth - 1;
    return c_.options_.dcBlocker ? std::max(c_.backgroundBox_ - 1, noise) : noise;
  }
  // How far back the filters read the running sums (the sums take a group of eight
  // before them), the window sums and the background's sums.
  std::int32_t SumsKept() const { return std::max(Lead() + c_.options_.noiseWidth, 8); }
  std::int32_t WindowsKept() const { return Lead() + 1; }
  std::int32_t BackgroundKept() const {
    return std::max(Lead() + std::max(c_.backgroundBox_, c_.options_.noiseWidth) + 1, 8);
  }
  std::int32_t Delay() const { return Lead() + c_.look_; }

  // Takes in the next `n` raw frames (at most a piece); out[0..n) then holds the
  // conditioned frames `Delay()` behind them. Each step is a kernel over the piece (small
  // enough to stay in the processor's cache).
  void ProcessPiece(std::int32_t n, std::int16_t* out) {
    const ConditioningOptions& o = c_.options_;
    std::array<std::int32_t, kConditionPiece> x;
    std::int16_t* y = c_.filtered_.Next(n, c_.look_);
    const std::int32_t w = o.noiseWidth;
    if (!o.dcBlocker && w == 1) {
      ReadRaw(c_.nextInput_, n, x.data());
      c_.nextInput_ += n;
      for (std::int32_t k = 0; k < n; ++k) y[k] = static_cast<std::int16_t>(std::clamp(x[k], -32768, 32767));
    } else {
      // Both filters from the running sums S (differences of which are exact, whatever
      // they have wrapped to). The two moving averages of frame c are
      //   sum over a < w of (S[v - a] - S[v - a - w]) = W[v] - W[v - w],  v = c + w - 1,
      // with W[v] = S[v] + ... + S[v - w + 1]. With the DC blocker they are taken, like
      // the background's two of `box` frames, from U, the running sum of S:
      // U[c + w - 1] - 2 U[c - 1] + U[c - w - 1]. Frame c comes out `Lead()` frames
      // behind the newest one taken in.
      const std::int32_t lead = Lead(), box = c_.backgroundBox_;
      const float perNoise = 1.0f / static_cast<float>(w * w);
      std::uint32_t* sums = c_.rawSums_.Next(n, SumsKept());
      if (o.dcBlocker) {
        std::uint32_t* back = c_.backgroundSums_.Next(n, BackgroundKept());
        k_.sums(TakeIn(n, x.data()), 1, sums, nullptr, back);
        c_.backgroundSums_.end += n;
        const Triangle background{back - (lead - box + 1), box, 1.0f / static_cast<float>(box * box)};
        k_.filtered({back - (lead - w + 1), w, perNoise}, &background, n, y);
      } else {
        std::uint32_t* windows = w == 1 ? sums : c_.windowSums_.Next(n, WindowsKept());
        k_.sums(TakeIn(n, x.data()), w, sums, windows, nullptr);
        if (w > 1) c_.windowSums_.end += n;
        k_.filtered({windows - (lead - w + 1), w, perNoise}, nullptr, n, y);
      }
      c_.rawSums_.end += n;
    }
    c_.filtered_.end += n;
    Shape(y, n, out);
  }

  // Silence and hysteresis over a piece, `look` frames behind the newest value: a stretch
  // longer than the look within the quiet band is silence. The signal's peak, and with it
  // the band, is followed a group of frames at a time. The steps work on 16-bit values,
  // many frames an instruction.
  void Shape(const std::int16_t* newest, std::int32_t n, std::int16_t* out) {
    const ConditioningOptions& o = c_.options_;
    const std::int32_t floor = o.hysteresis ? std::max(o.threshold, kQuietLevel) : kQuietLevel;
    const std::int16_t* behind = newest - c_.look_;
    const Bounds bounds = HysteresisBounds(o.threshold);
    const std::int16_t up = bounds.up, down = bounds.down;
    // The quiet band of each group, and the masks of every group: loud newest values, and
    // the events of the values `look` frames back.
    constexpr std::size_t kGroups = kConditionPiece / kPeakGroup;
    std::array<std::int16_t, kGroups> above, below, levels;
    std::array<std::uint32_t, kGroups> loudMasks, upMasks, downMasks;
    std::array<std::int32_t, kGroups> loudest;
    GroupLoudest(newest, n, loudest.data());
    Bands bands{floor, c_.peak_, above.data(), below.data(), levels.data()};
    for (std::int32_t g = 0; g * kPeakGroup < n; ++g)
      NextBand(loudest[static_cast<std::size_t>(g)], bands, static_cast<std::size_t>(g));
    k_.masks(newest, behind, n, {above.data(), below.data(), levels.data()}, {o.hysteresis, o.autoThreshold, up, down},
             {loudMasks.data(), upMasks.data(), downMasks.data()});
    if (c_.look_ + 1 <= 64)
      LevelsByWords(n, out, behind, {loudMasks.data(), upMasks.data(), downMasks.data()});
    else
      LevelsByMarks(newest, n, out, above.data(), below.data(), levels.data());
  }

  // The silence and the level, 64 frames at a time as bit masks: silence where the quiet
  // bits have a run of `look` + 1 ending at the frame, each level as a latch that its own
  // events set and the others' reset (worked out for a whole word by one addition). For
  // looks up to 63 frames, that is sample rates up to some 126 kHz.
  void LevelsByWords(std::int32_t n, std::int16_t* out, const std::int16_t* behind,
                                            LevelMasks masks) {
    const ConditioningOptions& o = c_.options_;
    const std::int32_t run = c_.look_ + 1;
    const bool allHigh = o.hysteresis && o.threshold < -32768;
    std::int32_t quietBefore = std::min(c_.quietRun_, run);
    bool high = c_.level_ == ConditionedLevel::High, low = c_.level_ == ConditionedLevel::Low;
    bool follow = c_.level_ == ConditionedLevel::Follow;
    std::array<std::uint64_t, kConditionPiece / 64> highWords, lowWords, firstWords;
    for (std::int32_t start = 0; start < n; start += 64) {
      const std::int32_t size = std::min<std::int32_t>(64, n - start);
      const std::uint64_t valid = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
      const std::size_t g = static_cast<std::size_t>(start / kPeakGroup);
      const bool two = size > 32;
      const auto word = [&](const std::uint32_t* m) {
        return std::uint64_t{m[g]} | (two ? std::uint64_t{m[g + 1]} << 32 : 0);
      };
      const std::uint64_t loud = word(masks.loud) & valid;
      std::uint64_t up_ = word(masks.ups) & valid, down_ = word(masks.downs) & valid;
      if (allHigh) up_ = valid;
      const std::uint64_t quiet = ~loud & valid;
      // Too few quiet frames for a run: the usual case inside a block.
      const std::uint64_t silent =
          std::popcount(quiet) + quietBefore < run ? 0 : QuietRuns(quiet, quietBefore, run) & valid;
      const std::uint64_t top = quiet << (64 - size);
      const std::int32_t endRun = std::countl_one(top);
      quietBefore = std::min(endRun == size ? quietBefore + size : endRun, run);
      std::int16_t* o16 = out + start;
      if (o.hysteresis) {
        const std::uint64_t setHigh = up_ & ~silent;
        const std::uint64_t setLow = down_ & ~up_ & ~silent;
        const std::uint64_t highs = Latch(setHigh, setLow | silent, high) & valid;
        const std::uint64_t lows = Latch(setLow, setHigh | silent, low) & valid;
        const std::uint64_t firsts =
            o.halfEdges ? (highs & ~((highs << 1) | high)) | (lows & ~((lows << 1) | low)) : 0;
        high = (highs >> (size - 1)) & 1;
        low = (lows >> (size - 1)) & 1;
        highWords[static_cast<std::size_t>(start / 64)] = highs;
        lowWords[static_cast<std::size_t>(start / 64)] = lows;
        firstWords[static_cast<std::size_t>(start / 64)] = firsts;
      } else {
        const std::uint64_t setFollow = up_ & ~silent;
        const std::uint64_t follows = Latch(setFollow, silent, follow) & valid;
        follow = (follows >> (size - 1)) & 1;
        for (std::int32_t i = 0; i < size; ++i) o16[i] = (follows >> i) & 1 ? behind[start + i] : 0;
      }
    }
    if (o.hysteresis)
      k_.expand({highWords.data(), lowWords.data(), o.halfEdges ? firstWords.data() : nullptr}, n, out);
    c_.quietRun_ = quietBefore;
    c_.level_ = o.hysteresis ? (high ? ConditionedLevel::High : low ? ConditionedLevel::Low : ConditionedLevel::Silent)
                            : (follow ? ConditionedLevel::Follow : ConditionedLevel::Silent);
  }

  // The same by running maxima over marked frames, for any look.
  void LevelsByMarks(const std::int16_t* newest, std::int32_t n, std::int16_t* out,
                                            const std::int16_t* above, const std::int16_t* below,
                                            const std::int16_t* levels) {
    const ConditioningOptions& o = c_.options_;
    const std::int32_t threshold = o.threshold;
    const std::int32_t look = c_.look_;
    const std::int16_t* behind = newest - look;
    // Frames are marked by their index plus this in the running maxima below, so that every
    // mark of this piece or of the quiet run before it is positive and 0 can stand for none.
    const std::int32_t mark = look + 3;
    // What each frame says by itself: the mark if it is loud (outside the band), and the
    // level its value `look` frames back sets, if any: as a code, the level plus one, 0
    // for none.
    std::array<std::int16_t, kConditionPiece> loudAt;  // then the mark of the last loud frame so far
    std::array<std::int16_t, kConditionPiece> code;
    const auto own = [&](auto levelOf) {
      for (std::int32_t group = 0; group < n; group += kPeakGroup) {
        const std::size_t g = static_cast<std::size_t>(group / kPeakGroup);
        const std::int16_t hi = above[g], lo = below[g], level = levels[g];
        const auto frames = [&](std::int32_t size) {
          for (std::int32_t k = group; k < group + size; ++k) {
            const std::int16_t v = newest[k];
            loudAt[k] = static_cast<std::int16_t>(((v > hi) | (v < lo)) ? k + mark : 0);
            code[k] = static_cast<std::int16_t>(levelOf(behind[k], hi, lo, level));
          }
        };
        if (group + kPeakGroup <= n)
          frames(kPeakGroup);
        else
          frames(n - group);
      }
    };
    if (o.hysteresis) {
      const Bounds bounds = HysteresisBounds(threshold);
      const std::int16_t up = bounds.up, down = bounds.down;
      if (o.autoThreshold)
        own([](std::int16_t v, std::int16_t, std::int16_t, std::int16_t level) {
          return v > level ? kHigh + 1 : v < -level ? kLow + 1 : 0;
        });
      else if (threshold < -32768)
        own([](std::int16_t, std::int16_t, std::int16_t, std::int16_t) { return kHigh + 1; });
      else
        own([up, down](std::int16_t v, std::int16_t, std::int16_t, std::int16_t) {
          return v > up ? kHigh + 1 : v < down ? kLow + 1 : 0;
        });
    } else {
      own([](std::int16_t v, std::int16_t hi, std::int16_t lo, std::int16_t) {
        return ((v > hi) | (v < lo)) ? kFollow + 1 : 0;
      });
    }

    // Silence, the newest `look` + 1 frames all quiet, overrides every other level; a level
    // holds until the next frame that sets one. Both are found by running maxima rather
    // than frame by frame (the signal changes them afresh at every crossing, which a
    // branch would keep guessing wrong): of the loud frames' marks, then of keys that put
    // the index plus one of each frame that sets a level above the level it sets.
    const std::int32_t lastLoudBefore = -1 - std::min(c_.quietRun_, look + 1);
    PrefixMax(loudAt.data(), n, static_cast<std::int16_t>(lastLoudBefore + mark));
    std::array<std::int16_t, kConditionPiece> key;
    for (std::int32_t k = 0; k < n; ++k) {
      const std::int32_t own = code[k];  // read either way, so that the loop has no branch
      const std::int32_t c = loudAt[k] < k + mark - look ? kSilent + 1 : own;
      key[k] = static_cast<std::int16_t>(c != 0 ? ((k + 1) << 2) | (c - 1) : 0);
    }
    PrefixMax(key.data(), n, static_cast<std::int16_t>(c_.level_));
    if (o.hysteresis) {
      std::int32_t before = static_cast<std::int32_t>(c_.level_);
      for (std::int32_t k = 0; k < n; ++k) {
        const std::int32_t level = key[k] & 3;
        out[k] = LevelValue(level == kHigh, level == kLow, o.halfEdges && level != before);
        before = level;
      }
    } else {
      for (std::int32_t k = 0; k < n; ++k) {
        const std::int16_t v = behind[k];
        out[k] = (key[k] & 3) == kSilent ? 0 : v;
      }
    }
    c_.quietRun_ = std::min(n - 1 - (loudAt[n - 1] - mark), look + 1);
    c_.level_ = static_cast<ConditionedLevel>(key[n - 1] & 3);
  }

  // Past the end the last frame stands in, so the filters see no step there.
  std::int32_t Raw(std::int32_t frame) {
    return ChannelSample(s_, std::min(frame, s_.SampleCount - 1), c_.options_.channel);
  }

  // The next `n` raw frames: stereo frames that are all in the window are summed where
  // they are.
  RawValues TakeIn(std::int32_t n, std::int32_t* x) {
    const std::int32_t frame = c_.nextInput_;
    c_.nextInput_ += n;
    const WavWindow& win = s_.WavWindow;
    if (s_.WavHeader.Channels == 2 && frame >= win.WindowFirst && frame + n - 1 <= win.WindowLast &&
        frame + n <= s_.SampleCount)
      return {nullptr, win.WindowBuffer.data() + 2 * static_cast<std::ptrdiff_t>(frame - win.WindowFirst),
              c_.options_.channel, n};
    ReadRaw(frame, n, x);
    return {x, nullptr, 0, n};
  }

  // The decoded channel of `n` frames from `frame` on.
  void ReadRaw(std::int32_t frame, std::int32_t n, std::int32_t* out) {
    const WavWindow& win = s_.WavWindow;
    const std::ptrdiff_t stride = s_.WavHeader.Channels;
    std::int32_t i = 0;
    while (i < n) {
      const std::int32_t m = frame + i;
      if (m >= s_.SampleCount) {
        out[i++] = Raw(m);
        continue;
      }
      if (m < win.WindowFirst || m > win.WindowLast) LoadWindowOrFail(s_, m);
      // Up to the end of the window, or of the recording, whichever comes first.
      const std::int32_t upTo = std::min({n, win.WindowLast + 1 - frame, s_.SampleCount - frame});
      const std::int16_t* p = win.WindowBuffer.data() +
                              static_cast<std::ptrdiff_t>(m - win.WindowFirst) * stride + c_.options_.channel;
      if (stride == 2) {
        // From whole frames, for the loads to stay inside the window.
        const std::int32_t pairs = (upTo - i) & ~7;
        StereoChannel(p - c_.options_.channel, c_.options_.channel, pairs, out + i);
        i += pairs;
        p += 2 * static_cast<std::ptrdiff_t>(pairs);
      }
      for (; i < upTo; ++i, p += stride) out[i] = *p;
    }
  }

  DecoderSession& s_;
  ConditionerState& c_;
  const ConditioningKernels& k_;
};

std::int32_t NoiseWidth(double zeroSeconds, std::int32_t sampleRate) {
  const double frames = zeroSeconds > 0 ? zeroSeconds * sampleRate * kNoiseWidthOfZero
                                        : kFixedNoiseSeconds * sampleRate;
  return std::clamp(static_cast<std::int32_t>(std::lround(frames)), 1, kMaxNoiseWidth);
}

void ConditionerState::Hold(DecoderSession& s, const ConditioningOptions& options, std::int32_t frame) {
  if (started_ && options_ == options && frame >= first_ && frame <= last_) return;
  Pipeline p(s, *this);
  try {
    if (!started_ || !(options_ == options) || frame != last_ + 1) p.Start(options, frame);
    p.Produce(frame);
  } catch (...) {
    // A read that failed half-way leaves the filters part of the way through the
    // frames: whatever asks next starts them afresh.
    Restart();
    throw;
  }
}

}  // namespace vesko
