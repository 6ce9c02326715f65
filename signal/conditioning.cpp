// Conditioning of the decoded channel.
#include "signal/conditioning.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "common/decoder_session.h"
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
constexpr std::int32_t kPeakGroup = 32;  // frames
constexpr int kPeakFadeShift = 5;        // the peak loses 1/32 of itself a group: 1/1024 a frame
// Hysteresis gives a square signal of this level. For the maxima method the first frame
// at each change is at half of it: each edge is then two steep steps, so that the method,
// which takes a rise that completes a minimum for no maximum, finds the next maximum's
// rise in the second. The first frame keeps the sign, so the crossings stay put.
constexpr std::int32_t kHysteresisLevel = 16384;

// Two averages of the same length make a triangle of odd length, centred on its frame.
// The sums of a triangle of at most 255 frames (255 * 255 * 32768) stay within 32 bits.
std::int32_t BackgroundBox(std::int32_t sampleRate) {
  return std::clamp(static_cast<std::int32_t>(std::lround(sampleRate * kBackgroundSeconds)), 1, kMaxBackgroundBox);
}

// Rounds to the nearest integer (halves to even) for magnitudes below 2^22 without a
// library call, so that the loops that use it run several frames an instruction: adding
// 1.5 * 2^23 leaves no bits for the fraction.
inline float Rounded(float x) {
  constexpr float kShift = 12582912.0f;
  return (x + kShift) - kShift;
}

inline std::int16_t Filtered(float value) {
  return static_cast<std::int16_t>(std::clamp(static_cast<std::int32_t>(Rounded(value)), -32768, 32767));
}

// out[m] = in[m] + in[m - 1] + ... + in[m - w + 1] for m in [0, count): `in` has w - 1
// values before it. Narrow sums are added up directly, several frames at a time; wide
// ones as a running sum.
template <std::int32_t kWidth>
[[gnu::always_inline]] inline void DirectSums(const std::uint32_t* in, std::uint32_t* out, std::int32_t count) {
  for (std::int32_t m = 0; m < count; ++m) {
    std::uint32_t sum = in[m];
    for (std::int32_t j = 1; j < kWidth; ++j) sum += in[m - j];
    out[m] = sum;
  }
}

[[gnu::always_inline]] inline void MovingSums(const std::uint32_t* in, std::uint32_t* out, std::int32_t count,
                                              std::int32_t w) {
  switch (w) {
    case 2: return DirectSums<2>(in, out, count);
    case 3: return DirectSums<3>(in, out, count);
    case 4: return DirectSums<4>(in, out, count);
    case 5: return DirectSums<5>(in, out, count);
    case 6: return DirectSums<6>(in, out, count);
    case 7: return DirectSums<7>(in, out, count);
    case 8: return DirectSums<8>(in, out, count);
    default: break;
  }
  std::uint32_t sum = 0;
  for (std::int32_t j = 0; j < w; ++j) sum += in[-j];
  out[0] = sum;
  for (std::int32_t m = 1; m < count; ++m) out[m] = sum += in[m] - in[m - w];
}

// The levels as the level scan numbers them.
constexpr std::int8_t kSilent = static_cast<std::int8_t>(ConditionedLevel::Silent);
constexpr std::int8_t kHigh = static_cast<std::int8_t>(ConditionedLevel::High);
constexpr std::int8_t kLow = static_cast<std::int8_t>(ConditionedLevel::Low);
constexpr std::int8_t kFollow = static_cast<std::int8_t>(ConditionedLevel::Follow);
static_assert(kFollow == 3, "a level fits the two low bits of the level keys");

// Bit i for each of the `count` (at most 32) values from v: whether it is above `hi` or
// below `lo`.
inline std::uint32_t Outside(const std::int16_t* v, std::int32_t count, std::int16_t hi, std::int16_t lo) {
#if defined(__SSE2__)
  if (count == 32) {
    const __m128i h = _mm_set1_epi16(hi), l = _mm_set1_epi16(lo);
    const auto part = [&](int i) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 8 * i));
      return _mm_or_si128(_mm_cmpgt_epi16(x, h), _mm_cmplt_epi16(x, l));
    };
    const auto bits = [](__m128i a, __m128i b) {
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
    };
    return bits(part(0), part(1)) | (bits(part(2), part(3)) << 16);
  }
#endif
  std::uint32_t bits = 0;
  for (std::int32_t i = 0; i < count; ++i) bits |= static_cast<std::uint32_t>((v[i] > hi) | (v[i] < lo)) << i;
  return bits;
}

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

// For each byte of a level mask, the eight 16-bit values its frames give out.
struct ByteLanes {
  std::array<std::array<std::int16_t, 8>, 256> lanes{};
};
constexpr ByteLanes LanesOf(std::int16_t value) {
  ByteLanes t;
  for (int b = 0; b < 256; ++b)
    for (int i = 0; i < 8; ++i) t.lanes[static_cast<std::size_t>(b)][static_cast<std::size_t>(i)] = (b >> i) & 1 ? value : 0;
  return t;
}
constexpr ByteLanes kHighLanes = LanesOf(kHysteresisLevel);
constexpr ByteLanes kLowLanes = LanesOf(-kHysteresisLevel);
constexpr ByteLanes kKeptLanes = LanesOf(-1);

// The hysteresis output of a frame: high, low, and whether it is the first of its level.
inline std::int16_t LevelValue(bool high, bool low, bool first) {
  const std::int32_t v = high ? kHysteresisLevel : low ? -kHysteresisLevel : 0;
  return static_cast<std::int16_t>(first ? v / 2 : v);
}

// The hysteresis output of a word's frames from their high, low and first bits.
inline void Expand(std::uint64_t highs, std::uint64_t lows, std::uint64_t firsts, std::int32_t size,
                   std::int16_t* out) {
  std::int32_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= size; i += 8) {
    const auto* h = reinterpret_cast<const __m128i*>(kHighLanes.lanes[(highs >> i) & 0xFF].data());
    const auto* l = reinterpret_cast<const __m128i*>(kLowLanes.lanes[(lows >> i) & 0xFF].data());
    const auto* f = reinterpret_cast<const __m128i*>(kKeptLanes.lanes[(firsts >> i) & 0xFF].data());
    const __m128i v = _mm_or_si128(_mm_loadu_si128(h), _mm_loadu_si128(l)), first = _mm_loadu_si128(f);
    const __m128i shown = _mm_or_si128(_mm_andnot_si128(first, v), _mm_and_si128(first, _mm_srai_epi16(v, 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), shown);
  }
#endif
  for (; i < size; ++i) out[i] = LevelValue((highs >> i) & 1, (lows >> i) & 1, (firsts >> i) & 1);
}

// The hysteresis output of the `n` frames of a piece from their masks, a word of 64
// frames each (without `firsts`, none is a first frame).
struct LevelWords {
  const std::uint64_t* highs;
  const std::uint64_t* lows;
  const std::uint64_t* firsts;
};
void ExpandPiece(LevelWords words, std::int32_t n, std::int16_t* out);

// The values of a word's frames where its bits are set, 0 elsewhere.
inline void ExpandMask(std::uint64_t kept, std::int32_t size, const std::int16_t* values, std::int16_t* out) {
  std::int32_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= size; i += 8) {
    const auto* k = reinterpret_cast<const __m128i*>(kKeptLanes.lanes[(kept >> i) & 0xFF].data());
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_and_si128(v, _mm_loadu_si128(k)));
  }
#endif
  for (; i < size; ++i) out[i] = (kept >> i) & 1 ? values[i] : 0;
}

// a[k] becomes the largest of carry and a[0..k], for values that are not negative:
// eight at a time, each group of eight by three shifted maxima.
void PrefixMax(std::int16_t* a, std::int32_t n, std::int16_t carry) {
  std::int32_t k = 0;
#if defined(__SSE2__)
  __m128i before = _mm_set1_epi16(carry);
  for (; k + 8 <= n; k += 8) {
    auto* p = reinterpret_cast<__m128i*>(a + k);
    __m128i v = _mm_loadu_si128(p);
    v = _mm_max_epi16(v, _mm_slli_si128(v, 2));
    v = _mm_max_epi16(v, _mm_slli_si128(v, 4));
    v = _mm_max_epi16(v, _mm_slli_si128(v, 8));
    v = _mm_max_epi16(v, before);
    _mm_storeu_si128(p, v);
    before = _mm_shuffle_epi32(_mm_shufflehi_epi16(v, 0xFF), 0xFF);  // its last lane in all
  }
  if (k > 0) carry = a[k - 1];
#endif
  for (; k < n; ++k) carry = a[k] = std::max(a[k], carry);
}

// The steps below that decide most of the time have a build for processors with AVX2
// (sixteen 16-bit values an instruction) beside the baseline one; both give the same bits.
// VESKO_CPU=baseline keeps to the baseline build, so that it can be tested on any machine.
bool HasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool has = [] {
    const char* cpu = std::getenv("VESKO_CPU");
    return __builtin_cpu_supports("avx2") && !(cpu && std::string_view(cpu) == "baseline");
  }();
  return has;
#else
  return false;
#endif
}

// The raw values a piece takes in: `n` values, or the decoded channel of `n` stereo frames
// (only where the build for AVX2 runs).
struct RawValues {
  const std::int32_t* values = nullptr;
  const std::int16_t* stereo = nullptr;
  int channel = 0;
  std::int32_t n = 0;
};
// The running sums of the raw values, sums[k] = sums[k - 1] + x[k] (wrapping; sums[-8] to
// sums[-1] hold those before), and with them, for w > 1, the window sums
// windows[k] = sums[k] + ... + sums[k - w + 1]. The sums go a group at a time, each group
// by shifted sums; the windows from the groups in hand.
// With `backs` given, the running sums of the sums too: backs[k] = backs[k - 1] + sums[k]
// (backs[-8] to backs[-1] hold those before).
void Sums(RawValues x, std::int32_t w, std::uint32_t* sums, std::uint32_t* windows, std::uint32_t* backs);
// Two moving averages of `width` frames one after the other, over width * width, from
// sums taken at[k] for frame k: the window sums W, then at[k] - at[k - width]; or the
// running sums U of the running sums, then at[k] - 2 at[k - width] + at[k - 2 width]
// (exact however the sums have wrapped).
struct Triangle {
  const std::uint32_t* at = nullptr;
  std::int32_t width = 1;
  float per = 1;  // 1 / (width * width)
};
inline std::int32_t FromWindows(const Triangle& t, std::int32_t k) {
  return static_cast<std::int32_t>(t.at[k] - t.at[k - t.width]);
}
inline std::int32_t FromRunningSums(const Triangle& t, std::int32_t k) {
  return static_cast<std::int32_t>(t.at[k] - 2 * t.at[k - t.width] + t.at[k - 2 * t.width]);
}
// y[k] = the filtered value of frame k, rounded (halves to even) and kept within 16 bits:
// the noise filter's triangle (from window sums), or, with the DC blocker, the noise
// filter's triangle less the background's, both from the running sums of the sums.
void FilteredValues(Triangle noise, const Triangle* background, std::int32_t n, std::int16_t* y);
// One channel of `n` stereo frames from `frames` (n a multiple of eight).
void StereoChannel(const std::int16_t* frames, int channel, std::int32_t n, std::int32_t* out);
// The largest and smallest of each group of 32 values (the last group may be shorter).
void GroupPeaks(const std::int16_t* v, std::int32_t n, std::int16_t* highs, std::int16_t* lows);
// The masks the level step works from, for each group g of 32 frames: loud[g], the newest
// values outside the group's band (above hi[g] or below lo[g]); and of the values
// `behind`: with hysteresis, those above the threshold (`up`, or the group's automatic
// one, levels[g]) and those below its negative (`down`, or -levels[g]), otherwise those
// outside the band (into ups; downs then stay 0).
struct Events {
  bool hysteresis;
  bool automatic;
  std::int16_t up, down;
};
struct LevelMasks {
  std::uint32_t* loud;
  std::uint32_t* ups;
  std::uint32_t* downs;
};
void FindLevelMasks(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n, const std::int16_t* hi,
                    const std::int16_t* lo, const std::int16_t* levels, Events events, LevelMasks masks);

// The band of each group, from the peak that its loudest newest value brings (the peak
// is carried from group to group), as the values outside it (above hi[g] or below
// lo[g]: a band wider than the 16-bit range leaves none outside); then the level masks
// against those bands. The automatic threshold of each group comes with its band.
struct Bands {
  std::int32_t floor;  // the least band
  std::int32_t& peak;
  std::int16_t* hi;
  std::int16_t* lo;
  std::int16_t* levels;
};
void FindBandsAndMasks(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n, Bands bands,
                       Events events, LevelMasks masks);

// The masks of the values behind of one group (the last may be shorter).
inline void BehindMasks(const std::int16_t* behind, std::int32_t count, std::int16_t hi, std::int16_t lo,
                        std::int16_t level, Events e, std::uint32_t& ups, std::uint32_t& downs) {
  if (!e.hysteresis) {
    ups = Outside(behind, count, hi, lo);
    downs = 0;
    return;
  }
  ups = Outside(behind, count, e.automatic ? level : e.up, -32768);
  downs = Outside(behind, count, 32767, e.automatic ? static_cast<std::int16_t>(-level) : e.down);
}

// The band that a group's loudest value leaves, with the peak carried on.
inline void NextBand(std::int32_t loudest, Bands& bands, std::size_t g) {
  bands.peak = std::max(loudest, bands.peak - (bands.peak >> kPeakFadeShift));
  const std::int32_t band = std::max(bands.floor, (bands.peak * kQuietShareOfPeak) >> 10);
  bands.hi[g] = static_cast<std::int16_t>(std::min(band, 32767));
  bands.lo[g] = static_cast<std::int16_t>(band > 32767 ? -32768 : -band);
  bands.levels[g] = static_cast<std::int16_t>(std::max(kLeastAutoThreshold, (bands.peak * kAutoThresholdShareOfPeak) >> 10));
}

#if defined(__x86_64__) || defined(__i386__)
// All ones in lane i of sixteen where bit i of `mask` is set (`bit` holds bit i in lane i).
[[gnu::target("avx2")]] inline __m256i MaskLanes(std::uint64_t mask, __m256i bit) {
  return _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(static_cast<std::int16_t>(mask)), bit), bit);
}

template <bool kFirsts>
[[gnu::target("avx2")]] void ExpandPieceAvx2(LevelWords words, std::int32_t n, std::int16_t* out) {
  // Lane i of sixteen frames holds bit i of their masks.
  const __m256i bit = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192,
                                        static_cast<std::int16_t>(16384), static_cast<std::int16_t>(-32768));
  const __m256i high = _mm256_set1_epi16(kHysteresisLevel), low = _mm256_set1_epi16(-kHysteresisLevel);
  std::int32_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const std::size_t word = static_cast<std::size_t>(i / 64);
    const int shift = i % 64;
    const __m256i isHigh = MaskLanes(words.highs[word] >> shift, bit), isLow = MaskLanes(words.lows[word] >> shift, bit);
    __m256i v = _mm256_or_si256(_mm256_and_si256(isHigh, high), _mm256_and_si256(isLow, low));
    if constexpr (kFirsts)
      v = _mm256_blendv_epi8(v, _mm256_srai_epi16(v, 1), MaskLanes(words.firsts[word] >> shift, bit));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), v);
  }
  for (; i < n; ++i) {
    const std::size_t word = static_cast<std::size_t>(i / 64);
    const int shift = i % 64;
    out[i] = LevelValue((words.highs[word] >> shift) & 1, (words.lows[word] >> shift) & 1,
                        kFirsts && ((words.firsts[word] >> shift) & 1));
  }
}

[[gnu::target("avx2")]] inline __m256i Load8(const std::uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The eight sums j lanes back from those in `now`, with `before` the eight before them and
// `mid` the four on either side of the group's start.
template <int j>
[[gnu::target("avx2")]] inline __m256i LanesBack(__m256i now, __m256i mid, __m256i before) {
  if constexpr (j < 4) return _mm256_alignr_epi8(now, mid, 16 - 4 * j);
  if constexpr (j == 4) return mid;
  return _mm256_alignr_epi8(mid, before, 16 - 4 * (j - 4));
}

// The sums of the lanes 0 to j back.
template <int j>
[[gnu::target("avx2")]] inline __m256i WindowOf(__m256i now, __m256i mid, __m256i before) {
  if constexpr (j == 0)
    return now;
  else
    return _mm256_add_epi32(WindowOf<j - 1>(now, mid, before), LanesBack<j>(now, mid, before));
}

// The sums of the eight values of `v` up to each lane.
[[gnu::target("avx2")]] inline __m256i GroupSums(__m256i v) {
  v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
  v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
  const __m256i lowTotal = _mm256_shuffle_epi32(v, 0xFF);
  return _mm256_add_epi32(v, _mm256_permute2x128_si256(lowTotal, lowTotal, 0x08));
}

template <int kWidth, bool kStereo, bool kBacks>
[[gnu::target("avx2")]] void SumsAvx2(RawValues x, std::uint32_t* sums, std::uint32_t* windows, std::uint32_t* backs) {
  const __m256i last = _mm256_set1_epi32(7);
  __m256i before = Load8(sums - 8);
  __m256i carry = _mm256_set1_epi32(static_cast<int>(sums[-1]));
  __m256i backCarry = _mm256_set1_epi32(kBacks ? static_cast<int>(backs[-1]) : 0);
  std::int32_t k = 0;
  for (; k + 8 <= x.n; k += 8) {
    __m256i v;
    if constexpr (kStereo) {
      // Each 32 bits hold a frame: the first channel below, the second above.
      const __m256i f = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.stereo + 2 * k));
      v = x.channel == 0 ? _mm256_srai_epi32(_mm256_slli_epi32(f, 16), 16) : _mm256_srai_epi32(f, 16);
    } else {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x.values + k));
    }
    // The sums within the eight first, then what came before: only that addition is
    // carried from group to group, so the groups do not wait on one another.
    v = GroupSums(v);
    const __m256i now = _mm256_add_epi32(v, carry);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + k), now);
    carry = _mm256_add_epi32(carry, _mm256_permutevar8x32_epi32(v, last));
    if constexpr (kBacks) {
      const __m256i u = GroupSums(now);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(backs + k), _mm256_add_epi32(u, backCarry));
      backCarry = _mm256_add_epi32(backCarry, _mm256_permutevar8x32_epi32(u, last));
    }
    if constexpr (kWidth > 1) {
      const __m256i mid = _mm256_permute2x128_si256(before, now, 0x21);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(windows + k), WindowOf<kWidth - 1>(now, mid, before));
    }
    before = now;
  }
  const std::int32_t tail = k;
  for (; k < x.n; ++k) {
    sums[k] = sums[k - 1] + static_cast<std::uint32_t>(kStereo ? x.stereo[2 * k + x.channel] : x.values[k]);
    if constexpr (kBacks) backs[k] = backs[k - 1] + sums[k];
  }
  if constexpr (kWidth > 1) MovingSums(sums + tail, windows + tail, x.n - tail, kWidth);
}

// The sums, and for widths up to eight the window sums with them: false when the window
// sums are still to be made (from the sums, by the caller).
template <bool kStereo, bool kBacks>
[[gnu::target("avx2")]] bool SumsAvx2(RawValues x, std::int32_t w, std::uint32_t* sums, std::uint32_t* windows,
                                      std::uint32_t* backs) {
  switch (w) {
    case 2: SumsAvx2<2, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 3: SumsAvx2<3, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 4: SumsAvx2<4, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 5: SumsAvx2<5, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 6: SumsAvx2<6, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 7: SumsAvx2<7, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 8: SumsAvx2<8, kStereo, kBacks>(x, sums, windows, backs); return true;
    default: SumsAvx2<1, kStereo, kBacks>(x, sums, windows, backs); return w <= 1;
  }
}

// The triangle of eight frames from k on, as FromWindows or FromRunningSums gives it.
template <bool kRunning>
[[gnu::target("avx2")]] inline __m256i TriangleOf(const Triangle& t, std::int32_t k) {
  const __m256i now = Load8(t.at + k), mid = Load8(t.at + k - t.width);
  if constexpr (!kRunning) return _mm256_sub_epi32(now, mid);
  return _mm256_add_epi32(_mm256_sub_epi32(now, _mm256_add_epi32(mid, mid)), Load8(t.at + k - 2 * t.width));
}

template <bool kBackground>
[[gnu::target("avx2")]] void FilteredValuesAvx2(Triangle noise, Triangle background, std::int32_t n,
                                                 std::int16_t* y) {
  const __m256 noiseScale = _mm256_set1_ps(noise.per), backScale = _mm256_set1_ps(background.per);
  std::int32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    __m256i values[2];
    for (int h = 0; h < 2; ++h) {
      const std::int32_t at = k + 8 * h;
      __m256 value = _mm256_mul_ps(_mm256_cvtepi32_ps(TriangleOf<kBackground>(noise, at)), noiseScale);
      if constexpr (kBackground)
        value = _mm256_sub_ps(value, _mm256_mul_ps(_mm256_cvtepi32_ps(TriangleOf<true>(background, at)), backScale));
      values[h] = _mm256_cvtps_epi32(value);  // to nearest, halves to even
    }
    // Packing saturates to 16 bits; it works within each half, the permutation restores
    // the order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(values[0], values[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + k), packed);
  }
  for (; k < n; ++k) {
    if constexpr (kBackground)
      y[k] = Filtered(static_cast<float>(FromRunningSums(noise, k)) * noise.per -
                      static_cast<float>(FromRunningSums(background, k)) * background.per);
    else
      y[k] = Filtered(static_cast<float>(FromWindows(noise, k)) * noise.per);
  }
}

[[gnu::target("avx2")]] void StereoChannelAvx2(const std::int16_t* frames, int channel, std::int32_t n,
                                                std::int32_t* out) {
  for (std::int32_t i = 0; i < n; i += 8) {
    // Each 32 bits hold a frame: the first channel below, the second above.
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frames + 2 * i));
    const __m256i c = channel == 0 ? _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16) : _mm256_srai_epi32(v, 16);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), c);
  }
}

// A bit for each 16-bit lane of the comparisons x (the first 16 values) and y. Packing
// works within each half; the permutation puts the frames back in order.
[[gnu::target("avx2")]] inline std::uint32_t LaneBits(__m256i x, __m256i y) {
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(x, y), 0xD8);
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
}

// Bit i of the 32 values in a and b: whether above h or below l.
[[gnu::target("avx2")]] inline std::uint32_t OutsideAvx2(__m256i a, __m256i b, __m256i h, __m256i l) {
  return LaneBits(_mm256_or_si256(_mm256_cmpgt_epi16(a, h), _mm256_cmpgt_epi16(l, a)),
                  _mm256_or_si256(_mm256_cmpgt_epi16(b, h), _mm256_cmpgt_epi16(l, b)));
}
[[gnu::target("avx2")]] inline std::uint32_t OutsideAvx2(const __m256i* p, __m256i h, __m256i l) {
  return OutsideAvx2(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1), h, l);
}

// The largest magnitude of the 32 values in a and b: as unsigned 16-bit values the
// magnitudes hold 32768 too, and the largest is the complement of the smallest complement.
[[gnu::target("avx2")]] inline std::int32_t LoudestAvx2(__m256i a, __m256i b) {
  const __m256i m = _mm256_max_epu16(_mm256_abs_epi16(a), _mm256_abs_epi16(b));
  const __m128i x = _mm_max_epu16(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
  const __m128i smallest = _mm_minpos_epu16(_mm_xor_si128(x, _mm_set1_epi32(-1)));
  return 0xFFFF ^ (_mm_cvtsi128_si32(smallest) & 0xFFFF);
}

[[gnu::target("avx2")]] void FindBandsAndMasksAvx2(const std::int16_t* newest, const std::int16_t* behind,
                                                    std::int32_t n, Bands bands, Events events, LevelMasks masks) {
  const std::int16_t up = events.up, down = events.down;
  const __m256i ups = _mm256_set1_epi16(up), downs = _mm256_set1_epi16(down);
  const __m256i never = _mm256_set1_epi16(32767), neverLow = _mm256_set1_epi16(-32768);
  // With hysteresis the events of the values behind are those of the newest values a
  // look earlier. For looks up to a group, each group's are taken from the bits of the
  // newest values of this group and the group before (before the first: of the values
  // behind it), with no second reading of the values.
  const auto look = static_cast<std::int32_t>(newest - behind);
  const bool fromNewest = events.hysteresis && !events.automatic && look <= kPeakGroup;
  std::uint32_t upsBefore = 0, downsBefore = 0;
  if (fromNewest) {
    upsBefore = Outside(behind, look, up, -32768) << (kPeakGroup - look);
    downsBefore = Outside(behind, look, 32767, down) << (kPeakGroup - look);
  }
  const auto lookLater = [look](std::uint32_t before, std::uint32_t now) {
    return static_cast<std::uint32_t>(((std::uint64_t{now} << kPeakGroup) | before) >> (kPeakGroup - look));
  };
  std::int32_t g = 0;
  for (; (g + 1) * kPeakGroup <= n; ++g) {
    const auto* p = reinterpret_cast<const __m256i*>(newest + g * kPeakGroup);
    const __m256i a = _mm256_loadu_si256(p), b = _mm256_loadu_si256(p + 1);
    NextBand(LoudestAvx2(a, b), bands, static_cast<std::size_t>(g));
    const __m256i h = _mm256_set1_epi16(bands.hi[g]), l = _mm256_set1_epi16(bands.lo[g]);
    masks.loud[g] = OutsideAvx2(a, b, h, l);
    if (fromNewest) {
      const std::uint32_t upsNow = LaneBits(_mm256_cmpgt_epi16(a, ups), _mm256_cmpgt_epi16(b, ups));
      const std::uint32_t downsNow = LaneBits(_mm256_cmpgt_epi16(downs, a), _mm256_cmpgt_epi16(downs, b));
      masks.ups[g] = lookLater(upsBefore, upsNow);
      masks.downs[g] = lookLater(downsBefore, downsNow);
      upsBefore = upsNow;
      downsBefore = downsNow;
      continue;
    }
    const auto* q = reinterpret_cast<const __m256i*>(behind + g * kPeakGroup);
    if (events.hysteresis) {
      const std::int16_t level = bands.levels[g];
      masks.ups[g] = OutsideAvx2(q, events.automatic ? _mm256_set1_epi16(level) : ups, neverLow);
      masks.downs[g] = OutsideAvx2(q, never, events.automatic ? _mm256_set1_epi16(static_cast<std::int16_t>(-level)) : downs);
    } else {
      masks.ups[g] = OutsideAvx2(q, h, l);
      masks.downs[g] = 0;
    }
  }
  if (g * kPeakGroup < n) {
    const std::int32_t from = g * kPeakGroup, count = n - from;
    std::int16_t high = 0, low = 0;
    for (std::int32_t k = from; k < n; ++k) high = std::max(high, newest[k]), low = std::min(low, newest[k]);
    NextBand(std::max<std::int32_t>(high, -std::int32_t{low}), bands, static_cast<std::size_t>(g));
    masks.loud[g] = Outside(newest + from, count, bands.hi[g], bands.lo[g]);
    BehindMasks(behind + from, count, bands.hi[g], bands.lo[g], bands.levels[g], events, masks.ups[g], masks.downs[g]);
  }
}
#endif

// out[k] = out[k - 1] + in[k].
void RunningSums(const std::int32_t* in, std::int32_t n, std::uint32_t* out) {
  std::uint32_t before = out[-1];
  std::int32_t k = 0;
#if defined(__SSE2__)
  __m128i carry = _mm_set1_epi32(static_cast<int>(before));
  for (; k + 4 <= n; k += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
    v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
    v = _mm_add_epi32(v, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), v);
    carry = _mm_shuffle_epi32(v, 0xFF);
  }
  if (k > 0) before = out[k - 1];
#endif
  for (; k < n; ++k) out[k] = before += static_cast<std::uint32_t>(in[k]);
}

void Sums(RawValues x, std::int32_t w, std::uint32_t* sums, std::uint32_t* windows, std::uint32_t* backs) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2()) {
    const bool done = x.stereo ? (backs ? SumsAvx2<true, true>(x, w, sums, windows, backs)
                                        : SumsAvx2<true, false>(x, w, sums, windows, backs))
                               : (backs ? SumsAvx2<false, true>(x, w, sums, windows, backs)
                                        : SumsAvx2<false, false>(x, w, sums, windows, backs));
    if (!done) MovingSums(sums, windows, x.n, w);
    return;
  }
#endif
  // Without AVX2 the values always come as values.
  RunningSums(x.values, x.n, sums);
  if (backs) RunningSums(reinterpret_cast<const std::int32_t*>(sums), x.n, backs);
  if (w > 1) MovingSums(sums, windows, x.n, w);
}

void FilteredValues(Triangle noise, const Triangle* background, std::int32_t n, std::int16_t* y) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2())
    return background ? FilteredValuesAvx2<true>(noise, *background, n, y) : FilteredValuesAvx2<false>(noise, {}, n, y);
#endif
  if (background) {
    for (std::int32_t k = 0; k < n; ++k)
      y[k] = Filtered(static_cast<float>(FromRunningSums(noise, k)) * noise.per -
                      static_cast<float>(FromRunningSums(*background, k)) * background->per);
  } else {
    for (std::int32_t k = 0; k < n; ++k) y[k] = Filtered(static_cast<float>(FromWindows(noise, k)) * noise.per);
  }
}

void ExpandPiece(LevelWords words, std::int32_t n, std::int16_t* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2()) return words.firsts ? ExpandPieceAvx2<true>(words, n, out) : ExpandPieceAvx2<false>(words, n, out);
#endif
  for (std::int32_t start = 0; start < n; start += 64) {
    const std::size_t word = static_cast<std::size_t>(start / 64);
    Expand(words.highs[word], words.lows[word], words.firsts ? words.firsts[word] : 0,
           std::min<std::int32_t>(64, n - start), out + start);
  }
}

void StereoChannel(const std::int16_t* frames, int channel, std::int32_t n, std::int32_t* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2()) return StereoChannelAvx2(frames, channel, n, out);
#endif
  for (std::int32_t i = 0; i < n; ++i) out[i] = frames[2 * i + channel];
}

void GroupPeaks(const std::int16_t* v, std::int32_t n, std::int16_t* highs, std::int16_t* lows) {
  for (std::int32_t g = 0; g * kPeakGroup < n; ++g) {
    std::int16_t high = 0, low = 0;
    for (std::int32_t k = g * kPeakGroup; k < std::min(n, (g + 1) * kPeakGroup); ++k)
      high = std::max(high, v[k]), low = std::min(low, v[k]);
    highs[g] = high, lows[g] = low;
  }
}

void FindLevelMasks(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n, const std::int16_t* hi,
                    const std::int16_t* lo, const std::int16_t* levels, Events events, LevelMasks masks) {
  for (std::int32_t g = 0; g * kPeakGroup < n; ++g) {
    const std::int32_t from = g * kPeakGroup, count = std::min(kPeakGroup, n - from);
    masks.loud[g] = Outside(newest + from, count, hi[g], lo[g]);
    BehindMasks(behind + from, count, hi[g], lo[g], levels[g], events, masks.ups[g], masks.downs[g]);
  }
}

void FindBandsAndMasks(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n, Bands bands,
                       Events events, LevelMasks masks) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2()) return FindBandsAndMasksAvx2(newest, behind, n, bands, events, masks);
#endif
  constexpr std::size_t kGroups = kConditionPiece / kPeakGroup;
  std::array<std::int16_t, kGroups> highs, lows;
  GroupPeaks(newest, n, highs.data(), lows.data());
  for (std::int32_t g = 0; g * kPeakGroup < n; ++g)
    NextBand(std::max<std::int32_t>(highs[static_cast<std::size_t>(g)], -std::int32_t{lows[static_cast<std::size_t>(g)]}),
             bands, static_cast<std::size_t>(g));
  FindLevelMasks(newest, behind, n, bands.hi, bands.lo, bands.levels, events, masks);
}

class Pipeline {
 public:
  explicit Pipeline(DecoderSession& s) : s_(s), c_(s.Conditioner) {}

  void Restart(const ConditioningOptions& options, std::int32_t frame) {
    c_.options = options;
    c_.started = true;
    c_.first = c_.last = -1;
    c_.backgroundBox = options.dcBlocker ? BackgroundBox(s_.WavHeader.SampleRate) : 1;
    c_.look = std::clamp(static_cast<std::int32_t>(std::lround(kSilenceSeconds * s_.WavHeader.SampleRate)), 1,
                         kMaxSilenceLook - 1);
    // The filters start as if the signal had stood still at its first value: the DC
    // blocker then gives nothing.
    const std::int32_t x = Raw(frame);
    // The running sums before the start: each step of them adds the first value.
    const std::int32_t kept = SumsKept();
    Fill(c_.rawSums, kept, [&](std::int32_t i) {
      return static_cast<std::uint32_t>(i - (kept - 1)) * static_cast<std::uint32_t>(x);
    });
    if (const std::int32_t w = options.noiseWidth; w > 1 && !options.dcBlocker) {
      // The window sums of the last sums before the start.
      const std::int32_t windows = WindowsKept();
      c_.windowSums.end = 0;
      MovingSums(c_.rawSums.values.data() + (kept - windows), c_.windowSums.Next(windows, 0), windows, w);
      c_.windowSums.end = windows;
    }
    if (options.dcBlocker) {
      // Their running sums: the sum of the j sums before the last is j (j - 1) / 2 times
      // the first value.
      const std::int32_t back = BackgroundKept();
      Fill(c_.backgroundSums, back, [&](std::int32_t i) {
        const auto j = static_cast<std::uint32_t>(back - 1 - i);
        return j * (j - 1) / 2 * static_cast<std::uint32_t>(x);
      });
    }
    Fill(c_.filtered, c_.look, [](std::int32_t) { return 0; });
    c_.quietRun = 0;
    c_.peak = 0;
    c_.level = ConditionedLevel::Silent;
    // Take in what the first frame waits for; what comes out before it is dropped.
    c_.nextInput = frame;
    for (std::int32_t left = Delay(); left > 0; left -= kConditionPiece)
      ProcessPiece(std::min(kConditionPiece, left), c_.Samples.data());
  }

  void Produce(std::int32_t frame) {
    const std::int32_t n = std::min(kConditionedBlock, s_.SampleCount - frame);
    for (std::int32_t done = 0; done < n;) {
      const std::int32_t piece = std::min(kConditionPiece, n - done);
      ProcessPiece(piece, c_.Samples.data() + done);
      done += piece;
    }
    c_.first = frame;
    c_.last = frame + n - 1;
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
    const std::int32_t noise = c_.options.noiseWidth - 1;
    return c_.options.dcBlocker ? std::max(c_.backgroundBox - 1, noise) : noise;
  }
  // How far back the filters read the running sums (the sums take a group of eight
  // before them), the window sums and the background's sums.
  std::int32_t SumsKept() const { return std::max(Lead() + c_.options.noiseWidth, 8); }
  std::int32_t WindowsKept() const { return Lead() + 1; }
  std::int32_t BackgroundKept() const {
    return std::max(Lead() + std::max(c_.backgroundBox, c_.options.noiseWidth) + 1, 8);
  }
  std::int32_t Delay() const { return Lead() + c_.look; }

  // Takes in the next `n` raw frames (at most a piece); out[0..n) then holds the
  // conditioned frames `Delay()` behind them. Each step is a plain loop over the piece
  // (small enough to stay in the processor's cache) that the compiler can run several
  // frames at a time; only the running sums and the level scan go frame by frame.
  void ProcessPiece(std::int32_t n, std::int16_t* out) {
#if defined(__x86_64__) || defined(__i386__)
    if (HasAvx2()) return ProcessPieceAvx2(n, out);
#endif
    ProcessPieceHere(n, out);
  }

#if defined(__x86_64__) || defined(__i386__)
  [[gnu::target("avx2")]] void ProcessPieceAvx2(std::int32_t n, std::int16_t* out) { ProcessPieceHere(n, out); }
#endif

  [[gnu::always_inline]] void ProcessPieceHere(std::int32_t n, std::int16_t* out) {
    const ConditioningOptions& o = c_.options;
    std::array<std::int32_t, kConditionPiece> x;
    std::int16_t* y = c_.filtered.Next(n, c_.look);
    const std::int32_t w = o.noiseWidth;
    if (!o.dcBlocker && w == 1) {
      ReadRaw(c_.nextInput, n, x.data());
      c_.nextInput += n;
      for (std::int32_t k = 0; k < n; ++k) y[k] = static_cast<std::int16_t>(std::clamp(x[k], -32768, 32767));
    } else {
      // Both filters from the running sums S (differences of which are exact, whatever
      // they have wrapped to). The two moving averages of frame c are
      //   sum over a < w of (S[v - a] - S[v - a - w]) = W[v] - W[v - w],  v = c + w - 1,
      // with W[v] = S[v] + ... + S[v - w + 1]. With the DC blocker they are taken, like
      // the background's two of `box` frames, from U, the running sum of S:
      // U[c + w - 1] - 2 U[c - 1] + U[c - w - 1]. Frame c comes out `Lead()` frames
      // behind the newest one taken in.
      const std::int32_t lead = Lead(), box = c_.backgroundBox;
      const float perNoise = 1.0f / static_cast<float>(w * w);
      std::uint32_t* sums = c_.rawSums.Next(n, SumsKept());
      if (o.dcBlocker) {
        std::uint32_t* back = c_.backgroundSums.Next(n, BackgroundKept());
        Sums(TakeIn(n, x.data()), 1, sums, nullptr, back);
        c_.backgroundSums.end += n;
        const Triangle background{back - (lead - box + 1), box, 1.0f / static_cast<float>(box * box)};
        FilteredValues({back - (lead - w + 1), w, perNoise}, &background, n, y);
      } else {
        std::uint32_t* windows = w == 1 ? sums : c_.windowSums.Next(n, WindowsKept());
        Sums(TakeIn(n, x.data()), w, sums, windows, nullptr);
        if (w > 1) c_.windowSums.end += n;
        FilteredValues({windows - (lead - w + 1), w, perNoise}, nullptr, n, y);
      }
      c_.rawSums.end += n;
    }
    c_.filtered.end += n;
    Shape(y, n, out);
  }

  // Silence and hysteresis over a piece, `look` frames behind the newest value: a stretch
  // longer than the look within the quiet band is silence. The signal's peak, and with it
  // the band, is followed a group of frames at a time. The steps work on 16-bit values,
  // many frames an instruction.
  [[gnu::always_inline]] void Shape(const std::int16_t* newest, std::int32_t n, std::int16_t* out) {
    const ConditioningOptions& o = c_.options;
    const std::int32_t floor = o.hysteresis ? std::max(o.threshold, kQuietLevel) : kQuietLevel;
    const std::int16_t* behind = newest - c_.look;
    // High before low, as a threshold below zero makes a value both.
    const auto up = static_cast<std::int16_t>(std::clamp<std::int64_t>(o.threshold, -32768, 32767));
    const auto down = static_cast<std::int16_t>(std::clamp<std::int64_t>(-std::int64_t{o.threshold}, -32768, 32767));
    // The quiet band of each group, and the masks of every group: loud newest values, and
    // the events of the values `look` frames back.
    constexpr std::size_t kGroups = kConditionPiece / kPeakGroup;
    std::array<std::int16_t, kGroups> above, below, levels;
    std::array<std::uint32_t, kGroups> loudMasks, upMasks, downMasks;
    FindBandsAndMasks(newest, behind, n, {floor, c_.peak, above.data(), below.data(), levels.data()},
                      {o.hysteresis, o.autoThreshold, up, down},
                      {loudMasks.data(), upMasks.data(), downMasks.data()});
    if (c_.look + 1 <= 64)
      LevelsByWords(n, out, behind, {loudMasks.data(), upMasks.data(), downMasks.data()});
    else
      LevelsByMarks(newest, n, out, above.data(), below.data(), levels.data());
  }

  // The silence and the level, 64 frames at a time as bit masks: silence where the quiet
  // bits have a run of `look` + 1 ending at the frame, each level as a latch that its own
  // events set and the others' reset (worked out for a whole word by one addition). For
  // looks up to 63 frames, that is sample rates up to some 126 kHz.
  [[gnu::always_inline]] void LevelsByWords(std::int32_t n, std::int16_t* out, const std::int16_t* behind,
                                            LevelMasks masks) {
    const ConditioningOptions& o = c_.options;
    const std::int32_t run = c_.look + 1;
    const bool allHigh = o.hysteresis && o.threshold < -32768;
    std::int32_t quietBefore = std::min(c_.quietRun, run);
    bool high = c_.level == ConditionedLevel::High, low = c_.level == ConditionedLevel::Low;
    bool follow = c_.level == ConditionedLevel::Follow;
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
        ExpandMask(follows, size, behind + start, o16);
      }
    }
    if (o.hysteresis)
      ExpandPiece({highWords.data(), lowWords.data(), o.halfEdges ? firstWords.data() : nullptr}, n, out);
    c_.quietRun = quietBefore;
    c_.level = o.hysteresis ? (high ? ConditionedLevel::High : low ? ConditionedLevel::Low : ConditionedLevel::Silent)
                            : (follow ? ConditionedLevel::Follow : ConditionedLevel::Silent);
  }

  // The same by running maxima over marked frames, for any look.
  [[gnu::always_inline]] void LevelsByMarks(const std::int16_t* newest, std::int32_t n, std::int16_t* out,
                                            const std::int16_t* above, const std::int16_t* below,
                                            const std::int16_t* levels) {
    const ConditioningOptions& o = c_.options;
    const std::int32_t threshold = o.threshold;
    const std::int32_t look = c_.look;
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
      // High before low, as a threshold below zero makes a value both.
      const auto up = static_cast<std::int16_t>(std::clamp<std::int64_t>(threshold, -32768, 32767));
      const auto down = static_cast<std::int16_t>(std::clamp<std::int64_t>(-std::int64_t{threshold}, -32768, 32767));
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
    const std::int32_t lastLoudBefore = -1 - std::min(c_.quietRun, look + 1);
    PrefixMax(loudAt.data(), n, static_cast<std::int16_t>(lastLoudBefore + mark));
    std::array<std::int16_t, kConditionPiece> key;
    for (std::int32_t k = 0; k < n; ++k) {
      const std::int32_t own = code[k];  // read either way, so that the loop has no branch
      const std::int32_t c = loudAt[k] < k + mark - look ? kSilent + 1 : own;
      key[k] = static_cast<std::int16_t>(c != 0 ? ((k + 1) << 2) | (c - 1) : 0);
    }
    PrefixMax(key.data(), n, static_cast<std::int16_t>(c_.level));
    if (o.hysteresis) {
      std::int32_t before = static_cast<std::int32_t>(c_.level);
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
    c_.quietRun = std::min(n - 1 - (loudAt[n - 1] - mark), look + 1);
    c_.level = static_cast<ConditionedLevel>(key[n - 1] & 3);
  }

  // Past the end the last frame stands in, so the filters see no step there.
  std::int32_t Raw(std::int32_t frame) {
    return ChannelSample(s_, std::min(frame, s_.SampleCount - 1), c_.options.channel);
  }

  // The next `n` raw frames: stereo frames that are all in the window are summed where
  // they are (the build for AVX2 takes the channel out itself).
  RawValues TakeIn(std::int32_t n, std::int32_t* x) {
    const std::int32_t frame = c_.nextInput;
    c_.nextInput += n;
    const WavWindow& win = s_.WavWindow;
    if (HasAvx2() && s_.WavHeader.Channels == 2 && frame >= win.WindowFirst && frame + n - 1 <= win.WindowLast &&
        frame + n <= s_.SampleCount)
      return {nullptr, win.WindowBuffer.data() + 2 * static_cast<std::ptrdiff_t>(frame - win.WindowFirst),
              c_.options.channel, n};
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
                              static_cast<std::ptrdiff_t>(m - win.WindowFirst) * stride + c_.options.channel;
      if (stride == 2) {
        // From whole frames, for the loads to stay inside the window.
        const std::int32_t pairs = (upTo - i) & ~7;
        StereoChannel(p - c_.options.channel, c_.options.channel, pairs, out + i);
        i += pairs;
        p += 2 * static_cast<std::ptrdiff_t>(pairs);
      }
      for (; i < upTo; ++i, p += stride) out[i] = *p;
    }
  }

  DecoderSession& s_;
  ConditionerState& c_;
};

}  // namespace

std::int32_t NoiseWidth(double zeroSeconds, std::int32_t sampleRate) {
  const double frames = zeroSeconds > 0 ? zeroSeconds * sampleRate * kNoiseWidthOfZero
                                        : kFixedNoiseSeconds * sampleRate;
  return std::clamp(static_cast<std::int32_t>(std::lround(frames)), 1, kMaxNoiseWidth);
}

void ConditionFrame(DecoderSession& s, const ConditioningOptions& options, std::int32_t frame) {
  ConditionerState& c = s.Conditioner;
  if (c.started && c.options == options && frame >= c.first && frame <= c.last) return;
  Pipeline p(s);
  try {
    if (!c.started || !(c.options == options) || frame != c.last + 1) p.Restart(options, frame);
    p.Produce(frame);
  } catch (...) {
    // A read that failed half-way leaves the filters part of the way through the
    // frames: whatever asks next starts them afresh.
    c.Restart();
    throw;
  }
}

}  // namespace vesko
