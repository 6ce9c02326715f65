// The program's whole state, one object owned by the window and passed by reference
// to every routine. Value-initialising it gives the start-up state.
#pragma once

#include <array>
#include <atomic>
#include <set>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "signal/conditioning.h"
#include "common/decoding_settings.h"
#include "common/report_file.h"
#include "common/safe_files.h"
#include "common/decoding_settings.h"
#include "common/recording.h"
#include "decoder/tape_decoder.h"
#include "tape/tone_stretches.h"

namespace vesko {

// The block the last rescue read: from the frame its load began to where it ended, and
// the change of the settings that read it.
struct RescueRecord {
  bool valid = false;
  std::int32_t from = 0;
  std::int32_t to = 0;
  SettingsChange change;
  // The layout and the speed-A calibration the read left.
  bool shortHeader = false;
  PeriodSet autoPeriods;
  // Where the window's own settings failed on the block.
  std::int32_t windowError = -1;
};

// How a block of the blocks table was read, for the signal view: the frames its load
// walked, the change of the rescue that read it or read most of it (none: the window's
// settings), the layout and speed-A calibration it was read
// with, and where the window's settings failed on it (-1: they did not).
struct BlockReading {
  std::int32_t from = 0, to = 0;
  std::optional<SettingsChange> change;
  bool rescued = false;  // the change read it whole; else it read most of a failed block
  bool shortHeader = false;
  PeriodSet autoPeriods;
  std::int32_t errorFrame = -1;
};

// What a tape's saver leaves behind its blocks, learned from the blocks read with every
// bit but the last well inside its window: how many whole bit cycles follow a check byte
// before rest, a leader tone or anything no bit is. Savers differ (none, one closing
// cycle, a few), so no count but none is assumed. Each way of measuring periods has its
// own counts: the falling edge takes half of a closing cycle into a block's last bit. A
// read may see fewer of a trailer's cycles than there are (a quiet one, a conditioning
// step's threshold), but one more than the tape leaves is a real bit the block did not
// read: what a split period inside it leaves behind.
struct TapeTrailer {
  static constexpr int kMaxBits = 24;  // counted no further: a tone of bits, no trailer
  static constexpr int kMethods = 3;   // PeriodMethod's values
  // Blocks with nothing behind them after which a tape is known to leave nothing.
  static constexpr int kRestBlocks = 4;
  std::array<std::array<std::int32_t, kMaxBits + 1>, kMethods> seen{};

  void Reset() { *this = {}; }
  // A block read by `method` with `bits` bit cycles behind it ends as the tape's blocks
  // end: none, or no more than two blocks showed, or, for a block read with its margins
  // kept (`wellRead`), no more than one showed. Until a block showed any and a few showed
  // none, a block read so well teaches itself.
  bool Ends(PeriodMethod method, int bits, bool wellRead) const {
    return bits == 0 || bits <= Most(method, 2) || (wellRead && (bits <= Most(method, 1) || Learning(method)));
  }
  void Learn(PeriodMethod method, int bits) { ++seen[static_cast<std::size_t>(method)][static_cast<std::size_t>(bits)]; }

 private:
  // The most bits behind that at least `blocks` blocks showed; 0 for none.
  int Most(PeriodMethod method, int blocks) const {
    const auto& s = seen[static_cast<std::size_t>(method)];
    for (int k = kMaxBits; k > 0; --k)
      if (s[static_cast<std::size_t>(k)] >= blocks) return k;
    return 0;
  }
  bool Learning(PeriodMethod method) const {
    return Most(method, 1) == 0 && seen[static_cast<std::size_t>(method)][0] < kRestBlocks;
  }
};

// What the header and data arrays hold for the saves: nothing read since the open, a
// header that came back ER, a good header whose data block was not loaded yet, a
// program (a good header and the data block behind it), or a good header whose data block
// came back ER.
enum class LoadedProgram { Nothing, BadHeader, HeaderOnly, Program, DamagedData };

// How the last automatic run ended.
enum class RunEnd { NotStarted, EndOfRecording, Stopped, NoProgress, Error };

// A run that went through to the end of a recording holding signal and found no block in
// it: how much of what it walked held signal, and what of its settings to change.
struct NothingFound {
  std::int64_t signalFrames = 0;
  bool tryRescue = false;  // the rescue was off
  bool trySpeedA = false;  // a fixed speed was set
  PeriodMethod otherEdge = PeriodMethod::Falling;
};
// A row of the block map: a block a load found, where it lies, how its read ended, and
// what became of it.
struct BlockRecord {
  BlockKind kind = BlockKind::Unknown;
  BlockStatus status = BlockStatus::Ok;
  std::int32_t leaderFrame = 0;
  std::int32_t syncFrame = -1;   // -1: no sync found
  std::int32_t endFrame = 0;     // where its read stopped
  std::int32_t errorFrame = -1;  // where its read failed; -1: it did not
  double leaderPeriod = 0.0;     // seconds
  std::int64_t length = 0;       // bytes read, its check byte not counted
  std::string name;              // the program's name as read
  std::string settings;          // what read it
  std::vector<std::string> files;  // written for it, with their folder when not the output folder
};

inline constexpr int kHeaderBytes = 101;   // indexes 0..100
inline constexpr int kDataBytes = 100001;  // indexes 0..100000

// The parts of the session that belong to the recording open, each with its reset.
// Opening a recording resets them all: nothing read from one recording may show in the
// next one's fields, report or map, be saved under it, or set how it is read.

// The program buffer: the header and data arrays, what they hold for the saves, and
// whether the last load read its block.
struct ProgramBuffer {
  std::array<std::uint8_t, kHeaderBytes> HeaderBytes{};
  // The layout the header load that filled HeaderBytes read them in (short: true), which
  // the program's fields are taken in: at speed "A" a data block's leader can switch
  // ShortHeader for its own read, and that moves no field of the header read before it.
  // None until a header load reads: the layout in force stands for it.
  std::optional<bool> HeaderShort;
  std::array<std::uint8_t, kDataBytes> DataBytes{};
  LoadedProgram Loaded = LoadedProgram::Nothing;
  bool LastBlockOk = false;
  void Reset() { *this = {}; }
};

// What the rescue learnt of the recording: the last block it read and the change that
// read it (tried first for the next), the tape's trailer, what it refused of the last
// block's attempts, and the attempt a failed block was kept as.
struct RescueMemory {
  // The rescue's attempts read so far on the recording.
  std::uint64_t AttemptsMade = 0;
  // Where the recording holds a tone, as far as the attempts looked.
  ToneMap Tones;
  RescueRecord LastRescue;
  // The trailer of the recording open, as its blocks taught it.
  TapeTrailer Trailer;
  // The change of the rescue that read a block last, tried first for the next one.
  std::optional<SettingsChange> LastRescueChange;
  // What the rescue refused of the last block's attempts, by check, for the block map.
  std::string RescueRejections;
  // A block that no read could read whole, as an attempt of the rescue left it rather than
  // the window's settings: what that attempt changed (the block map says so).
  std::optional<SettingsChange> KeptAttempt;
  void Reset() { *this = {}; }
};

// The blocks of the recording as the window's loads found them: the last block read and
// what it passed, the last load's row, and the blocks table.
struct BlockTable {
  // The last block the window's loads read: where it lies, how far it was read and how
  // its read ended, and what it passed on its way, in tape order.
  BlockRead Block;
  std::vector<PassedBlock> PassedBlocks;
  // Where the rescue kept fewer bytes of the last block than the window's own settings
  // read (a damaged program keeps only what its reads agree on), what they read: a copy of
  // the tape votes with its own settings' read of a block. Empty otherwise.
  std::vector<std::uint8_t> WindowBytes;
  // The block the last load read (found: false when it found none), for the saves of a
  // damaged program; the blocks table of the recording, in tape order, with the frame
  // each row is known by.
  bool LastBlockFound = false;
  BlockRecord LastBlock;
  std::vector<std::int32_t> BlockTableKeys;
  std::vector<BlockReading> BlockReadings;  // of each row, beside its key
  int LastMapRow = -1;  // the last load's own row in MapPending; -1: none
  void Reset() { *this = {}; }
};

// What the automatic runs on the recording left: where a stopped one goes on, the names
// it gave, its counts and how the last one ended.
struct RunState {
  // The automatic run's base names: the one of the pass in progress, and those already
  // saved in this run, which a later program of the same run must not replace.
  std::string BaseName;
  std::set<std::string> SavedNames;
  // The base names this run gave damaged programs (a folder of their own).
  std::set<std::string> DamagedNames;
  // What the last automatic run did: programs saved, and blocks whose sync pulse was
  // found but which did not decode or check out.
  std::int32_t ProgramsSaved = 0;
  std::int32_t BlocksFailed = 0;
  // The rows of the run's block map that are no block read (a block passed over, a
  // leader without its sync included): what the window and vesko-auto call failed.
  std::int32_t FailedRows = 0;
  // Of the programs saved, those with a block that only a rescue read.
  std::int32_t ProgramsRescued = 0;
  bool ProgramRescued = false;  // the pass in progress
  // Of the programs saved, those with a block that stands as the window's settings read
  // it though the rescue found it suspect.
  std::int32_t ProgramsSuspect = 0;
  bool ProgramSuspect = false;  // the pass in progress
  // Programs whose blocks checked out but whose files could not all be written.
  std::int32_t ProgramsNotSaved = 0;
  // What the last automatic run said of the recording itself: a stretch that does not
  // decode, an end before its header's; each a line of its report.
  std::vector<std::string> RecordingFaults;
  // Programs whose header was read and whose data was not, kept as damaged files.
  std::int32_t ProgramsDamaged = 0;
  std::vector<std::string> DamagedFiles;  // of the last one kept
  RunEnd LastEnd = RunEnd::NotStarted;
  // Where the run began (a run taken up again: where its first part began), and what it
  // says when it found nothing.
  std::int32_t StartFrame = 0;
  std::optional<NothingFound> FoundNothing;
  // Where a run that was stopped left off (-1: none) and the folder of its report: a
  // run from there on the same recording continues it, report and names alike.
  std::int32_t StoppedAt = -1;
  std::string StoppedFolder;
  // The frame from which the run took nothing yet: where a stopped run goes on.
  std::int32_t ResumeFrame = 0;
  std::int32_t MapBlockNumber = 0;
  // Set from a good header to the end of its pass.
  // Set from a good header to the end of its pass.
  bool ProgramInProgress = false;
  void Reset() { *this = {}; }
};

struct DecoderSession {
  std::string WavFileName;
  // The folder every file the program writes goes into, held open (its path absolute):
  // the recording's folder after an open, or the one vesko-auto was given. Names are
  // taken inside it, a folder typed into the name field too; the process's current
  // directory plays no part.
  vesko::Folder OutputFolder;
  // The recording open, and whether the window shows one.
  vesko::Recording Rec;
  bool WavOpen = false;
  // The window's decoder of it: where the walk stands, what it learnt on its way.
  TapeDecoder Decoder{Rec};
  ProgramBuffer Program;
  RescueMemory Rescue;
  BlockTable Table;
  RunState Run;


  // What was last read of the window's settings (see DecodingSettings).
  DecodingSettings Settings;


  // The automatic run's block map: the rows not yet written (those of the pass in
  // progress), the file, and the number of the last row of the run.
  std::vector<BlockRecord> MapPending;
  vesko::ReportFile MapFile;

  bool ReportMode = false;
  vesko::ReportFile ReportFile;
  bool StopRequested = false;
  // The run's hold on its output folder, from the report's creation to its close.
  FolderLock RunFolder;
};

// Everything the open recording left: the decoder's learning, the program, the rescue's
// memory, the blocks table and the runs.
inline void ResetForRecording(DecoderSession& s) {
  s.Decoder.AutoPeriods = {};
  s.Decoder.Conditioner.Restart();
  s.Program.Reset();
  s.Rescue.Reset();
  s.Table.Reset();
  s.Run.Reset();
  s.Rec.Stop.programInProgress = false;
}

}  // namespace vesko
