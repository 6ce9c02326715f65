// Period measurement: walks the recording frame by frame from CurrentSample and gives
// the length of the next signal period in seconds, by rising or falling zero crossings
// or from a maximum to the following minimum. Its state outlives each call.
#pragma once

#include <cstdint>
#include <optional>

#include "signal/conditioning.h"
#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

// MoreSamples is written for every frame examined: 0 once the last frame of the
// recording has been examined. DoubledHalfPeriod is written by the crossing methods
// at every crossing of the opposite direction.
double Zmer_periodu(DecoderSession& s, WindowOps& w, double& DoubledHalfPeriod,
                    std::uint8_t& MoreSamples);

// The conditioning the settings ask for, or none when every step is off. The errors of
// the hysteresis threshold and of the speed (for the noise filter) are raised here.
std::optional<ConditioningOptions> ConditioningInForce(DecoderSession& s, WindowOps& w);

}  // namespace vesko
