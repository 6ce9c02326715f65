// The crossing scan's two forms.
#include "decoder/crossings.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vesko::crossings {

namespace {

// Frames [from, n) one at a time, their places after the `count` there are.
std::int32_t ScanFrom(const std::int16_t* base, std::ptrdiff_t stride, std::int32_t from, std::int32_t n,
                      bool negative, std::uint16_t* out, std::int32_t count) {
  for (std::int32_t i = from; i < n; ++i) {
    const bool sign = base[i * stride] < 0;
    out[count] = static_cast<std::uint16_t>(i);
    count += sign != negative;
    negative = sign;
  }
  return count;
}

}  // namespace

std::int32_t FindPlain(const std::int16_t* base, std::ptrdiff_t stride, std::int32_t n, bool negativeBefore,
                       std::uint16_t* out) {
  return ScanFrom(base, stride, 0, n, negativeBefore, out, 0);
}

#if defined(__SSE2__)
namespace {

// For each byte: the places of its set bits, lowest first, and how many there are.
struct BitPlaces {
  std::array<std::array<std::uint16_t, 8>, 256> places{};
  std::array<std::uint8_t, 256> count{};
};

constexpr BitPlaces MakeBitPlaces() {
  BitPlaces t;
  for (int b = 0; b < 256; ++b)
    for (int k = 0; k < 8; ++k)
      if (b >> k & 1) t.places[b][t.count[b]++] = static_cast<std::uint16_t>(k);
  return t;
}

constexpr BitPlaces kBitPlaces = MakeBitPlaces();

// The crossings among sixteen signs (bit k: frame i + k is negative; `before`: the frame
// before them), written as places from `out + count` on, eight at once for each byte,
// the count moved on by as many as there are. Returns the last frame's sign.
inline std::uint32_t WriteCrossings(std::uint32_t signs, std::uint32_t before, std::int32_t i, std::uint16_t* out,
                                    std::int32_t& count) {
  const std::uint32_t changes = (signs ^ (signs << 1 | before)) & 0xFFFFu;
  const std::uint32_t low = changes & 0xFFu, high = changes >> 8;
  const auto* table = kBitPlaces.places.data();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count),
                   _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table[low].data())),
                                 _mm_set1_epi16(static_cast<std::int16_t>(i))));
  count += kBitPlaces.count[low];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count),
                   _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table[high].data())),
                                 _mm_set1_epi16(static_cast<std::int16_t>(i + 8))));
  count += kBitPlaces.count[high];
  return signs >> 15;
}

}  // namespace

std::int32_t FindSse2(const std::int16_t* base, std::ptrdiff_t stride, int channel, std::int32_t n,
                      bool negativeBefore, std::uint16_t* out) {
  std::int32_t count = 0;
  std::int32_t i = 0;
  // Sixteen signs at a time as a bit mask: packing with saturation keeps each sign.
  std::uint32_t before = negativeBefore ? 1 : 0;
  if (stride == 1) {
    const auto* x = reinterpret_cast<const __m128i*>(base);
    for (; i + 16 <= n; i += 16, x += 2) {
      const __m128i signs = _mm_packs_epi16(_mm_loadu_si128(x), _mm_loadu_si128(x + 1));
      before = WriteCrossings(static_cast<std::uint32_t>(_mm_movemask_epi8(signs)), before, i, out, count);
    }
  } else if (stride == 2) {
    // Two samples a frame: the second channel's sign is that of the whole 32 bits, the
    // first channel's once it is moved up into their place.
    const auto* x = reinterpret_cast<const __m128i*>(base - channel);
    const __m128i up = _mm_cvtsi32_si128(channel == 0 ? 16 : 0);
    for (; i + 16 <= n; i += 16, x += 4) {
      const __m128i a = _mm_packs_epi32(_mm_sll_epi32(_mm_loadu_si128(x), up), _mm_sll_epi32(_mm_loadu_si128(x + 1), up));
      const __m128i b = _mm_packs_epi32(_mm_sll_epi32(_mm_loadu_si128(x + 2), up), _mm_sll_epi32(_mm_loadu_si128(x + 3), up));
      before = WriteCrossings(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b))), before, i, out, count);
    }
  }
  return ScanFrom(base, stride, i, n, before != 0, out, count);
}
#endif

}  // namespace vesko::crossings
