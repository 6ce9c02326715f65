// vesko-auto: the automatic run without a window, for a shelf of recordings from a
// script or a terminal. It opens the recording as "Info_open_Wav" does and runs
// "Automat" through the same code, writing the same files and report.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/form1.h"
#include "cli/headless_window.h"
#include "tape/automat.h"
#include "wav/open_action.h"

namespace {

constexpr const char* kUsage =
    "usage: vesko-auto [--speed TEXT] [--recorder TEXT] [--format TEXT] [--min-pulse TEXT]\n"
    "                  [--half-period-repair] [--two-period-repair]\n"
    "                  [--method rise|fall|max] [--channel first|last]\n"
    "                  [--dc-blocker] [--noise-filter] [--hysteresis [--threshold N|A]]\n"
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
    "  --from FRAME          where the run starts (default 0)\n"
    "  --output-dir DIR      where files go, created if missing (default: current directory)\n"
    "  --help, --version\n";

int UsageError(const std::string& text) {
  std::fprintf(stderr, "vesko-auto: %s (see vesko-auto --help)\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using vesko::Control;
  struct Options {
    std::string speed = "A", recorder = "A", format = "R", minPulse = "0", from = "0";
    bool halfRepair = false, twoRepair = false;
    bool dcBlocker = false, noiseFilter = false, hysteresis = false;
    std::string threshold = "A";
    Control method = Control::RadioButton1, channel = Control::RadioButton5;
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

  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path start = fs::current_path(ec);
  const fs::path recording = fs::absolute(o.recording, ec);
  const fs::path outputDir = o.outputDir.empty() ? start : fs::absolute(o.outputDir, ec);
  fs::create_directories(outputDir, ec);
  if (ec || !fs::is_directory(outputDir)) {
    std::fprintf(stderr, "vesko-auto: cannot use output directory %s\n", outputDir.c_str());
    return 1;
  }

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
  w.SetText(Control::Edit13, o.threshold);

  vesko::RunHandler(w, [&] { vesko::FormActivate(*s, w); });
  w.HoldMessages(true);
  vesko::RunHandler(w, [&] { vesko::Button1Click(*s, w); });
  w.HoldMessages(false);
  const std::vector<std::string> openMessages = w.TakeHeldMessages();
  if (!s->WavOpen) {
    std::fprintf(stderr, "vesko-auto: %s %s\n",
                 openMessages.empty() ? "cannot read" : openMessages.back().c_str(), o.recording.c_str());
    return 1;
  }
  // The open moves to the recording's folder; the files go to the output directory.
  fs::current_path(outputDir, ec);
  if (ec) {
    std::fprintf(stderr, "vesko-auto: cannot use output directory %s\n", outputDir.c_str());
    return 1;
  }
  w.SetText(Control::Edit7, o.from);

  vesko::InstallStopOnInterrupt();
  const int errorsBefore = w.errorCount();
  vesko::RunHandler(w, [&] { vesko::Button7Click(*s, w); });
  if (w.errorCount() != errorsBefore) return 1;
  std::fprintf(stderr, "vesko-auto: %d program%s saved, %d block%s failed\n", s->RunProgramsSaved,
               s->RunProgramsSaved == 1 ? "" : "s", s->RunBlocksFailed, s->RunBlocksFailed == 1 ? "" : "s");
  return 0;
}
