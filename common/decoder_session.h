// The program's whole state, one object owned by the window and passed by reference
// to every routine. Value-initialising it gives the start-up state.
#pragma once

#include <array>
#include <csignal>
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
};

inline constexpr int kTableRows = 10;

// How the read of a block ended: read and checked out, a wrong check sum, a period that
// is neither bit, the recording's end, a leader without its sync pulse, read only by a
// rescue; passed over by a header load (not a header), taken for the next program's
// header where data should be, or, with the rescue on, checked out but not ending as a
// block ends.
enum class BlockStatus : std::uint8_t { Ok, Check, Bits, End, Sync, Rescued, Passed, HeaderAsData, NoEnd };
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
};

// What the header and data arrays hold for the saves: nothing read since the open, a
// header that came back ER, a good header whose data block was not loaded yet, a
// program (a good header and the data block behind it), or a good header whose data block
// came back ER.
enum class LoadedProgram { Nothing, BadHeader, HeaderOnly, Program, DamagedData };

// How the last automatic run ended.
enum class RunEnd { NotStarted, EndOfRecording, Stopped, NoProgress, Error };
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
  std::array<std::uint8_t, kDataBytes> DataBytes{};
  LoadedProgram Loaded = LoadedProgram::Nothing;

  // What the decoder last read of the settings (see DecodingSettings).
  DecodingSettings Settings;

  // The last block read: where it lies, how far it was read and how its read ended.
  BlockRead Block;
  // What the last block read passed on its way, in tape order.
  std::vector<PassedBlock> PassedBlocks;
  // While TrackBitMargin is set, byte decoding notes where the period of the last bit
  // decoded began (it ends at CurrentSample), and a bit that came close to the edge of its
  // window (see windows::kBitMargin).
  std::int32_t LastBitFrom = 0;
  bool TrackBitMargin = false;
  std::int32_t MarginBreaks = 0;
  std::int32_t MarginBreakFrame = 0;
  // While HoldMessages is set, decoding messages are kept in HeldMessages instead of being
  // reported: a read that is only an attempt says nothing until it is known to count.
  bool HoldMessages = false;
  std::vector<std::string> HeldMessages;
  // The leader search gives up once it has walked past this frame, as at the end of the
  // recording: a rescue's attempt need not look further than where a block could count.
  std::int32_t SearchLimit = INT32_MAX;
  std::uint64_t OverlaySerial = 0;
  RescueRecord LastRescue;
  // A block that no read could read whole, as an attempt of the rescue left it rather than
  // the window's settings: what that attempt changed (the block map says so).
  std::optional<SettingsChange> KeptAttempt;

  // The block the last load read (found: false when it found none), for the saves of a
  // damaged program; the blocks table of the recording, in tape order, with the frame
  // each row is known by.
  bool LastBlockFound = false;
  BlockRecord LastBlock;
  std::vector<std::int32_t> BlockTableKeys;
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
  // Of the programs saved, those with a block that only a rescue read.
  std::int32_t RunProgramsRescued = 0;
  bool RunProgramRescued = false;  // the pass in progress
  // Programs whose blocks checked out but whose files could not all be written.
  std::int32_t RunProgramsNotSaved = 0;
  // What the last automatic run said of the recording itself: a stretch that does not
  // decode, an end before its header's; each a line of its report.
  std::vector<std::string> RunRecordingFaults;
  // Programs whose header was read and whose data was not, kept as damaged files.
  std::int32_t RunProgramsDamaged = 0;
  std::vector<std::string> RunDamagedFiles;  // of the last one kept
  RunEnd LastRunEnd = RunEnd::NotStarted;
  // Where a run that was stopped left off (-1: none) and the folder of its report: a
  // run from there on the same recording continues it, report and names alike.
  std::int32_t StoppedRunAt = -1;
  std::string StoppedRunFolder;
  // The frame from which the run took nothing yet: where a stopped run goes on.
  std::int32_t RunResumeFrame = 0;
  // The run's hold on its output folder, from the report's creation to its close.
  FolderLock RunFolder;
  // A request from outside the window (a signal handler's flag): 1 asks the run to stop
  // at the next frame window read while no program is in progress (else after it),
  // 2 at the next frame window whatever is in progress. Null: nothing asks.
  const volatile std::sig_atomic_t* StopSignal = nullptr;
  // Set from a good header to the end of its pass.
  bool RunProgramInProgress = false;
};

}  // namespace vesko
