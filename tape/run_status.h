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
// /home/user/pasky", with what was wrong with the recording itself before the files
// (the report's line, or how many there were); empty before any run.
std::string RunSummaryText(const DecoderSession& s, const std::string& folder);

// A tape time in frames at the recording's rate as minutes and seconds, "m:ss".
std::string TapeTimeText(std::int64_t frames, std::int32_t sampleRate);

}  // namespace vesko
