// Reference periods: the fixed tables for every speed, layout and recorder, the set
// measured from the last leader, and the rule that picks the set in force.
#pragma once

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

void FillTimingTables(DecoderSession& s);

// The set in force from the speed field, the recorder field and ShortHeader, read
// afresh at every call. A speed that is neither "A" nor an integer fails with the
// conversion error, a timing row outside the tables with "Range check error".
PeriodSet SelectPeriodSet(DecoderSession& s, WindowOps& w);

}  // namespace vesko
