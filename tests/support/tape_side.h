// The benchmarks' tape side: 30 minutes at 44.1 kHz, 16-bit stereo, eight programs of
// 6 to 9.5 KB rendered once and written round after round until the side is full.
#pragma once

#include <cstdint>
#include <string>

namespace vesko::test {

inline constexpr int kSideSampleRate = 44100;
inline constexpr double kSideSeconds = 30 * 60;

// Writes the side, `seconds` long; `programs` gets how many whole programs it holds.
// Worn: a quarter of the blocks carry short glitches in their bits, which the window's
// settings do not read and a rescue does. Gives the frames written.
std::int64_t WriteTapeSide(const std::string& path, int& programs, bool worn, double seconds = kSideSeconds);

// A side where the window's settings read little: the same programs through an analog
// recorder's rounded edges and droop, under hiss at 8 dB, for `seconds`.
std::int64_t WriteNoisySide(const std::string& path, int& programs, double seconds);

}  // namespace vesko::test
