// vesko-auto: the automatic run without a window, for a shelf of recordings from a
// script or a terminal. It opens the recording as "Info_open_Wav" does and runs
// "Automat" through the same code, writing the same files and report.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/headless_window.h"
#include "common/window_defaults.h"
#include "tape/automat.h"
#include "tape/form1.h"
#include "tape/header_load.h"
#include "wav/open_action.h"

namespace {

constexpr const char* kUsage =
    "usage: vesko-auto [--speed TEXT] [--recorder TEXT] [--format TEXT] [--min-pulse TEXT]\n"
    "                  [--half-period-repair] [--two-period-repair]\n"
    "                  [--method rise|fall|max] [--channel first|last]\n"
    "                  [--dc-blocker] [--noise-filter] [--hysteresis [--threshold N|A]]\n"
    "                  [--rescue] [--keep-damaged]\n"
    "                  [--from FRAME] [--output-dir DIR] RECORDING...\n";

constexpr const char* kHelp =
    "\n"
    "Decodes every program of a tape recording and saves each good one as NAME.xex,\n"
    "NAME.hlv and NAME.dat, with the report vesko_report.txt and the block map\n"
    "vesko_bloky.csv, in the output directory. Several recordings each go into a\n"
    "subdirectory of it named after the recording.\n"
    "\n"
    "  --speed TEXT          1..5, or A to measure the speed from each leader (default A)\n"
    "  --recorder TEXT       T (turbo) or A (analog) (default A)\n"
    "  --format TEXT         R or P (default R)\n"
    "  --min-pulse TEXT      shortest accepted period, in frames (default 0)\n"
    "  --half-period-repair  on a bad bit, try twice its first half\n"
    "  --two-period-repair   on a bad bit, try it joined with the next period\n"
    "  --method M            rise, fall or max: how periods are found (default rise)\n"
    "  --channel C           first or last channel of the recording (default last)\n"
    "  --dc-blocker          for worn tapes: take away offset, slow drift and mains hum\n"
    "  --noise-filter        for worn tapes: a low-pass that follows the speed\n"
    "  --hysteresis          for worn tapes: a zero crossing counts only past a threshold\n"
    "  --threshold N|A       the hysteresis threshold, 16-bit sample scale, or A to follow\n"
    "                        the signal's level (default A)\n"
    "  --rescue              a block that fails is read again with other settings\n"
    "  --keep-damaged        what was read of a program that failed goes into poskozene/\n"
    "  --from FRAME          where the run starts (default 0)\n"
    "  --output-dir DIR      where files go, created if missing (default: current directory)\n"
    "  --help, --version\n";

// Exit statuses besides 0 (the run went through, every good program saved) and
// 128 + the signal that stopped the run.
constexpr int kExitFailed = 1;        // could not start, or an error ended the run
constexpr int kExitUsage = 2;         // the command line itself
constexpr int kExitNotAllSaved = 3;   // went through, but some program's files could not be written

int UsageError(const std::string& text) {
  std::fprintf(stderr, "vesko-auto: %s (see vesko-auto --help)\n", text.c_str());
  return kExitUsage;
}

namespace fs = std::filesystem;
using vesko::Control;

// The window's defaults, which --help states.
struct Options {
  std::string speed = vesko::DefaultText(Control::Edit6), recorder = vesko::DefaultText(Control::Edit8),
              format = vesko::DefaultText(Control::Edit11), minPulse = vesko::DefaultText(Control::Edit12),
              from = "0";
  bool halfRepair = false, twoRepair = false;
  bool dcBlocker = false, noiseFilter = false, hysteresis = false, rescue = false, keepDamaged = false;
  std::string threshold = vesko::DefaultText(Control::Edit13);
  Control method = vesko::kCheckedAtStart[0], channel = vesko::kCheckedAtStart[1];
  std::string outputDir;
  std::vector<std::string> recordings;
};

// What became of one recording.
struct Outcome {
  int status = 0;  // as the exit status of a run of it alone
  bool read = false;
  int saved = 0, rescued = 0, damaged = 0, failed = 0, notSaved = 0;
};

std::string Plural(int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// "3 programs saved, 1 of them rescued, 1 kept damaged, 2 blocks failed"
std::string CountsText(const Options& o, const Outcome& r) {
  std::string text = Plural(r.saved, "program") + " saved";
  if (o.rescue) text += ", " + std::to_string(r.rescued) + " of them rescued";
  if (o.keepDamaged) text += ", " + std::to_string(r.damaged) + " kept damaged";
  text += ", " + Plural(r.failed, "block") + " failed";
  if (r.notSaved > 0) text += ", " + Plural(r.notSaved, "program") + " not saved";
  return text;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a request";
  }
}

// One recording, as a run of vesko-auto on it alone: opened, checked, run into `outputDir`
// (made if missing). `prefix` goes before each line it prints of its own.
Outcome RunRecording(const Options& o, const fs::path& recording, const fs::path& outputDir,
                     const std::string& prefix) {
  Outcome r;
  std::error_code ec;
  auto s = std::make_unique<vesko::DecoderSession>();
  vesko::HeadlessWindow w(*s, recording.string(), stderr, ::isatty(STDERR_FILENO) == 1);
  w.SetText(Control::Edit6, o.speed);
  w.SetText(Control::Edit8, o.recorder);
  w.SetText(Control::Edit11, o.format);
  w.SetText(Control::Edit12, o.minPulse);
  w.SetText(Control::Edit9, o.halfRepair ? "S" : "");
  w.SetText(Control::Edit10, o.twoRepair ? "+" : "");
  w.Check(o.method);
  w.Check(o.channel);
  w.SetChecked(Control::CheckBox1, o.dcBlocker);
  w.SetChecked(Control::CheckBox2, o.noiseFilter);
  w.SetChecked(Control::CheckBox3, o.hysteresis);
  w.SetChecked(Control::CheckBox4, o.rescue);
  w.SetChecked(Control::CheckBox5, o.keepDamaged);
  w.SetText(Control::Edit13, o.threshold);

  vesko::RunHandler(w, [&] { vesko::FormActivate(*s, w); });
  w.HoldMessages(true);
  vesko::RunHandler(w, [&] { vesko::Button1Click(*s, w); });
  w.HoldMessages(false);
  const std::vector<std::string> openMessages = w.TakeHeldMessages();
  r.status = kExitFailed;
  if (!s->WavOpen) {
    // The open's message names the file and says why on its second line.
    std::string why = openMessages.empty() ? std::string(vesko::kCannotOpen) + " " + recording.string()
                                           : openMessages.back();
    std::replace(why.begin(), why.end(), '\n', ' ');
    std::fprintf(stderr, "vesko-auto: %s%s\n", prefix.c_str(), why.c_str());
    return r;
  }
  w.SetText(Control::Edit7, o.from);
  if (vesko::LenientInt(o.from) >= s->SampleCount) {
    r.status = UsageError(prefix + "--from " + o.from + " lies past the recording's last frame " +
                          std::to_string(s->SampleCount - 1));
    return r;
  }
  // Nothing is created for a run that cannot start.
  bool settingsOk = false;
  vesko::RunHandler(w, [&] { settingsOk = vesko::CheckRunSettings(*s, w); });
  if (!settingsOk) return r;

  // The open made the recording's folder the output folder; the files go to the output
  // directory instead, whose subfolders of a shelf are never a link planted in their place.
  // It is named without links, as the messages show it.
  fs::create_directories(outputDir, ec);
  if (!ec && !fs::is_directory(outputDir)) ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec && fs::is_symlink(outputDir) && !prefix.empty()) ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  fs::path folder;
  if (!ec) folder = fs::canonical(outputDir, ec);
  if (!ec && !s->OutputFolder.Open(folder.string())) ec = std::error_code(errno, std::generic_category());
  if (ec) {
    std::fprintf(stderr, "vesko-auto: %scannot use output directory %s: %s\n", prefix.c_str(), outputDir.c_str(),
                 ec.message().c_str());
    return r;
  }

  vesko::InstallStopOnSignals(*s);
  bool failed = false;
  vesko::RunHandler(w, [&] {
    try {
      vesko::Button7Click(*s, w);
    } catch (...) {
      failed = true;
      throw;
    }
  });
  if (s->LastRunEnd == vesko::RunEnd::NotStarted) return r;
  r.read = !failed;
  r.saved = s->RunProgramsSaved;
  r.rescued = s->RunProgramsRescued;
  r.damaged = s->RunProgramsDamaged;
  r.failed = s->RunBlocksFailed;
  r.notSaved = s->RunProgramsNotSaved;
  std::fprintf(stderr, "vesko-auto: %s%s\n", prefix.c_str(), CountsText(o, r).c_str());
  if (failed) return r;
  if (s->LastRunEnd == vesko::RunEnd::Stopped) {
    const int signal = vesko::StopSignalNumber();
    std::fprintf(stderr, "vesko-auto: %sstopped by %s; the rest of the recording goes on with --from %d\n",
                 prefix.c_str(), SignalName(signal), s->RunResumeFrame);
    r.read = false;
    r.status = signal != 0 ? 128 + signal : kExitFailed;
    return r;
  }
  // What the run found wrong with the recording itself (a stretch that does not decode,
  // an end before its header's): each said, naming the recording, and the run failed.
  for (const std::string& fault : s->RunRecordingFaults)
    std::fprintf(stderr, "vesko-auto: %s%s\n", (prefix.empty() ? recording.string() + ": " : prefix).c_str(),
                 fault.c_str());
  r.status = !s->RunRecordingFaults.empty() ? kExitFailed : s->RunProgramsNotSaved > 0 ? kExitNotAllSaved : 0;
  return r;
}

bool HasWildcard(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

// The subdirectory a recording of a shelf goes into: its name without the extension.
std::string SubfolderOf(const fs::path& recording) {
  const std::string stem = recording.stem().string();
  return stem.empty() || stem == "." || stem == ".." ? recording.filename().string() : stem;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    std::string choice;
    if (a == "--help" || a == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    } else if (a == "--version") {
      std::printf("vesko-auto %s\n", VESKO_VERSION);
      return 0;
    } else if (a == "--half-period-repair") {
      o.halfRepair = true;
    } else if (a == "--two-period-repair") {
      o.twoRepair = true;
    } else if (a == "--dc-blocker") {
      o.dcBlocker = true;
    } else if (a == "--noise-filter") {
      o.noiseFilter = true;
    } else if (a == "--hysteresis") {
      o.hysteresis = true;
    } else if (a == "--rescue") {
      o.rescue = true;
    } else if (a == "--keep-damaged") {
      o.keepDamaged = true;
    } else if (a == "--speed" || a == "--recorder" || a == "--format" || a == "--min-pulse" ||
               a == "--from" || a == "--output-dir" || a == "--threshold") {
      std::string& into = a == "--speed"      ? o.speed
                          : a == "--recorder" ? o.recorder
                          : a == "--format"   ? o.format
                          : a == "--min-pulse" ? o.minPulse
                          : a == "--from"     ? o.from
                          : a == "--threshold" ? o.threshold
                                              : o.outputDir;
      if (!value(into)) return UsageError(a + " needs a value");
    } else if (a == "--method") {
      if (!value(choice)) return UsageError("--method needs a value");
      if (choice == "rise") o.method = Control::RadioButton1;
      else if (choice == "fall") o.method = Control::RadioButton2;
      else if (choice == "max") o.method = Control::RadioButton3;
      else return UsageError("--method takes rise, fall or max, not '" + choice + "'");
    } else if (a == "--channel") {
      if (!value(choice)) return UsageError("--channel needs a value");
      if (choice == "first") o.channel = Control::RadioButton4;
      else if (choice == "last") o.channel = Control::RadioButton5;
      else return UsageError("--channel takes first or last, not '" + choice + "'");
    } else if (a.size() > 1 && a[0] == '-') {
      return UsageError("unknown option " + a);
    } else {
      o.recordings.push_back(a);
    }
  }
  if (o.recordings.empty()) return UsageError("no recording given");
  if (vesko::LenientInt(o.from) < 0) return UsageError("--from takes a frame of the recording, not '" + o.from + "'");

  std::error_code ec;
  const fs::path start = fs::current_path(ec);
  const fs::path outputDir = o.outputDir.empty() ? start : fs::absolute(o.outputDir, ec);

  // A pattern the shell left as it was (it matched nothing there, or it was quoted) is
  // expanded here; one that matches nothing is refused before anything runs.
  std::vector<fs::path> recordings;
  for (const std::string& given : o.recordings) {
    if (!HasWildcard(given) || fs::exists(given, ec)) {
      recordings.push_back(fs::absolute(given, ec));
      continue;
    }
    glob_t found{};
    const int result = ::glob(given.c_str(), 0, nullptr, &found);
    if (result == 0)
      for (std::size_t k = 0; k < found.gl_pathc; ++k) recordings.push_back(fs::absolute(found.gl_pathv[k], ec));
    ::globfree(&found);
    if (result != 0) return UsageError("no recording matches '" + given + "'");
  }
  // The same recording twice, or two whose names give one subdirectory, would write over
  // one another's files.
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      struct stat a {}, b {};
      const bool same = recordings[i].lexically_normal() == recordings[k].lexically_normal() ||
                        (::stat(recordings[i].c_str(), &a) == 0 && ::stat(recordings[k].c_str(), &b) == 0 &&
                         a.st_dev == b.st_dev && a.st_ino == b.st_ino);
      if (same) return UsageError("recording given twice: " + recordings[i].string());
      if (recordings.size() > 1 && SubfolderOf(recordings[i]) == SubfolderOf(recordings[k]))
        return UsageError("recordings " + recordings[k].string() + " and " + recordings[i].string() +
                          " would both go into " + (outputDir / SubfolderOf(recordings[i])).string());
    }
  }

  if (recordings.size() == 1) return RunRecording(o, recordings[0], outputDir, "").status;

  // A shelf: each recording into its own subdirectory, one line each at the end and the
  // total. A stop ends the shelf; otherwise the worst status of its recordings counts.
  std::vector<Outcome> outcomes;
  for (const fs::path& recording : recordings) {
    outcomes.push_back(RunRecording(o, recording, outputDir / SubfolderOf(recording),
                                    recording.filename().string() + ": "));
    if (outcomes.back().status >= 128) break;
  }
  Outcome total;
  int read = 0;
  std::fprintf(stderr, "vesko-auto: shelf of %zu recordings into %s:\n", recordings.size(), outputDir.c_str());
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const std::string name = recordings[i].filename().string();
    if (i >= outcomes.size()) {
      std::fprintf(stderr, "  %s: not run\n", name.c_str());
      continue;
    }
    const Outcome& r = outcomes[i];
    std::fprintf(stderr, "  %s: %s\n", name.c_str(), r.read ? CountsText(o, r).c_str() : "could not be read");
    read += r.read ? 1 : 0;
    total.saved += r.saved;
    total.rescued += r.rescued;
    total.damaged += r.damaged;
    total.failed += r.failed;
    total.notSaved += r.notSaved;
  }
  std::fprintf(stderr, "  total: %d of %zu recordings read, %s\n", read, recordings.size(), CountsText(o, total).c_str());
  int status = 0;
  for (const Outcome& r : outcomes) {
    if (r.status >= 128) return r.status;
    if (r.status == kExitFailed || r.status == kExitUsage) status = kExitFailed;
    else if (r.status == kExitNotAllSaved && status == 0) status = kExitNotAllSaved;
  }
  return status;
}
