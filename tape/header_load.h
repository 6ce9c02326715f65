// "Nahrej hlavicku": read the header block that follows the position in Edit7 and show
// its status, name, type and addresses.
#pragma once

#include <cstdint>
#include <string>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kButton2Caption = "Nahrej hlavicku";
inline constexpr const char* kBadFormatText = "Kurna jen jedno spravne pismeno pro Typ formatu";

void Button2Click(DecoderSession& s, WindowOps& w);

// Two upper-case hex digits.
std::string ByteToHex(std::uint8_t value);

// The position field, read leniently: blanks, sign, "$"/"x"/"0x" hex, digits up to
// the first other character; no message for text that is not a number.
std::int32_t LenientInt(const std::string& text);

// The program name as shown: blanks, digits and letters (bit 7 ignored), the rest dropped.
std::string DisplayName(const std::uint8_t* bytes, int count);

// The layout HeaderBytes were read in (see DecoderSession::HeaderShort): where the 16-bit
// fields start, how many name bytes.
struct HeaderLayout {
  int nameBytes;
  int fieldsAt;  // index of LoadAddress; DataLength and RunAddress follow
};
HeaderLayout LayoutOf(const DecoderSession& s);
std::uint16_t HeaderWord(const DecoderSession& s, int index);

}  // namespace vesko
