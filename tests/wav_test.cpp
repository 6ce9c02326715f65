// Recording access: the open action, the summary, the sample reader and its window,
// and the test recordings (hand-made, libsndfile-written and synthesized tapes).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <cmath>
#include <filesystem>
#include <functional>
#include <locale>
#include <memory>
#include <string>
#include <vector>

#include "common/decoder_session.h"
#include "common/errors.h"
#include "tape/form1.h"
#include "tests/support/fake_window.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"
#include "wav/my_Wav.h"
#include "wav/open_action.h"

namespace vesko {
namespace {

using test::FakeWindow;
using test::SampleFormat;
using test::SndfileFormat;
using test::TempDir;
using test::WavFields;

const std::string kRule(54, '-');
constexpr const char* kCannotOpenText = "Nelze otevrit soubor!";

// The message of a failed open: the fixed first line, then the file and why.
std::string CannotOpen(const std::string& path, const std::string& why) {
  return std::string(kCannotOpenText) + "\n" + path + ": " + why;
}
constexpr const char* kHeldText = "soubor ma otevreny jine bezici Vesko";
constexpr const char* kEmptyText = "soubor je prazdny, neobsahuje zadny sampl";
constexpr const char* kNotSoundText = "neni to zvukovy soubor (WAV, FLAC, AIFF ...)";
constexpr const char* kBufferFaultText = "Neco se posralo pri bufferovani";

using Channels16 = std::vector<std::vector<std::int16_t>>;

class WavTest : public ::testing::Test {
 protected:
  // "Info_open_Wav" with `path` chosen in the dialog.
  static void Open(DecoderSession& s, FakeWindow& w, const std::string& path) {
    w.dialogAnswers.push_back(path);
    Button1Click(s, w);
  }
  void Open(const std::string& path) { Open(*s, w, path); }

  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string path = dir.File(name);
    test::WriteBytes(path, bytes);
    return path;
  }

  std::string Write16(const std::string& name, int rate, const Channels16& channels) {
    WavFields f;
    f.channels = static_cast<std::uint16_t>(channels.size());
    f.sampleRate = static_cast<std::uint32_t>(rate);
    return Write(name, test::CanonicalWav(f, test::Pcm16Bytes(channels)));
  }

  TempDir dir;
  std::unique_ptr<DecoderSession> s = std::make_unique<DecoderSession>();
  FakeWindow w;
};

// A value for every frame and channel that differs from its neighbours, so a sample read
// from the wrong frame, channel or window shows.
std::int16_t Pattern(std::int64_t frame, int channel) {
  std::uint32_t x = static_cast<std::uint32_t>(frame) * 2654435761u + static_cast<std::uint32_t>(channel) * 40503u;
  x ^= x >> 15;
  return static_cast<std::int16_t>(x & 0xFFFF);
}

Channels16 PatternChannels(int channels, std::int64_t frames, std::uint16_t mask = 0xFFFF) {
  Channels16 out(static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    out[static_cast<std::size_t>(c)].resize(static_cast<std::size_t>(frames));
    for (std::int64_t n = 0; n < frames; ++n)
      out[static_cast<std::size_t>(c)][static_cast<std::size_t>(n)] =
          static_cast<std::int16_t>(static_cast<std::uint16_t>(Pattern(n, c)) & mask);
  }
  return out;
}

// Runs `read` and expects the reader's fault with its text.
void ExpectReaderFault(const std::function<void()>& read, const std::string& what) {
  SCOPED_TRACE(what);
  try {
    read();
    ADD_FAILURE() << "no reader fault";
  } catch (const ReaderFault& e) {
    EXPECT_EQ(std::string(e.what()), kBufferFaultText);
  }
}

// ---------------------------------------------------------------------------------
// Summary

struct SummaryCase {
  const char* name;
  std::uint16_t channels;
  std::uint16_t bits;
  std::uint32_t rate;
  std::size_t frames;
  std::vector<std::string> lines;
};

std::vector<SummaryCase> SummaryCases() {
  return {
      {"mono16.wav", 1, 16, 48000, 480000,
       {"Jmeno souboru             mono16.wav", kRule,
        "Delka souboru             960044 Byte", "Pocet kanalu               1",
        "Frekvence                   48000 HZ", "Prenos Bytu                 96000 Byte/s",
        "Velikost samplu            2 Byte", "Rozliseni samplu          16 Bity",
        "delka hudebnich dat   960000 Byte", kRule, "Pocet samplu              480000",
        "Cas jednoho samplu    0.000020833   s", "Cas vsech   samplu     10.000000000   s"}},
      {"stereo16.wav", 2, 16, 44100, 66150,
       {"Jmeno souboru             stereo16.wav", kRule,
        "Delka souboru             264644 Byte", "Pocet kanalu               2",
        "Frekvence                   44100 HZ", "Prenos Bytu                 176400 Byte/s",
        "Velikost samplu            4 Byte", "Rozliseni samplu          16 Bity",
        "delka hudebnich dat   264600 Byte", kRule, "Pocet samplu              66150",
        "Cas jednoho samplu    0.000022676   s", "Cas vsech   samplu     1.500000000   s"}},
      {"mono8.wav", 1, 8, 22050, 1000,
       {"Jmeno souboru             mono8.wav", kRule, "Delka souboru             1044 Byte",
        "Pocet kanalu               1", "Frekvence                   22050 HZ",
        "Prenos Bytu                 22050 Byte/s", "Velikost samplu            1 Byte",
        "Rozliseni samplu          8 Bity", "delka hudebnich dat   1000 Byte", kRule,
        "Pocet samplu              1000", "Cas jednoho samplu    0.000045351   s",
        "Cas vsech   samplu     0.045351474   s"}},
      {"stereo8.wav", 2, 8, 11025, 12345,
       {"Jmeno souboru             stereo8.wav", kRule,
        "Delka souboru             24734 Byte", "Pocet kanalu               2",
        "Frekvence                   11025 HZ", "Prenos Bytu                 22050 Byte/s",
        "Velikost samplu            2 Byte", "Rozliseni samplu          8 Bity",
        "delka hudebnich dat   24690 Byte", kRule, "Pocet samplu              12345",
        "Cas jednoho samplu    0.000090703   s", "Cas vsech   samplu     1.119727891   s"}},
  };
}

std::string WriteSummaryCase(const TempDir& dir, const SummaryCase& c) {
  WavFields f;
  f.channels = c.channels;
  f.bitsPerSample = c.bits;
  f.sampleRate = c.rate;
  std::vector<std::uint8_t> data(c.frames * c.channels * (c.bits / 8));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  std::string path = dir.File(c.name);
  test::WriteBytes(path, test::CanonicalWav(f, data));
  return path;
}

TEST_F(WavTest, CanonicalFilesListTheirThirteenSummaryLinesExactly) {
  for (const SummaryCase& c : SummaryCases()) {
    SCOPED_TRACE(c.name);
    std::string path = WriteSummaryCase(dir, c);
    w.list = {"left from before"};
    Open(path);
    EXPECT_EQ(w.list, c.lines);
    EXPECT_TRUE(w.messages.empty());
    EXPECT_TRUE(s->WavOpen);
  }
}

// A numeric punctuation with a decimal comma, standing in for a locale that writes
// "0,000020833": the times must keep their point whatever the program's locale is.
struct DecimalComma : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return ' '; }
  std::string do_grouping() const override { return "\3"; }
};

TEST_F(WavTest, SummaryTimesKeepTheirPointUnderAnotherLocale) {
  const SummaryCase c = SummaryCases()[0];
  std::string path = WriteSummaryCase(dir, c);
  std::locale previous = std::locale::global(std::locale(std::locale::classic(), new DecimalComma));
  Open(path);
  std::locale::global(previous);
  EXPECT_EQ(w.list, c.lines);
}

// ---------------------------------------------------------------------------------
// Sample formats

// Every sample width comes out on the signed 16-bit scale: the same signal written as
// 24-bit, 32-bit, float, extensible or with a chunk ahead of its data reads as the 16-bit
// file does. The signal's peak stays well below full scale, so a reader that scaled by
// the file's own peak would show too.
TEST_F(WavTest, EveryFormatReadsTheSameSignedSamplesAsSixteenBit) {
  constexpr std::size_t kFrames = 3000;
  Channels16 signal(2, std::vector<std::int16_t>(kFrames));
  const std::int16_t small[] = {0, 1, -1, 2, -2, 255, -255, 256, -256, 257, -257, 127, -128};
  for (std::size_t n = 0; n < kFrames; ++n) {
    signal[0][n] = static_cast<std::int16_t>(std::lround(20000 * std::sin(n * 0.05)));
    signal[1][n] = n < std::size(small) ? small[n] : static_cast<std::int16_t>(Pattern(n, 1) / 2);
  }
  auto sndfile = [&](SndfileFormat format) {
    return [format, &signal](const std::string& path) { test::WriteSndfileWav(path, 44100, format, signal); };
  };
  auto withChunk = [&](std::vector<std::uint8_t> body) {
    return [body, &signal](const std::string& path) {
      WavFields f;
      f.channels = 2;
      test::WriteBytes(path, test::WavWithChunkBeforeData(f, test::Pcm16Bytes(signal), "LIST", body));
    };
  };

  struct Row {
    const char* name;
    std::function<void(const std::string&)> write;
    int bits;         // as the summary shows them
    int bytesPerSample;
    int tolerance;    // on the 16-bit scale
  } rows[] = {
      {"PCM_16", sndfile({SampleFormat::Pcm16, false}), 16, 2, 0},
      {"PCM_24", sndfile({SampleFormat::Pcm24, false}), 24, 3, 0},
      {"PCM_32", sndfile({SampleFormat::Pcm32, false}), 32, 4, 0},
      {"FLOAT", sndfile({SampleFormat::Float, false}), 32, 4, 1},
      {"WAVEX PCM_16", sndfile({SampleFormat::Pcm16, true}), 16, 2, 0},
      {"WAVEX PCM_24", sndfile({SampleFormat::Pcm24, true}), 24, 3, 0},
      {"WAVEX FLOAT", sndfile({SampleFormat::Float, true}), 32, 4, 1},
      // 8 bits keep only the upper byte of each value.
      {"PCM_U8", sndfile({SampleFormat::PcmU8, false}), 8, 1, 255},
      {"LIST chunk before data", withChunk({'I', 'N', 'F', 'O'}), 16, 2, 0},
      {"odd-sized chunk before data", withChunk({'I', 'N', 'F', 'O', 'x'}), 16, 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = dir.File(std::string("format.wav"));
    row.write(path);
    s = std::make_unique<DecoderSession>();
    w = FakeWindow();
    Open(path);
    ASSERT_TRUE(s->WavOpen);
    ASSERT_EQ(s->Rec.SampleCount, static_cast<std::int32_t>(kFrames));
    ASSERT_EQ(w.list.size(), 13u);
    EXPECT_EQ(w.list[3], "Pocet kanalu               2");
    EXPECT_EQ(w.list[6], "Velikost samplu            " + std::to_string(2 * row.bytesPerSample) + " Byte");
    EXPECT_EQ(w.list[7], "Rozliseni samplu          " + std::to_string(row.bits) + " Bity");
    EXPECT_EQ(w.list[8], "delka hudebnich dat   " + std::to_string(kFrames * 2 * row.bytesPerSample) + " Byte");
    EXPECT_EQ(w.list[10], "Pocet samplu              " + std::to_string(kFrames));
    int mismatches = 0;
    for (std::size_t n = 0; n < kFrames && mismatches < 5; ++n) {
      const std::int32_t got[2] = {FirstChannelSample(s->Rec, static_cast<std::int32_t>(n)),
                                   LastChannelSample(s->Rec, static_cast<std::int32_t>(n))};
      for (int c = 0; c < 2; ++c) {
        const std::int32_t want = signal[c][n];
        // The sign is what the period measurement sees: it must never change.
        if (std::abs(got[c] - want) > row.tolerance || (got[c] < 0) != (want < 0)) {
          ++mismatches;
          ADD_FAILURE() << "frame " << n << " channel " << c << ": read " << got[c] << ", wrote " << want;
        }
      }
    }
  }
}

// Raw values of the file against the signed values read: 8-bit data is centred on 128;
// 16-bit data is two's complement; each channel is found at its place in the frame.
TEST_F(WavTest, RawSamplesReadAsSignedValuesOfTheirChannel) {
  struct Row {
    const char* name;
    std::uint16_t bits;
    std::uint16_t channels;
    std::vector<std::uint8_t> data;
    std::vector<std::int32_t> first, last;
  } rows[] = {
      {"8-bit mono", 8, 1, {128, 200, 0, 255, 127, 129},
       {0, 72 * 256, -128 * 256, 127 * 256, -256, 256},
       {0, 72 * 256, -128 * 256, 127 * 256, -256, 256}},
      {"8-bit stereo", 8, 2, {128, 56, 200, 255, 0, 129},
       {0, 72 * 256, -128 * 256}, {-72 * 256, 127 * 256, 256}},
      {"8-bit three channels", 8, 3, {1, 2, 3, 200, 128, 0},
       {-127 * 256, 72 * 256}, {-125 * 256, -128 * 256}},
      {"16-bit stereo", 16, 2, {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x01, 0x00},
       {-32768, -1}, {32767, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WavFields f;
    f.bitsPerSample = row.bits;
    f.channels = row.channels;
    std::string path = Write("raw.wav", test::CanonicalWav(f, row.data));
    s = std::make_unique<DecoderSession>();
    Open(path);
    ASSERT_TRUE(s->WavOpen);
    ASSERT_EQ(s->Rec.SampleCount, static_cast<std::int32_t>(row.first.size()));
    for (std::size_t n = 0; n < row.first.size(); ++n) {
      EXPECT_EQ(FirstChannelSample(s->Rec, static_cast<std::int32_t>(n)), row.first[n]) << "frame " << n;
      EXPECT_EQ(LastChannelSample(s->Rec, static_cast<std::int32_t>(n)), row.last[n]) << "frame " << n;
    }
  }
}

// ---------------------------------------------------------------------------------
// The open action's effects

TEST_F(WavTest, OpenPutsTheDecoderIntoItsStartState) {
  // Three channels, so that "the last channel" cannot be confused with the second.
  std::string path = Write16("start.wav", 44100, {{1000, 5, 6}, {3000, 7, 8}, {-2000, 9, 10}});
  // State left over from earlier work, all of which the open must replace.
  s->Decoder.CurrentSample = 77;
  s->Rec.SampleCount = 5;
  s->ReportMode = true;
  s->Program.LastBlockOk = true;
  PeriodDetectorState& d = s->Decoder.PeriodDetector;
  d = {11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21.5, 22.5, true};
  w.SetText(Control::Edit7, "123");
  w.trackPosition = 7;

  Open(path);

  EXPECT_EQ(w.lastDialogFilter, "wav|*.wav|ostatni|*.*");
  EXPECT_TRUE(w.messages.empty());
  EXPECT_TRUE(w.errors.empty());
  EXPECT_TRUE(s->WavOpen);
  EXPECT_EQ(s->WavFileName, path);
  EXPECT_EQ(w.Text(Control::Form1), path);
  EXPECT_EQ(s->Rec.SampleCount, 3);
  EXPECT_EQ(s->Decoder.CurrentSample, 1);
  EXPECT_FALSE(s->ReportMode);
  EXPECT_FALSE(s->Program.LastBlockOk);
  EXPECT_EQ(w.Text(Control::Edit7), "0");
  EXPECT_EQ(w.trackMin, 0);
  EXPECT_EQ(w.trackMax, 2);
  EXPECT_EQ(w.trackPosition, 0);

  // Every value of the detector starts from the last channel of frame 0.
  for (std::int32_t v : {d.PrevValue, d.CurValue, d.RiseStep, d.RiseValue, d.FallStep, d.FallValue})
    EXPECT_EQ(v, -2000);
  for (std::int32_t v : {d.LastCrossing, d.CrossingPos, d.RisePos, d.FallPos}) EXPECT_EQ(v, 0);
  EXPECT_FALSE(d.AwaitingMinimum);
  EXPECT_EQ(d.LastMaximum, 0.0);
  EXPECT_EQ(d.LastMinimum, 0.0);

  // The summary is on screen before the busy pointer covers the slow first read, and the
  // pointer is normal again at the end.
  auto at = [&](const std::string& entry) { return std::find(w.log.begin(), w.log.end(), entry) - w.log.begin(); };
  EXPECT_LT(at("Repaint ListBox1"), at("Cursor HourGlass"));
  EXPECT_LT(at("Cursor HourGlass"), static_cast<std::ptrdiff_t>(w.log.size()));
  EXPECT_EQ(w.cursor, Cursor::Default);
  EXPECT_EQ(w.log.back(), "Cursor Default");
}

TEST_F(WavTest, CancellingTheDialogChangesNothing) {
  // Before any open.
  w.list = {"earlier line"};
  w.dialogAnswers.push_back(std::nullopt);
  Button1Click(*s, w);
  EXPECT_EQ(w.list, std::vector<std::string>{"earlier line"});
  EXPECT_EQ(w.Text(Control::Form1), "Vesko");
  EXPECT_FALSE(s->WavOpen);
  EXPECT_EQ(w.log, std::vector<std::string>{"OpenDialog"});

  // With a recording open and decoding under way.
  std::string path = Write16("open.wav", 44100, PatternChannels(2, 500));
  Open(path);
  ASSERT_TRUE(s->WavOpen);
  s->Decoder.CurrentSample = 321;
  w.SetText(Control::Edit7, "320");
  const std::vector<std::string> list = w.list;
  const std::string folder = s->OutputFolder.Path();
  w.log.clear();

  w.dialogAnswers.push_back(std::nullopt);
  Button1Click(*s, w);

  EXPECT_EQ(w.log, std::vector<std::string>{"OpenDialog"});
  EXPECT_EQ(w.list, list);
  EXPECT_EQ(w.Text(Control::Form1), path);
  EXPECT_EQ(w.Text(Control::Edit7), "320");
  EXPECT_TRUE(s->WavOpen);
  EXPECT_EQ(s->WavFileName, path);
  EXPECT_EQ(s->Rec.SampleCount, 500);
  EXPECT_EQ(s->Decoder.CurrentSample, 321);
  EXPECT_EQ(s->OutputFolder.Path(), folder);
  // The recording is still readable.
  EXPECT_EQ(LastChannelSample(s->Rec, 499), Pattern(499, 1));
}

// The open makes the recording's folder the output folder and leaves the program's
// current directory where it was; the dialog starts in the output folder, and before any
// recording where the program was started.
TEST_F(WavTest, DialogStartsInTheFolderOfTheRecordingChosenLast) {
  const std::filesystem::path started = std::filesystem::current_path();
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  std::string first = Write16("a/first.wav", 44100, PatternChannels(1, 10));
  std::string second = Write16("b/second.wav", 44100, PatternChannels(1, 10));
  const std::string missing = dir.File("b/missing.wav");

  w.dialogAnswers.push_back(std::nullopt);
  Button1Click(*s, w);
  EXPECT_EQ(std::filesystem::path(w.lastDialogDir), started);
  // Before any open, the folder the window remembers from an earlier start.
  w.dialogAnswers.push_back(std::nullopt);
  OpenFromDialog(*s, w, dir.File("b"));
  EXPECT_EQ(w.lastDialogDir, dir.File("b"));

  Open(first);
  EXPECT_EQ(s->OutputFolder.Path(), std::filesystem::canonical(dir.path() / "a").string());
  EXPECT_EQ(std::filesystem::current_path(), started);
  w.dialogAnswers.push_back(std::nullopt);
  Button1Click(*s, w);
  EXPECT_EQ(std::filesystem::path(w.lastDialogDir), std::filesystem::canonical(dir.path() / "a"));

  // A recording that does not open gives no output folder: the one open stays.
  Open(missing);
  ASSERT_TRUE(s->WavOpen);
  EXPECT_EQ(s->OutputFolder.Path(), std::filesystem::canonical(dir.path() / "a").string());

  Open(second);
  EXPECT_EQ(s->OutputFolder.Path(), std::filesystem::canonical(dir.path() / "b").string());
  EXPECT_EQ(std::filesystem::current_path(), started);
  w.dialogAnswers.push_back(std::nullopt);
  Button1Click(*s, w);
  EXPECT_EQ(std::filesystem::path(w.lastDialogDir), std::filesystem::canonical(dir.path() / "b"));
  EXPECT_EQ(w.lastDialogFilter, "wav|*.wav|ostatni|*.*");
}

// A path relative to where the program was started names the chosen file, whose folder
// becomes the output folder, named without links.
TEST_F(WavTest, RecordingChosenByARelativePathOpens) {
  const std::filesystem::path started = std::filesystem::current_path();
  std::filesystem::create_directories(dir.path() / "sub");
  std::filesystem::create_directory_symlink(dir.path() / "sub", dir.path() / "link");
  Write16("sub/rel.wav", 44100, PatternChannels(1, 10));
  const std::filesystem::path relative = (dir.path() / "link" / "rel.wav").lexically_relative(started);
  ASSERT_TRUE(relative.is_relative());

  Open(relative.string());

  EXPECT_TRUE(w.messages.empty());
  EXPECT_TRUE(s->WavOpen);
  EXPECT_EQ(s->Rec.SampleCount, 10);
  EXPECT_EQ(s->OutputFolder.Path(), std::filesystem::canonical(dir.path() / "sub").string());
  EXPECT_EQ(std::filesystem::current_path(), started);
}

// ---------------------------------------------------------------------------------
// The sample window

// Recordings larger than one window, read across every window edge in order and then
// at positions that go back, each value checked against what was written; read on one
// thread and read ahead on a second.
TEST_F(WavTest, SamplesReadAcrossWindowEdgesAndBack) {
  struct Row {
    const char* name;
    int channels;
    SampleFormat format;
    std::int64_t frames;
  } rows[] = {
      {"16-bit mono, two and a half windows", 1, SampleFormat::Pcm16, 5'000'000},
      {"16-bit mono, exactly two windows", 1, SampleFormat::Pcm16, 4'000'000},
      {"16-bit stereo, two and a half windows", 2, SampleFormat::Pcm16, 2'500'000},
      {"16-bit three channels, window not a whole number of frames", 3, SampleFormat::Pcm16, 1'500'000},
      {"24-bit mono", 1, SampleFormat::Pcm24, 2'500'000},
      {"8-bit mono", 1, SampleFormat::PcmU8, 5'000'000},
  };
  for (const Row& row : rows) {
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (ahead ? ", read ahead" : ""));
      // 8 bits hold only the upper byte; give them values that survive exactly.
      const std::uint16_t mask = row.format == SampleFormat::PcmU8 ? 0xFF00 : 0xFFFF;
      const Channels16 written = PatternChannels(row.channels, row.frames, mask);
      std::string path = dir.File("big.wav");
      test::WriteSndfileWav(path, 44100, {row.format, false}, written);
      s = std::make_unique<DecoderSession>();
      s->Rec.ReadAhead = ahead;
      Open(path);
      ASSERT_EQ(s->Rec.Window.Ahead != nullptr, ahead);
      ASSERT_TRUE(s->WavOpen);
      ASSERT_EQ(s->Rec.SampleCount, row.frames);

      const std::vector<std::int16_t>& first = written.front();
      const std::vector<std::int16_t>& last = written.back();
      auto check = [&](std::int32_t n) {
        const auto i = static_cast<std::size_t>(n);
        return FirstChannelSample(s->Rec, n) == first[i] && LastChannelSample(s->Rec, n) == last[i];
      };
      std::int32_t bad = -1;
      for (std::int32_t n = 0; n < s->Rec.SampleCount && bad < 0; ++n)
        if (!check(n)) bad = n;
      EXPECT_EQ(bad, -1) << "first wrong frame when reading in order";

      const std::int32_t window = kWindowSamples / row.channels;  // whole frames per window
      const std::int32_t end = s->Rec.SampleCount;
      for (std::int32_t n : {end - 1, 0, window, window - 1, 2 * window - 1, 1, end - 1, window + 1,
                             2 * window, end / 2, 0}) {
        if (n >= end) continue;
        EXPECT_TRUE(check(n)) << "frame " << n << " read going back";
      }
      ExpectReaderFault([&] { FirstChannelSample(s->Rec, end); }, "one past the end");
    }
  }
}

TEST_F(WavTest, ReadingOutsideTheRecordingFaultsAndTheProgramGoesOn) {
  std::string path = Write16("small.wav", 44100, PatternChannels(2, 100));
  Open(path);
  ASSERT_TRUE(s->WavOpen);
  ASSERT_EQ(s->Rec.SampleCount, 100);
  const std::int32_t frames[] = {100, -1, 101, 1'000'000, INT32_MAX, INT32_MIN};
  for (std::int32_t n : frames) {
    ExpectReaderFault([&] { FirstChannelSample(s->Rec, n); }, "first channel, frame " + std::to_string(n));
    ExpectReaderFault([&] { LastChannelSample(s->Rec, n); }, "last channel, frame " + std::to_string(n));
  }
  // Also with the window that holds the last frame loaded.
  EXPECT_EQ(LastChannelSample(s->Rec, 99), Pattern(99, 1));
  ExpectReaderFault([&] { LastChannelSample(s->Rec, 100); }, "behind a loaded window");
  // Nothing is broken by a fault.
  EXPECT_EQ(FirstChannelSample(s->Rec, 0), Pattern(0, 0));
  EXPECT_EQ(LastChannelSample(s->Rec, 99), Pattern(99, 1));

  auto fresh = std::make_unique<DecoderSession>();
  ExpectReaderFault([&] { FirstChannelSample(fresh->Rec, 0); }, "no recording ever opened");
}

// ---------------------------------------------------------------------------------
// Holding the recording

TEST_F(WavTest, ChoosingTheOpenRecordingAgainReopensIt) {
  std::string path = Write16("again.wav", 44100, PatternChannels(1, 300));
  Open(path);
  ASSERT_TRUE(s->WavOpen);
  const std::vector<std::string> list = w.list;
  s->Decoder.CurrentSample = 250;

  Open(path);

  EXPECT_TRUE(w.messages.empty());
  EXPECT_TRUE(s->WavOpen);
  EXPECT_EQ(w.list, list);
  EXPECT_EQ(s->Decoder.CurrentSample, 1);
  EXPECT_EQ(FirstChannelSample(s->Rec, 299), Pattern(299, 0));
}

// Another running program holds the file: a child process takes the same lock the
// open takes and keeps it until told to let go.
TEST_F(WavTest, RecordingHeldByAnotherProcessIsRefused) {
  std::string path = Write16("held.wav", 44100, PatternChannels(1, 50));
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    int fd = ::open(path.c_str(), O_RDONLY);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);  // returns when the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 1);

  Open(path);
  EXPECT_EQ(w.messages, std::vector<std::string>{CannotOpen(path, kHeldText)});
  EXPECT_FALSE(s->WavOpen);

  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);

  w.messages.clear();
  Open(path);
  EXPECT_TRUE(w.messages.empty());
  EXPECT_TRUE(s->WavOpen);
}

// Two sessions stand for two running programs. A new open lets the old recording go,
// so the other one can take it then.
TEST_F(WavTest, OpenRecordingIsHeldUntilAnotherOneIsOpened) {
  std::string one = Write16("one.wav", 44100, PatternChannels(1, 40));
  std::string two = Write16("two.wav", 44100, PatternChannels(1, 60));
  auto other = std::make_unique<DecoderSession>();
  FakeWindow otherWindow;

  Open(one);
  ASSERT_TRUE(s->WavOpen);
  Open(*other, otherWindow, one);
  EXPECT_EQ(otherWindow.messages, std::vector<std::string>{CannotOpen(one, kHeldText)});
  EXPECT_FALSE(other->WavOpen);

  Open(two);
  ASSERT_TRUE(s->WavOpen);
  EXPECT_EQ(s->Rec.SampleCount, 60);
  otherWindow.messages.clear();
  Open(*other, otherWindow, one);
  EXPECT_TRUE(otherWindow.messages.empty());
  EXPECT_TRUE(other->WavOpen);
  EXPECT_EQ(FirstChannelSample(other->Rec, 39), Pattern(39, 0));
  EXPECT_EQ(FirstChannelSample(s->Rec, 59), Pattern(59, 0));
}

// ---------------------------------------------------------------------------------
// Files that are not readable recordings

TEST_F(WavTest, FilesThatAreNotReadableRecordingsAreRefused) {
  const std::vector<std::uint8_t> someData(400, 0x11);
  WavFields plain;
  const std::vector<std::uint8_t> good = test::CanonicalWav(plain, someData);
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto fields = [](auto change) {
    WavFields f;
    change(f);
    return f;
  };
  std::vector<std::uint8_t> garbage(1000);
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 37 + 11);

  struct Row {
    const char* name;
    std::function<std::string()> make;  // gives the path to choose
    const char* why;                    // the second line's reason
    bool skipAsRoot = false;
  } rows[] = {
      {"empty file", [&] { return Write("bad.wav", {}); }, kEmptyText},
      {"header cut at 20 bytes", [&] { return Write("bad.wav", cut(20)); }, kNotSoundText},
      {"header cut at 43 bytes", [&] { return Write("bad.wav", cut(43)); }, kEmptyText},
      {"header and half a sample", [&] { return Write("bad.wav", cut(45)); }, kEmptyText},
      {"garbage bytes", [&] { return Write("bad.wav", garbage); }, kNotSoundText},
      {"a text file", [&] {
         const std::string text = "not a recording\r\n";
         return Write("bad.wav", std::vector<std::uint8_t>(text.begin(), text.end()));
       }, kNotSoundText},
      {"huge claimed sizes, no data", [&] {
         return Write("bad.wav", test::CanonicalWav(fields([](WavFields& f) {
                                   f.riffSize = 0xFFFFFFFF;
                                   f.dataSize = 0x7FFFFFFF;
                                 }), {}));
       }, kEmptyText},
      {"zero channels", [&] {
         return Write("bad.wav", test::CanonicalWav(fields([](WavFields& f) {
                                   f.channels = 0;
                                   f.blockAlign = 2;
                                 }), someData));
       }, kNotSoundText},
      {"zero sample rate", [&] {
         return Write("bad.wav", test::CanonicalWav(fields([](WavFields& f) { f.sampleRate = 0; }), someData));
       }, kNotSoundText},
      {"no frames", [&] { return Write("bad.wav", test::CanonicalWav(plain, {})); }, kEmptyText},
      {"less data than one frame", [&] {
         return Write("bad.wav", test::CanonicalWav(fields([](WavFields& f) { f.channels = 2; }), {1, 2, 3}));
       }, kEmptyText},
      {"RIFF but not WAVE", [&] {
         return Write("bad.wav", test::CanonicalWav(fields([](WavFields& f) { f.waveTag = "AVI "; }), someData));
       }, kNotSoundText},
      {"a directory", [&] {
         std::filesystem::create_directories(dir.path() / "folder.wav");
         return dir.File("folder.wav");
       }, "je to slozka, ne soubor"},
      {"a file that is not there", [&] { return dir.File("missing.wav"); }, "soubor neexistuje"},
      {"more frames than a frame index counts", [&] {
         // 8-bit mono of 2^31 frames and a little more, as a sparse file: no disk space.
         const std::uint32_t bytes = 0x80000100u;
         const std::string path = Write("long.wav", test::CanonicalWav(fields([&](WavFields& f) {
                                          f.bitsPerSample = 8;
                                          f.dataSize = bytes;
                                          f.riffSize = bytes + 36;
                                        }), {}));
         std::filesystem::resize_file(path, 44 + std::uintmax_t{bytes});
         return path;
       }, "nahravka je prilis dlouha, ma vic nez 2147483647 samplu"},
      {"no read permission",
       [&] {
         std::string path = Write("locked-out.wav", good);
         std::filesystem::permissions(path, std::filesystem::perms::none);
         return path;
       },
       "chybi pravo soubor cist", true},
  };

  // A recording unlike every bad one, so that a line left from it shows.
  WavFields goodFields;
  goodFields.channels = 2;
  goodFields.bitsPerSample = 8;
  goodFields.sampleRate = 8000;
  const std::string goodPath = Write("good.wav", test::CanonicalWav(goodFields, std::vector<std::uint8_t>(2 * 123, 140)));

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.skipAsRoot && ::geteuid() == 0) continue;  // permission bits do not stop root
    s = std::make_unique<DecoderSession>();
    w = FakeWindow();
    Open(goodPath);
    ASSERT_TRUE(s->WavOpen);
    const std::vector<std::string> goodLines = w.list;
    w.messages.clear();
    // What loads on the good recording would have left.
    const Control shown[] = {Control::Edit1, Control::Edit2, Control::Edit3, Control::Edit4,
                             Control::Edit5, Control::Label3, Control::Label4};
    for (Control c : shown) w.SetText(c, "OK");
    w.SetText(Control::Edit7, "100");
    w.SetTrackBarPosition(100);
    s->Decoder.CurrentSample = 100;

    const std::string path = row.make();
    EXPECT_NO_THROW(Open(path));

    EXPECT_EQ(w.messages, std::vector<std::string>{CannotOpen(path, row.why)});
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(w.cursor, Cursor::Default);
    // The recording that was open stays as it was, and reads on.
    EXPECT_TRUE(s->WavOpen);
    EXPECT_EQ(w.Text(Control::Form1), goodPath);
    EXPECT_EQ(w.list, goodLines);
    for (Control c : shown) EXPECT_EQ(w.Text(c), "OK") << test::ControlName(c);
    EXPECT_EQ(w.Text(Control::Edit7), "100");
    EXPECT_EQ(w.trackPosition, 100);
    EXPECT_EQ(s->Decoder.CurrentSample, 100);
    EXPECT_EQ(s->Rec.SampleCount, 123);
    EXPECT_EQ(FirstChannelSample(s->Rec, 122), (140 - 128) * 256);

    // With no recording open, the window shows none, as after "Close_wav".
    Button6Click(*s, w);
    w.messages.clear();
    EXPECT_NO_THROW(Open(path));
    EXPECT_EQ(w.messages, std::vector<std::string>{CannotOpen(path, row.why)});
    EXPECT_FALSE(s->WavOpen);
    EXPECT_EQ(w.Text(Control::Form1), "Vesko");
    EXPECT_TRUE(w.list.empty());
    for (Control c : shown) EXPECT_EQ(w.Text(c), "") << test::ControlName(c);
    EXPECT_EQ(w.trackPosition, 0);

    // The failure leaves nothing held: the good recording opens again.
    w.messages.clear();
    Open(goodPath);
    EXPECT_TRUE(w.messages.empty());
    EXPECT_TRUE(s->WavOpen);
    EXPECT_EQ(w.list, goodLines);
  }
}

// A trailing partial frame is not a frame: not in "Pocet samplu", not in SampleCount,
// and not readable.
TEST_F(WavTest, PartialTrailingFrameIsNotCounted) {
  struct Row {
    const char* name;
    std::uint16_t channels, bits;
    std::uint32_t dataBytes;
    std::int32_t frames;
    const char* wholeTime;
  } rows[] = {
      {"16-bit mono, one byte over", 1, 16, 201, 100, "0.002278912"},
      {"16-bit stereo, three bytes over", 2, 16, 403, 100, "0.002284580"},
      {"8-bit stereo, one byte over", 2, 8, 21, 10, "0.000238095"},
      {"16-bit three channels, five bytes over", 3, 16, 605, 100, "0.002286470"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WavFields f;
    f.channels = row.channels;
    f.bitsPerSample = row.bits;
    std::vector<std::uint8_t> data(row.dataBytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // Chunks are padded to an even length.
    if (data.size() % 2) data.push_back(0);
    f.dataSize = row.dataBytes;
    std::string path = Write("partial.wav", test::CanonicalWav(f, data));
    s = std::make_unique<DecoderSession>();
    w = FakeWindow();
    Open(path);
    ASSERT_TRUE(s->WavOpen);
    ASSERT_EQ(w.list.size(), 13u);
    EXPECT_EQ(w.list[8], "delka hudebnich dat   " + std::to_string(row.dataBytes) + " Byte");
    EXPECT_EQ(w.list[10], "Pocet samplu              " + std::to_string(row.frames));
    EXPECT_EQ(w.list[12], std::string("Cas vsech   samplu     ") + row.wholeTime + "   s");
    EXPECT_EQ(s->Rec.SampleCount, row.frames);
    EXPECT_EQ(w.trackMax, row.frames - 1);
    // The last whole frame holds what was written there.
    const std::size_t bytesPerSample = row.bits / 8;
    const std::size_t lastSample = (static_cast<std::size_t>(row.frames) * row.channels - 1) * bytesPerSample;
    const std::int32_t want = row.bits == 8 ? (data[lastSample] - 128) * 256
                                            : static_cast<std::int16_t>(data[lastSample] | (data[lastSample + 1] << 8));
    EXPECT_EQ(LastChannelSample(s->Rec, row.frames - 1), want);
    ExpectReaderFault([&] { FirstChannelSample(s->Rec, row.frames); }, "the partial frame");
  }
}

// Recorders that stop without finishing the file leave headers that claim more than
// there is: the summary, SampleCount and the track bar all count the frames present.
TEST_F(WavTest, HeaderClaimingMoreDataThanTheFileHoldsReadsWhatIsThere) {
  const Channels16 written = PatternChannels(1, 200);
  const std::vector<std::uint8_t> data = test::Pcm16Bytes(written);
  struct Row {
    const char* name;
    std::optional<std::uint32_t> riffSize, dataSize;
    std::size_t bytesPresent;
  } rows[] = {
      {"unfinished header (all ones)", 0xFFFFFFFF, 0xFFFFFFFF, 400},
      {"huge data size", std::nullopt, 0x7FFFFFF0, 400},
      {"file cut inside the data", std::nullopt, 400, 156},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WavFields f;
    f.riffSize = row.riffSize;
    f.dataSize = row.dataSize;
    std::string path = Write("claims.wav", test::CanonicalWav(f, std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(row.bytesPresent))));
    s = std::make_unique<DecoderSession>();
    w = FakeWindow();
    Open(path);
    ASSERT_TRUE(s->WavOpen);
    const auto frames = static_cast<std::int32_t>(row.bytesPresent / 2);
    EXPECT_EQ(s->Rec.SampleCount, frames);
    EXPECT_EQ(w.trackMax, frames - 1);
    ASSERT_EQ(w.list.size(), 13u);
    EXPECT_EQ(w.list[8], "delka hudebnich dat   " + std::to_string(row.bytesPresent) + " Byte");
    EXPECT_EQ(w.list[10], "Pocet samplu              " + std::to_string(frames));
    EXPECT_EQ(FirstChannelSample(s->Rec, frames - 1), written[0][static_cast<std::size_t>(frames - 1)]);
    ExpectReaderFault([&] { FirstChannelSample(s->Rec, frames); }, "behind the data present");
  }
}

// ---------------------------------------------------------------------------------
// The synthesized tape, read back through the reader

// Rising zero crossings as the period measurement dates them (from negative to zero or
// above, at the first frame of the new value).
std::vector<std::int64_t> Crossings(DecoderSession& s, bool rising) {
  std::vector<std::int64_t> out;
  std::int32_t prev = FirstChannelSample(s.Rec, 0);
  for (std::int32_t n = 1; n < s.Rec.SampleCount; ++n) {
    const std::int32_t v = FirstChannelSample(s.Rec, n);
    if (rising ? (prev < 0 && v >= 0) : (prev >= 0 && v < 0)) out.push_back(n);
    prev = v;
  }
  return out;
}

TEST(TapeSynth, BlockBytesFollowTheHeaderLayout) {
  for (bool shortLayout : {true, false}) {
    SCOPED_TRACE(shortLayout ? "short" : "long");
    const std::vector<std::uint8_t> b =
        test::HeaderBlockBytes(0xB7, 0x03, "GAME", shortLayout, 0x1234, 0x0567, 0x89AB);
    const std::size_t nameEnd = shortLayout ? 10 : 20;  // payload offsets
    ASSERT_EQ(b.size(), 1 + nameEnd + 8);
    EXPECT_EQ(b[0], 0xB7);
    EXPECT_EQ(b[1], 0x03);
    EXPECT_EQ(std::string(b.begin() + 2, b.begin() + 6), "GAME");
    EXPECT_EQ(std::string(b.begin() + 6, b.begin() + 1 + static_cast<std::ptrdiff_t>(nameEnd) + 1),
              std::string(nameEnd - 4, ' '));
    const std::size_t addr = 1 + nameEnd + 1;
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(addr), b.end() - 1),
              (std::vector<std::uint8_t>{0x34, 0x12, 0x67, 0x05, 0xAB, 0x89}));
    EXPECT_EQ(test::XorOf(b), 0);
    EXPECT_NE(test::XorOf(test::WithBadCheckByte(b)), 0);
  }
  const std::vector<std::uint8_t> d = test::DataBlockBytes(0xFF, {1, 2, 4});
  EXPECT_EQ(d, (std::vector<std::uint8_t>{0xFF, 1, 2, 4, 0xFF ^ 7}));
  std::vector<std::uint8_t> flipped = d;
  test::FlipBit(flipped, 9);  // second bit on the tape of the first payload byte
  EXPECT_EQ(flipped[1], 0x41);
}

// The cycles that come back from the file are the ones intended: one per symbol, at the
// marked frames, first half positive (or negative when inverted), periods as asked, and
// exact silence around the block.
TEST_F(WavTest, SynthesizedTapeReadsBackAsTheIntendedCycles) {
  struct Row {
    const char* name;
    test::Waveform waveform;
    bool inverted;
    test::SampleFormat format;
  } rows[] = {
      {"square", test::Waveform::Square, false, SampleFormat::Pcm16},
      {"square inverted", test::Waveform::Square, true, SampleFormat::Pcm16},
      {"sine", test::Waveform::Sine, false, SampleFormat::Pcm16},
      {"sine 8-bit", test::Waveform::Sine, false, SampleFormat::PcmU8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Tape tape;
    tape.waveform = row.waveform;
    tape.inverted = row.inverted;
    tape.format = {row.format, false};
    tape.sampleRate = 48000;
    tape.blocks.push_back({test::DataBlockBytes(0xA5, {0x00, 0xFF, 0x3C}), 1000, 0.02});
    tape.blocks.push_back({test::DataBlockBytes(0x00, {0x81}), 400, 0.01});
    const std::string path = dir.File("tape.wav");
    const test::RenderedTape r = test::WriteTapeWav(path, tape);
    s = std::make_unique<DecoderSession>();
    Open(path);
    ASSERT_TRUE(s->WavOpen);
    ASSERT_EQ(s->Rec.SampleCount, r.Frames());

    // Crossings into each cycle: rising ones for a positive first half; after silence
    // the first cycle of a block has none. Inverted, the falling ones, which include the
    // step from silence into the first cycle but not the step into the silence behind.
    std::vector<std::int64_t> want;
    for (const test::BlockMarks& m : r.blocks) {
      if (row.inverted)
        want.insert(want.end(), m.symbolStart.begin(), m.symbolStart.end() - 1);
      else
        want.insert(want.end(), m.symbolStart.begin() + 1, m.symbolStart.end());
    }
    EXPECT_EQ(Crossings(*s, !row.inverted), want);

    for (std::size_t b = 0; b < r.blocks.size(); ++b) {
      const test::BlockMarks& m = r.blocks[b];
      const test::TapeBlock& block = tape.blocks[b];
      std::vector<double> periods;  // in tape order
      for (int i = 0; i < block.leaderPeriods; ++i) periods.push_back(tape.periods.Leader);
      periods.push_back(tape.periods.Sync);
      for (std::uint8_t byte : block.bytes)
        for (int bit = 7; bit >= 0; --bit) periods.push_back((byte >> bit) & 1 ? tape.periods.One : tape.periods.Zero);
      ASSERT_EQ(m.symbolStart.size(), periods.size() + 1);
      const double sign = row.inverted ? -1.0 : 1.0;
      for (std::size_t k = 0; k < periods.size(); ++k) {
        const auto a = static_cast<std::int32_t>(m.symbolStart[k]);
        const auto e = static_cast<std::int32_t>(m.symbolStart[k + 1]);
        // A cycle lasts its period, to the frame.
        ASSERT_LE(std::abs((e - a) - periods[k] * tape.sampleRate), 1.0) << "symbol " << k;
        ASSERT_GT(sign * FirstChannelSample(s->Rec, a), 0) << "symbol " << k;
        ASSERT_LT(sign * FirstChannelSample(s->Rec, e - 1), 0) << "symbol " << k;
      }
      // Long leaders do not drift: the sync begins where the summed periods put it.
      const double syncAt = m.LeaderStart() + block.leaderPeriods * tape.periods.Leader * tape.sampleRate;
      EXPECT_LE(std::abs(m.SyncStart() - syncAt), 1.0);
      EXPECT_EQ(m.DataStart(), m.symbolStart[static_cast<std::size_t>(block.leaderPeriods) + 1]);
      EXPECT_EQ(m.ByteStart(1), m.BitStart(8));
      // The gap behind the block is exact silence.
      for (std::int64_t n = m.DataEnd(); n < m.end; ++n)
        ASSERT_EQ(FirstChannelSample(s->Rec, static_cast<std::int32_t>(n)), 0) << "frame " << n;
    }
    for (std::int64_t n = 0; n < r.blocks[0].LeaderStart(); ++n)
      ASSERT_EQ(FirstChannelSample(s->Rec, static_cast<std::int32_t>(n)), 0) << "frame " << n;
  }
}

// The faults the decoding tests build on: a spurious pulse splits one cycle in two where
// asked, a dropout silences whole cycles, a cut ends the recording there, and a tape on
// one channel leaves the others silent.
TEST_F(WavTest, SynthesizedFaultsShowWhereAsked) {
  test::Tape tape;
  tape.sampleRate = 44100;
  tape.channels = 2;
  tape.signalChannel = 0;
  test::TapeBlock block{test::DataBlockBytes(0x55, {0x0F, 0xF0}), 300, 0.01};
  block.glitches.push_back({block.BitSymbol(3), 0.2, 0.1});  // a dip in the positive half
  block.dropouts.push_back({block.BitSymbol(10), 2});
  tape.blocks.push_back(block);
  test::RenderedTape r = test::Synthesize(tape);
  const test::BlockMarks& m = r.blocks[0];

  const std::string path = dir.File("faults.wav");
  test::WriteTapeWav(path, r, tape.format);
  Open(path);
  ASSERT_TRUE(s->WavOpen);

  std::vector<std::int64_t> want(m.symbolStart.begin() + 1, m.symbolStart.end());
  // The dip ends 0.3 of the way into the cycle of bit 3 (a 1 bit), to within the frame
  // on which the cycle begins.
  const double splitAt = m.BitStart(3) + 0.3 * tape.periods.One * tape.sampleRate;
  std::vector<std::int64_t> got = Crossings(*s, true);
  auto split = std::find_if(got.begin(), got.end(), [&](std::int64_t f) { return std::abs(f - splitAt) <= 1.0; });
  ASSERT_NE(split, got.end()) << "no crossing near frame " << splitAt;
  EXPECT_GT(*split, m.BitStart(3));
  EXPECT_LT(*split, m.BitStart(4));
  got.erase(split);
  // Bits 10 and 11 are silence: the step into it still ends bit 9; neither the frame
  // where bit 11 would begin nor the step out of it into bit 12 is a rising crossing.
  want.erase(std::remove_if(want.begin(), want.end(),
                            [&](std::int64_t f) { return f == m.BitStart(11) || f == m.BitStart(12); }),
             want.end());
  EXPECT_EQ(got, want);
  for (std::int64_t n = m.BitStart(10); n < m.BitStart(12); ++n)
    ASSERT_EQ(FirstChannelSample(s->Rec, static_cast<std::int32_t>(n)), 0);
  for (std::int32_t n = 0; n < s->Rec.SampleCount; ++n) ASSERT_EQ(LastChannelSample(s->Rec, n), 0);

  // Cut inside byte 1.
  r.CutAt(m.ByteStart(1) + 5);
  test::WriteTapeWav(path, r, tape.format);
  s = std::make_unique<DecoderSession>();
  Open(path);
  EXPECT_EQ(s->Rec.SampleCount, m.ByteStart(1) + 5);
}

}  // namespace
}  // namespace vesko

namespace vesko {
namespace {

// A file that is no sound file closes no descriptor but its own: the shelf opens its
// recordings on several threads at once, and a descriptor closed twice is soon another
// thread's recording or save. One thread opens a file that is no recording again and
// again while another reads a file of its own through descriptors it opens and closes.
TEST(WavThreads, AFileThatIsNoRecordingClosesNoDescriptorOfAnotherThread) {
  test::TempDir dir;
  const std::string junk = dir.File("junk.wav");
  std::ofstream(junk) << "not a recording, only some text";
  const std::string mine = dir.File("mine.txt");
  std::ofstream(mine) << "a file of the other thread";
  std::atomic<bool> done{false};
  std::atomic<int> refusedAsNoSound{0};
  std::thread opener([&] {
    for (int i = 0; i < 20000; ++i) {
      WavHeader header;
      OpenFailure why = OpenFailure::None;
      if (!ReadWavHeader(junk, header, why) && why == OpenFailure::NotSound) ++refusedAsNoSound;
    }
    done = true;
  });
  int lost = 0, reads = 0;
  while (!done) {
    const int fd = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char c = 0;
    if (::pread(fd, &c, 1, 0) != 1) ++lost;
    if (::close(fd) != 0) ++lost;
    ++reads;
  }
  opener.join();
  EXPECT_EQ(refusedAsNoSound, 20000);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(lost, 0) << "of " << reads << " reads";
}

}  // namespace
}  // namespace vesko
