// The status line of the automatic run: how far it is and what it has done while it
// goes, and what it did once it is over.
#pragma once

#include <string>

#include "common/decoder_session.h"

namespace vesko {

// "Automat: 42 % (12:34 z 30:00), ulozeno programu 3, chybnych bloku 1"
std::string RunProgressText(const DecoderSession& s);

// What the last run did and where its files went (`folder`), e.g. "Automat dobehl na
// konec: ulozeno programu 3, chybnych bloku 1; soubory a vesko_report.txt v
// /home/user/pasky", or for a run that found nothing "Automat dobehl na konec: no block
// found in 12.3 s of signal; zkuste Zachrana bloku, rychlost A, hrana sestupna; ...";
// empty before any run.
std::string RunSummaryText(const DecoderSession& s, const std::string& folder);

// A run that went through a recording holding signal and found no block in it says so:
// "no block found in 12.3 s of signal" (the seconds of signal it walked, rounded up to a
// tenth); the window's summary adds what to try. Empty after any other run.
std::string NoBlockFoundText(const DecoderSession& s);

// A tape time in frames at the recording's rate as minutes and seconds, "m:ss".
std::string TapeTimeText(std::int64_t frames, std::int32_t sampleRate);

}  // namespace vesko
