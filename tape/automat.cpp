// The automatic run and its report.
#include "tape/automat.h"

#include <filesystem>
#include <optional>

#include "common/settings.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/output_files.h"

namespace vesko {

namespace {

constexpr const char* kPassPrefix = "od   ";
constexpr const char* kFieldSeparator = "  ";
constexpr std::size_t kBaseNameLength = 8;

// A program of this run never replaces the files of an earlier one: a base name already
// saved in the run gets a number at its end, within the eight characters.
std::string UniqueBaseName(const DecoderSession& s, const std::string& base) {
  if (!s.RunSavedNames.contains(base)) return base;
  for (int n = 2;; ++n) {
    const std::string suffix = std::to_string(n);
    const std::string candidate = base.substr(0, kBaseNameLength - suffix.size()) + suffix;
    if (!s.RunSavedNames.contains(candidate)) return candidate;
  }
}

void Pass(DecoderSession& s, WindowOps& w) {
  s.ReportFile.WriteLine(kPassPrefix + DecimalText(s.CurrentSample));

  // Cleared, not set, before the header load: a load that reads nothing (no recording,
  // a refused format letter) must not let the old arrays be saved as a program.
  s.LastBlockOk = false;
  s.RunProgramRescued = false;
  Button2Click(s, w);

  // A header that failed saves nothing, so its line shows the plain name.
  const std::string base = Uprav_jmeno(TrimBlanks(w.Text(Control::Edit1)));
  s.RunBaseName = s.LastBlockOk ? UniqueBaseName(s, base) : base;
  s.ReportFile.WriteLine(s.RunBaseName + kFieldSeparator + w.Text(Control::Edit2) + kFieldSeparator +
                         w.Text(Control::Edit3) + kFieldSeparator + w.Text(Control::Edit4) +
                         kFieldSeparator + w.Text(Control::Edit5) + kFieldSeparator +
                         w.Text(Control::Edit1));
  if (!s.LastBlockOk) return;
  Button5Click(s, w);
  if (!s.LastBlockOk) return;
  Button3Click(s, w);
  Button4Click(s, w);
  s.RunSavedNames.insert(s.RunBaseName);
  ++s.RunProgramsSaved;
  if (s.RunProgramRescued) ++s.RunProgramsRescued;
}

// The run's last step, also after an error ended it. The names saved stay with a run
// that was stopped, for its continuation.
void EndRun(DecoderSession& s, WindowOps& w, RunEnd end) {
  s.LastRunEnd = end;
  s.StopRequested = false;
  s.ReportMode = false;
  s.RunBaseName.clear();
  w.SetRunning(false);
}

// Whether a run can start, and if not the message that says why.
std::optional<std::string> CannotStart(DecoderSession& s, WindowOps& w, std::int32_t from) {
  if (!s.WavOpen) return kRunNoRecordingText;
  const std::string format = UpperAscii(w.Text(Control::Edit11));
  if (format != "R" && format != "P") return kBadFormatText;
  if (from >= s.SampleCount)
    return "Automat: Aktualni sampl " + DecimalText(from) + " je za koncem nahravky (" +
           DecimalText(s.SampleCount) + " samplu)";
  return std::nullopt;
}

}  // namespace

void Button7Click(DecoderSession& s, WindowOps& w) {
  // The run starts where the position field says, as the loads do. A run that cannot
  // start says why and leaves the report of the last one as it is.
  const std::int32_t from = LenientInt(w.Text(Control::Edit7));
  if (const auto why = CannotStart(s, w, from)) {
    w.ShowMessage(*why);
    return;
  }
  // Right after an open the decoder stands a frame ahead of the field's 0 (frame 0 went
  // into the period detector), which the report's first pass line shows; any other
  // difference is the user's move of the position.
  if (from != s.CurrentSample && !(from == 0 && s.CurrentSample == 1)) s.CurrentSample = from;

  // A run stopped on this recording and started again where it stopped goes on with
  // its report and its names. Any other run adds its report below the earlier ones.
  std::error_code ec;
  const std::string folder = std::filesystem::current_path(ec).string();
  const bool continuing = s.StoppedRunAt >= 0 && from == s.StoppedRunAt && folder == s.StoppedRunFolder;
  const bool earlierReport = s.ReportFile.Append(kReportFileName);
  s.StoppedRunAt = -1;
  if (!continuing) {
    s.RunSavedNames.clear();
    s.RunProgramsSaved = 0;
    s.RunProgramsRescued = 0;
    s.RunBlocksFailed = 0;
  }
  s.StopRequested = false;
  s.ReportMode = true;
  s.LastRunEnd = RunEnd::None;
  w.SetRunning(true);
  RunEnd end = RunEnd::EndOfRecording;
  try {
    if (!continuing && earlierReport)
      s.ReportFile.WriteLine(kRunDividerText + std::filesystem::path(s.WavFileName).filename().string() +
                             " " + kRunDividerEnd);
    while (s.WavOpen && s.CurrentSample < s.SampleCount) {
      // Whether a pass got anywhere is judged from where it started.
      const std::int32_t start = LenientInt(w.Text(Control::Edit7));
      Pass(s, w);
      // Let "Automat STOP" through; every other control is disabled while the run goes.
      w.ProcessPendingInput();
      if (s.StopRequested) {
        end = RunEnd::Stopped;
        break;
      }
      if (s.CurrentSample == start) {  // a pass that moves nothing would repeat forever
        end = RunEnd::NoProgress;
        break;
      }
    }
    s.ReportFile.Close();
  } catch (...) {
    EndRun(s, w, RunEnd::Error);
    try {
      s.ReportFile.Close();
    } catch (...) {
      // The first error is the one the user is told about.
    }
    throw;
  }
  if (end == RunEnd::Stopped && s.CurrentSample < s.SampleCount) {
    s.StoppedRunAt = s.CurrentSample;
    s.StoppedRunFolder = folder;
  }
  EndRun(s, w, end);
}

void Button8Click(DecoderSession& s, WindowOps&) { s.StopRequested = true; }

void Button8MouseDown(DecoderSession& s, WindowOps&) { s.StopRequested = true; }

}  // namespace vesko
