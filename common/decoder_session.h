// The program's whole state, one object owned by the window and passed by reference
// to every routine. Value-initialising it gives the start-up state.
#pragma once

#include <array>
#include <csignal>
#include <set>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/conditioning_state.h"
#include "common/decoding_settings.h"
#include "common/report_file.h"
#include "common/safe_files.h"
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
  // After a read that gave fewer frames than the file's header promised: the frame
  // where it ended; -1 otherwise.
  std::int64_t ReadEndedAt = -1;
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

// How the last automatic run ended.
enum class RunEnd { NotStarted, Finished, Stopped, Failed };

inline constexpr int kTableRows = 10;
inline constexpr int kHeaderBytes = 101;   // indexes 0..100
inline constexpr int kDataBytes = 100001;  // indexes 0..100000

struct DecoderSession {
  std::string WavFileName;
  vesko::WavFile WavFile;
  bool WavOpen = false;
  // Why the last open failed, in the system's words where it has them.
  std::string WavOpenFailure;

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

  // What the decoder last read of the settings (see DecodingSettings).
  DecodingSettings Settings;

  bool LastBlockOk = false;
  bool ReportMode = false;
  vesko::ReportFile ReportFile;
  bool StopRequested = false;
  // The automatic run's base names: the one of the pass in progress, and those already
  // saved in this run, which a later program of the same run must not replace.
  std::string RunBaseName;
  std::set<std::string> RunSavedNames;
  // What the last automatic run did: programs saved, and blocks whose sync pulse was
  // found but which did not decode or check out.
  std::int32_t RunProgramsSaved = 0;
  std::int32_t RunBlocksFailed = 0;
  // Programs whose blocks checked out but whose files could not all be written.
  std::int32_t RunProgramsNotSaved = 0;
  RunEnd LastRunEnd = RunEnd::NotStarted;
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
