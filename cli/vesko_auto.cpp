// vesko-auto: the automatic run without a window, for a shelf of recordings from a
// script or a terminal. It opens the recording as "Info_open_Wav" does and runs
// "Automat" through the same code, writing the same files and report.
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
    "                  [--rescue]\n"
    "                  [--from FRAME] [--output-dir DIR] RECORDING\n";

constexpr const char* kHelp =
    "\n"
    "Decodes every program of a tape recording and saves each good one as NAME.xex,\n"
    "NAME.hlv and NAME.dat, with the report vesko_report.txt, in the output directory.\n"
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

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a request";
  }
}

}  // namespace

int main(int argc, char** argv) {
  using vesko::Control;
  using vesko::DefaultText;
  struct Options {
    // The window's defaults, which --help states.
    std::string speed = DefaultText(Control::Edit6), recorder = DefaultText(Control::Edit8),
                format = DefaultText(Control::Edit11), minPulse = DefaultText(Control::Edit12), from = "0";
    bool halfRepair = false, twoRepair = false;
    bool dcBlocker = false, noiseFilter = false, hysteresis = false, rescue = false;
    std::string threshold = DefaultText(Control::Edit13);
    Control method = vesko::kCheckedAtStart[0], channel = vesko::kCheckedAtStart[1];
    std::string outputDir, recording;
  } o;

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
    } else if (o.recording.empty()) {
      o.recording = a;
    } else {
      return UsageError("only one recording at a time");
    }
  }
  if (o.recording.empty()) return UsageError("no recording given");

  if (vesko::LenientInt(o.from) < 0) return UsageError("--from takes a frame of the recording, not '" + o.from + "'");

  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path start = fs::current_path(ec);
  const fs::path recording = fs::absolute(o.recording, ec);
  const fs::path outputDir = o.outputDir.empty() ? start : fs::absolute(o.outputDir, ec);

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
  w.SetText(Control::Edit13, o.threshold);

  vesko::RunHandler(w, [&] { vesko::FormActivate(*s, w); });
  w.HoldMessages(true);
  vesko::RunHandler(w, [&] { vesko::Button1Click(*s, w); });
  w.HoldMessages(false);
  const std::vector<std::string> openMessages = w.TakeHeldMessages();
  if (!s->WavOpen) {
    // The open's message names the file and says why on its second line.
    std::string why = openMessages.empty() ? std::string(vesko::kCannotOpen) + " " + o.recording : openMessages.back();
    std::replace(why.begin(), why.end(), '\n', ' ');
    std::fprintf(stderr, "vesko-auto: %s\n", why.c_str());
    return kExitFailed;
  }
  w.SetText(Control::Edit7, o.from);
  if (vesko::LenientInt(o.from) >= s->SampleCount)
    return UsageError("--from " + o.from + " lies past the recording's last frame " +
                      std::to_string(s->SampleCount - 1));
  // Nothing is created for a run that cannot start.
  bool settingsOk = false;
  vesko::RunHandler(w, [&] { settingsOk = vesko::CheckRunSettings(*s, w); });
  if (!settingsOk) return kExitFailed;

  // The open moves to the recording's folder; the files go to the output directory.
  fs::create_directories(outputDir, ec);
  if (!ec && !fs::is_directory(outputDir)) ec = std::make_error_code(std::errc::not_a_directory);
  if (!ec) fs::current_path(outputDir, ec);
  if (ec) {
    std::fprintf(stderr, "vesko-auto: cannot use output directory %s: %s\n", outputDir.c_str(),
                 ec.message().c_str());
    return kExitFailed;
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
  if (s->LastRunEnd == vesko::RunEnd::NotStarted) return kExitFailed;
  const std::string rescued =
      o.rescue ? ", " + std::to_string(s->RunProgramsRescued) + " of them rescued" : std::string();
  std::fprintf(stderr, "vesko-auto: %d program%s saved%s, %d block%s failed", s->RunProgramsSaved,
               s->RunProgramsSaved == 1 ? "" : "s", rescued.c_str(), s->RunBlocksFailed,
               s->RunBlocksFailed == 1 ? "" : "s");
  if (s->RunProgramsNotSaved > 0)
    std::fprintf(stderr, ", %d program%s not saved", s->RunProgramsNotSaved,
                 s->RunProgramsNotSaved == 1 ? "" : "s");
  std::fprintf(stderr, "\n");
  if (failed) return kExitFailed;
  if (s->LastRunEnd == vesko::RunEnd::Stopped) {
    const int signal = vesko::StopSignalNumber();
    std::fprintf(stderr, "vesko-auto: stopped by %s; the rest of the recording goes on with --from %d\n",
                 SignalName(signal), s->RunResumeFrame);
    return signal != 0 ? 128 + signal : kExitFailed;
  }
  return s->RunProgramsNotSaved > 0 ? kExitNotAllSaved : 0;
}
