// Leader search: moves on until 257 leader periods in a row and the sync pulse behind
// them have passed, leaving CurrentSample on the frame after the sync pulse. At speed
// "A" it measures the leader and derives AutoPeriods from it.
#pragma once

#include <cstdint>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kNoLeaderText = " Najdi_zacatek_dat : Bez zavadecich pulzu  ";

// ReadOk: 1 when a sync pulse was found, 0 when the recording ended first.
void Najdi_zacatek_dat(DecoderSession& s, WindowOps& w, std::uint8_t& ReadOk);

}  // namespace vesko
