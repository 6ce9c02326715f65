// Header block loading and display.
#include "tape/header_load.h"

#include <algorithm>

#include "common/settings.h"
#include "decoder/block.h"
#include "tape/block_map.h"
#include "tape/rescue.h"

namespace vesko {

// A header after its flag byte; 16-bit values low byte first.
//
//   short layout (18 bytes)            long layout (28 bytes)
//   0       BlockType                  0       BlockType
//   1..10   Name                       1..20   Name
//   11,12   LoadAddress                21,22   LoadAddress
//   13,14   DataLength                 23,24   DataLength
//   15,16   RunAddress                 25,26   RunAddress
//   17      CheckByte                  27      CheckByte

namespace {
// The fields start behind the type byte and the name: 1 + 10 = 11 in the short layout, 1 + 20 = 21
// in the long one.
constexpr int kShortNameBytes = 10;
constexpr int kLongNameBytes = 20;
constexpr int kShortFieldsAt = 11;
constexpr int kLongFieldsAt = 21;
}  // namespace

// Until a header load has set HeaderShort, the decoder's current ShortHeader decides.
HeaderLayout LayoutOf(const DecoderSession& s) {
  return s.Program.HeaderShort.value_or(s.Decoder.ShortHeader) ? HeaderLayout{kShortNameBytes, kShortFieldsAt}
                                               : HeaderLayout{kLongNameBytes, kLongFieldsAt};
}

// Bytes 00 20 give 0 + 256 * 32 = 0x2000. The byte at `index` + 1 is read too, so it must lie
// inside HeaderBytes.
std::uint16_t HeaderWord(const DecoderSession& s, int index) {
  return static_cast<std::uint16_t>(s.Program.HeaderBytes[static_cast<std::size_t>(index)] +
                                    256 * s.Program.HeaderBytes[static_cast<std::size_t>(index) + 1]);
}

std::string ByteToHex(std::uint8_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[value >> 4], kDigits[value & 0x0F]};
}

namespace {

// High byte first, the reverse of the order in HeaderBytes.
std::string WordToHex(std::uint16_t value) {
  return ByteToHex(static_cast<std::uint8_t>(value >> 8)) + ByteToHex(static_cast<std::uint8_t>(value & 0xFF));
}

// The -1 for any other character is what ends the digit loop in LenientInt.
int DigitValue(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Text without a leading number gives 0, and "12ab" gives 12. The prefix may follow a sign: "-$10"
// is -16.
std::int32_t LenientInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  bool hex = false;
  if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  // Held within what a frame index can be; more digits change nothing.
  constexpr std::int64_t kCap = std::int64_t{INT32_MAX} + 1;
  std::int64_t value = 0;
  int digit;
  while (i < text.size() && (digit = DigitValue(text[i], hex)) >= 0) {
    // Capping at each step keeps the next product far inside 64 bits. The cap is one above
    // INT32_MAX so that its negative is exactly INT32_MIN.
    value = std::min(kCap, value * (hex ? 16 : 10) + digit);
    ++i;
  }
  // The minus counts only when the digits reach the end of the text: "-5" gives -5, "-5x" gives 5.
  if (i == text.size() && negative) return static_cast<std::int32_t>(-value);
  return static_cast<std::int32_t>(std::min<std::int64_t>(value, INT32_MAX));
}

// The byte 0xC1 becomes 0x41 and shows as "A". Dropped bytes leave no gap, so the result can be
// shorter than `count`.
std::string DisplayName(const std::uint8_t* bytes, int count) {
  std::string name;
  for (int i = 0; i < count; ++i) {
    const std::uint8_t c = bytes[i] & 0x7F;
    if (c == 0x20)
      name += ' ';
    else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      name += static_cast<char>(c);
  }
  return name;
}

void Button2Click(DecoderSession& s, WindowOps& w) {
  if (!s.WavOpen) return;
  w.SetCursor(Cursor::HourGlass);
  w.SetText(Control::Button2, "Pracuju");
  w.Repaint(Control::Button2);

  // The search starts at the position shown in Edit7. The position after the read is written back
  // there, so the next load goes on from it.
  s.Decoder.CurrentSample = LenientInt(w.Text(Control::Edit7));

  // Shared by both exits after the hourglass is set. An exception skips it, and RunHandler
  // restores the pointer and captions instead.
  auto finish = [&] {
    w.SetCursor(Cursor::Default);
    w.SetText(Control::Button2, kButton2Caption);
    w.Repaint(Control::Button2);
    w.Repaint(Control::Form1);
  };

  const DecodingSettings& settings = DecodingSettings::Current(s.Settings, w);
  // An empty format text becomes a blank, which falls to the message below like any other unknown
  // letter.
  const char first = settings.FormatText().empty() ? ' ' : settings.FormatText()[0];
  if (first == 'R') {
    s.Decoder.ShortHeader = true;
  } else if (first == 'P') {
    const std::string& speed = settings.SpeedText();
    // Format "P" has both layouts: speed "0" or "1" takes the short one, any other speed the long
    // one.
    s.Decoder.ShortHeader = speed == "1" || speed == "0";
  } else {
    w.ShowMessage(kBadFormatText);
    finish();
    return;
  }

  std::int32_t firstIndex = 0;
  // Index of the check byte, the last one read: 0..17 makes 18 bytes, 0..27 makes 28.
  std::int32_t last = s.Decoder.ShortHeader ? 17 : 27;
  std::uint8_t readOk = 0;
  // From here on the header array no longer belongs to the program read before.
  s.Program.Loaded = LoadedProgram::BadHeader;
  ReadBlock(s, w, firstIndex, last, kHeaderBlock, readOk);
  // The header goes on in the layout it was read in, whatever a later read does to
  // ShortHeader.
  s.Program.HeaderShort = s.Decoder.ShortHeader;
  // Only now may a data load follow as part of a good program. Otherwise BadHeader stays, and
  // Button5Click leaves it so even when its block reads well.
  if (readOk == 1) s.Program.Loaded = LoadedProgram::HeaderOnly;
  s.Table.LastMapRow = RecordLoad(s, w, true, last);

  const HeaderLayout layout = LayoutOf(s);
  w.Repaint(Control::Form1);
  w.SetText(Control::Label4, "");
  w.Repaint(Control::Label4);
  s.Program.LastBlockOk = readOk == 1;
  w.SetText(Control::Label3, readOk == 1 ? "OK" : "ER");
  w.Repaint(Control::Label3);

  const auto show = [&](Control c, const std::string& text) {
    w.SetText(c, text);
    w.Repaint(c);
  };
  // The fields are filled after an ER too, from whatever HeaderBytes then hold; Label3 tells the
  // two cases apart. The name starts at 1, behind the type byte.
  show(Control::Edit1, DisplayName(&s.Program.HeaderBytes[1], layout.nameBytes));
  show(Control::Edit2, ByteToHex(s.Program.HeaderBytes[0]));
  show(Control::Edit3, WordToHex(HeaderWord(s, layout.fieldsAt)));
  // Each field is two bytes, so in the short layout the three words are taken at 11, 13 and 15.
  show(Control::Edit4, WordToHex(HeaderWord(s, layout.fieldsAt + 2)));
  show(Control::Edit5, WordToHex(HeaderWord(s, layout.fieldsAt + 4)));

  show(Control::Edit7, DecimalText(s.Decoder.CurrentSample));
  w.SetTrackBarPosition(s.Decoder.CurrentSample);
  w.Repaint(Control::TrackBar1);
  finish();
}

}  // namespace vesko
