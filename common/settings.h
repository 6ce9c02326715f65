// Reading the settings: straight from the window's fields at the moment of use.
// Letter settings are upper-cased (ASCII only) and compared as whole texts;
// number settings are strict decimal integers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/window_ops.h"

namespace vesko {

// Only the ASCII letters a to z change.
std::string UpperAscii(std::string text);

// True when the field's text, upper-cased, is exactly `letter` ("a" counts as "A",
// " A", "A " and "AA" do not).
bool LetterSetting(WindowOps& w, Control field, std::string_view letter);

// Strict decimal integer: an optional sign and digits, nothing else, within 32 bits.
// Anything else: "'%s' is not a valid integer value" with the text in place of %s.
std::int32_t StrictInt(const std::string& text);
std::int32_t IntSetting(WindowOps& w, Control field);

// The text without the bytes up to 0x20 (blanks, control characters) at both ends.
std::string TrimBlanks(const std::string& text);

// Decimal text of a signed integer, no grouping.
std::string DecimalText(std::int64_t value);

}  // namespace vesko
