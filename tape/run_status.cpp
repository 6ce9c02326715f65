// The status line of the automatic run.
#include "tape/run_status.h"

#include <algorithm>
#include <filesystem>

#include "common/settings.h"
#include "tape/automat.h"

namespace vesko {

namespace {

// The position is held between 0 and the sample count, and the inner max keeps the clamp's upper
// bound from falling below its lower one. The division rounds down, so 100 % shows only when the
// position has reached the end, and an empty recording gives 0 % instead of dividing by zero.
std::string PositionText(const DecoderSession& s) {
  const std::int64_t at = std::clamp<std::int64_t>(s.Decoder.CurrentSample, 0, std::max(0, s.Rec.SampleCount));
  const std::int64_t percent = s.Rec.SampleCount > 0 ? at * 100 / s.Rec.SampleCount : 0;
  const std::int32_t rate = s.Rec.Header.SampleRate;
  return DecimalText(percent) + " % (" + TapeTimeText(at, rate) + " z " + TapeTimeText(s.Rec.SampleCount, rate) + ")";
}

// Each optional part carries its own leading separator and is empty at a count of zero, so the
// parts can be joined without further checks.
std::string CountsText(const DecoderSession& s) {
  // The rescued are named once there are any: a run without the rescue reads as before.
  const std::string rescued =
      s.Run.ProgramsRescued > 0 ? " (z toho zachraneno " + DecimalText(s.Run.ProgramsRescued) + ")" : "";
  const std::string suspect =
      s.Run.ProgramsSuspect > 0 ? ", podezrelych " + DecimalText(s.Run.ProgramsSuspect) : "";
  // So are the damaged programs kept apart ("Ulozit poskozene").
  const std::string damaged =
      s.Run.ProgramsDamaged > 0 ? ", ulozeno poskozenych " + DecimalText(s.Run.ProgramsDamaged) : "";
  return "ulozeno programu " + DecimalText(s.Run.ProgramsSaved) + rescued + suspect + damaged + ", chybnych bloku " +
         DecimalText(s.Run.FailedRows);
}

// What the window names the changes to try by.
std::string TriesText(const NothingFound& n) {
  // The edge is added unconditionally, so the list is never empty and the caller can put it
  // straight after "zkuste ".
  std::string text;
  const auto add = [&](const char* what) { text += (text.empty() ? "" : ", ") + std::string(what); };
  if (n.tryRescue) add("Zachrana bloku");
  if (n.trySpeedA) add("rychlost A");
  add(n.otherEdge == PeriodMethod::Falling ? "hrana sestupna" : "hrana vzestupna");
  return text;
}

}  // namespace

std::string NoBlockFoundText(const DecoderSession& s) {
  if (!s.Run.FoundNothing) return "";
  // Tenths of a second, rounded up: signal there was, however little.
  const std::int64_t rate = std::max(1, s.Rec.Header.SampleRate);
  // Adding rate - 1 before dividing rounds up: at 44100 frames a second, 50000 frames give 544099
  // / 44100 = 12, shown as 1.2 s, and a single frame still gives 0.1 s.
  const std::int64_t tenths = (s.Run.FoundNothing->signalFrames * 10 + rate - 1) / rate;
  return "no block found in " + DecimalText(tenths / 10) + "." + DecimalText(tenths % 10) + " s of signal";
}

// The text and the folder are returned as separate parts of the status, and an empty list gives an
// empty status. Only the first file's folder is looked at, so all the files passed in must share
// it.
StatusLine SavedStatus(const DecoderSession& s, const std::vector<std::string>& written) {
  if (written.empty()) return {};
  std::string names;
  for (const std::string& file : written)
    names += (names.empty() ? "" : ", ") + std::filesystem::path(file).filename().string();
  // The files of one save lie side by side.
  std::string folder =
      (std::filesystem::path(s.OutputFolder.Path()) / std::filesystem::path(written.front()).parent_path())
          .lexically_normal()
          .string();
  // A file with no folder of its own joins an empty path to the output folder, which leaves a
  // trailing slash: "out" becomes "out/" and is cut back to "out". The size check keeps the root
  // "/" whole.
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return {"Ulozeno: " + names + " v ", folder};
}

// Takes both result labels together with the loaded program, so that PutBack can restore all three
// and the labels keep matching the program.
ShownLoad ShownLoad::Of(const DecoderSession& s, WindowOps& w) {
  return {w.Text(Control::Label3), w.Text(Control::Label4), s.Program.Loaded};
}

void ShownLoad::PutBack(DecoderSession& s, WindowOps& w) const {
  w.SetText(Control::Label3, headerResult);
  w.SetText(Control::Label4, dataResult);
  s.Program.Loaded = loaded;
}

// Blocks that were passed over count as found too, so both conditions must hold.
bool LoadFoundNothing(const DecoderSession& s) { return !s.Table.Block.found && s.Table.PassedBlocks.empty(); }

// Negative frame counts and a rate of zero or less give "0:00". Minutes are not carried into
// hours: 2866500 frames at 44100 are 65 s, "1:05", and 75 minutes read "75:00".
std::string TapeTimeText(std::int64_t frames, std::int32_t sampleRate) {
  const std::int64_t seconds = sampleRate > 0 ? std::max<std::int64_t>(0, frames) / sampleRate : 0;
  const std::int64_t s = seconds % 60;
  return DecimalText(seconds / 60) + (s < 10 ? ":0" : ":") + DecimalText(s);
}

std::string RunProgressText(const DecoderSession& s) {
  return "Automat: " + PositionText(s) + ", " + CountsText(s);
}

std::string RunSummaryText(const DecoderSession& s, const std::string& folder) {
  std::string what;
  // A run that never started returns here, before any counts or faults are put together.
  switch (s.Run.LastEnd) {
    case RunEnd::NotStarted: return "";
    case RunEnd::EndOfRecording: what = "Automat dobehl na konec"; break;
    case RunEnd::Stopped: what = "Automat zastaven na " + PositionText(s); break;
    case RunEnd::NoProgress: what = "Automat skoncil, pozice se nepohnula, na " + PositionText(s); break;
    case RunEnd::Error: what = "Automat prerusen chybou na " + PositionText(s); break;
  }
  // What was wrong with the recording itself: the one thing, or how many and where to look.
  const std::vector<std::string>& faults = s.Run.RecordingFaults;
  const std::string recording = faults.empty()       ? ""
                                : faults.size() == 1 ? "; " + faults[0]
                                                     : "; vad nahravky " + DecimalText(static_cast<std::int64_t>(faults.size())) +
                                                           ", viz " + kReportFileName;
  // FoundNothing is dereferenced only when it is set; the advice on what to try then takes the
  // place of the counts.
  const std::string done =
      s.Run.FoundNothing ? NoBlockFoundText(s) + "; zkuste " + TriesText(*s.Run.FoundNothing) : CountsText(s);
  return what + ": " + done + recording + "; soubory a " + kReportFileName + " v " + folder;
}

}  // namespace vesko
