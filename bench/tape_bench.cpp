// Speed benchmark: a whole tape side (30 minutes, 44.1 kHz, 16-bit stereo, programs
// back to back) decoded by vesko-auto on one thread and with the file read ahead on a
// second, against the time it takes just to read the file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <sched.h>

#include "tests/support/child_run.h"
#include "tests/support/tape_side.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The cores this process may run on, as vesko-auto counts them for its default.
int Cores() {
  // The affinity mask counts the cores this process is confined to: pinned to 2 cores of a 16-core
  // machine it gives 2, where hardware_concurrency may still say 16.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  // hardware_concurrency may return 0 when it can't tell. The floor of 1 keeps the result usable
  // as a job count and as a memory goal.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Whether the two folders hold the same files with the same bytes.
bool SameFiles(const fs::path& a, const fs::path& b) {
  // Each file becomes a pair of its path relative to the folder and its whole content in memory.
  // With absolute paths two different roots could never compare equal.
  const auto files = [](const fs::path& dir) {
    std::vector<std::pair<std::string, std::string>> all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      all.emplace_back(fs::relative(e.path(), dir).string(),
                       std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    // Directory iteration has no defined order, so the lists are sorted before they are compared.
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto one = files(a);
  // Two empty folders don't count as the same; otherwise two runs that wrote nothing would pass
  // the byte-for-byte check.
  return !one.empty() && one == files(b);
}

constexpr int kShelfCopies = 16;
constexpr double kShortSideSeconds = 5 * 60;

}  // namespace

// Times are only printed beside their goals; the exit code depends on the counts of saved files
// and on the byte comparison. The first argument replaces the vesko-auto binary to run.
int main(int argc, char** argv) {
  const std::string autoPath = argc > 1 ? argv[1] : VESKO_AUTO_PATH;
  // With a second argument the recordings are kept there (the worn one with ".worn.wav"
  // added), for profiling.
  vesko::test::TempDir dir;
  // Only the three long recordings follow the second argument. The short side, the shelf copies
  // and all output folders stay in the temporary folder.
  const std::string wav = argc > 2 ? std::string(argv[2]) : dir.File("side.wav");
  std::printf("writing a 30-minute tape side (44.1 kHz, 16-bit stereo)...\n");
  int programs = 0;
  const std::int64_t frames = vesko::test::WriteTapeSide(wav, programs, false);
  const std::string wornWav = argc > 2 ? wav + ".worn.wav" : dir.File("worn.wav");
  int wornPrograms = 0;
  vesko::test::WriteTapeSide(wornWav, wornPrograms, true);
  const std::string noisyWav = argc > 2 ? wav + ".noisy.wav" : dir.File("noisy.wav");
  int noisyPrograms = 0;
  // The 600 is the side's length in seconds, the 10 minutes named in the printed row.
  vesko::test::WriteNoisySide(noisyWav, noisyPrograms, 600);
  const double bytes = static_cast<double>(fs::file_size(wav));

  // Warm the cache, then time the plain read, the best of five: the floor.
  vesko::test::RunChild({"/bin/cat", wav}, "/dev/null");
  // Starts above any real run, so that the first measurement replaces it.
  double readSeconds = 1e9;
  // The minimum is taken because other work on the machine can only lengthen a run.
  for (int i = 0; i < 5; ++i) readSeconds = std::min(readSeconds, vesko::test::RunChild({"/bin/cat", wav}, "/dev/null").seconds);

  // The best of `runs` runs; the peak memory is the largest of them. `findsNothing`: a run
  // that may find no block at all, which exits with 1 for it.
  const auto bestOf = [&](const std::string& name, std::vector<std::string> extra, vesko::test::ChildRun& best,
                          const std::string& recording, bool findsNothing = false, int runs = 3) {
    // Clears whatever the caller's result held. The peak starts at 0 so that the maximum below
    // comes from these runs alone.
    best = {1e9, 0, 0};
    for (int i = 0; i < runs; ++i) {
      // Each run writes to a folder of its own, such as out0 to out4 for five runs. The code below
      // finds the first run's files by these names, so renaming a measurement means changing those
      // paths too.
      const fs::path out = dir.path() / (name + std::to_string(i));
      std::vector<std::string> argv{autoPath, "--speed", "2", "--recorder", "T", "--output-dir", out.string()};
      argv.insert(argv.end(), extra.begin(), extra.end());
      argv.push_back(recording);
      vesko::test::ChildRun run = vesko::test::RunChild(argv, "");
      // Status 1 is let through only for a caller that passed findsNothing; any other non-zero
      // status ends the whole benchmark, as a failed run's time means nothing.
      if (run.status != 0 && !(findsNothing && run.status == 1)) {
        std::fprintf(stderr, "vesko-auto failed with status %d\n", run.status);
        std::exit(1);
      }
      // The peak is taken before best may be overwritten. Runs of 2.0 s with 20000 KiB and then
      // 1.8 s with 19000 KiB leave 1.8 s with 20000 KiB.
      const long peak = std::max(best.peakKiB, run.peakKiB);
      if (run.seconds < best.seconds) best = run;
      best.peakKiB = peak;
    }
    // The programs are counted in the first run's folder only, whichever run was the fastest.
    std::size_t saved = 0;
    for (const auto& e : fs::directory_iterator(dir.path() / (name + "0")))
      if (e.path().extension() == ".xex") ++saved;
    return saved;
  };
  vesko::test::ChildRun best, oneThread, conditioned, rescueClean, wornOff, wornRescue, noisyOff, noisyRescue;
  // The side against the plain read: five runs each, the machine's noise being of the
  // size of the differences asked for.
  const std::size_t saved = bestOf("out", {"--threads", "2"}, best, wav, false, 5);
  // This run is also the base of the conditioning and rescue ratios below, which are measured on
  // one thread as well.
  const std::size_t savedOneThread = bestOf("onethread", {"--threads", "1"}, oneThread, wav, false, 5);
  // Compares the first run of each setting, every regular file in the folders included, not just
  // the .xex ones.
  const bool sameFiles = SameFiles(dir.path() / "out0", dir.path() / "onethread0");
  // What the conditioning and the rescue cost, and the shelf, on one thread a recording:
  // read ahead, the plain run waits for the read, and the steps behind it would look dearer.
  const std::size_t savedConditioned = bestOf(
      "conditioned", {"--threads", "1", "--dc-blocker", "--noise-filter", "--hysteresis"}, conditioned, wav);
  const std::size_t savedRescueClean = bestOf("rescue", {"--threads", "1", "--rescue"}, rescueClean, wav);
  const std::size_t savedWornOff = bestOf("wornoff", {"--threads", "1"}, wornOff, wornWav);
  const std::size_t savedWornRescue = bestOf("wornrescue", {"--threads", "1", "--rescue"}, wornRescue, wornWav);
  // With rescue off the noise may leave no block to find, so status 1 is accepted here. The rescue
  // run on the same recording gets no such allowance.
  const std::size_t savedNoisyOff = bestOf("noisyoff", {"--threads", "1"}, noisyOff, noisyWav, true);
  const std::size_t savedNoisyRescue = bestOf("noisyrescue", {"--threads", "1", "--rescue"}, noisyRescue, noisyWav);
  // A shelf: copies of a short side, read one after another and side by side.
  const std::string shortWav = dir.File("short.wav");
  int shortPrograms = 0;
  // The same kind of side cut to 300 seconds, about 53 MB at 44.1 kHz in 16-bit stereo; the 16
  // copies take about 850 MB of the temporary folder.
  vesko::test::WriteTapeSide(shortWav, shortPrograms, false, kShortSideSeconds);
  std::vector<std::string> shelf;
  for (int i = 0; i < kShelfCopies; ++i) {
    char name[32];
    // Two digits give shelf00.wav to shelf15.wav.
    std::snprintf(name, sizeof name, "shelf%02d.wav", i);
    shelf.push_back(dir.File(name));
    fs::copy_file(shortWav, shelf.back());
  }
  const int cores = Cores();
  // Like bestOf, but with many recordings in one process. Each recording gets one thread, so that
  // the job count is the only parallelism that differs between the measurements.
  const auto shelfRun = [&](const std::string& name, const std::vector<std::string>& recordings, int jobs,
                            vesko::test::ChildRun& best) {
    best = {1e9, 0, 0};
    for (int i = 0; i < 3; ++i) {
      const fs::path out = dir.path() / (name + std::to_string(i));
      std::vector<std::string> argv{autoPath, "-j", std::to_string(jobs), "--threads", "1", "--speed", "2",
                                    "--recorder", "T", "--output-dir", out.string()};
      argv.insert(argv.end(), recordings.begin(), recordings.end());
      vesko::test::ChildRun run = vesko::test::RunChild(argv, "", "/dev/null");
      if (run.status != 0) {
        std::fprintf(stderr, "vesko-auto -j %d failed with status %d\n", jobs, run.status);
        std::exit(1);
      }
      // As in bestOf, the largest peak is kept apart from the fastest time.
      const long peak = std::max(best.peakKiB, run.peakKiB);
      if (run.seconds < best.seconds) best = run;
      best.peakKiB = peak;
      // Nothing reads these files later, so each run's output goes before the next run adds as
      // much again.
      fs::remove_all(out);
    }
  };
  // Brings the copies into the file cache, so that the first shelf measurement doesn't pay for the
  // disk while later ones don't.
  for (const std::string& copy : shelf) vesko::test::RunChild({"/bin/cat", copy}, "/dev/null");
  vesko::test::ChildRun shelfOne, shelfInTurn, shelfSideBySide;
  // One side alone is the base for the memory ratio, and the shelf read in turn the base for the
  // time ratio.
  shelfRun("alone", {shelf[0]}, 1, shelfOne);
  shelfRun("inturn", shelf, 1, shelfInTurn);
  shelfRun("sidebyside", shelf, cores, shelfSideBySide);

  // Counted from the report of the first worn run with rescue on, one for each line that starts
  // with the prefix below.
  int rescuedBlocks = 0;
  {
    std::FILE* report = std::fopen((dir.path() / "wornrescue0" / "vesko_report.txt").c_str(), "rb");
    char line[512];
    // A report that can't be opened ends the loop at once and leaves the count at 0. Searching
    // backwards from position 0 matches only at the start of the line.
    while (report && std::fgets(line, sizeof line, report))
      if (std::string(line).rfind("Zachraneno: ", 0) == 0) ++rescuedBlocks;
    if (report) std::fclose(report);
  }

  // The recording is in units of a million bytes, while the peaks below turn KiB into units of
  // 1024 KiB.
  std::printf("recording          %.0f MB, %lld frames, %d programs (%zu .xex saved)\n", bytes / 1e6,
              static_cast<long long>(frames), programs, saved);
  std::printf("read (cat, warm)   %.3f s\n", readSeconds);
  std::printf("side, one thread   %.3f s, %.2f x the read time (goal: at most 3), peak %.1f MB, %zu .xex saved\n",
              oneThread.seconds, oneThread.seconds / readSeconds, static_cast<double>(oneThread.peakKiB) / 1024.0,
              savedOneThread);
  std::printf("side, read ahead   %.3f s, %.2f x the read time (goal: at most 1.5), the same files byte for byte: %s\n",
              best.seconds, best.seconds / readSeconds, sameFiles ? "yes" : "NO");
  // 79,380,000 frames in 0.5 s would print 158.8 million.
  std::printf("frames per second  %.1f million\n", static_cast<double>(frames) / best.seconds / 1e6);
  std::printf("peak memory        %.1f MB (goal: under 32)\n", static_cast<double>(best.peakKiB) / 1024.0);
  std::printf("conditioning on    %.3f s, %.2f x the time with it off (goal: at most 1.5), %zu .xex saved, "
              "peak %.1f MB\n",
              conditioned.seconds, conditioned.seconds / oneThread.seconds, savedConditioned,
              static_cast<double>(conditioned.peakKiB) / 1024.0);
  std::printf("rescue on, clean   %.3f s, %.3f x the time with it off (goal: at most 1.05), %zu .xex saved\n",
              rescueClean.seconds, rescueClean.seconds / oneThread.seconds, savedRescueClean);
  std::printf("worn side          a quarter of the blocks glitched: %zu of %d .xex saved with rescue off, in %.3f s\n",
              savedWornOff, wornPrograms, wornOff.seconds);
  // The ratio is to the clean side on one thread with rescue off, not to the worn side with it
  // off.
  std::printf("worn, rescue on    %.3f s, %.2f x the clean run, %zu .xex saved, %d blocks rescued, peak %.1f MB\n",
              wornRescue.seconds, wornRescue.seconds / oneThread.seconds, savedWornRescue, rescuedBlocks,
              static_cast<double>(wornRescue.peakKiB) / 1024.0);
  std::printf("noisy side         10 minutes under hiss at 8 dB, rounded edges: %zu of %d .xex saved with rescue "
              "off, in %.3f s\n",
              savedNoisyOff, noisyPrograms, noisyOff.seconds);
  std::printf("noisy, rescue on   %.3f s, %.1f x the rescue off (goal: at most 10), %zu .xex saved\n",
              noisyRescue.seconds, noisyRescue.seconds / noisyOff.seconds, savedNoisyRescue);
  std::printf("shelf, -j 1         %d copies of a %.0f-minute side: %.3f s, peak %.1f MB (one side alone: %.3f s, "
              "peak %.1f MB)\n",
              kShelfCopies, kShortSideSeconds / 60, shelfInTurn.seconds, static_cast<double>(shelfInTurn.peakKiB) / 1024.0,
              shelfOne.seconds, static_cast<double>(shelfOne.peakKiB) / 1024.0);
  // If the shelf takes 10 s in turn and 1.5 s side by side, the ratio is 0.150. The memory goal
  // grows with the cores, as up to that many sides are open at once.
  std::printf("shelf, -j %-2d        %.3f s, %.3f x the time of -j 1 (goal: at most 0.2), peak %.1f MB, %.1f x one "
              "side's (goal: at most %d)\n",
              cores, shelfSideBySide.seconds, shelfSideBySide.seconds / shelfInTurn.seconds,
              static_cast<double>(shelfSideBySide.peakKiB) / 1024.0,
              static_cast<double>(shelfSideBySide.peakKiB) / static_cast<double>(shelfOne.peakKiB), cores);
  const auto all = static_cast<std::size_t>(programs);
  // Each count must equal the number of programs written to its side. The worn and noisy counts
  // with rescue off are left out, since losses are expected there; the noisy rescue count is only
  // printed.
  return saved == all && savedOneThread == all && sameFiles && savedConditioned == all && savedRescueClean == all &&
                 savedWornRescue == static_cast<std::size_t>(wornPrograms)
             ? 0
             : 1;
}
