// The automatic run and the saves under faults: writes that fail part way, no
// descriptors left, links planted in the output folder, a second run into it, settings
// that cannot start a run, names taken by other files, a recording named like an output,
// stops from outside, recordings cut or too long for their size fields.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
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
#include "tape/block_map.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tape/output_files.h"
#include "tests/support/fake_window.h"
#include "tests/support/memory_recording.h"
#include "tests/support/session_test.h"
#include "tests/support/temp_dir.h"
#include "wav/my_Wav.h"
#include "wav/open_action.h"

namespace vesko {
namespace {

using test::ReadText;

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::FakeWindow;
using test::TempDir;

void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

using test::TextLines;

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

using test::Temporaries;

// `body` in a child process with one resource limited (a file-size limit makes every
// write past it fail with "File too large"); its exit status, -1 if it did not exit.
int InChild(int resource, rlim_t limit, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit r{limit, limit};
    if (resource >= 0) ::setrlimit(resource, &r);
    ::alarm(20);  // a child that hangs is a failure, not a hung suite
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In-memory recordings: speed 2, short layout, 40000 frames per second (leader 25
// frames, sync 8, a 0 bit 10 frames, a 1 bit 20).
Bytes WithCheck(Bytes bytes) {
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  bytes.push_back(x);
  return bytes;
}

Bytes ShortHeader(std::uint8_t type, const std::string& name, std::uint16_t load, std::uint16_t length) {
  Bytes h{0x00, type};
  std::string padded = name;
  padded.resize(10, ' ');
  h.insert(h.end(), padded.begin(), padded.end());
  for (std::uint16_t v : {load, length, load}) {
    h.push_back(static_cast<std::uint8_t>(v & 0xFF));
    h.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return WithCheck(h);
}

void AppendBlock(std::vector<std::int16_t>& out, const Bytes& bytes) {
  test::AppendCycles(out, std::vector<int>(300, 25));
  test::AppendCycles(out, {8});
  for (std::uint8_t b : bytes) test::AppendByte(out, b, 10, 20);
  out.insert(out.end(), 400, 0);
}

struct Program {
  std::string name;
  Bytes data;
  std::uint8_t type = 2;
  std::uint16_t load = 0;
};

void AppendProgram(std::vector<std::int16_t>& out, const Program& p) {
  AppendBlock(out, ShortHeader(p.type, p.name, p.load, static_cast<std::uint16_t>(p.data.size())));
  Bytes d(1 + p.data.size(), 0xFF);
  std::copy(p.data.begin(), p.data.end(), d.begin() + 1);
  AppendBlock(out, WithCheck(d));
}

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    FillTimingTables(*s);
    w.SetText(Control::Edit6, "2");
    // A recording in memory has no folder: the files go to the test's, as after an open.
    s->OutputFolder.Open(dir.path().string());
  }

  std::string Out(const std::string& name) const { return dir.File(name); }

  void Load(const std::vector<Program>& programs) {
    std::vector<std::int16_t> samples;
    for (const Program& p : programs) AppendProgram(samples, p);
    samples.insert(samples.end(), 500, 0);
    test::LoadMemoryRecording(*s, samples, 40000);
    w.SetText(Control::Edit7, "0");
  }
  void Run() { RunHandler(w, [&] { Button7Click(*s, w); }); }
  std::vector<std::string> ReportLines() { return TextLines(ReadText(Out(kReportFileName))); }

  std::unique_ptr<DecoderSession> s = std::make_unique<DecoderSession>();
  FakeWindow w;
  test::TempDir dir;
};

// The output folder is the one chosen, whatever happens to its name afterwards: renamed
// while Vesko runs, with a link to another folder put where it was, it still gets the
// run's files and the saves, and the other folder gets nothing.
TEST_F(Faults, TheOutputFolderIsTheOneChosenWhenItsNameIsTakenOver) {
  const fs::path chosen = dir.path() / "tapes", moved = dir.path() / "moved", elsewhere = dir.path() / "elsewhere";
  fs::create_directory(chosen);
  fs::create_directory(elsewhere);
  ASSERT_TRUE(s->OutputFolder.Open(chosen.string()));
  Load({{"ONE", {1, 2, 3}}});
  fs::rename(chosen, moved);
  fs::create_directory_symlink(elsewhere, chosen);
  Run();
  EXPECT_TRUE(w.errors.empty());
  EXPECT_EQ(test::ReadBytes(moved / "ONE.dat"), (Bytes{1, 2, 3}));
  EXPECT_TRUE(fs::exists(moved / kReportFileName));
  EXPECT_TRUE(fs::exists(moved / kMapFileName));
  // A save from the window goes there too.
  w.SetText(Control::Edit7, "0");
  Button2Click(*s, w);
  Button5Click(*s, w);
  w.SetText(Control::Edit1, "TWO");
  Button3Click(*s, w);
  EXPECT_TRUE(fs::exists(moved / "TWO.xex"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A program is saved when all its files are: one that fails leaves none of its files
// and no temporary, is counted apart, and the run goes on. The file-size limit stands in
// for a full disk; B's ".xex" is 1512 bytes, its ".dat" 1500.
TEST_F(Faults, AFailedWriteSavesNothingOfItsProgramAndTheRunGoesOn) {
  struct Row {
    rlim_t limit;
    bool bSaved;
  } rows[] = {{1512, true}, {1511, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.limit);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    // An older B.xex of other bytes: B goes under B2, and the old file stays as it was.
    WriteText(Out("B.xex"), "old");
    Load({{"A", {1, 2, 3, 4}}, {"B", Bytes(1500, 0x5A), 3, 0x2000}, {"C", {5, 6}}});
    const int status = InChild(RLIMIT_FSIZE, r.limit, [&] {
      Button7Click(*s, w);
      return s->Run.ProgramsSaved * 16 + s->Run.ProgramsNotSaved;
    });
    EXPECT_EQ(status, r.bSaved ? 3 * 16 : 2 * 16 + 1);
    EXPECT_EQ(ReadText(Out("A.dat")), std::string("\1\2\3\4"));
    EXPECT_EQ(ReadText(Out("C.dat")), std::string("\5\6"));
    EXPECT_EQ(ReadText(Out("B.xex")), "old");
    for (const char* ext : {".xex", ".hlv", ".dat"}) EXPECT_EQ(fs::exists(Out(std::string("B2") + ext)), r.bSaved) << ext;
    EXPECT_FALSE(fs::exists(Out("B.hlv")));
    EXPECT_TRUE(Temporaries(dir.path()).empty());
    const auto lines = ReportLines();
    EXPECT_EQ(HasLine(lines, "Nelze zapsat soubor B2.xex: File too large"), !r.bSaved);
    EXPECT_EQ(HasLine(lines, "Program neulozen: B"), !r.bSaved);
    EXPECT_EQ(HasLine(lines, "Jmeno B je obsazeno, ulozeno jako B2"), r.bSaved);
    for (const auto& line : lines) EXPECT_NE(line.rfind("(cut)", 0), 0u) << line;
  }
}

// Without a descriptor for a temporary every save fails, with the system's reason.
TEST_F(Faults, NoDescriptorsLeftIsAFailedSaveNamingTheReason) {
  Load({{"A", {1, 2}}});
  const int status = InChild(-1, 0, [&] {
    const int lowest = ::dup(0);
    ::close(lowest);
    // The folder's lock, the report and the block map fit, nothing more.
    const rlimit r{static_cast<rlim_t>(lowest + 3), static_cast<rlim_t>(lowest + 3)};
    ::setrlimit(RLIMIT_NOFILE, &r);
    Button7Click(*s, w);
    return s->Run.ProgramsSaved * 16 + s->Run.ProgramsNotSaved;
  });
  EXPECT_EQ(status, 1);
  const auto lines = ReportLines();
  EXPECT_TRUE(HasLine(lines, "Nelze zapsat soubor A.xex: Too many open files")) << ReadText(Out(kReportFileName));
  EXPECT_FALSE(fs::exists(Out("A.hlv")));
  EXPECT_FALSE(fs::exists(Out("A.dat")));
}

// The report is on disk line by line while the run goes: a run killed after its first
// program leaves that program and a report of whole lines naming it.
TEST_F(Faults, AKilledRunLeavesWholeLinesAndEveryProgramSaved) {
  Load({{"FIRST", {1}}, {"SECOND", {2}}});
  w.onPendingInput = [] { ::_exit(7); };  // killed between the two programs
  EXPECT_EQ(InChild(-1, 0, [&] {
              Button7Click(*s, w);
              return 0;
            }),
            7);
  const auto lines = ReportLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "od   1");
  EXPECT_EQ(lines[1], "FIRST  02  0000  0001  0000  FIRST     ");
  EXPECT_TRUE(fs::exists(Out("FIRST.dat")));
}

// A report that cannot take the next line ends the run; the report ends with its last
// whole line. An earlier run's report makes it the first of the run's files to reach the
// size limit (the block map, new, takes its header line below it).
TEST_F(Faults, AReportThatCannotBeWrittenEndsTheRunAtAWholeLine) {
  Load({{"FIRST", {1}}, {"SECOND", {2}}});
  const std::string earlier = std::string(200, 'x') + "\r\n";
  WriteText(Out(kReportFileName), earlier);
  const std::string kept = earlier + kRunDividerText + fs::path(s->WavFileName).filename().string() + " " +
                           kRunDividerEnd + "\r\n" + "od   1\r\n";
  const auto limit = static_cast<rlim_t>(kept.size() + 10);
  const int status = InChild(RLIMIT_FSIZE, limit, [&] {
    try {
      Button7Click(*s, w);
    } catch (const ActionError& e) {
      return std::string(e.what()) == "Nelze zapsat soubor vesko_report.txt: File too large" ? 9 : 8;
    }
    return 0;
  });
  EXPECT_EQ(status, 9);
  EXPECT_EQ(ReadText(Out(kReportFileName)), kept);
}

TEST_F(Faults, LinksPlantedInTheFolderAreNotFollowed) {
  fs::create_directory(Out("elsewhere"));
  const std::vector<std::string> victims = {"elsewhere/a", "elsewhere/b", "elsewhere/c", "elsewhere/d"};
  for (const auto& v : victims) WriteText(Out(v), "precious " + v);
  fs::create_symlink(Out("elsewhere/a"), Out(kReportFileName));
  fs::create_symlink(Out("elsewhere/b"), Out("ONE.xex"));
  fs::create_hard_link(Out("elsewhere/c"), Out("ONE.hlv"));
  // Temporaries: this user's plain one from a killed run goes; a link and a folder stay.
  WriteText(Out("OLD.xex.0badf00d.vesko-tmp"), "half");
  fs::create_symlink(Out("elsewhere/d"), Out("LINK.vesko-tmp"));
  fs::create_directory(Out("DIR.vesko-tmp"));
  Load({{"ONE", {1, 2, 3}}});
  Run();
  EXPECT_TRUE(w.errors.empty());
  for (const auto& v : victims) EXPECT_EQ(ReadText(Out(v)), "precious " + v);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Out(kReportFileName))));
  EXPECT_TRUE(HasLine(ReportLines(), "Jmeno ONE je obsazeno, ulozeno jako ONE2"));
  EXPECT_EQ(ReadText(Out("ONE2.dat")), std::string("\1\2\3"));
  EXPECT_FALSE(fs::exists(Out("OLD.xex.0badf00d.vesko-tmp")));
  EXPECT_TRUE(fs::is_symlink(Out("LINK.vesko-tmp")));
  EXPECT_TRUE(fs::is_directory(Out("DIR.vesko-tmp")));

  // A hard link under the report's name: the next report replaces the name only.
  fs::remove(Out(kReportFileName));
  fs::create_hard_link(Out("elsewhere/a"), Out(kReportFileName));
  Load({{"ONE", {1, 2, 3}}});
  Run();
  EXPECT_EQ(ReadText(Out("elsewhere/a")), "precious elsewhere/a");
  EXPECT_EQ(fs::hard_link_count(Out(kReportFileName)), 1u);

  // The window's own save replaces a link under its name, not what it points to (once
  // the user has said yes to replacing what is there).
  w.SetText(Control::Edit7, "0");
  Button2Click(*s, w);
  Button5Click(*s, w);
  w.SetText(Control::Edit1, "GAME");
  fs::create_symlink(Out("elsewhere/d"), Out("GAME.dat"));
  w.confirmAnswers.push_back(true);
  Button4Click(*s, w);
  EXPECT_EQ(ReadText(Out("elsewhere/d")), "precious elsewhere/d");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Out("GAME.dat"))));
  EXPECT_EQ(ReadText(Out("GAME.dat")), std::string("\1\2\3"));
}

// The clean-up at a run's start removes only what Vesko itself leaves behind: a plain file
// of this user whose name is one of Vesko's files, a dot, eight lower-case hex digits and
// the suffix. Everything else of that ending is the user's and stays, in the folder and in
// its damaged programs' folder; a link in that folder's place is not followed.
TEST_F(Faults, TheCleanUpRemovesOnlyVeskosOwnTemporaries) {
  struct Row {
    const char* name;
    bool removed;
  } rows[] = {
      {"ONE.xex.0badf00d.vesko-tmp", true},
      {"ONE.hlv.12345678.vesko-tmp", true},
      {"My game.dat.abcdef01.vesko-tmp", true},
      {"vesko_report.txt.00000000.vesko-tmp", true},
      {"vesko_bloky.csv.ffffffff.vesko-tmp", true},
      {"side1.vesko-tmp", false},
      {"notes.vesko-tmp", false},
      {"side1.wav.0badf00d.vesko-tmp", false},
      {"ONE.xex.0BADF00D.vesko-tmp", false},
      {"ONE.xex.0badf00.vesko-tmp", false},
      {"ONE.xex.0badf00dd.vesko-tmp", false},
      {"ONE.xex.0badf00g.vesko-tmp", false},
      {"ONE.xex_0badf00d.vesko-tmp", false},
      {"ONE.xex.0badf00d.vesko-tmp.wav", false},
  };
  fs::create_directory(Out(kDamagedFolder));
  const TempDir elsewhere;
  for (const Row& r : rows) {
    WriteText(Out(r.name), "the user's");
    WriteText(dir.path() / kDamagedFolder / r.name, "the user's");
    WriteText(elsewhere.path() / r.name, "the user's");
  }
  // The exact form, but another user's: it stays.
  const bool root = ::geteuid() == 0;
  const std::string others = "OTHER.xex.0badf00d.vesko-tmp";
  WriteText(Out(others), "another user's");
  if (root) {
    ASSERT_EQ(::chown(Out(others).c_str(), 12345, 12345), 0);
  }
  Load({{"ONE", {1, 2, 3}}});
  Run();
  EXPECT_TRUE(w.errors.empty());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(fs::exists(Out(r.name)), !r.removed);
    EXPECT_EQ(fs::exists(dir.path() / kDamagedFolder / r.name), !r.removed);
  }
  EXPECT_EQ(fs::exists(Out(others)), root);

  // The damaged programs' folder a link to another: nothing there is removed.
  fs::remove_all(Out(kDamagedFolder));
  fs::create_directory_symlink(elsewhere.path(), Out(kDamagedFolder));
  Load({{"ONE", {1, 2, 3}}});
  Run();
  for (const Row& r : rows) EXPECT_TRUE(fs::exists(elsewhere.path() / r.name)) << r.name;
}

// Every byte of an earlier report stays: the run goes on after it, a copy of it is made
// where it shares its file with another name, and one of another user is refused with the
// reason, unchanged.
TEST_F(Faults, AnEarlierReportKeepsEveryByte) {
  Load({{"ONE", {1}}});
  const std::string divider =
      kRunDividerText + fs::path(s->WavFileName).filename().string() + " " + kRunDividerEnd + "\r\n";
  struct Row {
    const char* earlier;
    std::string starts;  // the report's beginning after the run
  } rows[] = {
      {"the user's last line", "the user's last line\r\n" + divider},
      {"od   1\r\n", "od   1\r\n" + divider},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.earlier);
    WriteText(Out(kReportFileName), r.earlier);
    Load({{"ONE", {1}}});
    Run();
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(ReadText(Out(kReportFileName)).rfind(r.starts + "od   1\r\n", 0), 0u) << ReadText(Out(kReportFileName));
  }

  // A folder copied with hard links (as backup tools do): the copy keeps what it held.
  const fs::path backup = dir.path() / "backup";
  fs::create_directory(backup);
  const std::string before = ReadText(Out(kReportFileName));
  fs::create_hard_link(Out(kReportFileName), backup / kReportFileName);
  Load({{"ONE", {1}}});
  Run();
  EXPECT_TRUE(w.errors.empty());
  EXPECT_EQ(ReadText(backup / kReportFileName), before);
  EXPECT_EQ(ReadText(Out(kReportFileName)).rfind(before + divider, 0), 0u);
  EXPECT_EQ(fs::hard_link_count(Out(kReportFileName)), 1u);

  if (::geteuid() != 0) return;  // only root makes a file of another user
  WriteText(Out(kReportFileName), "another user's");
  ASSERT_EQ(::chown(Out(kReportFileName).c_str(), 12345, 12345), 0);
  Load({{"ONE", {1}}});
  Run();
  EXPECT_EQ(w.errors, std::vector<std::string>{std::string(kReportOfAnotherUserText) + "."});
  EXPECT_EQ(ReadText(Out(kReportFileName)), "another user's");
  struct stat st {};
  ASSERT_EQ(::stat(Out(kReportFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
}

// A kill between the renames of one program's files leaves some of them under their
// names and the others as temporaries: the next run into the folder says which program is
// not saved whole and what it lacks. A kill while the files were written (none named yet)
// or a stale temporary beside a whole program leaves nothing to say.
TEST_F(Faults, TheNextRunSaysWhichProgramAKillLeftHalfSaved) {
  struct Row {
    const char* what;
    std::vector<std::string> named, temporaries;
    std::vector<std::string> lines;
  } rows[] = {
      {"after the first rename", {"ONE.xex"}, {"ONE.hlv", "ONE.dat"},
       {"Program ONE z preruseneho behu neni ulozen cely, chybi ONE.hlv, ONE.dat"}},
      {"after the second", {"ONE.xex", "ONE.hlv"}, {"ONE.dat"},
       {"Program ONE z preruseneho behu neni ulozen cely, chybi ONE.dat"}},
      {"a damaged one", {"poskozene/TWO.hlv"}, {"poskozene/TWO.dat"},
       {"Program poskozene/TWO z preruseneho behu neni ulozen cely, chybi poskozene/TWO.dat"}},
      {"before any rename", {}, {"ONE.xex", "ONE.hlv", "ONE.dat"}, {}},
      {"beside a whole program", {"ONE.xex", "ONE.hlv", "ONE.dat"}, {"ONE.dat"}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    fs::create_directory(dir.path() / kDamagedFolder);
    for (const std::string& name : r.named) WriteText(Out(name), "part");
    for (const std::string& name : r.temporaries) WriteText(Out(name + ".0badf00d" + kTempSuffix), "part");
    Load({{"OTHER", {1}}});
    Run();
    EXPECT_TRUE(w.errors.empty());
    EXPECT_TRUE(Temporaries(dir.path()).empty());
    EXPECT_TRUE(Temporaries(dir.path() / kDamagedFolder).empty());
    const auto lines = ReportLines();
    ASSERT_GE(lines.size(), r.lines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(r.lines.size())),
              r.lines);
    EXPECT_EQ(lines[r.lines.size()], "od   1");
    for (const std::string& name : r.named) EXPECT_EQ(ReadText(Out(name)), "part") << name;
  }
}

// The files of a program take their names all or none: when one cannot (its name was
// taken meanwhile), those named before it lose theirs again, the file under the taken name
// and one that was there already with the program's bytes stay, and no temporary is left.
TEST(ProgramFiles, ALaterRenameThatFailsTakesBackTheEarlierOnes) {
  const char* names[] = {"P.xex", "P.hlv", "P.dat"};
  struct Row {
    int taken;       // -1: none
    bool xexThere;   // P.xex there already with the program's bytes: no temporary for it
  } rows[] = {{-1, false}, {0, false}, {1, false}, {2, false}, {2, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.taken) + (r.xexThere ? " beside P.xex" : ""));
    TempDir dir;
    Folder folder;
    ASSERT_TRUE(folder.Open(dir.path().string()));
    if (r.xexThere) WriteText(dir.path() / names[0], "new");
    std::vector<TempFile> files(3);
    for (int i = r.xexThere ? 1 : 0; i < 3; ++i) {
      ASSERT_TRUE(files[i].Create(folder.Fd(), names[i]));
      ASSERT_TRUE(files[i].Write("new", 3));
      ASSERT_TRUE(files[i].Finish());
    }
    if (r.taken >= 0) WriteText(dir.path() / names[r.taken], "taken");
    const std::optional<std::size_t> failed = CommitAllNew(files);
    EXPECT_EQ(failed, r.taken < 0 ? std::nullopt : std::optional<std::size_t>(r.taken));
    if (failed) {
      EXPECT_EQ(files[*failed].error(), EEXIST);
      // Taking back a file that never took its name leaves alone what has the name.
      files[*failed].Uncommit();
    }
    files.clear();
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(names[i]);
      if (r.taken < 0 || (i == 0 && r.xexThere))
        EXPECT_EQ(ReadText(dir.path() / names[i]), "new");
      else if (i == r.taken)
        EXPECT_EQ(ReadText(dir.path() / names[i]), "taken");
      else
        EXPECT_FALSE(fs::exists(dir.path() / names[i]));
    }
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
}

TEST_F(Faults, ASecondRunIntoTheFolderIsRefused) {
  WriteText(Out(kReportFileName), "earlier\r\n");
  Load({{"ONE", {1}}});
  {
    Folder folder;
    ASSERT_TRUE(folder.Open(dir.path().string()));
    FolderLock other;
    ASSERT_TRUE(other.Take(folder));
    Run();
    ASSERT_EQ(w.errors.size(), 1u);
    EXPECT_EQ(w.errors[0], kFolderInUseText + dir.path().string() + ".");
    EXPECT_EQ(ReadText(Out(kReportFileName)), "earlier\r\n");
    EXPECT_FALSE(fs::exists(Out("ONE.dat")));
  }
  // While a run goes the folder is held; afterwards it is free.
  bool heldDuringRun = false;
  Folder folder;
  ASSERT_TRUE(folder.Open(dir.path().string()));
  w.onPendingInput = [&] {
    FolderLock probe;
    heldDuringRun = !probe.Take(folder) && errno == EWOULDBLOCK;
  };
  w.errors.clear();
  Run();
  EXPECT_TRUE(w.errors.empty());
  EXPECT_TRUE(heldDuringRun);
  EXPECT_TRUE(fs::exists(Out("ONE.dat")));
  FolderLock after;
  EXPECT_TRUE(after.Take(folder));
}

// An end address past FFFF fails that program only; FFFF itself is the last that fits.
TEST_F(Faults, AnEndAddressPastTheTopFailsItsProgramOnly) {
  struct Row {
    std::uint16_t load;
    bool saved;
  } rows[] = {{0xFFE0, true}, {0xFFE1, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.load);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    Load({{"HIGH", Bytes(0x20, 1), 3, r.load}, {"AFTER", {9}}});
    w.errors.clear();
    Run();
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(fs::exists(Out("HIGH.xex")), r.saved);
    EXPECT_EQ(fs::exists(Out("HIGH.dat")), r.saved);
    EXPECT_TRUE(fs::exists(Out("AFTER.dat")));
    EXPECT_EQ(s->Run.ProgramsNotSaved, r.saved ? 0 : 1);
    const auto lines = ReportLines();
    ASSERT_GE(lines.size(), 4u);
    if (!r.saved) {
      EXPECT_EQ(lines[2], "Range check error");
      EXPECT_EQ(lines[3], "Program neulozen: HIGH");
    }
  }
}

// A run that cannot start leaves the earlier report and everything else as they were;
// each rule at its edge.
TEST_F(Faults, ARunThatCannotStartChangesNothing) {
  struct Row {
    Control field;
    const char* text;
    bool starts;
  } rows[] = {
      {Control::Edit12, "z", false}, {Control::Edit12, "0", true},
      {Control::Edit6, "0", false},  {Control::Edit6, "11", false}, {Control::Edit6, "10", true},
      {Control::Edit11, "Q", false}, {Control::Edit11, "p", true},
      {Control::Edit13, "1e3", false}, {Control::Edit13, "-1", true},
      {Control::Edit7, "-1", false}, {Control::Edit7, "0", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(test::ControlName(r.field)) + " " + r.text);
    WriteText(Out(kReportFileName), "earlier\r\n");
    Load({{"ONE", {1}}});
    w.SetText(Control::Edit6, "2");
    w.SetChecked(Control::CheckBox3, r.field == Control::Edit13);
    w.SetText(r.field, r.text);
    Run();
    EXPECT_EQ(ReadText(Out(kReportFileName)) != "earlier\r\n", r.starts);
    EXPECT_EQ(s->Run.LastEnd != RunEnd::NotStarted, r.starts);
    w.SetText(Control::Edit11, "R");
    w.SetText(Control::Edit12, "0");
    w.SetText(Control::Edit13, "1000");
  }
}

// Files of an earlier run: the same bytes are left as they are, other bytes under any of
// the program's names send it to the next free name.
TEST_F(Faults, ALaterRunNeverReplacesOtherBytes) {
  struct Row {
    const char* name;
    bool differs;
  } rows[] = {{"ONE.dat", true}, {"ONE.hlv", true}, {"ONE.dat", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    Load({{"ONE", {1, 2}}});
    Run();
    ASSERT_TRUE(fs::exists(Out("ONE.dat")));
    if (r.differs) WriteText(Out(r.name), "another tape");
    struct stat before {};
    ::stat(r.name, &before);
    Load({{"ONE", {1, 2}}});
    Run();
    struct stat after {};
    ::stat(r.name, &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(fs::exists(Out("ONE2.dat")), r.differs);
    EXPECT_EQ(HasLine(ReportLines(), "Jmeno ONE je obsazeno, ulozeno jako ONE2"), r.differs);
    if (r.differs) {
      EXPECT_EQ(ReadText(Out(r.name)), "another tape");
    }
    EXPECT_EQ(ReadText(Out(r.differs ? "ONE2.dat" : "ONE.dat")), std::string("\1\2"));
  }
}

TEST_F(Faults, NamelessProgramsGetAVisibleName) {
  Load({{"   ", {1}}, {"..", {2}}, {"A", {3}}});
  Run();
  EXPECT_EQ(ReadText(Out("BEZNAZVU.dat")), std::string("\1"));
  EXPECT_EQ(ReadText(Out("BEZNAZV2.dat")), std::string("\2"));
  EXPECT_EQ(ReadText(Out("A.dat")), std::string("\3"));
  EXPECT_FALSE(fs::exists(Out(".dat")));
  EXPECT_FALSE(fs::exists(Out("2.dat")));
  EXPECT_EQ(ReportLines()[1].rfind("BEZNAZVU  02", 0), 0u);
}

// ---- recordings on disk -------------------------------------------------------------

test::TapeBlock Block(std::vector<std::uint8_t> bytes, double gap = 0.05) {
  test::TapeBlock b(std::move(bytes), 800, gap);
  return b;
}

// Speed 2, short layout, turbo timing, mono: one frame window is 2,000,000 frames.
test::Tape TurboTape() {
  test::Tape tape;
  tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};
  return tape;
}

class Recorded : public test::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    w.SetText(Control::Edit6, "2");
    w.SetText(Control::Edit8, "T");
  }
};

TEST_F(Recorded, TheRecordingIsNeverWrittenOver) {
  test::Tape tape = TurboTape();
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0, 2, "ONE", true, 0, 3, 0)));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, {7, 8, 9})));
  Open(tape, "ONE.dat");
  const std::string recording = ReadText(dir.path() / "ONE.dat");
  Press(Button7Click);
  EXPECT_TRUE(w.errors.empty());
  EXPECT_EQ(ReadText(dir.path() / "ONE.dat"), recording);
  EXPECT_EQ(ReadText(dir.path() / "ONE2.dat"), std::string("\7\10\11"));
  // The window's save under the recording's name is refused with the reason.
  w.SetText(Control::Edit7, "0");
  Press(Button2Click);
  Press(Button5Click);
  w.SetText(Control::Edit1, "ONE");
  Press(Button4Click);
  ASSERT_FALSE(w.messages.empty());
  EXPECT_EQ(w.messages.back(), std::string("Nelze zapsat soubor ONE.dat: ") + kIsTheRecordingText);
  EXPECT_EQ(ReadText(dir.path() / "ONE.dat"), recording);
  Press(Button6Click);

  // A recording named like the report: no run.
  Open(tape, kReportFileName);
  const std::string asReport = ReadText(dir.path() / kReportFileName);
  Press(Button7Click);
  EXPECT_EQ(w.errors, std::vector<std::string>{std::string(kReportIsRecordingText) + "."});
  EXPECT_EQ(ReadText(dir.path() / kReportFileName), asReport);
}

// Stops asked from outside (a signal handler's flag): 1 stops at the next frame window
// while no program is in progress and after the program when one is; 2 at the next frame
// window whatever is in progress, leaving nothing of that program.
TEST_F(Recorded, StopsFromOutsideAtAFrameWindow) {
  // FIRST's data block runs over the end of the first window (frame 2,000,000); a gap
  // longer than a window lies between it and SECOND.
  test::Tape tape = TurboTape();
  tape.leadingSilence = 44.0;
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0, 2, "FIRST", true, 0, 2000, 0)));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, std::vector<std::uint8_t>(2000, 0x33)), 50.0));
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0, 2, "SECOND", true, 0, 1, 0)));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, {2})));
  const test::RenderedTape rendered = Open(tape);
  ASSERT_LT(rendered.blocks[1].DataStart(), 2'000'000);
  ASSERT_GT(rendered.blocks[1].DataEnd(), 2'000'000);
  const std::string path = dir.File("tape.wav");

  struct Row {
    const char* what;
    int atStart, afterFirst;
    bool firstSaved;
  } rows[] = {
      {"nothing asked", 0, 0, true},
      {"1 in the gap", 0, 1, true},
      {"1 during FIRST", 1, 1, true},
      {"2 during FIRST", 2, 2, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (const char* f : {"FIRST.dat", "FIRST.xex", "FIRST.hlv", "SECOND.dat"}) fs::remove(dir.path() / f);
    w.dialogAnswers.push_back(path);
    Press(Button1Click);
    std::atomic<int> flag{r.atStart};
    s->Rec.Stop.signal = &flag;
    std::int32_t afterFirst = -1;
    w.onPendingInput = [&] {
      if (afterFirst < 0) afterFirst = s->Decoder.CurrentSample;
      if (flag == 0) flag = r.afterFirst;
      // As the command line's window does: a stop asked shows as "Automat STOP" between passes.
      if (r.atStart != 0) Button8Click(*s, w);
    };
    Press(Button7Click);
    EXPECT_TRUE(w.errors.empty());
    EXPECT_EQ(fs::exists(dir.path() / "FIRST.dat"), r.firstSaved);
    EXPECT_EQ(fs::exists(dir.path() / "FIRST.xex"), r.firstSaved);
    EXPECT_EQ(fs::exists(dir.path() / "SECOND.dat"), r.afterFirst == 0);
    EXPECT_TRUE(Temporaries(dir.path()).empty());
    const auto lines = TextLines(ReadText(dir.path() / kReportFileName));
    EXPECT_EQ(s->Run.LastEnd, r.afterFirst == 0 ? RunEnd::EndOfRecording : RunEnd::Stopped);
    if (r.afterFirst != 0) {
      EXPECT_EQ(lines.back(), kStoppedText + std::to_string(r.firstSaved ? afterFirst : 0));
    }
    s->Rec.Stop.signal = nullptr;
    w.onPendingInput = nullptr;
    Press(Button6Click);
  }
}

// A recording cut while it is read: the run reads what there is, to its end, and says
// where the recording ends and what its header promised.
TEST_F(Recorded, AReadCutShortReadsWhatThereIsAndSaysWhereItEnds) {
  test::Tape tape = TurboTape();
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0, 2, "FIRST", true, 0, 1, 0)));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, {1}), 50.0));
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0, 2, "SECOND", true, 0, 1, 0)));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, {2})));
  const test::RenderedTape rendered = Open(tape);
  const std::int64_t frames = rendered.Frames();
  // 16-bit mono behind a 44-byte header: cut 100 frames into the second window.
  fs::resize_file(dir.path() / "tape.wav", 44 + 2 * 2'000'100);
  Press(Button7Click);
  const std::string early = "Nahravka konci predcasne na snimku 2000100, jeji hlavicka slibuje " +
                            std::to_string(frames) + " snimku";
  EXPECT_TRUE(w.messages.empty());
  EXPECT_EQ(s->Run.LastEnd, RunEnd::EndOfRecording);
  EXPECT_EQ(s->Run.RecordingFaults, std::vector<std::string>{early});
  EXPECT_TRUE(fs::exists(dir.path() / "FIRST.dat"));
  EXPECT_FALSE(fs::exists(dir.path() / "SECOND.dat"));
  EXPECT_EQ(TextLines(ReadText(dir.path() / kReportFileName)).back(), early);
}

// The frames a plain read of the file gives, from its start on.
std::int64_t FramesRead(const std::string& path) {
  SF_INFO info{};
  SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
  if (!sound) return 0;
  std::vector<short> buf(65536 * static_cast<std::size_t>(info.channels));
  std::int64_t frames = 0;
  for (sf_count_t got; (got = sf_readf_short(sound, buf.data(), 65536)) > 0;) frames += got;
  sf_close(sound);
  return frames;
}

// The largest `n` in [0, size] for which `readsUpTo(n)` is at most `frame`: the bytes of a
// file that a read meets at or before the frame.
template <typename F>
std::int64_t LastByteBefore(std::int64_t size, std::int64_t frame, F readsUpTo) {
  std::int64_t lo = 0, hi = size;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo + 1) / 2;
    if (readsUpTo(mid) <= frame)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Two programs, the second at 1.5 s: where a file cut short ends.
test::Tape TwoProgramTape() {
  test::Tape tape = TurboTape();
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0, 2, "FIRST", true, 0, 4, 0)));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, {1, 2, 3, 4}), 1.0));
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0, 2, "SECOND", true, 0, 4, 0)));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, {5, 6, 7, 8})));
  return tape;
}

// A file that ends before its header says, in every container: what is there is read,
// and the run says that the recording ends early. A file one frame short is cut; one
// whose data chunk holds its frames and a part of one more, or whose size says nothing
// (all ones), is whole.
TEST_F(Recorded, AFileEndingBeforeItsHeaderSaysIsReadAndSaidToEndEarly) {
  struct Row {
    const char* what;
    test::Container container;
    std::int64_t cutBytes;  // taken from the file's end; -1: into FIRST's gap
    std::optional<std::uint32_t> dataSize;
    bool early;
  } rows[] = {
      {"wav whole", test::Container::Wav, 0, std::nullopt, false},
      {"wav a frame short", test::Container::Wav, 2, std::nullopt, true},
      {"wav in the gap", test::Container::Wav, -1, std::nullopt, true},
      {"wav a part frame more", test::Container::Wav, 0, 1, false},
      {"wav size unknown", test::Container::Wav, 0, 0xFFFFFFFF, false},
      {"aiff whole", test::Container::Aiff, 0, std::nullopt, false},
      {"aiff a frame short", test::Container::Aiff, 2, std::nullopt, true},
      {"aiff in the gap", test::Container::Aiff, -1, std::nullopt, true},
      {"flac whole", test::Container::Flac, 0, std::nullopt, false},
      {"flac in the gap", test::Container::Flac, -1, std::nullopt, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    test::Tape tape = TwoProgramTape();
    const test::RenderedTape rendered = test::Synthesize(tape);
    const std::string path = dir.File("cut.snd");
    test::SndfileFormat format;
    format.container = r.container;
    test::WriteTapeWav(path, rendered, format);
    const auto size = static_cast<std::int64_t>(fs::file_size(path));
    if (r.cutBytes > 0) fs::resize_file(path, static_cast<std::uintmax_t>(size - r.cutBytes));
    // Into the gap behind FIRST.
    if (r.cutBytes < 0) {
      const std::vector<std::uint8_t> whole = test::ReadBytes(path);
      const std::string probe = path + ".probe";
      const std::int64_t keep = LastByteBefore(size, rendered.blocks[1].DataEnd() + 20000, [&](std::int64_t n) {
        test::WriteBytes(probe, std::vector<std::uint8_t>(whole.begin(), whole.begin() + n));
        return FramesRead(probe);
      });
      fs::remove(probe);
      fs::resize_file(path, static_cast<std::uintmax_t>(keep));
    }
    if (r.dataSize) {
      // The data chunk's size field of a canonical 44-byte header.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      const std::uint32_t bytes = *r.dataSize == 0xFFFFFFFF ? *r.dataSize : static_cast<std::uint32_t>(size - 44) + *r.dataSize;
      const char field[4] = {static_cast<char>(bytes), static_cast<char>(bytes >> 8), static_cast<char>(bytes >> 16),
                             static_cast<char>(bytes >> 24)};
      f.seekp(40);
      f.write(field, 4);
    }
    for (const char* name : {"FIRST.dat", "SECOND.dat", kReportFileName}) fs::remove(dir.path() / name);
    w.dialogAnswers.push_back(path);
    Press(Button1Click);
    ASSERT_TRUE(s->WavOpen);
    Press(Button7Click);
    EXPECT_TRUE(w.errors.empty());
    EXPECT_TRUE(w.messages.empty());
    EXPECT_EQ(s->Run.LastEnd, RunEnd::EndOfRecording);
    EXPECT_EQ(test::ReadBytes(dir.path() / "FIRST.dat"), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(fs::exists(dir.path() / "SECOND.dat"), r.cutBytes >= 0);
    ASSERT_EQ(s->Run.RecordingFaults.size(), r.early ? 1u : 0u);
    const std::string last = TextLines(ReadText(dir.path() / kReportFileName)).back();
    EXPECT_EQ(last.rfind(kEndsEarlyText, 0) == 0, r.early) << last;
    if (r.early) {
      EXPECT_EQ(last, s->Run.RecordingFaults[0]);
      EXPECT_NE(last.find(", jeji hlavicka slibuje " + std::to_string(rendered.Frames()) + " snimku"), std::string::npos)
          << last;
    }
    Press(Button6Click);
  }
}

// Three programs of 200 bytes in a FLAC.
test::RenderedTape WriteThreeProgramFlac(const std::string& path) {
  test::Tape tape = TurboTape();
  for (const char* name : {"FIRST", "SECOND", "THIRD"}) {
    tape.blocks.push_back(Block(test::HeaderBlockBytes(0, 2, name, true, 0, 200, 0)));
    std::vector<std::uint8_t> data(200);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + name[0]);
    tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, data), 0.3));
  }
  const test::RenderedTape rendered = test::Synthesize(tape);
  test::SndfileFormat flac;
  flac.container = test::Container::Flac;
  test::WriteTapeWav(path, rendered, flac);
  return rendered;
}

// One bit flipped in the FLAC at `path` in each frame of the file that holds one of `frames`.
void FlipBitsAtFrames(const std::string& path, const std::vector<std::int64_t>& frames) {
  const std::vector<std::uint8_t> original = test::ReadBytes(path);
  std::vector<std::uint8_t> damaged = original;
  const std::string probe = path + ".probe";
  for (std::int64_t frame : frames) {
    const std::int64_t at = LastByteBefore(static_cast<std::int64_t>(original.size()) - 1, frame, [&](std::int64_t n) {
      std::vector<std::uint8_t> bytes = original;
      bytes[static_cast<std::size_t>(n)] ^= 0x10;
      test::WriteBytes(probe, bytes);
      return FramesRead(probe);
    });
    damaged[static_cast<std::size_t>(at)] ^= 0x10;
  }
  fs::remove(probe);
  test::WriteBytes(path, damaged);
}

// The block size of a FLAC file as its stream info gives it (every frame but the last).
std::int64_t FlacBlockSize(const std::string& path) {
  const std::vector<std::uint8_t> file = test::ReadBytes(path);
  return file.at(10) << 8 | file.at(11);
}

// One bad bit in a FLAC loses only the frames of the file it spoils: the run goes on
// behind them, the report names the stretch, the block in it fails and is counted, and
// the programs before and behind it are saved. The rows put a bad bit into each of the
// three data blocks, a third of the way through its bytes, and into each of three frames
// of the file in a row.
TEST_F(Recorded, ADecodeErrorLosesOnlyTheFramesItSpoils) {
  const char* names[] = {"FIRST", "SECOND", "THIRD"};
  struct Row {
    std::size_t damaged;
    int spoiled;  // frames of the file
  } rows[] = {{0, 1}, {1, 1}, {2, 1}, {1, 3}};
  for (const Row& r : rows) {
    const std::size_t damaged = r.damaged;
    SCOPED_TRACE(std::string(names[damaged]) + " " + std::to_string(r.spoiled));
    for (const char* name : names) fs::remove(dir.path() / (std::string(name) + ".dat"));
    fs::remove(dir.path() / kReportFileName);
    const std::string path = dir.File("tape.flac");
    const test::RenderedTape rendered = WriteThreeProgramFlac(path);
    const test::BlockMarks& block = rendered.blocks[2 * damaged + 1];
    const std::int64_t size = FlacBlockSize(path);
    std::vector<std::int64_t> frames;
    for (int k = 0; k < r.spoiled; ++k) frames.push_back((2 * block.ByteStart(1) + block.DataEnd()) / 3 + k * size);
    FlipBitsAtFrames(path, frames);
    w.dialogAnswers.push_back(path);
    Press(Button1Click);
    ASSERT_TRUE(s->WavOpen);
    Press(Button7Click);
    EXPECT_TRUE(w.errors.empty());
    EXPECT_TRUE(w.messages.empty());
    EXPECT_EQ(s->Run.LastEnd, RunEnd::EndOfRecording);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_EQ(test::ReadBytes(dir.path() / (std::string(names[i]) + ".dat")).size(), i == damaged ? 0u : 200u) << names[i];
    EXPECT_EQ(s->Run.ProgramsSaved, 2);
    EXPECT_EQ(s->Run.BlocksFailed, 1);
    ASSERT_EQ(s->Run.RecordingFaults.size(), 1u);
    const std::string& line = s->Run.RecordingFaults[0];
    const std::string start = kLostStretchText;
    ASSERT_EQ(line.rfind(start, 0), 0u) << line;
    long from = -1, to = -1;
    char reason[64] = "";
    ASSERT_EQ(std::sscanf(line.c_str() + start.size(), "%ld do %ld: %63[^\n]", &from, &to, reason), 3) << line;
    // The decoder's own reason.
    EXPECT_NE(std::string(reason).find("flac decoder"), std::string::npos) << line;
    // The frames of the file spoiled, from a frame's start, inside the block.
    EXPECT_EQ(from % size, 0) << line;
    EXPECT_EQ(to + 1 - from, r.spoiled * size) << line;
    EXPECT_GE(from, block.DataStart() - size);
    EXPECT_LE(to, block.DataEnd() + size);
    // Said after the pass that went past it, before the next program's.
    const std::vector<std::string> lines = TextLines(ReadText(dir.path() / kReportFileName));
    const auto at = std::find(lines.begin(), lines.end(), line);
    ASSERT_NE(at, lines.end());
    const auto next = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return damaged < 2 && l.rfind(names[damaged + 1], 0) == 0;
    });
    EXPECT_LT(at, next);
    Press(Button6Click);
  }
}

// A block that ends just before the recording is cut short is saved, with the rescue on
// too: its look behind the check byte meets the cut, which ends the run only where the
// next read meets it.
TEST_F(Recorded, ABlockRightBeforeTheCutIsSavedWithTheRescueOn) {
  for (const bool rescue : {false, true}) {
    SCOPED_TRACE(rescue ? "rescue on" : "rescue off");
    test::Tape tape = TurboTape();
    tape.blocks.push_back(Block(test::HeaderBlockBytes(0, 2, "FIRST", true, 0, 1, 0)));
    tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, {1}), 50.0));
    // The data block ends 200 frames before the second frame window, which the cut
    // leaves 100 frames of.
    const std::int64_t dataEnd = test::Synthesize(tape).blocks[1].DataEnd();
    tape.leadingSilence += static_cast<double>(1'999'800 - dataEnd) / tape.sampleRate;
    const test::RenderedTape rendered = Open(tape);
    ASSERT_EQ(rendered.blocks[1].DataEnd(), 1'999'800);
    fs::resize_file(dir.path() / "tape.wav", 44 + 2 * 2'000'100);
    w.SetChecked(Control::CheckBox4, rescue);
    Press(Button7Click);
    EXPECT_EQ(s->Run.LastEnd, RunEnd::EndOfRecording);
    EXPECT_EQ(s->Run.RecordingFaults.size(), 1u);
    EXPECT_EQ(test::ReadBytes(dir.path() / "FIRST.dat"), Bytes{1});
    Press(Button6Click);
    fs::remove(dir.path() / "FIRST.dat");
    fs::remove(dir.path() / "FIRST.xex");
    fs::remove(dir.path() / "FIRST.hlv");
  }
}

// A plain RIFF longer than its 32-bit size fields can describe is refused with the
// reason; one at the longest they can describe opens. Both files are sparse.
TEST(RecordingOpen, SizeFieldsThatCannotHoldTheLength) {
  test::TempDir dir;
  struct Row {
    std::int64_t length;
    bool opens;
  } rows[] = {{std::int64_t{0xFFFFFFFF} + 8, true}, {std::int64_t{0xFFFFFFFF} + 9, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    test::WavFields f;
    f.riffSize = static_cast<std::uint32_t>(r.length - 8);
    f.dataSize = static_cast<std::uint32_t>((r.length - 44) & ~std::int64_t{1});
    const std::string path = dir.File("big.wav");
    test::WriteBytes(path, test::CanonicalWav(f, {}));
    fs::resize_file(path, static_cast<std::uintmax_t>(r.length));
    WavHeader header;
    OpenFailure why = OpenFailure::None;
    EXPECT_EQ(ReadWavHeader(path, header, why), r.opens);
    if (!r.opens) {
      EXPECT_EQ(why, OpenFailure::TooBigForItsHeader);
      EXPECT_NE(CannotOpenText(path, why).find("RF64"), std::string::npos);
    }
  }
}

// A FIFO is refused at once, without waiting for a writer.
TEST(RecordingOpen, AFifoIsRefusedWithoutBlocking) {
  test::TempDir dir;
  const std::string fifo = dir.File("pipe.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int status = InChild(-1, 0, [&] {
    auto s = std::make_unique<DecoderSession>();
    FakeWindow w;
    OpenRecording(*s, w, fifo);
    return !s->WavOpen && w.messages == std::vector<std::string>{CannotOpenText(fifo, OpenFailure::NotAFile)}
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
}

// A report continued keeps every byte: a last line without its end gets one. One with
// other names too is continued as a copy under its own name, so the other names keep what
// they held; a link is never written through.
TEST(ReportFileContinue, EveryByteKeptAndNeverThroughALink) {
  test::TempDir dir;
  struct Row {
    const char* earlier;
    const char* after;
  } rows[] = {
      {"od   1\r\nhalf a li", "od   1\r\nhalf a li\r\nod   2\r\n"},
      {"od   1\r\n", "od   1\r\nod   2\r\n"},
      {"x", "x\r\nod   2\r\n"},
      {"", "od   2\r\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.earlier);
    WriteText(dir.path() / "r.txt", r.earlier);
    ReportFile report;
    EXPECT_EQ(report.Continue(AT_FDCWD, dir.File("r.txt")), *r.earlier != 0);
    report.WriteLine("od   2");
    report.Close();
    EXPECT_EQ(ReadText(dir.path() / "r.txt"), r.after);
  }

  WriteText(dir.path() / "r.txt", "od   1\r\n");
  fs::create_hard_link(dir.path() / "r.txt", dir.path() / "hard.txt");
  ::chmod(dir.File("hard.txt").c_str(), 0640);
  ReportFile report;
  EXPECT_TRUE(report.Continue(AT_FDCWD, dir.File("hard.txt")));
  report.WriteLine("od   2");
  report.Close();
  EXPECT_EQ(ReadText(dir.path() / "hard.txt"), "od   1\r\nod   2\r\n");
  EXPECT_EQ(ReadText(dir.path() / "r.txt"), "od   1\r\n");
  EXPECT_EQ(fs::hard_link_count(dir.path() / "hard.txt"), 1u);
  EXPECT_EQ(fs::status(dir.path() / "hard.txt").permissions(), fs::perms(0640));

  fs::create_symlink(dir.path() / "r.txt", dir.path() / "link.txt");
  EXPECT_THROW(report.Continue(AT_FDCWD, dir.File("link.txt")), ActionError);
  EXPECT_EQ(ReadText(dir.path() / "r.txt"), "od   1\r\n");
}

}  // namespace
}  // namespace vesko
