// The state of the signal conditioning between the recording and period measurement:
// its options, the conditioned frames made last, and the filters' memory.
#pragma once

#include <array>
#include <cstdint>

namespace vesko {

struct ConditioningOptions {
  bool dcBlocker = false;
  bool noiseFilter = false;
  bool hysteresis = false;
  std::int32_t threshold = 0;   // hysteresis, signed 16-bit scale
  std::int32_t noiseWidth = 1;  // frames of each of the two moving averages
  int channel = 0;
  bool operator==(const ConditioningOptions&) const = default;
};

inline constexpr std::int32_t kConditionedBlock = 65536;  // frames made at a time
inline constexpr std::int32_t kConditionPiece = 4096;     // frames worked on at a time
inline constexpr std::int32_t kMaxDcSpan = 16383;         // frames of the DC blocker's average
inline constexpr std::int32_t kMaxNoiseWidth = 64;
inline constexpr std::int32_t kMaxSilenceLook = 1024;     // frames looked ahead for silence

enum class ConditionedLevel { Silent, High, Low, Follow };

struct ConditionerState {
  ConditioningOptions options;
  bool started = false;
  std::int32_t walkEnd = 0;  // where the last period measurement stopped
  std::array<std::int16_t, kConditionedBlock> Samples{};  // the conditioned frames
  std::array<std::int32_t, kConditionPiece> raw{};        // a piece's raw frames
  std::int32_t first = -1, last = -1;                    // frames held in Samples
  std::int32_t nextInput = 0;                            // next raw frame to take in
  // DC blocker: the centred moving average of `dcSpan` frames is subtracted.
  std::int32_t dcSpan = 1;
  std::array<std::int32_t, kMaxDcSpan> dcRing{};
  std::int32_t dcPos = 0, dcCentre = 0;
  std::int64_t dcSum = 0;
  // Noise filter: two moving averages of `noiseWidth` frames one after the other.
  std::array<std::int64_t, kMaxNoiseWidth> ring1{}, ring2{};
  std::int32_t noisePos = 0;
  std::int64_t sum1 = 0, sum2 = 0;
  std::int64_t reciprocal = 0;  // back from the sums to the 16-bit scale (fixed point)
  // Silence and hysteresis look `look` frames ahead.
  std::int32_t look = 1;
  std::array<std::int32_t, kMaxSilenceLook + kConditionPiece> behind{};  // the last `look` values, then a piece
  std::int32_t quietRun = 0;  // filtered values in a row within the quiet band
  std::int32_t peak = 0;      // the recent peak of the filtered signal
  ConditionedLevel level = ConditionedLevel::Silent;
};

}  // namespace vesko
