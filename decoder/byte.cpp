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

// The evidence of a block's bits as a read keeps it: where the last bit began, how many
// bits left the margin of their window, and where the last of them ended. Kept apart from
// the decoder while a byte is read, so that noting it costs a bit no reloads of the walk.
struct Margins {
  std::int32_t lastBitFrom = 0, breaks = 0, breakFrame = 0;
  static Margins Of(const BlockRead& b) { return {b.lastBitFrom, b.marginBreaks, b.marginBreakFrame}; }
  void Into(BlockRead& b) const {
    b.lastBitFrom = lastBitFrom;
    b.marginBreaks = breaks;
    b.marginBreakFrame = breakFrame;
  }
};

template <bool kTrack>
std::uint8_t DecodeByte(TapeDecoder& s, const DecodingSettings& settings, MessageSink sink,
                        const windows::BitWindows& bits, PeriodMeter& meter, Margins& margins,
                        std::vector<BitEvidence>* kept, std::uint8_t& ReadOk) {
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
        if constexpr (kTrack) {
          const bool inside = bits.Inside(period, value);
          margins.lastBitFrom = bitFrom;
          if (!inside) {
            ++margins.breaks;
            margins.breakFrame = s.CurrentSample;
          }
          if (kept) kept->push_back({bitFrom, s.CurrentSample, period, value == windows::Bit::One, inside});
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

std::uint8_t TapeDecoder::ReadByte(const DecodingSettings& settings, MessageSink sink, std::uint8_t& ReadOk,
                                   BlockRead* block, std::vector<BitEvidence>* bits) {
  const PeriodSet set = Timing(settings);
  // Nothing comes between the eight measurements, so one meter measures the whole byte.
  PeriodMeter meter(*this, settings, Rec().SampleCount);
  if (!block) {
    Margins none;
    return DecodeByte<false>(*this, settings, sink, windows::BitWindows(set), meter, none, nullptr, ReadOk);
  }
  Margins margins = Margins::Of(*block);
  const std::uint8_t byte = DecodeByte<true>(*this, settings, sink, windows::BitWindows(set), meter, margins, bits, ReadOk);
  margins.Into(*block);
  return byte;
}

void TapeDecoder::ReadBytes(const DecodingSettings& settings, MessageSink sink, std::size_t capacity,
                            std::int64_t first, std::int64_t last, std::uint8_t& check, std::uint8_t& ReadOk,
                            BlockRead& block, std::vector<std::uint8_t>& out, bool margins,
                            std::vector<BitEvidence>* bits) {
  if (first > last) return;
  // As ReadByte byte after byte: between the bytes nothing comes either.
  const PeriodSet set = Timing(settings);
  const windows::BitWindows windows(set);
  PeriodMeter meter(*this, settings, Rec().SampleCount);
  out.reserve(out.size() + static_cast<std::size_t>(std::min<std::int64_t>(last - first + 1, static_cast<std::int64_t>(capacity))));
  Margins m = Margins::Of(block);
  for (std::int64_t index = first; index <= last; ++index) {
    std::uint8_t b;
    if (margins) {
      b = DecodeByte<true>(*this, settings, sink, windows, meter, m, bits, ReadOk);
      m.Into(block);
    } else {
      b = DecodeByte<false>(*this, settings, sink, windows, meter, m, nullptr, ReadOk);
    }
    if (ReadOk == 0) return;
    if (index < 0 || index >= static_cast<std::int64_t>(capacity)) ThrowRangeCheck();
    out.push_back(b);
    check ^= b;
    block.bytesRead = index - first + 1;
  }
}

std::uint8_t Nacti_byte(DecoderSession& s, WindowOps& w, std::uint8_t& ReadOk) {
  WindowReport sink(s, w);
  return s.Decoder.ReadByte(DecodingSettings::Current(s.Settings, w), sink, ReadOk);
}

}  // namespace vesko
