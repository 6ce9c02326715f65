// Nothing read is lost: the block map of the automatic run and the blocks table, and the
// damaged programs kept apart in poskozene/, on recordings of the synthesizer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/settings.h"
#include "tape/form1.h"
#include "decoder/block.h"
#include "decoder/byte.h"
#include "tape/automat.h"
#include "tape/block_map.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/output_files.h"
#include "tape/run_status.h"
#include "tests/support/child_run.h"
#include "tests/support/fake_window.h"
#include "tests/support/session_test.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"

namespace vesko {
namespace {

using test::ReadText;
using test::ReadBytes;

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Speed 2, short layout, turbo recorder.
constexpr PeriodSet kSpeed2{0.000625, 0.000225, 0.00025, 0.0005};
constexpr int kRate = 44100;

std::vector<std::string> Split(const std::string& text, const std::string& by) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t next; (next = text.find(by, at)) != std::string::npos; at = next + by.size())
    out.push_back(text.substr(at, next - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

// The map's rows as column name -> value; the fields of these tapes hold no quotes, and
// the settings column (the only one with commas) comes quoted.
std::vector<std::map<std::string, std::string>> MapRows(const fs::path& file) {
  const std::vector<std::string> lines = Split(ReadText(file), "\r\n");
  std::vector<std::map<std::string, std::string>> rows;
  if (lines.empty()) return rows;
  const std::vector<std::string> names = Split(lines[0], ",");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (char c : lines[i]) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        fields.push_back(field);
        field.clear();
      } else {
        field += c;
      }
    }
    fields.push_back(field);
    std::map<std::string, std::string> row;
    for (std::size_t k = 0; k < names.size() && k < fields.size(); ++k) row[names[k]] = fields[k];
    EXPECT_EQ(fields.size(), names.size()) << lines[i];
    rows.push_back(row);
  }
  return rows;
}

Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + seed * 11 + (i >> 5));
  return b;
}

struct Program {
  std::string name;
  Bytes data;
};

const std::vector<Program>& Programs() {
  static const std::vector<Program> p = {{"ALPHA", Pattern(200, 1)}, {"BETA", Pattern(300, 2)}, {"GAMMA", Pattern(120, 3)}};
  return p;
}

test::Tape TapeOf(const std::vector<Program>& programs) {
  test::Tape tape;
  tape.periods = kSpeed2;
  tape.leadingSilence = 0.2;
  for (const Program& p : programs) {
    tape.blocks.push_back(test::TapeBlock(
        test::HeaderBlockBytes(0, 2, p.name, true, 0x2000, static_cast<std::uint16_t>(p.data.size()), 0), 900, 0.1));
    tape.blocks.push_back(test::TapeBlock(test::DataBlockBytes(0xFF, p.data), 900, 0.3));
  }
  return tape;
}

// The first symbol of payload byte `byte` of a data block (its flag byte comes first).
std::size_t DataByteSymbol(const test::TapeBlock& b, std::size_t byte) { return b.BitSymbol(8 * (byte + 1)); }

class BlockMap : public test::SessionTest {
 protected:
  void SetUp() override {
    test::SessionTest::SetUp();
    w.SetText(Control::Edit6, "2");
    w.SetText(Control::Edit8, "T");
  }
  std::int64_t Periods(double n) const { return static_cast<std::int64_t>(n * kSpeed2.Leader * kRate); }
  std::vector<std::map<std::string, std::string>> Map() { return MapRows(dir.path() / kMapFileName); }
};

// One row per block, in tape order, where the synthesizer put its leader, sync and end;
// the table of the window shows the same rows.
TEST_F(BlockMap, ARowPerBlockWhereTheSynthesizerPutIt) {
  const test::RenderedTape rendered = Open(TapeOf(Programs()));
  Press(Button7Click);
  ASSERT_TRUE(w.errors.empty());
  EXPECT_EQ(Split(ReadText(dir.path() / kMapFileName), "\r\n").at(0), kMapHeader);
  const auto rows = Map();
  ASSERT_EQ(rows.size(), 6u);
  ASSERT_EQ(w.blocks.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& r = rows[i];
    const test::BlockMarks& m = rendered.blocks[i];
    const Program& p = Programs()[i / 2];
    const bool header = i % 2 == 0;
    EXPECT_EQ(r.at("block"), std::to_string(i + 1));
    EXPECT_EQ(r.at("kind"), header ? "header" : "data");
    EXPECT_EQ(r.at("status"), "ok");
    EXPECT_EQ(r.at("error_frame"), "");
    EXPECT_EQ(r.at("name"), p.name);
    EXPECT_EQ(r.at("length"), std::to_string(header ? 17 : p.data.size()));
    EXPECT_EQ(r.at("files"), header ? p.name + ".xex;" + p.name + ".hlv" : p.name + ".xex;" + p.name + ".dat");
    EXPECT_EQ(r.at("settings"), "rychlost 2, magnetofon T, format R, hrana vzestupna, kanal pravy");
    EXPECT_EQ(r.at("recording"), "tape.wav");
    EXPECT_EQ(r.at("leader_us"), "625.0");
    EXPECT_NEAR(std::stoll(r.at("leader_frame")), m.LeaderStart(), Periods(2));
    EXPECT_NEAR(std::stoll(r.at("sync_frame")), m.DataStart(), Periods(2));
    EXPECT_NEAR(std::stoll(r.at("end_frame")), m.DataEnd(), Periods(2));
    EXPECT_EQ(r.at("time"), TapeTimeMsText(std::stoll(r.at("sync_frame")), kRate));
    const BlockTableRow& t = w.blocks[i];
    EXPECT_EQ(t, (BlockTableRow{r.at("time"), r.at("kind"), r.at("name"), r.at("length"), r.at("status"),
                                static_cast<std::int32_t>(std::stoll(r.at("leader_frame"))), false}));
  }
}

// Hiss in the gaps, which speed "A" takes for leader tones far shorter than any speed's,
// gives no rows: the map holds the blocks alone.
TEST_F(BlockMap, HissInTheGapsIsNoBlock) {
  test::Tape tape = TapeOf(Programs());
  tape.wear.hiss = 0.01;
  w.SetText(Control::Edit6, "A");
  Open(tape);
  Press(Button7Click);
  ASSERT_TRUE(w.errors.empty());
  const auto rows = Map();
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& r : rows) EXPECT_EQ(r.at("status"), "ok") << r.at("block");
}

// Where a read breaks, the row says how and where: a dropout in the data shows as a
// period that is no bit right behind it, a recording cut inside a block as its end;
// both rows stand out in the table.
TEST_F(BlockMap, WhereAReadBrokeAndHow) {
  test::Tape tape = TapeOf(Programs());
  test::TapeBlock& beta = tape.blocks[3];
  beta.dropouts.push_back({DataByteSymbol(beta, 100) + 3, 4});
  const test::RenderedTape full = test::Synthesize(tape);
  test::RenderedTape cut = full;
  // Cut in the middle of GAMMA's data.
  const test::BlockMarks& gamma = full.blocks[5];
  cut.CutAt(gamma.ByteStart(60));
  const std::string path = dir.File("cut.wav");
  test::WriteTapeWav(path, cut, tape.format);
  w.dialogAnswers.push_back(path);
  Press(Button1Click);
  Press(Button7Click);
  const auto rows = Map();
  ASSERT_EQ(rows.size(), 6u);
  const auto& broken = rows[3];
  EXPECT_EQ(broken.at("status"), "bits");
  const std::int64_t dropoutAt = full.blocks[3].symbolStart[DataByteSymbol(beta, 100) + 3];
  const std::int64_t dropoutEnd = full.blocks[3].symbolStart[DataByteSymbol(beta, 100) + 7];
  const std::int64_t errorFrame = std::stoll(broken.at("error_frame"));
  // Noticed at the end of the period that spans the silence: at most a bit behind it.
  EXPECT_GE(errorFrame, dropoutAt);
  EXPECT_LE(errorFrame, dropoutEnd + static_cast<std::int64_t>(kSpeed2.One * kRate) + 1);
  EXPECT_EQ(broken.at("length"), "100");
  EXPECT_EQ(broken.at("files"), "");
  const auto& ended = rows[5];
  EXPECT_EQ(ended.at("status"), "end");
  EXPECT_EQ(ended.at("error_frame"), std::to_string(cut.Frames()));
  // The last byte before the cut ends on the crossing the cut takes away.
  EXPECT_EQ(ended.at("length"), "58");
  for (std::size_t i = 0; i < w.blocks.size(); ++i) EXPECT_EQ(w.blocks[i].failed, i == 3 || i == 5) << i;
  // The report's message names the same frame.
  EXPECT_NE(ReadText(dir.path() / kReportFileName).find(std::string(kNeitherBitText) + broken.at("error_frame")),
            std::string::npos);
}

// A leader that breaks off before its sync is a block lost ("sync"), unless the tone
// goes on: a dropout inside a long leader is no block of its own.
TEST_F(BlockMap, ALeaderWithoutItsSync) {
  struct Row {
    const char* name;
    std::size_t fromEnd;  // leader periods before the sync where the dropout begins
    std::size_t symbols;
    std::size_t glitched;  // leader periods split behind the dropout
    std::vector<std::string> statuses;
  } rows[] = {
      {"a dropout in the leader, the tone going on", 500, 40, 0, {"ok", "ok", "ok", "ok"}},
      // The break is noticed 0.3 into the first split period; the tone counts from the
      // first whole one: 15.7 and 16.7 periods behind the break.
      {"the tone going on 16 periods behind it", 500, 4, 16, {"ok", "ok", "ok", "ok"}},
      {"the tone going on 17 periods behind it", 500, 4, 17, {"sync", "ok", "ok", "ok", "ok"}},
      // The header load then passes over the lost program's data block.
      {"the sync and the first bits dropped out", 0, 6, 0, {"sync", "skipped", "ok", "ok"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::Tape tape = TapeOf({Programs()[0], Programs()[1]});
    test::TapeBlock& header = tape.blocks[0];
    const std::size_t at = header.SyncSymbol() - r.fromEnd;
    header.dropouts.push_back({at, r.symbols});
    for (std::size_t k = 0; k < r.glitched; ++k) header.glitches.push_back({at + r.symbols + k, 0.25, 0.05});
    const std::string name = "leader" + std::to_string(&r - rows) + ".wav";
    const test::RenderedTape rendered = Open(tape, name);
    w.SetText(Control::Edit7, "0");
    Press(Button7Click);
    std::vector<std::string> statuses;
    const auto map = Map();
    for (const auto& m : map)
      if (m.at("recording") == name) statuses.push_back(m.at("status"));
    EXPECT_EQ(statuses, r.statuses);
    // The first row begins where the tone does.
    for (const auto& m : map)
      if (m.at("recording") == name) {
        EXPECT_NEAR(std::stoll(m.at("leader_frame")), rendered.blocks[0].LeaderStart(), Periods(2));
        break;
      }
  }
}

// Stopped after its first program, the map holds that program's blocks; the run taken
// up again adds the rest, numbered on, below the same header line.
TEST_F(BlockMap, AStoppedRunsMapEndsAtTheLastBlockRead) {
  Open(TapeOf(Programs()));
  w.onPendingInput = [&] {
    Button8Click(*s, w);
    w.onPendingInput = nullptr;
  };
  Press(Button7Click);
  ASSERT_EQ(s->Run.LastEnd, RunEnd::Stopped);
  auto rows = Map();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("name"), "ALPHA");
  Press(Button7Click);
  rows = Map();
  ASSERT_EQ(rows.size(), 6u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].at("block"), std::to_string(i + 1));
  EXPECT_EQ(ReadText(dir.path() / kMapFileName).rfind(kMapHeader), 0u);  // one header line
}

// A run stopped at once where a pass began on a leader, and taken up again from there:
// that block's row is the continuation's, written once. The stop comes at the first frame
// window read past the one the open read, in the gap behind the header.
TEST_F(BlockMap, ARunStoppedOnALeaderAndTakenUpAgainWritesItsRowOnce) {
  test::Tape tape = TapeOf({Programs()[0]});
  tape.leadingSilence = 0;
  tape.blocks[0].gapAfter = 46.0;  // past the first frame window (2,000,000 frames, mono)
  Open(tape);
  // Right after the open the pass begins at frame 0, on the leader's first frame.
  std::atomic<int> flag{2};
  s->Rec.Stop.signal = &flag;
  Press(Button7Click);
  ASSERT_EQ(s->Run.LastEnd, RunEnd::Stopped);
  ASSERT_EQ(s->Run.StoppedAt, 0);
  EXPECT_TRUE(Map().empty());
  flag = 0;
  w.SetText(Control::Edit7, "0");
  Press(Button7Click);
  EXPECT_EQ(s->Run.LastEnd, RunEnd::EndOfRecording);
  const auto rows = Map();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("kind"), "header");
  EXPECT_EQ(rows[1].at("kind"), "data");
  s->Rec.Stop.signal = nullptr;
}

// The map is made exclusively and never through a link; a plain file of other content
// under its name is not replaced, and the run does not start.
TEST_F(BlockMap, NeverWrittenThroughALinkNorOverAnotherFile) {
  Open(TapeOf({Programs()[0]}));
  std::ofstream(dir.path() / "precious") << "precious";
  fs::create_symlink(dir.path() / "precious", dir.path() / kMapFileName);
  Press(Button7Click);
  EXPECT_EQ(ReadText(dir.path() / "precious"), "precious");
  EXPECT_FALSE(fs::is_symlink(dir.path() / kMapFileName));
  EXPECT_EQ(Map().size(), 2u);

  fs::remove(dir.path() / kMapFileName);
  fs::remove(dir.path() / kReportFileName);
  std::ofstream(dir.path() / kMapFileName) << "a,b\r\n1,2\r\n";
  w.SetText(Control::Edit7, "0");
  Press(Button7Click);
  EXPECT_EQ(w.errors, std::vector<std::string>{std::string(kMapTakenText) + "."});
  EXPECT_EQ(ReadText(dir.path() / kMapFileName), "a,b\r\n1,2\r\n");
  EXPECT_FALSE(fs::exists(dir.path() / kReportFileName));
}

// An empty map (a run ended before its header line left it) and a map that has other
// names too (a folder copied with hard links, as backup tools do) are maps: the run adds
// to them, the other names keep what they held. A single byte of anything else is no map.
TEST_F(BlockMap, AnEmptyOrHardLinkedMapIsAMap) {
  Open(TapeOf({Programs()[0]}));
  const fs::path map = dir.path() / kMapFileName;
  std::ofstream(map) << "";
  Press(Button7Click);
  EXPECT_TRUE(w.errors.empty());
  ASSERT_EQ(Map().size(), 2u);
  EXPECT_EQ(ReadText(map).rfind(std::string(kMapHeader) + "\r\n1,header,", 0), 0u);

  const fs::path backup = dir.path() / "backup";
  fs::create_directory(backup);
  for (const char* name : {kMapFileName, kReportFileName}) fs::create_hard_link(dir.path() / name, backup / name);
  const std::string backedUp = ReadText(backup / kMapFileName);
  w.SetText(Control::Edit7, "0");
  Press(Button7Click);
  EXPECT_TRUE(w.errors.empty());
  EXPECT_EQ(Map().size(), 4u);
  EXPECT_EQ(ReadText(backup / kMapFileName), backedUp);
  EXPECT_EQ(fs::hard_link_count(map), 1u);

  fs::remove(map);
  std::ofstream(map) << "b";
  w.SetText(Control::Edit7, "0");
  Press(Button7Click);
  EXPECT_EQ(w.errors, std::vector<std::string>{std::string(kMapTakenText) + "."});
  EXPECT_EQ(ReadText(map), "b");
}

// The map's header line is in it before it takes its name: a run that cannot write the
// line leaves no map, and the next run into the folder starts as in a new one.
TEST_F(BlockMap, ARunThatCannotWriteTheHeaderLineLeavesNoMap) {
  Open(TapeOf({Programs()[0]}));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Below the header line's length: the map's write fails, the empty report is made.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Press(Button7Click);
    ::_exit(w.errors == std::vector<std::string>{"Nelze zapsat soubor vesko_bloky.csv: File too large."} ? 0 : 1);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir.path() / kMapFileName));
  EXPECT_TRUE(test::Temporaries(dir.path()).empty());
  Press(Button7Click);
  EXPECT_TRUE(w.errors.empty());
  EXPECT_EQ(Map().size(), 2u);
}

// Loads made by hand fill the table too; a block loaded again keeps its one row.
TEST_F(BlockMap, TheTableKeepsOneRowPerBlock) {
  Open(TapeOf(Programs()));
  Press(Button2Click);
  Press(Button5Click);
  ASSERT_EQ(w.blocks.size(), 2u);
  w.SetText(Control::Edit7, "0");
  Press(Button2Click);
  Press(Button5Click);
  Press(Button2Click);
  ASSERT_EQ(w.blocks.size(), 3u);
  EXPECT_EQ(w.blocks[2].name, "BETA");
  EXPECT_EQ(w.blocks[0].kind, "header");
  // A new recording starts a new table.
  Open(TapeOf({Programs()[2]}), "other.wav");
  EXPECT_TRUE(w.blocks.empty());
}

TEST(BlockMapText, FieldsAndTimes) {
  struct Quote {
    const char* text;
    const char* field;
  } quotes[] = {{"plain", "plain"}, {"", ""}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
                {"two\r\nlines", "\"two\r\nlines\""}, {" blank ", " blank "}};
  for (const Quote& q : quotes) EXPECT_EQ(CsvField(q.text), q.field) << q.text;
  // UTF-8 whatever the name's bytes: a well-formed sequence stays, each of every other
  // byte above 127 is its Latin-1 character; each rule at its edge.
  struct Text {
    const char* text;
    const char* utf8;
  } texts[] = {
      {"strana \xc4\x8d.wav", "strana \xc4\x8d.wav"},      // well formed: c with caron
      {"strana\xe8.wav", "strana\xc3\xa8.wav"},             // a Latin-2 byte alone
      {"\x7f", "\x7f"},
      {"\x80", "\xc2\x80"},
      {"\xc2\x80", "\xc2\x80"},                              // the first two-byte one
      {"\xc1\xbf", "\xc3\x81\xc2\xbf"},                      // overlong
      {"\xc4", "\xc3\x84"},                                  // cut at the end
      {"\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"\xe0\x9f\xbf", "\xc3\xa0\xc2\x9f\xc2\xbf"},          // overlong
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},          // a surrogate
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"\xf0\x8f\xbf\xbf", "\xc3\xb0\xc2\x8f\xc2\xbf\xc2\xbf"},  // overlong
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},              // U+10FFFF
      {"\xf4\x90\x80\x80", "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},  // past it
  };
  for (const Text& t : texts) EXPECT_EQ(Utf8Text(t.text), t.utf8) << t.text;
  BlockRecord record;
  EXPECT_NE(MapRow(1, record, 44100, "strana\xe8.wav").find(",strana\xc3\xa8.wav"), std::string::npos);
  struct Time {
    std::int64_t frames;
    const char* text;
  } times[] = {{0, "0:00.000"}, {44, "0:00.000"}, {45, "0:00.001"}, {44099, "0:00.999"}, {44100, "0:01.000"},
               {60 * 44100 - 1, "0:59.999"}, {60 * 44100, "1:00.000"}, {75 * 60 * 44100, "75:00.000"}};
  for (const Time& t : times) EXPECT_EQ(TapeTimeMsText(t.frames, 44100), t.text) << t.frames;
}

// ---- damaged programs ----------------------------------------------------------------

class Damaged : public BlockMap {
 protected:
  // BETA's data breaks at its byte 100; GAMMA's header has a wrong check byte.
  test::Tape WornTape() {
    test::Tape tape = TapeOf(Programs());
    test::TapeBlock& beta = tape.blocks[3];
    beta.dropouts.push_back({DataByteSymbol(beta, 100) + 3, 4});
    tape.blocks[4].bytes = test::WithBadCheckByte(tape.blocks[4].bytes);
    return tape;
  }
  // Every file of the output folder outside poskozene, the map left out.
  std::map<std::string, std::string> GoodFiles() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.is_regular_file() && e.path().filename() != kMapFileName && e.path().extension() != ".wav")
        files[e.path().filename().string()] = ReadText(e.path());
    return files;
  }
};

TEST_F(Damaged, KeptApartWithTheSwitchAndNothingElseChanges) {
  Open(WornTape());
  Press(Button7Click);
  const auto without = GoodFiles();
  EXPECT_FALSE(fs::exists(dir.path() / kDamagedFolder));

  for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
  Open(WornTape());
  w.SetChecked(Control::CheckBox5, true);
  Press(Button7Click);
  ASSERT_TRUE(w.errors.empty());
  auto with = GoodFiles();
  // The report gains the lines that name the damaged files, and nothing else changes.
  const std::vector<std::string> lines = Split(with[kReportFileName], "\r\n");
  std::string report;
  std::vector<std::string> damaged;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(kDamagedText, 0) == 0) {
      damaged.push_back(lines[i]);
      // Right after the failed block's own messages.
      EXPECT_TRUE(lines[i - 1] == kPayloadText || lines[i - 1] == kCheckSumText) << lines[i - 1];
      continue;
    }
    report += lines[i] + "\r\n";
  }
  with[kReportFileName] = report;
  EXPECT_EQ(with, without);

  const auto rows = Map();
  ASSERT_EQ(rows.size(), 6u);
  ASSERT_EQ(damaged.size(), 2u);
  EXPECT_EQ(damaged[0], "Poskozeno: poskozene/BETA.hlv, poskozene/BETA.dat; prvni chybny bajt 100 na snimku " +
                            rows[3].at("error_frame"));
  EXPECT_EQ(damaged[1], "Poskozeno: poskozene/GAMMA.hlv; chybna suma, blok konci na snimku " +
                            rows[4].at("end_frame"));
  const fs::path folder = dir.path() / kDamagedFolder;
  const Program& beta = Programs()[1];
  EXPECT_EQ(ReadBytes(folder / "BETA.dat"), Bytes(beta.data.begin(), beta.data.begin() + 100));
  const Bytes header = test::HeaderBlockBytes(0, 2, "BETA", true, 0x2000, 300, 0);
  EXPECT_EQ(ReadBytes(folder / "BETA.hlv"), Bytes(header.begin() + 1, header.begin() + 18));
  const Bytes gamma = test::WithBadCheckByte(test::HeaderBlockBytes(0, 2, "GAMMA", true, 0x2000, 120, 0));
  EXPECT_EQ(ReadBytes(folder / "GAMMA.hlv"), Bytes(gamma.begin() + 1, gamma.begin() + 18));
  EXPECT_FALSE(fs::exists(folder / "GAMMA.dat"));
  EXPECT_EQ(rows[2].at("files"), "poskozene/BETA.hlv");
  EXPECT_EQ(rows[3].at("files"), "poskozene/BETA.dat");
  EXPECT_EQ(rows[4].at("files"), "poskozene/GAMMA.hlv");
  EXPECT_EQ(s->Run.ProgramsDamaged, 2);
  EXPECT_EQ(s->Run.ProgramsSaved, 1);
}

// A file the user had in poskozene is never replaced: the program takes the next name.
TEST_F(Damaged, NeverOverAFileTheUserHad) {
  Open(WornTape());
  fs::create_directory(dir.path() / kDamagedFolder);
  std::ofstream(dir.path() / kDamagedFolder / "BETA.dat") << "mine";
  w.SetChecked(Control::CheckBox5, true);
  Press(Button7Click);
  EXPECT_EQ(ReadText(dir.path() / kDamagedFolder / "BETA.dat"), "mine");
  EXPECT_EQ(ReadBytes(dir.path() / kDamagedFolder / "BETA2.dat").size(), 100u);
  EXPECT_TRUE(fs::exists(dir.path() / kDamagedFolder / "BETA2.hlv"));
  EXPECT_FALSE(fs::exists(dir.path() / kDamagedFolder / "BETA.hlv"));
}

// Where something else has the damaged folder's name (a file, or a link planted in a
// shared folder), no damaged program is kept, the report says why, and nothing is written
// through the link.
TEST_F(Damaged, NotKeptWhereSomethingElseHasTheFoldersName) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    const test::TempDir elsewhere;
    if (link) fs::create_directory_symlink(elsewhere.path(), dir.path() / kDamagedFolder);
    else std::ofstream(dir.path() / kDamagedFolder) << "mine";
    Open(WornTape());
    w.SetChecked(Control::CheckBox5, true);
    Press(Button7Click);
    ASSERT_TRUE(w.errors.empty());
    const std::string report = ReadText(dir.path() / kReportFileName);
    EXPECT_NE(report.find(std::string("poskozene/BETA.hlv: ") + kDamagedFolderTakenText), std::string::npos) << report;
    EXPECT_EQ(s->Run.ProgramsDamaged, 0);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    if (!link) {
      EXPECT_EQ(ReadText(dir.path() / kDamagedFolder), "mine");
    }
  }
}

// The run counts every row its map and the blocks table mark failed, a block passed over
// and a leader without its sync as much as a block that did not decode, and says how many
// damaged programs it kept; vesko-auto counts the same rows.
TEST_F(Damaged, TheRunCountsEveryFailedRow) {
  test::Tape tape = WornTape();
  tape.blocks[0].dropouts.push_back({tape.blocks[0].SyncSymbol(), 6});  // ALPHA's sync is lost
  Open(tape, "worn.wav");
  w.SetChecked(Control::CheckBox5, true);
  Press(Button7Click);
  ASSERT_TRUE(w.errors.empty());
  const auto rows = Map();
  std::vector<std::string> statuses;
  for (const auto& r : rows) statuses.push_back(r.at("status"));
  EXPECT_EQ(statuses, (std::vector<std::string>{"sync", "skipped", "ok", "bits", "check", "skipped"}));
  ASSERT_EQ(w.blocks.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(w.blocks[i].failed, statuses[i] != "ok") << i;
  EXPECT_EQ(RunSummaryText(*s, "/out"),
            "Automat dobehl na konec: ulozeno programu 0, ulozeno poskozenych 2, chybnych bloku 5; soubory a "
            "vesko_report.txt v /out");

  Press(Button6Click);  // the recording let go for the other program
  const fs::path err = dir.path() / "err.txt";
  const test::ChildRun run = test::RunChild({VESKO_AUTO_PATH, "--speed", "2", "--recorder", "T", "--keep-damaged",
                                             "--output-dir", (dir.path() / "auto").string(), dir.File("worn.wav")},
                                            "", err.string());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ReadText(err), "vesko-auto: 0 programs saved, 2 kept damaged, 5 blocks failed\n");
}

// After a run the indicators and the saves stand for the last block: the search behind
// it, which finds nothing more, leaves them as that block left them; a block passed over
// at the end is the last block, and not read.
TEST_F(Damaged, AfterARunTheIndicatorsShowTheLastBlock) {
  struct Row {
    const char* name;
    int brokenData;  // the program whose data breaks at its byte 50, or -1
    bool strayData;  // a data block without its header behind the last program
    const char* header;
    const char* data;
    LoadedProgram loaded;
  } rows[] = {
      {"the last program read whole", -1, false, "", "OK", LoadedProgram::Program},
      {"the last data block broken", 2, false, "", "ER", LoadedProgram::DamagedData},
      {"a data block without its header passed over at the end", -1, true, "ER", "", LoadedProgram::BadHeader},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    test::Tape tape = TapeOf(Programs());
    if (r.brokenData >= 0) {
      test::TapeBlock& b = tape.blocks[static_cast<std::size_t>(2 * r.brokenData + 1)];
      b.dropouts.push_back({DataByteSymbol(b, 50) + 3, 4});
    }
    if (r.strayData) tape.blocks.push_back(tape.blocks.back());
    Open(tape, "last" + std::to_string(&r - rows) + ".wav");
    Press(Button7Click);
    ASSERT_EQ(s->Run.LastEnd, RunEnd::EndOfRecording);
    EXPECT_EQ(w.Text(Control::Label3), r.header);
    EXPECT_EQ(w.Text(Control::Label4), r.data);
    EXPECT_EQ(s->Program.Loaded, r.loaded);
    EXPECT_EQ(TrimBlanks(w.Text(Control::Edit1)), "GAMMA");
  }
}

// The window's saves after a data block that came back ER: the damaged files once the
// user agrees, never the program as if it were good.
TEST_F(Damaged, TheWindowsSavesAskAndKeepApart) {
  Open(WornTape());
  Press(Button2Click);
  Press(Button5Click);
  Press(Button2Click);
  Press(Button5Click);
  ASSERT_EQ(w.Text(Control::Label4), "ER");
  for (auto save : {&Button3Click, &Button4Click}) {
    w.questions.clear();
    w.confirmAnswers = {false};
    Press(save);
    ASSERT_EQ(w.questions.size(), 1u);
    EXPECT_EQ(w.questions[0], std::string(kDamagedQuestionText) + "poskozene/BETA.hlv a poskozene/BETA.dat?");
    EXPECT_FALSE(fs::exists(dir.path() / kDamagedFolder));
  }
  w.confirmAnswers = {true};
  Press(Button3Click);
  EXPECT_EQ(ReadBytes(dir.path() / kDamagedFolder / "BETA.dat").size(), 100u);
  EXPECT_TRUE(fs::exists(dir.path() / kDamagedFolder / "BETA.hlv"));
  for (const char* f : {"BETA.xex", "BETA.hlv", "BETA.dat"}) EXPECT_FALSE(fs::exists(dir.path() / f)) << f;
  // Loaded again whole, the program is good and saved as one.
  w.SetText(Control::Edit7, "0");
  Press(Button2Click);
  Press(Button5Click);
  ASSERT_EQ(w.Text(Control::Label4), "OK");
  w.questions.clear();
  Press(Button3Click);
  EXPECT_TRUE(w.questions.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "ALPHA.xex"));
}

}  // namespace
}  // namespace vesko
