// Several copies of one tape read as one: each copy is read alone into the list of its
// blocks (see copy_reader.h), the lists are matched by the tape's order and each block's
// identity, and each block is taken from the copy that read it.
//
// - A header is known by its type, name, addresses and length (a header read with a wrong
//   check sum too), a data block by the header in front of it: copies may start and end
//   at other points, miss blocks, or hold a stretch twice (taken once).
// - A block read whole by a copy (its check sum, and with the rescue on its checks) is
//   taken; read whole by several with the same bytes, it is confirmed.
// - Two copies that read it whole with different bytes are a conflict: the program is not
//   saved as read, each version goes into poskozene/ under a name that says its copy.
// - No copy read it whole: three or more reads of its full length (a wrong check sum
//   each) are voted byte by byte, each copy counting once, and the vote counts only when
//   every byte has a majority and the voted block checks out. Otherwise the damaged
//   program keeps the bytes on which the copies that read that far agree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tape/copy_reader.h"

namespace vesko {

inline constexpr const char* kCopyText = "Kopie ";
inline constexpr const char* kConfirmedText = "Potvrzeno: ";
inline constexpr const char* kVotedText = "Hlasovano: ";
inline constexpr const char* kConflictText = "Rozpor: ";
inline constexpr const char* kStillFailedText = "Neprecteno: ";
inline constexpr const char* kDigitizeAgainText = "Zbyva digitalizovat znovu:";
inline constexpr const char* kNoSharedBlockText = " nema s kopiemi pred ni zadny spolecny blok: je to jina paska?";
inline constexpr const char* kNoBlockInAnyCopyText =
    "no block found in any copy; try the rescue, speed A, the other edge";
inline constexpr const char* kCopiesMapTakenText =
    "Soubor vesko_bloky.csv neni mapa bloku behu s kopiemi a byl by prepsan";
// The block map of a run over copies: the map's columns and the copy each row came from.
inline constexpr const char* kCopiesMapHeader =
    "block,kind,leader_frame,sync_frame,end_frame,time,leader_us,status,error_frame,name,length,files,"
    "settings,recording,copy";

// --- Choosing a block from its reads ---------------------------------------------------

enum class Chosen { Taken, Voted, Conflict, Failed };

struct BlockChoice {
  Chosen chosen = Chosen::Failed;
  int copy = -1;               // Taken: the copy it came from
  BlockStatus status = BlockStatus::Ok;  // Taken: how that copy read it
  std::vector<int> whole;      // the copies that read it whole (Taken: all with its bytes)
  std::vector<int> voters;     // Voted: the copies whose reads were voted
  std::uint8_t flag = 0;
  // Taken, Voted: the block's payload with its check byte. Failed: the bytes the copies
  // that read that far agree on (every one of them), from the first byte on.
  std::vector<std::uint8_t> bytes;
  // Failed: the first byte two reads that got that far disagree on; none when they never do.
  std::optional<std::size_t> firstDisagreement;
};

// `reads[c]` is copy c's read of one block, null when it has none.
BlockChoice ChooseBlock(const std::vector<const CopyBlock*>& reads);

// --- Matching the copies ----------------------------------------------------------------

// A program on the tape as the copies hold it: for each copy its read of the header and of
// the data block behind it (null: none).
struct MatchedProgram {
  std::vector<const CopyBlock*> header, data;
};

struct Matching {
  std::vector<MatchedProgram> programs;  // in tape order
  // The first copy that shares no block with the copies before it, though it holds known
  // blocks (another tape altogether); none when every copy shares one.
  std::optional<int> foreignCopy;
};

Matching MatchCopies(const std::vector<CopyRead>& copies);

// --- The run -------------------------------------------------------------------------------

struct CopiesRequest {
  std::vector<CopySource> copies;
  WindowValues settings;
  std::string outputDir;  // absolute; it is there
  int threads = 1;        // copies read at once
  const std::atomic<int>* stop = nullptr;
};

struct CopiesOutcome {
  // Not started: why (nothing was written). Empty for a run that went through.
  std::string refused;
  bool stopped = false;
  int saved = 0, suspect = 0, rescued = 0, voted = 0, confirmed = 0, conflicts = 0, damaged = 0;
  int failed = 0;     // blocks no copy read
  int notSaved = 0;   // programs whose files could not all be written
  // What is wrong with a copy's recording itself, or why its read ended early.
  std::vector<std::string> faults;
  std::vector<std::string> copyLines;  // what each copy gave that no other did
  // The blocks of the tape as the window's table shows them ("ok, kopie 2"); a row's frame
  // is where the first copy holds the block (the recording open in the window), else
  // where it holds the block before.
  std::vector<BlockTableRow> rows;
};

// What the window's status line says after a run over copies: "Automat (3 kopie):
// ulozeno programu 4, hlasovano 1, rozporu 0, chybnych bloku 2; soubory a
// vesko_report.txt v " (the folder follows), or why it did not run.
std::string CopiesSummaryText(const CopiesOutcome& out, std::size_t copies);

// Reads every copy (up to `threads` at once, each by a decoder of its own), matches them,
// and writes the programs, vesko_report.txt and vesko_bloky.csv into the output folder.
// Nothing is written when a copy cannot be opened, another run holds the folder, a copy is
// of another tape, or the run was stopped.
CopiesOutcome RunCopies(const CopiesRequest& request);

// How a copy is named in the report: "kopie 2 (side.wav, kanal levy)".
std::string CopyName(const CopySource& source, int index);

}  // namespace vesko
