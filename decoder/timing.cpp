// Timing tables and speed selection.
#include "decoder/timing.h"

#include "common/errors.h"
#include "common/settings.h"

namespace vesko {

namespace {

// Rows 0-4: short header layout at speeds 1-5; rows 5-9: long layout at speeds 1-5.
// Seconds: leader, sync, zero, one.
constexpr std::array<PeriodSet, kTableRows> kAnalogTable{{
    {0.00078125, 0.00025, 0.0003125, 0.000625},
    {0.000625, 0.0002, 0.00025, 0.0005},
    {0.0004808, 0.0001538, 0.0001923, 0.0003846},
    {0.0004167, 0.00015, 0.0001667, 0.0003333},
    {0.0003125, 0.0001125, 0.000125, 0.00025},
    // The long layout's calibration treats both recorders alike, so the analog
    // recorder takes the turbo timing at speeds 1-4.
    {0.00073529, 0.0002647, 0.00029411, 0.00058823},
    {0.000489, 0.00025, 0.000245, 0.000489},
    {0.000465, 0.00025, 0.000232, 0.000465},
    {0.00044, 0.00025, 0.00022, 0.00044},
    {0.0003338, 0.000167, 0.000167, 0.000333},
}};

constexpr std::array<PeriodSet, kTableRows> kTurboTable{{
    {0.00073529, 0.0002647, 0.00029411, 0.00058823},
    {0.000625, 0.000225, 0.00025, 0.0005},
    {0.0004808, 0.0001738, 0.0001923, 0.0003846},
    {0.0004167, 0.00015, 0.0001667, 0.0003333},
    {0.0003125, 0.0001125, 0.000125, 0.00025},
    {0.00073529, 0.0002647, 0.00029411, 0.00058823},
    {0.000489, 0.00025, 0.000245, 0.000489},
    {0.000465, 0.00025, 0.000232, 0.000465},
    {0.00044, 0.00025, 0.00022, 0.00044},
    {0.00033, 0.000208, 0.000165, 0.00033},
}};

constexpr int kLongLayoutRowOffset = 4;  // speed 1 long layout is row 5
constexpr int kShortLayoutRowOffset = -1;

}  // namespace

void FillTimingTables(TapeDecoder& d) {
  d.AnalogTable = kAnalogTable;
  d.TurboTable = kTurboTable;
}

void FillTimingTables(DecoderSession& s) { FillTimingTables(s.Decoder); }

PeriodSet TapeDecoder::Timing(const DecodingSettings& settings) const {
  if (settings.SpeedIsAuto()) return AutoPeriods;
  const std::int32_t speed = settings.Speed();
  std::int64_t row = std::int64_t{speed} + (ShortHeader ? kShortLayoutRowOffset : kLongLayoutRowOffset);
  if (row < 0 || row >= kTableRows) ThrowRangeCheck();
  const auto& table = settings.RecorderIsAnalog() ? AnalogTable : TurboTable;
  return table[static_cast<std::size_t>(row)];
}

PeriodSet SelectPeriodSet(DecoderSession& s, WindowOps& w) {
  return s.Decoder.Timing(DecodingSettings::Current(s.Settings, w));
}

}  // namespace vesko
