// "Automat": the whole recording from the current position, unattended, with every good
// program saved and a report; "Automat STOP" ends it after the pass in progress.
#pragma once

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kReportFileName = "vesko_report.txt";
inline constexpr const char* kRunNoRecordingText = "Automat: neni otevrena zadna nahravka";
// The line between the report of one run and the next: "==== dalsi beh: NAME.wav ====".
inline constexpr const char* kRunDividerText = "==== dalsi beh: ";
inline constexpr const char* kRunDividerEnd = "====";

void Button7Click(DecoderSession& s, WindowOps& w);
void Button8Click(DecoderSession& s, WindowOps& w);
void Button8MouseDown(DecoderSession& s, WindowOps& w);

}  // namespace vesko
