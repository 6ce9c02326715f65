// Byte decoding: eight periods, most significant bit first, each a 0 or a 1 by its
// length, with two optional repairs for a period that fits neither.
#pragma once

#include <cstdint>
#include <span>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kRecordingEndedText = "pruser1 v Nacti_byte";
inline constexpr const char* kNeitherBitText = "pruser2 v Nacti_byte - ani 1 ani 0  ";

// While s.TrackBitMargin is set, a bit whose period lies outside the margin of its
// window (windows::WithinMargin) counts in s.Block.marginBreaks, and where it ended goes
// into s.Block.marginBreakFrame; s.Block.lastBitFrom is where the last bit began.
// ReadOk: 1 when all eight bits were decoded, 0 when the byte failed.
std::uint8_t Nacti_byte(DecoderSession& s, WindowOps& w, std::uint8_t& ReadOk);

// Bytes first..last of a block into bytes[first..last] (a range check error for an index
// outside), each as Nacti_byte reads it and folded into `check`; the measurement is set
// up once for them all. ReadOk is 0 once a byte has failed, which is then the last read.
// s.Block.bytesRead counts the bytes read whole.
void ReadBlockBytes(DecoderSession& s, WindowOps& w, std::span<std::uint8_t> bytes, std::int64_t first,
                    std::int64_t last, std::uint8_t& check, std::uint8_t& ReadOk);

}  // namespace vesko
