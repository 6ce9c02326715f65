// Byte decoding with the half-period ("S") and two-period ("+") repairs.
#include "decoder/byte.h"

#include "common/report.h"
#include "common/settings.h"
#include "decoder/period_walk.h"
#include "decoder/timing.h"

namespace vesko {

namespace {
// Both bit windows are this fraction of the 0 period wide on either side.
constexpr double kBitTolerance = 0.48;
}  // namespace

std::uint8_t Nacti_byte(DecoderSession& s, WindowOps& w, std::uint8_t& ReadOk) {
  const PeriodSet set = SelectPeriodSet(s, w);
  const double zero = set.Zero;
  const double one = set.One;
  const double tolerance = kBitTolerance * zero;
  // No window operation comes between the eight measurements but on the way out, so
  // the settings stand for the whole byte and the measurement is set up once.
  return period_walk::WithPeriodMeasure(s, w, [&](auto&& measure) -> std::uint8_t {
    std::uint8_t byte = 0;
    std::uint8_t mask = 0x80;
    double doubledHalf = 0.0;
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
  });
}

}  // namespace vesko
