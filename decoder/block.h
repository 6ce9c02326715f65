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


// Kind 0 reads a header block (First and Last are set here by the layout in force
// after the leader search), any other Kind a data block of DataBytes[First..Last].
// ReadOk: 1 when the block was read whole and its check sum is right.
// The window's decoder reads it (TapeDecoder::ReadBlock) with the window's settings, its
// messages go to the report, and the block is taken (TakeBlock).
void Nacti_blok(DecoderSession& s, WindowOps& w, std::int32_t& First, std::int32_t& Last,
                std::int32_t Kind, std::uint8_t& ReadOk);

// What a load of the window asks its decoder for: a header, or the data bytes
// [First, Last], into the session's arrays, behind the block the last load read.
BlockRequest LoadRequest(const DecoderSession& s, bool header, std::int32_t First, std::int32_t Last);
// Where the header read last ended, when a data read (`header` false) follows it right
// behind a header read whole; -1 otherwise.
std::int32_t HeaderEndBefore(const BlockRead& before, bool header);
// A block the window's loads read: its bytes into the header or data array, its record
// into s.Table.Block and s.Table.PassedBlocks, its payload's indexes into First and Last, and a block
// found that did not check out counted as failed.
void TakeBlock(DecoderSession& s, const BlockResult& r, bool header, std::int32_t& First, std::int32_t& Last);

}  // namespace vesko
