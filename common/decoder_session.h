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
#include "common/settings_overlay.h"
#include "common/wav_file.h"

namespace vesko {

// What the summary and the reader take from the recording. The values are the
// recording's own; samples are read through the window below on the signed 16-bit scale.
struct WavHeader {
  std::int64_t FileSize = 0;       // shown as the file's length
  std::uint16_t Channels = 0;
  std::int32_t SampleRate = 0;     // frames per second
  std::int32_t ByteRate = 0;
  std::uint16_t BlockAlign = 0;    // bytes per frame in the file
  std::uint16_t BitsPerSample = 0;
  std::int64_t DataSize = 0;       // bytes of sample data
  std::int64_t Frames = 0;         // whole frames that can be read
  // The frames the file's header says it holds: more than Frames when a WAV or AIFF file
  // ends before its data chunk does.
  std::int64_t DeclaredFrames = 0;
};

// Frames of the recording that the file does not give: a stretch that does not decode
// (damage in a compressed file), or everything from where the file stops giving frames
// to the end its header says (`tail`). Silence stands in for them, and the run says so.
struct LostStretch {
  std::int32_t from = 0;  // the first frame lost
  std::int32_t to = 0;    // the first frame behind the stretch
  bool tail = false;
  std::string reason;     // the decoder's, empty when it gave none
};

// The one sample window: 4,000,000 bytes, reserved with the session, never reallocated.
// It holds whole frames, every channel, already converted to signed 16-bit values.
inline constexpr std::int32_t kWindowBytes = 4'000'000;
inline constexpr std::int32_t kWindowSamples = kWindowBytes / 2;

inline constexpr std::int32_t kFloatScratchSamples = 65536;

struct WavWindow {
  std::array<std::int16_t, kWindowSamples> WindowBuffer{};
  // Floating-point recordings pass through here on their way to the 16-bit scale.
  std::array<float, kFloatScratchSamples> FloatScratch{};
  bool FloatData = false;
  std::int32_t WindowSize = 0;       // frames in a full window
  std::int32_t FullWindowCount = 0;
  std::int32_t TailFrames = 0;       // frames after the last full window
  std::int32_t WindowFirst = -1;     // first and last frame held; -1 when empty
  std::int32_t WindowLast = -1;
  // What the reads so far found lost, in frame order.
  std::vector<LostStretch> Lost;
};

struct PeriodDetectorState {
  std::int32_t PrevValue = 0;
  std::int32_t CurValue = 0;
  std::int32_t CrossingPos = 0;
  std::int32_t LastCrossing = 0;
  std::int32_t RiseStep = 0;
  std::int32_t RiseValue = 0;
  std::int32_t RisePos = 0;
  std::int32_t FallStep = 0;
  std::int32_t FallValue = 0;
  std::int32_t FallPos = 0;
  double LastMaximum = 0.0;
  double LastMinimum = 0.0;
  bool AwaitingMinimum = false;
};

// Reference periods in seconds.
struct PeriodSet {
  double Leader = 0.0;
  double Sync = 0.0;
  double Zero = 0.0;
  double One = 0.0;
  bool operator==(const PeriodSet&) const = default;
};

// The block the last rescue read: from the frame its load began to where it ended, the
// settings that read it and the serial of their overlay.
struct RescueRecord {
  bool valid = false;
  std::int32_t from = 0;
  std::int32_t to = 0;
  SettingsChange change;
  std::uint64_t serial = 0;
  // The layout and the speed-A calibration the read left.
  bool shortHeader = false;
  PeriodSet autoPeriods;
  // Where the window's own settings failed on the block.
  std::int32_t windowError = -1;
};

// How a block of the blocks table was read, for the signal view: the frames its load
// walked, the change of the rescue that read it or read most of it (none: the window's
// settings) with its overlay's serial, the layout and speed-A calibration it was read
// with, and where the window's settings failed on it (-1: they did not).
struct BlockReading {
  std::int32_t from = 0, to = 0;
  std::optional<SettingsChange> change;
  bool rescued = false;  // the change read it whole; else it read most of a failed block
  std::uint64_t serial = 0;
  bool shortHeader = false;
  PeriodSet autoPeriods;
  std::int32_t errorFrame = -1;
};

inline constexpr int kTableRows = 10;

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

// How the read of a block ended: read and checked out, a wrong check sum, a period that
// is neither bit, the recording's end, a leader without its sync pulse, read only by a
// rescue; passed over by a header load (not a header), taken for the next program's
// header where data should be, or, with the rescue on, read and checked out by the
// window's settings and kept as they read it, though the rescue's checks found it suspect
// and none of its attempts read it on their evidence; found where data should be but
// lying behind another program's lost blocks; or, with the rescue on, a suspect block
// (or one behind a suspect header) of a program that rests on a rescue, which the rescue
// off would not have saved: not taken.
enum class BlockStatus : std::uint8_t { Ok, Check, Bits, End, Sync, Rescued, Passed, HeaderAsData, Suspect, Foreign, Refused };
// What a block was read as: unknown before its flag byte is read.
enum class BlockKind : std::uint8_t { Unknown, Header, Data };

// A block a load found on its way and did not read: a leader without its sync, or a
// block a header load passed over.
struct PassedBlock {
  BlockKind kind = BlockKind::Unknown;
  BlockStatus status = BlockStatus::Sync;
  std::int32_t leaderFrame = 0;
  std::int32_t syncFrame = -1;  // -1: none found
  std::int32_t endFrame = 0;    // where reading it stopped
  double leaderPeriod = 0.0;    // seconds, the mean of the leader's accepted run
};

struct BlockRead {
  // Where the last leader search found its block: the first frame of the run of leader
  // periods it accepted, and the frame after the sync pulse.
  std::int32_t leaderFrame = 0;
  std::int32_t syncFrame = 0;
  // It found its sync and was not passed over (as a header load passes over what is not
  // a header): it was read, or failed, there.
  bool found = false;
  std::int64_t bytesRead = 0;  // of its payload, before it failed or ended
  // Of the block found: what it was read as, how its read ended, the frame where it
  // failed (-1: it did not), where the read stopped, and the mean period of its leader's
  // accepted run (seconds).
  BlockKind kind = BlockKind::Unknown;
  BlockStatus status = BlockStatus::Ok;
  std::int32_t errorFrame = -1;
  std::int32_t endFrame = 0;
  double leaderPeriod = 0.0;
  // Its flag byte as read (0 before one was), which its check sum covers.
  std::uint8_t flag = 0;
  // The evidence of its bits, where their margins are tracked (TrackBitMargin): where the
  // period of the last bit decoded began (it ends at CurrentSample), how many bits came
  // closer to the edge of their window than windows::kBitMargin, and where the last of
  // them ended.
  std::int32_t lastBitFrom = 0;
  std::int32_t marginBreaks = 0;
  std::int32_t marginBreakFrame = 0;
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

struct DecoderSession {
  std::string WavFileName;
  // The folder every file the program writes goes into, held open (its path absolute):
  // the recording's folder after an open, or the one vesko-auto was given. Names are
  // taken inside it, a folder typed into the name field too; the process's current
  // directory plays no part.
  vesko::Folder OutputFolder;
  vesko::WavFile WavFile;
  bool WavOpen = false;

  vesko::WavHeader WavHeader;
  vesko::WavWindow WavWindow;
  std::int32_t SampleCount = 0;
  std::int32_t CurrentSample = 0;

  PeriodDetectorState PeriodDetector;
  ConditionerState Conditioner;
  std::array<PeriodSet, kTableRows> AnalogTable{};
  std::array<PeriodSet, kTableRows> TurboTable{};
  PeriodSet AutoPeriods;
  bool ShortHeader = false;

  std::array<std::uint8_t, kHeaderBytes> HeaderBytes{};
  // The layout the header load that filled HeaderBytes read them in (short: true), which
  // the program's fields are taken in: at speed "A" a data block's leader can switch
  // ShortHeader for its own read, and that moves no field of the header read before it.
  // None until a header load reads: the layout in force stands for it.
  std::optional<bool> HeaderShort;
  std::array<std::uint8_t, kDataBytes> DataBytes{};
  LoadedProgram Loaded = LoadedProgram::Nothing;

  // What the decoder last read of the settings (see DecodingSettings).
  DecodingSettings Settings;

  // The last block read: where it lies, how far it was read and how its read ended.
  BlockRead Block;
  // What the last block read passed on its way, in tape order.
  std::vector<PassedBlock> PassedBlocks;
  // While TrackBitMargin is set, byte decoding notes the evidence of the block's bits in
  // Block (the rescue's reads ask for it; the plain read does without the cost).
  bool TrackBitMargin = false;
  // While HoldMessages is set, decoding messages are kept in HeldMessages instead of being
  // reported: a read that is only an attempt says nothing until it is known to count.
  bool HoldMessages = false;
  std::vector<std::string> HeldMessages;
  // The leader search gives up once it has walked past this frame, as at the end of the
  // recording: a rescue's attempt need not look further than where a block could count.
  std::int32_t SearchLimit = INT32_MAX;
  std::uint64_t OverlaySerial = 0;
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

  // The block the last load read (found: false when it found none), for the saves of a
  // damaged program; the blocks table of the recording, in tape order, with the frame
  // each row is known by.
  bool LastBlockFound = false;
  BlockRecord LastBlock;
  std::vector<std::int32_t> BlockTableKeys;
  std::vector<BlockReading> BlockReadings;  // of each row, beside its key
  // The automatic run's block map: the rows not yet written (those of the pass in
  // progress), the file, and the number of the last row of the run.
  std::vector<BlockRecord> MapPending;
  vesko::ReportFile MapFile;
  std::int32_t MapBlockNumber = 0;
  int LastMapRow = -1;  // the last load's own row in MapPending; -1: none

  bool LastBlockOk = false;
  bool ReportMode = false;
  vesko::ReportFile ReportFile;
  bool StopRequested = false;
  // The automatic run's base names: the one of the pass in progress, and those already
  // saved in this run, which a later program of the same run must not replace.
  std::string RunBaseName;
  std::set<std::string> RunSavedNames;
  // The base names this run gave damaged programs (a folder of their own).
  std::set<std::string> RunDamagedNames;
  // What the last automatic run did: programs saved, and blocks whose sync pulse was
  // found but which did not decode or check out.
  std::int32_t RunProgramsSaved = 0;
  std::int32_t RunBlocksFailed = 0;
  // The rows of the run's block map that are no block read (a block passed over, a
  // leader without its sync included): what the window and vesko-auto call failed.
  std::int32_t RunFailedRows = 0;
  // Of the programs saved, those with a block that only a rescue read.
  std::int32_t RunProgramsRescued = 0;
  bool RunProgramRescued = false;  // the pass in progress
  // Of the programs saved, those with a block that stands as the window's settings read
  // it though the rescue found it suspect.
  std::int32_t RunProgramsSuspect = 0;
  bool RunProgramSuspect = false;  // the pass in progress
  // Programs whose blocks checked out but whose files could not all be written.
  std::int32_t RunProgramsNotSaved = 0;
  // What the last automatic run said of the recording itself: a stretch that does not
  // decode, an end before its header's; each a line of its report.
  std::vector<std::string> RunRecordingFaults;
  // Programs whose header was read and whose data was not, kept as damaged files.
  std::int32_t RunProgramsDamaged = 0;
  std::vector<std::string> RunDamagedFiles;  // of the last one kept
  RunEnd LastRunEnd = RunEnd::NotStarted;
  // Where the run began (a run taken up again: where its first part began), and what it
  // says when it found nothing.
  std::int32_t RunStartFrame = 0;
  std::optional<NothingFound> RunNothingFound;
  // Where a run that was stopped left off (-1: none) and the folder of its report: a
  // run from there on the same recording continues it, report and names alike.
  std::int32_t StoppedRunAt = -1;
  std::string StoppedRunFolder;
  // The frame from which the run took nothing yet: where a stopped run goes on.
  std::int32_t RunResumeFrame = 0;
  // The run's hold on its output folder, from the report's creation to its close.
  FolderLock RunFolder;
  // A request from outside the window (a signal handler's flag, which any thread may
  // set): 1 asks the run to stop at the next frame window read while no program is in
  // progress (else after it), 2 at the next frame window whatever is in progress. Null:
  // nothing asks.
  const std::atomic<int>* StopSignal = nullptr;
  // Set from a good header to the end of its pass.
  bool RunProgramInProgress = false;
};

// The parts of the session that belong to the recording open, each with its reset.
// Opening a recording resets them all: nothing read from one recording may show in the
// next one's fields, report or map, be saved under it, or set how it is read.

// The program buffer: the header and data arrays, what they hold for the saves, and
// whether the last load read its block. (The layout, ShortHeader, is left as the last
// load chose it: every header load chooses it anew from the format, and the signal view
// marks periods with it meanwhile.)
inline void ResetProgramBuffer(DecoderSession& s) {
  s.HeaderBytes.fill(0);
  s.DataBytes.fill(0);
  s.Loaded = LoadedProgram::Nothing;
  s.LastBlockOk = false;
}

// What the decoder learnt while it read: the timing speed "A" measured from the last
// leader, the conditioning's filters, the last block read and what it passed, the last
// rescue and the attempt kept.
inline void ResetDecoding(DecoderSession& s) {
  s.AutoPeriods = {};
  s.Conditioner.Restart();
  s.Block = {};
  s.PassedBlocks.clear();
  s.LastRescue = {};
  s.KeptAttempt.reset();
  s.Trailer.Reset();
  s.LastRescueChange.reset();
  s.RescueRejections.clear();
}

// The blocks table's keys and the last load's own row (the window's rows are cleared
// with them).
inline void ResetBlockTable(DecoderSession& s) {
  s.BlockTableKeys.clear();
  s.BlockReadings.clear();
  s.LastBlockFound = false;
  s.LastBlock = {};
  s.LastMapRow = -1;
}

// What the automatic runs on the recording left: where a stopped one goes on, the names
// it gave, its counts and how the last one ended.
inline void ResetRunState(DecoderSession& s) {
  s.StoppedRunAt = -1;
  s.StoppedRunFolder.clear();
  s.RunResumeFrame = 0;
  s.RunBaseName.clear();
  s.RunSavedNames.clear();
  s.RunDamagedNames.clear();
  s.RunDamagedFiles.clear();
  s.RunProgramsSaved = 0;
  s.RunBlocksFailed = 0;
  s.RunProgramsRescued = 0;
  s.RunProgramRescued = false;
  s.RunProgramsSuspect = 0;
  s.RunFailedRows = 0;
  s.RunProgramSuspect = false;
  s.RunProgramsNotSaved = 0;
  s.RunProgramsDamaged = 0;
  s.MapBlockNumber = 0;
  s.LastRunEnd = RunEnd::NotStarted;
  s.RunStartFrame = 0;
  s.RunNothingFound.reset();
  s.RunProgramInProgress = false;
}

}  // namespace vesko
