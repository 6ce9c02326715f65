// The conditioning's kernels, each build for AVX2 against its plain loop: first each
// kernel alone over the first 2,000,000 frames of the benchmarks' tape side, a piece at a
// time with its input in the cache as the conditioning has it; then the whole decode of
// the side with conditioning on, all kernels in their kept builds, all plain, and each
// kernel alone put back to its plain loop, against the decode with conditioning off.
// Every figure is the best of several runs, the forms taking turns.
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/decoder_session.h"
#include "decoder/period.h"
#include "signal/conditioning.h"
#include "signal/kernels.h"
#include "tape/automat.h"
#include "tape/form1.h"
#include "tests/support/fake_window.h"
#include "tests/support/tape_side.h"
#include "tests/support/temp_dir.h"
#include "wav/open_action.h"

namespace {

namespace fs = std::filesystem;
using vesko::ConditioningKernels;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kFrames = 2'000'000;
// Has to be a multiple of 64 and of kPeakGroup: the buffers below hold kPiece / 64 words and
// kPiece / kPeakGroup groups, and the expand cases find a piece's first word as at / 64.
constexpr std::int32_t kPiece = vesko::kConditionPiece;
// The kernels are handed pointers that lie up to x.lead or x.look frames before a piece's first
// value, so this has to stay above the reach of both.
constexpr std::int32_t kHistory = 1024;  // values kept before each piece's input
constexpr int kRounds = 7;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A window opened on the side with the benchmark's settings.
struct OpenSide {
  std::unique_ptr<vesko::DecoderSession> s = std::make_unique<vesko::DecoderSession>();
  vesko::test::FakeWindow w;
  // The kernel table goes in before the side is opened, so no sample is conditioned with another
  // table. It is passed as a pointer, and the callers here keep the table alive for as long as the
  // OpenSide.
  OpenSide(const std::string& wav, bool conditioning, const ConditioningKernels* kernels) {
    s->Decoder.Conditioner.UseKernels(kernels);
    vesko::FormActivate(*s, w);
    w.SetText(vesko::Control::Edit6, "2");
    w.SetText(vesko::Control::Edit8, "T");
    for (vesko::Control box : {vesko::Control::CheckBox1, vesko::Control::CheckBox2, vesko::Control::CheckBox3})
      w.SetChecked(box, conditioning);
    // Queued before the click, as the handler asks for the file while it runs.
    w.dialogAnswers.push_back(wav);
    vesko::RunHandler(w, [&] { vesko::Button1Click(*s, w); });
  }
};

// The decode of the whole side, in seconds; `saved` gets the programs saved.
double Decode(const std::string& wav, const fs::path& out, bool conditioning, const ConditioningKernels* kernels,
              std::size_t& saved) {
  // Opening the side stays outside the timed part. From the second call on, the process stands in
  // the `out` of the call before, so `wav` and `out` both have to be absolute paths.
  OpenSide side(wav, conditioning, kernels);
  fs::remove_all(out);
  fs::create_directories(out);
  // The programs are saved into the current directory; nothing else tells the session where `out`
  // is. It comes after the folder is made anew, so that the process stands in the new one.
  fs::current_path(out);
  const Clock::time_point start = Clock::now();
  vesko::RunHandler(side.w, [&] { vesko::Button7Click(*side.s, side.w); });
  const double seconds = Since(start);
  // Run after the clock has been read, so its work is not in the figure, but before the errors and
  // the saved files are looked at.
  vesko::RunHandler(side.w, [&] { vesko::Button6Click(*side.s, side.w); });
  // A decode that failed may have stopped early, and its short time would win as the best; the
  // whole run ends instead.
  if (!side.w.errors.empty()) {
    std::fprintf(stderr, "the decode failed: %s\n", side.w.errors.front().c_str());
    std::exit(1);
  }
  saved = 0;
  // The comparison adds 1 for each .xex and 0 for the other files, so a program counts once
  // however many files it has.
  for (const auto& e : fs::directory_iterator(out)) saved += e.path().extension() == ".xex";
  return seconds;
}

// A kernel's run over the window with the given table: the seconds inside the kernel.
using KernelRun = std::function<double(const ConditioningKernels&)>;

// The best time of each form, taking turns.
std::array<double, 3> BestOf(const KernelRun& run, const std::array<const ConditioningKernels*, 3>& forms) {
  // Starts far above any real time, so the first round always replaces it.
  std::array<double, 3> best{1e9, 1e9, 1e9};
  // Rounds outside, forms inside: a change in the processor's speed during the run falls on all
  // the forms alike, and the minimum drops the rounds that something else disturbed.
  for (int i = 0; i < kRounds; ++i)
    for (std::size_t f = 0; f < forms.size(); ++f) best[f] = std::min(best[f], run(*forms[f]));
  return best;
}

// The inputs of each kernel over the window, made once with the plain loops.
struct Window {
  // Left and right interleaved: frame i of channel c is at 2 * i + c.
  std::vector<std::int16_t> stereo;                 // 2 * kFrames
  std::vector<std::int32_t> values;                 // the decoded channel
  // These grow far past 32 bits and wrap, which does no harm: the filters need only differences of
  // them, and those come out right modulo 2^32 as long as the result itself fits. A triangle of
  // width 44 weighs 44 * 44 = 1936, so at most 1936 * 32768, about 63 million.
  std::vector<std::uint32_t> backs;                 // running sums of the running sums, kHistory before
  std::vector<std::uint32_t> windows;               // window sums of the noise filter, kHistory before
  std::vector<std::int16_t> filtered;               // kHistory before
  // Frame i is bit i % 64 of word i / 64. A frame at zero level has its bit clear in both highs
  // and lows.
  std::vector<std::uint64_t> highs, lows, firsts;   // the conditioned levels, a word of 64 frames each
  vesko::ConditioningOptions options;
  std::int32_t box = 1, lead = 0, look = 1;
};

// Ends the program if the file is not stereo or has fewer than kFrames frames. The raw samples are
// read here directly, while the options and the conditioned levels come from a session opened on
// the same file.
Window MakeWindow(const std::string& wav) {
  Window x;
  // Zeroed because libsndfile wants the format field 0 when it opens a file for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
  x.stereo.resize(2 * static_cast<std::size_t>(kFrames));
  if (!f || info.channels != 2 || sf_readf_short(f, x.stereo.data(), kFrames) != kFrames) {
    std::fprintf(stderr, "cannot read %s\n", wav.c_str());
    std::exit(1);
  }
  sf_close(f);

  // Opened with the plain loops, so that the inputs do not depend on the builds being compared,
  // and with conditioning on, as the options are taken from it on the next line.
  OpenSide side(wav, true, &vesko::PlainKernels());
  x.options = *vesko::ConditioningInForce(*side.s, side.w);
  const std::int32_t rate = side.s->Rec.Header.SampleRate, w = x.options.noiseWidth;
  // One millisecond of frames: at 44100 Hz, 44.1 rounds to 44, unless the cap is lower.
  x.box = std::clamp(static_cast<std::int32_t>(std::lround(rate * 0.001)), 1, vesko::kMaxBackgroundBox);
  // How many frames the output runs behind the newest input. A triangle of width b is centred b -
  // 1 frames back, so the wider of the two sets the delay, and the shift lead - b + 1 below is
  // never negative: no filter reads ahead of the newest sum.
  x.lead = std::max(x.box - 1, w - 1);
  // Half a millisecond, 22 frames at 44100 Hz; the cap keeps it below kMaxSilenceLook.
  x.look = std::clamp(static_cast<std::int32_t>(std::lround(rate * 0.0005)), 1, vesko::kMaxSilenceLook - 1);

  x.values.resize(kFrames);
  for (std::int32_t i = 0; i < kFrames; ++i) x.values[static_cast<std::size_t>(i)] = x.stereo[2 * static_cast<std::size_t>(i) + x.options.channel];
  std::vector<std::uint32_t> sums(kHistory + kFrames);
  x.backs.assign(kHistory + kFrames, 0);
  x.windows.assign(kHistory + kFrames, 0);
  const ConditioningKernels& plain = vesko::PlainKernels();
  // The outputs start kHistory values in, which leaves zeros before the first frame, as if the
  // tape had been silent until then.
  plain.sums({x.values.data(), nullptr, 0, kFrames}, 1, sums.data() + kHistory, nullptr, x.backs.data() + kHistory);
  vesko::MovingSums(sums.data() + kHistory, x.windows.data() + kHistory, kFrames, w);
  x.filtered.assign(kHistory + kFrames, 0);
  // The shift puts both triangles' centres on the same frame, lead frames back. With box 44 and a
  // noise width of 9, lead is 43: the background is read unshifted and the noise filter 35 frames
  // late, so the background taken away belongs to the same moment as the signal.
  const vesko::Triangle background{x.backs.data() + kHistory - (x.lead - x.box + 1), x.box,
                                   1.0f / static_cast<float>(x.box * x.box)};
  plain.filtered({x.backs.data() + kHistory - (x.lead - w + 1), w, 1.0f / static_cast<float>(w * w)}, &background,
                 nullptr, kFrames, x.filtered.data() + kHistory, nullptr, nullptr);

  // The levels as the conditioning gives them, with the first frame of each marked as the
  // maxima method has it.
  const std::size_t words = (kFrames + 63) / 64;
  x.highs.assign(words, 0);
  x.lows.assign(words, 0);
  x.firsts.assign(words, 0);
  // The tape counts as silent before its first frame, so the first frame that is not zero is
  // marked as a first.
  std::int16_t before = 0;
  // The conditioner holds only a stretch at a time: Hold brings in the one with `frame`, the inner
  // loop uses it up and moves `frame` on, and the next turn asks for what follows.
  for (std::int32_t frame = 0; frame < kFrames;) {
    vesko::ConditionerState& c = side.s->Decoder.Conditioner;
    c.Hold(side.s->Rec, x.options, frame);
    for (; frame <= c.Last() && frame < kFrames; ++frame) {
      // Samples() starts at frame First(), not at the start of the tape.
      const std::int16_t v = c.Samples()[static_cast<std::size_t>(frame - c.First())];
      const auto bit = std::uint64_t{1} << (frame % 64);
      const auto word = static_cast<std::size_t>(frame / 64);
      if (v > 0) x.highs[word] |= bit;
      if (v < 0) x.lows[word] |= bit;
      // A first is a frame whose level differs from the one before, a return to zero included: the
      // samples 0, 5, 7, -3, 0 give 0, 1, 0, 1, 1.
      if ((v > 0) != (before > 0) || (v < 0) != (before < 0)) x.firsts[word] |= bit;
      // Kept across stretches, so that a level running on from one Hold to the next is not marked
      // twice.
      before = v;
    }
  }
  return x;
}

// Times `kernel` piece by piece over the window; `prepare` puts a piece's input in place
// (not timed).
double Pieces(const std::function<void(std::int32_t at, std::int32_t n)>& prepare,
              const std::function<void(std::int32_t at, std::int32_t n)>& kernel) {
  double seconds = 0;
  for (std::int32_t at = 0; at < kFrames; at += kPiece) {
    // The last piece is shorter when kPiece does not divide kFrames.
    const std::int32_t n = std::min(kPiece, kFrames - at);
    prepare(at, n);
    // The clock is started after `prepare`, which also brings the piece's input into the cache;
    // the kernel is timed on its own work and not on memory.
    const Clock::time_point start = Clock::now();
    kernel(at, n);
    seconds += Since(start);
  }
  return seconds;
}

struct KernelCase {
  const char* name;
  KernelRun run;
};

// The cases hold `x` by reference, so the window has to outlive them. They share one set of
// buffers, so each case's `prepare` has to fill everything its kernel reads: what lies there may
// be another case's.
std::vector<KernelCase> KernelCases(const Window& x) {
  // Each piece's buffers, with the history the kernel reads before them.
  struct Buffers {
    std::array<std::int16_t, 2 * kPiece> stereo;
    std::array<std::uint32_t, kHistory + kPiece> sums, backs, windows;
    std::array<std::int16_t, kHistory + kPiece> filtered;
    std::array<std::int32_t, kPiece / vesko::kPeakGroup> loudest;
    std::array<std::int16_t, kPiece / vesko::kPeakGroup> hi, lo, levels, residue, swing;
    std::array<std::uint32_t, kPiece / vesko::kPeakGroup> highMasks, lowMasks, wide, ups, downs;
    std::array<std::uint64_t, kPiece / 64> highs, lows, firsts;
    std::array<std::int16_t, kPiece> out;
    std::array<std::int16_t, kPiece> apart;
    std::array<std::int16_t, kPiece / vesko::kPeakGroup> within;
  };
  // Shared because a std::function must be copyable, and because the buffers have to live on in
  // the cases after this function returns.
  auto b = std::make_shared<Buffers>();
  const std::int32_t w = x.options.noiseWidth;
  // The vectors carry kHistory values before frame 0, so index `at` is frame at - kHistory: the
  // copy brings the piece with its history in front. For the first piece that history is zeros.
  const auto copyBack = [](const std::vector<std::uint32_t>& from, std::uint32_t* to, std::int32_t at, std::int32_t n) {
    std::memcpy(to, from.data() + at, static_cast<std::size_t>(kHistory + n) * sizeof *to);
  };
  std::vector<KernelCase> cases;
  cases.push_back({"sums, DC blocker", [&x, b](const ConditioningKernels& k) {
                     return Pieces([&](std::int32_t at, std::int32_t n) {
                                     // Four bytes a frame, two channels of 16 bits.
                                     std::memcpy(b->stereo.data(), x.stereo.data() + 2 * at, 4 * static_cast<std::size_t>(n));
                                     // The sums go on from an arbitrary start instead of the true
                                     // running sum, as these outputs are timed and then dropped.
                                     std::fill_n(b->sums.data() + kHistory - 8, 8, static_cast<std::uint32_t>(at));
                                     std::fill_n(b->backs.data() + kHistory - 8, 8, static_cast<std::uint32_t>(at));
                                   },
                                   [&](std::int32_t, std::int32_t n) {
                                     // Reads the interleaved samples directly, where MakeWindow
                                     // gave decoded values; the null output leaves out the window
                                     // sums, which the DC blocker's path does not use.
                                     k.sums({nullptr, b->stereo.data(), x.options.channel, n}, 1, b->sums.data() + kHistory,
                                            nullptr, b->backs.data() + kHistory);
                                   });
                   }});
  cases.push_back({"sums, noise filter alone", [&x, b, w](const ConditioningKernels& k) {
                     return Pieces([&](std::int32_t at, std::int32_t n) {
                                     std::memcpy(b->stereo.data(), x.stereo.data() + 2 * at, 4 * static_cast<std::size_t>(n));
                                     // The whole history is filled, since the window sums look w
                                     // values back: with equal values there, the first windows
                                     // hold just the piece's own samples.
                                     std::fill_n(b->sums.data(), kHistory, static_cast<std::uint32_t>(at));
                                   },
                                   [&](std::int32_t, std::int32_t n) {
                                     k.sums({nullptr, b->stereo.data(), x.options.channel, n}, w, b->sums.data() + kHistory,
                                            b->windows.data() + kHistory, nullptr);
                                   });
                   }});
  cases.push_back({"filtered, DC blocker", [&x, b, w, copyBack](const ConditioningKernels& k) {
                     return Pieces([&](std::int32_t at, std::int32_t n) { copyBack(x.backs, b->backs.data(), at, n); },
                                   [&](std::int32_t, std::int32_t n) {
                                     const std::uint32_t* back = b->backs.data() + kHistory;
                                     const vesko::Triangle background{back - (x.lead - x.box + 1), x.box,
                                                                      1.0f / static_cast<float>(x.box * x.box)};
                                     k.filtered({back - (x.lead - w + 1), w, 1.0f / static_cast<float>(w * w)}, &background,
                                                nullptr, n, b->out.data(), nullptr, b->loudest.data());
                                   });
                   }});
  // With the narrow noise filter's distance from the wide one beside it, as the
  // conditioning has them.
  cases.push_back({"filtered, DC blocker, narrow too", [&x, b, w, copyBack](const ConditioningKernels& k) {
                     return Pieces([&](std::int32_t at, std::int32_t n) { copyBack(x.backs, b->backs.data(), at, n); },
                                   [&](std::int32_t, std::int32_t n) {
                                     const std::uint32_t* back = b->backs.data() + kHistory;
                                     const vesko::Triangle background{back - (x.lead - x.box + 1), x.box,
                                                                      1.0f / static_cast<float>(x.box * x.box)};
                                     // Rounded up, so a width of 9 gives 5 and a width of 1 stays
                                     // 1.
                                     const std::int32_t narrow = (w + 1) / 2;
                                     // Its own shift keeps the narrow triangle centred on the same
                                     // frame as the other two, without which the distance between
                                     // narrow and wide would compare different moments.
                                     const vesko::Triangle finer{back - (x.lead - narrow + 1), narrow,
                                                                 1.0f / static_cast<float>(narrow * narrow)};
                                     k.filtered({back - (x.lead - w + 1), w, 1.0f / static_cast<float>(w * w)}, &background,
                                                &finer, n, b->out.data(), b->apart.data(), b->loudest.data());
                                   });
                   }});
  cases.push_back({"filtered, noise filter alone", [&x, b, w, copyBack](const ConditioningKernels& k) {
                     return Pieces([&](std::int32_t at, std::int32_t n) { copyBack(x.windows, b->windows.data(), at, n); },
                                   [&](std::int32_t, std::int32_t n) {
                                     // Takes window sums where the other cases take the doubled
                                     // running sums. With no background to line up with, there is
                                     // no shift either.
                                     k.filtered({b->windows.data() + kHistory, w, 1.0f / static_cast<float>(w * w)}, nullptr,
                                                nullptr, n, b->out.data(), nullptr, b->loudest.data());
                                   });
                   }});
  // The narrow noise filter taken where it lies within a tenth of full scale of the wide.
  cases.push_back({"narrowed", [&x, b](const ConditioningKernels& k) {
                     return Pieces(
                         [&](std::int32_t at, std::int32_t n) {
                           // Copied again for every piece, because the kernel works in place and
                           // the last run changed these values.
                           std::memcpy(b->out.data(), x.filtered.data() + kHistory + at, 2 * static_cast<std::size_t>(n));
                           // Made-up narrow distances: an eighth of the signal with its low bits
                           // stirred by the index, so they vary from frame to frame. A value of
                           // 800 at i = 5 gives 100 ^ 5 = 97.
                           for (std::int32_t i = 0; i < n; ++i)
                             b->apart[static_cast<std::size_t>(i)] =
                                 static_cast<std::int16_t>((x.filtered[static_cast<std::size_t>(kHistory + at + i)] >> 3) ^ i);
                           // A tenth of 32768 is 3276.8, rounded up.
                           b->within.fill(3277);
                         },
                         [&](std::int32_t, std::int32_t n) { k.narrowed(b->apart.data(), b->within.data(), n, b->out.data()); });
                   }});
  // The bands a third of each group's loudest value, as the conditioning's follow a peak,
  // and the residue band of the DC blocker beside them.
  const auto masksCase = [&x, b](bool automatic) {
    return [&x, b, automatic](const ConditioningKernels& k) {
      return Pieces(
          [&](std::int32_t at, std::int32_t n) {
            std::memcpy(b->filtered.data(), x.filtered.data() + at, 2 * static_cast<std::size_t>(kHistory + n));
            vesko::GroupLoudest(b->filtered.data() + kHistory, n, b->loudest.data());
            for (std::size_t g = 0; g < b->hi.size(); ++g) {
              // A loudest value of 9000 gives bands of 3000 and -3000 and a level of 562; one of
              // 300 would give 100 and 18, and both are lifted to 128, so the bands never close up
              // in silence.
              const std::int32_t band = std::max(128, b->loudest[g] / 3);
              b->hi[g] = static_cast<std::int16_t>(band);
              b->lo[g] = static_cast<std::int16_t>(-band);
              b->levels[g] = static_cast<std::int16_t>(std::max(128, b->loudest[g] / 16));
              b->residue[g] = static_cast<std::int16_t>(std::max(band, b->loudest[g] / 4));
              b->swing[g] = static_cast<std::int16_t>(std::max(band, b->residue[g] / 8));
            }
          },
          [&](std::int32_t, std::int32_t n) {
            const std::int16_t* newest = b->filtered.data() + kHistory;
            const auto up = static_cast<std::int16_t>(x.options.threshold);
            // The second pointer is the same signal x.look frames earlier, which for the first
            // frames of a piece lies in the copied history.
            k.masks(newest, newest - x.look, n,
                    {b->hi.data(), b->lo.data(), b->levels.data(), b->residue.data(), b->swing.data()},
                    {true, automatic, up, static_cast<std::int16_t>(-up)},
                    {b->highMasks.data(), b->lowMasks.data(), b->wide.data(), b->ups.data(), b->downs.data()});
          });
    };
  };
  cases.push_back({"masks, fixed threshold", masksCase(false)});
  cases.push_back({"masks, automatic threshold", masksCase(true)});
  const auto expandCase = [&x, b](bool firsts) {
    return [&x, b, firsts](const ConditioningKernels& k) {
      return Pieces(
          [&](std::int32_t at, std::int32_t n) {
            // Right only while `at` is a multiple of 64, as every piece's start is. The count
            // rounds up, so 100 frames take 2 words.
            const auto from = static_cast<std::size_t>(at / 64), words = static_cast<std::size_t>((n + 63) / 64);
            std::copy_n(x.highs.begin() + static_cast<std::ptrdiff_t>(from), words, b->highs.begin());
            std::copy_n(x.lows.begin() + static_cast<std::ptrdiff_t>(from), words, b->lows.begin());
            std::copy_n(x.firsts.begin() + static_cast<std::ptrdiff_t>(from), words, b->firsts.begin());
          },
          [&](std::int32_t, std::int32_t n) {
            // The null pointer is what chooses the form without first frames; the highs and lows
            // are the same in both cases.
            k.expand({b->highs.data(), b->lows.data(), firsts ? b->firsts.data() : nullptr}, n, b->out.data());
          });
    };
  };
  cases.push_back({"expand, crossing methods", expandCase(false)});
  cases.push_back({"expand, half edges", expandCase(true)});
  return cases;
}

// The table with one kernel put back to its plain loop.
ConditioningKernels WithPlain(ConditioningKernels k, int which) {
  // `k` is a copy, so the caller's table stays as it was. The numbers here, the order of
  // kKernelNames and the 5 in main's loop have to be changed together.
  const ConditioningKernels& p = vesko::PlainKernels();
  switch (which) {
    case 0: k.sums = p.sums; break;
    case 1: k.filtered = p.filtered; break;
    case 2: k.narrowed = p.narrowed; break;
    case 3: k.masks = p.masks; break;
    case 4: k.expand = p.expand; break;
    default: break;
  }
  return k;
}
constexpr const char* kKernelNames[] = {"sums", "filtered", "narrowed", "masks", "expand"};

}  // namespace

int main() {
  // Comes before anything runs the AVX2 table, whose instructions would stop a processor without
  // them. Nothing to compare is not a failure, hence status 0.
  if (!vesko::HasAvx2()) {
    std::printf("this processor has no AVX2: the conditioning runs its plain loops, nothing to compare\n");
    return 0;
  }
  vesko::test::TempDir dir;
  const std::string wav = dir.File("side.wav");
  std::printf("writing a 30-minute tape side (44.1 kHz, 16-bit stereo)...\n");
  int programs = 0;
  // Sets `programs` to the number written on the side, which every decode below has to save.
  vesko::test::WriteTapeSide(wav, programs, false);
  const ConditioningKernels& plain = vesko::PlainKernels();
  const ConditioningKernels& baseline = vesko::BaselineKernels();
  const ConditioningKernels& avx2 = vesko::Avx2Kernels();

  const Window x = MakeWindow(wav);
  std::printf("\neach kernel over %d frames (noise width %d), best of %d: ns a frame\n", kFrames,
              x.options.noiseWidth, kRounds);
  std::printf("  (a form that is not kept shows the plain loop's figure)\n");
  std::printf("  %-30s %8s %8s %8s\n", "kernel", "plain", "baseline", "AVX2");
  for (const KernelCase& c : KernelCases(x)) {
    const auto t = BestOf(c.run, {&plain, &baseline, &avx2});
    // Seconds for the whole window turned into nanoseconds a frame: 0.002 s over 2,000,000 frames
    // is 1 ns.
    std::printf("  %-30s %8.3f %8.3f %8.3f\n", c.name, t[0] * 1e9 / kFrames, t[1] * 1e9 / kFrames, t[2] * 1e9 / kFrames);
  }

  // The whole decode: off, then on with each table, taking turns.
  struct Variant {
    std::string name;
    bool conditioning;
    ConditioningKernels kernels;
    double best = 1e9;
    std::size_t saved = 0;
  };
  // The order matters: the table printed at the end takes entry 0 as the decode without
  // conditioning, and entries 1 and 3 as what the variants with one plain kernel are measured
  // against.
  std::vector<Variant> variants{{"conditioning off", false, avx2},
                                {"on, AVX2 build", true, avx2},
                                {"on, all plain", true, plain},
                                {"on, baseline build", true, baseline}};
  for (const ConditioningKernels* table : {&avx2, &baseline})
    for (int which = 0; which < 5; ++which) {
      const ConditioningKernels k = WithPlain(*table, which);
      // Where the table already has the plain loop for this kernel, putting it back changes
      // nothing, and the variant would only time the same decode twice.
      if (std::memcmp(&k, table, sizeof k) != 0)
        variants.push_back({std::string(table == &avx2 ? "on, plain " : "on, baseline, plain ") + kKernelNames[which], true, k});
    }
  for (int i = 0; i < kRounds; ++i)
    for (Variant& v : variants) {
      std::size_t saved = 0;
      // The address of the variant's own table is handed out only now, when the vector no longer
      // grows and cannot move it.
      v.best = std::min(v.best, Decode(wav, dir.path() / "out", v.conditioning, &v.kernels, saved));
      v.saved = saved;
    }
  std::printf("\nthe decode of the side (%d programs), best of %d, against the same table with the kernel's build\n",
              programs, kRounds);
  const double off = variants[0].best;
  for (const Variant& v : variants) {
    const bool onBaseline = v.name.rfind("on, baseline", 0) == 0;
    // The blank after "plain" matters in neither "on, all plain" nor "on, AVX2 build": both miss
    // the prefixes and are set against themselves, which prints no percentage. "on, baseline
    // build" is entry 3 itself, with the same result.
    const double against = v.name.rfind("on, plain ", 0) == 0 ? variants[1].best : onBaseline ? variants[3].best : v.best;
    std::printf("  %-30s %.3f s  %.2f x off", v.name.c_str(), v.best, v.best / off);
    // The cost of losing one kernel: 1.10 s against 1.00 s prints +10.0 %.
    if (against != v.best) std::printf("  %+6.1f %%", (v.best / against - 1) * 100);
    std::printf("  %zu .xex\n", v.saved);
  }
  // A fast decode that loses programs is no gain: one variant with another count than the side
  // holds makes the whole run fail, though its figures have been printed.
  for (const Variant& v : variants)
    if (v.saved != static_cast<std::size_t>(programs)) return 1;
  return 0;
}
