// Byte decoding with the half-period ("S") and two-period ("+") repairs.
#include "decoder/byte.h"

#include "common/errors.h"
#include "common/report.h"
#include "common/settings.h"
#include "decoder/period_walk.h"
#include "decoder/timing.h"

namespace vesko {

namespace {
// Both bit windows are this fraction of the 0 period wide on either side.
constexpr double kBitTolerance = 0.48;

struct BitWindows {
  double zero, one, tolerance;
  explicit BitWindows(const PeriodSet& set) : zero(set.Zero), one(set.One), tolerance(kBitTolerance * set.Zero) {}
};

template <class Measure>
std::uint8_t DecodeByte(DecoderSession& s, WindowOps& w, const BitWindows& bits, Measure& measure,
                        std::uint8_t& ReadOk) {
  const double zero = bits.zero, one = bits.one, tolerance = bits.tolerance;
  std::uint8_t byte = 0;
  std::uint8_t mask = 0x80;
  double doubledHalf = 0.0;
  const bool trackMargin = s.TrackBitMargin;
  for (int bit = 0; bit < 8; ++bit) {
    bool halfUsed = false;
    bool twoUsed = false;
    double period = measure(doubledHalf, ReadOk);
    for (;;) {
      if (ReadOk == 0) {
        Report(s, w, kRecordingEndedText);
        return byte;
      }
      // The 0 window comes first: a period in both windows is a 0. Worked out without
      // branches: the tape's data decides them afresh at every bit, which a branch
      // would keep guessing wrong.
      const int isZero = static_cast<int>(zero - tolerance <= period) & static_cast<int>(period <= zero + tolerance);
      const int isOne = static_cast<int>(one - tolerance <= period) & static_cast<int>(period <= one + tolerance);
      int fits = isZero | isOne;
      // Keeps the compiler from splitting the test back into one branch per window.
      asm("" : "+r"(fits));
      if (__builtin_expect(fits, 1)) {
        byte = static_cast<std::uint8_t>(byte + (mask & -(isZero ^ 1)));
        if (trackMargin) {
          const double centre = isZero ? zero : one;
          const double inner = kBitMargin * tolerance;
          if (!(centre - inner <= period && period <= centre + inner)) {
            ++s.MarginBreaks;
            s.MarginBreakFrame = s.CurrentSample;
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
        period += measure(doubledHalf, ReadOk);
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
  const BitWindows bits(SelectPeriodSet(s, w));
  // No window operation comes between the eight measurements but on the way out, so
  // the settings stand for the whole byte and the measurement is set up once.
  return period_walk::WithPeriodMeasure(
      s, w, [&](auto&& measure) { return DecodeByte(s, w, bits, measure, ReadOk); });
}

void ReadBlockBytes(DecoderSession& s, WindowOps& w, std::span<std::uint8_t> bytes, std::int64_t first,
                    std::int64_t last, std::uint8_t& check, std::uint8_t& ReadOk) {
  if (first > last) return;
  // As Nacti_byte byte after byte: between the bytes no window operation comes either.
  const BitWindows bits(SelectPeriodSet(s, w));
  period_walk::WithPeriodMeasure(s, w, [&](auto&& measure) {
    for (std::int64_t index = first; index <= last; ++index) {
      const std::uint8_t b = DecodeByte(s, w, bits, measure, ReadOk);
      if (ReadOk == 0) return 0;
      if (index < 0 || index >= static_cast<std::int64_t>(bytes.size())) ThrowRangeCheck();
      bytes[static_cast<std::size_t>(index)] = b;
      check ^= b;
    }
    return 0;
  });
}

}  // namespace vesko
