// Several copies of one tape read as one: what it costs and what it risks. Not a test: run
// build/bench/vesko_copies_bench by hand (--help), or ./build.sh bench for the speed part.
//  - speed: a 30-minute side read alone against three copies of it read with --copies;
//  - never a wrong file: many short programs, three copies of each recording under hiss
//    (each with hiss of its own and a drive a little off speed), each copy alone and the
//    three together, the rescue off and on; every file saved is compared with its program;
//  - a worn tape of 20 programs in three worn copies: each copy alone, the best copy with
//    the rescue, and the copies together.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_run.h"
#include "tests/support/tape_side.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr int kSampleRate = 44100;
// Both the tape's level in WriteCopy and the base of HissFor, so changing it leaves the
// signal-to-noise ratios of the tables as they are.
constexpr double kAmplitude = 0.6;
// Speed 2, short header layout, turbo recorder: what vesko-auto is told below.
constexpr vesko::PeriodSet kTiming{0.000625, 0.000225, 0.00025, 0.0005};

// A SplitMix64 generator: the whole state is one number, so the same seed gives the same programs,
// wear and flips on every run, and a single recording can be made again alone with --row and
// --chunk.
struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Both ends are included: Between(16, 64) can give 16 and 64. `hi` must not be below `lo`, since
  // hi - lo + 1 is the divisor and hi = lo - 1 would make it zero.
  int Between(int lo, int hi) { return lo + static_cast<int>(Next() % static_cast<std::uint64_t>(hi - lo + 1)); }
  // The top 53 bits divided by 2^53 give a fraction from 0 up to but not including 1, as fine as a
  // double can hold it. A test "Uniform(0, 1) < p" is therefore true with chance p.
  double Uniform(double lo, double hi) { return lo + (hi - lo) * static_cast<double>(Next() >> 11) / 9007199254740992.0; }
};

// Solves snr = A² / (h² / 3) for h: the power of a square wave of amplitude A over that of evenly
// spread noise with peak h. For 10 dB the ratio is 10, so h = 0.6 * sqrt(0.3), about 0.33; for 16
// dB it is about 0.16.
double HissFor(double snrDb) { return kAmplitude * std::sqrt(3.0 / std::pow(10.0, snrDb / 10.0)); }

// One program as it goes onto the tape (two blocks) and as it must come back: `dat` is the plain
// data that Judge compares a saved file with, byte for byte.
struct Program {
  std::string name;
  vesko::test::TapeBlock header, data;
  Bytes dat;
};

// Makes `count` programs of random data, numbered from `first`, with data sizes from minData to
// maxData inclusive. The order of the draws is part of the result: one more or one fewer changes
// everything after it for the same seed.
std::vector<Program> MakePrograms(std::uint64_t seed, int first, int count, int minData, int maxData) {
  Random rnd{seed};
  std::vector<Program> out;
  for (int k = 0; k < count; ++k) {
    Program p;
    char name[16];
    // The name has exactly six characters as long as the number stays below 100000, for example
    // P00042. Judge depends on that width, both in the report and in the file names.
    std::snprintf(name, sizeof name, "P%05d", first + k);
    p.name = name;
    Bytes data(static_cast<std::size_t>(rnd.Between(minData, maxData)));
    for (auto& b : data) b = static_cast<std::uint8_t>(rnd.Next());
    const auto load = static_cast<std::uint16_t>(rnd.Between(0x2000, 0x8000));
    p.header.bytes = vesko::test::HeaderBlockBytes(0, 3, p.name, true, load, static_cast<std::uint16_t>(data.size()), load);
    // Leaders and gaps differ from block to block, so the reader meets no fixed rhythm between
    // blocks.
    p.header.leaderPeriods = rnd.Between(300, 600);
    p.header.gapAfter = rnd.Uniform(0.08, 0.2);
    p.data.bytes = vesko::test::DataBlockBytes(0xFF, data);
    p.data.leaderPeriods = rnd.Between(300, 600);
    p.data.gapAfter = rnd.Uniform(0.15, 0.3);
    // Moved last: the header has taken the size of `data` and the data block its bytes by now, and
    // after this line `data` is no longer usable.
    p.dat = std::move(data);
    out.push_back(std::move(p));
  }
  return out;
}

// How one copy was made: its wear and its drive.
struct CopyMaking {
  vesko::test::Wear wear;
  vesko::test::Drive drive;
  // The chance of one glitch in each bit, 0 for none. At 1/400 a block of 1000 bytes, 8000 bits,
  // gets about 20.
  double glitchPerBit = 0;
  // Bits the copy holds the other way (a 0 read as a 1), never two in one bit of their
  // bytes, so that the check sum shows each block so read: read to its end with a wrong
  // sum, what a vote works on. (Two in one bit of two bytes would make a tape whose wrong
  // bytes check out, which no reader tells from a good one.)
  double flipPerBit = 0;
  // Feeds both the noise and, through a generator of its own in WriteCopy, the places of glitches
  // and flips. Copies of one tape need different seeds, or they would be damaged alike and a vote
  // would gain nothing.
  std::uint64_t seed = 1;
};

// Takes the programs by value because it damages their blocks and then moves them onto the tape.
// The caller's list stays whole, for the next copy and for Judge; `dat` is not touched here.
void WriteCopy(const std::string& path, std::vector<Program> programs, const CopyMaking& m) {
  vesko::test::Tape tape;
  tape.periods = kTiming;
  tape.sampleRate = kSampleRate;
  tape.amplitude = kAmplitude;
  tape.wear = m.wear;
  tape.drive = m.drive;
  tape.noiseSeed = m.seed;
  tape.leadingSilence = 0.2;
  Random rnd{m.seed * 7 + 3};
  for (Program& p : programs) {
    for (vesko::test::TapeBlock* b : {&p.header, &p.data}) {
      // A mask of the bit positions already flipped in this block, starting afresh for each block.
      // With bit 8 flipped (position 0), bit 16 is passed over because it is position 0 too. A
      // block thus gets at most eight flips, however high the rate.
      unsigned flipped = 0;
      for (std::size_t bit = 0; bit < b->BitCount(); ++bit) {
        // With a rate of 0 nothing is drawn, so setting a rate above 0 also shifts the draws that
        // decide the flips after it.
        if (m.glitchPerBit > 0 && rnd.Uniform(0, 1) < m.glitchPerBit)
          b->glitches.push_back({b->BitSymbol(bit), rnd.Uniform(0.05, 0.85), rnd.Uniform(0.03, 0.12)});
        // Not the flag byte: a block with another flag is no block of its kind.
        if (m.flipPerBit > 0 && bit >= 8 && rnd.Uniform(0, 1) < m.flipPerBit && !(flipped & (1u << (bit % 8)))) {
          vesko::test::FlipBit(b->bytes, bit);
          flipped |= 1u << (bit % 8);
        }
      }
    }
    tape.blocks.push_back(std::move(p.header));
    tape.blocks.push_back(std::move(p.data));
  }
  vesko::test::WriteTapeWav(path, tape);
}

// A file that can't be opened reads as empty. As the programs made here have at least 16 bytes, it
// can't pass for an exact one.
Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// `exact` and `wrong` count saved files, and `voted` is the part of `exact` that needed a vote. A
// program with no file saved is in none of the three, so exact + wrong can be below `programs`.
struct Tally {
  int programs = 0, exact = 0, voted = 0, wrong = 0;
  void Add(const Tally& t) {
    programs += t.programs;
    exact += t.exact;
    voted += t.voted;
    wrong += t.wrong;
  }
};

// Every .dat saved in `out` (not those kept apart) against its program; the programs with a
// voted block by the report's "Hlasovano:" lines of their pass.
Tally Judge(const std::vector<Program>& programs, const fs::path& out, std::vector<std::string>& wrongs) {
  Tally t;
  t.programs = static_cast<int>(programs.size());
  std::map<std::string, const Program*> byName;
  for (const Program& p : programs) byName[p.name] = &p;
  // Names from the report. They count only once the file itself proves exact, so a voted block in
  // a file that came out wrong does not raise `voted`.
  std::set<std::string> voted;
  {
    // Without a report the loop doesn't run, and no program counts as voted.
    std::ifstream in(out / "vesko_report.txt");
    std::string current;
    for (std::string line; std::getline(in, line);) {
      // A line such as "P00012 ..." starts the part about that program; the lines after it belong
      // to P00012 until the next such line. The length test comes first and makes line[6] safe to
      // read.
      if (line.size() > 8 && line[0] == 'P' && line[6] == ' ') current = line.substr(0, 6);
      if (line.rfind("Hlasovano: ", 0) == 0) voted.insert(current);
    }
  }
  // Looks at the files directly in `out` and does not go into its subdirectories. The directory
  // must exist, or the iterator throws; Auto creates it before its run.
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().extension() != ".dat") continue;
    const std::string base = e.path().stem().string();
    // Looks up by the first six characters, but the test below also wants the name to be just six
    // long. "P00012.dat" with the right bytes is exact; a longer name starting with P00012 counts
    // as wrong, whatever it holds.
    const auto it = byName.find(base.substr(0, 6));
    if (it != byName.end() && base.size() == 6 && ReadBytes(e.path()) == it->second->dat) {
      ++t.exact;
      if (voted.contains(base)) ++t.voted;
    } else {
      ++t.wrong;
      wrongs.push_back((out / base).string());
    }
  }
  return t;
}

const std::string kBase[] = {"--speed", "2", "--recorder", "T", "--quiet"};
// The window's three conditioning steps, for worn tapes; off with --plain.
const std::string kConditioning[] = {"--dc-blocker", "--noise-filter", "--hysteresis"};
// Set by main before a thread starts and only read afterwards, so the threads of Exposure need no
// lock for it.
bool gConditioning = true;
bool gKeep = false;  // the recordings stay where --keep put them

// Runs vesko-auto once with its output in `out`. The caller's `args` go last, so that the
// recordings end the command line and follow "--copies" directly where it is given.
vesko::test::ChildRun Auto(const std::string& autoPath, const std::vector<std::string>& args, const fs::path& out) {
  std::vector<std::string> argv{autoPath};
  argv.insert(argv.end(), std::begin(kBase), std::end(kBase));
  if (gConditioning) argv.insert(argv.end(), std::begin(kConditioning), std::end(kConditioning));
  argv.push_back("--output-dir");
  argv.push_back(out.string());
  argv.insert(argv.end(), args.begin(), args.end());
  // Must come before the run: the child's stderr is written into this directory.
  fs::create_directories(out);
  return vesko::test::RunChild(argv, "", (out / "stderr.txt").string());
}

struct Options {
  std::string autoPath = VESKO_AUTO_PATH;
  int programs = 1000;
  // -1 stands for no choice: the whole table, each recording. Both count from 0.
  int row = -1, chunk = -1;  // only this row of the table, only this recording of it
  bool speed = true, exposure = true, worn = true;
};

// --- speed ---------------------------------------------------------------------------------

void Speed(const Options& o, const fs::path& dir) {
  std::printf("copies: writing a 30-minute tape side and three copies of it...\n");
  int programs = 0;
  const std::string side = (dir / "side.wav").string();
  vesko::test::WriteTapeSide(side, programs, true);
  // The side itself is the first of the three, and the others are the same bytes under other
  // names. The ratio thus shows the cost of reading and combining three files, with no difference
  // in wear mixed in.
  std::vector<std::string> copies{side};
  for (const char* name : {"side2.wav", "side3.wav"}) {
    fs::copy_file(side, dir / name);
    copies.push_back((dir / name).string());
  }
  // Reads the three files through once before the clock matters, so that the first timed run
  // doesn't pay for the disk while later ones find the files in memory.
  vesko::test::RunChild({"/bin/cat", side, copies[1], copies[2]}, "/dev/null");
  for (const bool rescue : {false, true}) {
    // Starts far above any real time, so the first run replaces it. The shortest of three runs
    // counts, as it is the one least disturbed by other work on the machine.
    double one = 1e9, three = 1e9;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> args;
      if (rescue) args.push_back("--rescue");
      std::vector<std::string> alone = args;
      alone.push_back(side);
      // Each run has a directory of its own, such as "one0" without the rescue and "one0r" with
      // it, so no run meets the files of an earlier one.
      one = std::min(one, Auto(o.autoPath, alone, dir / ("one" + std::to_string(i) + (rescue ? "r" : ""))).seconds);
      std::vector<std::string> together = args;
      together.push_back("--copies");
      together.insert(together.end(), copies.begin(), copies.end());
      three = std::min(three, Auto(o.autoPath, together, dir / ("three" + std::to_string(i) + (rescue ? "r" : ""))).seconds);
    }
    std::printf("copies: 30-minute worn side%s: one copy %.2f s, three copies with --copies %.2f s: %.2f x\n",
                rescue ? " with --rescue" : "", one, three, three / one);
  }
}

// --- never a wrong file ---------------------------------------------------------------------

void Exposure(const Options& o, const fs::path& dir) {
  // Programs on one recording, and also the piece of work a thread takes at a time.
  constexpr int kChunk = 100;
  std::printf("\ncopies: %d short programs per row, three copies of each recording, each under hiss of its own\n"
              "        and a drive up to 1 %% off speed; every .dat saved compared with its program\n",
              o.programs);
  std::printf("  %-22s %-9s  %-24s %-24s %-32s\n", "row", "rescue", "copy 1 alone exact/WRONG",
              "best copy exact/WRONG", "3 copies exact/voted/WRONG");
  struct Row {
    const char* name;
    double snr;
    double flipPerBit;
  } const rows[] = {{"hiss 12 dB", 12, 0}, {"hiss 10 dB", 10, 0}, {"hiss 8 dB", 8, 0},
                    {"14 dB, flips 1/200 bits", 14, 1.0 / 200}, {"14 dB, flips 1/60 bits", 14, 1.0 / 60}};
  for (const Row& r : rows) {
    if (o.row >= 0 && &r - rows != o.row) continue;
    const double snr = r.snr;
    for (const bool rescue : {false, true}) {
      // Totals for one line of the table, shared by the threads. They and `wrongs` are changed
      // only under `lock`.
      Tally alone[3], together;
      std::vector<std::string> wrongs;
      std::mutex lock;
      std::atomic<int> next{0};
      // Rounded up, and each recording is full: --programs 250 makes 3 recordings with 300
      // programs. The "(of %d)" at the end of the line shows the number really judged.
      const int chunks = (o.programs + kChunk - 1) / kChunk;
      const auto work = [&] {
        // The atomic counter hands each recording to exactly one thread. A thread ends when the
        // number it draws is past the last one.
        for (int c; (c = next.fetch_add(1)) < chunks;) {
          if (o.chunk >= 0 && c != o.chunk) continue;
          // Made from the row and the recording's number but not from `rescue`, so both settings
          // read the same tapes and their lines can be compared. For 10 dB without flips the seeds
          // run 10000, 10001, and so on.
          const auto seed = static_cast<std::uint64_t>(snr * 1000 + r.flipPerBit * 1e6) + static_cast<std::uint64_t>(c);
          // Starting at c * kChunk keeps the names apart between recordings: recording 2 holds
          // P00200 to P00299.
          const std::vector<Program> programs = MakePrograms(seed, c * kChunk, kChunk, 16, 64);
          // Row, rescue setting and recording number together make the path unique, as four
          // threads write here at the same time.
          const fs::path at = dir / ("x" + std::to_string(&r - rows) + "_" + std::to_string(rescue) + "_" + std::to_string(c));
          fs::create_directories(at);
          std::vector<std::string> paths;
          for (int k = 0; k < 3; ++k) {
            CopyMaking m;
            m.wear.bandLimitHz = 3000;
            m.wear.droopHz = 60;
            m.wear.hiss = HissFor(snr);
            // The three copies run 1 % off one way, at the right speed, and 1 % off the other way.
            m.drive.speedError = (k - 1) * 0.01;
            m.flipPerBit = r.flipPerBit;
            // Times ten leaves room for the copy's number: recordings with seeds 10000 and 10001
            // give 100000 to 100002 and 100010 to 100012, so no two copies of them share their
            // hiss.
            m.seed = seed * 10 + static_cast<std::uint64_t>(k);
            paths.push_back((at / ("copy" + std::to_string(k + 1) + ".wav")).string());
            WriteCopy(paths.back(), programs, m);
          }
          std::vector<std::string> extra;
          if (rescue) extra.push_back("--rescue");
          // Results of this recording alone. The slow part, writing, decoding and judging, works
          // on these without the lock.
          Tally a[3], t;
          std::vector<std::string> w;
          for (int k = 0; k < 3; ++k) {
            std::vector<std::string> args = extra;
            args.push_back(paths[static_cast<std::size_t>(k)]);
            Auto(o.autoPath, args, at / ("alone" + std::to_string(k)));
            a[k] = Judge(programs, at / ("alone" + std::to_string(k)), w);
          }
          std::vector<std::string> args = extra;
          args.push_back("--copies");
          args.insert(args.end(), paths.begin(), paths.end());
          Auto(o.autoPath, args, at / "together");
          t = Judge(programs, at / "together", w);
          std::lock_guard<std::mutex> held(lock);
          for (int k = 0; k < 3; ++k) alone[k].Add(a[k]);
          together.Add(t);
          wrongs.insert(wrongs.end(), w.begin(), w.end());
          // Only the recordings go, to keep the disk from filling over many rows; the outputs
          // stay, so that a path printed as WRONG can be followed while the directory exists.
          if (!gKeep)
            for (int k = 0; k < 3; ++k) fs::remove(paths[static_cast<std::size_t>(k)]);
        }
      };
      std::vector<std::thread> threads;
      for (int k = 0; k < 4; ++k) threads.emplace_back(work);
      // After the joins the totals are read without the lock.
      for (std::thread& t : threads) t.join();
      // The best copy is chosen by its exact files over the whole row, not recording by recording,
      // and brings its own count of wrong files along. On a tie the earlier copy stays.
      const Tally* best = &alone[0];
      for (const Tally& a : alone)
        if (a.exact > best->exact) best = &a;
      const char* row = r.name;
      // `c` is filled to the brim at worst: three ints of up to 11 characters and two separators
      // of 3 make 39, plus the closing zero.
      char a1[32], b[32], c[40];
      std::snprintf(a1, sizeof a1, "%d / %d", alone[0].exact, alone[0].wrong);
      std::snprintf(b, sizeof b, "%d / %d", best->exact, best->wrong);
      std::snprintf(c, sizeof c, "%d / %d / %d", together.exact, together.voted, together.wrong);
      std::printf("  %-22s %-9s  %-24s %-24s %-32s (of %d)\n", row, rescue ? "on" : "off", a1, b, c, together.programs);
      for (const std::string& w : wrongs) std::printf("    WRONG %s\n", w.c_str());
      // A row can take long; flushing shows it at once even when the output goes to a file or a
      // pipe.
      std::fflush(stdout);
    }
  }
}

// --- a worn tape of 20 programs in three copies --------------------------------------------

void Worn(const Options& o, const fs::path& dir) {
  // The seed is fixed, so each run makes the same 20 programs, P00000 to P00019.
  const std::vector<Program> programs = MakePrograms(2020, 0, 20, 300, 2500);
  // Each copy is worn in a way of its own, so that the places where one fails are likely to be
  // readable in another.
  CopyMaking deck1, deck2, azimuth;
  deck1.wear.bandLimitHz = 3000;
  deck1.wear.droopHz = 60;
  deck1.wear.hiss = HissFor(10);
  deck1.seed = 11;
  deck2.wear.hiss = HissFor(16);
  deck2.glitchPerBit = 1.0 / 400;
  deck2.drive.wow = 0.01;
  deck2.seed = 12;
  azimuth.wear.bandLimitHz = 2500;
  azimuth.wear.droopHz = 80;
  azimuth.wear.hiss = HissFor(12);
  azimuth.drive.speedError = 0.02;
  azimuth.drive.flutter = 0.005;
  azimuth.seed = 13;
  const struct {
    const char* name;
    const CopyMaking* making;
  } copies[] = {{"deck 1, hiss 10 dB, rounded edges", &deck1},
                {"deck 2, glitches 1/400 bits, wow 1 %, hiss 16 dB", &deck2},
                {"azimuth turned, 2 % fast, flutter 0.5 %, hiss 12 dB", &azimuth}};
  std::printf("\ncopies: a worn tape of 20 programs (300 to 2500 bytes), three copies:\n");
  std::vector<std::string> paths;
  for (int k = 0; k < 3; ++k) {
    paths.push_back((dir / ("worn" + std::to_string(k + 1) + ".wav")).string());
    WriteCopy(paths.back(), programs, *copies[k].making);
  }
  std::vector<std::string> wrongs;
  // Decodes into a directory named `name`, judges and prints one line. It returns the exact count,
  // which the loop below uses to find the best copy; wrong files of all these runs gather in
  // `wrongs`.
  const auto line = [&](const std::string& what, const std::vector<std::string>& args, const std::string& name) {
    Auto(o.autoPath, args, dir / name);
    const Tally t = Judge(programs, dir / name, wrongs);
    std::printf("  %-64s %2d of 20 exact, %d voted, %d WRONG\n", what.c_str(), t.exact, t.voted, t.wrong);
    return t.exact;
  };
  // Starting at -1 lets copy 1 take the lead even with 0 exact files; after that only a strictly
  // better count replaces it.
  int bestRescued = -1, best = 0;
  for (int k = 0; k < 3; ++k) {
    line("copy " + std::to_string(k + 1) + " alone (" + copies[k].name + ")", {paths[static_cast<std::size_t>(k)]},
         "alone" + std::to_string(k));
    const int r = line("copy " + std::to_string(k + 1) + " alone, --rescue", {"--rescue", paths[static_cast<std::size_t>(k)]},
                       "rescued" + std::to_string(k));
    if (r > bestRescued) {
      bestRescued = r;
      best = k;
    }
  }
  std::printf("  best copy with the rescue: copy %d, %d of 20\n", best + 1, bestRescued);
  std::vector<std::string> args{"--copies"};
  args.insert(args.end(), paths.begin(), paths.end());
  line("the three copies together, --copies", args, "together");
  // Put in front because "--copies" has to stay right before the recordings.
  args.insert(args.begin(), "--rescue");
  line("the three copies together, --copies --rescue", args, "together_rescue");
  for (const std::string& w : wrongs) std::printf("    WRONG %s\n", w.c_str());
  std::printf("  (the reports: %s)\n", (dir / "together_rescue" / "vesko_report.txt").string().c_str());
}

}  // namespace

// Reads the options, then runs the chosen parts in turn. The exit code tells only whether the
// options were understood; wrong files show in the printed lines and still end with 0.
int main(int argc, char** argv) {
  Options o;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that takes a value but stands last fails its test and falls through to the usage
    // text, with exit code 2.
    if (a == "--programs" && i + 1 < argc) o.programs = std::atoi(argv[++i]);
    else if (a == "--auto" && i + 1 < argc) o.autoPath = argv[++i];
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else if (a == "--speed-only") o.exposure = o.worn = false;
    else if (a == "--no-speed") o.speed = false;
    else if (a == "--plain") gConditioning = false;
    else if (a == "--row" && i + 1 < argc) o.row = std::atoi(argv[++i]), o.speed = o.worn = false;
    else if (a == "--chunk" && i + 1 < argc) o.chunk = std::atoi(argv[++i]);
    else {
      std::printf(
          "usage: vesko_copies_bench [--programs N] [--speed-only] [--no-speed] [--plain] [--keep DIR] [--auto PATH]\n"
          "  --programs N  short programs per row of the false-accept table (default 1000)\n"
          "  --speed-only  only the 30-minute side alone against three copies\n"
          "  --plain       the conditioning steps off (default: all three on)\n"
          "  --row N, --chunk N  only that row of the table (from 0), only that recording of it\n"
          "  --keep DIR    keep recordings and outputs there\n");
      return a == "--help" ? 0 : 2;
    }
  }
  // Lives until main returns, so its directory is there for every part; with --keep the given
  // directory is used in its place.
  vesko::test::TempDir temp;
  const fs::path dir = keep.empty() ? temp.path() : fs::path(keep);
  gKeep = !keep.empty();
  fs::create_directories(dir);
  if (o.speed) Speed(o, dir);
  if (o.exposure) Exposure(o, dir);
  if (o.worn) Worn(o, dir);
  return 0;
}
