// The fuzzing sequence and its checks.
#include "tests/support/fuzz_sequence.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tape/form1.h"
#include "common/errors.h"
#include "common/settings.h"
#include "decoder/signal_model.h"
#include "tape/automat.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/output_files.h"
#include "wav/open_action.h"

namespace vesko::test {

namespace {

namespace fs = std::filesystem;

// The position in the table is the code stored in the three speed bits of byte 0, so eight entries
// leave no value without a speed. Reordering the entries changes what existing inputs decode to.
constexpr std::array<const char*, 8> kSpeeds{"A", "1", "2", "3", "4", "5", "0", "9"};
constexpr std::array<const char*, 4> kFormats{"R", "P", "p", ""};
// Two bits give four codes but there are three buttons, so code 3 repeats RadioButton1. ToBytes
// finds the first match and writes 0 for it, which means different bytes can stand for the same
// settings.
constexpr std::array<Control, 4> kMethods{Control::RadioButton1, Control::RadioButton2,
                                          Control::RadioButton3, Control::RadioButton1};
constexpr std::array<const char*, 4> kMinPulses{"0", "1", "3", "z"};
constexpr std::array<const char*, 4> kThresholds{"1000", "A", "30000", "-"};

// The inverse of a table lookup, used by ToBytes. Callers pass strings as std::string_view so that
// they are compared by their characters; two plain const char* values would be compared by
// address.
template <class Table, class Value>
std::uint8_t IndexIn(const Table& table, const Value& value) {
  const auto it = std::find(table.begin(), table.end(), value);
  if (it == table.end()) throw std::invalid_argument("FuzzSettings: a value no byte gives");
  return static_cast<std::uint8_t>(it - table.begin());
}

// Takes `count` bits starting at bit `first`, counted from the lowest. Bits(0xD3, 4, 2) shifts
// 1101 0011 down to 1101 and keeps the last two bits, giving 1, which kFormats turns into "P".
std::uint8_t Bits(std::uint8_t byte, int first, int count) {
  return static_cast<std::uint8_t>((byte >> first) & ((1 << count) - 1));
}

// Undoes a one-bit read by Bits: Flag(true, 6) is 64, and Bits(64, 6, 1) is 1 again.
std::uint8_t Flag(bool on, int bit) { return static_cast<std::uint8_t>(on ? 1 << bit : 0); }

// Uses the throwing forms of the filesystem calls, so a leftover that cannot be removed stops the
// run before old saves can be taken for new ones.
void EmptyFolder(const fs::path& folder) {
  fs::create_directories(folder);
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) fs::remove_all(e.path());
}

void WriteFile(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // One test after the write covers a failed open as well, because a stream that did not open
  // stays in the failed state. An empty span is no failure and leaves an empty file.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string StartText(FuzzSettings::Start start, std::int32_t count, std::uint8_t fraction) {
  using Start = FuzzSettings::Start;
  // Needs the SampleCount of the recording just opened, since three of the choices are computed
  // from it. With a count of 0, LastFrame becomes "-1" and End becomes "0".
  switch (start) {
    case Start::Open: return "0";
    case Start::Blanks: return " 12";
    case Start::Negative: return "-1";
    case Start::Hex: return "$10";
    case Start::LastFrame: return DecimalText(std::int64_t{count} - 1);
    case Start::End: return DecimalText(count);
    case Start::Huge: return "99999999999";
    // Multiplied in 64 bits because count * 255 can exceed 32 bits. With 1,000,000 frames, a
    // fraction of 128 gives 500000 and 255 gives 996093, so a recording with frames is never
    // started at its very end.
    case Start::Fraction: return DecimalText(std::int64_t{count} * fraction / 256);
  }
  return "0";
}

// The position field, moved up where it would leave more than kFuzzMaxWalkFrames to walk.
void BoundPosition(FakeWindow& w, std::int32_t count) {
  // Negative positions and those at or past the end are left as they are. With 1,000,000 frames
  // and position 0, the walk would exceed 262,144 frames, so the field becomes 737856.
  const std::int32_t at = LenientInt(w.Text(Control::Edit7));
  if (at >= 0 && std::int64_t{count} - at > kFuzzMaxWalkFrames)
    w.SetText(Control::Edit7, DecimalText(std::int64_t{count} - kFuzzMaxWalkFrames));
}

// Called after FormActivate and before the open, so the open already runs under these settings.
// Edit7 is not touched here because its text depends on the length of the opened recording.
void Apply(const FuzzSettings& f, FakeWindow& w) {
  w.SetText(Control::Edit6, f.speed);
  w.SetText(Control::Edit8, f.recorder);
  w.SetText(Control::Edit11, f.format);
  w.SetText(Control::Edit9, f.halfRepair ? "S" : "");
  w.SetText(Control::Edit10, f.twoRepair ? "+" : "");
  w.SetText(Control::Edit12, f.minPulse);
  w.SetText(Control::Edit13, f.threshold);
  w.Check(f.method);
  w.Check(f.channel);
  w.SetChecked(Control::CheckBox1, f.dcBlocker);
  w.SetChecked(Control::CheckBox2, f.noiseFilter);
  w.SetChecked(Control::CheckBox3, f.hysteresis);
  // Every byte of the settings is spoken for; the zoom's lowest bit also tries the rescue.
  w.SetChecked(Control::CheckBox4, (f.fraction & 1) != 0);
}

// The signal view of the window at the position the header load left, zoomed by what
// `fraction` says: the samples or their envelope, the conditioned signal, the period marks.
void ShowSignalView(const DecoderSession& s, FakeWindow& w, std::uint8_t fraction) {
  // Stands for the width of the picture: a span of up to this many frames is fetched sample by
  // sample, a longer one as one range per column.
  constexpr int kWidth = 640;
  // Conditioning a longer span is skipped, which keeps the work for one input bounded.
  constexpr std::int32_t kMaxConditionedSpan = 262144;
  SignalModel view;
  if (!s.Rec.File.IsOpen() || !view.Open(s.WavFileName)) return;
  const std::int32_t frames = view.Frames();
  ViewSpan span;
  // The order matters: the span is first fitted to the recording, then centred, zoomed and panned,
  // each step starting from the span the one before it left.
  span.Clamp(frames);
  span.CenterOn(LenientInt(w.Text(Control::Edit7)), frames);
  // Gives -16 to 15, so the zoom factor runs from about 35.5 down to about 0.035 and both
  // directions are tried. The point zoomed around is fraction * 640 / 256, at most 637 and so
  // inside the width.
  const int notches = fraction % 32 - 16;
  span.Zoom(fraction * kWidth / 256, kWidth, std::pow(0.8, notches), frames);
  // The pan is worked out from this copy, so the starting span stays fixed while `span` itself is
  // changed. Even fractions pan one way and odd ones the other.
  const ViewSpan before = span;
  span.PanFrom(before, fraction % 2 == 0 ? fraction : -fraction, kWidth, frames);

  const int channel = view.DecodedChannel(vesko::DecodingSettings::Of(w));
  // What the view returns is discarded; the calls are made to drive its code, and an error in them
  // surfaces through the RunHandler around this function.
  view.Periods(s, vesko::DecodingSettings::Of(w), span.first, span.Last());
  std::vector<std::int16_t> samples;
  std::vector<ColumnRange> columns;
  if (span.span <= kWidth)
    view.Samples(channel, span.first, span.span, samples);
  else
    view.Envelope(channel, span.first, span.span, kWidth, columns);
  if (span.span <= kMaxConditionedSpan) view.ConditionedSamples(s, vesko::DecodingSettings::Of(w), span.first, span.span, samples);
}

// The error boxes the program raises on purpose (checked arithmetic, settings texts that
// are not numbers); anything else escaped from a library or the test window.
bool DeliberateError(const std::string& text) {
  // The two constants are compared with their full stop added, as whole texts, so a longer message
  // that merely contains one of them is not accepted.
  const std::string rangeCheck = WithFullStop(kRangeCheckError);
  const std::string overflow = WithFullStop(kIntegerOverflow);
  if (text == rangeCheck || text == overflow || text == "Division by zero.") return true;
  constexpr std::string_view kNotInteger = "' is not a valid integer value.";
  // The size test asks for at least one character between the quotes. The message for 'z' is
  // accepted, while one quoting an empty text is not.
  return text.size() > kNotInteger.size() + 1 && text.front() == '\'' &&
         text.ends_with(kNotInteger);
}

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
  // A file that cannot be opened gives an empty vector instead of an exception. For a ".hlv" the
  // caller then reports a length of 0 bytes.
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The saves of the run: for every ".hlv" (17 or 27 header bytes) the ".dat" holds
// DataLength bytes and the ".xex" those, plus 12 for a binary program; none stands alone.
std::string SavedFilesFault(const fs::path& folder) {
  // All names are gathered before checking, because the files of one save may be listed in any
  // order and `has` must be able to find the partners.
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  const auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  for (const std::string& name : names) {
    if (name.ends_with(".vesko-tmp")) return "a temporary save file is left: " + name;
    // The last dot is taken, so a base name that has dots itself stays whole: "a.b.hlv" gives
    // "a.b".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string base = name.substr(0, dot);
    const std::string ext = name.substr(dot);
    if ((ext == ".xex" || ext == ".dat") && !has(base + ".hlv")) return name + " was saved without its .hlv";
    if (ext != ".hlv") continue;
    const std::vector<std::uint8_t> header = ReadFile(folder / name);
    if (header.size() != 17 && header.size() != 27) return name + " is " + std::to_string(header.size()) + " bytes long";
    // Counting back from the end serves both layouts: the addresses start at byte 11 of a 17-byte
    // header and at byte 21 of a 27-byte one.
    const std::size_t at = header.size() - 6;  // LoadAddress; DataLength and RunAddress follow
    // Low byte first: 0x70 and 0x17 give 112 + 256 * 23 = 6000. With type 3 in byte 0 the ".xex"
    // must then be 6012 bytes long, the ".dat" 6000.
    const std::size_t length = header[at + 2] + 256u * header[at + 3];
    const std::size_t xex = header[0] == 3 ? length + 12 : length;
    for (const auto& [file, size] : {std::pair{base + ".dat", length}, std::pair{base + ".xex", xex}}) {
      if (!has(file)) return file + " is missing beside " + name;
      const std::uintmax_t actual = fs::file_size(folder / file);
      if (actual != size)
        return file + " is " + std::to_string(actual) + " bytes long, its header says " + std::to_string(size);
    }
  }
  return "";
}

}  // namespace

FuzzSettings FuzzSettings::FromBytes(std::span<const std::uint8_t> bytes) {
  // Starting from zeros is what makes a short input valid. Four zero bytes decode to the default
  // member values, so an empty input runs with the defaults.
  std::array<std::uint8_t, kFuzzSettingsBytes> b{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), b.size()), b.begin());
  FuzzSettings f;
  f.speed = kSpeeds[Bits(b[0], 0, 3)];
  f.recorder = Bits(b[0], 3, 1) ? "A" : "T";
  f.format = kFormats[Bits(b[0], 4, 2)];
  f.halfRepair = Bits(b[0], 6, 1);
  f.twoRepair = Bits(b[0], 7, 1);
  f.method = kMethods[Bits(b[1], 0, 2)];
  f.channel = Bits(b[1], 2, 1) ? Control::RadioButton4 : Control::RadioButton5;
  f.minPulse = kMinPulses[Bits(b[1], 3, 2)];
  f.openByDialog = Bits(b[1], 5, 1);
  // The cast cannot leave the enumeration, since two bits match its four values. The three bits
  // for headerStart match the eight of Start in the same way, so a new enumerator needs a wider
  // field.
  f.runFrom = static_cast<RunFrom>(Bits(b[1], 6, 2));
  f.headerStart = static_cast<Start>(Bits(b[2], 0, 3));
  f.dcBlocker = Bits(b[2], 3, 1);
  f.noiseFilter = Bits(b[2], 4, 1);
  f.hysteresis = Bits(b[2], 5, 1);
  f.threshold = kThresholds[Bits(b[2], 6, 2)];
  f.fraction = b[3];
  return f;
}

std::array<std::uint8_t, kFuzzSettingsBytes> FuzzSettings::ToBytes() const {
  // The recorder is stored as one bit, so without this test an unknown text would be written as
  // "T" unnoticed. The texts looked up in tables are refused by IndexIn instead.
  if (recorder != "A" && recorder != "T") throw std::invalid_argument("FuzzSettings: recorder");
  std::array<std::uint8_t, kFuzzSettingsBytes> b{};
  // The shifts must mirror those in FromBytes. Speed "2", recorder "A", format "P" and halfRepair
  // give 2 + 8 + 16 + 64 = 90.
  b[0] = static_cast<std::uint8_t>(IndexIn(kSpeeds, std::string_view(speed)) | Flag(recorder == "A", 3) |
                                   IndexIn(kFormats, std::string_view(format)) << 4 |
                                   Flag(halfRepair, 6) | Flag(twoRepair, 7));
  b[1] = static_cast<std::uint8_t>(IndexIn(kMethods, method) |
                                   Flag(channel == Control::RadioButton4, 2) |
                                   IndexIn(kMinPulses, std::string_view(minPulse)) << 3 |
                                   Flag(openByDialog, 5) | static_cast<std::uint8_t>(runFrom) << 6);
  b[2] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(headerStart) | Flag(dcBlocker, 3) |
                                   Flag(noiseFilter, 4) | Flag(hysteresis, 5) |
                                   IndexIn(kThresholds, std::string_view(threshold)) << 6);
  b[3] = fraction;
  return b;
}

void RunFuzzSequence(DecoderSession& s, FakeWindow& w, std::span<const std::uint8_t> input,
                     const fs::path& folder) {
  const FuzzSettings settings = FuzzSettings::FromBytes(input);
  EmptyFolder(folder);
  const fs::path recording = folder / kFuzzRecordingName;
  // The offset is capped because subspan must not start beyond the end. An input of three bytes
  // thus writes an empty recording and still runs through all steps.
  WriteFile(recording, input.subspan(std::min(input.size(), kFuzzSettingsBytes)));

  // Every step has its own RunHandler, so an error in one is kept in the window for
  // FuzzSequenceFault and the next step still runs.
  RunHandler(w, [&] { FormActivate(s, w); });
  Apply(settings, w);
  if (settings.openByDialog) {
    // The answer has to be queued before the click, since the handler asks for the file name while
    // it runs.
    w.dialogAnswers.push_back(recording.string());
    RunHandler(w, [&] { Button1Click(s, w); });
  } else {
    RunHandler(w, [&] { OpenRecording(s, w, recording.string()); });
  }

  // Set after the open, because the text is computed from the new SampleCount.
  w.SetText(Control::Edit7, StartText(settings.headerStart, s.Rec.SampleCount, settings.fraction));
  BoundPosition(w, s.Rec.SampleCount);
  RunHandler(w, [&] { Button2Click(s, w); });
  RunHandler(w, [&] { ShowSignalView(s, w, settings.fraction); });
  // Bounded anew, as the position field may have changed since the last bound and Button5Click
  // starts another search.
  BoundPosition(w, s.Rec.SampleCount);
  RunHandler(w, [&] { Button5Click(s, w); });

  switch (settings.runFrom) {
    case FuzzSettings::RunFrom::WhereLoadsEnded: break;
    case FuzzSettings::RunFrom::Beginning: w.SetText(Control::Edit7, "0"); break;
    case FuzzSettings::RunFrom::NearEnd:
      // A recording shorter than 1000 frames starts at 0 instead of a negative position; one of
      // 50,000 frames starts at 49000.
      w.SetText(Control::Edit7, DecimalText(std::max<std::int64_t>(0, std::int64_t{s.Rec.SampleCount} - 1000)));
      break;
    case FuzzSettings::RunFrom::Fraction:
      w.SetText(Control::Edit7, StartText(FuzzSettings::Start::Fraction, s.Rec.SampleCount, settings.fraction));
      break;
  }
  BoundPosition(w, s.Rec.SampleCount);
  int passes = 0;
  // The run is stopped from inside through the window's hook. From the third call on, each call
  // presses Button8 again, so the stop does not hang on a single press.
  w.onPendingInput = [&] {
    if (++passes >= kFuzzMaxPasses) Button8Click(s, w);
  };
  RunHandler(w, [&] { Button7Click(s, w); });
  // The hook refers to the local `passes`, which is gone after this function returns, while the
  // window lives on.
  w.onPendingInput = nullptr;

  RunHandler(w, [&] { Button6Click(s, w); });
}

std::string FuzzSequenceFault(const DecoderSession& s, FakeWindow& w, const fs::path& folder) {
  // Runs after the whole sequence, the close included, and returns the first fault found. Error
  // boxes come first, since an unexpected one explains more than the state it leaves behind.
  for (const std::string& e : w.errors)
    if (!DeliberateError(e)) return "error box: " + e;
  if (w.cursor != Cursor::Default) return "the pointer stayed busy";
  if (w.running) return "the window stayed in the automatic run";
  if (s.ReportMode || s.ReportFile.IsOpen()) return "the session stayed in the automatic run";
  if (w.Text(Control::Button2) != kButton2Caption || w.Text(Control::Button5) != kButton5Caption)
    return "a load button still reads Pracuju";
  if (s.WavOpen || s.Rec.File.IsOpen()) return "the recording stayed open after Close_wav";
  // The files go beside the recording the open took, never where the program was started.
  if (!s.OutputFolder.Path().empty() && s.OutputFolder.Path() != fs::canonical(folder).string())
    return "the output folder is not the recording's";

  const fs::path report = folder / kReportFileName;
  // A missing report is no fault, and neither is an empty one. The size test before the comparison
  // keeps size() - 2 from wrapping round on a one-byte report.
  if (fs::exists(report)) {
    const std::vector<std::uint8_t> text = ReadFile(report);
    if (!text.empty() && (text.size() < 2 || text[text.size() - 2] != '\r' || text.back() != '\n'))
      return "the report ends inside a line";
    // A save that could not be written says so in the report; the sizes then prove nothing.
    const std::string all(text.begin(), text.end());
    if (all.find(kCannotWriteText) != std::string::npos) return "";
  }
  return SavedFilesFault(folder);
}

}  // namespace vesko::test
