// vesko-auto: the automatic run without a window, for a shelf of recordings from a
// script or a terminal. It opens the recording as "Info_open_Wav" does and runs
// "Automat" through the same code, writing the same files and report.
#include <glob.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/headless_window.h"
#include "cli/progress_lines.h"
#include "common/window_defaults.h"
#include "tape/automat.h"
#include "tape/copies.h"
#include "tape/form1.h"
#include "tape/header_load.h"
#include "tape/run_status.h"
#include "wav/open_action.h"

namespace {

constexpr const char* kDescription =
    "Decodes every program of a tape recording and saves each good one as NAME.xex,\n"
    "NAME.hlv and NAME.dat, with the report vesko_report.txt and the block map\n"
    "vesko_bloky.csv, in the output directory. Several recordings each go into a\n"
    "subdirectory of it named after the recording, several read at once. After --,\n"
    "every word is a recording, one whose name begins with - too.";

// Exit statuses besides 0 (the run went through, every good program saved) and
// 128 + the signal that stopped the run.
constexpr int kExitFailed = 1;        // could not start, an error ended the run, or the recording is at fault
constexpr int kExitUsage = 2;         // the command line itself
constexpr int kExitNotAllSaved = 3;   // went through, but some program's files could not be written
constexpr int kExitOutputLost = 4;    // went through, but what it said could not all be written

namespace fs = std::filesystem;
using vesko::Control;
using vesko::Printable;

// Text for standard error. Once a write there has failed (a pipe closed early), nothing
// more is written: the output has ended.
void Write(const std::string& text) {
  if (text.empty() || std::ferror(stderr)) return;
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// A line, its names shown without control characters: into `lines`, a recording's, which
// are printed once it and the recordings before it are done.
void SayInto(std::string& lines, const std::string& line) { lines += Printable(line) + "\n"; }

// A line straight onto standard error.
void Say(const std::string& line) { Write(Printable(line) + "\n"); }

std::string UsageText(const std::string& text) { return "vesko-auto: " + text + " (see vesko-auto --help)"; }

int UsageError(const std::string& text) {
  Say(UsageText(text));
  return kExitUsage;
}

// The window's defaults, which --help states.
struct Options {
  std::string speed = vesko::DefaultText(Control::Edit6), recorder = vesko::DefaultText(Control::Edit8),
              format = vesko::DefaultText(Control::Edit11), minPulse = vesko::DefaultText(Control::Edit12),
              from = "0";
  bool halfRepair = false, twoRepair = false;
  bool dcBlocker = false, noiseFilter = false, hysteresis = false, rescue = false, keepDamaged = false;
  std::string threshold = vesko::DefaultText(Control::Edit13);
  std::string method = "rise", channel = "last";
  std::string outputDir;
  std::string jobs;  // as given; empty: one for each core
  std::string threads;  // as given: 1, or 2 with the reading thread; empty: as the cores allow
  bool readAhead = false;  // what the threads given or the cores come to
  bool quiet = false;
  bool copies = false, copiesOfChannels = false;
  std::vector<std::string> recordings;
  bool version = false;
};

// What became of one recording.
struct Outcome {
  int status = 0;  // as the exit status of a run of it alone
  bool read = false;     // the run went through to the recording's end
  bool counted = false;  // the run started: its counts say what it did
  std::string why;       // what the shelf's line says besides the counts
  int saved = 0, suspect = 0, rescued = 0, damaged = 0, failed = 0, notSaved = 0;
  // A recording that holds signal and in which the run found no block: what it says.
  std::string nothingFound;
};

std::string Plural(int n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// "3 programs saved, 0 of them suspect, 1 rescued, 1 kept damaged, 2 blocks failed"
std::string CountsText(const Options& o, const Outcome& r) {
  std::string text = Plural(r.saved, "program") + " saved";
  if (o.rescue) text += ", " + std::to_string(r.suspect) + " of them suspect, " + std::to_string(r.rescued) + " rescued";
  if (o.keepDamaged) text += ", " + std::to_string(r.damaged) + " kept damaged";
  text += ", " + Plural(r.failed, "block") + " failed";
  if (r.notSaved > 0) text += ", " + Plural(r.notSaved, "program") + " not saved";
  return text;
}

// "no block found in 12.3 s of signal; try --rescue, --speed A, --method fall"
std::string NothingFoundText(const vesko::DecoderSession& s) {
  if (!s.Run.FoundNothing) return "";
  const vesko::NothingFound& n = *s.Run.FoundNothing;
  std::string text = vesko::NoBlockFoundText(s) + "; try ";
  if (n.tryRescue) text += "--rescue, ";
  if (n.trySpeedA) text += "--speed A, ";
  return text + (n.otherEdge == vesko::PeriodMethod::Falling ? "--method fall" : "--method rise");
}

// What became of a recording that was read through: its counts, or that nothing was found.
std::string OutcomeText(const Options& o, const Outcome& r) {
  return r.nothingFound.empty() ? CountsText(o, r) : r.nothingFound;
}

// A recording's line of the shelf's summary.
std::string ShelfLine(const Options& o, const Outcome& r) {
  if (!r.counted) return r.why;
  if (r.why.empty()) return OutcomeText(o, r);
  return r.why + ": " + OutcomeText(o, r);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a request";
  }
}

// A frame number as the command line gives it: decimal digits only, within the range of
// a frame index; none for anything else ("5abc", "1e3", "", "-5").
std::optional<std::int32_t> FrameNumber(const std::string& text) {
  if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const long long value = std::stoll(text);
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// One recording, as a run of vesko-auto on it alone: opened, checked, run into `outputDir`
// (made if missing), with a session of its own. What it says goes into `lines`, `prefix`
// before each line of its own; `progress`, where there is one, hears where the run stands.
Outcome RunRecording(const Options& o, const fs::path& recording, const fs::path& outputDir,
                     const std::string& prefix, std::string& lines,
                     std::function<void(const vesko::RunProgress&)> progress) {
  const auto Say = [&](const std::string& line) { SayInto(lines, line); };
  Outcome r;
  r.status = kExitFailed;
  std::error_code ec;
  std::unique_ptr<vesko::DecoderSession> s;
  try {
    s = std::make_unique<vesko::DecoderSession>();
    s->Rec.ReadAhead = o.readAhead;
  } catch (const std::bad_alloc&) {
    Say("vesko-auto: " + prefix + "not enough memory to read " + recording.string());
    r.why = "not run: not enough memory";
    return r;
  }
  vesko::HeadlessWindow w(*s, recording.string(), lines, std::move(progress), prefix);
  w.SetText(Control::Edit6, o.speed);
  w.SetText(Control::Edit8, o.recorder);
  w.SetText(Control::Edit11, o.format);
  w.SetText(Control::Edit12, o.minPulse);
  w.SetText(Control::Edit9, o.halfRepair ? "S" : "");
  w.SetText(Control::Edit10, o.twoRepair ? "+" : "");
  w.Check(o.method == "fall" ? Control::RadioButton2 : o.method == "max" ? Control::RadioButton3 : Control::RadioButton1);
  w.Check(o.channel == "first" ? Control::RadioButton4 : Control::RadioButton5);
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
  if (!s->WavOpen) {
    // The open's message names the file and says why on its second line.
    std::string why = openMessages.empty() ? std::string(vesko::kCannotOpen) + " " + recording.string()
                                           : openMessages.back();
    // One line: the name's own characters stay, to be shown escaped.
    if (const auto at = why.find('\n'); at != std::string::npos) why[at] = ' ';
    Say("vesko-auto: " + prefix + why);
    r.why = "could not be read";
    return r;
  }
  w.SetText(Control::Edit7, o.from);
  if (vesko::LenientInt(o.from) >= s->Rec.SampleCount) {
    const std::string last = std::to_string(s->Rec.SampleCount - 1);
    Say(UsageText(prefix + "--from " + o.from + " lies past the recording's last frame " + last));
    r.status = kExitUsage;
    r.why = "not run: --from " + o.from + " lies past its last frame " + last;
    return r;
  }
  // Nothing is created for a run that cannot start.
  bool settingsOk = false;
  vesko::RunHandler(w, [&] { settingsOk = vesko::CheckRunSettings(*s, w); });
  if (!settingsOk) {
    r.why = "not run: " + w.LastText();
    return r;
  }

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
    Say("vesko-auto: " + prefix + "cannot use output directory " + outputDir.string() + ": " + ec.message());
    r.why = "not run: its output directory cannot be used";
    return r;
  }

  vesko::InstallStopOnSignals();
  vesko::StopOnSignals(*s);
  bool failed = false;
  vesko::RunHandler(w, [&] {
    try {
      vesko::Button7Click(*s, w);
    } catch (...) {
      failed = true;
      throw;
    }
  });
  if (s->Run.LastEnd == vesko::RunEnd::NotStarted) {
    r.why = "not run: " + w.LastText();
    return r;
  }
  r.counted = true;
  r.read = !failed;
  r.saved = s->Run.ProgramsSaved;
  r.suspect = s->Run.ProgramsSuspect;
  r.rescued = s->Run.ProgramsRescued;
  r.damaged = s->Run.ProgramsDamaged;
  r.failed = s->Run.FailedRows;
  r.notSaved = s->Run.ProgramsNotSaved;
  r.nothingFound = NothingFoundText(*s);
  Say("vesko-auto: " + prefix + OutcomeText(o, r));
  if (failed) {
    r.why = "ended by an error";
    return r;
  }
  if (s->Run.LastEnd == vesko::RunEnd::Stopped) {
    const int signal = vesko::StopSignalNumber();
    Say("vesko-auto: " + prefix + "stopped by " + SignalName(signal) + "; the rest of the recording goes on with --from " +
        std::to_string(s->Run.ResumeFrame));
    r.read = false;
    r.why = std::string("stopped by ") + SignalName(signal) + " at frame " + std::to_string(s->Run.ResumeFrame);
    r.status = signal != 0 ? 128 + signal : kExitFailed;
    return r;
  }
  // What the run found wrong with the recording itself (a stretch that does not decode,
  // an end before its header's): each said, naming the recording, and the run failed.
  for (const std::string& fault : s->Run.RecordingFaults)
    Say("vesko-auto: " + (prefix.empty() ? recording.string() + ": " : prefix) + fault);
  if (!s->Run.RecordingFaults.empty()) r.why = "the recording is at fault, see its report";
  // A script must not take a recording in which nothing was found for one read whole.
  r.status = !s->Run.RecordingFaults.empty() || !r.nothingFound.empty() ? kExitFailed
             : s->Run.ProgramsNotSaved > 0                                 ? kExitNotAllSaved
                                                                          : 0;
  return r;
}

// The settings of the command line as the window would show them.
vesko::WindowValues SettingsOf(const Options& o) {
  vesko::WindowValues v = vesko::WindowValues::Defaults();
  const auto text = [&](Control c, const std::string& value) { v.texts[static_cast<std::size_t>(c)] = value; };
  const auto check = [&](Control c, bool on) { v.checked[static_cast<std::size_t>(c)] = on; };
  text(Control::Edit6, o.speed);
  text(Control::Edit8, o.recorder);
  text(Control::Edit11, o.format);
  text(Control::Edit12, o.minPulse);
  text(Control::Edit9, o.halfRepair ? "S" : "");
  text(Control::Edit10, o.twoRepair ? "+" : "");
  text(Control::Edit13, o.threshold);
  check(Control::RadioButton1, o.method == "rise");
  check(Control::RadioButton2, o.method == "fall");
  check(Control::RadioButton3, o.method == "max");
  check(Control::RadioButton4, o.channel == "first");
  check(Control::RadioButton5, o.channel != "first");
  check(Control::CheckBox1, o.dcBlocker);
  check(Control::CheckBox2, o.noiseFilter);
  check(Control::CheckBox3, o.hysteresis);
  check(Control::CheckBox4, o.rescue);
  check(Control::CheckBox5, o.keepDamaged);
  return v;
}

// --copies, --copies-of-channels: the recordings (or each one's two channels) as copies of
// one tape, read side by side into one set of programs, one report and one map.
int RunCopiesOf(const Options& o, const std::vector<fs::path>& recordings, const fs::path& outputDir, int threads) {
  vesko::CopiesRequest request;
  for (const fs::path& r : recordings) {
    if (o.copiesOfChannels) {
      request.copies.push_back({r.string(), vesko::CopyChannel::First});
      request.copies.push_back({r.string(), vesko::CopyChannel::Last});
    } else {
      request.copies.push_back({r.string(), vesko::CopyChannel::Settings});
    }
  }
  if (o.from != "0") return UsageError("--from does not go with --copies: each copy is read from its start");
  request.settings = SettingsOf(o);
  request.threads = threads;
  std::error_code ec;
  fs::create_directories(outputDir, ec);
  if (!ec && !fs::is_directory(outputDir)) ec = std::make_error_code(std::errc::not_a_directory);
  fs::path folder;
  if (!ec) folder = fs::canonical(outputDir, ec);
  if (ec) {
    Say("vesko-auto: cannot use output directory " + outputDir.string() + ": " + ec.message());
    return kExitFailed;
  }
  request.outputDir = folder.string();
  vesko::InstallStopOnSignals();
  request.stop = vesko::StopSignalFlag();
  const vesko::CopiesOutcome r = vesko::RunCopies(request);
  if (r.stopped) {
    Say("vesko-auto: " + r.refused);
    const int signal = vesko::StopSignalNumber();
    return signal != 0 ? 128 + signal : kExitFailed;
  }
  if (!r.refused.empty()) {
    Say("vesko-auto: " + r.refused);
    return kExitFailed;
  }
  std::string text = Plural(r.saved, "program") + " saved";
  if (o.rescue) text += ", " + std::to_string(r.suspect) + " of them suspect, " + std::to_string(r.rescued) + " rescued";
  text += ", " + std::to_string(r.voted) + " voted, " + Plural(r.conflicts, "conflict");
  if (o.keepDamaged) text += ", " + std::to_string(r.damaged) + " kept damaged";
  text += ", " + Plural(r.failed, "block") + " failed";
  if (r.notSaved > 0) text += ", " + Plural(r.notSaved, "program") + " not saved";
  Say("vesko-auto: " + std::to_string(request.copies.size()) + " copies: " + text);
  for (const std::string& line : r.copyLines) Say("vesko-auto: " + line);
  for (const std::string& fault : r.faults) Say("vesko-auto: " + fault);
  return !r.faults.empty() ? kExitFailed : r.notSaved > 0 ? kExitNotAllSaved : 0;
}

bool HasWildcard(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

// The subdirectory a recording of a shelf goes into: its name without the extension.
std::string SubfolderOf(const fs::path& recording) {
  const std::string stem = recording.stem().string();
  return stem.empty() || stem == "." || stem == ".." ? recording.filename().string() : stem;
}

// The help, from the table of options: the usage line with every option, what the
// program does, then each option and what it is for.
class Help : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    const std::string start = "usage: vesko-auto";
    const std::string indent(start.size(), ' ');
    std::string out, line = start;
    const auto add = [&](const std::string& item) {
      if (line.size() + 1 + item.size() > 90) {
        out += line + "\n";
        line = indent;
      }
      line += " " + item;
    };
    const std::vector<const CLI::Option*> options = app->get_options();
    const auto general = [&](const CLI::Option* opt) { return opt == app->get_help_ptr() || opt->get_name() == "--version"; };
    for (const CLI::Option* opt : options) {
      if (opt->get_positional() || general(opt)) continue;
      const std::string type = opt->get_type_name();
      add("[" + opt->get_name() + (type.empty() ? "" : " " + type) + "]");
    }
    for (const CLI::Option* opt : options)
      if (opt->get_positional()) add(opt->get_type_name() + "...");
    out += line + "\n\n" + app->get_description() + "\n\n";
    // The run's options, then the general ones.
    for (const bool last : {false, true})
      for (const CLI::Option* opt : options)
        if (!opt->get_positional() && general(opt) == last) out += make_option(opt, false);
    return out;
  }
};

// The table of options: the command line is read by it, and --help made from it.
void DescribeOptions(CLI::App& app, Options& o) {
  app.formatter(std::make_shared<Help>());
  app.get_formatter()->column_width(26);
  app.set_help_flag("-h,--help", "this text");
  app.add_flag("--version", o.version, "the program's version");
  const auto text = [&](const char* name, std::string& into, const char* type, const char* what) {
    app.add_option(name, into, what)->type_name(type);
  };
  const auto flag = [&](const char* name, bool& into, const char* what) { app.add_flag(name, into, what); };
  text("--speed", o.speed, "TEXT", "1..5, or A to measure the speed from each leader (default A)");
  text("--recorder", o.recorder, "TEXT", "T (turbo) or A (analog) (default A)");
  text("--format", o.format, "TEXT", "R or P (default R)");
  text("--min-pulse", o.minPulse, "TEXT", "shortest accepted period, in frames (default 0)");
  flag("--half-period-repair", o.halfRepair, "on a bad bit, try twice its first half");
  flag("--two-period-repair", o.twoRepair, "on a bad bit, try it joined with the next period");
  text("--method", o.method, "rise|fall|max", "how periods are found (default rise)");
  text("--channel", o.channel, "first|last", "first or last channel of the recording (default last)");
  flag("--dc-blocker", o.dcBlocker, "for worn tapes: take away offset, slow drift and mains hum");
  flag("--noise-filter", o.noiseFilter, "for worn tapes: a low-pass that follows the speed");
  flag("--hysteresis", o.hysteresis, "for worn tapes: a zero crossing counts only past a threshold");
  text("--threshold", o.threshold, "N|A",
       "the hysteresis threshold, 16-bit sample scale, or A to follow\nthe signal's level (default A)");
  flag("--rescue", o.rescue, "a block that fails is read again with other settings");
  flag("--keep-damaged", o.keepDamaged, "what was read of a program that failed goes into poskozene/");
  text("--from", o.from, "FRAME", "where the run starts (default 0)");
  text("--output-dir", o.outputDir, "DIR", "where files go, created if missing (default: current directory)");
  text("-j,--jobs", o.jobs, "N", "recordings of a shelf read at once (default: one for each core)");
  text("--threads", o.threads, "1|2",
       "threads for each recording: 1 reads and decodes on one, 2 reads\nthe file ahead on a second (default: 2 where the cores give two\nto every recording read at once)");
  flag("--quiet", o.quiet, "no progress lines on a terminal");
  flag("--copies", o.copies, "the recordings are copies of one tape, read into one set of\nprograms: each block from the copy that reads it");
  flag("--copies-of-channels", o.copiesOfChannels, "each recording's two channels are two copies of one tape");
  app.add_option("recordings", o.recordings, "the recordings (after --, also names that begin with -)")
      ->type_name("RECORDING");
  // Unknown options are told apart from the recordings below.
  app.allow_extras();
}

// The command line read into `o`; the exit status when the program ends here (help,
// version, a usage error).
std::optional<int> ReadCommandLine(int argc, char** argv, Options& o) {
  CLI::App app{kDescription, "vesko-auto"};
  DescribeOptions(app, o);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::ArgumentMismatch& e) {
    // "--speed: 1 required TEXT missing": the option's name comes first.
    const std::string what = e.what();
    return UsageError(what.substr(0, what.find(':')) + " needs a value");
  } catch (const CLI::ParseError& e) {
    return UsageError(e.what());
  }
  for (const std::string& extra : app.remaining())
    if (extra != "--") return UsageError("unknown option " + extra);
  if (o.version) {
    std::printf("vesko-auto %s\n", VESKO_VERSION);
    return 0;
  }
  if (o.method != "rise" && o.method != "fall" && o.method != "max")
    return UsageError("--method takes rise, fall or max, not '" + o.method + "'");
  if (o.channel != "first" && o.channel != "last")
    return UsageError("--channel takes first or last, not '" + o.channel + "'");
  if (o.recordings.empty()) return UsageError("no recording given");
  if (o.copies && !o.copiesOfChannels && o.recordings.size() < 2)
    return UsageError("--copies takes two recordings or more");
  if (!FrameNumber(o.from)) return UsageError("--from takes a frame of the recording, not '" + o.from + "'");
  if (!o.jobs.empty() && FrameNumber(o.jobs).value_or(0) < 1)
    return UsageError("--jobs takes a whole number from 1 up, not '" + o.jobs + "'");
  if (!o.threads.empty() && o.threads != "1" && o.threads != "2") return UsageError("--threads takes 1 or 2, not '" + o.threads + "'");
  return std::nullopt;
}

// The cores this process may run on.
int Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return std::max(1u, std::thread::hardware_concurrency());
}

// The terminal's width in characters, 80 when it does not say.
int TerminalColumns() {
  winsize size{};
  return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

// A recording to read: where from, where into, and how its lines and progress name it.
struct Job {
  fs::path recording, outputDir;
  std::string prefix;  // before its own lines ("side1.wav: "; none for a run of one recording)
  std::string name;    // on its progress line
};

// What came of a recording that was read: its outcome, what it said, or the error that
// ended it past the run's own handling.
struct Done {
  Outcome outcome;
  std::string lines;
  std::exception_ptr error;
};

// Between the reading threads and this one. Each recording is read by one thread with a
// session and window of its own; what it hands over, under the lock, is its progress as
// values and, at its end, its outcome and lines.
struct Handover {
  std::mutex lock;
  std::condition_variable changed;
  std::size_t next = 0;   // the first recording no thread took yet
  int reading = 0;        // threads not yet ended
  bool abandon = false;   // an error ended a recording: no more are started
  std::vector<std::optional<Done>> done;
  std::vector<std::optional<vesko::RunProgress>> progress;  // of the recordings being read
};

// One reading thread: it takes the next recording until none is left, a stop was asked
// or an error ended one.
void ReadRecordings(const Options& o, const std::vector<Job>& jobs, bool showProgress, Handover& h) {
  for (;;) {
    std::size_t i = 0;
    {
      std::lock_guard<std::mutex> held(h.lock);
      if (h.abandon || h.next == jobs.size() || vesko::StopAsked()) break;
      i = h.next++;
    }
    std::function<void(const vesko::RunProgress&)> progress;
    if (showProgress)
      progress = [&h, i](const vesko::RunProgress& p) {
        std::lock_guard<std::mutex> held(h.lock);
        h.progress[i] = p;
      };
    Done d;
    try {
      d.outcome = RunRecording(o, jobs[i].recording, jobs[i].outputDir, jobs[i].prefix, d.lines, std::move(progress));
    } catch (...) {
      d.error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> held(h.lock);
      h.abandon = h.abandon || d.error != nullptr;
      h.progress[i].reset();
      h.done[i] = std::move(d);
    }
    h.changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> held(h.lock);
    --h.reading;
  }
  h.changed.notify_all();
}

// The recordings read, `threads` at a time, in threads of their own. This thread alone
// writes to standard error: each recording's lines once it and all before it are done,
// so that they come in the command's order whatever the number of threads; on a terminal
// (`showProgress`) a line for each recording being read, drawn again a few times a second
// and taken away at the end. What came of each recording, none for one not started (a
// stop was asked, or an error ended one before it); an error that ended one is thrown
// here, after the lines of those before it and its own.
std::vector<std::optional<Done>> ReadAll(const Options& o, const std::vector<Job>& jobs, int threads,
                                         bool showProgress) {
  Handover h;
  h.done.resize(jobs.size());
  h.progress.resize(jobs.size());
  threads = static_cast<int>(std::min<std::size_t>(jobs.size(), static_cast<std::size_t>(std::max(threads, 1))));
  std::vector<std::thread> readers;
  readers.reserve(static_cast<std::size_t>(threads));
  // As many threads as the system gives, up to `threads`; with none, this one reads them
  // all before it prints.
  for (int k = 0; k < threads; ++k) {
    {
      std::lock_guard<std::mutex> held(h.lock);
      ++h.reading;
    }
    // A thread the system cannot give, or memory for it that is not there: the threads
    // already running read on (a thread left running here would end the program).
    try {
      readers.emplace_back(ReadRecordings, std::cref(o), std::cref(jobs), showProgress, std::ref(h));
    } catch (const std::exception&) {
      std::lock_guard<std::mutex> held(h.lock);
      --h.reading;
      break;
    }
  }
  if (readers.empty()) {
    showProgress = false;
    h.reading = 1;
    ReadRecordings(o, jobs, false, h);
  }

  vesko::ProgressLines shown;
  std::vector<std::string> drawn;
  std::size_t printed = 0;
  std::exception_ptr error;
  std::unique_lock<std::mutex> held(h.lock);
  for (bool last = false; !last;) {
    // Past an error nothing more is said until every thread has ended.
    const auto ready = [&] { return h.reading == 0 || (!error && printed < jobs.size() && h.done[printed]); };
    if (showProgress)
      h.changed.wait_for(held, std::chrono::milliseconds(200), ready);
    else
      h.changed.wait(held, ready);
    last = h.reading == 0;
    std::string lines;
    // At the end, those done behind one not started too.
    for (; printed < jobs.size() && !error && (h.done[printed] || last); ++printed) {
      if (!h.done[printed]) continue;
      lines += h.done[printed]->lines;
      error = h.done[printed]->error;
    }
    std::vector<std::string> now;
    if (showProgress && !last) {
      const int columns = TerminalColumns() - 1;
      for (std::size_t i = 0; i < jobs.size(); ++i)
        if (h.progress[i]) now.push_back(vesko::FitToColumns(Printable(vesko::ProgressLine(jobs[i].name, *h.progress[i])), columns));
    }
    if (lines.empty() && now == drawn) continue;
    held.unlock();
    // The lines go where the progress lines were, which are drawn again below them.
    std::string text = lines.empty() ? "" : shown.Erase() + lines;
    text += shown.Draw(now);
    Write(text);
    drawn = std::move(now);
    held.lock();
  }
  held.unlock();
  for (std::thread& t : readers) t.join();
  if (error) std::rethrow_exception(error);
  return std::move(h.done);
}

int Main(int argc, char** argv) {
  Options o;
  if (const auto status = ReadCommandLine(argc, argv, o)) return *status;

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
      if (recordings.size() > 1 && !o.copies && !o.copiesOfChannels && SubfolderOf(recordings[i]) == SubfolderOf(recordings[k]))
        return UsageError("recordings " + recordings[k].string() + " and " + recordings[i].string() +
                          " would both go into " + (outputDir / SubfolderOf(recordings[i])).string());
    }
  }

  const int threads = o.jobs.empty() ? Cores() : *FrameNumber(o.jobs);
  // A reading thread pays where a core would otherwise idle; with every core decoding a
  // recording of its own it only takes memory and a share of a core.
  const std::size_t atOnce = std::min<std::size_t>(recordings.size(), static_cast<std::size_t>(threads));
  o.readAhead = o.threads.empty() ? 2 * atOnce <= static_cast<std::size_t>(Cores()) : o.threads == "2";
  if (o.copies || o.copiesOfChannels) return RunCopiesOf(o, recordings, outputDir, threads);
  const bool showProgress = !o.quiet && ::isatty(STDERR_FILENO) == 1;
  if (recordings.size() == 1) return ReadAll(o, {{recordings[0], outputDir, "", ""}}, 1, showProgress)[0]->outcome.status;

  // A shelf: each recording into its own subdirectory, one line each at the end and the
  // total. A stop ends the shelf; otherwise the worst status of its recordings counts.
  std::vector<Job> jobs;
  for (const fs::path& recording : recordings) {
    const std::string name = recording.filename().string();
    jobs.push_back({recording, outputDir / SubfolderOf(recording), name + ": ", name});
  }
  const std::vector<std::optional<Done>> done = ReadAll(o, jobs, threads, showProgress);
  Outcome total;
  int read = 0, nothingFound = 0;
  Say("vesko-auto: shelf of " + std::to_string(recordings.size()) + " recordings into " + outputDir.string() + ":");
  bool notRun = false;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const std::string name = recordings[i].filename().string();
    if (!done[i]) {
      Say("  " + name + ": not run");
      notRun = true;
      continue;
    }
    const Outcome& r = done[i]->outcome;
    Say("  " + name + ": " + ShelfLine(o, r));
    read += r.read ? 1 : 0;
    nothingFound += r.nothingFound.empty() ? 0 : 1;
    total.saved += r.saved;
    total.suspect += r.suspect;
    total.rescued += r.rescued;
    total.damaged += r.damaged;
    total.failed += r.failed;
    total.notSaved += r.notSaved;
  }
  const std::string none = nothingFound > 0 ? ", " + std::to_string(nothingFound) + " with no block found" : "";
  Say("  total: " + std::to_string(read) + " of " + std::to_string(recordings.size()) + " recordings read" + none +
      ", " + CountsText(o, total));
  int status = 0;
  for (const std::optional<Done>& d : done) {
    if (!d) continue;
    const Outcome& r = d->outcome;
    if (r.status >= 128) return r.status;
    if (r.status == kExitFailed || r.status == kExitUsage) status = kExitFailed;
    else if (r.status == kExitNotAllSaved && status == 0) status = kExitNotAllSaved;
  }
  // A stop that came between recordings: those after it were not started.
  if (notRun && vesko::StopSignalNumber() != 0) return 128 + vesko::StopSignalNumber();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard error or output ends the output, not the run: the shelf goes
  // on, and the exit status says that what it had to say was lost.
  std::signal(SIGPIPE, SIG_IGN);
  int status = kExitFailed;
  try {
    status = Main(argc, argv);
  } catch (const std::bad_alloc&) {
    Say("vesko-auto: not enough memory");
  } catch (const std::exception& e) {
    Say(std::string("vesko-auto: ") + e.what());
  }
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout) || std::ferror(stderr);
  return lost && status == 0 ? kExitOutputLost : status;
}
