// The status line of the automatic run: how far it is and what it has done while it
// goes, and what it did once it is over.
#pragma once

#include <string>
#include <vector>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

// "Automat: 42 % (12:34 z 30:00), ulozeno programu 3, ulozeno poskozenych 1, chybnych bloku 4":
// the failed blocks are the failed rows of the run's block map.
std::string RunProgressText(const DecoderSession& s);

// What the last run did and where its files went (`folder`), e.g. "Automat dobehl na
// konec: ulozeno programu 3, chybnych bloku 1; soubory a vesko_report.txt v
// /home/user/pasky", or for a run that found nothing "Automat dobehl na konec: no block
// found in 12.3 s of signal; zkuste Zachrana bloku, rychlost A, hrana sestupna; ...",
// with what was wrong with the recording itself before the files (the report's line, or
// how many there were); empty before any run.
std::string RunSummaryText(const DecoderSession& s, const std::string& folder);

// A run that went through a recording holding signal and found no block in it says so:
// "no block found in 12.3 s of signal" (the seconds of signal it walked, rounded up to a
// tenth); the window's summary adds what to try. Empty after any other run.
std::string NoBlockFoundText(const DecoderSession& s);

// A line of the status bar: its text and the folder at its end, which the window may
// shorten in its middle.
struct StatusLine {
  std::string text, folder;
  bool operator==(const StatusLine&) const = default;
};

// What a save of the window wrote (`written`, named from the output folder): "Ulozeno:
// GAME.hlv, GAME.dat v " and the folder they went into; empty when it wrote nothing.
StatusLine SavedStatus(const DecoderSession& s, const std::vector<std::string>& written);

// What the load indicators and the saves stand for: the results beside "Nahrej hlavicku"
// and "Nahrej zbytek", and the program the saves would write. A run's last header load,
// which finds nothing more before the recording's end, puts back what the block before it
// left, so that the window shows the last block's own result rather than a failure.
struct ShownLoad {
  std::string headerResult, dataResult;
  LoadedProgram loaded = LoadedProgram::Nothing;

  static ShownLoad Of(const DecoderSession& s, WindowOps& w);
  void PutBack(DecoderSession& s, WindowOps& w) const;
};

// True when the last load found no block at all, not even one it passed over.
bool LoadFoundNothing(const DecoderSession& s);

// A tape time in frames at the recording's rate as minutes and seconds, "m:ss".
std::string TapeTimeText(std::int64_t frames, std::int32_t sampleRate);

}  // namespace vesko
