// The open action.
#include "wav/open_action.h"

#include <filesystem>

#include "common/errors.h"
#include "wav/my_Wav.h"

namespace vesko {

void Button1Click(DecoderSession& s, WindowOps& w) {
  std::error_code ec;
  std::string startDir = std::filesystem::current_path(ec).string();
  auto chosen = w.OpenDialog(kOpenFilter, startDir);
  if (!chosen) return;
  OpenRecording(s, w, *chosen);
}

void OpenRecording(DecoderSession& s, WindowOps& w, const std::string& chosen) {
  // The saves and the report go beside the recording chosen last; the path is made
  // absolute first, so that the move does not change which file it names.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(chosen, ec);
  const std::string path = ec ? chosen : absolute.string();
  if (!ec && absolute.has_parent_path()) std::filesystem::current_path(absolute.parent_path(), ec);

  // The recording still open is let go first: no leaked handle, and choosing the same
  // file again works.
  CloseWav(s);
  s.WavOpen = false;

  s.WavFileName = path;
  w.SetText(Control::Form1, path);

  WavHeader header;
  s.WavOpenFailure.clear();
  if (!ReadWavHeader(path, header, &s.WavOpenFailure)) {
    // No summary of another recording may stay in the list beside this name.
    w.ListClear();
    w.Repaint(Control::ListBox1);
    w.ShowMessage(kCannotOpen);
    return;
  }
  std::vector<std::string> lines = SummaryLines(path, header);
  s.WavHeader = header;
  w.ListClear();
  for (const std::string& line : lines) w.ListAppend(line);
  w.Repaint(Control::ListBox1);
  w.SetCursor(Cursor::HourGlass);

  if (!OpenWav(s, s.WavFileName, 0)) {
    w.SetCursor(Cursor::Default);
    w.ShowMessage(kCannotOpen);
    s.WavOpen = false;
    return;
  }
  std::int32_t sampleCount = RangeCheck32(s.WavHeader.Frames);
  std::int32_t first = LastChannelSample(s, 0);
  s.WavOpen = true;
  s.SampleCount = sampleCount;

  PeriodDetectorState& d = s.PeriodDetector;
  d.PrevValue = d.CurValue = d.RiseStep = d.RiseValue = d.FallStep = d.FallValue = first;
  d.LastCrossing = d.CrossingPos = d.RisePos = d.FallPos = 0;
  d.AwaitingMinimum = false;
  d.LastMaximum = d.LastMinimum = 0.0;

  s.CurrentSample = 1;
  w.SetText(Control::Edit7, "0");
  w.SetTrackBarMin(0);
  w.SetTrackBarMax(CheckedSub(s.SampleCount, 1));
  w.SetTrackBarPosition(0);
  s.ReportMode = false;
  s.LastBlockOk = false;
  w.SetCursor(Cursor::Default);
}

}  // namespace vesko
