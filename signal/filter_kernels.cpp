// The filters' kernels: the decoded channel taken in, its running sums (and theirs, and
// the window sums), and the filtered values made from them; each a plain loop, with the
// build for AVX2 beside it.
#include <algorithm>
#include <cstddef>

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

// Narrow window sums are added up directly, several frames at a time; wide ones as a
// running sum.
template <std::int32_t kWidth>
void DirectSums(const std::uint32_t* in, std::uint32_t* out, std::int32_t count) {
  for (std::int32_t m = 0; m < count; ++m) {
    std::uint32_t sum = in[m];
    for (std::int32_t j = 1; j < kWidth; ++j) sum += in[m - j];
    out[m] = sum;
  }
}

// Rounds to the nearest integer (halves to even) for magnitudes below 2^22 without a
// library call, so that the loop can run several frames an instruction: adding
// 1.5 * 2^23 leaves no bits for the fraction.
inline float Rounded(float x) {
  constexpr float kShift = 12582912.0f;
  return (x + kShift) - kShift;
}

inline std::int16_t Filtered(float value) {
  return static_cast<std::int16_t>(std::clamp(static_cast<std::int32_t>(Rounded(value)), -32768, 32767));
}

inline std::int32_t FromWindows(const Triangle& t, std::int32_t k) {
  return static_cast<std::int32_t>(t.at[k] - t.at[k - t.width]);
}
inline std::int32_t FromRunningSums(const Triangle& t, std::int32_t k) {
  return static_cast<std::int32_t>(t.at[k] - 2 * t.at[k - t.width] + t.at[k - 2 * t.width]);
}

template <bool kStereo, bool kBacks>
void SumsOf(RawValues x, std::uint32_t* sums, std::uint32_t* backs) {
  std::uint32_t sum = sums[-1], back = kBacks ? backs[-1] : 0;
  for (std::int32_t k = 0; k < x.n; ++k) {
    sum += static_cast<std::uint32_t>(kStereo ? x.stereo[2 * k + x.channel] : x.values[k]);
    sums[k] = sum;
    if constexpr (kBacks) backs[k] = back += sum;
  }
}

}  // namespace

void MovingSums(const std::uint32_t* in, std::uint32_t* out, std::int32_t count, std::int32_t w) {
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

namespace kernels {

void SumsPlain(RawValues x, std::int32_t w, std::uint32_t* sums, std::uint32_t* windows, std::uint32_t* backs) {
  if (x.stereo)
    backs ? SumsOf<true, true>(x, sums, backs) : SumsOf<true, false>(x, sums, backs);
  else
    backs ? SumsOf<false, true>(x, sums, backs) : SumsOf<false, false>(x, sums, backs);
  if (w > 1) MovingSums(sums, windows, x.n, w);
}

void FilteredPlain(Triangle noise, const Triangle* background, const Triangle* finer, std::int32_t n, std::int16_t* y,
                   std::int16_t* apart, std::int32_t* loudest) {
  // One loop for each case, each a few frames an instruction.
  if (background && finer) {
    for (std::int32_t k = 0; k < n; ++k) {
      const float smoothed = static_cast<float>(FromRunningSums(noise, k)) * noise.per;
      y[k] = Filtered(smoothed - static_cast<float>(FromRunningSums(*background, k)) * background->per);
      apart[k] = Filtered(static_cast<float>(FromRunningSums(*finer, k)) * finer->per - smoothed);
    }
  } else if (background) {
    for (std::int32_t k = 0; k < n; ++k)
      y[k] = Filtered(static_cast<float>(FromRunningSums(noise, k)) * noise.per -
                      static_cast<float>(FromRunningSums(*background, k)) * background->per);
  } else if (finer) {
    for (std::int32_t k = 0; k < n; ++k) {
      const float smoothed = static_cast<float>(FromWindows(noise, k)) * noise.per;
      y[k] = Filtered(smoothed);
      apart[k] = Filtered(static_cast<float>(FromWindows(*finer, k)) * finer->per - smoothed);
    }
  } else {
    for (std::int32_t k = 0; k < n; ++k) y[k] = Filtered(static_cast<float>(FromWindows(noise, k)) * noise.per);
  }
  if (loudest) GroupLoudest(y, n, loudest);
}

void NarrowedPlain(const std::int16_t* apart, const std::int16_t* within, std::int32_t n, std::int16_t* y) {
  for (std::int32_t k = 0; k < n; ++k) {
    const std::int32_t d = apart[k], limit = within[k / kPeakGroup];
    if (d <= limit && d >= -limit) y[k] = static_cast<std::int16_t>(std::clamp(std::int32_t{y[k]} + d, -32768, 32767));
  }
}

#if defined(__SSE2__)

namespace {

inline __m128i Load4(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The triangle of four frames from k on, as FromWindows or FromRunningSums gives it.
template <bool kRunning>
inline __m128i TriangleOf4(const Triangle& t, std::int32_t k) {
  const __m128i now = Load4(t.at + k), mid = Load4(t.at + k - t.width);
  if constexpr (!kRunning) return _mm_sub_epi32(now, mid);
  return _mm_add_epi32(_mm_sub_epi32(now, _mm_add_epi32(mid, mid)), Load4(t.at + k - 2 * t.width));
}

template <bool kBackground, bool kFiner>
void FilteredOf8(Triangle noise, Triangle background, Triangle finer, std::int32_t n, std::int16_t* y,
                 std::int16_t* apart) {
  const __m128 noiseScale = _mm_set1_ps(noise.per), backScale = _mm_set1_ps(background.per);
  const __m128 finerScale = _mm_set1_ps(finer.per);
  std::int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m128i values[2], aparts[2];
    for (int h = 0; h < 2; ++h) {
      const std::int32_t at = k + 4 * h;
      const __m128 smoothed = _mm_mul_ps(_mm_cvtepi32_ps(TriangleOf4<kBackground>(noise, at)), noiseScale);
      __m128 value = smoothed;
      if constexpr (kBackground)
        value = _mm_sub_ps(value, _mm_mul_ps(_mm_cvtepi32_ps(TriangleOf4<true>(background, at)), backScale));
      values[h] = _mm_cvtps_epi32(value);  // to nearest, halves to even
      if constexpr (kFiner)
        aparts[h] = _mm_cvtps_epi32(_mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(TriangleOf4<kBackground>(finer, at)), finerScale), smoothed));
    }
    // Packing saturates to 16 bits.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + k), _mm_packs_epi32(values[0], values[1]));
    if constexpr (kFiner) _mm_storeu_si128(reinterpret_cast<__m128i*>(apart + k), _mm_packs_epi32(aparts[0], aparts[1]));
  }
  if (k < n) {
    // The rest from frame k on (a triangle that is not there stays so).
    const auto from = [k](const Triangle& t) { return Triangle{t.at ? t.at + k : nullptr, t.width, t.per}; };
    const Triangle backOn = from(background), finerOn = from(finer);
    FilteredPlain(from(noise), kBackground ? &backOn : nullptr, kFiner ? &finerOn : nullptr, n - k, y + k,
                  kFiner ? apart + k : nullptr, nullptr);
  }
}

}  // namespace

void FilteredSse2(Triangle noise, const Triangle* background, const Triangle* finer, std::int32_t n, std::int16_t* y,
                  std::int16_t* apart, std::int32_t* loudest) {
  if (finer)
    background ? FilteredOf8<true, true>(noise, *background, *finer, n, y, apart)
               : FilteredOf8<false, true>(noise, {}, *finer, n, y, apart);
  else
    background ? FilteredOf8<true, false>(noise, *background, {}, n, y, apart)
               : FilteredOf8<false, false>(noise, {}, {}, n, y, apart);
  if (loudest) GroupLoudest(y, n, loudest);
}

void NarrowedSse2(const std::int16_t* apart, const std::int16_t* within, std::int32_t n, std::int16_t* y) {
  std::int32_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(apart + k));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + k));
    const __m128i limit = _mm_set1_epi16(within[k / kPeakGroup]);
    const __m128i far = _mm_or_si128(_mm_cmpgt_epi16(d, limit), _mm_cmplt_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), limit)));
    const __m128i taken = _mm_andnot_si128(far, d);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + k), _mm_adds_epi16(v, taken));
  }
  NarrowedPlain(apart + k, within + k / kPeakGroup, n - k, y + k);
}

#endif

}  // namespace kernels

void StereoChannel(const std::int16_t* frames, int channel, std::int32_t n, std::int32_t* out) {
  for (std::int32_t i = 0; i < n; ++i) out[i] = frames[2 * i + channel];
}

namespace kernels {


#if defined(__x86_64__) || defined(__i386__)

namespace {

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

// The sums go a group of eight at a time, each group by shifted sums; the window sums
// from the groups in hand.
template <int kWidth, bool kStereo, bool kBacks>
[[gnu::target("avx2")]] void SumsOf8(RawValues x, std::uint32_t* sums, std::uint32_t* windows, std::uint32_t* backs) {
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
// sums are still to be made.
template <bool kStereo, bool kBacks>
[[gnu::target("avx2")]] bool SumsOf8(RawValues x, std::int32_t w, std::uint32_t* sums, std::uint32_t* windows,
                                     std::uint32_t* backs) {
  switch (w) {
    case 2: SumsOf8<2, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 3: SumsOf8<3, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 4: SumsOf8<4, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 5: SumsOf8<5, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 6: SumsOf8<6, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 7: SumsOf8<7, kStereo, kBacks>(x, sums, windows, backs); return true;
    case 8: SumsOf8<8, kStereo, kBacks>(x, sums, windows, backs); return true;
    default: SumsOf8<1, kStereo, kBacks>(x, sums, windows, backs); return w <= 1;
  }
}

// The triangle of eight frames from k on, as FromWindows or FromRunningSums gives it.
template <bool kRunning>
[[gnu::target("avx2")]] inline __m256i TriangleOf(const Triangle& t, std::int32_t k) {
  const __m256i now = Load8(t.at + k), mid = Load8(t.at + k - t.width);
  if constexpr (!kRunning) return _mm256_sub_epi32(now, mid);
  return _mm256_add_epi32(_mm256_sub_epi32(now, _mm256_add_epi32(mid, mid)), Load8(t.at + k - 2 * t.width));
}

// Sixteen values in 16 bits. Packing saturates; it works within each half, the
// permutation restores the order.
[[gnu::target("avx2")]] inline __m256i Packed(const __m256i* values) {
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(values[0], values[1]), 0xD8);
}

// The largest of sixteen 16-bit lanes read unsigned.
[[gnu::target("avx2")]] inline std::int32_t LargestLane(__m256i v) {
  __m128i m = _mm_max_epu16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  m = _mm_max_epu16(m, _mm_srli_si128(m, 8));
  m = _mm_max_epu16(m, _mm_srli_si128(m, 4));
  m = _mm_max_epu16(m, _mm_srli_si128(m, 2));
  return _mm_extract_epi16(m, 0);
}

template <bool kBackground, bool kFiner>
[[gnu::target("avx2")]] void FilteredOf16(Triangle noise, Triangle background, Triangle finer, std::int32_t n,
                                          std::int16_t* y, std::int16_t* apart, std::int32_t* loudest) {
  const __m256 noiseScale = _mm256_set1_ps(noise.per), backScale = _mm256_set1_ps(background.per);
  const __m256 finerScale = _mm256_set1_ps(finer.per);
  // Each group's loudest value as it goes, its magnitudes read unsigned (32768 for -32768).
  __m256i groupLoudest = _mm256_setzero_si256();
  std::int32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    __m256i values[2], aparts[2];
    for (int h = 0; h < 2; ++h) {
      const std::int32_t at = k + 8 * h;
      const __m256 smoothed = _mm256_mul_ps(_mm256_cvtepi32_ps(TriangleOf<kBackground>(noise, at)), noiseScale);
      __m256 value = smoothed;
      if constexpr (kBackground)
        value = _mm256_sub_ps(value, _mm256_mul_ps(_mm256_cvtepi32_ps(TriangleOf<true>(background, at)), backScale));
      values[h] = _mm256_cvtps_epi32(value);  // to nearest, halves to even
      if constexpr (kFiner)
        aparts[h] = _mm256_cvtps_epi32(
            _mm256_sub_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(TriangleOf<kBackground>(finer, at)), finerScale), smoothed));
    }
    const __m256i packed = Packed(values);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + k), packed);
    if constexpr (kFiner) _mm256_storeu_si256(reinterpret_cast<__m256i*>(apart + k), Packed(aparts));
    if (loudest) {
      groupLoudest = _mm256_max_epu16(groupLoudest, _mm256_abs_epi16(packed));
      if ((k + 16) % kPeakGroup == 0) {
        loudest[k / kPeakGroup] = LargestLane(groupLoudest);
        groupLoudest = _mm256_setzero_si256();
      }
    }
  }
  const std::int32_t whole = k;
  for (; k < n; ++k) {
    if constexpr (kBackground) {
      y[k] = Filtered(static_cast<float>(FromRunningSums(noise, k)) * noise.per -
                      static_cast<float>(FromRunningSums(background, k)) * background.per);
      if constexpr (kFiner)
        apart[k] = Filtered(static_cast<float>(FromRunningSums(finer, k)) * finer.per -
                            static_cast<float>(FromRunningSums(noise, k)) * noise.per);
    } else {
      y[k] = Filtered(static_cast<float>(FromWindows(noise, k)) * noise.per);
      if constexpr (kFiner)
        apart[k] = Filtered(static_cast<float>(FromWindows(finer, k)) * finer.per -
                            static_cast<float>(FromWindows(noise, k)) * noise.per);
    }
  }
  // The last group, if it is not whole, from its values.
  if (loudest && whole % kPeakGroup != 0) {
    const std::int32_t from = whole - whole % kPeakGroup;
    GroupLoudest(y + from, n - from, loudest + from / kPeakGroup);
  } else if (loudest && whole < n) {
    GroupLoudest(y + whole, n - whole, loudest + whole / kPeakGroup);
  }
}

}  // namespace

[[gnu::target("avx2")]] void SumsAvx2(RawValues x, std::int32_t w, std::uint32_t* sums, std::uint32_t* windows,
                                      std::uint32_t* backs) {
  const bool done = x.stereo ? (backs ? SumsOf8<true, true>(x, w, sums, windows, backs)
                                      : SumsOf8<true, false>(x, w, sums, windows, backs))
                             : (backs ? SumsOf8<false, true>(x, w, sums, windows, backs)
                                      : SumsOf8<false, false>(x, w, sums, windows, backs));
  if (!done) MovingSums(sums, windows, x.n, w);
}

[[gnu::target("avx2")]] void NarrowedAvx2(const std::int16_t* apart, const std::int16_t* within, std::int32_t n,
                                          std::int16_t* y) {
  std::int32_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(apart + k));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + k));
    const __m256i limit = _mm256_set1_epi16(within[k / kPeakGroup]);
    // The distance read unsigned: -32768 is 32768 away.
    const __m256i distance = _mm256_abs_epi16(d);
    const __m256i near = _mm256_cmpeq_epi16(_mm256_min_epu16(distance, limit), distance);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + k), _mm256_adds_epi16(v, _mm256_and_si256(near, d)));
  }
  NarrowedPlain(apart + k, within + k / kPeakGroup, n - k, y + k);
}

[[gnu::target("avx2")]] void FilteredAvx2(Triangle noise, const Triangle* background, const Triangle* finer,
                                          std::int32_t n, std::int16_t* y, std::int16_t* apart, std::int32_t* loudest) {
  if (finer)
    background ? FilteredOf16<true, true>(noise, *background, *finer, n, y, apart, loudest)
               : FilteredOf16<false, true>(noise, {}, *finer, n, y, apart, loudest);
  else
    background ? FilteredOf16<true, false>(noise, *background, {}, n, y, apart, loudest)
               : FilteredOf16<false, false>(noise, {}, {}, n, y, apart, loudest);
}


#endif

}  // namespace kernels

}  // namespace vesko
