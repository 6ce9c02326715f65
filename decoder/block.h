// Block reading: leader and sync, the flag byte, the payload bytes into HeaderBytes or
// DataBytes, and the XOR check sum over the flag byte and the payload.
#pragma once

#include <cstdint>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kNoBlockText = "Neexistuje zacatek dat";
inline constexpr const char* kFlagByteText = "Cteni Byte error";
inline constexpr const char* kPayloadText = "Posrany blok dat";
inline constexpr const char* kCheckSumText = "Stavova suma error";
inline constexpr const char* kHeaderAsDataText = "Misto dat blok hlavicky";
inline constexpr const char* kForeignDataText = "Data patri jinemu programu";

inline constexpr std::int32_t kHeaderBlock = 0;
inline constexpr std::int32_t kDataBlock = 1;

// Kind 0 reads a header block (First and Last are set here by the layout in force
// after the leader search), any other Kind a data block of DataBytes[First..Last].
// ReadOk: 1 when the block was read whole and its check sum is right.
void Nacti_blok(DecoderSession& s, WindowOps& w, std::int32_t& First, std::int32_t& Last,
                std::int32_t Kind, std::uint8_t& ReadOk);

}  // namespace vesko
