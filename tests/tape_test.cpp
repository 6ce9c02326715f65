// Header and data loads, the saves and the automatic run, on in-memory recordings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "tape/form1.h"
#include "common/errors.h"
#include "decoder/timing.h"
#include "tape/automat.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/output_files.h"
#include "tape/run_status.h"
#include "tests/support/fake_window.h"
#include "tests/support/memory_recording.h"
#include "tests/support/temp_dir.h"

namespace vesko {
namespace {

using test::ReadBytes;
// The report and the files, read back whole.
const auto& ReadFile = test::ReadText;

using test::AppendByte;
using test::AppendCycles;
using test::FakeWindow;
using Bytes = std::vector<std::uint8_t>;

TEST(TapeText, ByteToHex) {
  EXPECT_EQ(ByteToHex(0x0A), "0A");
  EXPECT_EQ(ByteToHex(0xB7), "B7");
  EXPECT_EQ(ByteToHex(0x00), "00");
  EXPECT_EQ(ByteToHex(0xFF), "FF");
}

TEST(TapeText, LenientPositionField) {
  struct Row {
    const char* text;
    std::int32_t value;
  } rows[] = {
      {"150", 150},      {"150x", 150},   {"  42", 42},    {"", 0},         {"   ", 0},
      {"abc", 0},        {"-20", -20},    {"-20a", 20},    {"+7", 7},       {"$1F", 31},
      {"x1f", 31},       {"X10", 16},     {"0x10", 16},    {"0X1g", 1},     {"$", 0},
      {"-$10", -16},     {"12 ", 12},     {"0", 0},        {"99999999999", INT32_MAX},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(LenientInt(r.text), r.value);
  }
}

TEST(TapeText, DisplayedName) {
  struct Row {
    Bytes bytes;
    std::string shown;
  } rows[] = {
      {{'S', 'P', 'A', 'C', 'E', ' ', ' ', ' ', ' ', ' '}, "SPACE     "},
      {{0xD3, 0xD0, 0xC1, 0xC3, 0xC5, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0}, "SPACE     "},
      {{'a', 0x00, '.', 0x9B, 'z', '0', 0xB9, 0xE1, 0xFA, 0x7F}, "az09az"},
      {Bytes(10, 0x00), ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.shown);
    EXPECT_EQ(DisplayName(r.bytes.data(), 10), r.shown);
  }
}

TEST(TapeText, UpravJmeno) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"Super Long Name", "SUPER_LO"},
      {"A-B.C", "ABC"},
      {"     ", ""},
      {" GAME 1 ", "GAME_1"},
      {"game\xa0x", "GAME_X"},
      {"\xc1\xb1\xe1", "A1a"},  // bit-7 letters and digits; upper-casing comes first
      {"\t\x01name\x1f", "NAME"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(Uprav_jmeno(r.in), r.out);
  }
}

// ---- loads and saves on in-memory tapes ------------------------------------------
// Speed 2, short layout (format R), analog recorder at 40000 frames per second:
// leader 25 frames, sync 8, a 0 bit 10 frames, a 1 bit 20.

Bytes WithCheck(Bytes bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  bytes.push_back(x);
  return bytes;
}

Bytes ShortHeader(std::uint8_t type, const std::string& name, std::uint16_t load, std::uint16_t length,
                  std::uint16_t run) {
  Bytes h{0x00, type};
  std::string padded = name;
  padded.resize(10, ' ');
  h.insert(h.end(), padded.begin(), padded.end());
  for (std::uint16_t v : {load, length, run}) {
    h.push_back(static_cast<std::uint8_t>(v & 0xFF));
    h.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return WithCheck(h);
}

Bytes Data(const Bytes& data) {
  Bytes d{0xFF};
  d.insert(d.end(), data.begin(), data.end());
  return WithCheck(d);
}

void AppendBlock(std::vector<std::int16_t>& out, const Bytes& bytes) {
  AppendCycles(out, std::vector<int>(300, 25));
  AppendCycles(out, {8});
  for (std::uint8_t b : bytes) AppendByte(out, b, 10, 20);
  out.insert(out.end(), 400, 0);
}

class Tape : public ::testing::Test {
 protected:
  void SetUp() override {
    FillTimingTables(*s);
    w.SetText(Control::Edit6, "2");
    // A recording in memory has no folder: the files go to the test's, as after an open.
    s->OutputFolder.Open(dir.path().string());
  }

  std::string Out(const std::string& name) const { return dir.File(name); }

  void Load(const std::vector<std::int16_t>& samples) {
    test::LoadMemoryRecording(*s, samples, 40000);
    w.SetText(Control::Edit7, "0");
  }

  std::unique_ptr<DecoderSession> s = std::make_unique<DecoderSession>();
  FakeWindow w;
  test::TempDir dir;
};

TEST_F(Tape, HeaderLoadShowsFieldsAndMovesOn) {
  std::vector<std::int16_t> samples;
  AppendBlock(samples, ShortHeader(3, "GAME 1", 0x2000, 0x1234, 0x2000));
  Load(samples);
  w.log.clear();
  Button2Click(*s, w);
  EXPECT_EQ(w.Text(Control::Label3), "OK");
  EXPECT_EQ(w.Text(Control::Label4), "");
  EXPECT_EQ(w.Text(Control::Edit1), "GAME 1    ");
  EXPECT_EQ(w.Text(Control::Edit2), "03");
  EXPECT_EQ(w.Text(Control::Edit3), "2000");
  EXPECT_EQ(w.Text(Control::Edit4), "1234");
  EXPECT_EQ(w.Text(Control::Edit5), "2000");
  EXPECT_TRUE(s->Program.LastBlockOk);
  EXPECT_EQ(w.Text(Control::Edit7), std::to_string(s->Decoder.CurrentSample));
  EXPECT_EQ(w.trackPosition, std::min(s->Decoder.CurrentSample, w.trackMax));
  EXPECT_TRUE(w.messages.empty());

  // Busy indication: pointer and caption first, everything back at the end.
  ASSERT_GE(w.log.size(), 3u);
  EXPECT_EQ(w.log[0], "Cursor HourGlass");
  EXPECT_EQ(w.log[1], "SetText Button2 Pracuju");
  EXPECT_EQ(w.log[2], "Repaint Button2");
  EXPECT_EQ(w.log.back(), "Repaint Form1");
  EXPECT_EQ(w.cursor, Cursor::Default);
  EXPECT_EQ(w.Text(Control::Button2), "Nahrej hlavicku");
}

TEST_F(Tape, LoadsDoNothingWithoutARecording) {
  w.log.clear();
  Button2Click(*s, w);
  Button5Click(*s, w);
  EXPECT_TRUE(w.log.empty());
}

TEST_F(Tape, FormatLetterRules) {
  struct Row {
    const char* format;
    bool headerReads;
    bool othersAccept;
  } rows[] = {
      {"R", true, true}, {"r", true, true},       {"p", true, true},
      {"Roznov", true, false}, {" R", false, false}, {"R ", true, false},
      {"", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("'") + r.format + "'");
    std::vector<std::int16_t> samples;
    AppendBlock(samples, ShortHeader(2, "X", 0, 0, 0));
    Load(samples);
    for (const char* ext : {".xex", ".hlv", ".dat"}) std::filesystem::remove(Out(std::string("X") + ext));
    w.SetText(Control::Edit6, "1");  // so that P too chooses the short layout
    w.SetText(Control::Edit11, r.format);
    w.SetText(Control::Label3, "");
    w.messages.clear();
    Button2Click(*s, w);
    EXPECT_EQ(w.Text(Control::Label3) != "", r.headerReads);
    EXPECT_EQ(w.messages == std::vector<std::string>{kBadFormatText}, !r.headerReads);
    // A program of one data byte named X, whatever the header load made of the tape:
    // a save under an accepted letter leaves files that show.
    s->Decoder.ShortHeader = true;
    s->Program.HeaderBytes.fill(0);
    s->Program.HeaderBytes[0] = 2;
    s->Program.HeaderBytes[13] = 1;
    s->Program.Loaded = LoadedProgram::Program;
    w.SetText(Control::Edit1, "X");
    for (auto handler : {&Button5Click, &Button3Click, &Button4Click}) {
      w.messages.clear();
      handler(*s, w);
      // The data load finds no block there: the program stays the one made up above.
      s->Program.Loaded = LoadedProgram::Program;
      if (r.othersAccept) {
        for (const std::string& m : w.messages) EXPECT_NE(m, kBadFormatText);
      } else {
        EXPECT_EQ(w.messages, std::vector<std::string>{kBadFormatText});
      }
    }
    // Saved under an accepted letter, nothing under a refused one.
    EXPECT_EQ(std::filesystem::exists(Out("X.xex")), r.othersAccept);
    EXPECT_EQ(std::filesystem::exists(Out("X.hlv")), r.othersAccept);
    EXPECT_EQ(std::filesystem::exists(Out("X.dat")) ? ReadFile(Out("X.dat")).size() : 0u, r.othersAccept ? 1u : 0u);
  }
}

TEST_F(Tape, LayoutChoiceInFormatP) {
  struct Row {
    const char* speed;
    bool shortHeader;
  } rows[] = {{"1", true}, {"0", true}, {"2", false}, {"A", false}, {" 1", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.speed);
    w.SetText(Control::Edit11, "P");
    w.SetText(Control::Edit6, r.speed);
    std::vector<std::int16_t> samples(2000, 0);
    Load(samples);
    s->Decoder.ShortHeader = !r.shortHeader;
    try {
      Button2Click(*s, w);
    } catch (const ActionError&) {
      // speed "0" has no timing row in the short layout, " 1" is no number
    }
    EXPECT_EQ(s->Decoder.ShortHeader, r.shortHeader);
  }
}

TEST_F(Tape, DataLoadFromHeaderLength) {
  std::vector<std::int16_t> samples;
  Bytes data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<std::uint8_t>(255 - i));
  AppendBlock(samples, ShortHeader(3, "A", 0x2000, 256, 0x2000));
  AppendBlock(samples, Data(data));
  Load(samples);
  Button2Click(*s, w);
  Button5Click(*s, w);
  EXPECT_EQ(w.Text(Control::Label3), "");
  EXPECT_EQ(w.Text(Control::Label4), "OK");
  EXPECT_TRUE(std::equal(data.begin(), data.end(), s->Program.DataBytes.begin()));
  EXPECT_EQ(s->Program.DataBytes[256], Data(data).back());  // the check byte follows the data
  EXPECT_EQ(w.Text(Control::Button5), "Nahrej zbytek");
}

TEST_F(Tape, SavedFilesByteExact) {
  s->Program.Loaded = LoadedProgram::Program;
  s->Decoder.ShortHeader = true;
  const Bytes header = ShortHeader(3, "GAME 1", 0x2000, 0x0100, 0x2000);
  std::copy(header.begin() + 1, header.end(), s->Program.HeaderBytes.begin());
  for (int i = 0; i < 256; ++i) s->Program.DataBytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  w.SetText(Control::Edit1, "  GAME 1   ");
  Button3Click(*s, w);
  Button4Click(*s, w);
  Bytes xex{0xFF, 0xFF, 0x00, 0x20, 0xFF, 0x20};
  for (int i = 0; i < 256; ++i) xex.push_back(static_cast<std::uint8_t>(i));
  for (std::uint8_t b : {0xE0, 0x02, 0xE1, 0x02, 0x00, 0x20}) xex.push_back(b);
  EXPECT_EQ(ReadBytes(Out("GAME 1.xex")), xex);
  EXPECT_EQ(ReadBytes(Out("GAME 1.hlv")), Bytes(header.begin() + 1, header.begin() + 18));
  EXPECT_EQ(ReadBytes(Out("GAME 1.dat")), Bytes(xex.begin() + 6, xex.begin() + 262));

  // Another type: the data alone. A second save replaces the first once the user agrees.
  s->Program.HeaderBytes[0] = 2;
  w.confirmAnswers = {true};
  Button3Click(*s, w);
  EXPECT_EQ(w.questions, std::vector<std::string>{"Soubor GAME 1.xex uz existuje. Prepsat?"});
  EXPECT_EQ(ReadBytes(Out("GAME 1.xex")), Bytes(xex.begin() + 6, xex.begin() + 262));

  // Long layout: 27 header bytes, addresses from 21 on; length 0 gives empty files.
  s->Decoder.ShortHeader = false;
  s->Program.HeaderBytes.fill(0);
  s->Program.HeaderBytes[0] = 5;
  w.SetText(Control::Edit1, "");
  Button3Click(*s, w);
  Button4Click(*s, w);
  EXPECT_EQ(ReadBytes(Out(".xex")), Bytes{});
  EXPECT_EQ(ReadBytes(Out(".dat")), Bytes{});
  EXPECT_EQ(ReadBytes(Out(".hlv")).size(), 27u);
  EXPECT_TRUE(w.messages.empty());
  EXPECT_EQ(w.cursor, Cursor::Default);
}

TEST_F(Tape, EndAddressOutsideTheAddressSpaceWritesNothing) {
  struct Row {
    std::uint16_t load, length;
  } rows[] = {{0x8000, 0x9000}, {0x0000, 0x0000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.load);
    s->Program.Loaded = LoadedProgram::Program;
    s->Decoder.ShortHeader = true;
    s->Program.HeaderBytes.fill(0);
    s->Program.HeaderBytes[0] = 3;
    s->Program.HeaderBytes[11] = static_cast<std::uint8_t>(r.load);
    s->Program.HeaderBytes[12] = static_cast<std::uint8_t>(r.load >> 8);
    s->Program.HeaderBytes[13] = static_cast<std::uint8_t>(r.length);
    s->Program.HeaderBytes[14] = static_cast<std::uint8_t>(r.length >> 8);
    w.SetText(Control::Edit1, "BIG");
    try {
      Button3Click(*s, w);
      ADD_FAILURE() << "no error";
    } catch (const ActionError& e) {
      EXPECT_STREQ(e.what(), "Range check error");
    }
    EXPECT_FALSE(std::filesystem::exists(Out("BIG.xex")));
  }
}

// A save that cannot write says why in the window's words, the system's text behind.
TEST_F(Tape, UnwritableFolderIsReported) {
  struct Row {
    const char* name;
    const char* field;   // the name field
    const char* reason;  // after "Nelze zapsat soubor NAME: "
    bool asUserOnly;
  } rows[] = {
      // Root writes anywhere; a path through a plain file cannot be written by anyone.
      {"a plain file where a folder is typed", "plain/GAME", "slozka neexistuje (Not a directory)", false},
      {"a folder without the right to write", "ro/GAME", "chybi pravo zapisu (Permission denied)", true},
  };
  std::ofstream(Out("plain")) << "x";
  std::filesystem::create_directory(Out("ro"));
  ::chmod(Out("ro").c_str(), 0555);
  s->Program.Loaded = LoadedProgram::Program;
  s->Decoder.ShortHeader = true;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.asUserOnly && ::geteuid() == 0) continue;  // permission bits do not stop root
    w.messages.clear();
    w.SetText(Control::Edit1, r.field);
    EXPECT_TRUE(SaveXexFile(*s, w).empty());
    EXPECT_TRUE(SaveRawFiles(*s, w).empty());
    const std::string base = std::string("Nelze zapsat soubor ") + r.field;
    EXPECT_EQ(w.messages, (std::vector<std::string>{base + ".xex: " + r.reason, base + ".hlv: " + r.reason,
                                                    base + ".dat: " + r.reason}));
    EXPECT_EQ(w.cursor, Cursor::Default);
  }
  // The reasons a write fails for, each with the system's text; another is the system's alone.
  struct Reason {
    int err;
    std::string text;
  } reasons[] = {{ENOSPC, "disk je plny (No space left on device)"},
                 {EDQUOT, "disk je plny (Disk quota exceeded)"},
                 {ENOENT, "slozka neexistuje (No such file or directory)"},
                 {EACCES, "chybi pravo zapisu (Permission denied)"},
                 {EROFS, "chybi pravo zapisu (Read-only file system)"},
                 {EIO, "Input/output error"}};
  for (const Reason& r : reasons) EXPECT_EQ(WriteFailureText(r.err), r.text) << r.err;
}

// The status line after a save names the files and where they went.
TEST_F(Tape, TheStatusLineSaysWhatASaveWrote) {
  const std::string out = s->OutputFolder.Path();
  struct Row {
    std::vector<std::string> written;
    StatusLine line;
  } rows[] = {
      {{"SPACE GAME.xex"}, {"Ulozeno: SPACE GAME.xex v ", out}},
      {{"SPACE GAME.hlv", "SPACE GAME.dat"}, {"Ulozeno: SPACE GAME.hlv, SPACE GAME.dat v ", out}},
      {{"games/GAME.xex"}, {"Ulozeno: GAME.xex v ", out + "/games"}},
      {{"a//b/./GAME.hlv", "a//b/./GAME.dat"}, {"Ulozeno: GAME.hlv, GAME.dat v ", out + "/a/b"}},
      {{"poskozene/BETA.hlv"}, {"Ulozeno: BETA.hlv v ", out + "/poskozene"}},
      {{}, {}},
  };
  for (const Row& r : rows) EXPECT_EQ(SavedStatus(*s, r.written), r.line) << testing::PrintToString(r.written);
}

// A folder typed before the name is made inside the output folder, folder by folder, as
// the files are: never through a link planted under a folder's name, never outside.
TEST_F(Tape, AFolderTypedBeforeTheNameIsMadeInside) {
  s->Program.Loaded = LoadedProgram::Program;
  s->Decoder.ShortHeader = true;
  const Bytes header = ShortHeader(2, "GAME", 0, 3, 0);
  std::copy(header.begin() + 1, header.end(), s->Program.HeaderBytes.begin());
  s->Program.DataBytes[0] = 1, s->Program.DataBytes[1] = 2, s->Program.DataBytes[2] = 3;
  w.SetText(Control::Edit1, "games/GAME");
  EXPECT_EQ(SaveXexFile(*s, w), std::vector<std::string>{"games/GAME.xex"});
  EXPECT_EQ(ReadBytes(Out("games/GAME.xex")), (Bytes{1, 2, 3}));
  w.SetText(Control::Edit1, "a//b/./GAME");
  EXPECT_EQ(SaveRawFiles(*s, w), (std::vector<std::string>{"a//b/./GAME.hlv", "a//b/./GAME.dat"}));
  EXPECT_EQ(ReadBytes(Out("a/b/GAME.dat")), (Bytes{1, 2, 3}));
  EXPECT_TRUE(w.messages.empty());

  const test::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), Out("link"));
  struct Row {
    const char* field;
    const char* reason;
  } rows[] = {{"link/GAME", "slozka neexistuje (Not a directory)"},
              {"games/../../GAME", kOutsideFolderText},
              {"../GAME", kOutsideFolderText},
              {"/tmp/GAME", kOutsideFolderText}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    w.messages.clear();
    w.SetText(Control::Edit1, r.field);
    EXPECT_TRUE(SaveXexFile(*s, w).empty());
    EXPECT_EQ(w.messages, std::vector<std::string>{std::string("Nelze zapsat soubor ") + r.field + ".xex: " + r.reason});
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_FALSE(std::filesystem::exists("/tmp/GAME.xex"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "GAME.xex"));
}

// A manual save over a file that is there asks first; "Ne" keeps the file as it was,
// and a file that already holds the very bytes is no question.
TEST_F(Tape, SaveOverAnExistingFileAsksFirst) {
  s->Program.Loaded = LoadedProgram::Program;
  s->Decoder.ShortHeader = true;
  const Bytes header = ShortHeader(2, "GAME", 0, 3, 0);
  std::copy(header.begin() + 1, header.end(), s->Program.HeaderBytes.begin());
  s->Program.DataBytes[0] = 1, s->Program.DataBytes[1] = 2, s->Program.DataBytes[2] = 3;
  w.SetText(Control::Edit1, "GAME");
  Button3Click(*s, w);
  Button4Click(*s, w);
  Button3Click(*s, w);  // the same bytes again
  Button4Click(*s, w);
  EXPECT_TRUE(w.questions.empty());

  s->Program.DataBytes[0] = 9;
  std::ofstream(Out("GAME.hlv")) << "mine";  // the header file is not what the save would write either
  w.log.clear();
  Button3Click(*s, w);
  Button4Click(*s, w);
  EXPECT_EQ(w.questions, (std::vector<std::string>{"Soubor GAME.xex uz existuje. Prepsat?",
                                                   "Soubory GAME.hlv a GAME.dat uz existuji. Prepsat?"}));
  EXPECT_EQ(ReadBytes(Out("GAME.xex")), (Bytes{1, 2, 3}));
  EXPECT_EQ(ReadFile(Out("GAME.hlv")), "mine");
  EXPECT_EQ(ReadBytes(Out("GAME.dat")), (Bytes{1, 2, 3}));
  // Asked with the normal pointer, and nothing more done after "Ne".
  EXPECT_EQ(w.log, (std::vector<std::string>{"Question Soubor GAME.xex uz existuje. Prepsat?",
                                             "Question Soubory GAME.hlv a GAME.dat uz existuji. Prepsat?"}));

  w.confirmAnswers = {true};
  Button4Click(*s, w);
  EXPECT_EQ(ReadBytes(Out("GAME.dat")), (Bytes{9, 2, 3}));
  EXPECT_EQ(ReadBytes(Out("GAME.hlv")), Bytes(header.begin() + 1, header.begin() + 18));
  EXPECT_EQ(w.cursor, Cursor::Default);
}

// The saves write a program read since the open, or nothing and say why.
TEST_F(Tape, SavesWithNoProgramWriteNothing) {
  std::vector<std::int16_t> samples;
  AppendBlock(samples, ShortHeader(2, "GOOD", 0, 4, 0));
  AppendBlock(samples, Data({1, 2, 3, 4}));
  const auto badHeaderAt = static_cast<std::int32_t>(samples.size());
  Bytes bad = ShortHeader(2, "BAD", 0, 4, 0);
  bad.back() ^= 1;
  AppendBlock(samples, bad);
  AppendBlock(samples, Data({5, 6, 7, 8}));
  struct Row {
    const char* name;
    std::function<void()> steps;
    const char* message;  // nullptr: the save writes the program, or asks about a damaged one
    bool damaged = false;
  } rows[] = {
      {"nothing loaded since the open", [] {}, kNoProgramText},
      {"a good header, its data not loaded", [&] { Button2Click(*s, w); }, kNoDataText},
      {"a good header and its data", [&] {
         Button2Click(*s, w);
         Button5Click(*s, w);
       }, nullptr},
      {"a program, then a header that came back ER", [&] {
         Button2Click(*s, w);
         Button5Click(*s, w);
         w.SetText(Control::Edit7, std::to_string(badHeaderAt));
         Button2Click(*s, w);
         EXPECT_EQ(w.Text(Control::Label3), "ER");
       }, nullptr, true},
      {"a program, then a header load that finds none", [&] {
         Button2Click(*s, w);
         Button5Click(*s, w);
         w.SetText(Control::Edit7, std::to_string(samples.size() - 200));
         Button2Click(*s, w);
         EXPECT_EQ(w.Text(Control::Label3), "ER");
       }, kBadHeaderText},
      {"a program, then Close_wav", [&] {
         Button2Click(*s, w);
         Button5Click(*s, w);
         Button6Click(*s, w);
       }, kNoProgramText},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const char* f : {"GOOD.xex", "GOOD.hlv", "GOOD.dat", "BAD.xex", "BAD.hlv", "BAD.dat"})
      std::filesystem::remove(Out(f));
    s = std::make_unique<DecoderSession>();
    s->OutputFolder.Open(dir.path().string());
    FillTimingTables(*s);
    Load(samples);
    r.steps();
    w.SetText(Control::Edit1, "GOOD");
    w.messages.clear();
    w.questions.clear();
    Button3Click(*s, w);
    Button4Click(*s, w);
    if (r.damaged) {
      // A header read whole with a wrong check sum: kept as damaged only when the user
      // says so (the fake window answers "Ne"), never saved as the program.
      EXPECT_TRUE(w.messages.empty());
      ASSERT_EQ(w.questions.size(), 2u);
      for (const std::string& q : w.questions) EXPECT_EQ(q.rfind(kDamagedQuestionText, 0), 0u) << q;
      for (const char* f : {"GOOD.xex", "GOOD.hlv", "GOOD.dat", "poskozene"}) EXPECT_FALSE(std::filesystem::exists(Out(f))) << f;
    } else if (r.message) {
      EXPECT_EQ(w.messages, (std::vector<std::string>{r.message, r.message}));
      for (const char* f : {"GOOD.xex", "GOOD.hlv", "GOOD.dat"}) EXPECT_FALSE(std::filesystem::exists(Out(f))) << f;
    } else {
      EXPECT_TRUE(w.messages.empty());
      EXPECT_EQ(ReadBytes(Out("GOOD.dat")), (Bytes{1, 2, 3, 4}));
    }
    EXPECT_EQ(w.cursor, Cursor::Default);
  }
}

// ---- the automatic run ------------------------------------------------------------

// The status line: tape time in whole seconds, the percentage of the frames behind.
TEST(RunStatus, PositionAndCounts) {
  struct Row {
    std::int64_t frames;
    const char* time;
  } rows[] = {{0, "0:00"}, {44099, "0:00"}, {44100, "0:01"}, {59 * 44100 + 44099, "0:59"},
              {60 * 44100, "1:00"}, {(75 * 60 + 3) * std::int64_t{44100}, "75:03"}};
  for (const Row& r : rows) EXPECT_EQ(TapeTimeText(r.frames, 44100), r.time) << r.frames;

  auto s = std::make_unique<DecoderSession>();
  s->Rec.Header.SampleRate = 44100;
  s->Rec.SampleCount = 100 * 44100;
  s->Decoder.CurrentSample = 42 * 44100 - 1;  // not yet 42 %
  s->Run.ProgramsSaved = 3;
  s->Run.FailedRows = 1;
  EXPECT_EQ(RunProgressText(*s), "Automat: 41 % (0:41 z 1:40), ulozeno programu 3, chybnych bloku 1");
  EXPECT_EQ(RunSummaryText(*s, "/p"), "");  // no run yet
  s->Run.LastEnd = RunEnd::Stopped;
  EXPECT_EQ(RunSummaryText(*s, "/p"),
            "Automat zastaven na 41 % (0:41 z 1:40): ulozeno programu 3, chybnych bloku 1; soubory a "
            "vesko_report.txt v /p");
  // The rescued, the suspect and the damaged are named once there are any.
  struct Counts {
    int rescued, suspect, damaged;
    const char* text;
  } counts[] = {{2, 0, 0, "ulozeno programu 3 (z toho zachraneno 2), chybnych bloku 1"},
                {0, 0, 1, "ulozeno programu 3, ulozeno poskozenych 1, chybnych bloku 1"},
                {0, 1, 0, "ulozeno programu 3, podezrelych 1, chybnych bloku 1"},
                {2, 1, 4, "ulozeno programu 3 (z toho zachraneno 2), podezrelych 1, ulozeno poskozenych 4, chybnych bloku 1"}};
  for (const Counts& c : counts) {
    s->Run.ProgramsRescued = c.rescued;
    s->Run.ProgramsSuspect = c.suspect;
    s->Run.ProgramsDamaged = c.damaged;
    EXPECT_EQ(RunProgressText(*s), std::string("Automat: 41 % (0:41 z 1:40), ") + c.text);
  }
  s->Run.ProgramsRescued = s->Run.ProgramsSuspect = s->Run.ProgramsDamaged = 0;
  // What was wrong with the recording itself: its one line, or how many.
  s->Run.RecordingFaults = {"Nahravka konci predcasne na snimku 5, jeji hlavicka slibuje 9 snimku"};
  EXPECT_EQ(RunSummaryText(*s, "/p"),
            "Automat zastaven na 41 % (0:41 z 1:40): ulozeno programu 3, chybnych bloku 1; Nahravka konci predcasne "
            "na snimku 5, jeji hlavicka slibuje 9 snimku; soubory a vesko_report.txt v /p");
  s->Run.RecordingFaults.push_back("Poskozena nahravka od snimku 1 do 2: x");
  EXPECT_EQ(RunSummaryText(*s, "/p"),
            "Automat zastaven na 41 % (0:41 z 1:40): ulozeno programu 3, chybnych bloku 1; vad nahravky 2, viz "
            "vesko_report.txt; soubory a vesko_report.txt v /p");
  s->Run.RecordingFaults.clear();
}

class Automat : public Tape {
 protected:
  std::vector<std::string> ReportLines() { return test::TextLines(ReadFile(Out(kReportFileName))); }
};

TEST_F(Automat, OneProgramThenSilence) {
  std::vector<std::int16_t> samples;
  Bytes data(256, 0x5A);
  AppendBlock(samples, ShortHeader(3, "SPACE GAME", 0x2000, 0x0100, 0x2000));
  AppendBlock(samples, Data(data));
  samples.insert(samples.end(), 3000, 0);
  Load(samples);
  Button7Click(*s, w);

  // The first data period ends where the data block's last crossing is.
  const std::int32_t n = s->Rec.SampleCount;
  const auto lines = ReportLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "od   1");
  EXPECT_EQ(lines[1], "SPACE_GA  03  2000  0100  2000  SPACE GAME");
  EXPECT_EQ(lines[2].rfind("od   ", 0), 0u);
  EXPECT_EQ(lines[3], " Najdi_zacatek_dat : Bez zavadecich pulzu  " + std::to_string(n));
  EXPECT_EQ(lines[4], "Neexistuje zacatek dat");
  EXPECT_EQ(lines[5], "SPACE_GA  03  2000  0100  2000  SPACE GAME");
  EXPECT_EQ(ReadBytes(Out("SPACE_GA.dat")), data);
  EXPECT_EQ(ReadBytes(Out("SPACE_GA.xex")).size(), 268u);
  EXPECT_EQ(ReadBytes(Out("SPACE_GA.hlv")).size(), 17u);
  EXPECT_TRUE(w.messages.empty());
  EXPECT_FALSE(s->ReportMode);
  EXPECT_FALSE(w.running);
}

// A run that goes to the end without finding any block (no row for the map) in a
// recording that holds signal says so in its status line, with what to try; a recording
// of digital silence, every sample within 1 of zero, has nothing to find, and neither has
// one in which a block was found, if only its leader.
TEST_F(Automat, ARunThatFindsNoBlockInSignalSaysSo) {
  const auto silenceWith = [](std::int16_t value) {
    std::vector<std::int16_t> samples(40000, 0);
    samples[20000] = value;
    return samples;
  };
  std::vector<std::int16_t> hiss(40000);
  std::uint32_t seed = 1;
  for (std::int16_t& v : hiss) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) % 6001 - 3000);
  }
  std::vector<std::int16_t> tape;  // speed 2 of the short layout
  AppendBlock(tape, ShortHeader(3, "GAME", 0x2000, 4, 0x2000));
  AppendBlock(tape, Data({1, 2, 3, 4}));
  std::vector<std::int16_t> leaderAlone;
  AppendCycles(leaderAlone, std::vector<int>(300, 25));
  leaderAlone.insert(leaderAlone.end(), 4000, 0);
  const std::string counts = "ulozeno programu 0, chybnych bloku 0";
  struct Row {
    const char* name;
    std::vector<std::int16_t> samples;
    const char* speed;
    Control method;
    bool rescue;
    std::string says;
  } rows[] = {
      {"hiss alone", hiss, "A", Control::RadioButton1, false,
       "no block found in 1.0 s of signal; zkuste Zachrana bloku, hrana sestupna"},
      {"hiss, falling edge, the rescue on", hiss, "A", Control::RadioButton2, true,
       "no block found in 1.0 s of signal; zkuste hrana vzestupna"},
      {"a tape read at another speed", tape, "4", Control::RadioButton1, false,
       "no block found in 0.5 s of signal; zkuste Zachrana bloku, rychlost A, hrana sestupna"},
      {"digital silence", std::vector<std::int16_t>(40000, 0), "A", Control::RadioButton1, false, counts},
      {"silence, one sample 1", silenceWith(1), "A", Control::RadioButton1, false, counts},
      {"silence, one sample -1", silenceWith(-1), "A", Control::RadioButton1, false, counts},
      {"silence, one sample 2", silenceWith(2), "A", Control::RadioButton1, false,
       "no block found in 0.1 s of signal; zkuste Zachrana bloku, hrana sestupna"},
      {"silence, one sample -2", silenceWith(-2), "A", Control::RadioButton1, false,
       "no block found in 0.1 s of signal; zkuste Zachrana bloku, hrana sestupna"},
      // A leader that led to no block is a block lost: one failed row.
      {"a leader without its block", leaderAlone, "2", Control::RadioButton1, false,
       "ulozeno programu 0, chybnych bloku 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Load(r.samples);
    w.SetText(Control::Edit6, r.speed);
    w.Check(r.method);
    w.SetChecked(Control::CheckBox4, r.rescue);
    Button7Click(*s, w);
    EXPECT_EQ(RunSummaryText(*s, "/p"), "Automat dobehl na konec: " + r.says + "; soubory a vesko_report.txt v /p");
    EXPECT_EQ(NoBlockFoundText(*s).empty(), r.says.rfind("ulozeno programu", 0) == 0);
  }
}

// A run that cannot start says why, and the report of the run before stays as it was.
TEST_F(Automat, RunThatCannotStartSaysWhyAndLeavesTheReport) {
  std::vector<std::int16_t> samples;
  AppendBlock(samples, ShortHeader(2, "ONE", 0, 1, 0));
  AppendBlock(samples, Data({1}));
  const auto frames = static_cast<std::int32_t>(samples.size());
  const auto pastTheEnd = [&](std::int32_t at) {
    return "Automat: Aktualni sampl " + std::to_string(at) + " je za koncem nahravky (" + std::to_string(frames) +
           " samplu)";
  };
  struct Row {
    const char* name;
    std::function<void()> setUp;
    std::optional<std::string> message;  // none: the run goes
  } rows[] = {
      {"nothing open", [&] { Button6Click(*s, w); }, kRunNoRecordingText},
      {"position at the end", [&] { w.SetText(Control::Edit7, std::to_string(frames)); }, pastTheEnd(frames)},
      {"position past the end", [&] { w.SetText(Control::Edit7, std::to_string(frames + 1)); }, pastTheEnd(frames + 1)},
      {"the last frame", [&] { w.SetText(Control::Edit7, std::to_string(frames - 1)); }, std::nullopt},
      {"a format letter the saves refuse", [&] { w.SetText(Control::Edit11, "Roznov"); }, kBadFormatText},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::ofstream(Out(kReportFileName), std::ios::binary) << "earlier\r\n";
    Load(samples);
    w.SetText(Control::Edit11, "R");
    w.messages.clear();
    r.setUp();
    Button7Click(*s, w);
    if (!r.message) {
      EXPECT_TRUE(w.messages.empty());
      EXPECT_EQ(ReadFile(Out(kReportFileName)).rfind("earlier\r\n==== dalsi beh:  ====\r\nod   ", 0), 0u);
      continue;
    }
    EXPECT_EQ(w.messages, std::vector<std::string>{*r.message});
    EXPECT_EQ(ReadFile(Out(kReportFileName)), "earlier\r\n");
    EXPECT_FALSE(w.running);
    EXPECT_FALSE(s->ReportMode);
  }
}

// After a run to the end, a run from frame 0 saves the tape again with a report of its
// own, below the first run's.
TEST_F(Automat, SecondRunFromTheStartAfterARunToTheEnd) {
  std::vector<std::int16_t> samples;
  AppendBlock(samples, ShortHeader(2, "ONE", 0, 1, 0));
  AppendBlock(samples, Data({1}));
  samples.insert(samples.end(), 3000, 0);
  Load(samples);
  Button7Click(*s, w);
  const std::string first = ReadFile(Out(kReportFileName));
  ASSERT_EQ(s->Decoder.CurrentSample, s->Rec.SampleCount);
  ASSERT_EQ(s->Run.LastEnd, RunEnd::EndOfRecording);
  std::filesystem::remove(Out("ONE.dat"));

  w.SetText(Control::Edit7, "0");
  Button7Click(*s, w);
  EXPECT_TRUE(w.messages.empty());
  EXPECT_EQ(ReadBytes(Out("ONE.dat")), Bytes{1});
  EXPECT_EQ(s->Run.ProgramsSaved, 1);
  // The same passes, from the field's 0 this time.
  std::string again = first;
  again.replace(0, std::string("od   1").size(), "od   0");
  EXPECT_EQ(ReadFile(Out(kReportFileName)), first + "==== dalsi beh:  ====\r\n" + again);
}

// "Automat" after "Automat STOP" on the same recording goes on with the report and the
// names of the stopped run: the same report and files as a run never stopped.
TEST_F(Automat, StoppedRunContinuesItsReport) {
  std::vector<std::int16_t> samples;
  for (std::uint8_t v : {1, 2, 3}) {
    AppendBlock(samples, ShortHeader(2, "Super Long", 0, 1, 0));
    AppendBlock(samples, Data({v}));
  }
  samples.insert(samples.end(), 3000, 0);
  Load(samples);
  Button7Click(*s, w);
  const std::string whole = ReadFile(Out(kReportFileName));
  std::filesystem::remove(Out(kReportFileName));
  for (const char* f : {"SUPER_LO.dat", "SUPER_L2.dat", "SUPER_L3.dat"}) std::filesystem::remove(Out(f));

  Load(samples);
  int passes = 0;
  w.onPendingInput = [&] {
    if (++passes == 2) Button8Click(*s, w);
  };
  Button7Click(*s, w);
  w.onPendingInput = nullptr;
  ASSERT_EQ(s->Run.LastEnd, RunEnd::Stopped);
  EXPECT_FALSE(std::filesystem::exists(Out("SUPER_L3.dat")));
  Button7Click(*s, w);
  // The whole run's report, with the line that says where it stopped.
  std::string withStop = whole;
  const std::size_t third = withStop.find("od   35953");
  ASSERT_NE(third, std::string::npos);
  withStop.insert(third, std::string(kStoppedText) + "35953\r\n");
  EXPECT_EQ(ReadFile(Out(kReportFileName)), withStop);
  EXPECT_EQ(ReadBytes(Out("SUPER_L2.dat")), Bytes{2});
  EXPECT_EQ(ReadBytes(Out("SUPER_L3.dat")), Bytes{3});
  EXPECT_EQ(s->Run.ProgramsSaved, 3);

  // Stopped again, then moved: a new run, below a dividing line.
  Load(samples);
  passes = 0;
  w.onPendingInput = [&] { Button8Click(*s, w); };
  Button7Click(*s, w);
  w.onPendingInput = nullptr;
  const std::string stopped = ReadFile(Out(kReportFileName));
  w.SetText(Control::Edit7, "0");
  Button7Click(*s, w);
  const std::string report = ReadFile(Out(kReportFileName));
  ASSERT_GT(report.size(), stopped.size());
  EXPECT_EQ(report.substr(0, stopped.size()), stopped);
  EXPECT_EQ(report.substr(stopped.size()).rfind("==== dalsi beh:  ====\r\nod   0\r\n", 0), 0u);
}

TEST_F(Automat, BadBlocksAreReportedAndNotSaved) {
  std::vector<std::int16_t> samples;
  Bytes badHeader = ShortHeader(2, "BADSUM", 0, 4, 0);
  badHeader.back() ^= 0x10;
  AppendBlock(samples, badHeader);
  AppendBlock(samples, ShortHeader(2, "BADDATA", 0, 4, 0));
  Bytes badData = Data({1, 2, 3, 4});
  badData.back() ^= 0x01;
  AppendBlock(samples, badData);
  AppendBlock(samples, ShortHeader(2, "GOOD", 0, 4, 0));
  AppendBlock(samples, Data({9, 8, 7, 6}));
  Load(samples);
  Button7Click(*s, w);
  const auto lines = ReportLines();
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[1], "Stavova suma error");
  EXPECT_EQ(lines[2], "BADSUM  02  0000  0004  0000  BADSUM    ");
  EXPECT_EQ(lines[4], "BADDATA  02  0000  0004  0000  BADDATA   ");
  EXPECT_EQ(lines[5], "Stavova suma error");
  EXPECT_EQ(lines[7], "GOOD  02  0000  0004  0000  GOOD      ");
  EXPECT_FALSE(std::filesystem::exists(Out("BADSUM.dat")));
  EXPECT_FALSE(std::filesystem::exists(Out("BADDATA.dat")));
  EXPECT_EQ(ReadBytes(Out("GOOD.dat")), (Bytes{9, 8, 7, 6}));
}

TEST_F(Automat, SameNameInOneRunGetsItsOwnFiles) {
  std::vector<std::int16_t> samples;
  for (std::uint8_t v : {1, 2, 3}) {
    AppendBlock(samples, ShortHeader(2, "Super Long", 0, 1, 0));
    AppendBlock(samples, Data({v}));
  }
  Load(samples);
  Button7Click(*s, w);
  EXPECT_EQ(ReadBytes(Out("SUPER_LO.dat")), Bytes{1});
  EXPECT_EQ(ReadBytes(Out("SUPER_L2.dat")), Bytes{2});
  EXPECT_EQ(ReadBytes(Out("SUPER_L3.dat")), Bytes{3});
  const std::string report = ReadFile(Out(kReportFileName));
  EXPECT_NE(report.find("SUPER_L2  02  0000  0001  0000  Super Long"), std::string::npos);

  // A new run starts over: its first program replaces the files of the earlier run.
  Load(samples);
  Button7Click(*s, w);
  EXPECT_EQ(ReadBytes(Out("SUPER_LO.dat")), Bytes{1});
  EXPECT_FALSE(std::filesystem::exists(Out("SUPER_L4.dat")));
}

TEST_F(Automat, StopEndsAfterThePassInProgress) {
  std::vector<std::int16_t> samples;
  for (std::uint8_t v : {1, 2}) {
    AppendBlock(samples, ShortHeader(2, v == 1 ? "ONE" : "TWO", 0, 1, 0));
    AppendBlock(samples, Data({v}));
  }
  Load(samples);
  w.onPendingInput = [&] { Button8MouseDown(*s, w); };
  Button7Click(*s, w);
  EXPECT_TRUE(std::filesystem::exists(Out("ONE.dat")));
  EXPECT_FALSE(std::filesystem::exists(Out("TWO.dat")));
  EXPECT_FALSE(s->StopRequested);

  // A press made while no run goes on does not stop the next run.
  w.onPendingInput = nullptr;
  Button8Click(*s, w);
  Button7Click(*s, w);
  EXPECT_TRUE(std::filesystem::exists(Out("TWO.dat")));
}

TEST_F(Automat, ErrorDuringARunStillEndsIt) {
  std::vector<std::int16_t> samples;
  for (const char* name : {"ONE", "TWO"}) {
    AppendBlock(samples, ShortHeader(2, name, 0, 1, 0));
    AppendBlock(samples, Data({1}));
  }
  Load(samples);
  // A setting spoiled between passes: the next pass cannot read it.
  w.onPendingInput = [&] { w.SetText(Control::Edit12, "x"); };
  EXPECT_THROW(Button7Click(*s, w), ActionError);
  EXPECT_FALSE(s->ReportMode);
  EXPECT_FALSE(s->ReportFile.IsOpen());
  EXPECT_FALSE(w.running);
  EXPECT_TRUE(std::filesystem::exists(Out("ONE.dat")));
  EXPECT_FALSE(std::filesystem::exists(Out("TWO.dat")));
}

TEST_F(Automat, RefusedFormatEndsTheRunWithoutSaving) {
  std::vector<std::int16_t> samples;
  AppendBlock(samples, ShortHeader(2, "X", 0, 1, 0));
  AppendBlock(samples, Data({7}));
  Load(samples);
  w.SetText(Control::Edit11, "Q");
  s->Program.HeaderBytes[13] = 1;  // arrays left from before must not be saved
  w.SetText(Control::Edit1, "OLD");
  Button7Click(*s, w);
  EXPECT_FALSE(std::filesystem::exists(Out("OLD.dat")));
  EXPECT_FALSE(s->ReportMode);
}

TEST_F(Automat, ReportThatCannotBeCreated) {
  std::vector<std::int16_t> samples;
  AppendBlock(samples, ShortHeader(2, "ONE", 0, 1, 0));
  Load(samples);
  std::filesystem::create_directory(Out(kReportFileName));  // a folder stands in its way
  EXPECT_THROW(Button7Click(*s, w), ActionError);
  EXPECT_FALSE(s->ReportMode);
}

}  // namespace
}  // namespace vesko
