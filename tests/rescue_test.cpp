// The rescue of failed blocks, and the rules that keep a wrong block from being taken:
// worn recordings that each need another setting, a lost data block followed by a header
// of a data block's length, bad check sums on the tape, and a rescued block's bits and
// end pinned at their edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tape/form1.h"
#include "common/decoding_settings.h"
#include "common/decoding_settings.h"
#include "decoder/block.h"
#include "tape/automat.h"
#include "tape/block_map.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/rescue.h"
#include "tests/support/fake_window.h"
#include "tests/support/memory_recording.h"
#include "tests/support/session_test.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_run.h"

namespace vesko {
namespace {

using test::ReadText;
using test::ReadBytes;

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::FakeWindow;

// Speed 2, short layout, turbo recorder.
constexpr PeriodSet kShortSpeed2{0.000625, 0.000225, 0.00025, 0.0005};
// Speed 2, long layout.
constexpr PeriodSet kLongSpeed2{0.000489, 0.00025, 0.000245, 0.000489};

struct Program {
  std::string name;  // as on tape; also the base name of its files
  Bytes data;
};

std::vector<Program> Programs(int count, std::size_t length = 300) {
  std::vector<Program> p;
  for (int k = 0; k < count; ++k) {
    Bytes data(length + 40 * static_cast<std::size_t>(k));
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 53 + k * 29 + (i >> 4));
    p.push_back({"PROG" + std::to_string(k), data});
  }
  return p;
}

test::TapeBlock HeaderOf(const Program& p, bool shortLayout) {
  test::TapeBlock b(test::HeaderBlockBytes(0, 2, p.name, shortLayout, 0x2000,
                                           static_cast<std::uint16_t>(p.data.size()), 0),
                    1500, 0.2);
  return b;
}

test::TapeBlock DataOf(const Program& p) { return test::TapeBlock(test::DataBlockBytes(0xFF, p.data), 800, 0.4); }

test::Tape TapeOf(const std::vector<Program>& programs, const PeriodSet& periods = kShortSpeed2,
                  bool shortLayout = true) {
  test::Tape tape;
  tape.periods = periods;
  tape.leadingSilence = 0.3;
  for (const Program& p : programs) {
    tape.blocks.push_back(HeaderOf(p, shortLayout));
    tape.blocks.push_back(DataOf(p));
  }
  return tape;
}

struct RunResult {
  int exact = 0;         // programs whose .dat came back byte for byte
  std::string report;
};

// Automat over the recording into `out`; every file there must be the report or a file of
// one of `programs` holding exactly that program's data.
RunResult RunAutomat(const std::string& recording, const fs::path& out, const std::vector<Program>& programs,
              const std::function<void(FakeWindow&)>& settings, bool rescue) {
  const auto errors = test::RunAutomatInWindow(recording, out, [&](FakeWindow& w) {
    settings(w);
    w.SetChecked(Control::CheckBox4, rescue);
  });
  EXPECT_TRUE(errors.empty());
  RunResult r;
  r.report = ReadText(out / kReportFileName);
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string file = e.path().filename().string();
    if (file == kReportFileName || file == kMapFileName) continue;
    const auto program = std::find_if(programs.begin(), programs.end(), [&](const Program& p) {
      return file == p.name + ".xex" || file == p.name + ".hlv" || file == p.name + ".dat";
    });
    EXPECT_NE(program, programs.end()) << "a file no program on the tape has: " << file;
    if (program != programs.end() && file == program->name + ".dat") {
      EXPECT_EQ(ReadBytes(e.path()), program->data) << "a wrong file: " << file;
      if (ReadBytes(e.path()) == program->data) ++r.exact;
    }
  }
  return r;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void Defaults(FakeWindow&) {}

// Upside down, with a little hiss: in exact silence the falling edge would never see the
// last bit of a block end, on a real tape it does.
void Inverted(test::Tape& t) {
  t.inverted = true;
  t.wear.hiss = 0.01;
}

// Recordings the window's settings cannot read, each for another reason: with the rescue
// every program comes back byte for byte, and the report says what read each rescued
// block; without it fewer come back, and the report never claims a rescue.
TEST(Rescue, WornRecordingsEachNeedingAnotherSetting) {
  struct Row {
    const char* name;
    std::function<void(test::Tape&)> wear;
    std::function<void(FakeWindow&)> window;
  };
  const auto fixedSpeed2 = [](FakeWindow& w) {
    w.SetText(Control::Edit6, "2");
    w.SetText(Control::Edit8, "T");
  };
  const Row rows[] = {
      {"inverted", Inverted, Defaults},
      {"noisy right channel",
       [](test::Tape& t) {
         t.channels = 2;
         t.lastChannelNoise = 0.9;
       },
       Defaults},
      {"right channel dead",
       [](test::Tape& t) {
         t.channels = 2;
         t.signalChannel = 0;
       },
       Defaults},
      {"quiet, fixed hysteresis threshold above the signal",
       [](test::Tape& t) { t.amplitude = 0.025; },
       [](FakeWindow& w) {
         w.SetChecked(Control::CheckBox3, true);
         w.SetText(Control::Edit13, "1000");
       }},
      {"short glitches in the bits",
       [](test::Tape& t) {
         for (std::size_t b = 1; b < t.blocks.size(); b += 2)
           for (std::size_t bit = 12; bit < t.blocks[b].BitCount(); bit += 97)
             t.blocks[b].glitches.push_back({t.blocks[b].BitSymbol(bit), 0.2, 0.06});
       },
       Defaults},
      {"25 % slow at a fixed speed",
       [](test::Tape& t) {
         t.periods = {kShortSpeed2.Leader * 1.25, kShortSpeed2.Sync * 1.25, kShortSpeed2.Zero * 1.25,
                      kShortSpeed2.One * 1.25};
       },
       fixedSpeed2},
      {"inverted at a fixed speed", Inverted, fixedSpeed2},
  };
  const std::vector<Program> programs = Programs(4);
  test::TempDir dir;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Tape tape = TapeOf(programs);
    tape.noiseSeed = 100 + static_cast<std::uint64_t>(index);
    row.wear(tape);
    const std::string recording = dir.File("row" + std::to_string(index) + ".wav");
    test::WriteTapeWav(recording, tape);
    const RunResult off = RunAutomat(recording, dir.path() / ("off" + std::to_string(index)), programs, row.window, false);
    const RunResult on = RunAutomat(recording, dir.path() / ("on" + std::to_string(index)), programs, row.window, true);
    EXPECT_LT(off.exact, static_cast<int>(programs.size())) << "the row needs no rescue";
    EXPECT_EQ(Count(off.report, kRescuedText), 0);
    EXPECT_EQ(on.exact, static_cast<int>(programs.size())) << on.report;
    EXPECT_GE(Count(on.report, kRescuedText), 1);
    ++index;
  }
}

// The report names what read the block, right behind the messages of the failed read.
TEST(Rescue, TheReportLineFollowsTheBlocksOwnMessages) {
  const std::vector<Program> programs = Programs(1);
  test::Tape tape = TapeOf(programs);
  Inverted(tape);
  test::TempDir dir;
  const std::string recording = dir.File("inverted.wav");
  test::WriteTapeWav(recording, tape);
  const RunResult r = RunAutomat(recording, dir.path() / "out", programs, Defaults, true);
  EXPECT_EQ(r.exact, 1);
  const std::string rescued = std::string(kRescuedText) + "hrana sestupna\r\n";
  const std::size_t at = r.report.find(rescued);
  ASSERT_NE(at, std::string::npos) << r.report;
  // The line before it is the failed read's own message.
  const std::size_t lineStart = r.report.rfind("\r\n", at - 3);
  const std::string before = r.report.substr(lineStart + 2, at - lineStart - 4);
  EXPECT_TRUE(before.rfind("pruser", 0) == 0 || before == kCheckSumText || before.rfind("Neexistuje", 0) == 0 ||
              before == kPayloadText || before == kFlagByteText)
      << before;
}

// A data block lost where its program's data length equals a header's: the next
// program's header is not read as that data, the program is reported failed and the next
// one saved, in both layouts, with and without the rescue.
TEST(Rescue, ALostDataBlockDoesNotTakeTheNextHeader) {
  struct Row {
    const char* name;
    bool shortLayout;
    PeriodSet periods;
    std::size_t headerLength;  // the header's payload before its check byte
  };
  const Row rows[] = {{"short layout", true, kShortSpeed2, 17}, {"long layout", false, kLongSpeed2, 27}};
  test::TempDir dir;
  int index = 0;
  for (const Row& row : rows) {
    for (bool rescue : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (rescue ? ", rescue" : ""));
      std::vector<Program> programs = Programs(3);
      programs[0].data.resize(row.headerLength);
      test::Tape tape = TapeOf(programs, row.periods, row.shortLayout);
      tape.blocks.erase(tape.blocks.begin() + 1);  // LOST's data block
      const std::string recording = dir.File("lost" + std::to_string(index) + ".wav");
      test::WriteTapeWav(recording, tape);
      const fs::path out = dir.path() / ("out" + std::to_string(index));
      const RunResult r = RunAutomat(recording, out, programs,
                              [&](FakeWindow& w) { w.SetText(Control::Edit11, row.shortLayout ? "R" : "P"); },
                              rescue);
      EXPECT_FALSE(fs::exists(out / (programs[0].name + ".dat")));
      EXPECT_FALSE(fs::exists(out / (programs[0].name + ".xex")));
      EXPECT_EQ(r.exact, 2) << r.report;
      EXPECT_EQ(Count(r.report, kHeaderAsDataText), 1) << r.report;
      ++index;
    }
  }
}

// A data block is its header's only when nothing lies between them. Where a program's
// data block is lost behind its leader (its sync pulse stretched to 0.85 ms, neither a
// sync nor a leader period at speed 2), the block found behind it is another program's:
// the next program's data block of the same length (its header lost as well), which would
// be saved as this program, or the next program's header, which would be read as data and
// lost. And a saver leaves no second between a header and its data: a data block whose
// tone begins 1.01 s behind its header is not taken, one at 0.99 s is. What parts the
// lost block from the next is a gap: 41 ms of quiet, below 0.65 of the leader's level (at
// 39 ms, or at 0.66 of that level, the blocks run together and the header is read as the
// data it is not, and lost, as before). A leader that breaks off at a dropout and goes on
// is the block's own, however long the dropout. In both layouts, with the rescue off and
// on; RunAutomat fails on any file that is not its program's.
TEST(Rescue, ADataBlockIsItsHeadersOnlyWhenNothingLiesBetween) {
  struct Layout {
    const char* name;
    bool shortLayout;
    PeriodSet periods;
    const char* format;
  };
  const Layout layouts[] = {{"short layout", true, kShortSpeed2, "R"}, {"long layout", false, kLongSpeed2, "P"}};
  enum class Case {
    NextDataBehindTwoLost,
    NextHeaderBehindOneLost,
    NextHeaderShortGapBehind,
    NextHeaderGapBehind,
    DataAt099s,
    DataAt101s,
    DropoutInItsLeader
  };
  struct Row {
    const char* name;
    Case what;
    int exact;                // programs saved, each exactly its own
    bool foreign;             // the data load says the block is another program's
    double gapLevel = 0.0;    // the gap behind the lost block filled with a fast square of
                              // this fraction of the leader's level
  } rows[] = {
      {"the next program's data, as long, behind two lost blocks", Case::NextDataBehindTwoLost, 1, true},
      {"the next program's header behind a lost data block", Case::NextHeaderBehindOneLost, 1, true},
      {"the next program's header 39 ms behind a lost data block", Case::NextHeaderShortGapBehind, 0, false},
      {"the next program's header 41 ms behind a lost data block", Case::NextHeaderGapBehind, 1, true},
      {"the gap behind the lost data block at 0.64 of the leader's level", Case::NextHeaderBehindOneLost, 1, true,
       0.64},
      {"the gap behind the lost data block at 0.66 of the leader's level", Case::NextHeaderBehindOneLost, 0, false,
       0.66},
      {"its own data 0.99 s behind the header", Case::DataAt099s, 1, false},
      {"its own data 1.01 s behind the header", Case::DataAt101s, 0, true},
      {"its own data, its leader broken by a dropout longer than a gap", Case::DropoutInItsLeader, 3, false},
  };
  test::TempDir dir;
  int index = 0;
  for (const Layout& layout : layouts) {
    PeriodSet stretched = layout.periods;
    stretched.Sync = 0.00085;
    for (const Row& row : rows) {
      for (bool rescue : {false, true}) {
        SCOPED_TRACE(std::string(layout.name) + ", " + row.name + (rescue ? ", rescue" : ""));
        std::vector<Program> programs = Programs(3);
        programs[1].data.resize(programs[0].data.size());
        test::Tape tape = TapeOf(programs, layout.periods, layout.shortLayout);
        switch (row.what) {
          case Case::NextDataBehindTwoLost:
            tape.blocks[1].periods = stretched;  // PROG0's data
            tape.blocks[2].periods = stretched;  // PROG1's header
            break;
          case Case::NextHeaderBehindOneLost:
          case Case::NextHeaderShortGapBehind:
          case Case::NextHeaderGapBehind:
            tape.blocks[1].periods = stretched;
            if (row.what != Case::NextHeaderBehindOneLost)
              tape.blocks[1].gapAfter = row.what == Case::NextHeaderGapBehind ? 0.041 : 0.039;
            tape.blocks.resize(4);
            break;
          case Case::DataAt099s:
          case Case::DataAt101s:
            tape.blocks[0].gapAfter = row.what == Case::DataAt099s ? 0.99 : 1.01;
            tape.blocks.resize(2);
            break;
          case Case::DropoutInItsLeader:
            tape.blocks[1].dropouts.push_back({300, 100});  // 62 ms short, 49 ms long
            break;
        }
        const std::string recording = dir.File("between" + std::to_string(index) + ".wav");
        test::RenderedTape rendered = test::Synthesize(tape);
        if (row.gapLevel > 0) {
          const std::int64_t from = rendered.blocks[1].DataEnd() + 100, to = rendered.blocks[2].LeaderStart() - 100;
          for (std::int64_t f = from; f < to; ++f)
            rendered.channels[0][static_cast<std::size_t>(f)] = (f % 4 < 2 ? 1 : -1) * row.gapLevel * tape.amplitude;
        }
        test::WriteTapeWav(recording, rendered, tape.format);
        const fs::path out = dir.path() / ("out" + std::to_string(index));
        const RunResult r = RunAutomat(
            recording, out, programs, [&](FakeWindow& w) { w.SetText(Control::Edit11, layout.format); }, rescue);
        EXPECT_EQ(r.exact, row.exact) << r.report;
        EXPECT_FALSE(fs::exists(out / (programs[0].name + ".dat")) && row.foreign);
        EXPECT_EQ(Count(r.report, kForeignDataText), row.foreign ? 1 : 0) << r.report;
        const std::string map = ReadText(out / kMapFileName);
        // A data block found so is in the map as such, under the program it is not; a
        // header is read by the next header load, which lists it once.
        const bool header =
            row.foreign && (row.what == Case::NextHeaderBehindOneLost || row.what == Case::NextHeaderGapBehind);
        // With the rescue on, an attempt may find the next program's header, lost to the
        // window's settings, where the data should be: as foreign as its data behind it, and
        // the next header load's to read, which lists it as the header it is.
        const bool headerFoundFirst = rescue && row.what == Case::NextDataBehindTwoLost &&
                                      map.find(",foreign,") == std::string::npos;
        if (headerFoundFirst) {
          EXPECT_EQ(Count(map, ",header,"), 3) << map;
        }
        const bool dataListed = !header && row.foreign && !headerFoundFirst;
        EXPECT_EQ(map.find(",foreign,") != std::string::npos, dataListed) << map;
        if (dataListed) {
          const std::size_t at = map.find(",foreign,");
          const std::string line = map.substr(map.rfind('\n', at) + 1, map.find('\n', at) - map.rfind('\n', at));
          EXPECT_NE(line.find(",data,"), std::string::npos) << line;
          EXPECT_NE(line.find(",PROG0,0,"), std::string::npos) << line;
        }
        if (header) {
          EXPECT_EQ(Count(map, ",header,"), 2) << map;
        }
        ++index;
      }
    }
  }
}

// A block no setting reads is kept as the attempt that read the most of it read it, and
// the block map says which attempt that was: an upside-down data block with a wrong check
// byte, whose bits only the falling edge reads to the end.
TEST(Rescue, TheMapNamesTheAttemptThatReadMostOfAFailedBlock) {
  std::vector<Program> programs = Programs(1);
  test::Tape tape = TapeOf(programs);
  Inverted(tape);
  tape.blocks[1].bytes = test::WithBadCheckByte(tape.blocks[1].bytes);
  test::TempDir dir;
  const std::string recording = dir.File("bad.wav");
  test::WriteTapeWav(recording, tape);
  const RunResult r = RunAutomat(recording, dir.path() / "out", programs, Defaults, true);
  EXPECT_EQ(r.exact, 0);
  const std::string map = ReadText(dir.path() / "out" / kMapFileName);
  EXPECT_NE(map.find(",data,"), std::string::npos) << map;
  EXPECT_NE(map.find(",check,"), std::string::npos) << map;
  EXPECT_NE(map.find(",pokus zachrany: hrana sestupna; zamitnuto: "), std::string::npos) << map;
}

// The rule is a header's flag and a header's length at once, to the byte: a data block
// with the flag 00 is data one byte either side of the short header's 17, and one of a
// header's length with a data block's flag FF is data, in both layouts.
TEST(Rescue, OnlyAHeadersFlagAndLengthTogetherAreTakenForAHeader) {
  struct Row {
    std::size_t length;
    std::uint8_t flag;
    bool shortLayout;
    bool saved;
  } rows[] = {{16, 0x00, true, true},  {17, 0x00, true, false}, {18, 0x00, true, true},
              {17, 0xFF, true, true},  {27, 0x00, false, false}, {27, 0xFF, false, true}};
  test::TempDir dir;
  int index = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.length) + " flag " + std::to_string(r.flag) + (r.shortLayout ? " short" : " long"));
    std::vector<Program> programs = Programs(1);
    programs[0].data.resize(r.length);
    test::Tape tape = TapeOf(programs, r.shortLayout ? kShortSpeed2 : kLongSpeed2, r.shortLayout);
    tape.blocks[1].bytes = test::DataBlockBytes(r.flag, programs[0].data);
    const std::string recording = dir.File("flag" + std::to_string(index) + ".wav");
    test::WriteTapeWav(recording, tape);
    const RunResult run = RunAutomat(recording, dir.path() / ("out" + std::to_string(index)), programs,
                                     [&](FakeWindow& w) { w.SetText(Control::Edit11, r.shortLayout ? "R" : "P"); },
                                     false);
    EXPECT_EQ(run.exact, r.saved ? 1 : 0) << run.report;
    EXPECT_EQ(Count(run.report, kHeaderAsDataText), r.saved ? 0 : 1);
    ++index;
  }
}

// A check byte wrong on the tape itself stays wrong whatever the rescue tries: neither a
// bad header nor a bad data block is ever saved, and the programs around them are.
TEST(Rescue, BadCheckBytesOnTheTapeAreNeverSaved) {
  std::vector<Program> programs = Programs(4);
  test::Tape tape = TapeOf(programs);
  tape.blocks[2].bytes = test::WithBadCheckByte(tape.blocks[2].bytes);  // PROG1's header
  tape.blocks[5].bytes = test::WithBadCheckByte(tape.blocks[5].bytes);  // PROG2's data
  test::TempDir dir;
  for (bool inverted : {false, true}) {
    SCOPED_TRACE(inverted ? "inverted" : "as recorded");
    if (inverted) Inverted(tape);
    const std::string recording = dir.File(inverted ? "inverted.wav" : "plain.wav");
    test::WriteTapeWav(recording, tape);
    const fs::path out = dir.path() / (inverted ? "inv" : "plain");
    const RunResult r = RunAutomat(recording, out, programs, Defaults, true);
    EXPECT_EQ(r.exact, 2) << r.report;
    for (const char* ext : {".xex", ".hlv", ".dat"}) {
      EXPECT_FALSE(fs::exists(out / (programs[1].name + ext)));
      EXPECT_FALSE(fs::exists(out / (programs[2].name + ext)));
    }
  }
}

// A rescued block's bits must stay within the inner three quarters of their windows
// (ends included): at 100 kHz, speed 2, short layout the 0 window is 25 +-12 frames and
// its inner part 25 +-9, the 1 window 50 +-12 and its inner part 50 +-9. The tape is
// inverted, so only a rescue reads it; the data block's bits are drawn at the lengths
// given. The window's own read of an upright tape takes every one of them.
TEST(Rescue, ARescuedBlocksBitsKeepAMargin) {
  struct Row {
    int zeroFrames, oneFrames;
    bool rescued;
  };
  const Row rows[] = {{34, 50, true}, {35, 50, false}, {16, 50, true}, {15, 50, false},
                      {25, 41, true}, {25, 40, false}, {25, 59, true}, {25, 60, false}};
  const std::vector<Program> programs = Programs(1, 64);
  test::TempDir dir;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.zeroFrames) + " / " + std::to_string(row.oneFrames) + " frames");
    const auto settings = [](FakeWindow& w) {
      w.SetText(Control::Edit6, "2");
      w.SetText(Control::Edit8, "T");
    };
    for (bool inverted : {true, false}) {
      test::Tape tape = TapeOf(programs);
      tape.sampleRate = 100000;
      tape.blocks[1].periods =
          PeriodSet{kShortSpeed2.Leader, kShortSpeed2.Sync, row.zeroFrames / 100000.0, row.oneFrames / 100000.0};
      if (inverted) Inverted(tape);
      const std::string name = "margin" + std::to_string(index) + (inverted ? "i" : "u");
      const std::string recording = dir.File(name + ".wav");
      test::WriteTapeWav(recording, tape);
      const RunResult r = RunAutomat(recording, dir.path() / name, programs, settings, true);
      EXPECT_EQ(r.exact, inverted ? (row.rescued ? 1 : 0) : 1) << (inverted ? "inverted" : "upright") << r.report;
    }
    ++index;
  }
}

// With the rescue on, a tape whose blocks all read with the window's settings decides
// exactly as with it off, conditioning and all: each block read is looked behind, and the
// look must leave the walk and the filters as it found them. An analog recorder's rounded
// edges and droop under hiss, the three conditioning steps on, short gaps. Either half of
// the putting back left out, and the decisions of the blocks behind change.
TEST(Rescue, BlocksThatReadDecideAsWithTheRescueOff) {
  std::vector<Program> programs = Programs(8, 120);
  test::TempDir dir;
  test::Tape tape = TapeOf(programs);
  tape.wear.bandLimitHz = 3000;
  tape.wear.droopHz = 60;
  tape.wear.hiss = 0.6 * std::sqrt(3.0 / std::pow(10.0, 1.8));  // 18 dB against the signal
  tape.noiseSeed = 5;
  for (test::TapeBlock& b : tape.blocks) b.gapAfter = 0.03;
  const std::string recording = dir.File("worn.wav");
  test::WriteTapeWav(recording, tape);
  const auto conditioned = [](FakeWindow& w) {
    for (Control c : {Control::CheckBox1, Control::CheckBox2, Control::CheckBox3}) w.SetChecked(c, true);
  };
  const RunResult off = RunAutomat(recording, dir.path() / "off", programs, conditioned, false);
  const RunResult on = RunAutomat(recording, dir.path() / "on", programs, conditioned, true);
  EXPECT_EQ(off.exact, 8) << off.report;
  EXPECT_EQ(on.exact, 8);
  EXPECT_EQ(on.report, off.report);
  EXPECT_EQ(ReadText(dir.path() / "on" / kMapFileName), ReadText(dir.path() / "off" / kMapFileName));

  // The same where the look behind the first block goes on past the conditioned frames
  // made so far (from the start of the walk a few pieces, then twice as many each block:
  // the third block ends at 7 times the first's): the filters are put back.
  for (const std::int64_t before : {100, 300, 500}) {
    SCOPED_TRACE(std::to_string(before) + " frames before the conditioned frames end");
    test::Tape near = tape;
    const std::int64_t end = test::Synthesize(near).blocks[0].DataEnd();
    near.leadingSilence += static_cast<double>(7 * kFirstBlockFrames - before - end) / near.sampleRate;
    const std::string path = dir.File("near" + std::to_string(before) + ".wav");
    test::WriteTapeWav(path, near);
    const fs::path outOff = dir.path() / ("off" + std::to_string(before)), outOn = dir.path() / ("on" + std::to_string(before));
    const RunResult nearOff = RunAutomat(path, outOff, programs, conditioned, false);
    const RunResult nearOn = RunAutomat(path, outOn, programs, conditioned, true);
    EXPECT_EQ(nearOff.exact, 8) << nearOff.report;
    EXPECT_EQ(nearOn.report, nearOff.report);
    EXPECT_EQ(ReadText(outOn / kMapFileName), ReadText(outOff / kMapFileName));
  }
}

// Blocks far apart read with the rescue on as with it off: where the window's own read
// finds no block within four seconds of a load's start it goes on as the attempts look,
// and a block it finds on the way is its own, read and kept as it reads it.
TEST(Rescue, BlocksFarApartReadAsWithTheRescueOff) {
  test::TempDir dir;
  for (const double gap : {3.9, 4.1, 8.5}) {
    SCOPED_TRACE(gap);
    std::vector<Program> programs = Programs(3, 60);
    test::Tape tape = TapeOf(programs);
    for (std::size_t b = 1; b < tape.blocks.size(); b += 2) tape.blocks[b].gapAfter = gap;
    tape.leadingSilence = gap;
    const std::string recording = dir.File("far" + std::to_string(gap) + ".wav");
    test::WriteTapeWav(recording, tape);
    const fs::path outOff = dir.path() / ("off" + std::to_string(gap)), outOn = dir.path() / ("on" + std::to_string(gap));
    const RunResult off = RunAutomat(recording, outOff, programs, Defaults, false);
    const RunResult on = RunAutomat(recording, outOn, programs, Defaults, true);
    EXPECT_EQ(off.exact, 3) << off.report;
    EXPECT_EQ(on.report, off.report);
    EXPECT_EQ(ReadText(outOn / kMapFileName), ReadText(outOff / kMapFileName));
  }
}

// What a saver writes behind a block's check byte is its own choice: rest, a lone
// half-wave, a cycle of a 0, a 1 or a leader, two leader cycles, a few bit cycles, the next
// leader right behind. With the rescue on, every program reads as with it off, none
// suspect, in both layouts, clean and under hiss at 20 dB.
TEST(Rescue, EveryTrailerReadsWithTheRescueOn) {
  const std::vector<Program> programs = Programs(3);
  test::TempDir dir;
  struct Trailer {
    const char* name;
    std::function<std::vector<double>(const PeriodSet&)> cycles;
    bool halfWave = false;
    double gap = 0.0;  // seconds behind each block, when not the fixtures' own
  };
  const Trailer trailers[] = {
      {"rest", [](const PeriodSet&) { return std::vector<double>{}; }},
      {"a lone half-wave", [](const PeriodSet&) { return std::vector<double>{}; }, true},
      {"a 0 cycle", [](const PeriodSet& p) { return std::vector<double>{p.Zero}; }},
      {"a 1 cycle", [](const PeriodSet& p) { return std::vector<double>{p.One}; }},
      {"a leader cycle", [](const PeriodSet& p) { return std::vector<double>{p.Leader}; }},
      {"two leader cycles", [](const PeriodSet& p) { return std::vector<double>{p.Leader, p.Leader}; }},
      {"a few bit cycles", [](const PeriodSet& p) { return std::vector<double>{p.Zero, p.One, p.Zero, p.One}; }},
      {"the next leader 3 ms behind", [](const PeriodSet&) { return std::vector<double>{}; }, false, 0.003},
  };
  int index = 0;
  for (const bool shortLayout : {true, false})
    for (const double hiss : {0.0, 0.06})
      for (const Trailer& trailer : trailers) {
        SCOPED_TRACE(std::string(trailer.name) + (shortLayout ? ", short layout" : ", long layout") +
                     (hiss > 0 ? ", hiss at 20 dB" : ", clean"));
        const PeriodSet& periods = shortLayout ? kShortSpeed2 : kLongSpeed2;
        test::Tape tape = TapeOf(programs, periods, shortLayout);
        tape.wear.hiss = hiss;
        for (test::TapeBlock& b : tape.blocks) {
          b.trailer = trailer.cycles(periods);
          b.trailerHalfWave = trailer.halfWave;
          if (trailer.gap > 0) b.gapAfter = trailer.gap;
        }
        const std::string recording = dir.File("trailer" + std::to_string(index) + ".wav");
        test::WriteTapeWav(recording, tape);
        const auto speed = [&](FakeWindow& w) {
          w.SetText(Control::Edit6, "2");
          if (!shortLayout) w.SetText(Control::Edit11, "P");
        };
        const RunResult off = RunAutomat(recording, dir.path() / ("off" + std::to_string(index)), programs, speed, false);
        const RunResult on = RunAutomat(recording, dir.path() / ("on" + std::to_string(index)), programs, speed, true);
        EXPECT_EQ(on.exact, 3) << on.report;
        EXPECT_EQ(Count(on.report, kSuspectText), 0) << on.report;
        // Clean, the window's settings read it all; under hiss the rescue may add.
        if (hiss == 0) {
          EXPECT_EQ(off.exact, 3) << off.report;
          EXPECT_EQ(Count(on.report, kRescuedText), 0) << on.report;
        }
        ++index;
      }
}

// The tape leaves one 0 cycle behind its blocks. A block with one bit more behind it than
// that is suspect, as when a split period has shifted its bits and left its real last bit
// behind (which the check sum passes about one time in 256); with none of the attempts
// reading it on their evidence, it stands as the window's settings read it, as with the
// rescue off, and is counted. One bit behind is the tape's, two are not.
TEST(Rescue, ABitMoreThanTheTapeLeavesIsSuspectAndKept) {
  const std::vector<Program> programs = Programs(3);
  test::TempDir dir;
  for (const int behind : {1, 2}) {
    SCOPED_TRACE(std::to_string(behind) + " bits behind the last block");
    test::Tape tape = TapeOf(programs);
    for (test::TapeBlock& b : tape.blocks) b.trailer = {kShortSpeed2.Zero};
    tape.blocks.back().trailer.assign(static_cast<std::size_t>(behind), kShortSpeed2.Zero);
    const std::string recording = dir.File("behind" + std::to_string(behind) + ".wav");
    test::WriteTapeWav(recording, tape);
    const fs::path out = dir.path() / ("on" + std::to_string(behind));
    const RunResult on = RunAutomat(recording, out, programs, Defaults, true);
    const RunResult off = RunAutomat(recording, dir.path() / ("off" + std::to_string(behind)), programs, Defaults, false);
    EXPECT_EQ(on.exact, 3) << on.report;
    EXPECT_EQ(off.exact, 3) << off.report;
    const bool suspect = behind == 2;
    EXPECT_EQ(Count(on.report, std::string(kSuspectText) + "bitu za kontrolnim bajtem 2 na snimku "), suspect ? 1 : 0)
        << on.report;
    EXPECT_EQ(Count(ReadText(out / kMapFileName), ",suspect,"), suspect ? 1 : 0);
  }
}

// Where the program rests on a rescue already, a suspect block does not count: the rescue
// off would have saved nothing of that program, so nothing only as good as the check sum
// may be saved for it. The last program's data block has a bit more behind it than the
// tape leaves; its header reads with the window's settings, or only with a rescue.
TEST(Rescue, ASuspectBlockDoesNotCountWhereTheProgramRestsOnARescue) {
  const std::vector<Program> programs = Programs(3);
  test::TempDir dir;
  for (const bool headerRescued : {false, true}) {
    SCOPED_TRACE(headerRescued ? "the last header rescued" : "the last header read");
    test::Tape tape = TapeOf(programs);
    for (test::TapeBlock& b : tape.blocks) b.trailer = {kShortSpeed2.Zero};
    tape.blocks.back().trailer = {kShortSpeed2.Zero, kShortSpeed2.Zero};
    if (headerRescued) {
      test::TapeBlock& h = tape.blocks[4];
      for (std::size_t bit = 12; bit < h.BitCount(); bit += 37) h.glitches.push_back({h.BitSymbol(bit), 0.2, 0.06});
    }
    const std::string recording = dir.File(std::string("rests") + (headerRescued ? "1" : "0") + ".wav");
    test::WriteTapeWav(recording, tape);
    const fs::path out = dir.path() / (headerRescued ? "on1" : "on0");
    const RunResult on = RunAutomat(recording, out, programs, Defaults, true);
    EXPECT_EQ(on.exact, headerRescued ? 2 : 3) << on.report;
    EXPECT_EQ(Count(on.report, kSuspectRefusedText), headerRescued ? 1 : 0) << on.report;
    EXPECT_EQ(Count(ReadText(out / kMapFileName), ",refused,"), headerRescued ? 1 : 0);
    EXPECT_EQ(Count(on.report, kRescuedText), headerRescued ? 1 : 0) << on.report;
  }
}

// The same the other way round: the last header has a bit more behind it than the tape
// leaves and stands as read, and its data block reads only with a rescue.
TEST(Rescue, ARescuedBlockBehindASuspectHeaderDoesNotCount) {
  const std::vector<Program> programs = Programs(3);
  test::TempDir dir;
  test::Tape tape = TapeOf(programs);
  for (test::TapeBlock& b : tape.blocks) b.trailer = {kShortSpeed2.Zero};
  tape.blocks[4].trailer = {kShortSpeed2.Zero, kShortSpeed2.Zero};
  test::TapeBlock& d = tape.blocks[5];
  for (std::size_t bit = 12; bit < d.BitCount(); bit += 97) d.glitches.push_back({d.BitSymbol(bit), 0.2, 0.06});
  const std::string recording = dir.File("behind.wav");
  test::WriteTapeWav(recording, tape);
  const fs::path out = dir.path() / "on";
  const RunResult on = RunAutomat(recording, out, programs, Defaults, true);
  EXPECT_EQ(on.exact, 2) << on.report;
  EXPECT_EQ(Count(on.report, kBehindSuspectText), 1) << on.report;
  EXPECT_EQ(Count(ReadText(out / kMapFileName), ",refused,"), 1);
}

// A split period inside a block whose shifted read the check sum passes: the window's
// settings read a wrong block, which the rescue off saves. With the rescue on it is suspect
// (its real last bit is left behind it), and the attempt that reads it whole on all the
// rescue's evidence replaces it: the program comes back byte for byte, and the report says
// the suspect read was replaced.
TEST(Rescue, ASuspectReadIsReplacedByAnAttemptThatHolds) {
  std::vector<Program> programs = Programs(3);
  test::TempDir dir;
  // The last program's data, behind five blocks that taught the tape to leave nothing,
  // with a 1 bit split into two 0s: find one whose shifted read
  // checks out.
  test::Tape tape;
  std::size_t split = 0;
  for (int variant = 0; split == 0; ++variant) {
    programs[2].data[0] = static_cast<std::uint8_t>(variant);
    const Bytes block = test::DataBlockBytes(0xFF, programs[2].data);
    std::vector<int> bits;
    for (std::uint8_t b : block)
      for (int k = 7; k >= 0; --k) bits.push_back((b >> k) & 1);
    for (std::size_t p = 8; p + 8 < bits.size() && split == 0; ++p) {
      if (bits[p] != 1) continue;
      std::vector<int> misread(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(p));
      misread.push_back(0);
      misread.push_back(0);
      misread.insert(misread.end(), bits.begin() + static_cast<std::ptrdiff_t>(p) + 1, bits.end() - 1);
      std::uint8_t x = 0;
      for (std::size_t i = 0; i < misread.size(); ++i) x ^= static_cast<std::uint8_t>(misread[i] << (7 - i % 8));
      if (x == 0) split = p;
    }
  }
  tape = TapeOf(programs);
  // The dip ends at 0.45 of the 1 bit's cycle, where the rising edge sees a crossing: two
  // periods of 0.45 and 0.55 of it, both 0 bits well inside their window.
  tape.blocks[5].glitches.push_back({tape.blocks[5].BitSymbol(split), 0.40, 0.05});
  const std::string recording = dir.File("split.wav");
  test::WriteTapeWav(recording, tape);

  const fs::path off = dir.path() / "off";
  test::RunAutomatInWindow(recording, off, [](FakeWindow&) {});
  ASSERT_TRUE(fs::exists(off / "PROG2.dat")) << ReadText(off / kReportFileName);
  EXPECT_NE(ReadBytes(off / "PROG2.dat"), programs[2].data) << "the fixture must fool the check sum";

  const fs::path on = dir.path() / "on";
  const RunResult r = RunAutomat(recording, on, programs, Defaults, true);
  EXPECT_EQ(r.exact, 3) << r.report;
  EXPECT_EQ(Count(r.report, kSuspectReplacedText), 1) << r.report;
  EXPECT_EQ(Count(r.report, kRescuedText), 1) << r.report;
}

// A block the window's channel has a bit more behind than the tape leaves, which the other
// channel does not: the attempt on the other channel reads the same bytes on all the
// rescue's evidence and confirms the window's read, which is then no longer suspect.
TEST(Rescue, ASuspectReadIsConfirmedByAnAttemptThatReadsItAlike) {
  const std::vector<Program> programs = Programs(2);
  test::TempDir dir;
  test::Tape tape = TapeOf(programs);
  tape.channels = 2;
  test::RenderedTape rendered = test::Synthesize(tape);
  // Behind the second program's data block, on the last channel alone, a loud 0 cycle.
  const std::int64_t at = rendered.blocks[3].DataEnd();
  const auto zero = static_cast<std::int64_t>(std::lround(kShortSpeed2.Zero * rendered.sampleRate));
  for (std::int64_t f = 0; f < zero; ++f)
    rendered.channels[1][static_cast<std::size_t>(at + f)] = f < zero / 2 ? tape.amplitude : -tape.amplitude;
  const std::string recording = dir.File("confirmed.wav");
  test::WriteTapeWav(recording, rendered, tape.format);
  const fs::path out = dir.path() / "on";
  const RunResult r = RunAutomat(recording, out, programs, Defaults, true);
  EXPECT_EQ(r.exact, 2) << r.report;
  EXPECT_EQ(Count(r.report, kSuspectText), 0) << r.report;
  EXPECT_EQ(Count(r.report, kRescuedText), 0) << r.report;
  EXPECT_EQ(Count(ReadText(out / kMapFileName), ",ok,"), 4);
}

// A data block with a dropout, no read of which gets through it: the damaged program keeps
// the bytes its reads agree on, every one of them right, and no byte that only an attempt
// read (the window's read stops before it, and the attempts that get further do not agree
// there). With the rescue off the window's read alone is kept.
TEST(Rescue, ADamagedProgramKeepsOnlyTheBytesItsReadsAgreeOn) {
  const std::vector<Program> programs = Programs(2);
  test::TempDir dir;
  for (const std::size_t byte : {40u, 100u, 180u}) {
    SCOPED_TRACE("a dropout at byte " + std::to_string(byte));
    test::Tape tape = TapeOf(programs);
    tape.wear.hiss = 0.02;
    tape.blocks[3].dropouts.push_back({tape.blocks[3].BitSymbol(8 * (1 + byte) + 2), 3});
    const std::string recording = dir.File("dropout" + std::to_string(byte) + ".wav");
    test::WriteTapeWav(recording, tape);
    std::map<bool, Bytes> kept;
    for (const bool rescue : {false, true}) {
      const fs::path out = dir.path() / ((rescue ? "on" : "off") + std::to_string(byte));
      test::RunAutomatInWindow(recording, out, [&](FakeWindow& w) {
        w.SetChecked(Control::CheckBox4, rescue);
        w.SetChecked(Control::CheckBox5, true);
      });
      ASSERT_TRUE(fs::exists(out / "poskozene" / "PROG1.dat")) << ReadText(out / kReportFileName);
      kept[rescue] = ReadBytes(out / "poskozene" / "PROG1.dat");
      const Bytes& k = kept[rescue];
      ASSERT_LE(k.size(), programs[1].data.size());
      EXPECT_EQ(k, Bytes(programs[1].data.begin(), programs[1].data.begin() + static_cast<std::ptrdiff_t>(k.size())));
      EXPECT_NE(ReadText(out / kReportFileName).find("prvni chybny bajt " + std::to_string(k.size()) + " na snimku "),
                std::string::npos)
          << ReadText(out / kReportFileName);
    }
    EXPECT_LE(kept[true].size(), kept[false].size());
    EXPECT_GE(kept[true].size() + 2, byte);
  }
}

// Two tapes, one on each channel, their blocks in the same places. Read on the first
// channel, a data block lost there is not taken from the other channel's tape: another
// channel counts only where it carries the same tape.
TEST(Rescue, AnotherChannelCountsOnlyWhereItCarriesTheSameTape) {
  const std::vector<Program> left = Programs(2);
  std::vector<Program> right = Programs(2);
  for (Program& p : right)
    for (std::uint8_t& b : p.data) b = static_cast<std::uint8_t>(b * 7 + 3);
  test::TempDir dir;
  test::Tape leftTape = TapeOf(left), rightTape = TapeOf(right);
  leftTape.blocks[3].dropouts.push_back({leftTape.blocks[3].BitSymbol(100), 4});
  leftTape.channels = rightTape.channels = 2;
  test::RenderedTape both = test::Synthesize(leftTape);
  const test::RenderedTape other = test::Synthesize(rightTape);
  both.channels[1] = other.channels[1];
  const std::size_t frames = std::max(both.channels[0].size(), both.channels[1].size());
  for (auto& c : both.channels) c.resize(frames, 0.0);
  const std::string recording = dir.File("two tapes.wav");
  test::WriteTapeWav(recording, both, leftTape.format);
  const fs::path out = dir.path() / "out";
  const RunResult r =
      RunAutomat(recording, out, left, [](FakeWindow& w) {
        w.Check(Control::RadioButton4);
      }, true);
  EXPECT_EQ(r.exact, 1) << r.report;  // the first program; the second's data is lost
  EXPECT_EQ(Count(r.report, "kanal pravy"), 0) << r.report;
  EXPECT_NE(ReadText(out / kMapFileName).find("jiny kanal"), std::string::npos);
}

// The change that read the last rescued block is tried first for the next, and the report
// says so once each time it changes: an upside-down tape whose every block the falling
// edge reads names it once.
TEST(Rescue, WhatReadTheLastBlockIsTriedFirstAndSaidOnce) {
  const std::vector<Program> programs = Programs(3);
  test::TempDir dir;
  test::Tape tape = TapeOf(programs);
  Inverted(tape);
  const std::string recording = dir.File("inverted.wav");
  test::WriteTapeWav(recording, tape);
  const RunResult r = RunAutomat(recording, dir.path() / "out", programs, Defaults, true);
  EXPECT_EQ(r.exact, 3) << r.report;
  EXPECT_EQ(Count(r.report, "Zachraneno: hrana sestupna"), 6) << r.report;
  EXPECT_EQ(Count(r.report, std::string(kRescueFirstText) + "hrana sestupna"), 1) << r.report;
}

// A leader tone right behind a block's check byte, with no gap before it, is the next
// block's and no bit of this one, though in the long layout its period is a 1 bit's: 16 of
// its periods in a row say so, 15 and then a sync do not, and the block goes to the
// attempts. The window's own read, rescue on, which is saved either way.
TEST(Rescue, ALeaderRightBehindABlockEndsIt) {
  const std::vector<Program> programs = Programs(1);
  test::TempDir dir;
  for (const int leader : {15, 16}) {
    SCOPED_TRACE(std::to_string(leader) + " leader periods behind the data block");
    test::Tape tape = TapeOf(programs, kLongSpeed2, false);
    tape.blocks[1].gapAfter = 0;
    tape.blocks.push_back(test::TapeBlock({}, leader, 0.2));
    const std::string recording = dir.File("behind" + std::to_string(leader) + ".wav");
    test::WriteTapeWav(recording, tape);
    const RunResult r = RunAutomat(recording, dir.path() / ("out" + std::to_string(leader)), programs,
                                   [](FakeWindow& w) { w.SetText(Control::Edit11, "P"); }, true);
    EXPECT_EQ(r.exact, 1) << r.report;
  }
}

// A rescued block's last bit must be as loud as its leader, at least 0.65 of its mean
// magnitude: had a period been lost inside the block, the bits would have shifted by one
// and the last been taken from the gap behind it, and the check sum passes that about
// every other time. Literal square cycles at 40 kHz (speed 2, short layout: leader 25
// frames, sync 9, bits 10 and 20), upside down so that only a rescue reads them, with the
// last bit of the data block drawn at the amplitude a row gives against the leader's
// 20000; the gaps hold the least of hiss.
TEST(Rescue, ARescuedBlocksLastBitIsAsLoudAsItsLeader) {
  constexpr std::int16_t kLevel = 20000;
  const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
  const auto block = [&](std::vector<std::int16_t>& out, const Bytes& bytes, int leader, std::int16_t lastBit) {
    test::AppendCycles(out, std::vector<int>(static_cast<std::size_t>(leader), 25), kLevel);
    test::AppendCycles(out, {9}, kLevel);
    for (std::size_t i = 0; i < bytes.size(); ++i)
      for (int k = 7; k >= 0; --k) {
        const bool last = i + 1 == bytes.size() && k == 0;
        test::AppendCycles(out, {(bytes[i] >> k) & 1 ? 20 : 10}, last ? lastBit : kLevel);
      }
  };
  const auto gap = [](std::vector<std::int16_t>& out, int frames) {
    // Inverted below with the rest: it starts below zero there.
    for (int i = 0; i < frames; ++i) out.push_back(static_cast<std::int16_t>(i % 2 == 0 ? 1 : -1));
  };
  struct Row {
    std::int16_t lastBit;
    bool saved;
  } rows[] = {{kLevel, true}, {13000, true}, {12999, false}, {4000, false}};
  test::TempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lastBit);
    std::vector<std::int16_t> samples;
    gap(samples, 8000);
    block(samples, test::HeaderBlockBytes(0, 2, "LOUD", true, 0, static_cast<std::uint16_t>(data.size()), 0), 1500,
          kLevel);
    gap(samples, 8000);
    block(samples, test::DataBlockBytes(0xFF, data), 800, r.lastBit);
    gap(samples, 8000);
    for (std::int16_t& v : samples) v = static_cast<std::int16_t>(-v);
    auto s = std::make_unique<DecoderSession>();
    FakeWindow w;
    FormActivate(*s, w);
    test::LoadMemoryRecording(*s, samples, 40000);
    w.SetText(Control::Edit6, "2");
    w.SetText(Control::Edit8, "T");
    w.SetText(Control::Edit7, "0");
    w.SetChecked(Control::CheckBox4, true);
    const fs::path out = dir.path() / std::to_string(r.lastBit);
    fs::create_directories(out);
    s->OutputFolder.Open(out.string());
    RunHandler(w, [&] { Button7Click(*s, w); });
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(fs::exists(out / "LOUD.dat"), r.saved) << ReadText(out / kReportFileName);
    if (r.saved) {
      EXPECT_EQ(ReadBytes(out / "LOUD.dat"), data);
    }
  }
}

// Where the window's settings find no block at all, the attempts look a stretch ahead
// first and further only while none finds anything: a program 45 s into a stereo
// recording whose right channel, the window's, is dead is still found and read.
TEST(Rescue, AttemptsLookFurtherWhileTheyFindNothing) {
  const std::vector<Program> programs = Programs(1);
  test::Tape tape = TapeOf(programs);
  tape.channels = 2;
  tape.signalChannel = 0;
  tape.leadingSilence = 45.0;
  test::TempDir dir;
  const std::string recording = dir.File("late.wav");
  test::WriteTapeWav(recording, tape);
  const RunResult r = RunAutomat(recording, dir.path() / "out", programs, Defaults, true);
  EXPECT_EQ(r.exact, 1) << r.report;
}

// The attempts cover every kind of change, the mildest first, and none repeats the
// window's own settings.
TEST(Rescue, AttemptsCoverEveryChangeMildestFirst) {
  FakeWindow w;
  w.SetText(Control::Edit6, "2");
  DecodingSettings cache;
  const DecodingSettings base = DecodingSettings::Current(cache, w);
  RescueContext context;
  context.stereo = true;
  context.threshold = 700;
  context.minPulse = 3;
  const std::vector<SettingsChange> attempts = RescueAttempts(base, context);
  ASSERT_FALSE(attempts.empty());
  EXPECT_EQ(DescribeChange(attempts.front()), "hrana sestupna");
  std::vector<std::string> described;
  for (const SettingsChange& c : attempts) described.push_back(DescribeChange(c));
  for (const char* wanted :
       {"hrana sestupna", "kanal levy", "kanal prumer obou", "rychlost A", "bez ss slozky zap", "filtr sumu zap",
        "hystereze zap, prah 700", "min. pulz 3", "S zap", "+ zap", "metoda maximem",
        "bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700"}) {
    EXPECT_NE(std::find(described.begin(), described.end(), wanted), described.end()) << wanted;
  }
  for (const SettingsChange& c : attempts) {
    EXPECT_NE(c, SettingsChange{});
    EXPECT_EQ(std::count(attempts.begin(), attempts.end(), c), 1) << DescribeChange(c);
    EXPECT_NE(c.method, std::optional<PeriodMethod>(PeriodMethod::Rising));
    EXPECT_NE(c.speed, std::optional<std::string>("2"));
  }
  // The repairs come after every change that leaves the bits' decision alone.
  const auto firstRepair = std::find_if(attempts.begin(), attempts.end(),
                                        [](const SettingsChange& c) { return c.halfRepair || c.twoRepair; });
  const auto lastPlain = std::find_if(attempts.rbegin(), attempts.rend(), [](const SettingsChange& c) {
    return !c.halfRepair && !c.twoRepair && !c.method;
  });
  EXPECT_LT(firstRepair - attempts.begin(), attempts.rend() - lastPlain);
  // Mono, speed A, every step on: no channel, no speed, no "all on".
  FakeWindow mono;
  for (Control box : {Control::CheckBox1, Control::CheckBox2, Control::CheckBox3}) mono.SetChecked(box, true);
  DecodingSettings monoCache;
  const DecodingSettings monoBase = DecodingSettings::Current(monoCache, mono);
  for (const SettingsChange& c : RescueAttempts(monoBase, RescueContext{})) {
    EXPECT_FALSE(c.channel);
    EXPECT_FALSE(c.speed);
    EXPECT_FALSE(c.threshold);
  }
}

// The ladder as the README gives it, in its order, on a stereo recording read at a fixed
// speed with every conditioning step off: a change dropped, added or moved shows here.
TEST(Rescue, TheLadderIsTheOrderTheReadmeGives) {
  FakeWindow w;
  w.SetText(Control::Edit6, "2");
  RescueContext context;
  context.stereo = true;
  context.threshold = 700;
  context.minPulse = 3;
  std::vector<std::string> described;
  for (const SettingsChange& c : RescueAttempts(DecodingSettings::Of(w), context)) described.push_back(DescribeChange(c));
  const std::vector<std::string> expected{
      "hrana sestupna",
      "kanal levy",
      "kanal prumer obou",
      "hrana sestupna, kanal levy",
      "rychlost A",
      "bez ss slozky zap",
      "filtr sumu zap",
      "hystereze zap, prah 700",
      "bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700",
      "hrana sestupna, bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700",
      "min. pulz 3",
      "hrana sestupna, min. pulz 3",
      "min. pulz 3, bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700",
      "S zap",
      "+ zap",
      "S zap, + zap",
      "hrana sestupna, S zap, + zap",
      "S zap, + zap, bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700",
      "metoda maximem",
      "hrana sestupna, rychlost A",
      "rychlost A, bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700",
      "kanal levy, rychlost A",
      "kanal levy, bez ss slozky zap",
      "kanal levy, filtr sumu zap",
      "kanal levy, hystereze zap, prah 700",
      "kanal levy, bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700",
      "hrana sestupna, kanal levy, bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700",
      "kanal levy, min. pulz 3",
      "hrana sestupna, kanal levy, min. pulz 3",
      "kanal levy, min. pulz 3, bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700",
      "kanal levy, S zap",
      "kanal levy, + zap",
      "kanal levy, S zap, + zap",
      "hrana sestupna, kanal levy, S zap, + zap",
      "kanal levy, S zap, + zap, bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700",
      "metoda maximem, kanal levy",
      "hrana sestupna, kanal levy, rychlost A",
      "kanal levy, rychlost A, bez ss slozky zap, filtr sumu zap, hystereze zap, prah 700",
  };
  EXPECT_EQ(described, expected);
}

// An attempt's settings are the window's with the change made: what it changes reads as
// changed, everything else as the window has it, and the window's own stay as they were.
TEST(Rescue, AnAttemptsSettingsAreTheWindowsWithTheChangeMade) {
  FakeWindow w;
  w.SetText(Control::Edit6, "2");
  w.SetText(Control::Edit13, "A");
  SettingsChange change;
  change.method = PeriodMethod::Falling;
  change.channel = ChannelChoice::Mean;
  change.speed = "a";
  change.halfRepair = true;
  change.minPulse = 4;
  change.hysteresis = true;
  change.threshold = 321;
  const DecodingSettings window = DecodingSettings::Of(w);
  const DecodingSettings read = window.With(change);
  EXPECT_EQ(read.Channel(), ChannelChoice::Mean);
  EXPECT_TRUE(read.ReadsChannelMean(2));
  EXPECT_FALSE(read.ReadsChannelMean(1));  // a mono recording has its one channel
  EXPECT_EQ(read.Method(), PeriodMethod::Falling);
  EXPECT_TRUE(read.SpeedIsAuto());
  EXPECT_TRUE(read.HalfPeriodRepair());
  EXPECT_EQ(read.TwoPeriodRepair(), window.TwoPeriodRepair());  // the window's
  EXPECT_EQ(read.MinPulse(), 4);
  EXPECT_TRUE(read.Hysteresis());
  EXPECT_FALSE(read.HysteresisThresholdIsAuto());
  EXPECT_EQ(read.HysteresisThreshold(), 321);
  EXPECT_EQ(read.DcBlocker(), window.DcBlocker());
  EXPECT_EQ(read.FormatIsP(), window.FormatIsP());
  EXPECT_FALSE(read == window);
  // A speed text the decoder refuses is refused where it is used, as the field's would be.
  SettingsChange bad;
  bad.speed = "x";
  EXPECT_THROW(window.With(bad).Speed(), ActionError);
  // The window's settings are untouched.
  EXPECT_EQ(window.Channel(), ChannelChoice::Last);
  EXPECT_EQ(window.Speed(), 2);
  EXPECT_TRUE(window.HysteresisThresholdIsAuto());
  EXPECT_TRUE(window.With({}) == window);
}

using RescueInTheWindow = test::SessionTest;

// A single header and data load with the rescue on: the block reads, the message box
// says how, and the window's settings are what the user set.
TEST_F(RescueInTheWindow, SingleLoadsRescueAndLeaveTheSettingsAlone) {
  const std::vector<Program> programs = Programs(1);
  test::Tape tape = TapeOf(programs);
  Inverted(tape);
  Open(tape);
  w.SetChecked(Control::CheckBox4, true);
  w.SetText(Control::Edit7, "0");
  const std::uint64_t version = w.FieldsVersion();
  w.log.clear();
  Press(Button2Click);
  EXPECT_EQ(w.Text(Control::Label3), "OK");
  EXPECT_EQ(w.Text(Control::Edit1), "PROG0     ");
  ASSERT_EQ(w.messages.size(), 1u);
  EXPECT_EQ(w.messages[0], std::string(kRescuedText) + "hrana sestupna");
  Press(Button5Click);
  EXPECT_EQ(w.Text(Control::Label4), "OK");
  EXPECT_TRUE(std::equal(programs[0].data.begin(), programs[0].data.end(), s->Program.DataBytes.begin()));
  EXPECT_TRUE(w.Checked(Control::RadioButton1));
  EXPECT_TRUE(w.Checked(Control::RadioButton5));
  EXPECT_EQ(w.Text(Control::Edit6), "A");
  for (const std::string& call : w.log) {
    for (const char* setting : {"Edit6", "Edit9", "Edit10", "Edit12", "Edit13"})
      EXPECT_EQ(call.rfind(std::string("SetText ") + setting, 0), std::string::npos) << call;
  }
  EXPECT_GT(w.FieldsVersion(), version);  // the loads' own fields moved on, nothing else
  EXPECT_TRUE(s->Rescue.LastRescue.valid);
  EXPECT_EQ(s->Rescue.LastRescue.change.method, std::optional<PeriodMethod>(PeriodMethod::Falling));
  // Off, the same load fails as it always has, with its own message.
  w.SetChecked(Control::CheckBox4, false);
  w.SetText(Control::Edit7, "0");
  w.messages.clear();
  Press(Button2Click);
  EXPECT_EQ(w.Text(Control::Label3), "ER");
  ASSERT_FALSE(w.messages.empty());
  EXPECT_EQ(w.messages.back().rfind(kRescuedText, 0), std::string::npos);
}

// A block no attempt reads leaves everything as the window's own read left it: its
// messages, its position, its bytes.
TEST_F(RescueInTheWindow, AFailedRescueLeavesTheWindowsOwnRead) {
  std::vector<Program> programs = Programs(1);
  test::Tape tape = TapeOf(programs);
  tape.blocks[1].bytes = test::WithBadCheckByte(tape.blocks[1].bytes);
  Open(tape);
  const auto load = [&](bool rescue) {
    w.SetChecked(Control::CheckBox4, rescue);
    w.SetText(Control::Edit7, "0");
    w.messages.clear();
    Press(Button2Click);
    Press(Button5Click);
    return std::make_tuple(w.messages, w.Text(Control::Edit7), w.Text(Control::Label4),
                           Bytes(s->Program.DataBytes.begin(), s->Program.DataBytes.begin() + 400));
  };
  const auto without = load(false);
  const auto with = load(true);
  EXPECT_EQ(std::get<2>(without), "ER");
  EXPECT_EQ(with, without);
}

// vesko-auto's --rescue is the window's switch, and its summary counts the rescued.
TEST(Rescue, TheCommandLineSwitchAndItsSummary) {
  std::vector<Program> programs = Programs(3);
  test::Tape tape = TapeOf(programs);
  Inverted(tape);
  tape.blocks[3].bytes = test::WithBadCheckByte(tape.blocks[3].bytes);  // PROG1's data
  test::TempDir dir;
  const std::string recording = dir.File("inverted.wav");
  test::WriteTapeWav(recording, tape);
  const auto run = [&](const std::string& options, const std::string& out) {
    const fs::path err = dir.path() / "err.txt";
    const std::string cmd = std::string(VESKO_AUTO_PATH) + " " + options + " --output-dir '" + dir.File(out) +
                            "' '" + recording + "' 2> '" + err.string() + "'";
    const int status = std::system(cmd.c_str());
    EXPECT_EQ(status, 0);
    return ReadText(err);
  };
  EXPECT_EQ(run("--rescue", "on"), "vesko-auto: 2 programs saved, 0 of them suspect, 2 rescued, 1 block failed\n");
  EXPECT_EQ(ReadBytes(dir.path() / "on" / "PROG2.dat"), programs[2].data);
  EXPECT_FALSE(fs::exists(dir.path() / "on" / "PROG1.dat"));
  EXPECT_EQ(run("", "off").rfind("vesko-auto: 0 programs saved, ", 0), 0u);
}

}  // namespace
}  // namespace vesko
