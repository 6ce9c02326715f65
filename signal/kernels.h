// The conditioning's inner steps over a piece of frames, each as a plain loop and, where
// the kernel benchmark (build/bench/vesko_kernel_bench) shows that they pay, a baseline
// build with SSE2 and a build for AVX2 beside it. The conditioning calls them through one table, so either form can
// stand in for the other; both give the same values.
//
// What the benchmark gave (ns a frame for the kernel alone, plain / SSE2 / AVX2; then the
// decode of the 30-minute side with conditioning on and that kernel alone plain, against
// the same table with its build; best of 7 on an AMD EPYC, the first and the last two rows
// from an earlier run):
//   sums (DC blocker)        0.40 / 0.94 / 0.26   AVX2 +10 %   SSE2 -12 %: the plain loop, one
//                                                              pass over the stereo frames, wins
//   filtered (DC blocker,    1.33 / 0.50 / 0.29   AVX2 +54 %   SSE2 +34 %
//     the narrow filter too)
//   narrowed                 1.57 / 0.11 / 0.05   AVX2 +64 %   SSE2 +47 %
//   level masks (residue)    1.56 / 0.15 / 0.09   AVX2 +78 %   SSE2 +63 %
//   expand (levels)          1.01 / 0.11 / 0.07   AVX2 +51 %   SSE2 +41 %
//   loudest of each group    0.11 /   -  / 0.04   AVX2 +0.5..2.6 %: dropped, the plain loop
//                                                 (where the signal is filtered, found in
//                                                 the filters' pass)
//   stereo channel           0.13 /   -  / 0.06   AVX2 -0.3..-1.4 %: dropped, the plain loop
#pragma once

#include <cstdint>

namespace vesko {

// The raw values a piece takes in: `n` values, or the decoded channel of `n` stereo
// frames where they lie in the sample window.
struct RawValues {
  const std::int32_t* values = nullptr;
  const std::int16_t* stereo = nullptr;
  int channel = 0;
  std::int32_t n = 0;
};

// Two moving averages of `width` frames one after the other, over width * width, from
// sums taken at[k] for frame k: the window sums W, then at[k] - at[k - width]; or the
// running sums U of the running sums, then at[k] - 2 at[k - width] + at[k - 2 width]
// (exact however the sums have wrapped).
struct Triangle {
  const std::uint32_t* at = nullptr;
  std::int32_t width = 1;
  float per = 1;  // 1 / (width * width)
};

// What the level masks mark among the values `behind`: with hysteresis, those above
// the threshold (`up`, or the group's automatic one) and those below its negative
// (`down`, or minus the automatic one); otherwise those outside the group's band.
struct Events {
  bool hysteresis;
  bool automatic;
  std::int16_t up, down;
};

// Each group of 32 frames: its quiet band (a value is loud above hi or below lo), its
// automatic threshold and, where the DC blocker is on, the band of what it may leave behind
// a block with the swing it may have: where residue differs from hi, a value lies outside
// the residue band above residue or below minus it, and is high above swing, low below
// minus swing; elsewhere all of it is judged by the quiet band.
struct GroupBands {
  const std::int16_t* hi;
  const std::int16_t* lo;
  const std::int16_t* levels;
  const std::int16_t* residue = nullptr;
  const std::int16_t* swing = nullptr;
};

// Bit i of word g for frame 32 g + i: highs and lows, the newest value high and low; wide,
// outside the residue band (only with one); ups and downs, the events of the value behind
// (downs stay 0 without hysteresis).
struct LevelMasks {
  std::uint32_t* highs;
  std::uint32_t* lows;
  std::uint32_t* wide;
  std::uint32_t* ups;
  std::uint32_t* downs;
};

// The hysteresis levels of a piece as bits, a word of 64 frames each (without `firsts`,
// no frame is the first of its level).
struct LevelWords {
  const std::uint64_t* highs;
  const std::uint64_t* lows;
  const std::uint64_t* firsts;
};

struct ConditioningKernels {
  // sums[k] = sums[k - 1] + x[k] (wrapping; sums[-8] to sums[-1] hold those before); for
  // w > 1 the window sums windows[k] = sums[k] + ... + sums[k - w + 1]; with `backs` the
  // running sums of the sums, backs[k] = backs[k - 1] + sums[k] (backs[-8] to backs[-1]
  // hold those before).
  void (*sums)(RawValues x, std::int32_t w, std::uint32_t* sums, std::uint32_t* windows, std::uint32_t* backs);
  // y[k], the filtered value of frame k rounded (halves to even) and kept within 16 bits:
  // the noise filter's triangle (from window sums), or with the DC blocker the noise
  // filter's triangle less the background's, both from the running sums of the sums.
  // With a `finer` triangle of the same kind, apart[k] is its value less the noise
  // filter's, rounded and kept within 16 bits alike (the background takes nothing from it);
  // with `loudest`, the largest magnitude of y in each group of 32 frames, as GroupLoudest.
  void (*filtered)(Triangle noise, const Triangle* background, const Triangle* finer, std::int32_t n, std::int16_t* y,
                   std::int16_t* apart, std::int32_t* loudest);
  // y[k] becomes y[k] + apart[k], kept within 16 bits, where apart[k] lies within
  // within[g] of 0 either way (within[g] from 0 to 32766, one for each group of 32 frames).
  void (*narrowed)(const std::int16_t* apart, const std::int16_t* within, std::int32_t n, std::int16_t* y);
  // The level masks of each group against its band.
  void (*masks)(const std::int16_t* newest, const std::int16_t* behind, std::int32_t n, GroupBands bands,
                Events events, LevelMasks masks);
  // The hysteresis output of `n` frames from their level words.
  void (*expand)(LevelWords words, std::int32_t n, std::int16_t* out);
};

// The plain loops.
const ConditioningKernels& PlainKernels();
// The baseline build: the forms with SSE2 that are kept (every x86-64 processor has it),
// the plain loops for the rest.
const ConditioningKernels& BaselineKernels();
// The builds for AVX2 that are kept, the plain loops for the rest: only for a processor
// that HasAvx2.
const ConditioningKernels& Avx2Kernels();
bool HasAvx2();
// What the conditioning uses unless its state names other kernels: the builds for AVX2
// where the processor has it and VESKO_CPU=baseline does not keep to the baseline build.
const ConditioningKernels& ChosenKernels();

// Steps that are plain loops only, the compiler running them several frames an
// instruction as well as a build of their own did.
// The largest magnitude among each group of 32 values (the last group may be shorter).
void GroupLoudest(const std::int16_t* v, std::int32_t n, std::int32_t* loudest);
// One channel of `n` stereo frames.
void StereoChannel(const std::int16_t* frames, int channel, std::int32_t n, std::int32_t* out);
// out[m] = in[m] + in[m - 1] + ... + in[m - w + 1] for m in [0, count): `in` has w - 1
// values before it. For the conditioning's start, and the tails of the sums' forms.
void MovingSums(const std::uint32_t* in, std::uint32_t* out, std::int32_t count, std::int32_t w);

}  // namespace vesko
