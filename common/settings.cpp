// Setting texts to values, with the error texts the error box shows.
#include "common/settings.h"

#include <charconv>

#include "common/errors.h"

namespace vesko {

std::string UpperAscii(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Only the field's side is raised to capitals, so `letter` must come in capitals: one holding a
// lower-case a to z matches no text.
bool LetterSetting(WindowOps& w, Control field, std::string_view letter) {
  const std::string text = w.Text(field);
  // Equal lengths keep letter[i] within bounds in the loop below.
  if (text.size() != letter.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != letter[i]) return false;
  }
  return true;
}

std::int32_t StrictInt(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus but not a plus.
  const char* digits = (first != last && *first == '+') ? first + 1 : first;
  std::int32_t value = 0;
  auto [end, ec] = std::from_chars(digits, last, value);
  // Out-of-range numbers set ec; "12x" stops short of last; "" and "+" leave no digits. The minus
  // test rejects "+-5", which from_chars would read as -5 once the plus is skipped.
  bool ok = ec == std::errc() && end == last && digits != last &&
            !(digits != first && *digits == '-');
  if (!ok) throw ActionError("'" + text + "' is not a valid integer value");
  return value;
}

std::int32_t IntSetting(WindowOps& w, Control field) { return StrictInt(w.Text(field)); }

std::string TrimBlanks(const std::string& text) {
  // Bytes are compared unsigned, so Latin-1 letters from 0x80 up are not taken for blanks. An
  // all-blank text moves b up to e and gives "".
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  return text.substr(b, e - b);
}

std::string DecimalText(std::int64_t value) { return std::to_string(value); }

}  // namespace vesko
