// The reader's own: how a window's frames are read from a libsndfile reader, by the
// thread that decodes and by the one that reads ahead alike, so that both read the same
// frames and find the same lost stretches.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <vector>

#include "common/recording.h"

namespace vesko::wav {

// One libsndfile reader of the recording's file. A decode error can leave it unable to
// move; then a fresh one takes its place.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // The reader; none when a fresh one did not open.
  virtual SNDFILE* Sound() = 0;
  // A fresh reader in place of the present one, at the file's start; false when none
  // opens. `channels` gets what it says of the file.
  virtual bool Reopen(int& channels) = 0;
};

// What a read needs of the recording.
struct FrameLayout {
  int channels = 0;
  std::int64_t frames = 0;  // as the open found them
  bool floatData = false;
};

// `stretch` into `lost`, which stays in frame order.
void InsertLost(std::vector<LostStretch>& lost, const LostStretch& stretch);

// Reads frames [first, first + count) into `into` (whole frames, every channel, on the
// signed 16-bit scale). Silence stands for the frames of the stretches in `lost`; a
// stretch the read finds is inserted there, in frame order, and added to `found` (where
// given) in the order found. `scratch` holds kFloatScratchSamples floats.
void FillFrames(FrameSource& source, const FrameLayout& layout, std::vector<LostStretch>& lost,
                std::vector<LostStretch>* found, float* scratch, std::int16_t* into, std::int32_t first,
                std::int32_t count);

}  // namespace vesko::wav
