// Byte decoding with the half-period ("S") and two-period ("+") repairs.
#include "decoder/byte.h"

#include "common/errors.h"
#include "common/report.h"
#include "common/settings.h"
#include "decoder/period_meter.h"
#include "decoder/timing.h"
#include "decoder/windows.h"

namespace vesko {

namespace {

std::uint8_t DecodeByte(DecoderSession& s, WindowOps& w, const windows::BitWindows& bits,
                        PeriodMeter& meter, std::uint8_t& ReadOk) {
  std::uint8_t byte = 0;
  std::uint8_t mask = 0x80;
  double doubledHalf = 0.0;
  const bool trackMargin = s.TrackBitMargin;
  for (int bit = 0; bit < 8; ++bit) {
    bool halfUsed = false;
    bool twoUsed = false;
    const std::int32_t bitFrom = s.CurrentSample;
    double period = meter.Next(doubledHalf, ReadOk);
    for (;;) {
      if (ReadOk == 0) {
        Report(s, w, kRecordingEndedText);
        return byte;
      }
      const windows::Bit value = bits.Judge(period);
      if (value != windows::Bit::Neither) {
        byte = static_cast<std::uint8_t>(byte | (value == windows::Bit::One ? mask : 0));
        if (trackMargin) {
          s.Block.lastBitFrom = bitFrom;
          if (!bits.Inside(period, value)) {
            ++s.Block.marginBreaks;
            s.Block.marginBreakFrame = s.CurrentSample;
          }
        }
        break;
      }
      // The maxima method measures no half period, so there is nothing to substitute.
      const DecodingSettings& settings = DecodingSettings::Current(s.Settings, w);
      if (!halfUsed && settings.HalfPeriodRepair() && settings.Method() != PeriodMethod::Maxima) {
        halfUsed = true;
        period = doubledHalf;
        continue;
      }
      if (!twoUsed && settings.TwoPeriodRepair()) {
        twoUsed = true;
        period += meter.Next(doubledHalf, ReadOk);
        continue;
      }
      ReadOk = 0;
      Report(s, w, kNeitherBitText + DecimalText(s.CurrentSample));
      return byte;
    }
    mask = static_cast<std::uint8_t>(mask >> 1);
  }
  return byte;
}

}  // namespace

std::uint8_t Nacti_byte(DecoderSession& s, WindowOps& w, std::uint8_t& ReadOk) {
  const PeriodSet set = SelectPeriodSet(s, w);
  // No window operation comes between the eight measurements but on the way out, so
  // the settings stand for the whole byte and one meter measures it.
  PeriodMeter meter(s, w, s.Rec.SampleCount);
  return DecodeByte(s, w, windows::BitWindows(set), meter, ReadOk);
}

void ReadBlockBytes(DecoderSession& s, WindowOps& w, std::span<std::uint8_t> bytes, std::int64_t first,
                    std::int64_t last, std::uint8_t& check, std::uint8_t& ReadOk) {
  if (first > last) return;
  // As Nacti_byte byte after byte: between the bytes no window operation comes either.
  const PeriodSet set = SelectPeriodSet(s, w);
  const windows::BitWindows bits(set);
  PeriodMeter meter(s, w, s.Rec.SampleCount);
  for (std::int64_t index = first; index <= last; ++index) {
    const std::uint8_t b = DecodeByte(s, w, bits, meter, ReadOk);
    if (ReadOk == 0) return;
    if (index < 0 || index >= static_cast<std::int64_t>(bytes.size())) ThrowRangeCheck();
    bytes[static_cast<std::size_t>(index)] = b;
    check ^= b;
    s.Block.bytesRead = index - first + 1;
  }
}

}  // namespace vesko
