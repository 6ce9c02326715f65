// The automatic run and its report.
#include "tape/automat.h"

#include <cerrno>
#include <filesystem>

#include "common/decoding_settings.h"
#include "common/errors.h"
#include "common/report.h"
#include "common/safe_files.h"
#include "common/settings.h"
#include "decoder/timing.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/output_files.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {

constexpr const char* kPassPrefix = "od   ";
constexpr const char* kFieldSeparator = "  ";

// A program of this run never replaces the files of an earlier one: a base name already
// saved in the run gets a number at its end, within the eight characters.
std::string UniqueBaseName(const DecoderSession& s, const std::string& base) {
  if (!s.RunSavedNames.contains(base)) return base;
  for (int n = 2;; ++n) {
    const std::string candidate = NumberedBaseName(base, n);
    if (!s.RunSavedNames.contains(candidate)) return candidate;
  }
}

void Pass(DecoderSession& s, WindowOps& w) {
  s.ReportFile.WriteLine(kPassPrefix + DecimalText(s.CurrentSample));

  // Cleared, not set, before the header load: a load that reads nothing (no recording,
  // a refused format letter) must not let the old arrays be saved as a program.
  s.LastBlockOk = false;
  Button2Click(s, w);

  // A header that failed saves nothing, so its line shows the plain name.
  const std::string base = RunFileBase(w.Text(Control::Edit1));
  s.RunBaseName = s.LastBlockOk ? UniqueBaseName(s, base) : base;
  s.ReportFile.WriteLine(s.RunBaseName + kFieldSeparator + w.Text(Control::Edit2) + kFieldSeparator +
                         w.Text(Control::Edit3) + kFieldSeparator + w.Text(Control::Edit4) +
                         kFieldSeparator + w.Text(Control::Edit5) + kFieldSeparator +
                         w.Text(Control::Edit1));
  if (!s.LastBlockOk) return;
  s.RunProgramInProgress = true;
  Button5Click(s, w);
  if (!s.LastBlockOk) return;
  if (!SaveProgram(s, w)) {
    ++s.RunProgramsNotSaved;
    return;
  }
  s.RunSavedNames.insert(s.RunBaseName);
  ++s.RunProgramsSaved;
}

}  // namespace

// Read once before anything is written: a run that cannot start leaves the report of
// the last run as it was.
bool CheckRunSettings(DecoderSession& s, WindowOps& w) {
  const std::string format = UpperAscii(w.Text(Control::Edit11));
  if (format != "R" && format != "P") {
    w.ShowMessage(kBadFormatText);
    return false;
  }
  const DecodingSettings& settings = DecodingSettings::Current(s.Settings, w);
  settings.MinPulse();
  if (settings.Hysteresis()) settings.HysteresisThreshold();
  // The layout the header load takes for this format and speed.
  const std::string speed = w.Text(Control::Edit6);
  const bool shortHeader = s.ShortHeader;
  s.ShortHeader = format == "R" || speed == "1" || speed == "0";
  try {
    SelectPeriodSet(s, w);
  } catch (...) {
    s.ShortHeader = shortHeader;
    throw;
  }
  s.ShortHeader = shortHeader;
  if (s.WavOpen && LenientInt(w.Text(Control::Edit7)) < 0) throw ReaderFault(kReaderFaultText);
  return true;
}

namespace {

// The folder is taken for the run and the report made in it; stale temporaries of this
// user's killed runs go.
void StartReport(DecoderSession& s) {
  if (!s.RunFolder.Take(".")) {
    const int err = errno;
    std::error_code ec;
    const std::string folder = std::filesystem::current_path(ec).string();
    if (err == EWOULDBLOCK) throw ActionError(kFolderInUseText + folder);
    throw ActionError(FileErrorText(err));
  }
  try {
    if (NameIsFile(kReportFileName, IdOfDescriptor(s.WavFile.fd_))) throw ActionError(kReportIsRecordingText);
    RemoveOwnTemporaries();
    s.ReportFile.Create(kReportFileName);
  } catch (...) {
    s.RunFolder.Release();
    throw;
  }
}

// The run's last step, also after an error ended it.
void EndRun(DecoderSession& s, WindowOps& w) {
  s.StopRequested = false;
  s.ReportMode = false;
  s.RunProgramInProgress = false;
  s.RunBaseName.clear();
  s.RunSavedNames.clear();
  w.SetRunning(false);
}

void CloseReport(DecoderSession& s) {
  try {
    s.ReportFile.Close();
  } catch (...) {
    s.RunFolder.Release();
    throw;
  }
  s.RunFolder.Release();
}

}  // namespace

void Button7Click(DecoderSession& s, WindowOps& w) {
  s.LastRunEnd = RunEnd::NotStarted;
  if (!CheckRunSettings(s, w)) return;
  StartReport(s);
  s.StopRequested = false;
  s.ReportMode = true;
  s.RunSavedNames.clear();
  s.RunProgramsSaved = 0;
  s.RunBlocksFailed = 0;
  s.RunProgramsNotSaved = 0;
  s.RunResumeFrame = s.CurrentSample;
  w.SetRunning(true);
  bool stopped = false;
  try {
    while (s.WavOpen && s.CurrentSample < s.SampleCount) {
      // The pass starts where the position field says, which the user may have moved
      // since the last load (back to the start of the tape, say): whether it got anywhere
      // is judged from there, not from where the last load ended.
      const std::int32_t start = LenientInt(w.Text(Control::Edit7));
      s.RunResumeFrame = start;
      s.RunProgramInProgress = false;
      try {
        Pass(s, w);
      } catch (const RunStopped&) {
        stopped = true;
        break;
      }
      s.RunProgramInProgress = false;
      s.RunResumeFrame = LenientInt(w.Text(Control::Edit7));
      // Let "Automat STOP" through; every other control is disabled while the run goes.
      w.ProcessPendingInput();
      if (s.StopRequested) {
        stopped = true;
        break;
      }
      if (s.CurrentSample == start) break;  // a pass that moves nothing would repeat forever
    }
    if (stopped) s.ReportFile.WriteLine(kStoppedText + DecimalText(s.RunResumeFrame));
  } catch (const std::exception& e) {
    s.LastRunEnd = RunEnd::Failed;
    EndRun(s, w);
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
  s.LastRunEnd = stopped ? RunEnd::Stopped : RunEnd::Finished;
  EndRun(s, w);
  CloseReport(s);
}

void Button8Click(DecoderSession& s, WindowOps&) { s.StopRequested = true; }

void Button8MouseDown(DecoderSession& s, WindowOps&) { s.StopRequested = true; }

}  // namespace vesko
