// Optional conditioning of the decoded channel before period measurement, for worn
// tapes: a DC blocker (offset, drift, mains hum), a noise filter (low-pass) and
// hysteresis (a zero crossing counts only once the signal has passed a threshold on the
// other side, fixed or following the signal's level).
//
// Both filters are symmetric, so they delay every frame alike, and the delay is taken
// back: the conditioned sample of frame f stands for frame f, and period lengths and
// positions are those of the recording. Conditioned frames are made a block at a time
// from the raw window, in order; a request for any other frame than the next one (a load
// from a new position), or with other options, starts the filters afresh there.
#pragma once

#include <cstdint>

#include "signal/conditioning_state.h"

namespace vesko {

// The noise filter's width for a 0 bit of `zeroSeconds` (0: no timing known yet).
std::int32_t NoiseWidth(double zeroSeconds, std::int32_t sampleRate);

}  // namespace vesko
