// Where a leader tone may lie: a cheap look over a stretch of the recording for tone, so
// that the rescue reads again only where some setting could find a block, not every frame
// of a long stretch of hiss once per attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/recording.h"

namespace vesko {

struct FrameRange {
  std::int32_t from = 0, to = 0;  // [from, to)
  bool operator==(const FrameRange&) const = default;
};

inline constexpr std::int32_t kToneChunkFrames = 512;
inline constexpr double kToneAgreement = 0.75;

// The first stretch of frames within [from, to) where channel `channel` carries a tone of
// a leader's period at any speed; none where there is none. A chunk of kToneChunkFrames
// frames has a tone when its signal, the slow part of it taken off (offset, drift, hum),
// keeps its sign a period later in at least kToneAgreement of its frames and half a period
// later in no more than the rest, for some period from the shortest leader's to twice the
// longest table's; a stretch is such chunks in a row, the first from `from` on. The chunk
// is short enough that the shortest leader the decoder takes (257 periods of the fastest
// speed, 0.08 s) holds one whole at 11 kHz.
std::optional<FrameRange> NextToneStretch(Recording& s, std::int32_t from, std::int32_t to, int channel);

// The same over the first and the last channel (a tone on either counts), the chunks laid
// from the recording's first frame on and each looked at once for the recording: the rescue of every load
// asks again from where its load began, over much of what an earlier load looked at.
// The first chunk is the one holding `from`, which may begin a little before it.
class ToneMap {
 public:
  std::optional<FrameRange> Next(Recording& s, std::int32_t from, std::int32_t to);
  void Reset() { chunks_.clear(); }

 private:
  static constexpr std::uint8_t kUnknown = 0, kNone = 1, kTone = 2;
  std::vector<std::uint8_t> chunks_;
};

}  // namespace vesko
