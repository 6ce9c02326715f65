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

// The evidence a read of bits keeps, where it was asked to: the counts in the block's
// record and, where given, every bit.
struct BitNotes {
  BlockRead* block = nullptr;
  std::vector<BitEvidence>* bits = nullptr;
};

std::uint8_t DecodeByte(TapeDecoder& s, const DecodingSettings& settings, MessageSink& sink,
                        const windows::BitWindows& bits, PeriodMeter& meter, const BitNotes& notes,
                        std::uint8_t& ReadOk) {
  std::uint8_t byte = 0;
  std::uint8_t mask = 0x80;
  double doubledHalf = 0.0;
  for (int bit = 0; bit < 8; ++bit) {
    bool halfUsed = false;
    bool twoUsed = false;
    const std::int32_t bitFrom = s.CurrentSample;
    double period = meter.Next(doubledHalf, ReadOk);
    for (;;) {
      if (ReadOk == 0) {
        sink.Say(kRecordingEndedText);
        return byte;
      }
      const windows::Bit value = bits.Judge(period);
      if (value != windows::Bit::Neither) {
        byte = static_cast<std::uint8_t>(byte | (value == windows::Bit::One ? mask : 0));
        if (notes.block) {
          const bool inside = bits.Inside(period, value);
          notes.block->lastBitFrom = bitFrom;
          if (!inside) {
            ++notes.block->marginBreaks;
            notes.block->marginBreakFrame = s.CurrentSample;
          }
          if (notes.bits) notes.bits->push_back({bitFrom, s.CurrentSample, period, value == windows::Bit::One, inside});
        }
        break;
      }
      // The maxima method measures no half period, so there is nothing to substitute.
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
      sink.Say(kNeitherBitText + DecimalText(s.CurrentSample));
      return byte;
    }
    mask = static_cast<std::uint8_t>(mask >> 1);
  }
  return byte;
}

}  // namespace

std::uint8_t TapeDecoder::ReadByte(const DecodingSettings& settings, MessageSink& sink, std::uint8_t& ReadOk,
                                   BlockRead* block, std::vector<BitEvidence>* bits) {
  const PeriodSet set = Timing(settings);
  // Nothing comes between the eight measurements, so one meter measures the whole byte.
  PeriodMeter meter(*this, settings, Rec().SampleCount);
  return DecodeByte(*this, settings, sink, windows::BitWindows(set), meter, {bits ? block : nullptr, bits}, ReadOk);
}

void TapeDecoder::ReadBytes(const DecodingSettings& settings, MessageSink& sink, std::span<std::uint8_t> bytes,
                            std::int64_t first, std::int64_t last, std::uint8_t& check, std::uint8_t& ReadOk,
                            BlockRead& block, std::vector<BitEvidence>* bits) {
  if (first > last) return;
  // As ReadByte byte after byte: between the bytes nothing comes either.
  const PeriodSet set = Timing(settings);
  const windows::BitWindows windows(set);
  PeriodMeter meter(*this, settings, Rec().SampleCount);
  const BitNotes notes{bits ? &block : nullptr, bits};
  for (std::int64_t index = first; index <= last; ++index) {
    const std::uint8_t b = DecodeByte(*this, settings, sink, windows, meter, notes, ReadOk);
    if (ReadOk == 0) return;
    if (index < 0 || index >= static_cast<std::int64_t>(bytes.size())) ThrowRangeCheck();
    bytes[static_cast<std::size_t>(index)] = b;
    check ^= b;
    block.bytesRead = index - first + 1;
  }
}

std::uint8_t Nacti_byte(DecoderSession& s, WindowOps& w, std::uint8_t& ReadOk) {
  WindowReport sink(s, w);
  return s.Decoder.ReadByte(DecodingSettings::Current(s.Settings, w), sink, ReadOk);
}

}  // namespace vesko
