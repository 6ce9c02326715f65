// vesko-auto: the same run as the window's "Automat", and its command line.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tape/automat.h"
#include "tape/data_load.h"
#include "tape/form1.h"
#include "tape/header_load.h"
#include "tape/output_files.h"
#include "tests/support/fake_window.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_run.h"
#include "wav/open_action.h"

namespace vesko {
namespace {

using test::ReadText;

namespace fs = std::filesystem;

// Runs the built vesko-auto program as a separate process and checks its exit status, its standard
// error and the files it leaves, in several tests against the same recording run through the
// window's handlers. The fixture synthesizes a small tape with known good and damaged programs, so
// the expected counts and file names can be stated exactly. Statuses tell outcomes apart: 0 for a
// completed run, 1 for one that failed, 2 for a bad command line and 3 when programs could not be
// saved. Whole folders are compared as maps from file name to content, which leaves out anything
// in subdirectories.
std::map<std::string, std::string> FolderContents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadText(e.path());
  return files;
}

// Every file below `dir`, by its path from there.
std::set<std::string> FilesBelow(const fs::path& dir) {
  std::set<std::string> files;
  // Unlike FolderContents this descends into subdirectories, so a file in `poskozene` or in a
  // shelf's own folder shows up, as in "poskozene/DAMAGED.dat".
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.insert(e.path().lexically_relative(dir).string());
  return files;
}

// `status` is the exit code, or -1 when the shell did not exit normally; `err` is all that the run
// wrote to standard error.
struct Outcome {
  int status;
  std::string err;
};

// vesko-auto with `args`, started in `startIn` (the test's own folder when empty).
Outcome RunAuto(const std::string& args, const fs::path& errFile, const fs::path& startIn = {}) {
  // The shell resolves the redirection after the `cd`, so with `startIn` set a relative `errFile`
  // would land in that folder. `&&` keeps the program from running in the wrong place if the
  // change of folder fails.
  const std::string cd = startIn.empty() ? "" : "cd '" + startIn.string() + "' && ";
  // `args` goes to the shell as it stands, so callers put single quotes around paths. The quotes
  // also keep the shell from expanding a pattern such as '*.wav', which then reaches vesko-auto
  // itself. `2>` empties the file first, so one err.txt can serve many runs.
  const std::string cmd = cd + VESKO_AUTO_PATH + " " + args + " 2> '" + errFile.string() + "'";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadText(errFile)};
}

test::TapeBlock Block(std::vector<std::uint8_t> bytes) {
  test::TapeBlock b;
  b.bytes = std::move(bytes);
  b.leaderPeriods = 800;
  return b;
}

// Each test gets a fresh fixture and with it a temporary folder of its own, so fixed names such as
// tape.wav and err.txt do not clash between tests.
class Cli : public ::testing::Test {
 protected:
  // Two programs, a damaged one between them, and two with one name.
  std::string WriteTape() {
    test::Tape tape;
    tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};  // speed 2, short layout, turbo
    tape.channels = 2;
    std::vector<std::uint8_t> bad = test::DataBlockBytes(0xFF, std::vector<std::uint8_t>(40, 7));
    // One flipped bit leaves the block at its full length, so its 40 data bytes can still be read
    // and only the check sum is wrong. The shelf test relies on this when it expects a 40-byte
    // DAMAGED.dat.
    test::FlipBit(bad, 100);
    // Header and data blocks alternate, and each header gives the length of the data after it: 16,
    // 40, 3 and 3. The names exercise file naming: "FIRST ONE" becomes FIRST_ON, with the space
    // replaced and the ninth character cut, and the second TWIN becomes TWIN2. The header of
    // DAMAGED is intact, so only its data block fails.
    const std::vector<std::vector<std::uint8_t>> blocks = {
        test::HeaderBlockBytes(0, 3, "FIRST ONE", true, 0x2000, 16, 0x2000),
        test::DataBlockBytes(0xFF, std::vector<std::uint8_t>(16, 0xA5)),
        test::HeaderBlockBytes(0, 2, "DAMAGED", true, 0, 40, 0),
        bad,
        test::HeaderBlockBytes(0, 2, "TWIN", true, 0, 3, 0),
        test::DataBlockBytes(0xFF, {1, 2, 3}),
        test::HeaderBlockBytes(0, 2, "TWIN", true, 0, 3, 0),
        test::DataBlockBytes(0xFF, {4, 5, 6}),
    };
    for (const auto& b : blocks) tape.blocks.push_back(Block(b));
    // The file name matters: in a shelf run this recording's output goes into a subdirectory
    // called `tape`.
    const std::string path = (dir.path() / "tape.wav").string();
    test::WriteTapeWav(path, tape);
    return path;
  }

  test::TempDir dir;
};

TEST_F(Cli, SameFilesAndReportAsTheWindowsRun) {
  const std::string tape = WriteTape();
  const fs::path byWindow = dir.path() / "window";
  const fs::path byCli = dir.path() / "cli";
  const auto errors = test::RunAutomatInWindow(tape, byWindow, [](test::FakeWindow& w) {
    // These two fields stand for --speed and --recorder. The command line below passes a small
    // `t`, so equal results also show that the letter's case makes no difference.
    w.SetText(Control::Edit6, "2");
    w.SetText(Control::Edit8, "T");
  });
  ASSERT_TRUE(errors.empty());

  const Outcome run = RunAuto("--speed 2 --recorder t --output-dir '" + byCli.string() + "' '" + tape + "'",
                          dir.path() / "err.txt");
  EXPECT_EQ(run.status, 0) << run.err;
  // Saved are FIRST ONE and both TWINs; the failed block is the data of DAMAGED. A damaged block
  // alone does not make the status nonzero.
  EXPECT_EQ(run.err, "vesko-auto: 3 programs saved, 1 block failed\n");

  const auto windowFiles = FolderContents(byWindow);
  // The maps hold whole contents, report included, so the report must read the same although the
  // two output folders have different paths.
  EXPECT_EQ(FolderContents(byCli), windowFiles);
  // All these names must be there except DAMAGED.dat, since this run does not ask to keep damaged
  // programs. Without this check, two runs wrong in the same way would pass the comparison above.
  for (const char* name : {"FIRST_ON.xex", "DAMAGED.dat", "TWIN.dat", "TWIN2.dat", "vesko_report.txt"})
    EXPECT_EQ(windowFiles.contains(name), std::string(name) != "DAMAGED.dat") << name;
}

TEST_F(Cli, CommandLineErrors) {
  const std::string tape = WriteTape();
  fs::create_directory(dir.path() / "out");
  std::ofstream(dir.path() / "plain") << "x";
  struct Row {
    std::string args;
    int status;
    std::string err;  // the whole of standard error; "*" ends a prefix
  } rows[] = {
      {"", 2, "vesko-auto: no recording given (see vesko-auto --help)\n"},
      {"--bogus " + tape, 2, "vesko-auto: unknown option --bogus (see vesko-auto --help)\n"},
      {"--method diagonal " + tape, 2, "vesko-auto: --method takes rise, fall or max, not 'diagonal' (see vesko-auto --help)\n"},
      {tape + " " + tape, 2, "vesko-auto: recording given twice: " + tape + " (see vesko-auto --help)\n"},
      {"--speed", 2, "vesko-auto: --speed needs a value (see vesko-auto --help)\n"},
      {"--output-dir '" + dir.File("new") + "' '" + dir.File("missing.wav") + "'", 1,
       "vesko-auto: Nelze otevrit soubor! " + dir.File("missing.wav") + ": soubor neexistuje\n"},
      {"--output-dir '" + dir.File("new") + "' '" + dir.File("out") + "'", 1,
       "vesko-auto: Nelze otevrit soubor! " + dir.File("out") + ": je to slozka, ne soubor\n"},
      {"--output-dir '" + dir.File("plain") + "/sub' " + tape, 1,
       "vesko-auto: cannot use output directory " + dir.File("plain") + "/sub: Not a directory\n"},
      {"--channel middle " + tape, 2, "vesko-auto: --channel takes first or last, not 'middle' (see vesko-auto --help)\n"},
      {"--format Q --output-dir '" + dir.File("new") + "' " + tape, 1,
       "vesko-auto: Kurna jen jedno spravne pismeno pro Typ formatu\n"},
      {"--from -5 --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --from takes a frame of the recording, not '-5' (see vesko-auto --help)\n"},
      {"--from 5abc --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --from takes a frame of the recording, not '5abc' (see vesko-auto --help)\n"},
      {"--from 1e3 --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --from takes a frame of the recording, not '1e3' (see vesko-auto --help)\n"},
      {"--from '' --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --from takes a frame of the recording, not '' (see vesko-auto --help)\n"},
      {"--from ' 5' --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --from takes a frame of the recording, not ' 5' (see vesko-auto --help)\n"},
      {"--from 2147483648 --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --from takes a frame of the recording, not '2147483648' (see vesko-auto --help)\n"},
      {"--from 2147483647 --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --from 2147483647 lies past the recording's last frame *"},

      {"--from 99999999 --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --from 99999999 lies past the recording's last frame *"},
      {"--min-pulse z --output-dir '" + dir.File("new") + "' " + tape, 1,
       "vesko-auto: 'z' is not a valid integer value.\n"},
      {"--min-pulse x --output-dir '" + dir.File("out") + "' " + tape, 1,
       "vesko-auto: 'x' is not a valid integer value.\n"},
      {"--speed 11 --output-dir '" + dir.File("out") + "' " + tape, 1, "vesko-auto: Range check error.\n"},
      {"--hysteresis --threshold 1e3 --output-dir '" + dir.File("out") + "' " + tape, 1,
       "vesko-auto: '1e3' is not a valid integer value.\n"},
      {"-j 0 --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --jobs takes a whole number from 1 up, not '0' (see vesko-auto --help)\n"},
      {"--jobs two --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --jobs takes a whole number from 1 up, not 'two' (see vesko-auto --help)\n"},
      {"--threads 0 --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --threads takes 1 or 2, not '0' (see vesko-auto --help)\n"},
      {"--threads 3 --output-dir '" + dir.File("new") + "' " + tape, 2,
       "vesko-auto: --threads takes 1 or 2, not '3' (see vesko-auto --help)\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    const Outcome run = RunAuto(r.args, dir.path() / "err.txt");
    EXPECT_EQ(run.status, r.status);
    if (r.err.back() == '*')
      EXPECT_EQ(run.err.rfind(r.err.substr(0, r.err.size() - 1), 0), 0u) << run.err;
    else
      EXPECT_EQ(run.err, r.err);
    // A run that cannot start creates nothing and leaves the earlier report.
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "vesko_report.txt"));
  }
}

// No descriptor left for a save: every program is counted as not saved, with the
// system's reason in the report, and the exit status says so.
TEST_F(Cli, SavesThatFailGiveTheirOwnExitStatus) {
  const std::string tape = WriteTape();
  const fs::path out = dir.path() / "out";
  fs::create_directory(out);
  const std::string err = dir.File("err.txt");
  // The fewest descriptors with which the run starts: standard input, output and error,
  // the recording, the folder's lock, the report, and whatever the build's runtime and
  // the test's own runner hold.
  int status = 0;
  for (rlim_t limit = 4; limit < 32; ++limit) {
    // Unwritten stdio output would otherwise be copied into the child and could be printed twice.
    std::fflush(nullptr);
    // A child of its own is needed because the descriptor limit set below applies to the whole
    // process; it stays in force across `execl`, while the test keeps its own limit.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Done before the limit is lowered, while a descriptor can still be had. Mode "w" empties
      // the file on each attempt, so the text checked later comes from the last one only. Status
      // 126 is not among those the loop passes over, so a failure here ends the search and fails
      // the test.
      if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
      // Descriptor numbers must stay below the limit, so 4 allows 0 to 3. The hard limit is
      // lowered too, which keeps an unprivileged program from raising the soft one again.
      const rlimit r{limit, limit};
      ::setrlimit(RLIMIT_NOFILE, &r);
      ::execl(VESKO_AUTO_PATH, VESKO_AUTO_PATH, "--speed", "2", "--recorder", "T", "--output-dir", out.c_str(),
              tape.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::waitpid(pid, &status, 0);
    // Below it the loader, the open or the report fails (1, 127): the run never started.
    if (WIFEXITED(status) && WEXITSTATUS(status) != 1 && WEXITSTATUS(status) != 127) break;
  }
  // If no limit up to 31 let the run start, `status` still holds the last attempt's result and the
  // check for 3 fails.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << ReadText(err);
  // The damaged block is counted apart from the three programs that decoded but could not be
  // written.
  EXPECT_EQ(ReadText(err), "vesko-auto: 0 programs saved, 1 block failed, 3 programs not saved\n");
  const std::string report = ReadText(out / "vesko_report.txt");
  // The report can still take these lines because it was opened before the saves used up the
  // descriptors. Its lines end in CR LF.
  EXPECT_NE(report.find("Nelze zapsat soubor FIRST_ON.xex: Too many open files\r\nProgram neulozen: FIRST_ON\r\n"),
            std::string::npos)
      << report;
  // The report and the block map, nothing of a program.
  EXPECT_EQ(FolderContents(out).size(), 2u);
}

// A recording whose file ends before its header says is read to where it ends; the run
// then says so, naming the recording, and fails. One frame short is enough.
TEST_F(Cli, ARecordingThatEndsEarlyIsReadAndFails) {
  const std::string tape = WriteTape();
  const auto size = fs::file_size(tape);
  const std::int64_t frames = static_cast<std::int64_t>(size - 44) / 4;
  fs::resize_file(tape, size - 4);  // 16-bit stereo
  const Outcome run = RunAuto("--speed 2 --recorder T --output-dir '" + dir.File("out") + "' '" + tape + "'",
                              dir.path() / "err.txt");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "vesko-auto: 3 programs saved, 1 block failed\nvesko-auto: " + tape +
                         ": Nahravka konci predcasne na snimku " + std::to_string(frames - 1) +
                         ", jeji hlavicka slibuje " + std::to_string(frames) + " snimku\n");
}

// A shelf: every recording into its own subdirectory, one line each and a total at the
// end; one that cannot be read makes the exit status 1 and the others are run all the same.
TEST_F(Cli, SeveralRecordingsInOneRun) {
  const std::string tape = WriteTape();
  fs::copy_file(tape, dir.path() / "second.wav");
  // Matches the pattern below but has no valid WAV content, so it counts among the 3 recordings
  // and not among the 2 read.
  std::ofstream(dir.path() / "broken.wav") << "not a recording";
  const fs::path out = dir.path() / "shelf";
  const Outcome run = RunAuto("--speed 2 --recorder T --keep-damaged --output-dir '" + out.string() + "' '" +
                                  dir.File("*.wav") + "'",
                              dir.path() / "err.txt");
  EXPECT_EQ(run.status, 1) << run.err;
  // DAMAGED appears in two counts: its block failed, and the program was kept because of
  // --keep-damaged. The total line doubles each number for the two readable recordings.
  const std::string counts = "3 programs saved, 1 kept damaged, 1 block failed";
  const std::string summary = "vesko-auto: shelf of 3 recordings into " + out.string() +
                              ":\n  broken.wav: could not be read\n  second.wav: " + counts + "\n  tape.wav: " + counts +
                              "\n  total: 2 of 3 recordings read, 6 programs saved, 2 kept damaged, 2 blocks failed\n";
  // Only the end of standard error is compared, as other output may come before the summary. This
  // assertion must come first: with a shorter text the subtraction below would wrap around and
  // `substr` would throw.
  ASSERT_GE(run.err.size(), summary.size()) << run.err;
  EXPECT_EQ(run.err.substr(run.err.size() - summary.size()), summary) << run.err;
  for (const char* sub : {"tape", "second"}) {
    SCOPED_TRACE(sub);
    const auto files = FolderContents(out / sub);
    for (const char* name : {"FIRST_ON.xex", "TWIN2.dat", "vesko_report.txt", "vesko_bloky.csv"})
      EXPECT_TRUE(files.contains(name)) << name;
    EXPECT_EQ(FolderContents(out / sub / "poskozene").size(), 2u);
    EXPECT_EQ(ReadText(out / sub / "poskozene" / "DAMAGED.dat").size(), 40u);  // a check sum error: all read
  }
  // An unreadable recording must not leave a report that looks like a finished run.
  EXPECT_FALSE(fs::exists(out / "broken" / "vesko_report.txt"));

  // Only good recordings: 0.
  fs::remove(dir.path() / "broken.wav");
  // The recordings are listed by name here instead of by pattern. Each still has its damaged
  // block, which leaves the status at 0.
  EXPECT_EQ(RunAuto("--speed 2 --recorder T --output-dir '" + dir.File("again") + "' '" + tape + "' '" +
                        dir.File("second.wav") + "'",
                    dir.path() / "err.txt")
                .status,
            0);
}

// A recording that holds signal and gives no block is not one read whole: vesko-auto
// says so, with what to try, and exits with 1, alone or on a shelf, where its line and the
// total say it too. A recording of digital silence has nothing to find: 0.
TEST_F(Cli, NoBlockFoundInSignalIsNoSuccess) {
  test::Tape hiss;
  hiss.leadingSilence = 1.0;
  hiss.wear.hiss = 0.1;
  test::WriteTapeWav(dir.File("hiss.wav"), hiss);
  test::Tape silence;
  silence.leadingSilence = 1.0;
  test::WriteTapeWav(dir.File("silence.wav"), silence);
  const std::string tape = WriteTape();
  struct Row {
    std::string args;
    int status;
    std::string err;
  } rows[] = {
      {"'" + dir.File("hiss.wav") + "'", 1,
       "vesko-auto: no block found in 1.0 s of signal; try --rescue, --method fall\n"},
      {"--rescue --speed 2 --method fall '" + dir.File("hiss.wav") + "'", 1,
       "vesko-auto: no block found in 1.0 s of signal; try --speed A, --method rise\n"},
      {"'" + dir.File("silence.wav") + "'", 0, "vesko-auto: 0 programs saved, 0 blocks failed\n"},
  };
  int index = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    const Outcome run = RunAuto("--output-dir '" + dir.File("one" + std::to_string(index++)) + "' " + r.args,
                                dir.path() / "err.txt");
    EXPECT_EQ(run.status, r.status);
    EXPECT_EQ(run.err, r.err);
  }
  const fs::path out = dir.path() / "shelf";
  const Outcome shelf = RunAuto("--speed 2 --recorder T --output-dir '" + out.string() + "' '" + dir.File("hiss.wav") +
                                    "' '" + dir.File("silence.wav") + "' '" + tape + "'",
                                dir.path() / "err.txt");
  EXPECT_EQ(shelf.status, 1) << shelf.err;
  const std::string summary =
      "vesko-auto: shelf of 3 recordings into " + out.string() +
      ":\n  hiss.wav: no block found in 1.0 s of signal; try --rescue, --speed A, --method fall"
      "\n  silence.wav: 0 programs saved, 0 blocks failed\n  tape.wav: 3 programs saved, 1 block failed"
      "\n  total: 3 of 3 recordings read, 1 with no block found, 3 programs saved, 1 block failed\n";
  ASSERT_GE(shelf.err.size(), summary.size()) << shelf.err;
  EXPECT_EQ(shelf.err.substr(shelf.err.size() - summary.size()), summary) << shelf.err;
}

// What would make one recording's files go over another's is refused before anything runs.
TEST_F(Cli, AShelfThatWouldOverwriteIsRefused) {
  const std::string tape = WriteTape();
  fs::create_directory(dir.path() / "other");
  // Same file name in another folder: a different recording, but its subdirectory would also be
  // called `tape`.
  fs::copy_file(tape, dir.path() / "other" / "tape.wav");
  const std::string out = "--output-dir '" + dir.File("new") + "' ";
  // `err` is the middle of the message; the loop adds the program name and the help hint. The
  // second row spells one file in two ways, so duplicates must be found by the file meant and not
  // by the text typed, while the message repeats the path as typed.
  struct Row {
    std::string args, err;
  } rows[] = {
      {out + "'" + dir.File("*.flac") + "'", "no recording matches '" + dir.File("*.flac") + "'"},
      {out + "'" + tape + "' '" + dir.File("other/../tape.wav") + "'",
       "recording given twice: " + dir.File("other/../tape.wav")},
      {out + "'" + tape + "' '" + dir.File("other/tape.wav") + "'",
       "recordings " + tape + " and " + dir.File("other/tape.wav") + " would both go into " + dir.File("new") + "/tape"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    const Outcome run = RunAuto(r.args, dir.path() / "err.txt");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "vesko-auto: " + r.err + " (see vesko-auto --help)\n");
    EXPECT_FALSE(fs::exists(dir.path() / "new"));
  }
}

// The conditioning switches stand for the window's check boxes.
TEST_F(Cli, ConditioningAsInTheWindow) {
  test::Tape tape;
  tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};
  // An offset, hum and a 3 kHz band limit give the conditioning steps something to work on.
  tape.wear.dcOffset = 0.2;
  tape.wear.humAmplitude = 0.15;
  tape.wear.bandLimitHz = 3000;
  tape.blocks.push_back(Block(test::HeaderBlockBytes(0, 2, "WORN", true, 0, 8, 0)));
  tape.blocks.push_back(Block(test::DataBlockBytes(0xFF, {1, 2, 3, 4, 5, 6, 7, 8})));
  const std::string path = dir.File("worn.wav");
  test::WriteTapeWav(path, tape);
  const fs::path byWindow = dir.path() / "window";
  test::RunAutomatInWindow(path, byWindow, [](test::FakeWindow& w) {
    w.SetText(Control::Edit6, "2");
    w.SetText(Control::Edit8, "T");
    // The three boxes correspond to --dc-blocker, --noise-filter and --hysteresis below, and
    // Edit13 to --threshold.
    for (Control box : {Control::CheckBox1, Control::CheckBox2, Control::CheckBox3}) w.SetChecked(box, true);
    w.SetText(Control::Edit13, "1500");
  });
  const fs::path byCli = dir.path() / "cli";
  const Outcome run = RunAuto("--speed 2 --recorder T --dc-blocker --noise-filter --hysteresis --threshold 1500 "
                              "--output-dir '" + byCli.string() + "' '" + path + "'",
                              dir.path() / "err.txt");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(FolderContents(byCli), FolderContents(byWindow));
  // Equal folders alone would also result if both runs had failed to decode the tape, so the
  // program itself must be there.
  EXPECT_TRUE(fs::exists(byCli / "WORN.dat"));
}

// The folder the program was started in gets nothing: the window's saves and run and
// vesko-auto's run of one recording and of a shelf write only into their output folders,
// while paths typed relative to where the program was started keep naming what they
// named there, and a folder typed into the name field lies inside the output folder.
TEST_F(Cli, NothingGoesIntoTheFolderItWasStartedIn) {
  // `started` and `tapes` lie side by side, so "../tapes/side1.wav" is right only when resolved
  // from `started`.
  const fs::path started = dir.path() / "started";
  const fs::path tapes = dir.path() / "tapes";
  fs::create_directories(started);
  // `sub` exists in `tapes` but not in `started`; the name "sub/GAME" typed later is expected to
  // land here.
  fs::create_directories(tapes / "sub");
  fs::rename(WriteTape(), tapes / "side1.wav");
  fs::copy_file(tapes / "side1.wav", tapes / "side2.wav");

  // The window, in a process of its own started there.
  std::fflush(nullptr);
  // The working directory belongs to the whole process, so the change is made in a child and the
  // test's own stays as it was. The child leaves through `_exit`, which keeps the fixture's
  // destructors from running there as well.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(started.c_str()) != 0) ::_exit(2);
    auto s = std::make_unique<DecoderSession>();
    test::FakeWindow w;
    FormActivate(*s, w);
    w.SetText(Control::Edit6, "2");
    w.SetText(Control::Edit8, "T");
    w.SetChecked(Control::CheckBox5, true);
    // Queued before the handlers run, so that the open dialog has an answer: a path relative to
    // the folder the process started in.
    w.dialogAnswers.push_back("../tapes/side1.wav");
    RunHandler(w, [&] { Button1Click(*s, w); });
    RunHandler(w, [&] { Button2Click(*s, w); });
    RunHandler(w, [&] { Button5Click(*s, w); });
    w.SetText(Control::Edit1, "sub/GAME");
    RunHandler(w, [&] { Button3Click(*s, w); });
    RunHandler(w, [&] { Button4Click(*s, w); });
    w.SetText(Control::Edit7, "0");
    RunHandler(w, [&] { Button7Click(*s, w); });
    RunHandler(w, [&] { Button6Click(*s, w); });
    ::_exit(w.errors.empty() ? 0 : 1);
  }
  // If `waitpid` fails, -1 remains, which does not count as a normal exit, so the assertion below
  // catches it.
  int status = -1;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // 2 means the child could not enter `started`, 1 that the window reported errors.
  EXPECT_EQ(WEXITSTATUS(status), 0);

  const std::string options = "--speed 2 --recorder t --keep-damaged ";
  const Outcome one = RunAuto(options + "--output-dir ../one ../tapes/side1.wav", dir.path() / "err.txt", started);
  EXPECT_EQ(one.status, 0) << one.err;
  // Two recordings make this a shelf, with subdirectories side1 and side2, whereas the single
  // recording above writes straight into ../one.
  const Outcome shelf = RunAuto(options + "--output-dir ../shelf ../tapes/side1.wav ../tapes/side2.wav",
                                dir.path() / "err.txt", started);
  EXPECT_EQ(shelf.status, 0) << shelf.err;

  // Checked after the window and both command-line runs, so a stray file from any of them is
  // caught.
  EXPECT_TRUE(fs::is_empty(started));
  // Three files for each of the three good programs, two for the damaged one, the report and the
  // block map: 13 in all. The comparisons are exact, so an extra file fails as much as a missing
  // one.
  const std::set<std::string> run = {"FIRST_ON.xex", "FIRST_ON.hlv", "FIRST_ON.dat", "TWIN.xex", "TWIN.hlv",
                                     "TWIN.dat", "TWIN2.xex", "TWIN2.hlv", "TWIN2.dat", "poskozene/DAMAGED.hlv",
                                     "poskozene/DAMAGED.dat", "vesko_report.txt", "vesko_bloky.csv"};
  // The window writes beside the recording, so `tapes` holds the run's files together with the two
  // recordings and the program saved by hand as sub/GAME.
  std::set<std::string> beside = run;
  beside.insert({"side1.wav", "side2.wav", "sub/GAME.xex", "sub/GAME.hlv", "sub/GAME.dat"});
  EXPECT_EQ(FilesBelow(tapes), beside);
  EXPECT_EQ(FilesBelow(dir.path() / "one"), run);
  EXPECT_EQ(FilesBelow(dir.path() / "shelf" / "side1"), run);
  EXPECT_EQ(FilesBelow(dir.path() / "shelf" / "side2"), run);
}

// Behind `--` every word is a recording, one whose name begins with "-" too; before it
// such a word is an unknown option.
TEST_F(Cli, RecordingsAfterTheEndOfOptions) {
  fs::rename(WriteTape(), dir.path() / "-x.wav");
  const Outcome plain = RunAuto("--output-dir out -x.wav", dir.path() / "err.txt", dir.path());
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.err, "vesko-auto: unknown option -x.wav (see vesko-auto --help)\n");
  const Outcome run = RunAuto("--speed 2 --recorder T --output-dir out -- -x.wav", dir.path() / "err.txt", dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(fs::exists(dir.path() / "out" / "FIRST_ON.xex"));
}

// Names go to the terminal with their control characters shown as \xHH (UTF-8's C1
// controls too), never raw; other bytes above 127 stay as they are.
TEST_F(Cli, ControlCharactersInNamesAreEscaped) {
  struct Row {
    std::string name, shown;
  } rows[] = {
      {"a\x1b]0;title\x07" "b.wav", "a\\x1B]0;title\\x07b.wav"},
      {"line\nvesko-auto: 9 programs saved.wav", "line\\x0Avesko-auto: 9 programs saved.wav"},
      {"del\x7f.wav", "del\\x7F.wav"},
      {"csi\xc2\x9b" "2J.wav", "csi\\xC2\\x9B2J.wav"},
      {"strana \xc4\x8d.wav", "strana \xc4\x8d.wav"},
      {"tab\t~.wav", "tab\\x09~.wav"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.shown);
    const Outcome run = RunAuto("--output-dir out '" + r.name + "'", dir.path() / "err.txt", dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "vesko-auto: Nelze otevrit soubor! " + dir.File(r.shown) + ": soubor neexistuje\n");
  }
}

// The help is made from the table the command line is read by: every option is in its
// usage line and has a line of its own.
TEST_F(Cli, TheHelpNamesEveryOption) {
  const Outcome help = RunAuto("--help > '" + dir.File("out.txt") + "'", dir.path() / "err.txt");
  EXPECT_EQ(help.status, 0);
  const std::string text = ReadText(dir.path() / "out.txt");
  const std::string usage = text.substr(0, text.find("\n\n"));
  for (const char* option : {"--speed TEXT", "--recorder TEXT", "--format TEXT", "--min-pulse TEXT",
                             "--half-period-repair", "--two-period-repair", "--method rise|fall|max",
                             "--channel first|last", "--dc-blocker", "--noise-filter", "--hysteresis",
                             "--threshold N|A", "--rescue", "--keep-damaged", "--from FRAME", "--output-dir DIR",
                             "--threads 1|2", "--quiet"}) {
    SCOPED_TRACE(option);
    EXPECT_NE(usage.find(std::string("[") + option + "]"), std::string::npos) << usage;
    EXPECT_NE(text.find(std::string("\n  ") + option + " "), std::string::npos) << text;
  }
  EXPECT_NE(usage.find(" RECORDING..."), std::string::npos) << usage;
  EXPECT_NE(usage.find("[--jobs N]"), std::string::npos) << usage;
  EXPECT_NE(text.find("\n  -j,--jobs N "), std::string::npos) << text;
  EXPECT_NE(text.find("\n  -h,--help "), std::string::npos) << text;
  EXPECT_NE(text.find("\n  --version "), std::string::npos) << text;
}

// A silent 16-bit mono recording of `frames` frames, sparse: it costs no disk, and its
// run takes a while.
void WriteSilence(const fs::path& path, std::int64_t frames) {
  test::WavFields f;
  f.dataSize = static_cast<std::uint32_t>(2 * frames);
  f.riffSize = static_cast<std::uint32_t>(36 + 2 * frames);
  test::WriteBytes(path.string(), test::CanonicalWav(f, {}));
  fs::resize_file(path, static_cast<std::uintmax_t>(44 + 2 * frames));
}

// Waits until `file` is there (a run has started), at most `seconds`.
bool AppearsWithin(const fs::path& file, double seconds) {
  for (int i = 0; i < seconds * 1000; ++i) {
    if (fs::exists(file)) return true;
    ::usleep(1000);
  }
  return false;
}

// Every file below `dir`, by its path from there, with its bytes.
std::map<std::string, std::string> TreeOf(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : FilesBelow(dir)) files[name] = ReadText(dir / name);
  return files;
}

// Recordings read side by side, and each read ahead or not, print, write and end as when
// read one after another: the same standard error byte for byte, in the command's order,
// the same files, reports and maps, the same exit status. The first recording takes longest, so that with several
// threads the others are done before it; one cannot be read, one finds nothing (1), the
// others read whole (0).
TEST_F(Cli, AShelfReadSideBySideIsTheShelfReadInTurn) {
  const std::string tape = WriteTape();
  WriteSilence(dir.path() / "a_long.wav", 50'000'000);
  for (const char* copy : {"c.wav", "d.wav", "e.wav"}) fs::copy_file(tape, dir.path() / copy);
  std::ofstream(dir.path() / "broken.wav") << "not a recording";
  test::Tape hiss;
  hiss.leadingSilence = 1.0;
  hiss.wear.hiss = 0.1;
  test::WriteTapeWav(dir.File("hiss.wav"), hiss);
  const std::string shelf = "'" + dir.File("a_long.wav") + "' '" + dir.File("broken.wav") + "' '" + dir.File("c.wav") +
                            "' '" + dir.File("hiss.wav") + "' '" + dir.File("d.wav") + "' '" + dir.File("e.wav") + "' '" +
                            tape + "'";
  const fs::path out = dir.path() / "out";
  struct Run {
    Outcome outcome;
    std::map<std::string, std::string> files;
  };
  const auto run = [&](const std::string& jobs) {
    fs::remove_all(out);
    Run r{RunAuto(jobs + " --speed 2 --recorder T --keep-damaged --output-dir '" + out.string() + "' " + shelf,
                  dir.path() / "err.txt"),
          {}};
    r.files = TreeOf(out);
    return r;
  };
  const Run inTurn = run("-j 1");
  EXPECT_EQ(inTurn.outcome.status, 1) << inTurn.outcome.err;
  EXPECT_NE(inTurn.outcome.err.find("\n  hiss.wav: no block found in 1.0 s of signal"), std::string::npos)
      << inTurn.outcome.err;
  EXPECT_NE(inTurn.outcome.err.find("\n  total: 6 of 7 recordings read, 1 with no block found, 12 programs saved"),
            std::string::npos)
      << inTurn.outcome.err;
  for (const char* name : {"a_long/vesko_report.txt", "hiss/vesko_bloky.csv", "tape/poskozene/DAMAGED.dat",
                           "e/TWIN2.dat", "c/vesko_bloky.csv"})
    EXPECT_TRUE(inTurn.files.contains(name)) << name;
  // On one thread each and read ahead, whatever the cores.
  for (const char* jobs : {"-j 4", "--jobs 7", "", "-j 1 --threads 1", "-j 1 --threads 2", "-j 4 --threads 1"}) {
    SCOPED_TRACE(jobs);
    const Run sideBySide = run(jobs);
    EXPECT_EQ(sideBySide.outcome.status, inTurn.outcome.status);
    EXPECT_EQ(sideBySide.outcome.err, inTurn.outcome.err);
    EXPECT_EQ(sideBySide.files, inTurn.files);
  }
}

// A signal while the run goes stops it at the next frame window with 128 + the signal,
// the report saying where to go on; in a shelf the recording's line says so.
TEST_F(Cli, ASignalStopsTheRunWithItsStatus) {
  const fs::path silence = dir.path() / "long.wav";
  WriteSilence(silence, 300'000'000);
  const std::string tape = WriteTape();
  struct Row {
    int signal, status;
    bool shelf;
  } rows[] = {{SIGINT, 130, false}, {SIGTERM, 143, false}, {SIGHUP, 129, false}, {SIGTERM, 143, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.signal) + (r.shelf ? " shelf" : ""));
    const fs::path out = dir.path() / "out";
    fs::remove_all(out);
    const std::string err = dir.File("err.txt");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
      if (r.shelf)
        ::execl(VESKO_AUTO_PATH, VESKO_AUTO_PATH, "--speed", "2", "--recorder", "T", "--output-dir", out.c_str(),
                tape.c_str(), silence.c_str(), static_cast<char*>(nullptr));
      else
        ::execl(VESKO_AUTO_PATH, VESKO_AUTO_PATH, "--output-dir", out.c_str(), silence.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const fs::path report = r.shelf ? out / "long" / kReportFileName : out / kReportFileName;
    const bool started = AppearsWithin(report, 20);
    ::kill(pid, r.signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFEXITED(status)) << ReadText(err);
    EXPECT_EQ(WEXITSTATUS(status), r.status) << ReadText(err);
    const auto lines = test::TextLines(ReadText(report));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind(kStoppedText, 0), 0u) << lines.back();
    const std::string frame = lines.back().substr(std::string(kStoppedText).size());
    if (r.shelf) {
      EXPECT_NE(ReadText(err).find("\n  long.wav: stopped by SIGTERM at frame " + frame + ": 0 programs saved, 0 blocks failed\n"),
                std::string::npos)
          << ReadText(err);
    }
  }
}

// Everything vesko-auto with `args` writes to a terminal of 200 columns, to its end.
std::string OnATerminal(const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 200;
  int terminal = -1;
  std::fflush(nullptr);
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    ::execv(VESKO_AUTO_PATH, argv.data());
    ::_exit(127);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(terminal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// On a terminal, a line for each recording being read shows where it stands and is gone
// at the end, before the shelf's lines; --quiet shows none. (Elsewhere, standard error
// holds nothing of it: every test above reads it whole.)
TEST_F(Cli, OnATerminalEachRecordingBeingReadHasALine) {
  WriteSilence(dir.path() / "long.wav", 300'000'000);  // 1:53:22 at 44.1 kHz
  const std::string tape = WriteTape();
  const std::vector<std::string> args = {VESKO_AUTO_PATH, "-j", "2", "--speed", "2", "--recorder", "T",
                                         "--output-dir", dir.File("out"), tape, dir.File("long.wav")};
  const std::string shown = OnATerminal(args);
  const std::string line = "long.wav: 0 %, 0:00 of 1:53:22, 0 programs saved, 0 blocks failed";
  const std::size_t drawn = shown.rfind(line);
  ASSERT_NE(drawn, std::string::npos) << shown;
  const std::size_t erased = shown.rfind("\r\033[K");
  ASSERT_NE(erased, std::string::npos) << shown;
  EXPECT_GT(erased, drawn) << shown;
  const std::string after = shown.substr(erased + 4);
  EXPECT_EQ(after.rfind("vesko-auto: long.wav: 0 programs saved, 0 blocks failed\r\nvesko-auto: shelf of 2", 0), 0u)
      << after;
  EXPECT_EQ(after.find('%'), std::string::npos) << after;
  EXPECT_NE(shown.find("vesko-auto: tape.wav: 3 programs saved, 1 block failed\r\n"), std::string::npos) << shown;

  fs::remove_all(dir.path() / "out");
  std::vector<std::string> quiet = args;
  quiet.insert(quiet.begin() + 1, "--quiet");
  const std::string plain = OnATerminal(quiet);
  EXPECT_EQ(plain.find('\033'), std::string::npos) << plain;
  EXPECT_EQ(plain.find('%'), std::string::npos) << plain;
  EXPECT_NE(plain.find("\r\n  total: 2 of 2 recordings read"), std::string::npos) << plain;
}

// A signal during a shelf read side by side stops every recording being read, each as a
// run alone stops, with 128 + the signal; none is started after it.
TEST_F(Cli, ASignalStopsEveryRecordingBeingRead) {
  for (const char* name : {"long1.wav", "long2.wav", "long3.wav"}) WriteSilence(dir.path() / name, 300'000'000);
  const std::string tape = WriteTape();
  struct Row {
    int signal, status;
    std::string jobs;
    std::vector<std::string> recordings;
    std::vector<std::string> stopped;  // read when the signal comes
    std::vector<std::string> notRun;
  } rows[] = {
      {SIGTERM, 143, "3", {"tape", "long1", "long2"}, {"long1", "long2"}, {}},
      {SIGINT, 130, "2", {"long1", "long2", "long3"}, {"long1", "long2"}, {"long3"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.jobs);
    const fs::path out = dir.path() / "out";
    fs::remove_all(out);
    const std::string err = dir.File("err.txt");
    std::vector<std::string> args = {VESKO_AUTO_PATH, "-j", r.jobs, "--speed", "2", "--recorder", "T",
                                     "--output-dir", out.string()};
    for (const std::string& name : r.recordings) args.push_back(dir.File(name + ".wav"));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
      ::execv(VESKO_AUTO_PATH, argv.data());
      ::_exit(127);
    }
    bool started = true;
    for (const std::string& name : r.stopped) started = AppearsWithin(out / name / kReportFileName, 20) && started;
    ::kill(pid, r.signal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFEXITED(status)) << ReadText(err);
    EXPECT_EQ(WEXITSTATUS(status), r.status) << ReadText(err);
    const std::string said = ReadText(err);
    for (const std::string& name : r.stopped) {
      SCOPED_TRACE(name);
      const auto lines = test::TextLines(ReadText(out / name / kReportFileName));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().rfind(kStoppedText, 0), 0u) << lines.back();
      const std::string frame = lines.back().substr(std::string(kStoppedText).size());
      EXPECT_NE(said.find("\n  " + name + ".wav: stopped by " + (r.signal == SIGINT ? "SIGINT" : "SIGTERM") +
                          " at frame " + frame + ": 0 programs saved, 0 blocks failed\n"),
                std::string::npos)
          << said;
    }
    for (const std::string& name : r.notRun) {
      EXPECT_NE(said.find("\n  " + name + ".wav: not run\n"), std::string::npos) << said;
      EXPECT_FALSE(fs::exists(out / name));
    }
  }
}

// A shelf under a pipe closed early: the output ends, the shelf is finished, and the
// exit status says that output was lost. The second recording takes a while, whatever
// the threads: the first one's line is said long before the rest, by when the pipe has
// closed.
TEST_F(Cli, AShelfUnderAPipeClosedEarlyIsFinished) {
  const std::string tape = WriteTape();
  for (const char* name : {"b.wav", "c.wav"}) fs::copy_file(tape, dir.path() / name);
  WriteSilence(dir.path() / "long.wav", 50'000'000);
  const fs::path out = dir.path() / "out";
  const std::string cmd = std::string("bash -c \"'") + VESKO_AUTO_PATH + "' --speed 2 --recorder T --output-dir '" +
                          out.string() + "' '" + tape + "' '" + dir.File("long.wav") + "' '" + dir.File("b.wav") +
                          "' '" + dir.File("c.wav") +
                          "' 2>&1 | head -1 > '" + dir.File("first.txt") + "'; echo \\${PIPESTATUS[0]} > '" +
                          dir.File("status.txt") + "'\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadText(dir.path() / "status.txt"), "4\n");
  EXPECT_EQ(ReadText(dir.path() / "first.txt"), "vesko-auto: tape.wav: 3 programs saved, 1 block failed\n");
  for (const char* sub : {"tape", "b", "c"}) EXPECT_TRUE(fs::exists(out / sub / "TWIN2.dat")) << sub;
}

// A shelf's line says why a recording was not read: a --from past its end (the edge:
// its frame count, a usage error of that recording alone), an output folder that cannot
// be used; the shelf then fails, whatever became of the others.
TEST_F(Cli, AShelfSaysWhyARecordingWasNotRead) {
  const std::string tape = WriteTape();
  const std::int64_t frames = static_cast<std::int64_t>(fs::file_size(tape) - 44) / 4;
  WriteSilence(dir.path() / "long.wav", frames + 1);
  fs::copy_file(dir.path() / "long.wav", dir.path() / "blocked.wav");
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  std::ofstream(out / "blocked") << "a file where a subfolder would go";
  const std::string longLine = "  long.wav: 0 programs saved, 0 blocks failed\n";
  struct Row {
    std::vector<std::string> recordings;
    std::string lines;
  } rows[] = {
      {{tape, dir.File("long.wav")},
       "  tape.wav: not run: --from " + std::to_string(frames) + " lies past its last frame " +
           std::to_string(frames - 1) + "\n" + longLine},
      {{dir.File("long.wav"), dir.File("blocked.wav")},
       longLine + "  blocked.wav: not run: its output directory cannot be used\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lines);
    std::string args = "--from " + std::to_string(frames) + " --output-dir '" + out.string() + "'";
    for (const std::string& recording : r.recordings) args += " '" + recording + "'";
    const Outcome run = RunAuto(args, dir.path() / "err.txt");
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string summary = "vesko-auto: shelf of 2 recordings into " + out.string() + ":\n" + r.lines +
                                "  total: 1 of 2 recordings read, 0 programs saved, 0 blocks failed\n";
    ASSERT_GE(run.err.size(), summary.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - summary.size()), summary) << run.err;
  }
}

// Out of memory at the start is a message and exit status 1, not an abort. The smallest
// address space the program loads in is too small for a session.
TEST_F(Cli, OutOfMemoryAtTheStartIsAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than any limit here";
#endif
  const std::string tape = WriteTape();
  const std::string err = dir.File("err.txt");
  for (rlim_t kib = 4096; kib < 65536; kib += 256) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
      const rlimit limit{kib * 1024, kib * 1024};
      ::setrlimit(RLIMIT_AS, &limit);
      ::execl(VESKO_AUTO_PATH, VESKO_AUTO_PATH, "--output-dir", dir.File("out").c_str(), tape.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) continue;  // the loader itself failed
    // Nor can anything be said where the memory runs out while the libraries set up their
    // own objects, before the program starts: the run ends there having said nothing.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT && ReadText(err).find("vesko-auto") == std::string::npos)
      continue;
    ASSERT_TRUE(WIFEXITED(status)) << kib << " KiB: " << ReadText(err);
    EXPECT_EQ(WEXITSTATUS(status), 1) << kib << " KiB";
    EXPECT_EQ(ReadText(err), "vesko-auto: not enough memory to read " + tape + "\n");
    return;
  }
  ADD_FAILURE() << "no limit between the loader's and the session's";
}

// Every file of a program is on the disk before it takes its name, and the folder's
// names after the program's last rename, before the next program's; the report and the
// map once per pass. Seen through the system calls the run makes.
TEST_F(Cli, FilesAreSyncedBeforeTheirRenameAndTheFolderAfter) {
  if (std::system("strace -o /dev/null true 2>/dev/null") != 0) GTEST_SKIP() << "strace cannot trace here";
  const std::string tape = WriteTape();
  const fs::path out = dir.path() / "out";
  // A sanitizer build's leak check cannot run under a tracer.
  const std::string cmd = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -y -e trace=fsync,fdatasync,renameat2,renameat -o '" + dir.File("trace.txt") +
                          "' " + VESKO_AUTO_PATH + " --speed 2 --recorder T --output-dir '" + out.string() + "' '" +
                          tape + "' 2> '" + dir.File("err.txt") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadText(dir.path() / "err.txt");
  std::vector<std::string> calls;
  std::istringstream trace(ReadText(dir.path() / "trace.txt"));
  for (std::string line; std::getline(trace, line);) calls.push_back(line);
  const auto find = [&](const std::string& what, std::size_t from = 0) {
    for (std::size_t i = from; i < calls.size(); ++i)
      if (calls[i].find(what) != std::string::npos && calls[i].find(" = 0") != std::string::npos) return i;
    return calls.size();
  };
  const std::string folderSync = "fsync(" ;
  const std::string folder = "<" + out.string() + ">)";
  std::size_t previous = 0;
  for (const char* base : {"FIRST_ON", "TWIN", "TWIN2"}) {
    SCOPED_TRACE(base);
    std::size_t last = 0;
    for (const char* extension : {".xex", ".hlv", ".dat"}) {
      const std::string name = std::string(base) + extension;
      const std::size_t synced = find("/" + name + ".", previous);
      const std::size_t renamed = find(", \"" + name + "\"", previous);
      ASSERT_LT(renamed, calls.size()) << name;
      EXPECT_LT(synced, renamed) << name;
      last = std::max(last, renamed);
    }
    const std::size_t folderSynced = [&] {
      for (std::size_t i = last; i < calls.size(); ++i)
        if (calls[i].find(folderSync) != std::string::npos && calls[i].find(folder) != std::string::npos) return i;
      return calls.size();
    }();
    EXPECT_LT(folderSynced, calls.size());
    previous = folderSynced;
  }
  // The next program's renames come after the folder's sync of the one before: the order
  // above. The report's lines and the map's rows: once a pass, three programs and the
  // damaged one's and the last pass's.
  for (const char* file : {kReportFileName, "vesko_bloky.csv"}) {
    std::size_t count = 0;
    for (const std::string& call : calls)
      count += call.find("fdatasync(") != std::string::npos && call.find(std::string("/") + file + ">") != std::string::npos;
    EXPECT_GE(count, 5u) << file;
  }
}

TEST_F(Cli, HelpAndVersion) {
  // Standard output is redirected inside `args`, since RunAuto captures only standard error.
  const Outcome help = RunAuto("--help > '" + dir.File("out.txt") + "'", dir.path() / "err.txt");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(ReadText(dir.path() / "out.txt").rfind("usage: vesko-auto", 0), 0u);
  const Outcome version = RunAuto("--version > '" + dir.File("out.txt") + "'", dir.path() / "err.txt");
  EXPECT_EQ(version.status, 0);
  // Only the start is compared, so the test does not depend on the version number.
  EXPECT_EQ(ReadText(dir.path() / "out.txt").rfind("vesko-auto ", 0), 0u);
}

}  // namespace
}  // namespace vesko
