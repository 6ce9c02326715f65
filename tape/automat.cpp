// The automatic run and its report.
#include "tape/automat.h"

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

// The run's last step, also after an error ended it.
void EndRun(DecoderSession& s, WindowOps& w) {
  s.StopRequested = false;
  s.ReportMode = false;
  s.RunBaseName.clear();
  s.RunSavedNames.clear();
  w.SetRunning(false);
}

}  // namespace

void Button7Click(DecoderSession& s, WindowOps& w) {
  s.ReportFile.Create(kReportFileName);
  s.StopRequested = false;
  s.ReportMode = true;
  s.RunSavedNames.clear();
  s.RunProgramsSaved = 0;
  s.RunProgramsRescued = 0;
  s.RunBlocksFailed = 0;
  w.SetRunning(true);
  try {
    while (s.WavOpen && s.CurrentSample < s.SampleCount) {
      // The pass starts where the position field says, which the user may have moved
      // since the last load (back to the start of the tape, say): whether it got anywhere
      // is judged from there, not from where the last load ended.
      const std::int32_t start = LenientInt(w.Text(Control::Edit7));
      Pass(s, w);
      // Let "Automat STOP" through; every other control is disabled while the run goes.
      w.ProcessPendingInput();
      if (s.StopRequested) break;
      if (s.CurrentSample == start) break;  // a pass that moves nothing would repeat forever
    }
  } catch (...) {
    EndRun(s, w);
    try {
      s.ReportFile.Close();
    } catch (...) {
      // The first error is the one the user is told about.
    }
    throw;
  }
  EndRun(s, w);
  s.ReportFile.Close();
}

void Button8Click(DecoderSession& s, WindowOps&) { s.StopRequested = true; }

void Button8MouseDown(DecoderSession& s, WindowOps&) { s.StopRequested = true; }

}  // namespace vesko
