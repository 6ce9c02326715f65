// The status line of the automatic run.
#include "tape/run_status.h"

#include <algorithm>

#include "common/settings.h"
#include "tape/automat.h"

namespace vesko {

namespace {

std::string PositionText(const DecoderSession& s) {
  const std::int64_t at = std::clamp<std::int64_t>(s.CurrentSample, 0, std::max(0, s.SampleCount));
  const std::int64_t percent = s.SampleCount > 0 ? at * 100 / s.SampleCount : 0;
  const std::int32_t rate = s.WavHeader.SampleRate;
  return DecimalText(percent) + " % (" + TapeTimeText(at, rate) + " z " + TapeTimeText(s.SampleCount, rate) + ")";
}

std::string CountsText(const DecoderSession& s) {
  // The rescued are named once there are any: a run without the rescue reads as before.
  const std::string rescued =
      s.RunProgramsRescued > 0 ? " (z toho zachraneno " + DecimalText(s.RunProgramsRescued) + ")" : "";
  return "ulozeno programu " + DecimalText(s.RunProgramsSaved) + rescued + ", chybnych bloku " +
         DecimalText(s.RunBlocksFailed);
}

}  // namespace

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
  switch (s.LastRunEnd) {
    case RunEnd::NotStarted: return "";
    case RunEnd::EndOfRecording: what = "Automat dobehl na konec"; break;
    case RunEnd::Stopped: what = "Automat zastaven na " + PositionText(s); break;
    case RunEnd::NoProgress: what = "Automat skoncil, pozice se nepohnula, na " + PositionText(s); break;
    case RunEnd::Error: what = "Automat prerusen chybou na " + PositionText(s); break;
  }
  // What was wrong with the recording itself: the one thing, or how many and where to look.
  const std::vector<std::string>& faults = s.RunRecordingFaults;
  const std::string recording = faults.empty()       ? ""
                                : faults.size() == 1 ? "; " + faults[0]
                                                     : "; vad nahravky " + DecimalText(static_cast<std::int64_t>(faults.size())) +
                                                           ", viz " + kReportFileName;
  return what + ": " + CountsText(s) + recording + "; soubory a " + kReportFileName + " v " + folder;
}

}  // namespace vesko
