// What the rescue risks and what it gains: many short programs recorded under heavy hiss
// or with glitches that split periods, near the edge of what decodes, run through
// vesko-auto with the rescue off and on. Every saved file is compared with the program
// it is named after, so a block the rescue reads wrongly and lets pass shows as a wrong
// file. Not a test: run build/bench/vesko_rescue_exposure by hand (--help).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/tape_synth.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int kSampleRate = 44100;
constexpr double kAmplitude = 0.6;  // of full scale
// Speed 2, short header layout, turbo recorder: what vesko-auto is told below.
constexpr vesko::PeriodSet kTiming{0.000625, 0.000225, 0.00025, 0.0005};
constexpr int kMinData = 16, kMaxData = 64;        // bytes of a program
constexpr int kMinLeader = 300, kMaxLeader = 600;  // periods, header and data alike
constexpr std::size_t kHeaderFileLength = 17;      // the short header up to its run address
constexpr std::uint8_t kBinaryType = 3;
constexpr const char* kReport = "vesko_report.txt";
constexpr const char* kRescued = "Zachraneno: ";
constexpr const char* kSuspect = "Podezrely blok: ";

// Deterministic, the same on every machine (splitmix64).
struct Random {
  // Each draw moves this on by one fixed step, so a sequence depends on the seed and on how many
  // draws came before. A draw added, dropped or moved in ProgramsOf changes everything drawn after
  // it.
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Both ends are included: Between(16, 64) takes the remainder by 49, 0 to 48, and adds 16. hi
  // must not be below lo, since hi = lo - 1 would divide by zero.
  int Between(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<std::uint64_t>(hi - lo + 1)); }
  // The shift leaves 53 bits, as many as a double holds exactly, and the divisor is 2^53. The
  // fraction therefore stays below 1, so a test such as Uniform(0, 1) < 0 fails for every draw.
  double Uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(Next() >> 11) / 9007199254740992.0; }
};

// The peak of uniform hiss that gives `snrDb` against the square signal.
double HissFor(double snrDb) { return kAmplitude * std::sqrt(3.0 / std::pow(10.0, snrDb / 10.0)); }

struct Row {
  std::string name;
  vesko::test::Wear wear;
  double glitchPerBit = 0;  // chance of a glitch in each bit's cycle
  // What the saver writes behind every block (whole cycles, seconds), and a gap behind it
  // in seconds where the next block follows that closely (0: the programs' own gaps).
  std::vector<double> trailer;
  double gap = 0;
  double speed = 1.0;  // the tape runs this much fast
  double wowDepth = 0, wowHz = 0.5;
};

// An analog recorder's rounded edges and droop, so that hiss moves and splits crossings.
vesko::test::Wear Analog(double snrDb) {
  vesko::test::Wear w;
  w.bandLimitHz = 3000;
  w.droopHz = 60;
  // Uniform noise of peak P has power P*P/3, and a square wave of amplitude A has A*A. At 10 dB
  // that gives a peak of 0.6 * sqrt(3 / 10), about 0.33; at 6 dB it is about 0.52, close to the
  // signal itself.
  w.hiss = HissFor(snrDb);
  return w;
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (double snr : {12.0, 10.0, 8.0, 7.0, 6.0}) {
    char name[32];
    std::snprintf(name, sizeof name, "hiss %.0f dB", snr);
    Row r;
    r.name = name;
    r.wear = Analog(snr);
    rows.push_back(r);
  }
  // Square edges, hiss only in the gaps' silence; every few blocks split periods.
  vesko::test::Wear quiet;
  quiet.hiss = HissFor(14);
  Row glitches;
  glitches.name = "glitches 1/40 bits";
  glitches.wear = quiet;
  glitches.glitchPerBit = 1.0 / 40;
  rows.push_back(glitches);
  // What savers leave behind a block, under hiss.
  const double zero = kTiming.Zero, one = kTiming.One, leader = kTiming.Leader;
  const struct {
    const char* name;
    std::vector<double> cycles;
    double gap;
  } trailers[] = {{"a 0 cycle", {zero}, 0},
                  {"a 1 cycle", {one}, 0},
                  {"a leader cycle", {leader}, 0},
                  {"two leader cycles", {leader, leader}, 0},
                  {"four bit cycles", {zero, one, zero, one}, 0},
                  {"next leader 3 ms", {}, 0.003}};
  for (const auto& tr : trailers) {
    Row r;
    r.name = std::string("12 dB, ") + tr.name;
    r.wear = Analog(12);
    r.trailer = tr.cycles;
    r.gap = tr.gap;
    rows.push_back(r);
  }
  // Speed errors under hiss, every block closed by a leader cycle.
  const struct {
    const char* name;
    double speed, wowDepth, wowHz;
  } speeds[] = {{"wow 2 %", 1.0, 0.02, 0.5}, {"flutter 2 %", 1.0, 0.02, 8.0}, {"5 % fast", 1.05, 0, 0.5}};
  for (const auto& sp : speeds) {
    Row r;
    r.name = std::string("14 dB, leader cycle, ") + sp.name;
    r.wear = Analog(14);
    r.trailer = {leader};
    r.speed = sp.speed;
    r.wowDepth = sp.wowDepth;
    r.wowHz = sp.wowHz;
    rows.push_back(r);
  }
  return rows;
}

// Holds both what goes on the tape and what should come back. WriteRecording moves the two blocks
// out of its copy; Judge works from a freshly built one and needs just the name and the expected
// files.
struct Program {
  std::string name;
  vesko::test::TapeBlock header, data;
  Bytes dat, xex, hlv;  // the files a correct save writes
};

// Judge takes the first six characters of a saved name as the program's own, and this format gives
// exactly six for indexes 0 to 99999.
std::string NameOf(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "P%05d", index);
  return name;
}

// Rows keep separate seeds while chunk numbers stay below 1000: row 2, chunk 5 adds 2005 to the
// base. The same value seeds the programs and the tape's noise, so this one number reproduces a
// recording.
std::uint64_t SeedOf(std::size_t row, int chunk) { return 0x5EED0000ull + row * 1000 + static_cast<std::uint64_t>(chunk); }

// The programs of one recording; the same every time for the same row and chunk.
std::vector<Program> ProgramsOf(const Row& row, std::size_t rowIndex, int chunk, int count) {
  Random rnd{SeedOf(rowIndex, chunk)};
  std::vector<Program> out;
  for (int k = 0; k < count; ++k) {
    Program p;
    p.name = NameOf(chunk * count + k);
    Bytes data(static_cast<std::size_t>(rnd.Between(kMinData, kMaxData)));
    for (auto& b : data) b = static_cast<std::uint8_t>(rnd.Next());
    const auto load = static_cast<std::uint16_t>(rnd.Between(0x2000, 0x8000));
    const auto length = static_cast<std::uint16_t>(data.size());
    p.header.bytes = vesko::test::HeaderBlockBytes(0, kBinaryType, p.name, true, load, length, load);
    p.header.leaderPeriods = rnd.Between(kMinLeader, kMaxLeader);
    p.header.gapAfter = rnd.Uniform(0.08, 0.2);
    p.data.bytes = vesko::test::DataBlockBytes(0xFF, data);
    p.data.leaderPeriods = rnd.Between(kMinLeader, kMaxLeader);
    p.data.gapAfter = rnd.Uniform(0.15, 0.3);
    for (vesko::test::TapeBlock* b : {&p.header, &p.data}) {
      b->trailer = row.trailer;
      if (row.gap > 0) b->gapAfter = row.gap;
    }
    if (row.glitchPerBit > 0) {
      for (vesko::test::TapeBlock* b : {&p.header, &p.data})
        for (std::size_t bit = 0; bit < b->BitCount(); ++bit)
          if (rnd.Uniform(0, 1) < row.glitchPerBit)
            b->glitches.push_back({b->BitSymbol(bit), rnd.Uniform(0.05, 0.85), rnd.Uniform(0.03, 0.12)});
    }
    p.dat = data;
    const auto end = static_cast<std::uint16_t>(load + length - 1);
    p.xex = {0xFF, 0xFF, static_cast<std::uint8_t>(load), static_cast<std::uint8_t>(load >> 8),
             static_cast<std::uint8_t>(end), static_cast<std::uint8_t>(end >> 8)};
    p.xex.insert(p.xex.end(), data.begin(), data.end());
    for (std::uint8_t b : {0xE0, 0x02, 0xE1, 0x02}) p.xex.push_back(b);
    p.xex.push_back(static_cast<std::uint8_t>(load));
    p.xex.push_back(static_cast<std::uint8_t>(load >> 8));
    p.hlv.assign(p.header.bytes.begin() + 1, p.header.bytes.begin() + 1 + kHeaderFileLength);
    out.push_back(std::move(p));
  }
  return out;
}

void WriteRecording(const std::string& path, const Row& row, std::size_t rowIndex, int chunk, int count) {
  vesko::test::Tape tape;
  tape.periods = kTiming;
  tape.sampleRate = kSampleRate;
  tape.amplitude = kAmplitude;
  tape.wear = row.wear;
  tape.drive.speedError = row.speed - 1.0;
  tape.drive.wow = row.wowDepth;
  tape.drive.wowHz = row.wowHz;
  tape.noiseSeed = SeedOf(rowIndex, chunk);
  tape.leadingSilence = 0.2;
  for (Program& p : ProgramsOf(row, rowIndex, chunk, count)) {
    tape.blocks.push_back(std::move(p.header));
    tape.blocks.push_back(std::move(p.data));
  }
  vesko::test::WriteTapeWav(path, tape);
}


// A file that cannot be opened reads as empty. Judge then reports it as different, because no
// expected file is empty.
Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file that cannot be opened gives no lines, so the counts taken from it stay at zero.
std::vector<std::string> ReadLines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Tally {
  int programs = 0, exact = 0, wrong = 0, duplicates = 0, rescued = 0, suspect = 0, failedBlocks = 0;
  double seconds = 0;
  std::vector<std::string> wrongDetails;
  void Add(const Tally& t) {
    programs += t.programs;
    exact += t.exact;
    wrong += t.wrong;
    duplicates += t.duplicates;
    rescued += t.rescued;
    suspect += t.suspect;
    failedBlocks += t.failedBlocks;
    seconds += t.seconds;
    wrongDetails.insert(wrongDetails.end(), t.wrongDetails.begin(), t.wrongDetails.end());
  }
};

// The report's lines of the pass that saved `base`: from its "od" line to the next one.
std::string PassOf(const std::vector<std::string>& report, const std::string& base) {
  // Follows the latest "od " line seen so far. If none comes before the match, the text starts at
  // the top of the report.
  std::size_t start = 0;
  for (std::size_t i = 0; i < report.size(); ++i) {
    if (report[i].rfind("od ", 0) == 0) start = i;
    // The two spaces end the name, so P00012 does not match a line that starts with P000121.
    if (report[i].rfind(base + "  ", 0) == 0) {
      std::string text;
      // The opening line begins with "od " itself, so it has to be let through; the next such line
      // ends the text.
      for (std::size_t j = start; j < report.size() && (j == start || report[j].rfind("od ", 0) != 0); ++j)
        text += "      | " + report[j] + "\n";
      return text;
    }
  }
  return "      | (no pass in the report)\n";
}

// Compares every saved file with the program it is named after. A name the run made
// unique (a digit added) is judged against the program it was made from.
Tally Judge(const std::vector<Program>& programs, const fs::path& out, const std::string& label) {
  Tally t;
  t.programs = static_cast<int>(programs.size());
  std::map<std::string, const Program*> byName;
  for (const Program& p : programs) byName[p.name] = &p;
  std::map<std::string, std::vector<fs::path>> saved;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() == ".txt" || e.path().extension() == ".csv") continue;  // report, notes
    saved[e.path().stem().string()].push_back(e.path());
  }
  const std::vector<std::string> report = ReadLines(out / kReport);
  for (const std::string& line : report)
    if (line.rfind(kRescued, 0) == 0) ++t.rescued;
    else if (line.rfind(kSuspect, 0) == 0) ++t.suspect;
  for (const std::string& line : ReadLines(out / "stderr.txt")) {
    const auto at = line.find(" block");
    const auto comma = line.rfind(", ", at);
    if (at != std::string::npos && comma != std::string::npos) t.failedBlocks += std::atoi(line.c_str() + comma + 2);
  }
  for (const auto& [base, files] : saved) {
    const std::string own = base.substr(0, 6);
    const auto it = byName.find(own);
    const bool suffixOnly = base.size() > 6 && base.find_first_not_of("0123456789", 6) == std::string::npos;
    const Program* p = it != byName.end() && (base.size() == 6 || suffixOnly) ? it->second : nullptr;
    bool good = p != nullptr && files.size() == 3;
    std::string why = p ? "" : "no such program";
    for (const fs::path& f : files) {
      const std::string ext = f.extension().string();
      const Bytes* expected = !p ? nullptr : ext == ".dat" ? &p->dat : ext == ".xex" ? &p->xex : ext == ".hlv" ? &p->hlv : nullptr;
      const Bytes got = ReadBytes(f);
      if (!expected || got != *expected) {
        good = false;
        why += (why.empty() ? "" : ", ") + ext + " differs";
        if (expected && got.size() == expected->size()) {
          // Where and how much: a slipped bit shifts everything behind it.
          std::size_t first = got.size(), count = 0;
          for (std::size_t i = 0; i < got.size(); ++i)
            if (got[i] != (*expected)[i]) {
              first = std::min(first, i);
              ++count;
            }
          why += " (" + std::to_string(count) + " of " + std::to_string(got.size()) + " bytes from byte " +
                 std::to_string(first) + ")";
        }
      }
    }
    if (good && base.size() == 6) {
      ++t.exact;
    } else if (good) {
      ++t.duplicates;
    } else {
      ++t.wrong;
      t.wrongDetails.push_back("    WRONG " + label + " " + base + ": " + why + "\n" + PassOf(report, base));
    }
  }
  return t;
}

struct Options {
  std::string autoPath = VESKO_AUTO_PATH;
  int programs = 6000;  // per row
  int chunk = 100;      // programs per recording
  int jobs = 4;
  bool conditioning = true;
  std::string keep;     // folder for the recordings, reused when already there
  // Indexes into Rows(); left empty, it means every row.
  std::vector<std::size_t> rows;
};

void Usage() {
  std::printf(
      "usage: vesko_rescue_exposure [--programs N] [--chunk N] [--jobs N] [--plain]\n"
      "                             [--rows 0,1,..] [--keep DIR] [--auto PATH]\n"
      "  --programs N  programs per row (default 6000), --chunk N per recording (100)\n"
      "  --plain       the window's conditioning off (default: all three steps on)\n"
      "  --keep DIR    keep the recordings and outputs there; recordings found there are reused\n"
      "  --auto PATH   the vesko-auto to run (a build with a check changed, say)\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--programs") o.programs = std::atoi(value().c_str());
    else if (a == "--chunk") o.chunk = std::atoi(value().c_str());
    else if (a == "--jobs") o.jobs = std::atoi(value().c_str());
    else if (a == "--plain") o.conditioning = false;
    else if (a == "--keep") o.keep = value();
    else if (a == "--auto") o.autoPath = value();
    else if (a == "--rows") {
      std::stringstream list(value());
      for (std::string n; std::getline(list, n, ',');) o.rows.push_back(static_cast<std::size_t>(std::atoi(n.c_str())));
    } else {
      Usage();
      return a == "--help" ? 0 : 2;
    }
  }
  if (o.programs <= 0 || o.chunk <= 0 || o.jobs <= 0) {
    Usage();
    return 2;
  }
  const std::vector<Row> rows = Rows();
  if (o.rows.empty())
    for (std::size_t r = 0; r < rows.size(); ++r) o.rows.push_back(r);
  const fs::path root = o.keep.empty() ? fs::temp_directory_path() / ("vesko_exposure_" + std::to_string(getpid()))
                                       : fs::path(o.keep);
  fs::create_directories(root);

  struct Job {
    std::size_t row;
    int chunk, count;
    fs::path dir;
  };
  std::vector<Job> jobs;
  for (std::size_t r : o.rows) {
    if (r >= rows.size()) {
      Usage();
      return 2;
    }
    for (int c = 0; c * o.chunk < o.programs; ++c)
      jobs.push_back({r, c, std::min(o.chunk, o.programs - c * o.chunk), root / ("row" + std::to_string(r)) / ("chunk" + std::to_string(c))});
  }

  // Each job, in a child of its own: write the recording, run vesko-auto over it with the
  // rescue off and on, and note each run's time.
  const auto runJob = [&](const Job& j) {
    fs::create_directories(j.dir);
    const std::string wav = (j.dir / "tape.wav").string();
    if (!fs::exists(wav)) WriteRecording(wav, rows[j.row], j.row, j.chunk, j.count);
    for (const bool rescue : {false, true}) {
      const fs::path out = j.dir / (rescue ? "on" : "off");
      fs::remove_all(out);
      fs::create_directories(out);
      std::vector<std::string> args{o.autoPath, "--speed", "2", "--recorder", "T", "--output-dir", out.string()};
      if (o.conditioning)
        for (const char* step : {"--dc-blocker", "--noise-filter", "--hysteresis"}) args.push_back(step);
      if (rescue) args.push_back("--rescue");
      args.push_back(wav);
      const auto start = Clock::now();
      // Under the heaviest hiss a recording may give no block at all, which vesko-auto
      // says with its status 1: a run that went through all the same.
      const int status = vesko::test::RunChild(args, "/dev/null", (out / "stderr.txt").string()).status;
      std::ifstream said(out / "stderr.txt");
      const std::string err((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
      if (status != 0 && !(status == 1 && err.find("no block found in ") != std::string::npos)) return 1;
      std::ofstream((out / "seconds.txt")) << std::chrono::duration<double>(Clock::now() - start).count() << "\n";
    }
    if (o.keep.empty()) fs::remove(wav);  // a few MB each: written again faster than kept
    return 0;
  };
  std::printf("%zu recordings of %d programs, %d at a time, in %s\n", jobs.size(), o.chunk, o.jobs, root.c_str());
  std::fflush(stdout);
  const auto start = Clock::now();
  std::size_t next = 0;
  int running = 0, failures = 0;
  while (next < jobs.size() || running > 0) {
    if (next < jobs.size() && running < o.jobs) {
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid == 0) _exit(runJob(jobs[next]));
      ++next;
      ++running;
      continue;
    }
    int status = 0;
    if (wait(&status) > 0) {
      --running;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
  }
  if (failures > 0) {
    std::fprintf(stderr, "%d recordings could not be written or run\n", failures);
    return 1;
  }

  std::printf("window's conditioning %s; %.0f s in all\n", o.conditioning ? "on" : "off",
              std::chrono::duration<double>(Clock::now() - start).count());
  std::printf("%-36s %6s | %-34s | %-46s\n", "", "", "rescue off", "rescue on");
  std::printf("%-36s %6s | %6s %5s %6s %7s %6s | %6s %5s %6s %7s %7s %6s %5s\n", "row", "progs", "exact", "WRONG",
              "lost", "failed", "s", "exact", "WRONG", "lost", "suspect", "rescued", "s", "dup");
  int wrongFiles = 0, fewer = 0;
  for (std::size_t r : o.rows) {
    Tally off, on;
    for (const Job& j : jobs) {
      if (j.row != r) continue;
      const std::vector<Program> programs = ProgramsOf(rows[r], r, j.chunk, j.count);
      const std::string label = rows[r].name + " chunk " + std::to_string(j.chunk) + " (seed " +
                                std::to_string(SeedOf(r, j.chunk)) + ", " + (j.dir / "tape.wav").string() + ")";
      for (const bool rescue : {false, true}) {
        const fs::path out = j.dir / (rescue ? "on" : "off");
        Tally t = Judge(programs, out, label + (rescue ? " rescue on" : " rescue off"));
        std::ifstream(out / "seconds.txt") >> t.seconds;
        (rescue ? on : off).Add(t);
      }
    }
    // The rescue only adds: fewer exact programs with it on than off is a fault.
    const bool lostByRescue = on.exact < off.exact;
    std::printf("%-36s %6d | %6d %5d %6d %7d %6.1f | %6d %5d %6d %7d %7d %6.1f %5d%s\n", rows[r].name.c_str(),
                off.programs, off.exact, off.wrong, off.programs - off.exact, off.failedBlocks, off.seconds, on.exact,
                on.wrong, on.programs - on.exact, on.suspect, on.rescued, on.seconds, off.duplicates + on.duplicates,
                lostByRescue ? "  FEWER WITH THE RESCUE" : "");
    for (const std::string& d : off.wrongDetails) std::printf("%s", d.c_str());
    for (const std::string& d : on.wrongDetails) std::printf("%s", d.c_str());
    wrongFiles += on.wrong + off.wrong;
    fewer += lostByRescue ? 1 : 0;
  }
  std::printf("exact: saved byte-exact under its own name; WRONG: a saved name whose files differ from its\n"
              "program's (or no such program); lost: programs not saved exactly; failed: blocks the\n"
              "window's settings failed on (what the rescue retries); suspect: \"Podezrely blok:\" lines\n"
              "(blocks kept as the window's settings read them); rescued: \"Zachraneno:\" lines;\n"
              "s: vesko-auto's time summed over the recordings; dup: good copies under a numbered name\n");
  if (o.keep.empty()) fs::remove_all(root);
  return wrongFiles == 0 && fewer == 0 ? 0 : 1;
}
