// Whole recordings written by the synthesizer, opened through the open action and
// decoded by the loads, the saves and the automatic run on the fake window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tape/form1.h"
#include "decoder/timing.h"
#include "tape/automat.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/output_files.h"
#include "tests/support/fake_window.h"
#include "tests/support/session_test.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"
#include "wav/open_action.h"

namespace vesko {
namespace {

using test::ReadText;
using test::ReadBytes;

using test::FakeWindow;
using Bytes = std::vector<std::uint8_t>;

test::TapeBlock Block(Bytes bytes, int leaderPeriods, double gapAfter = 0.05,
                      std::optional<PeriodSet> periods = std::nullopt) {
  test::TapeBlock b;
  b.bytes = std::move(bytes);
  b.leaderPeriods = leaderPeriods;
  b.gapAfter = gapAfter;
  b.periods = periods;
  return b;
}

Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
  return b;
}

using EndToEnd = test::SessionTest;

// Every fixed speed and both recorders, in both layouts, decode a header and its data.
struct SpeedRow {
  const char* format;
  const char* speed;
  const char* recorder;
};

// A row as the test's listing and its failures show it ("format R speed 2 recorder T"),
// the same on every run.
void PrintTo(const SpeedRow& r, std::ostream* out) {
  *out << "format " << r.format << " speed " << r.speed << " recorder " << r.recorder;
}

class FixedSpeeds : public EndToEnd, public ::testing::WithParamInterface<SpeedRow> {};

TEST_P(FixedSpeeds, HeaderAndDataByteExact) {
  const SpeedRow& r = GetParam();
  w.SetText(Control::Edit11, r.format);
  w.SetText(Control::Edit6, r.speed);
  w.SetText(Control::Edit8, r.recorder);
  const bool shortLayout = std::string(r.format) == "R" || std::string(r.speed) == "1";
  s->ShortHeader = shortLayout;
  test::Tape tape;
  tape.periods = SelectPeriodSet(*s, w);
  const Bytes data = Pattern(300, 3);
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 3, "GAME 1", shortLayout, 0x2000, 300, 0x2010), 600));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, data), 600));
  Open(tape);

  Press(Button2Click);
  EXPECT_EQ(w.Text(Control::Label3), "OK");
  EXPECT_EQ(s->ShortHeader, shortLayout);
  EXPECT_EQ(w.Text(Control::Edit1).substr(0, 6), "GAME 1");
  EXPECT_EQ(w.Text(Control::Edit4), "012C");
  Press(Button5Click);
  EXPECT_EQ(w.Text(Control::Label4), "OK");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), s->DataBytes.begin()));
  EXPECT_TRUE(w.messages.empty()) << w.messages.front();
  EXPECT_TRUE(w.errors.empty());
}

// Speed 5 of the long layout with the turbo recorder is left out: its sync pulse lies
// inside the leader window, so a sync is never told from the leader.
INSTANTIATE_TEST_SUITE_P(
    Tables, FixedSpeeds,
    ::testing::Values(SpeedRow{"R", "1", "A"}, SpeedRow{"R", "2", "A"}, SpeedRow{"R", "3", "A"},
                      SpeedRow{"R", "4", "A"}, SpeedRow{"R", "5", "A"}, SpeedRow{"R", "1", "T"},
                      SpeedRow{"R", "2", "T"}, SpeedRow{"R", "3", "T"}, SpeedRow{"R", "4", "T"},
                      SpeedRow{"R", "5", "T"}, SpeedRow{"P", "1", "T"}, SpeedRow{"P", "2", "A"},
                      SpeedRow{"P", "3", "A"}, SpeedRow{"P", "4", "A"}, SpeedRow{"P", "5", "A"},
                      SpeedRow{"P", "2", "T"}, SpeedRow{"P", "3", "T"}, SpeedRow{"P", "4", "T"}),
    [](const ::testing::TestParamInfo<SpeedRow>& info) {
      return std::string(info.param.format) + "_speed" + info.param.speed + "_" + info.param.recorder;
    });

// Speed "A": the calibration measures every leader; format P switches a long leader to
// the short layout.
TEST_F(EndToEnd, AutoSpeedCalibratesFromEachLeader) {
  struct Row {
    const char* name;
    const char* format;
    const char* recorder;
    PeriodSet periods;
    bool shortLayout;
    double syncFactor;  // of the measured leader; 0: the fixed long-layout sync
    double zeroFactor, oneFactor;
  } rows[] = {
      {"R analog", "R", "A", {0.00078125, 0.00025, 0.0003125, 0.000625}, true, 0.32, 0.4, 0.8},
      {"R turbo", "R", "T", {0.000625, 0.000225, 0.00025, 0.0005}, true, 0.36, 0.4, 0.8},
      {"P long leader", "P", "T", {0.00073529, 0.0002647, 0.00029411, 0.00058823}, true, 0.36, 0.4, 0.8},
      {"P short leader", "P", "T", {0.000489, 0.00025, 0.000245, 0.000489}, false, 0, 0.5, 1.0},
      {"P analog long layout", "P", "A", {0.000465, 0.00025, 0.000232, 0.000465}, false, 0, 0.5, 1.0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    w.SetText(Control::Edit6, "A");
    w.SetText(Control::Edit11, r.format);
    w.SetText(Control::Edit8, r.recorder);
    test::Tape tape;
    tape.periods = r.periods;
    const Bytes data = Pattern(200, 5);
    tape.blocks.push_back(Block(test::HeaderBlockBytes(0xB7, 2, "AUTO", r.shortLayout, 0x1000, 200, 0), 800));
    tape.blocks.push_back(Block(test::DataBlockBytes(0x42, data), 800));
    Open(tape, std::string(r.name) + ".wav");
    Press(Button2Click);
    EXPECT_EQ(w.Text(Control::Label3), "OK");
    EXPECT_EQ(s->ShortHeader, r.shortLayout);
    const PeriodSet a = s->AutoPeriods;
    EXPECT_NEAR(a.Leader, r.periods.Leader, 0.01 * r.periods.Leader);
    EXPECT_DOUBLE_EQ(a.Sync, r.syncFactor == 0 ? 0.00025 : r.syncFactor * a.Leader);
    EXPECT_DOUBLE_EQ(a.Zero, r.zeroFactor * a.Leader);
    EXPECT_DOUBLE_EQ(a.One, r.oneFactor * a.Leader);
    Press(Button5Click);
    EXPECT_EQ(w.Text(Control::Label4), "OK");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), s->DataBytes.begin()));
    Press(Button6Click);
  }
}

// Each period method on the recording it is made for.
TEST_F(EndToEnd, PeriodMethods) {
  struct Row {
    const char* name;
    Control method;
    bool inverted;
    test::Waveform waveform;
    double amplitude;
    int channels;
    Control channel;
  } rows[] = {
      {"rising", Control::RadioButton1, false, test::Waveform::Square, 0.6, 1, Control::RadioButton5},
      {"falling on inverted", Control::RadioButton2, true, test::Waveform::Square, 0.6, 1, Control::RadioButton5},
      {"maxima on large sine", Control::RadioButton3, false, test::Waveform::Sine, 0.9, 1, Control::RadioButton5},
      {"left of stereo", Control::RadioButton1, false, test::Waveform::Square, 0.6, 2, Control::RadioButton4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    w.Check(r.method);
    w.Check(r.channel);
    w.SetText(Control::Edit6, "2");
    w.SetText(Control::Edit8, "T");
    s->ShortHeader = true;
    test::Tape tape;
    tape.periods = SelectPeriodSet(*s, w);
    tape.sampleRate = 48000;
    tape.inverted = r.inverted;
    tape.waveform = r.waveform;
    tape.amplitude = r.amplitude;
    tape.channels = r.channels;
    tape.signalChannel = r.channels == 2 ? 0 : -1;
    const Bytes data = Pattern(100, 9);
    // Exact silence after a positive half ends no period for the falling-edge method, so
    // each block runs straight into the next leader.
    tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 2, "METHOD", true, 0, 100, 0), 600, 0.0));
    tape.blocks.push_back(Block(test::DataBlockBytes(0x55, data), 600, 0.0));
    tape.blocks.push_back(Block({}, 300));
    Open(tape, std::string(r.name) + ".wav");
    Press(Button2Click);
    EXPECT_EQ(w.Text(Control::Label3), "OK");
    Press(Button5Click);
    EXPECT_EQ(w.Text(Control::Label4), "OK");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), s->DataBytes.begin()));
    Press(Button6Click);
  }
}

// A tape of several programs through the automatic run; every file byte-exact.
TEST_F(EndToEnd, AutomatSavesEveryProgramOfATape) {
  // Speed "A" in format P: the slow programs come out in the short layout, the fast ones
  // in the long.
  w.SetText(Control::Edit6, "A");
  w.SetText(Control::Edit11, "P");
  w.SetText(Control::Edit8, "T");
  const PeriodSet slow{0.00073529, 0.0002647, 0.00029411, 0.00058823};
  const PeriodSet fast{0.000489, 0.00025, 0.000245, 0.000489};
  struct Program {
    std::string name;  // as on the tape
    bool shortLayout;
    std::uint8_t type;
    std::uint16_t load, run;
    Bytes data;
    std::string base;  // the files' base name
  };
  const std::vector<Program> programs = {
      {"SPACE GAME", true, 3, 0x2000, 0x2000, Pattern(256, 1), "SPACE_GA"},
      {"long layout name", false, 3, 0x3000, 0x3100, Pattern(20000, 2), "LONG_LAY"},
      {"\xc5\xcd\xd0\xd4\xd9", true, 2, 0x0400, 0x0000, Bytes{}, "EMPTY"},
      {"Text File", false, 1, 0x0000, 0x0000, Pattern(37, 4), "TEXT_FIL"},
  };
  test::Tape tape;
  for (const Program& p : programs) {
    const PeriodSet& timing = p.shortLayout ? slow : fast;
    tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, p.type, p.name, p.shortLayout, p.load,
                                                       static_cast<std::uint16_t>(p.data.size()), p.run),
                                1000, 0.3, timing));
    tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, p.data), 1000, 0.5, timing));
  }
  test::RenderedTape rendered = Open(tape);
  Press(Button7Click);
  EXPECT_TRUE(w.errors.empty());
  EXPECT_TRUE(w.messages.empty());

  for (std::size_t i = 0; i < programs.size(); ++i) {
    const Program& p = programs[i];
    SCOPED_TRACE(p.base);
    const Bytes header = test::HeaderBlockBytes(0x00, p.type, p.name, p.shortLayout, p.load,
                                                static_cast<std::uint16_t>(p.data.size()), p.run);
    Bytes xex;
    if (p.type == 3) {
      const std::uint16_t end = static_cast<std::uint16_t>(p.load + p.data.size() - 1);
      xex = {0xFF, 0xFF, static_cast<std::uint8_t>(p.load), static_cast<std::uint8_t>(p.load >> 8),
             static_cast<std::uint8_t>(end), static_cast<std::uint8_t>(end >> 8)};
    }
    xex.insert(xex.end(), p.data.begin(), p.data.end());
    if (p.type == 3)
      for (std::uint8_t b : {0xE0, 0x02, 0xE1, 0x02, static_cast<int>(p.run & 0xFF), p.run >> 8})
        xex.push_back(b);
    EXPECT_EQ(ReadBytes(dir.path() / (p.base + ".xex")), xex);
    EXPECT_EQ(ReadBytes(dir.path() / (p.base + ".hlv")),
              Bytes(header.begin() + 1, header.end() - 1));  // no flag, no check byte
    EXPECT_EQ(ReadBytes(dir.path() / (p.base + ".dat")), p.data);
  }

  const std::string report = ReadText(dir.path() / kReportFileName);
  std::string expected = "od   1\r\n";
  expected += "SPACE_GA  03  2000  0100  2000  SPACE GAME\r\n";
  EXPECT_EQ(report.substr(0, expected.size()), expected);
  EXPECT_NE(report.find("EMPTY  02  0400  0000  0000  EMPTY     \r\n"), std::string::npos);
  EXPECT_NE(report.find("LONG_LAY  03  3000  4E20  3100  long layout name    \r\n"), std::string::npos);
  const std::string ending = " Najdi_zacatek_dat : Bez zavadecich pulzu  " +
                             std::to_string(rendered.Frames()) +
                             "\r\nNeexistuje zacatek dat\r\nTEXT_FIL  01  0000  0025  0000  Text File           \r\n";
  EXPECT_EQ(report.substr(report.size() - ending.size()), ending);
}

// The example run: one program, then silence; the report line for line.
TEST_F(EndToEnd, ReportOfOneProgram) {
  w.SetText(Control::Edit6, "1");
  s->ShortHeader = true;
  test::Tape tape;
  tape.periods = SelectPeriodSet(*s, w);
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 3, "SPACE GAME", true, 0x2000, 0x0100, 0x2000), 600));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, Pattern(256, 7)), 600, 1.0));
  const test::RenderedTape rendered = Open(tape);
  Press(Button7Click);
  const std::int64_t p = rendered.blocks[1].DataEnd() + 1;  // behind the data block's last crossing
  const std::int64_t n = rendered.Frames();
  EXPECT_EQ(ReadText(dir.path() / kReportFileName),
            "od   1\r\n"
            "SPACE_GA  03  2000  0100  2000  SPACE GAME\r\n"
            "od   " + std::to_string(p) + "\r\n"
            " Najdi_zacatek_dat : Bez zavadecich pulzu  " + std::to_string(n) + "\r\n"
            "Neexistuje zacatek dat\r\n"
            "SPACE_GA  03  2000  0100  2000  SPACE GAME\r\n");
}

// Damaged blocks: what comes back "ER", and that nothing wrong is ever saved.
TEST_F(EndToEnd, DamagedDataBlockIsNotSaved) {
  w.SetText(Control::Edit6, "2");
  s->ShortHeader = true;
  test::Tape tape;
  tape.periods = SelectPeriodSet(*s, w);
  Bytes data = test::DataBlockBytes(0xFF, Pattern(64, 8));
  test::FlipBit(data, 8 * 10 + 3);
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 2, "BROKEN", true, 0, 64, 0), 600));
  tape.blocks.push_back(Block(data, 600));
  Open(tape);
  Press(Button7Click);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "BROKEN.dat"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "BROKEN.xex"));
  const std::string report = ReadText(dir.path() / kReportFileName);
  EXPECT_NE(report.find("BROKEN  02  0000  0040  0000  BROKEN    \r\nStavova suma error\r\n"), std::string::npos);
  EXPECT_EQ(s->RunBlocksFailed, 1);
  EXPECT_EQ(s->RunProgramsSaved, 0);
}

// The loads read the first program; the track bar then goes back to the start and the
// run saves every program, although its first pass ends where the loads had.
TEST_F(EndToEnd, AutomatFromTheStartAfterTheLoadsSavesEveryProgram) {
  w.SetText(Control::Edit6, "2");
  s->ShortHeader = true;
  test::Tape tape;
  tape.periods = SelectPeriodSet(*s, w);
  for (const char* name : {"FIRST", "SECOND"}) {
    tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 2, name, true, 0, 16, 0), 600));
    tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, Pattern(16, 3)), 600));
  }
  Open(tape);
  Press(Button2Click);
  Press(Button5Click);
  ASSERT_EQ(w.Text(Control::Label4), "OK");
  RunHandler(w, [&] { TrackBar1Change(*s, w, 0); });
  Press(Button7Click);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "FIRST.xex"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "SECOND.xex"));
  EXPECT_EQ(s->RunProgramsSaved, 2);
}

}  // namespace
}  // namespace vesko
