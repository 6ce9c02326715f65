// The level step's kernels: each group's loudest value, the masks of loud values and of
// hysteresis events, and the hysteresis output from its level words; each a plain loop,
// with the build for AVX2 beside it.
#include <algorithm>
#include <cstddef>

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "signal/conditioning.h"
#include "signal/kernel_forms.h"

namespace vesko {

namespace {

// Bit i for each of the `count` (at most 32) values from v: whether it is above `hi` or
// below `lo`.
inline std::uint32_t Outside(const std::int16_t* v, std::int32_t count, std::int16_t hi, std::int16_t lo) {
  std::uint32_t bits = 0;
  for (std::int32_t i = 0; i < count; ++i) bits |= static_cast<std::uint32_t>((v[i] > hi) | (v[i] < lo)) << i;
  return bits;
}

// The newest values' masks of one group (the last may be shorter).
inline void NewestMasks(const std::int16_t* newest, std::int32_t count, const GroupBands& bands, std::int32_t g,
                        LevelMasks masks) {
  if (bands.residue && bands.residue[g] != bands.hi[g]) {
    const std::int16_t swing = bands.swing[g], residue = bands.residue[g];
    masks.highs[g] = Outside(newest, count, swing, -32768);
    masks.lows[g] = Outside(newest, count, 32767, static_cast<std::int16_t>(-swing));
    masks.wide[g] = Outside(newest, count, residue, static_cast<std::int16_t>(-residue));
    return;
  }
  masks.highs[g] = Outside(newest, count, bands.hi[g], -32768);
  masks.lows[g] = Outside(newest, count, 32767, bands.lo[g]);
  if (bands.residue) masks.wide[g] = masks.highs[g] | masks.lows[g];
}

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

// The hysteresis output of a frame: high, low, and whether it is the first of its level.
inline std::int16_t LevelValue(bool high, bool low, bool first) {
  const std::int32_t v = high ? kHysteresisLevel : low ? -kHysteresisLevel : 0;
  return static_cast<std::int16_t>(first ? v / 2 : v);
}

}  // namespace

// The highest and the lowest value in 16 bits, which the compiler runs several frames an
// instruction; the magnitude (32768 among them) from the two.
void GroupLoudest(const std::int16_t* v, std::int32_t n, std::int32_t* loudest) {
  // Whole groups with a count the compiler knows, then the last one, shorter.
  const auto group = [](const std::int16_t* from, std::int32_t count) {
    std::int16_t high = 0, low = 0;
    for (std::int32_t k = 0; k < count; ++k) high = std::max(high, from[k]), low = std::min(low, from[k]);
    return std::max<std::int32_t>(high, -std::int32_t{low});
  };
  std::int32_t g = 0;
  for (; (g + 1) * kPeakGroup <= n; ++g) loudest[g] = group(v + g * kPeakGroup, kPeakGroup);
  if (g * kPeakGroup < n) loudest[g] = group(v + g * kPeakGroup, n - g * kPeakGroup);
}

namespace kernels {

void MasksPlain(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n, GroupBands bands, Events events,
                LevelMasks masks) {
  for (std::int32_t g = 0; g * kPeakGroup < n; ++g) {
    const std::int32_t from = g * kPeakGroup, count = std::min(kPeakGroup, n - from);
    NewestMasks(newest + from, count, bands, g, masks);
    BehindMasks(behind + from, count, bands.hi[g], bands.lo[g], bands.levels[g], events, masks.ups[g], masks.downs[g]);
  }
}

void ExpandPlain(LevelWords words, std::int32_t n, std::int16_t* out) {
  for (std::int32_t i = 0; i < n; ++i) {
    const std::size_t word = static_cast<std::size_t>(i / 64);
    const int shift = i % 64;
    out[i] = LevelValue((words.highs[word] >> shift) & 1, (words.lows[word] >> shift) & 1,
                        words.firsts && ((words.firsts[word] >> shift) & 1));
  }
}

#if defined(__SSE2__)

namespace {

// Outside for a whole group, eight values a comparison.
inline std::uint32_t OutsideOf32(const std::int16_t* v, std::int16_t hi, std::int16_t lo) {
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

}  // namespace

void MasksSse2(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n, GroupBands bands, Events events,
               LevelMasks masks) {
  std::int32_t g = 0;
  for (; (g + 1) * kPeakGroup <= n; ++g) {
    const std::int32_t from = g * kPeakGroup;
    const std::int16_t hi = bands.hi[g], lo = bands.lo[g], level = bands.levels[g];
    if (bands.residue && bands.residue[g] != hi) {
      const std::int16_t swing = bands.swing[g], residue = bands.residue[g];
      masks.highs[g] = OutsideOf32(newest + from, swing, -32768);
      masks.lows[g] = OutsideOf32(newest + from, 32767, static_cast<std::int16_t>(-swing));
      masks.wide[g] = OutsideOf32(newest + from, residue, static_cast<std::int16_t>(-residue));
    } else {
      masks.highs[g] = OutsideOf32(newest + from, hi, -32768);
      masks.lows[g] = OutsideOf32(newest + from, 32767, lo);
      if (bands.residue) masks.wide[g] = masks.highs[g] | masks.lows[g];
    }
    if (!events.hysteresis) {
      masks.ups[g] = OutsideOf32(behind + from, hi, lo);
      masks.downs[g] = 0;
    } else {
      masks.ups[g] = OutsideOf32(behind + from, events.automatic ? level : events.up, -32768);
      masks.downs[g] = OutsideOf32(behind + from, 32767, events.automatic ? static_cast<std::int16_t>(-level) : events.down);
    }
  }
  if (g * kPeakGroup < n)
    MasksPlain(newest + g * kPeakGroup, behind + g * kPeakGroup, n - g * kPeakGroup,
               {bands.hi + g, bands.lo + g, bands.levels + g, bands.residue ? bands.residue + g : nullptr,
                bands.swing ? bands.swing + g : nullptr},
               events, {masks.highs + g, masks.lows + g, masks.wide ? masks.wide + g : nullptr, masks.ups + g, masks.downs + g});
}

// Eight frames at a time from the bytes of their masks, by table.
void ExpandSse2(LevelWords words, std::int32_t n, std::int16_t* out) {
  std::int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::size_t word = static_cast<std::size_t>(i / 64);
    const int shift = i % 64;
    const std::uint64_t firsts = words.firsts ? words.firsts[word] : 0;
    const auto* h = reinterpret_cast<const __m128i*>(kHighLanes.lanes[(words.highs[word] >> shift) & 0xFF].data());
    const auto* l = reinterpret_cast<const __m128i*>(kLowLanes.lanes[(words.lows[word] >> shift) & 0xFF].data());
    const auto* f = reinterpret_cast<const __m128i*>(kKeptLanes.lanes[(firsts >> shift) & 0xFF].data());
    const __m128i v = _mm_or_si128(_mm_loadu_si128(h), _mm_loadu_si128(l)), first = _mm_loadu_si128(f);
    const __m128i shown = _mm_or_si128(_mm_andnot_si128(first, v), _mm_and_si128(first, _mm_srai_epi16(v, 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), shown);
  }
  if (i < n) {
    // The tail lies within the last word: its frames from bit 0 on.
    const std::size_t word = static_cast<std::size_t>(i / 64);
    const int shift = i % 64;
    const std::uint64_t h = words.highs[word] >> shift, l = words.lows[word] >> shift;
    const std::uint64_t f = words.firsts ? words.firsts[word] >> shift : 0;
    ExpandPlain({&h, &l, words.firsts ? &f : nullptr}, n - i, out + i);
  }
}

#endif

#if defined(__x86_64__) || defined(__i386__)

namespace {

// All ones in lane i of sixteen where bit i of `mask` is set (`bit` holds bit i in lane i).
[[gnu::target("avx2")]] inline __m256i MaskLanes(std::uint64_t mask, __m256i bit) {
  return _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(static_cast<std::int16_t>(mask)), bit), bit);
}

template <bool kFirsts>
[[gnu::target("avx2")]] void ExpandOf16(LevelWords words, std::int32_t n, std::int16_t* out) {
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

// A bit for each 16-bit lane of the comparisons x (the first 16 values) and y. Packing
// works within each half; the permutation puts the frames back in order.
[[gnu::target("avx2")]] inline std::uint32_t LaneBits(__m256i x, __m256i y) {
  const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(x, y), 0xD8);
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
}

// Bit i of the 32 values in a and b: whether above h or below l.
[[gnu::target("avx2")]] inline std::uint32_t OutsideOf32(__m256i a, __m256i b, __m256i h, __m256i l) {
  return LaneBits(_mm256_or_si256(_mm256_cmpgt_epi16(a, h), _mm256_cmpgt_epi16(l, a)),
                  _mm256_or_si256(_mm256_cmpgt_epi16(b, h), _mm256_cmpgt_epi16(l, b)));
}
[[gnu::target("avx2")]] inline std::uint32_t OutsideOf32(const __m256i* p, __m256i h, __m256i l) {
  return OutsideOf32(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1), h, l);
}

}  // namespace

[[gnu::target("avx2")]] void MasksAvx2(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n,
                                       GroupBands bands, Events events, LevelMasks masks) {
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
    const __m256i h = _mm256_set1_epi16(bands.hi[g]), l = _mm256_set1_epi16(bands.lo[g]);
    if (bands.residue && bands.residue[g] != bands.hi[g]) {
      const std::int16_t r = bands.residue[g], swing = bands.swing[g];
      const __m256i up = _mm256_set1_epi16(swing), down = _mm256_set1_epi16(static_cast<std::int16_t>(-swing));
      masks.highs[g] = OutsideOf32(a, b, up, neverLow);
      masks.lows[g] = OutsideOf32(a, b, never, down);
      masks.wide[g] = OutsideOf32(a, b, _mm256_set1_epi16(r), _mm256_set1_epi16(static_cast<std::int16_t>(-r)));
    } else {
      masks.highs[g] = OutsideOf32(a, b, h, neverLow);
      masks.lows[g] = OutsideOf32(a, b, never, l);
      if (bands.residue) masks.wide[g] = masks.highs[g] | masks.lows[g];
    }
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
      masks.ups[g] = OutsideOf32(q, events.automatic ? _mm256_set1_epi16(level) : ups, neverLow);
      masks.downs[g] =
          OutsideOf32(q, never, events.automatic ? _mm256_set1_epi16(static_cast<std::int16_t>(-level)) : downs);
    } else {
      masks.ups[g] = OutsideOf32(q, h, l);
      masks.downs[g] = 0;
    }
  }
  if (g * kPeakGroup < n) {
    const std::int32_t from = g * kPeakGroup, count = n - from;
    NewestMasks(newest + from, count, bands, g, masks);
    BehindMasks(behind + from, count, bands.hi[g], bands.lo[g], bands.levels[g], events, masks.ups[g], masks.downs[g]);
  }
}

[[gnu::target("avx2")]] void ExpandAvx2(LevelWords words, std::int32_t n, std::int16_t* out) {
  words.firsts ? ExpandOf16<true>(words, n, out) : ExpandOf16<false>(words, n, out);
}

#endif

}  // namespace kernels

}  // namespace vesko
