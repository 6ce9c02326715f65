// The crossing scan of the period meter: the frames of a chunk of the decoded channel
// whose sign differs from the frame before, as a plain loop and as a build with SSE2
// (which every x86-64 processor has) that takes sixteen frames at a time. Both give the
// same places.
//
// The SSE2 form pays: the decode of the 30-minute side of the speed benchmark took
// 0.078 s with it and 0.113 s with the plain loop (best of 11, both in one run).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesko::crossings {

// Room `out` needs beyond the places it can hold: the SSE2 form writes eight places at
// once.
inline constexpr std::int32_t kSlack = 16;

// Frame i of the chunk is the sample base[i * stride]; the frame before the chunk is
// negative when `negativeBefore`. Writes the places i in [0, n) where the sign (negative
// or not) changes, lowest first, into `out` (room for n + kSlack), and returns how many.
std::int32_t FindPlain(const std::int16_t* base, std::ptrdiff_t stride, std::int32_t n, bool negativeBefore,
                       std::uint16_t* out);
// The same sixteen frames at a time where the frames are one sample wide, or two with
// `channel` (0 or 1) the one read; the plain loop otherwise and for the last few frames.
std::int32_t FindSse2(const std::int16_t* base, std::ptrdiff_t stride, int channel, std::int32_t n,
                      bool negativeBefore, std::uint16_t* out);

// The form the meter uses.
inline std::int32_t Find(const std::int16_t* base, std::ptrdiff_t stride, int channel, std::int32_t n,
                         bool negativeBefore, std::uint16_t* out) {
#if defined(__SSE2__)
  return FindSse2(base, stride, channel, n, negativeBefore, out);
#else
  (void)channel;
  return FindPlain(base, stride, n, negativeBefore, out);
#endif
}

}  // namespace vesko::crossings
