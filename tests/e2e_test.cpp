// Whole recordings written by the synthesizer, opened through the open action and
// decoded by the loads, the saves and the automatic run on the fake window.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "tape/form1.h"
#include "decoder/signal_model.h"
#include "decoder/timing.h"
#include "tape/automat.h"
#include "tape/block_map.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/block_map.h"
#include "tape/output_files.h"
#include "tape/run_status.h"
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

// Packs one block for the synthesizer. A test that leaves periods empty sets tape.periods for the
// whole tape; the automatic run below gives each block its own set instead, so that one tape can
// mix speeds.
test::TapeBlock Block(Bytes bytes, int leaderPeriods, double gapAfter = 0.05,
                      std::optional<PeriodSet> periods = std::nullopt) {
  test::TapeBlock b;
  b.bytes = std::move(bytes);
  b.leaderPeriods = leaderPeriods;
  b.gapAfter = gapAfter;
  b.periods = periods;
  return b;
}

// Fills n bytes that differ within any run of 128, because 131 is odd. The i >> 7 term keeps the
// sequence from repeating after 256 bytes, so data shifted by a whole page does not compare equal.
// With seed 3 the bytes begin 51, 182, and byte 256 is 53 instead of 51 again.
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
  s->Decoder.ShortHeader = shortLayout;
  test::Tape tape;
  tape.periods = SelectPeriodSet(*s, w);
  const Bytes data = Pattern(300, 3);
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 3, "GAME 1", shortLayout, 0x2000, 300, 0x2010), 600));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, data), 600));
  Open(tape);

  Press(Button2Click);
  EXPECT_EQ(w.Text(Control::Label3), "OK");
  EXPECT_EQ(s->Decoder.ShortHeader, shortLayout);
  EXPECT_EQ(w.Text(Control::Edit1).substr(0, 6), "GAME 1");
  EXPECT_EQ(w.Text(Control::Edit4), "012C");
  Press(Button5Click);
  EXPECT_EQ(w.Text(Control::Label4), "OK");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), s->Program.DataBytes.begin()));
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
      // Gives names such as R_speed1_A. They must be unique and hold only letters, digits and
      // underscores, so a new row needs a combination not yet in the table.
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
    EXPECT_EQ(s->Decoder.ShortHeader, r.shortLayout);
    const PeriodSet a = s->Decoder.AutoPeriods;
    EXPECT_NEAR(a.Leader, r.periods.Leader, 0.01 * r.periods.Leader);
    EXPECT_DOUBLE_EQ(a.Sync, r.syncFactor == 0 ? 0.00025 : r.syncFactor * a.Leader);
    EXPECT_DOUBLE_EQ(a.Zero, r.zeroFactor * a.Leader);
    EXPECT_DOUBLE_EQ(a.One, r.oneFactor * a.Leader);
    Press(Button5Click);
    EXPECT_EQ(w.Text(Control::Label4), "OK");
    EXPECT_TRUE(std::equal(data.begin(), data.end(), s->Program.DataBytes.begin()));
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
    s->Decoder.ShortHeader = true;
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
    EXPECT_TRUE(std::equal(data.begin(), data.end(), s->Program.DataBytes.begin()));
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
  // The two leaders lie on either side of 0.00064 s, so the run has to change layout between
  // programs while the settings stay the same.
  const PeriodSet slow{0.00073529, 0.0002647, 0.00029411, 0.00058823};
  const PeriodSet fast{0.000489, 0.00025, 0.000245, 0.000489};
  struct Program {
    std::string name;  // as on the tape
    bool shortLayout;
    std::uint8_t type;
    std::uint16_t load, run;
    Bytes data;
    // Made from the name by upper case, an underscore for a space and a cut after eight
    // characters: "long layout name" gives LONG_LAY. The name whose bytes have the top bit set
    // must come out in plain letters.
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
    // Header and data of a program share one timing, since the layout found from the header's
    // leader must still hold for its data.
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
      // The end address is inclusive: 256 bytes at 2000 end at 20FF, so the file begins FF FF 00
      // 20 FF 20. The subtraction needs data, which both type 3 programs have.
      const std::uint16_t end = static_cast<std::uint16_t>(p.load + p.data.size() - 1);
      xex = {0xFF, 0xFF, static_cast<std::uint8_t>(p.load), static_cast<std::uint8_t>(p.load >> 8),
             static_cast<std::uint8_t>(end), static_cast<std::uint8_t>(end >> 8)};
    }
    xex.insert(xex.end(), p.data.begin(), p.data.end());
    // Type 3 files close with another start and end pair, 02E0 and 02E1, and the run address, low
    // byte first; for run 2000 that is E0 02 E1 02 00 20. Other types are saved as bare data.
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
  // The report pads names to the layout's field width, 10 characters in the short layout and 20 in
  // the long one, so the trailing spaces in these strings count.
  EXPECT_NE(report.find("EMPTY  02  0400  0000  0000  EMPTY     \r\n"), std::string::npos);
  EXPECT_NE(report.find("LONG_LAY  03  3000  4E20  3100  long layout name    \r\n"), std::string::npos);
  // After the last program the search runs to the end of the tape, and the report gives the frame
  // count there. The last program's line then appears once more; its 37 bytes are 0025.
  const std::string ending = " Najdi_zacatek_dat : Bez zavadecich pulzu  " +
                             std::to_string(rendered.Frames()) +
                             "\r\nNeexistuje zacatek dat\r\nTEXT_FIL  01  0000  0025  0000  Text File           \r\n";
  EXPECT_EQ(report.substr(report.size() - ending.size()), ending);
}

// Speed "A" in format P: a program whose header is damaged, then one in the long layout
// and one in the short. The next header load first meets the damaged program's data
// block, whose slow leader is that of the short layout, and passes it over for its flag:
// the long header behind it is still read in the layout of its own leader, 28 bytes.
TEST_F(EndToEnd, AutoSpeedAHeaderBehindABlockPassedOverIsReadInItsOwnLayout) {
  w.SetText(Control::Edit6, "A");
  w.SetText(Control::Edit11, "P");
  w.SetText(Control::Edit8, "T");
  const PeriodSet slow{0.00073529, 0.0002647, 0.00029411, 0.00058823};  // short layout, speed 1
  const PeriodSet fast{0.000465, 0.00025, 0.000232, 0.000465};          // long layout, speed 3
  struct Program {
    std::string name;
    bool shortLayout;
    Bytes data;
  };
  const std::vector<Program> programs = {
      {"DAMAGED", true, Pattern(40, 1)},
      {"SECOND", false, Pattern(50, 2)},
      {"THIRD", true, Pattern(60, 3)},
  };
  test::Tape tape;
  for (const Program& p : programs) {
    const PeriodSet& timing = p.shortLayout ? slow : fast;
    const auto length = static_cast<std::uint16_t>(p.data.size());
    Bytes header = test::HeaderBlockBytes(0x00, 2, p.name, p.shortLayout, 0, length, 0);
    if (p.name == "DAMAGED") test::FlipBit(header, 8 * 3 + 5);  // in the name
    tape.blocks.push_back(Block(header, 1000, 0.3, timing));
    tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, p.data), 1000, 0.5, timing));
  }
  for (const bool rescue : {false, true}) {
    SCOPED_TRACE(rescue ? "rescue on" : "rescue off");
    const std::filesystem::path out = dir.path() / (rescue ? "on" : "off");
    std::filesystem::create_directory(out);
    Open(tape, std::string(rescue ? "on" : "off") + "/tape.wav");
    w.SetChecked(Control::CheckBox4, rescue);
    Press(Button7Click);
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(s->Run.ProgramsSaved, 2);
    EXPECT_EQ(ReadBytes(out / "SECOND.dat"), programs[1].data);
    EXPECT_EQ(ReadBytes(out / "THIRD.dat"), programs[2].data);
    EXPECT_FALSE(std::filesystem::exists(out / "DAMAGED.dat"));
    const std::string report = ReadText(out / kReportFileName);
    EXPECT_NE(report.find("SECOND  02  0000  0032  0000  SECOND              \r\n"), std::string::npos);
    EXPECT_NE(report.find("THIRD  02  0000  003C  0000  THIRD     \r\n"), std::string::npos);
    Press(Button6Click);
  }
}

// The same at a single header load, both ways round: a block passed over neither keeps
// the short layout of its own slow leader for the header behind it nor takes it from
// a header whose leader is slow.
TEST_F(EndToEnd, AutoSpeedABlockPassedOverLeavesTheLayoutToTheHeaderBehindIt) {
  w.SetText(Control::Edit6, "A");
  w.SetText(Control::Edit11, "P");
  w.SetText(Control::Edit8, "T");
  const PeriodSet slow{0.00073529, 0.0002647, 0.00029411, 0.00058823};
  const PeriodSet fast{0.000465, 0.00025, 0.000232, 0.000465};
  struct Row {
    const char* name;
    bool passedShort;  // the leader of the block passed over
    bool headerShort;
  } rows[] = {
      {"slow block, then a long header", true, false},
      {"fast block, then a short header", false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::Tape tape;
    tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, Pattern(30, 1)), 1000, 0.3, r.passedShort ? slow : fast));
    tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 2, "BEHIND", r.headerShort, 0x1234, 0x0056, 0),
                                1000, 0.3, r.headerShort ? slow : fast));
    Open(tape, std::string(r.name) + ".wav");
    Press(Button2Click);
    EXPECT_EQ(w.Text(Control::Label3), "OK");
    EXPECT_EQ(s->Decoder.ShortHeader, r.headerShort);
    EXPECT_EQ(w.Text(Control::Edit1).substr(0, 6), "BEHIND");
    EXPECT_EQ(w.Text(Control::Edit3), "1234");
    EXPECT_EQ(w.Text(Control::Edit4), "0056");
    Press(Button6Click);
  }
}

// Speed "A" in format P: a leader whose sync is lost led to no block, so it has no say in
// the layout of the header behind it; the header's own leader decides, also when a dropout
// breaks that leader in two. Each row: a block whose sync a dropout takes (if any), then
// the header, with a dropout in its leader or none.
TEST_F(EndToEnd, AutoSpeedALeaderWithoutItsSyncLeavesTheLayoutToTheHeaderBehindIt) {
  w.SetText(Control::Edit6, "A");
  w.SetText(Control::Edit11, "P");
  w.SetText(Control::Edit8, "T");
  const PeriodSet slow{0.00073529, 0.0002647, 0.00029411, 0.00058823};
  const PeriodSet fast{0.000465, 0.00025, 0.000232, 0.000465};
  enum class Lost { None, Slow, Fast };
  struct Row {
    const char* name;
    Lost lost;  // the leader of the block whose sync is lost
    bool headerShort;
    bool headerLeaderBroken;
  } rows[] = {
      {"slow leader without its sync, then a long header", Lost::Slow, false, false},
      {"fast leader without its sync, then a short header", Lost::Fast, true, false},
      {"a short header whose own slow leader breaks off and goes on", Lost::None, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::Tape tape;
    if (r.lost != Lost::None) {
      test::TapeBlock lost = Block(test::DataBlockBytes(0xFF, Pattern(30, 1)), 1000, 0.3,
                                   r.lost == Lost::Slow ? slow : fast);
      lost.dropouts.push_back({lost.SyncSymbol(), 9});  // the sync and the flag byte
      tape.blocks.push_back(lost);
    }
    test::TapeBlock header = Block(test::HeaderBlockBytes(0x00, 2, "BEHIND", r.headerShort, 0x1234, 0x0056, 0),
                                   1000, 0.3, r.headerShort ? slow : fast);
    if (r.headerLeaderBroken) header.dropouts.push_back({400, 2});
    tape.blocks.push_back(header);
    Open(tape, std::string(r.name) + ".wav");
    Press(Button2Click);
    EXPECT_EQ(w.Text(Control::Label3), "OK");
    EXPECT_EQ(s->Decoder.ShortHeader, r.headerShort);
    EXPECT_EQ(w.Text(Control::Edit1).substr(0, 6), "BEHIND");
    EXPECT_EQ(w.Text(Control::Edit3), "1234");
    EXPECT_EQ(w.Text(Control::Edit4), "0056");
    Press(Button6Click);
  }
}

// The same in a run: a slow block whose sync is lost, then a program in the long layout and
// one in the short; both saved, with the rescue off and on.
TEST_F(EndToEnd, AutoSpeedAProgramBehindALeaderWithoutItsSyncIsSaved) {
  w.SetText(Control::Edit6, "A");
  w.SetText(Control::Edit11, "P");
  w.SetText(Control::Edit8, "T");
  const PeriodSet slow{0.00073529, 0.0002647, 0.00029411, 0.00058823};
  const PeriodSet fast{0.000465, 0.00025, 0.000232, 0.000465};
  test::Tape tape;
  test::TapeBlock lost = Block(test::DataBlockBytes(0xFF, Pattern(40, 1)), 1000, 0.3, slow);
  lost.dropouts.push_back({lost.SyncSymbol(), 9});
  tape.blocks.push_back(lost);
  const Bytes longData = Pattern(50, 2);
  const Bytes shortData = Pattern(60, 3);
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 2, "SECOND", false, 0, 50, 0), 1000, 0.3, fast));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, longData), 1000, 0.5, fast));
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 2, "THIRD", true, 0, 60, 0), 1000, 0.3, slow));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, shortData), 1000, 0.5, slow));
  for (const bool rescue : {false, true}) {
    SCOPED_TRACE(rescue ? "rescue on" : "rescue off");
    const std::filesystem::path out = dir.path() / (rescue ? "on" : "off");
    std::filesystem::create_directory(out);
    Open(tape, std::string(rescue ? "on" : "off") + "/tape.wav");
    w.SetChecked(Control::CheckBox4, rescue);
    Press(Button7Click);
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(s->Run.ProgramsSaved, 2);
    EXPECT_EQ(s->Run.BlocksFailed, 0);
    EXPECT_EQ(ReadBytes(out / "SECOND.dat"), longData);
    EXPECT_EQ(ReadBytes(out / "THIRD.dat"), shortData);
    const std::string report = ReadText(out / kReportFileName);
    EXPECT_NE(report.find("SECOND  02  0000  0032  0000  SECOND              \r\n"), std::string::npos);
    EXPECT_NE(report.find("THIRD  02  0000  003C  0000  THIRD     \r\n"), std::string::npos);
    Press(Button6Click);
  }
}

// Speed "A" in format P: a data block's slow leader switches its read to the short layout,
// but the program's fields stay where its header was read. A run over programs in the long
// layout whose data leaders are slow (the second one's data block damaged), then one in
// the short layout: the files, the damaged ones kept or not, and the map's names.
TEST_F(EndToEnd, AutoSpeedAProgramFieldsStayInTheLayoutOfItsHeader) {
  w.SetText(Control::Edit6, "A");
  w.SetText(Control::Edit11, "P");
  w.SetText(Control::Edit8, "T");
  const PeriodSet slow{0.00073529, 0.0002647, 0.00029411, 0.00058823};
  const PeriodSet fast{0.000465, 0.00025, 0.000232, 0.000465};
  const Bytes oneData = Pattern(50, 2);
  const Bytes twoData = Pattern(40, 4);
  const Bytes shortData = Pattern(60, 3);
  const Bytes one = test::HeaderBlockBytes(0x00, 3, "LONG PROGRAM ONE", false, 0x2000, 50, 0x2010);
  const Bytes two = test::HeaderBlockBytes(0x00, 2, "LONG PROGRAM TWO", false, 0, 40, 0);
  Bytes twoBlock = test::DataBlockBytes(0xFF, twoData);
  test::FlipBit(twoBlock, 8 * 5 + 2);
  test::Tape tape;
  tape.blocks.push_back(Block(one, 1000, 0.3, fast));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, oneData), 1000, 0.5, slow));
  tape.blocks.push_back(Block(two, 1000, 0.3, fast));
  tape.blocks.push_back(Block(twoBlock, 1000, 0.5, slow));
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 2, "SHORT", true, 0, 60, 0), 1000, 0.3, slow));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, shortData), 1000, 0.5, slow));
  // A header file: the header behind its flag, without its check byte.
  const auto hlv = [](const Bytes& block) { return Bytes(block.begin() + 1, block.end() - 1); };
  Bytes xex{0xFF, 0xFF, 0x00, 0x20, 0x31, 0x20};
  xex.insert(xex.end(), oneData.begin(), oneData.end());
  for (std::uint8_t b : {0xE0, 0x02, 0xE1, 0x02, 0x10, 0x20}) xex.push_back(b);
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "damaged kept" : "damaged not kept");
    const std::filesystem::path out = dir.path() / (keep ? "kept" : "plain");
    std::filesystem::create_directory(out);
    Open(tape, std::string(keep ? "kept" : "plain") + "/tape.wav");
    w.SetChecked(Control::CheckBox5, keep);
    Press(Button7Click);
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(s->Run.ProgramsSaved, 2);
    EXPECT_EQ(ReadBytes(out / "LONG_PRO.xex"), xex);
    EXPECT_EQ(ReadBytes(out / "LONG_PRO.hlv"), hlv(one));
    EXPECT_EQ(ReadBytes(out / "LONG_PRO.dat"), oneData);
    EXPECT_EQ(ReadBytes(out / "SHORT.dat"), shortData);
    const std::filesystem::path damaged = out / kDamagedFolder;
    EXPECT_EQ(std::filesystem::exists(damaged / "LONG_PRO.hlv"), keep);
    if (keep) {
      EXPECT_EQ(ReadBytes(damaged / "LONG_PRO.hlv"), hlv(two));
      EXPECT_EQ(ReadBytes(damaged / "LONG_PRO.dat").size(), twoData.size());
    }
    // The data blocks' rows name their programs whole, with the length their headers give.
    const std::string map = ReadText(out / kMapFileName);
    EXPECT_NE(map.find(",ok,,LONG PROGRAM ONE,50,"), std::string::npos);
    EXPECT_NE(map.find(",LONG PROGRAM TWO,40,"), std::string::npos);
    EXPECT_NE(map.find(",ok,,SHORT,60,"), std::string::npos);
    Press(Button6Click);
  }
}

// The example run: one program, then silence; the report line for line.
TEST_F(EndToEnd, ReportOfOneProgram) {
  w.SetText(Control::Edit6, "1");
  s->Decoder.ShortHeader = true;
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
  s->Decoder.ShortHeader = true;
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
  EXPECT_EQ(s->Run.BlocksFailed, 1);
  EXPECT_EQ(s->Run.ProgramsSaved, 0);
}

// The loads read the first program; the track bar then goes back to the start and the
// run saves every program, although its first pass ends where the loads had.
TEST_F(EndToEnd, AutomatFromTheStartAfterTheLoadsSavesEveryProgram) {
  w.SetText(Control::Edit6, "2");
  s->Decoder.ShortHeader = true;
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
  EXPECT_EQ(s->Run.ProgramsSaved, 2);
}

// Opening a recording leaves nothing of the one opened before. A header loaded from the
// first recording, then the second one opened: its data load, the blocks table, the
// fields, the run's report, map and status line come out as they do in a program just
// started. The second recording holds a data block alone (its header lost), as long as
// the first one's, so that the old header's length would read it as a good block.
TEST_F(EndToEnd, OpeningARecordingLeavesNothingOfTheOneBefore) {
  test::Tape first;
  first.periods = {0.000625, 0.000225, 0.00025, 0.0005};  // speed 2, short layout
  first.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 2, "ALPHA", true, 0x2000, 40, 0x2000), 600));
  first.blocks.push_back(Block(test::DataBlockBytes(0xFF, Pattern(40, 1)), 600));
  test::Tape second = first;
  second.blocks.clear();
  second.blocks.push_back(Block(test::DataBlockBytes(0xFF, Pattern(40, 2)), 600));

  struct Seen {
    // What the signal view marks periods with at speed A right after the open.
    PeriodSet autoPeriods;
    std::vector<std::string> fields, messages;
    std::vector<BlockTableRow> rows;
    std::string report, map, status;
    bool operator==(const Seen&) const = default;
  };
  const Control shown[] = {Control::Edit1, Control::Edit2, Control::Edit3, Control::Edit4,
                           Control::Edit5, Control::Edit7, Control::Label3, Control::Label4};
  // The second recording, each time in a folder of its own under one name: "Nahrej
  // zbytek" right after the open, then "Automat" from the start.
  const auto readSecond = [&](DecoderSession& session, FakeWindow& window, const std::string& folder) {
    std::filesystem::create_directory(dir.path() / folder);
    const std::string path = (dir.path() / folder / "second.wav").string();
    test::WriteTapeWav(path, second);
    const std::size_t before = window.messages.size();
    window.dialogAnswers.push_back(path);
    RunHandler(window, [&] { Button1Click(session, window); });
    Seen seen;
    seen.autoPeriods = MarkTiming::Of(session).autoPeriods;
    RunHandler(window, [&] { Button5Click(session, window); });
    for (Control c : shown) seen.fields.push_back(window.Text(c));
    window.SetText(Control::Edit7, "0");
    RunHandler(window, [&] { Button7Click(session, window); });
    for (Control c : shown) seen.fields.push_back(window.Text(c));
    seen.messages.assign(window.messages.begin() + static_cast<std::ptrdiff_t>(before), window.messages.end());
    seen.rows = window.blocks;
    seen.report = ReadText(dir.path() / folder / kReportFileName);
    seen.map = ReadText(dir.path() / folder / kMapFileName);
    seen.status = RunSummaryText(session, "");
    EXPECT_TRUE(window.errors.empty());
    return seen;
  };

  Open(first, "first.wav");
  Press(Button2Click);
  ASSERT_EQ(w.Text(Control::Label3), "OK");
  ASSERT_EQ(w.Text(Control::Edit4), "0028");
  const Seen afterFirst = readSecond(*s, w, "after");

  auto fresh = std::make_unique<DecoderSession>();
  FakeWindow freshWindow;
  FormActivate(*fresh, freshWindow);
  const Seen started = readSecond(*fresh, freshWindow, "fresh");

  EXPECT_EQ(afterFirst.autoPeriods, started.autoPeriods);
  EXPECT_EQ(afterFirst.fields, started.fields);
  EXPECT_EQ(afterFirst.messages, started.messages);
  EXPECT_EQ(afterFirst.rows, started.rows);
  EXPECT_EQ(afterFirst.report, started.report);
  EXPECT_EQ(afterFirst.map, started.map);
  EXPECT_EQ(afterFirst.status, started.status);
  // What a fresh start gives: the data load reads with no header's length, and the run's
  // pass without a header names its program BEZNAZVU.
  EXPECT_EQ(started.fields[7], "ER");
  EXPECT_NE(started.report.find("BEZNAZVU  00  0000  0000  0000  \r\n"), std::string::npos) << started.report;
  EXPECT_EQ(started.map.find("ALPHA"), std::string::npos);
}

// A run stopped on one recording is not taken up on the next one opened, even from the
// frame where it stopped and into the same folder: the new run's report goes below a
// dividing line, and its names start afresh.
TEST_F(EndToEnd, ARunStoppedOnOneRecordingIsNotContinuedOnTheNext) {
  test::Tape tape;
  tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};
  for (int k = 0; k < 2; ++k) {
    tape.blocks.push_back(Block(test::HeaderBlockBytes(0x00, 2, "TWIN", true, 0, 16, 0), 600));
    tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, Pattern(16, static_cast<unsigned>(k))), 600));
  }
  Open(tape, "one.wav");
  w.onPendingInput = [&] { Button8Click(*s, w); };
  Press(Button7Click);
  w.onPendingInput = nullptr;
  ASSERT_EQ(s->Run.LastEnd, RunEnd::Stopped);
  const std::string stoppedAt = w.Text(Control::Edit7);
  const std::string stopped = ReadText(dir.path() / kReportFileName);

  Open(tape, "two.wav");
  w.SetText(Control::Edit7, stoppedAt);
  Press(Button7Click);
  const std::string report = ReadText(dir.path() / kReportFileName);
  ASSERT_GT(report.size(), stopped.size());
  EXPECT_EQ(report.substr(stopped.size()).rfind("==== dalsi beh: two.wav ====\r\nod   " + stoppedAt + "\r\n", 0), 0u)
      << report;
  // The second program of two.wav is its run's first TWIN.
  EXPECT_NE(report.find("TWIN  02", stopped.size()), std::string::npos) << report;
}

}  // namespace
}  // namespace vesko
