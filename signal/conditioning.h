// Optional conditioning of the decoded channel before period measurement, for worn
// tapes: a DC blocker (offset, drift, mains hum), a noise filter (low-pass) and
// hysteresis (a zero crossing counts only once the signal has passed a threshold on the
// other side, fixed or following the signal's level).
//
// Both filters are symmetric, so they delay every frame alike, and the delay is taken
// back: the conditioned sample of frame f stands for frame f, and period lengths and
// positions are those of the recording. Conditioned frames are made a block at a time
// from the raw window, in order; a request for any other frame than the next one (a load
// from a new position), or with other options, starts the filters afresh there.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace vesko {

struct Recording;
struct ConditioningKernels;

struct ConditioningOptions {
  bool dcBlocker = false;
  bool noiseFilter = false;
  bool hysteresis = false;
  bool autoThreshold = false;   // hysteresis at the quiet band, which follows the signal's level
  std::int32_t threshold = 0;   // else hysteresis at this, signed 16-bit scale
  bool halfEdges = false;       // hysteresis shows each level's first frame at half (maxima method)
  std::int32_t noiseWidth = 1;  // frames of each of the two moving averages
  int channel = 0;
  bool operator==(const ConditioningOptions&) const = default;
};

inline constexpr std::int32_t kConditionedBlock = 65536;  // frames made at a time
inline constexpr std::int32_t kConditionPiece = 4096;     // frames worked on at a time
inline constexpr std::int32_t kFirstBlockFrames = 2 * kConditionPiece;  // made at first after a start
inline constexpr std::int32_t kMaxBackgroundBox = 255;    // frames of each of the DC blocker's averages
inline constexpr std::int32_t kMaxNoiseWidth = 64;
inline constexpr std::int32_t kMaxSilenceLook = 1024;     // frames looked ahead for silence
inline constexpr std::int32_t kPeakGroup = 32;            // frames the signal's peak is followed by
// Hysteresis gives a square signal of this level. For the maxima method the first frame
// at each change is at half of it: each edge is then two steep steps, so that the method,
// which takes a rise that completes a minimum for no maximum, finds the next maximum's
// rise in the second. The first frame keeps the sign, so the crossings stay put.
inline constexpr std::int32_t kHysteresisLevel = 16384;

enum class ConditionedLevel : std::int8_t { Silent, High, Low, Follow };

// The recent values of one stage of the conditioning in one array: the history its
// next step looks back into, then the newest values. When the array is full the history
// is moved to its front, so the steps run over plain arrays.
template <std::int32_t kHistory, class Value = std::int32_t>
struct StageValues {
  static constexpr std::int32_t kCapacity = kHistory + 8 * kConditionPiece;
  std::array<Value, kCapacity> values{};
  std::int32_t end = 0;  // one past the newest value

  // Where the next `n` values (at most a piece) go, with at least `keep` of the newest
  // ones still before them; they count once `end` is moved on.
  Value* Next(std::int32_t n, std::int32_t keep) {
    if (end + n > kCapacity) {
      std::copy(values.begin() + (end - keep), values.begin() + end, values.begin());
      end = keep;
    }
    return values.data() + end;
  }
};

// The conditioning stage: its options, the conditioned frames made last, and the
// filters' memory. Copying it keeps the filters where they are, to be put back later.
class ConditionerState {
 public:
  // The one reset: the next measurement from conditioned frames starts the filters afresh
  // from wherever it starts (a load from a new position, a walk of the signal view, an
  // attempt of the rescue), so that it decides the same whatever came before.
  void Restart() {
    started_ = false;
    keepLevels_ = false;
  }
  // Other options for the walk that goes on from where the last one stopped (a block's
  // own timing at speed A): the filters start afresh there, but what was learned of the
  // signal's levels so far (its peak, the level of the gaps) goes on with them.
  void Retune() {
    keepLevels_ = started_;
    started_ = false;
  }

  // Makes sure the conditioned frame `frame` of the session's recording is held in
  // Samples(): the next block when it follows on, a fresh start there otherwise or when
  // the options have changed.
  void Hold(Recording& r, const ConditioningOptions& options, std::int32_t frame);

  bool Started() const { return started_; }
  const ConditioningOptions& Options() const { return options_; }
  // Frames First() to Last() are held in Samples(), from its start.
  std::int32_t First() const { return first_; }
  std::int32_t Last() const { return last_; }
  const std::array<std::int16_t, kConditionedBlock>& Samples() const { return samples_; }

  // Where the last period measurement stopped: a walk that goes on from there goes on
  // through the filters as they are.
  std::int32_t WalkEnd() const { return walkEnd_; }
  void SetWalkEnd(std::int32_t frame) { walkEnd_ = frame; }

  // The kernels the steps run on; none: ChosenKernels(). A benchmark or a test names
  // others to compare their forms.
  void UseKernels(const ConditioningKernels* kernels) { kernels_ = kernels; }

 private:
  class Pipeline;  // the steps that make the frames, over this state

  ConditioningOptions options_;
  const ConditioningKernels* kernels_ = nullptr;
  bool started_ = false;
  std::int32_t walkEnd_ = 0;
  std::array<std::int16_t, kConditionedBlock> samples_{};  // the conditioned frames
  std::int32_t first_ = -1, last_ = -1;                    // frames held in samples_
  // Frames the next block makes: a few pieces after a start, twice as many each block up
  // to a whole one, so that a short walk (a rescue's look at a stretch) makes little more
  // than it reads. Whole pieces each, so that the frames come out as one long block's.
  std::int32_t blockFrames_ = kConditionedBlock;
  std::int32_t nextInput_ = 0;                             // next raw frame to take in
  // Both filters work from the running sum of the raw frames (wrapping). The DC blocker
  // subtracts the signal's background: two centred moving averages of `backgroundBox_`
  // frames one after the other, from the running sum of the running sums. The noise
  // filter is two moving averages of `noiseWidth` frames one after the other.
  std::int32_t backgroundBox_ = 1;
  StageValues<kMaxBackgroundBox + 2 * kMaxNoiseWidth, std::uint32_t> rawSums_;
  StageValues<3 * kMaxBackgroundBox + kMaxNoiseWidth, std::uint32_t> backgroundSums_;
  // The sums of `noiseWidth` running sums in a row: the first moving average, before its
  // division.
  StageValues<kMaxBackgroundBox + 2 * kMaxNoiseWidth, std::uint32_t> windowSums_;
  // Silence and hysteresis look `look_` frames ahead.
  std::int32_t look_ = 1;
  StageValues<kMaxSilenceLook, std::int16_t> filtered_;
  // Filtered values in a row: within the quiet band (the wider band of what the DC
  // blocker leaves behind a block, where it is on), not below the band, not above it.
  std::int32_t quietRun_ = 0, notLowRun_ = 0, notHighRun_ = 0;
  ConditionedLevel level_ = ConditionedLevel::Silent;
  // What is learned of the signal's levels (see conditioning.cpp): its recent peak, the
  // level of the gaps between blocks, the loudest of each of the last groups of frames.
  std::int32_t peak_ = 0;
  std::int64_t gap_ = 0;       // in 1/65536 of the 16-bit scale
  std::int32_t gapRise_ = 0;   // what it grows by at each piece, in 1/65536 of itself
  std::int32_t settling_ = 0;  // groups before the gap level follows the peak
  static constexpr std::size_t kRecentGroups = kMaxBackgroundBox / kPeakGroup + 1;
  std::array<std::int32_t, kRecentGroups> recent_{};  // the loudest of the last groups, in order
  std::array<bool, kRecentGroups> fellOff_{};         // where the signal fell off among them
  bool keepLevels_ = false;    // the next start keeps what is learned of the levels
};

// The noise filter's width for a 0 bit of `zeroSeconds` (0: no timing known yet).
std::int32_t NoiseWidth(double zeroSeconds, std::int32_t sampleRate);

}  // namespace vesko
