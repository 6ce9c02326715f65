// Period measurement.
#include "decoder/period.h"

#include "decoder/period_meter.h"
#include "decoder/timing.h"
#include "signal/conditioning.h"

namespace vesko {

// The PeriodMeter constructor tests the same three switches before it dereferences this result, so
// a step added to one test must be added to the other.
std::optional<ConditioningOptions> TapeDecoder::Conditioning(const DecodingSettings& settings) const {
  if (!settings.DcBlocker() && !settings.NoiseFilter() && !settings.Hysteresis()) return std::nullopt;
  ConditioningOptions options;
  options.dcBlocker = settings.DcBlocker();
  options.noiseFilter = settings.NoiseFilter();
  options.hysteresis = settings.Hysteresis();
  options.autoThreshold = options.hysteresis && settings.HysteresisThresholdIsAuto();
  // Stays 0 unless a fixed threshold is in force, so a leftover threshold setting cannot make the
  // options differ and have PeriodMeter retune the filters.
  options.threshold = options.hysteresis && !options.autoThreshold ? settings.HysteresisThreshold() : 0;
  options.halfEdges = options.hysteresis && settings.Method() == PeriodMethod::Maxima;
  // The noise filter follows the 0 bit of the timing in force.
  options.noiseWidth = options.noiseFilter ? NoiseWidth(Timing(settings).Zero, Rec().Header.SampleRate) : 1;
  options.channel = settings.ChannelIndex(Rec().Header.Channels);
  return options;
}

// The meter lives for one call; position and detector state are written back to the decoder, so
// the next call goes on from there. Started at the recording's end, the walk gives 0.0 and leaves
// MoreSamples unwritten.
double TapeDecoder::NextPeriod(const DecodingSettings& settings, double& DoubledHalfPeriod, std::uint8_t& MoreSamples) {
  PeriodMeter meter(*this, settings, Rec().SampleCount);
  return meter.Next(DoubledHalfPeriod, MoreSamples);
}

std::optional<ConditioningOptions> ConditioningInForce(DecoderSession& s, WindowOps& w) {
  return s.Decoder.Conditioning(DecodingSettings::Current(s.Settings, w));
}

double Zmer_periodu(DecoderSession& s, WindowOps& w, double& DoubledHalfPeriod, std::uint8_t& MoreSamples) {
  return s.Decoder.NextPeriod(DecodingSettings::Current(s.Settings, w), DoubledHalfPeriod, MoreSamples);
}

}  // namespace vesko
