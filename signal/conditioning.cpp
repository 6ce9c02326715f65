// Conditioning of the decoded channel.
#include "signal/conditioning.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "common/recording.h"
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
// The noise filter takes away hiss and short glitches, but not what the decoder needs of
// the bits: a half-wave that after a worn channel only just crosses zero (a sync pulse's,
// behind a long leader half) is a real one, and so is a crossing moved by a frame where a
// tape's halves are unequal. So it is two filters: the wide one, each of its moving
// averages a third of a 0 bit, where hiss or a glitch lies (a glitch inverts a few frames
// fully); and the narrow one, half as wide, whose corner lies well above the bits' tones,
// everywhere else. The narrow value stands where it lies within this share of the
// signal's peak, less the level of the gaps, of the wide one: on a quiet tape that is
// nearly everywhere, under heavy hiss hardly anywhere. Without a timing, each average of
// the wide filter spans a tenth of a millisecond.
constexpr double kNoiseWidthOfZero = 1.0 / 3.0;
constexpr double kFixedNoiseSeconds = 0.0001;
constexpr std::int32_t kNarrowShareOfPeak = 205;  // of 1024: about 20 %
// The end of a block is its last crossing into silence. On a worn tape the silence after
// it holds hiss, hum or what the filters leave of the signal, and hysteresis would hold
// its level there; so a stretch of at least half a millisecond within the quiet band is
// made exact silence, as on a clean recording. The band is a share of the signal's recent
// peak (which fades over some 20 ms), but no more than thrice the level of the gaps
// between blocks, so that a weak stretch of a block (its 0 bits after a channel that took
// their treble) is not taken for silence where the gaps are quieter than it; at least
// this level or the hysteresis threshold.
constexpr double kSilenceSeconds = 0.0005;
constexpr std::int32_t kQuietLevel = 128;
constexpr std::int32_t kQuietShareOfPeak = 358;  // of 1024: about 35 %
constexpr std::int32_t kQuietOfGap = 3;
// What the filters leave behind a block lies in the band too. The noise filter spreads
// the block's last half into the silence by its reach, each frame of it at most half as
// large as the frame a reach before it. The DC blocker's background of the block's last
// millisecond lingers for a millisecond, at most about a fifth of the block's level, and
// mostly of one sign (where it turns, the other way only a little): within a millisecond
// of the loudest of the signal, a stretch within this share of it that does not swing
// both ways beyond an eighth of that (or the quiet band) is silence as well, where the
// weakest cycles of a block swing both ways.
constexpr std::int32_t kResidueShareOfRecent = 256;  // of 1024: 25 %
constexpr int kSwingOfResidueShift = 3;
// The automatic hysteresis threshold follows the same peak: a share of it that stays
// above what hiss leaves near a crossing, and below the weakest cycles of a worn tape;
// no more than half the level of the gaps (about what hiss leaves near a crossing there),
// so that where they are quieter a weak half-wave (a sync pulse's shallow one) is not
// swallowed.
constexpr std::int32_t kAutoThresholdShareOfPeak = 64;  // of 1024: about 6 %
constexpr std::int32_t kLeastAutoThreshold = 128;
constexpr int kPeakFadeShift = 5;        // the peak loses 1/32 of itself a group: 1/1024 a frame
// The level of the gaps is the lowest the peak has fallen to. It drops at once and
// rises slowly (doubling in this many seconds, by a step at each piece of frames), so that
// a louder gap later is learned while a block of a few seconds hardly moves it. From a
// start the peak first follows the signal for as many groups as it takes to fade; until it
// has fallen anywhere (a start inside a block) the level is unknown and the bands are the
// shares of the peak. The level is held in 1/65536 of the 16-bit scale.
constexpr double kGapDoublingSeconds = 10.0;
constexpr int kGapFraction = 16;
constexpr std::int64_t kUnknownGap = std::int64_t{65536} << kGapFraction;
constexpr std::int32_t kPeakSettleGroups = 1 << kPeakFadeShift;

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

// The set bits of a word, counted without a library call (the baseline build has no
// instruction for it).
inline std::int32_t Ones(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ull;
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::int32_t>((x * 0x0101010101010101ull) >> 56);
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

// What each group of a piece is judged by, from the signal's levels up to it.
struct PieceBands {
  static constexpr std::size_t kGroups = kConditionPiece / kPeakGroup;
  std::array<std::int16_t, kGroups> hi, lo;  // the quiet band
  std::array<std::int16_t, kGroups> levels;  // the automatic hysteresis threshold
  std::array<std::int16_t, kGroups> residue;  // the band of what the DC blocker leaves
  std::array<std::int16_t, kGroups> swing;    // how far that may swing the other way
  std::array<std::int16_t, kGroups> narrowWithin;  // how far the narrow noise filter may lie from the wide
  std::array<bool, kGroups> fallsOff;         // where the signal may end (see IsTail)
};

}  // namespace

class ConditionerState::Pipeline {
 public:
  Pipeline(Recording& r, ConditionerState& c) : s_(r), c_(c), k_(c.kernels_ ? *c.kernels_ : ChosenKernels()) {}

  // Starts the filters afresh at `frame`.
  void Start(const ConditioningOptions& options, std::int32_t frame) {
    c_.options_ = options;
    c_.started_ = true;
    c_.first_ = c_.last_ = -1;
    c_.backgroundBox_ = options.dcBlocker ? BackgroundBox(s_.Header.SampleRate) : 1;
    c_.look_ = std::clamp(static_cast<std::int32_t>(std::lround(kSilenceSeconds * s_.Header.SampleRate)), 1,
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
    c_.quietRun_ = c_.notLowRun_ = c_.notHighRun_ = 0;
    c_.level_ = ConditionedLevel::Silent;
    if (!c_.keepLevels_) {
      c_.peak_ = 0;
      c_.gap_ = kUnknownGap;
      c_.settling_ = kPeakSettleGroups;
      c_.recent_.fill(0);
      c_.fellOff_.fill(false);
    }
    c_.keepLevels_ = false;
    c_.gapRise_ = static_cast<std::int32_t>(std::lround(
        (std::exp2(static_cast<double>(kConditionPiece) / (kGapDoublingSeconds * s_.Header.SampleRate)) - 1.0) *
        (1 << kGapFraction)));
    c_.blockFrames_ = kFirstBlockFrames;
    // Take in what the first frame waits for; what comes out before it is dropped.
    c_.nextInput_ = frame;
    for (std::int32_t left = Delay(); left > 0; left -= kConditionPiece)
      ProcessPiece(std::min(kConditionPiece, left), c_.samples_.data());
  }

  void Produce(std::int32_t frame) {
    const std::int32_t n = std::min(c_.blockFrames_, s_.SampleCount - frame);
    c_.blockFrames_ = std::min(kConditionedBlock, 2 * c_.blockFrames_);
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
    const std::int32_t w = o.noiseWidth, narrow = NarrowWidth();
    std::array<std::int16_t, kConditionPiece> apart;  // the narrow noise filter's values less the wide one's
    std::array<std::int32_t, PieceBands::kGroups> loudest;  // of each group, of the wide one's values
    if (!o.dcBlocker && w == 1) {
      ReadRaw(c_.nextInput_, n, x.data());
      c_.nextInput_ += n;
      for (std::int32_t k = 0; k < n; ++k) y[k] = static_cast<std::int16_t>(std::clamp(x[k], -32768, 32767));
      GroupLoudest(y, n, loudest.data());
    } else {
      // Both filters from the running sums S (differences of which are exact, whatever
      // they have wrapped to). The two moving averages of frame c are
      //   sum over a < w of (S[v - a] - S[v - a - w]) = W[v] - W[v - w],  v = c + w - 1,
      // with W[v] = S[v] + ... + S[v - w + 1]. With the DC blocker they are taken, like
      // the background's two of `box` frames, from U, the running sum of S:
      // U[c + w - 1] - 2 U[c - 1] + U[c - w - 1]. Frame c comes out `Lead()` frames
      // behind the newest one taken in. Beside the wide noise filter's values, how far
      // the narrow one's lie from them.
      const std::int32_t lead = Lead(), box = c_.backgroundBox_;
      const float perNoise = 1.0f / static_cast<float>(w * w), perNarrow = 1.0f / static_cast<float>(narrow * narrow);
      std::uint32_t* sums = c_.rawSums_.Next(n, SumsKept());
      if (o.dcBlocker) {
        std::uint32_t* back = c_.backgroundSums_.Next(n, BackgroundKept());
        k_.sums(TakeIn(n, x.data()), 1, sums, nullptr, back);
        c_.backgroundSums_.end += n;
        const Triangle background{back - (lead - box + 1), box, 1.0f / static_cast<float>(box * box)};
        const Triangle finer{back - (lead - narrow + 1), narrow, perNarrow};
        k_.filtered({back - (lead - w + 1), w, perNoise}, &background, narrow < w ? &finer : nullptr, n, y, apart.data(),
                    loudest.data());
      } else {
        std::uint32_t* windows = w == 1 ? sums : c_.windowSums_.Next(n, WindowsKept());
        k_.sums(TakeIn(n, x.data()), w, sums, windows, nullptr);
        if (w > 1) c_.windowSums_.end += n;
        // The narrow filter's window sums, from v = -w on: frame k's triangle is
        // W'[k - (w - narrow)] - W'[k - w].
        std::array<std::uint32_t, kConditionPiece + kMaxNoiseWidth> narrowWindows;
        if (narrow < w) MovingSums(sums - w, narrowWindows.data(), n + narrow, narrow);
        const Triangle finer{narrowWindows.data() + narrow, narrow, perNarrow};
        k_.filtered({windows - (lead - w + 1), w, perNoise}, nullptr, narrow < w ? &finer : nullptr, n, y, apart.data(),
                    loudest.data());
      }
      c_.rawSums_.end += n;
    }
    PieceBands bands{};
    BandsOf(loudest.data(), n, bands);
    if (narrow < w) k_.narrowed(apart.data(), bands.narrowWithin.data(), n, y);
    c_.filtered_.end += n;
    Shape(y, n, bands, out);
  }

  // The narrow noise filter's width: half the wide one's.
  std::int32_t NarrowWidth() const { return (c_.options_.noiseWidth + 1) / 2; }

  // The bands of each group of the piece from the loudest of the wide filter's values in
  // each, the peak, the gap level and the last groups' loudest carried on. Past the piece's
  // groups the arrays hold what the last group's levels give, so that every step runs
  // over all of them, many groups an instruction.
  void BandsOf(const std::int32_t* groupLoudest, std::int32_t n, PieceBands& bands) {
    constexpr std::size_t kGroups = PieceBands::kGroups;
    const ConditioningOptions& o = c_.options_;
    const std::int32_t floor = o.hysteresis ? std::max(o.threshold, kQuietLevel) : kQuietLevel;
    const std::int32_t groups = (n + kPeakGroup - 1) / kPeakGroup;
    // The loudest of each group, after those of the groups before that the DC blocker's
    // background of a block's end reaches over.
    constexpr std::size_t kBefore = ConditionerState::kRecentGroups;
    std::array<std::int32_t, kBefore + kGroups + 1> loudest{};
    std::copy(c_.recent_.begin(), c_.recent_.end(), loudest.begin());
    std::copy_n(groupLoudest, groups, loudest.begin() + kBefore);
    std::copy_n(loudest.begin() + groups, kBefore, c_.recent_.begin());
    // The peak and the gap level, one group after the other.
    std::array<std::int32_t, kGroups> peaks, gaps;
    c_.gap_ = std::min(kUnknownGap, c_.gap_ + ((c_.gap_ * c_.gapRise_) >> kGapFraction));
    const std::int32_t settled = std::min(c_.settling_, groups);
    c_.settling_ -= settled;
    std::int32_t peak = c_.peak_, gap = static_cast<std::int32_t>(c_.gap_ >> kGapFraction), least = gap;
    for (std::int32_t g = 0; g < groups; ++g) {
      const auto i = static_cast<std::size_t>(g);
      peak = std::max(loudest[kBefore + i], peak - (peak >> kPeakFadeShift));
      least = g < settled ? least : std::min(least, peak);
      peaks[i] = peak;
      gaps[i] = least;
    }
    if (least < gap) c_.gap_ = std::int64_t{least} << kGapFraction;
    c_.peak_ = peak;
    for (std::size_t i = static_cast<std::size_t>(groups); i < kGroups; ++i) {
      peaks[i] = peak;
      gaps[i] = least;
    }
    for (std::size_t i = 0; i < kGroups; ++i) {
      const std::int32_t band = std::max(floor, std::min((peaks[i] * kQuietShareOfPeak) >> 10, kQuietOfGap * gaps[i]));
      bands.hi[i] = static_cast<std::int16_t>(std::min(band, 32767));
      bands.lo[i] = static_cast<std::int16_t>(std::max(-band, -32768));
      bands.levels[i] = static_cast<std::int16_t>(
          std::max(kLeastAutoThreshold, std::min((peaks[i] * kAutoThresholdShareOfPeak) >> 10, gaps[i] / 2)));
    }
    if (NarrowWidth() < o.noiseWidth)
      for (std::size_t i = 0; i < kGroups; ++i)
        bands.narrowWithin[i] =
            static_cast<std::int16_t>(std::clamp(((peaks[i] * kNarrowShareOfPeak) >> 10) - gaps[i], 0, 32766));
    // Where the signal may end: a group less than half as loud as the one before, or
    // followed by one less than half as loud (and the piece's last, whose next is not
    // known yet); after those of the groups before.
    std::array<bool, kBefore + kGroups> fallsOff{};
    if (o.dcBlocker || Tail() > 0) {
      std::copy(c_.fellOff_.begin(), c_.fellOff_.end(), fallsOff.begin());
      for (std::size_t i = 0; i < kGroups; ++i)
        fallsOff[kBefore + i] = (2 * loudest[kBefore + i] < loudest[kBefore + i - 1]) |
                                (2 * loudest[kBefore + i + 1] < loudest[kBefore + i]);
      if (groups > 0) fallsOff[kBefore + static_cast<std::size_t>(groups - 1)] = true;
      std::copy_n(fallsOff.begin() + kBefore, kGroups, bands.fallsOff.begin());
      std::copy_n(fallsOff.begin() + groups, kBefore, c_.fellOff_.begin());
    }
    if (o.dcBlocker) {
      // Within the DC blocker's reach of where the signal falls off (over the groups it
      // reaches, this one among them), the residue band: a share of the loudest of them.
      const auto reach = static_cast<std::size_t>(c_.backgroundBox_ / kPeakGroup + 2);
      std::array<bool, kGroups> ending;
      std::copy_n(fallsOff.begin() + kBefore, kGroups, ending.begin());
      for (std::size_t j = 1; j < reach; ++j)
        for (std::size_t i = 0; i < kGroups; ++i) ending[i] = ending[i] | fallsOff[kBefore + i - j];
      for (std::size_t i = 0; i < kGroups; ++i) {
        bands.residue[i] = bands.swing[i] = bands.hi[i];
        if (ending[i]) {
          std::int32_t recent = 0;
          for (std::size_t j = 0; j < reach; ++j) recent = std::max(recent, loudest[kBefore + i - j]);
          const std::int32_t residue = std::min(std::max(std::int32_t{bands.hi[i]}, (recent * kResidueShareOfRecent) >> 10), 32767);
          bands.residue[i] = static_cast<std::int16_t>(residue);
          bands.swing[i] = static_cast<std::int16_t>(std::max(std::int32_t{bands.hi[i]}, residue >> kSwingOfResidueShift));
        }
      }
    }
  }

  // Silence and hysteresis over a piece, `look` frames behind the newest value: a stretch
  // longer than the look within the quiet band (or, with the DC blocker, within the
  // residue band without swinging both ways) is silence. The steps work on 16-bit values,
  // many frames an instruction.
  void Shape(const std::int16_t* newest, std::int32_t n, const PieceBands& bands, std::int16_t* out) {
    const ConditioningOptions& o = c_.options_;
    const std::int16_t* behind = newest - c_.look_;
    const Bounds bounds = HysteresisBounds(o.threshold);
    const std::int16_t up = bounds.up, down = bounds.down;
    // The masks of every group: newest values above, below and outside the bands, and the
    // events of the values `look` frames back.
    std::array<std::uint32_t, PieceBands::kGroups> highMasks, lowMasks, wideMasks, upMasks, downMasks;
    const GroupBands groups{bands.hi.data(), bands.lo.data(), bands.levels.data(),
                            o.dcBlocker ? bands.residue.data() : nullptr, o.dcBlocker ? bands.swing.data() : nullptr};
    const LevelMasks masks{highMasks.data(), lowMasks.data(), wideMasks.data(), upMasks.data(), downMasks.data()};
    k_.masks(newest, behind, n, groups, {o.hysteresis, o.autoThreshold, up, down}, masks);
    if (c_.look_ + 1 <= 64)
      LevelsByWords(newest, n, out, bands, masks);
    else
      LevelsByMarks(newest, n, out, bands, groups);
  }

  // The noise filter's reach into the silence behind a block (the wide one's, the longer),
  // no longer than the look; 0 without it.
  std::int32_t Tail() const { return std::min(c_.options_.noiseWidth - 1, c_.look_); }

  // Whether the newest value `k` is the noise filter's tail: at most half as large as the
  // value its reach before it. Only where the signal falls off, a group less than half as
  // loud as the one before or followed by one less than half as loud (or a piece's last),
  // can a block end there: elsewhere no frame counts as a tail.
  static bool IsTail(const std::int16_t* newest, std::int32_t k, std::int32_t tail) {
    return 2 * std::abs(std::int32_t{newest[k]}) <= std::abs(std::int32_t{newest[k - tail]});
  }

  // The silence and the level, 64 frames at a time as bit masks: silence where the quiet
  // bits have a run of `look` + 1 ending at the frame (with the DC blocker: a run within
  // the residue band that swings no lower or no higher than its swing), each level as a
  // latch that its own events set and the others' reset (worked out for a whole word by one
  // addition). For looks up to 63 frames, that is sample rates up to some 126 kHz.
  void LevelsByWords(const std::int16_t* newest, std::int32_t n, std::int16_t* out, const PieceBands& bands,
                     LevelMasks masks) {
    const ConditioningOptions& o = c_.options_;
    const std::int16_t* behind = newest - c_.look_;
    const std::int32_t run = c_.look_ + 1, tail = Tail();
    const bool allHigh = o.hysteresis && o.threshold < -32768;
    std::int32_t quietBefore = std::min(c_.quietRun_, run), notLowBefore = std::min(c_.notLowRun_, run),
                 notHighBefore = std::min(c_.notHighRun_, run);
    bool high = c_.level_ == ConditionedLevel::High, low = c_.level_ == ConditionedLevel::Low;
    bool follow = c_.level_ == ConditionedLevel::Follow;
    std::array<std::uint64_t, kConditionPiece / 64> highWords, lowWords, firstWords;
    for (std::int32_t start = 0; start < n; start += 64) {
      const std::int32_t size = std::min<std::int32_t>(64, n - start);
      const std::uint64_t valid = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
      const std::size_t g = static_cast<std::size_t>(start / kPeakGroup);
      const bool two = size > 32;
      const auto word = [&](const std::uint32_t* m) {
        if (!two) return std::uint64_t{m[g]};
        if constexpr (std::endian::native == std::endian::little) {
          std::uint64_t both;  // the two groups' masks, the first in the low half
          std::memcpy(&both, m + g, sizeof both);
          return both;
        }
        return std::uint64_t{m[g]} | std::uint64_t{m[g + 1]} << 32;
      };
      // Bit i: whether frame i closes a run of `run` frames of `bits`, with `before` of them
      // just before the word (worked out only where `wanted`); `before` then counts those
      // at the word's end.
      const auto runs = [&](std::uint64_t bits, std::int32_t& before, bool wanted) {
        // Too few for a run: the usual case of quiet frames inside a block.
        const std::uint64_t closing =
            !wanted || bits == 0 || Ones(bits) + before < run ? 0 : QuietRuns(bits, before, run) & valid;
        const std::int32_t endRun = std::countl_one(bits << (64 - size));
        before = std::min(endRun == size ? before + size : endRun, run);
        return closing;
      };
      // The noise filter's tail, in the groups where the signal falls off.
      std::uint64_t tails = 0;
      if (tail > 0 && (bands.fallsOff[g] || (two && bands.fallsOff[g + 1])))
        for (std::int32_t half = 0; half < (two ? 2 : 1); ++half)
          if (bands.fallsOff[g + static_cast<std::size_t>(half)])
            for (std::int32_t i = half * kPeakGroup; i < std::min(size, (half + 1) * kPeakGroup); ++i)
              tails |= std::uint64_t{IsTail(newest, start + i, tail)} << i;
      const std::uint64_t highValues = word(masks.highs) & valid & ~tails, lowValues = word(masks.lows) & valid & ~tails;
      const std::uint64_t outside = o.dcBlocker ? word(masks.wide) & valid & ~tails : highValues | lowValues;
      std::uint64_t up_ = word(masks.ups) & valid, down_ = word(masks.downs) & valid;
      if (allHigh) up_ = valid;
      std::uint64_t silent = runs(~outside & valid, quietBefore, true);
      if (o.dcBlocker) {
        const bool wanted = silent != 0;
        silent &= runs(~lowValues & valid, notLowBefore, wanted) | runs(~highValues & valid, notHighBefore, wanted);
      }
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
    c_.notLowRun_ = notLowBefore;
    c_.notHighRun_ = notHighBefore;
    c_.level_ = o.hysteresis ? (high ? ConditionedLevel::High : low ? ConditionedLevel::Low : ConditionedLevel::Silent)
                            : (follow ? ConditionedLevel::Follow : ConditionedLevel::Silent);
  }

  // The same by running maxima over marked frames, for any look.
  void LevelsByMarks(const std::int16_t* newest, std::int32_t n, std::int16_t* out, const PieceBands& pieceBands,
                     const GroupBands& bands) {
    const ConditioningOptions& o = c_.options_;
    const std::int32_t threshold = o.threshold;
    const std::int32_t look = c_.look_, tail = Tail();
    const std::int16_t* behind = newest - look;
    // Frames are marked by their index plus this in the running maxima below, so that every
    // mark of this piece or of the runs before it is positive and 0 can stand for none.
    const std::int32_t mark = look + 3;
    // What each frame says by itself: the mark if it is outside the band (the residue
    // band, with the DC blocker), above it, below it; and the level its value `look`
    // frames back sets, if any: as a code, the level plus one, 0 for none.
    std::array<std::int16_t, kConditionPiece> outsideAt, highAt, lowAt;  // then the marks of the last ones so far
    std::array<std::int16_t, kConditionPiece> code;
    const auto own = [&](auto levelOf) {
      for (std::int32_t group = 0; group < n; group += kPeakGroup) {
        const std::size_t g = static_cast<std::size_t>(group / kPeakGroup);
        const std::int16_t hi = bands.hi[g], lo = bands.lo[g], level = bands.levels[g];
        // As the level masks have them.
        const bool residue = bands.residue && bands.residue[g] != hi;
        const std::int32_t highAbove = residue ? bands.swing[g] : hi, lowBelow = residue ? -bands.swing[g] : lo;
        const std::int32_t wideAbove = residue ? bands.residue[g] : hi, wideBelow = residue ? -bands.residue[g] : lo;
        const bool tails = tail > 0 && pieceBands.fallsOff[g];
        for (std::int32_t k = group; k < std::min(n, group + kPeakGroup); ++k) {
          const std::int16_t v = newest[k];
          const bool isTail = tails && IsTail(newest, k, tail);
          const auto markOf = [&](bool loud) { return static_cast<std::int16_t>(loud && !isTail ? k + mark : 0); };
          highAt[k] = markOf(v > highAbove);
          lowAt[k] = markOf(v < lowBelow);
          outsideAt[k] = markOf((v > wideAbove) | (v < wideBelow));
          code[k] = static_cast<std::int16_t>(levelOf(behind[k], hi, lo, level));
        }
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
    // branch would keep guessing wrong): of the marks, then of keys that put the index
    // plus one of each frame that sets a level above the level it sets.
    const auto lastBefore = [&](std::int32_t quietRun) {
      return static_cast<std::int16_t>(-1 - std::min(quietRun, look + 1) + mark);
    };
    PrefixMax(outsideAt.data(), n, lastBefore(c_.quietRun_));
    PrefixMax(highAt.data(), n, lastBefore(c_.notHighRun_));
    PrefixMax(lowAt.data(), n, lastBefore(c_.notLowRun_));
    std::array<std::int16_t, kConditionPiece> key;
    for (std::int32_t k = 0; k < n; ++k) {
      const std::int32_t own = code[k];  // read either way, so that the loop has no branch
      const std::int32_t old = k + mark - look;
      const bool silent = outsideAt[k] < old && (!o.dcBlocker || highAt[k] < old || lowAt[k] < old);
      const std::int32_t c = silent ? kSilent + 1 : own;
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
    const auto runAtEnd = [&](const std::array<std::int16_t, kConditionPiece>& at) {
      return std::min(n - 1 - (at[static_cast<std::size_t>(n - 1)] - mark), look + 1);
    };
    c_.quietRun_ = runAtEnd(outsideAt);
    c_.notHighRun_ = runAtEnd(highAt);
    c_.notLowRun_ = runAtEnd(lowAt);
    c_.level_ = static_cast<ConditionedLevel>(key[static_cast<std::size_t>(n - 1)] & 3);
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
    const WavWindow& win = s_.Window;
    if (s_.Header.Channels == 2 && frame >= win.WindowFirst && frame + n - 1 <= win.WindowLast &&
        frame + n <= s_.SampleCount)
      return {nullptr, win.WindowBuffer.data() + 2 * static_cast<std::ptrdiff_t>(frame - win.WindowFirst),
              c_.options_.channel, n};
    ReadRaw(frame, n, x);
    return {x, nullptr, 0, n};
  }

  // The decoded channel of `n` frames from `frame` on.
  void ReadRaw(std::int32_t frame, std::int32_t n, std::int32_t* out) {
    const WavWindow& win = s_.Window;
    const std::ptrdiff_t stride = s_.Header.Channels;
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

  Recording& s_;
  ConditionerState& c_;
  const ConditioningKernels& k_;
};

std::int32_t NoiseWidth(double zeroSeconds, std::int32_t sampleRate) {
  const double frames = zeroSeconds > 0 ? zeroSeconds * sampleRate * kNoiseWidthOfZero
                                        : kFixedNoiseSeconds * sampleRate;
  return std::clamp(static_cast<std::int32_t>(std::lround(frames)), 1, kMaxNoiseWidth);
}

void ConditionerState::Hold(Recording& s, const ConditioningOptions& options, std::int32_t frame) {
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
