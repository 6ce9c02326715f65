// The open action.
#include "wav/open_action.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/errors.h"
#include "common/settings.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {

std::string ReasonText(OpenFailure why) {
  switch (why) {
    case OpenFailure::None:
    case OpenFailure::ReadError: return "soubor nelze cist";
    case OpenFailure::Missing: return "soubor neexistuje";
    case OpenFailure::Folder: return "je to slozka, ne soubor";
    case OpenFailure::NotAFile: return "neni to obycejny soubor";
    case OpenFailure::NoPermission: return "chybi pravo soubor cist";
    case OpenFailure::Empty: return "soubor je prazdny, neobsahuje zadny sampl";
    case OpenFailure::HeldByAnother: return "soubor ma otevreny jine bezici Vesko";
    case OpenFailure::NotSound: return "neni to zvukovy soubor (WAV, FLAC, AIFF ...)";
    case OpenFailure::TooLong:
      return "nahravka je prilis dlouha, ma vic nez " + DecimalText(std::int64_t{INT32_MAX}) + " samplu";
    case OpenFailure::Unsupported: return "nepodporovany zvukovy format (kanaly, frekvence)";
    case OpenFailure::TooBigForItsHeader:
      return "soubor je delsi nez 4 GB, ktere umi popsat jeho hlavicka (WAV/AIFF), konec zvuku nelze urcit; "
             "ulozte nahravku jako RF64, ta se otevre cela";
  }
  return "soubor nelze cist";
}

// What the window shows of no recording, as after "Close_wav", and the title and
// result indicators of none as well: nothing of the recording before may stay beside
// the name of one that did not open.
void ShowNoRecording(WindowOps& w) {
  w.SetText(Control::Form1, kWindowTitle);
  w.ListClear();
  for (Control c : {Control::Edit1, Control::Edit2, Control::Edit3, Control::Edit4, Control::Edit5,
                    Control::Edit7, Control::Label3, Control::Label4})
    w.SetText(c, "");
  w.SetTrackBarPosition(0);
  w.Repaint(Control::Form1);
}

// True when `path` names the file the open recording holds.
bool IsOpenRecording(const DecoderSession& s, const std::string& path) {
  struct stat named {}, held {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(s.Rec.File.fd_, &held) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

void Refuse(DecoderSession& s, WindowOps& w, const std::string& path, OpenFailure why) {
  CloseWav(s.Rec);
  s.WavOpen = false;
  s.WavFileName.clear();
  w.SetCursor(Cursor::Default);
  ShowNoRecording(w);
  w.ShowMessage(CannotOpenText(path, why));
}

}  // namespace

std::string CannotOpenText(const std::string& path, OpenFailure why) {
  return std::string(kCannotOpen) + "\n" + path + ": " + ReasonText(why);
}

void Button1Click(DecoderSession& s, WindowOps& w) { OpenFromDialog(s, w, ""); }

bool OpenFromDialog(DecoderSession& s, WindowOps& w, const std::string& lastFolder) {
  // The dialog starts where the files go: the folder of the recording chosen last, or
  // before any the one the window remembers from an earlier start, or where the program
  // was started.
  std::error_code ec;
  const std::string startDir = !s.OutputFolder.Path().empty() ? s.OutputFolder.Path()
                               : !lastFolder.empty()            ? lastFolder
                                                                : std::filesystem::current_path(ec).string();
  auto chosen = w.OpenDialog(kOpenFilter, startDir);
  if (!chosen) return false;
  return OpenRecording(s, w, *chosen);
}

bool OpenRecording(DecoderSession& s, WindowOps& w, const std::string& chosen) {
  // A relative path names a file from where the program was started; made absolute, it
  // keeps naming that file and gives the output folder.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(chosen, ec);
  const std::string path = ec ? chosen : absolute.string();

  // The recording still open stays as it is until the chosen file is known to be one: a
  // file that does not open only says why. The open recording itself, chosen again, is
  // let go first, since it holds its file against a second open.
  if (s.Rec.File.IsOpen() && IsOpenRecording(s, path)) CloseWav(s.Rec);
  WavHeader header;
  OpenFailure why = OpenFailure::None;
  if (!ReadWavHeader(path, header, why)) {
    if (!s.Rec.File.IsOpen()) {
      Refuse(s, w, path, why);
    } else {
      w.SetCursor(Cursor::Default);
      w.ShowMessage(CannotOpenText(path, why));
    }
    return false;
  }
  std::vector<std::string> lines = SummaryLines(path, header);

  // Let go before the new one is held: no leaked handle, and nothing read from it may be
  // saved under the next one.
  CloseWav(s.Rec);
  s.WavOpen = false;
  ResetForRecording(s);
  w.BlockRowsClear();

  s.WavFileName = path;
  w.SetText(Control::Form1, path);
  s.Rec.Header = header;
  w.ListClear();
  for (const std::string& line : lines) w.ListAppend(line);
  w.Repaint(Control::ListBox1);
  w.SetCursor(Cursor::HourGlass);

  // The file may have changed since its header was read; then nothing of either is left.
  if (!OpenWav(s.Rec, s.WavFileName, 0, &why)) {
    Refuse(s, w, path, why);
    return false;
  }
  // The saves and the report go beside the recording opened last. The folder is named
  // without links, as the status line and the messages show it.
  if (!ec && absolute.has_parent_path()) {
    const std::filesystem::path folder = std::filesystem::canonical(absolute.parent_path(), ec);
    s.OutputFolder.Open((ec ? absolute.parent_path() : folder).string());
  }

  // The header and the results shown belong to the recording before.
  for (Control c : {Control::Edit1, Control::Edit2, Control::Edit3, Control::Edit4, Control::Edit5,
                    Control::Label3, Control::Label4})
    w.SetText(c, "");

  std::int32_t sampleCount = RangeCheck32(s.Rec.Header.Frames);
  std::int32_t first = LastChannelSample(s.Rec, 0);
  s.WavOpen = true;
  s.Rec.SampleCount = sampleCount;

  PeriodDetectorState& d = s.Decoder.PeriodDetector;
  d.PrevValue = d.CurValue = d.RiseStep = d.RiseValue = d.FallStep = d.FallValue = first;
  d.LastCrossing = d.CrossingPos = d.RisePos = d.FallPos = 0;
  d.AwaitingMinimum = false;
  d.LastMaximum = d.LastMinimum = 0.0;

  s.Decoder.CurrentSample = 1;
  w.SetText(Control::Edit7, "0");
  w.SetTrackBarMin(0);
  w.SetTrackBarMax(CheckedSub(s.Rec.SampleCount, 1));
  w.SetTrackBarPosition(0);
  s.ReportMode = s.Rec.Stop.armed = false;
  w.SetCursor(Cursor::Default);
  return true;
}

}  // namespace vesko
