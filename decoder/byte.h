// Byte decoding: eight periods, most significant bit first, each a 0 or a 1 by its
// length, with two optional repairs for a period that fits neither.
#pragma once

#include <cstdint>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kRecordingEndedText = "pruser1 v Nacti_byte";
inline constexpr const char* kNeitherBitText = "pruser2 v Nacti_byte - ani 1 ani 0  ";

// One byte from the session's position with the window's settings (TapeDecoder::ReadByte).
// ReadOk: 1 when all eight bits were decoded, 0 when the byte failed.
std::uint8_t Nacti_byte(DecoderSession& s, WindowOps& w, std::uint8_t& ReadOk);

}  // namespace vesko
