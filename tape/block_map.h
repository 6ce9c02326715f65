// The blocks of the recording as the loads find them: every load puts its rows into the
// window's blocks table, and the automatic run writes them to the block map
// "vesko_bloky.csv" beside its report, a pass at a time, so that a run that is stopped
// or fails still leaves the map of what it read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

inline constexpr const char* kMapFileName = "vesko_bloky.csv";
inline constexpr const char* kMapHeader =
    "block,kind,leader_frame,sync_frame,end_frame,time,leader_us,status,error_frame,name,length,files,"
    "settings,recording";
// A plain file under the map's name that is no map of this program is never replaced.
inline constexpr const char* kMapTakenText = "Soubor vesko_bloky.csv neni mapa bloku a byl by prepsan";

// After a load's ReadBlock: the rows of what it found, the blocks it passed on its way
// and then its own, into the blocks table and, during a run, into s.MapPending. `last`
// is the index of the block's last payload byte (its check byte). Returns the index in
// s.MapPending of the load's own row, or -1 when it has none there.
int RecordLoad(DecoderSession& s, WindowOps& w, bool header, std::int32_t last);

// Empties the blocks table (a new recording).
void ClearBlockTable(DecoderSession& s, WindowOps& w);

// What the run will do with the map in `folder`: true when one of this program's is there
// to add to (this user's, beginning with the header line or empty, whatever its link
// count). Throws kMapTakenText when another plain file holds the name.
bool MapCanContinue(int dir);
// Opens the map for the run in the output folder: added to (an empty one gets its header
// line), or made with its header line in it before it takes its name.
void OpenMap(DecoderSession& s, bool addTo);
// Writes the pending rows whose leader lies before `before` and drops the rest.
void FlushMap(DecoderSession& s, std::int32_t before = INT32_MAX);

// One row as the map has it, and the pieces of it.
std::string MapRow(std::int32_t number, const BlockRecord& r, std::int32_t sampleRate, const std::string& recording);
std::string CsvField(const std::string& text);
// A field as the map writes it, in UTF-8: a well-formed UTF-8 sequence stays, every other
// byte above 127 (a name from a system that does not use UTF-8) is taken as the Latin-1
// character of its value.
std::string Utf8Text(const std::string& text);
const char* StatusName(BlockStatus status);
// A position as minutes, seconds and milliseconds: "m:ss.mmm".
std::string TapeTimeMsText(std::int64_t frames, std::int32_t sampleRate);

}  // namespace vesko
