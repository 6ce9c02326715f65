// The automatic run and its report.
#include "tape/automat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/decoding_settings.h"
#include "common/errors.h"
#include "common/report.h"
#include "common/safe_files.h"
#include "common/settings.h"
#include "decoder/timing.h"
#include "tape/block_map.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/output_files.h"
#include "tape/run_status.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {

constexpr const char* kPassPrefix = "od   ";
constexpr const char* kFieldSeparator = "  ";
// A recording holds signal where a sample of any channel lies beyond this either side of
// zero: within it lies digital silence (a recording of zeros, or of their dither).
constexpr std::int32_t kDigitalSilence = 1;
// Signal is counted in stretches of this many seconds: a stretch with any frame of signal
// counts whole.
constexpr double kSignalStretchSeconds = 0.01;

// A program of this run never replaces the files of an earlier one: a base name already
// saved in the run gets a number at its end, within the eight characters.
std::string UniqueBaseName(const DecoderSession& s, const std::string& base) {
  if (!s.Run.SavedNames.contains(base)) return base;
  for (int n = 2;; ++n) {
    const std::string candidate = NumberedBaseName(base, n);
    if (!s.Run.SavedNames.contains(candidate)) return candidate;
  }
}

void Pass(DecoderSession& s, WindowOps& w) {
  s.ReportFile.WriteLine(kPassPrefix + DecimalText(s.Decoder.CurrentSample));

  // Cleared, not set, before the header load: a load that reads nothing (no recording,
  // a refused format letter) must not let the old arrays be saved as a program.
  s.Program.LastBlockOk = false;
  s.Run.ProgramRescued = false;
  s.Run.ProgramSuspect = false;
  s.Table.LastBlockFound = false;
  const ShownLoad before = ShownLoad::Of(s, w);
  Button2Click(s, w);
  // Nothing more on the tape: the window goes on showing the last block's result.
  if (LoadFoundNothing(s)) before.PutBack(s, w);
  const int headerRow = s.Table.LastMapRow;
  const bool keepDamaged = DecodingSettings::Current(s.Settings, w).KeepDamaged();
  // "Ulozit poskozene": what was read of a program that failed is kept apart, said right
  // after the failed block's own messages; the map's rows name the files, the header's
  // the .hlv, the data block's the .dat.
  const auto keep = [&](bool headerOnly, int dataRow) {
    if (!SaveDamaged(s, w, headerOnly)) {
      ++s.Run.ProgramsNotSaved;
      return;
    }
    ++s.Run.ProgramsDamaged;
    const std::vector<std::string>& files = s.Run.DamagedFiles;
    if (headerRow >= 0) s.MapPending[static_cast<std::size_t>(headerRow)].files = {files.front()};
    if (dataRow >= 0 && files.size() > 1) s.MapPending[static_cast<std::size_t>(dataRow)].files = {files.back()};
  };
  if (!s.Program.LastBlockOk && keepDamaged && DamagedHeaderKept(s)) keep(true, -1);

  // A header that failed saves nothing, so its line shows the plain name.
  const std::string base = RunFileBase(w.Text(Control::Edit1));
  s.Run.BaseName = s.Program.LastBlockOk ? UniqueBaseName(s, base) : base;
  s.ReportFile.WriteLine(s.Run.BaseName + kFieldSeparator + w.Text(Control::Edit2) + kFieldSeparator +
                         w.Text(Control::Edit3) + kFieldSeparator + w.Text(Control::Edit4) +
                         kFieldSeparator + w.Text(Control::Edit5) + kFieldSeparator +
                         w.Text(Control::Edit1));
  if (!s.Program.LastBlockOk) return;
  s.Run.ProgramInProgress = s.Rec.Stop.programInProgress = true;
  Button5Click(s, w);
  const int dataRow = s.Table.LastMapRow;
  if (!s.Program.LastBlockOk) {
    if (keepDamaged) keep(false, dataRow);
    return;
  }
  if (!SaveProgram(s, w)) {
    ++s.Run.ProgramsNotSaved;
    return;
  }
  const std::string& name = s.Run.BaseName;
  if (headerRow >= 0) s.MapPending[static_cast<std::size_t>(headerRow)].files = {name + ".xex", name + ".hlv"};
  if (dataRow >= 0) s.MapPending[static_cast<std::size_t>(dataRow)].files = {name + ".xex", name + ".dat"};
  s.Run.SavedNames.insert(s.Run.BaseName);
  ++s.Run.ProgramsSaved;
  if (s.Run.ProgramRescued) ++s.Run.ProgramsRescued;
  if (s.Run.ProgramSuspect) ++s.Run.ProgramsSuspect;
}

// The frames of [from, to) in stretches that hold signal, every channel looked at. The
// run has read all of it already: a window that no longer reads ends the count there, and
// a stop asked for now finds the run done.
std::int64_t FramesOfSignal(DecoderSession& s, std::int32_t from, std::int32_t to) {
  const WavWindow& win = s.Rec.Window;
  const std::int32_t channels = s.Rec.Header.Channels;
  const std::int64_t stretch =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(kSignalStretchSeconds * s.Rec.Header.SampleRate));
  std::int64_t frames = 0;
  for (std::int32_t first = from; first < to;) {
    const auto end = static_cast<std::int32_t>(std::min<std::int64_t>(to, first + stretch));
    bool signal = false;
    for (std::int32_t f = first; f < end && !signal;) {
      if ((f < win.WindowFirst || f > win.WindowLast) && !LoadWindow(s.Rec, f)) return frames;
      const std::int32_t held = std::min(end, win.WindowLast + 1);
      const std::int16_t* sample = win.WindowBuffer.data() + static_cast<std::ptrdiff_t>(f - win.WindowFirst) * channels;
      const std::int16_t* last = sample + static_cast<std::ptrdiff_t>(held - f) * channels;
      signal = std::any_of(sample, last, [](std::int16_t v) { return v > kDigitalSilence || v < -kDigitalSilence; });
      f = held;
    }
    if (signal) frames += end - first;
    first = end;
  }
  return frames;
}

// A run that went to the end and found no block at all: over digital silence there was
// nothing to find; over signal (hiss alone, a tape read at another speed) it says so, with
// what to try.
std::optional<NothingFound> WhatNothingFoundSays(DecoderSession& s, WindowOps& w) {
  if (s.Run.MapBlockNumber > 0) return std::nullopt;
  const std::int64_t frames = FramesOfSignal(s, s.Run.StartFrame, s.Rec.SampleCount);
  if (frames == 0) return std::nullopt;
  const DecodingSettings& settings = DecodingSettings::Current(s.Settings, w);
  return NothingFound{frames, !settings.Rescue(), !settings.SpeedIsAuto(),
                      settings.Method() == PeriodMethod::Rising ? PeriodMethod::Falling : PeriodMethod::Rising};
}

}  // namespace

// Read once before anything is written: a run that cannot start leaves the report of
// the last run as it was.
bool CheckRunSettings(DecoderSession& s, WindowOps& w) {
  const DecodingSettings& settings = DecodingSettings::Current(s.Settings, w);
  if (!settings.FormatIsKnown()) {
    w.ShowMessage(kBadFormatText);
    return false;
  }
  settings.MinPulse();
  if (settings.Hysteresis() && !settings.HysteresisThresholdIsAuto()) settings.HysteresisThreshold();
  // The layout the header load takes for this format and speed.
  const std::string& speed = settings.SpeedText();
  const bool shortHeader = s.Decoder.ShortHeader;
  s.Decoder.ShortHeader = settings.FormatText() == "R" || speed == "1" || speed == "0";
  try {
    SelectPeriodSet(s, w);
  } catch (...) {
    s.Decoder.ShortHeader = shortHeader;
    throw;
  }
  s.Decoder.ShortHeader = shortHeader;
  if (s.WavOpen && LenientInt(w.Text(Control::Edit7)) < 0) throw ReaderFault(kReaderFaultText);
  return true;
}

namespace {

// What the start of a run found: whether the report held lines already, and the lines
// for the programs a killed run left half saved.
struct ReportStart {
  bool earlier = false;
  std::vector<std::string> halfSaved;
};

// The folder is taken for the run and the report opened in it: an earlier report is
// added to, never replaced; stale temporaries of this user's killed runs go.
ReportStart StartReport(DecoderSession& s) {
  const Folder& folder = s.OutputFolder;
  if (!s.RunFolder.Take(folder)) {
    const int err = errno;
    if (err == EWOULDBLOCK) throw ActionError(kFolderInUseText + folder.Path());
    throw ActionError(FileErrorText(err));
  }
  try {
    const int dir = folder.Fd();
    if (NameIsFile(dir, kReportFileName, IdOfDescriptor(s.Rec.File.fd_))) throw ActionError(kReportIsRecordingText);
    const bool mapAddTo = MapCanContinue(dir);
    // A plain file is an earlier report, continued with every byte of it kept; one of
    // another user is not the run's to write. Anything else standing under its name (a
    // link planted in a shared folder, say) is replaced, never written through.
    struct stat st {};
    ReportStart start;
    const bool plain = ::fstatat(dir, kReportFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (plain && st.st_uid != ::geteuid()) throw ActionError(kReportOfAnotherUserText);
    start.halfSaved = CleanUpAfterKilledRun(dir);
    if (plain)
      start.earlier = s.ReportFile.Continue(dir, kReportFileName);
    else
      s.ReportFile.Create(dir, kReportFileName);
    try {
      OpenMap(s, mapAddTo);
    } catch (...) {
      try {
        s.ReportFile.Close();
      } catch (...) {
      }
      throw;
    }
    return start;
  } catch (...) {
    s.RunFolder.Release();
    throw;
  }
}

// The run's last step, also after an error ended it. The names saved stay with a run
// that was stopped, for its continuation.
void EndRun(DecoderSession& s, WindowOps& w, RunEnd end) {
  s.Run.LastEnd = end;
  s.StopRequested = false;
  s.ReportMode = s.Rec.Stop.armed = false;
  s.Run.ProgramInProgress = s.Rec.Stop.programInProgress = false;
  s.Run.BaseName.clear();
  w.SetRunning(false);
}

// Whether a run can start, and if not the message that says why.
std::optional<std::string> CannotStart(DecoderSession& s, std::int32_t from) {
  if (!s.WavOpen) return kRunNoRecordingText;
  if (from >= s.Rec.SampleCount)
    return "Automat: Aktualni sampl " + DecimalText(from) + " je za koncem nahravky (" +
           DecimalText(s.Rec.SampleCount) + " samplu)";
  return std::nullopt;
}

void CloseReport(DecoderSession& s) {
  try {
    s.MapFile.Close();
    s.ReportFile.Close();
  } catch (...) {
    try {
      s.ReportFile.Close();
    } catch (...) {
    }
    s.RunFolder.Release();
    throw;
  }
  s.RunFolder.Release();
}

}  // namespace

void Button7Click(DecoderSession& s, WindowOps& w) {
  s.Run.LastEnd = RunEnd::NotStarted;
  // The settings are checked and the run starts where the position field says, as the
  // loads do. A run that cannot start says why and leaves the report of the last one as
  // it is.
  if (!CheckRunSettings(s, w)) return;
  const std::int32_t from = LenientInt(w.Text(Control::Edit7));
  if (const auto why = CannotStart(s, from)) {
    w.ShowMessage(*why);
    return;
  }
  // A run stopped on this recording and started again where it stopped goes on with
  // its report and its names. Any other run adds its report below the earlier ones.
  const std::string folder = s.OutputFolder.Path();
  const bool continuing = s.Run.StoppedAt >= 0 && from == s.Run.StoppedAt && folder == s.Run.StoppedFolder;
  const ReportStart report = StartReport(s);
  // Right after an open the decoder stands a frame ahead of the field's 0 (frame 0 went
  // into the period detector), which the report's first pass line shows; any other
  // difference is the user's move of the position.
  if (from != s.Decoder.CurrentSample && !(from == 0 && s.Decoder.CurrentSample == 1)) s.Decoder.CurrentSample = from;
  s.Run.StoppedAt = -1;
  s.Run.FoundNothing.reset();
  if (!continuing) {
    s.Run.StartFrame = s.Decoder.CurrentSample;
    s.Run.RecordingFaults.clear();
    s.Run.SavedNames.clear();
    s.Run.ProgramsSaved = 0;
    s.Run.ProgramsRescued = 0;
    s.Run.ProgramsSuspect = 0;
    s.Run.BlocksFailed = 0;
    s.Run.FailedRows = 0;
    s.Run.ProgramsNotSaved = 0;
    s.Run.MapBlockNumber = 0;
    s.Run.DamagedNames.clear();
    s.Run.ProgramsDamaged = 0;
  }
  s.StopRequested = false;
  s.ReportMode = s.Rec.Stop.armed = true;
  s.Run.ResumeFrame = s.Decoder.CurrentSample;
  w.SetRunning(true);
  RunEnd end = RunEnd::EndOfRecording;
  // The stretches of the recording that did not decode, each said once, after the pass
  // that went past it (a stopped pass's are its continuation's); the run's own part of
  // the recording only.
  std::int32_t toldFrom = s.Decoder.CurrentSample;
  const auto tellLost = [&](std::int32_t upTo) {
    for (const LostStretch& lost : s.Rec.Window.Lost) {
      if (lost.tail || lost.from < toldFrom || lost.from >= upTo) continue;
      s.Run.RecordingFaults.push_back(LostStretchText(lost));
      s.ReportFile.WriteLine(s.Run.RecordingFaults.back());
    }
    toldFrom = std::max(toldFrom, upTo);
  };
  try {
    if (!continuing && report.earlier)
      s.ReportFile.WriteLine(kRunDividerText + std::filesystem::path(s.WavFileName).filename().string() +
                             " " + kRunDividerEnd);
    for (const std::string& line : report.halfSaved) s.ReportFile.WriteLine(line);
    while (s.WavOpen && s.Decoder.CurrentSample < s.Rec.SampleCount) {
      // Whether a pass got anywhere is judged from where it started.
      const std::int32_t start = LenientInt(w.Text(Control::Edit7));
      s.Run.ResumeFrame = start;
      s.Run.ProgramInProgress = s.Rec.Stop.programInProgress = false;
      try {
        Pass(s, w);
      } catch (const RunStopped&) {
        // Nothing of the program in progress is kept: its blocks are the continuation's.
        FlushMap(s, s.Run.ResumeFrame);
        end = RunEnd::Stopped;
        break;
      }
      FlushMap(s);
      s.Run.ProgramInProgress = s.Rec.Stop.programInProgress = false;
      s.Run.ResumeFrame = LenientInt(w.Text(Control::Edit7));
      tellLost(s.Run.ResumeFrame);
      // The pass's report lines and map rows on the disk, with the program's files.
      s.ReportFile.Sync();
      s.MapFile.Sync();
      // Let "Automat STOP" through; every other control is disabled while the run goes.
      w.ProcessPendingInput();
      if (s.StopRequested) {
        end = RunEnd::Stopped;
        break;
      }
      if (s.Decoder.CurrentSample == start) {  // a pass that moves nothing would repeat forever
        end = RunEnd::NoProgress;
        break;
      }
    }
    if (end == RunEnd::EndOfRecording) {
      // What there is was read; the rest the header speaks of is not in the file.
      if (const auto at = EndsEarlyAt(s.Rec)) {
        s.Run.RecordingFaults.push_back(EndsEarlyText(s.Rec, *at));
        s.ReportFile.WriteLine(s.Run.RecordingFaults.back());
      }
    }
    if (end == RunEnd::Stopped) s.ReportFile.WriteLine(kStoppedText + DecimalText(s.Run.ResumeFrame));
    if (end == RunEnd::EndOfRecording) s.Run.FoundNothing = WhatNothingFoundSays(s, w);
  } catch (const std::exception& e) {
    EndRun(s, w, RunEnd::Error);
    try {
      // What was read stays in the map.
      FlushMap(s);
    } catch (...) {
    }
    try {
      // The report says why it ends here, if it still can.
      s.ReportFile.WriteLine(kEndedByErrorText + std::string(e.what()));
    } catch (...) {
    }
    try {
      CloseReport(s);
    } catch (...) {
      // The first error is the one the user is told about.
    }
    throw;
  }
  if (end == RunEnd::Stopped && s.Run.ResumeFrame < s.Rec.SampleCount) {
    s.Run.StoppedAt = s.Run.ResumeFrame;
    s.Run.StoppedFolder = folder;
  }
  EndRun(s, w, end);
  CloseReport(s);
}

void Button8Click(DecoderSession& s, WindowOps&) { s.StopRequested = true; }

void Button8MouseDown(DecoderSession& s, WindowOps&) { s.StopRequested = true; }

}  // namespace vesko
