// Reference periods: the fixed tables for every speed, layout and recorder, the set
// measured from the last leader, and the rule that picks the set in force.
#pragma once

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

void FillTimingTables(TapeDecoder& d);
void FillTimingTables(DecoderSession& s);

// The set in force from the speed field, the recorder field and the layout, the settings
// read afresh at every call (TapeDecoder::Timing).
PeriodSet SelectPeriodSet(DecoderSession& s, WindowOps& w);

}  // namespace vesko
