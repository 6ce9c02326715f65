// Worn tapes: what decodes with the signal conditioning off and on. Each row is a tape of
// three programs with one kind of wear; with conditioning on every program must come back
// byte-exactly, and in no row may a file be saved that differs from the program on tape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "tape/form1.h"
#include "common/errors.h"
#include "decoder/period.h"
#include "decoder/timing.h"
#include "tape/automat.h"
#include "tape/block_map.h"
#include "tests/support/fake_window.h"
#include "tests/support/memory_recording.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"
#include "tests/support/window_run.h"
#include "signal/conditioning.h"
#include "wav/my_Wav.h"
#include "wav/open_action.h"

namespace vesko {
namespace {

using test::ReadBytes;

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr double kAmplitude = 0.6;  // of full scale

// The peak of uniform hiss that gives `snr` dB against the square signal.
double HissFor(double snrDb) { return kAmplitude * std::sqrt(3.0 / std::pow(10.0, snrDb / 10.0)); }

struct Row {
  const char* name;
  test::Wear wear;
  bool mustDecodeOn;  // every program with conditioning on
};

test::Wear Analog() {
  test::Wear w;
  w.bandLimitHz = 3000;
  w.droopHz = 60;
  return w;
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  rows.push_back({"clean", {}, true});
  for (double offset : {0.2, 0.4, 0.6}) {
    test::Wear w;
    w.dcOffset = offset * kAmplitude;
    rows.push_back({offset == 0.2 ? "offset 20%" : offset == 0.4 ? "offset 40%" : "offset 60%", w, true});
  }
  {
    test::Wear w;
    w.driftAmplitude = 0.4 * kAmplitude;
    w.driftHz = 0.7;
    rows.push_back({"drift 40% at 0.7 Hz", w, true});
  }
  for (double hum : {0.1, 0.3}) {
    test::Wear w;
    w.humAmplitude = hum * kAmplitude;
    rows.push_back({hum == 0.1 ? "hum 10%" : "hum 30%", w, true});
  }
  for (double snr : {30.0, 20.0, 14.0, 10.0}) {
    test::Wear w = Analog();
    w.hiss = HissFor(snr);
    rows.push_back({snr == 30 ? "analog, hiss 30 dB" : snr == 20 ? "analog, hiss 20 dB"
                    : snr == 14 ? "analog, hiss 14 dB" : "analog, hiss 10 dB",
                    w, snr >= 14});
  }
  for (double snr : {14.0, 10.0}) {
    test::Wear w;
    w.hiss = HissFor(snr);
    rows.push_back({snr == 14 ? "square, hiss 14 dB" : "square, hiss 10 dB", w, snr >= 14});
  }
  rows.push_back({"analog recorder", Analog(), true});
  {
    test::Wear w = Analog();
    w.dcOffset = 0.4 * kAmplitude;
    rows.push_back({"analog, offset 40%", w, true});
  }
  {
    test::Wear w = Analog();
    w.humAmplitude = 0.3 * kAmplitude;
    w.hiss = HissFor(20);
    rows.push_back({"analog, hum 30%, hiss 20 dB", w, true});
  }
  return rows;
}

struct Program {
  std::string name, base;
  Bytes data;
};

const std::vector<Program>& Programs() {
  static const std::vector<Program> programs = [] {
    std::vector<Program> p;
    for (int k = 0; k < 3; ++k) {
      Bytes data(200 + 150 * k);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + k * 11 + (i >> 3));
      p.push_back({"WORN " + std::to_string(k), "WORN_" + std::to_string(k), data});
    }
    return p;
  }();
  return programs;
}

// Runs Automat over the recording; returns how many programs came back byte-exactly, and
// fails the test on any saved file that is not one of them.
int Recovered(const std::string& recording, const fs::path& out, bool conditioning) {
  const auto errors = test::RunAutomatInWindow(recording, out, [&](test::FakeWindow& w) {
    w.SetText(Control::Edit6, "2");
    w.SetText(Control::Edit8, "T");
    for (Control box : {Control::CheckBox1, Control::CheckBox2, Control::CheckBox3}) w.SetChecked(box, conditioning);
  });
  EXPECT_TRUE(errors.empty());
  int good = 0;
  for (const Program& p : Programs()) {
    const fs::path dat = out / (p.base + ".dat");
    if (!fs::exists(dat)) continue;
    EXPECT_EQ(ReadBytes(dat), p.data) << "a wrong file was saved: " << dat;
    if (ReadBytes(dat) == p.data) ++good;
  }
  for (const auto& e : fs::directory_iterator(out)) {
    const std::string file = e.path().filename().string();
    bool known = file == kReportFileName || file == kMapFileName;
    for (const Program& p : Programs()) known = known || file.rfind(p.base + ".", 0) == 0;
    EXPECT_TRUE(known) << "unexpected file " << file;
  }
  return good;
}

TEST(Conditioning, WornTapes) {
  test::TempDir dir;
  std::cout << "  row                           off  on  (of " << Programs().size() << ")\n";
  int index = 0;
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    test::Tape tape;
    tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};  // speed 2, short layout, turbo
    tape.amplitude = kAmplitude;
    tape.noiseSeed = 11 + static_cast<std::uint64_t>(index);
    tape.wear = row.wear;
    tape.leadingSilence = 0.3;
    for (const Program& p : Programs()) {
      test::TapeBlock header;
      header.bytes = test::HeaderBlockBytes(0, 2, p.name, true, 0x1000, static_cast<std::uint16_t>(p.data.size()), 0);
      header.leaderPeriods = 1500;
      header.gapAfter = 0.2;
      test::TapeBlock data;
      data.bytes = test::DataBlockBytes(0xFF, p.data);
      data.leaderPeriods = 800;
      data.gapAfter = 0.5;
      tape.blocks.push_back(header);
      tape.blocks.push_back(data);
    }
    const std::string recording = dir.File("row" + std::to_string(index) + ".wav");
    test::WriteTapeWav(recording, tape);
    const int off = Recovered(recording, dir.path() / ("off" + std::to_string(index)), false);
    const int on = Recovered(recording, dir.path() / ("on" + std::to_string(index)), true);
    std::printf("  %-30s %d   %d\n", row.name, off, on);
    if (row.mustDecodeOn) {
      EXPECT_EQ(on, static_cast<int>(Programs().size()));
    }
    ++index;
  }
}

// The delay of the filters is taken back exactly: on sharp edges each step leaves the
// crossings on the frames where the recording has them, for narrow noise filters (added up
// directly) and wide ones (running sums) alike.
TEST(Conditioning, CrossingsStayOnTheirFrames) {
  struct Row {
    const char* name;
    bool dc, noise, hysteresis;
    int noiseWidth;  // odd: a whole-frame delay
    int period;      // frames
  } rows[] = {{"dc blocker", true, false, false, 1, 14},
              {"noise filter", false, true, false, 3, 14},
              {"hysteresis", false, false, true, 1, 14},
              {"all three", true, true, true, 3, 14},
              {"wide noise filter", false, true, false, 9, 60},
              {"wider noise filter", false, true, false, 15, 400}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::int16_t> samples(3000, 0);
    test::AppendCycles(samples, std::vector<int>(300, r.period), 12000);
    samples.insert(samples.end(), 3000, 0);
    auto s = std::make_unique<DecoderSession>();
    test::LoadMemoryRecording(*s, samples, 44100);
    ConditioningOptions options;
    options.dcBlocker = r.dc;
    options.noiseFilter = r.noise;
    options.noiseWidth = r.noiseWidth;
    options.hysteresis = r.hysteresis;
    options.threshold = 1000;
    std::vector<std::int16_t> out;
    for (std::int32_t f = 0; f < s->Rec.SampleCount;) {
      s->Decoder.Conditioner.Hold(s->Rec, options, f);
      for (; f <= s->Decoder.Conditioner.Last(); ++f) out.push_back(s->Decoder.Conditioner.Samples()[static_cast<std::size_t>(f - s->Decoder.Conditioner.First())]);
    }
    // Rising crossings inside the tone, where every filter has settled.
    int crossings = 0;
    for (std::size_t f = 3000 + static_cast<std::size_t>(r.period) * 50; f < 3000 + static_cast<std::size_t>(r.period) * 250; ++f) {
      const bool raw = samples[f - 1] < 0 && samples[f] >= 0;
      const bool conditioned = out[f - 1] < 0 && out[f] >= 0;
      ASSERT_EQ(conditioned, raw) << "frame " << f;
      crossings += raw;
    }
    EXPECT_EQ(crossings, 200);
  }
}

// The filtered values the steps below work on, for every frame taken in from the first
// on: the wide noise filter's (the frame's value itself without a filter), and where the
// narrow one is in force how far its values lie from them. The first `lead` of them come
// before frame 0.
struct FilteredFrames {
  std::vector<std::int16_t> wide, apart;
  std::int32_t lead = 0;
  std::int32_t noiseWidth = 1;  // 1: no noise filter
  bool dc = false;
};

// How the frames are shaped.
struct Shaping {
  bool hysteresis = false;
  std::int32_t threshold = 0;
  bool autoThreshold = false;
  bool halfEdges = false;
};

// The steps behind the filters, worked out frame by frame as written down. The signal's
// levels are followed a group of 32 frames at a time, the groups counted from where the
// conditioner takes each piece of 4,096 frames in (the first pieces are the filters'
// delay): each group's loudest wide value, the peak fading from it, the gap level (the
// least the peak has been, once 32 groups have passed, rising by a step at each piece) and
// the bands they give (the automatic threshold no more than half the gap level). Where
// the narrow noise filter lies within its distance of the wide one its value stands. A
// stretch of `look` + 1 newest values within the band (with the DC blocker within the
// residue band, and holding no value below or none above its swing) makes the value
// `look` frames back silent; the noise filter's tail, in a group where the signal falls
// off, lies within every band. Otherwise that value is shown, or squared by hysteresis.
std::vector<std::int16_t> ShapeFrameByFrame(const FilteredFrames& y, std::int32_t frames, int sampleRate,
                                            const Shaping& shaping) {
  const std::int32_t look = std::clamp(static_cast<std::int32_t>(std::lround(0.0005 * sampleRate)), 1, 1023);
  const std::int32_t floor = shaping.hysteresis ? std::max(shaping.threshold, 128) : 128;
  const std::int32_t tail = std::min(y.noiseWidth - 1, look);
  const std::int32_t narrow = (y.noiseWidth + 1) / 2;
  const std::int32_t box = y.dc ? std::clamp(static_cast<std::int32_t>(std::lround(sampleRate / 1000.0)), 1, 255) : 1;
  const std::int32_t reach = box / 32 + 2;
  const auto size = static_cast<std::int32_t>(y.wide.size());
  const auto wide = [&](std::int32_t t) -> std::int32_t { return t < 0 ? 0 : y.wide[static_cast<std::size_t>(std::min(t, size - 1))]; };
  const auto apart = [&](std::int32_t t) -> std::int32_t {
    return y.apart.empty() ? 0 : y.apart[static_cast<std::size_t>(std::clamp(t, 0, size - 1))];
  };
  const std::int64_t rise = std::lround((std::exp2(4096.0 / (10.0 * sampleRate)) - 1.0) * 65536);
  std::vector<std::int32_t> shownValues;  // the values after the narrow filter's, from the first taken in
  const auto shown = [&](std::int32_t t) -> std::int32_t { return t < 0 ? 0 : shownValues[static_cast<std::size_t>(t)]; };
  std::vector<std::int16_t> out;
  std::int32_t peak = 0, settling = 32, runInBand = 0, runNotLow = 0, runNotHigh = 0;
  std::int64_t gap = std::int64_t{65536} << 16;
  std::vector<std::int32_t> loudestOf;  // every group's so far
  std::vector<bool> fellOff;
  enum { Silent, High, Low, Follow } level = Silent;
  const std::int32_t delay = y.lead + look, total = frames + delay;
  std::vector<std::int32_t> pieces;
  for (std::int32_t left = delay; left > 0; left -= 4096) pieces.push_back(std::min(4096, left));
  std::int32_t t = 0;
  for (std::size_t p = 0; t < total; ++p) {
    const std::int32_t pieceEnd = std::min(total, t + (p < pieces.size() ? pieces[p] : 4096));
    const std::int32_t groups = (pieceEnd - t + 31) / 32;
    const std::size_t first = loudestOf.size();
    for (std::int32_t g = 0; g < groups; ++g) {
      std::int32_t loudest = 0;
      for (std::int32_t k = t + 32 * g; k < std::min(pieceEnd, t + 32 * (g + 1)); ++k) loudest = std::max(loudest, std::abs(wide(k)));
      loudestOf.push_back(loudest);
    }
    const auto loud = [&](std::int64_t i) { return i < 0 || i >= static_cast<std::int64_t>(loudestOf.size()) ? 0 : loudestOf[static_cast<std::size_t>(i)]; };
    gap = std::min(std::int64_t{65536} << 16, gap + ((gap * rise) >> 16));
    std::int32_t least = static_cast<std::int32_t>(gap >> 16);
    for (std::int32_t g = 0; g < groups; ++g) {
      const auto i = static_cast<std::int64_t>(first) + g;
      fellOff.push_back(g + 1 == groups || 2 * loud(i) < loud(i - 1) || 2 * loud(i + 1) < loud(i));
    }
    for (std::int32_t g = 0; g < groups; ++g) {
      const auto i = static_cast<std::int64_t>(first) + g;
      peak = std::max(loud(i), peak - (peak >> 5));
      if (settling > 0)
        --settling;
      else
        least = std::min(least, peak);
      const std::int32_t band = std::max(floor, std::min((peak * 358) >> 10, 3 * least));
      const std::int32_t hi = std::min(band, 32767), lo = std::max(-band, -32768);
      const std::int32_t threshold = std::max(128, std::min((peak * 64) >> 10, least / 2));
      const std::int32_t within = std::clamp(((peak * 205) >> 10) - least, 0, 32766);
      bool ending = false;
      std::int32_t recent = 0;
      for (std::int32_t j = 0; j < reach; ++j) {
        ending = ending || (i - j >= 0 && fellOff[static_cast<std::size_t>(i - j)]);
        recent = std::max(recent, loud(i - j));
      }
      const std::int32_t residue = y.dc && ending ? std::min(std::max(hi, (recent * 256) >> 10), 32767) : hi;
      const std::int32_t swing = std::max(hi, residue >> 3);
      for (std::int32_t k = t + 32 * g; k < std::min(pieceEnd, t + 32 * (g + 1)); ++k) {
        std::int32_t v = wide(k);
        if (narrow < y.noiseWidth && std::abs(apart(k)) <= within) v = std::clamp(v + apart(k), -32768, 32767);
        shownValues.push_back(v);
        const bool isTail = tail > 0 && fellOff[static_cast<std::size_t>(i)] && 2 * std::abs(v) <= std::abs(shown(k - tail));
        const bool high = (residue == hi ? v > hi : v > swing) && !isTail;
        const bool low = (residue == hi ? v < lo : v < -swing) && !isTail;
        const bool outside = residue == hi ? high || low : (v > residue || v < -residue) && !isTail;
        runInBand = outside ? 0 : runInBand + 1;
        runNotLow = low ? 0 : runNotLow + 1;
        runNotHigh = high ? 0 : runNotHigh + 1;
        const bool silent = runInBand > look && (!y.dc || runNotLow > look || runNotHigh > look);
        const std::int32_t behind = shown(k - look);
        std::int32_t value;
        if (shaping.hysteresis) {
          const std::int32_t up = shaping.autoThreshold ? threshold : shaping.threshold;
          const auto held = behind > up ? High : behind < -up ? Low : level;
          const auto before = level;
          level = silent ? Silent : held;
          value = level == High ? 16384 : level == Low ? -16384 : 0;
          if (shaping.halfEdges && level != before) value /= 2;  // the first frame of a level at half of it
        } else {
          const bool stillSilent = level == Silent && behind <= hi && behind >= lo;
          level = silent || stillSilent ? Silent : Follow;
          value = level == Silent ? 0 : behind;
        }
        if (k >= delay) out.push_back(static_cast<std::int16_t>(value));
      }
    }
    if (least < (gap >> 16)) gap = std::int64_t{least} << 16;
    t = pieceEnd;
  }
  return out;
}

// The frames themselves, as the steps take them without a filter.
FilteredFrames Unfiltered(const std::vector<std::int16_t>& x) {
  FilteredFrames y;
  y.wide = x;
  return y;
}

// The DC blocker and the noise filter worked out directly for every frame taken in, from
// the first on (the recording standing still at its first value before it and at its
// last after it): the triangle of the two moving averages of `w` frames over w * w, less
// the background, the triangle of two averages of a millisecond centred on the same
// frame, rounded to the nearest (halves to even) and kept within 16 bits; and the narrow
// filter's triangle of half the width over its square less the wide one's, rounded alike.
FilteredFrames FilterDirectly(const std::vector<std::int16_t>& x, int sampleRate, bool dc, std::int32_t w) {
  const std::int32_t box = dc ? std::clamp(static_cast<std::int32_t>(std::lround(sampleRate / 1000.0)), 1, 255) : 1;
  FilteredFrames y;
  y.dc = dc;
  y.noiseWidth = w;
  y.lead = dc ? std::max(box - 1, w - 1) : w - 1;
  const std::int32_t narrow = (w + 1) / 2;
  const auto n = static_cast<std::int32_t>(x.size());
  const std::int32_t look = std::clamp(static_cast<std::int32_t>(std::lround(0.0005 * sampleRate)), 1, 1023);
  const std::int32_t inputs = n + y.lead + look;
  const auto at = [&](std::int64_t i) -> std::int64_t { return x[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, n - 1))]; };
  // Sums of the input over [i - m + 1, i], from prefix sums over a margin either side.
  const std::int64_t margin = 2 * box + 2 * w + 2;
  std::vector<std::int64_t> prefix(static_cast<std::size_t>(inputs + 2 * margin + 1), 0);
  for (std::int64_t i = 0; i + 1 < static_cast<std::int64_t>(prefix.size()); ++i)
    prefix[static_cast<std::size_t>(i + 1)] = prefix[static_cast<std::size_t>(i)] + at(i - margin);
  const auto sumOf = [&](std::int64_t i, std::int64_t m) {
    return prefix[static_cast<std::size_t>(i + margin + 1)] - prefix[static_cast<std::size_t>(i - m + 1 + margin)];
  };
  const auto triangle = [&](std::int64_t c, std::int32_t width) {
    std::int64_t sum = 0;
    for (std::int32_t a = 0; a < width; ++a) sum += sumOf(c + width - 1 - a, width);
    return sum;
  };
  const auto rounded = [](float value) {
    return static_cast<std::int16_t>(std::clamp<float>(std::nearbyint(value), -32768.0f, 32767.0f));
  };
  for (std::int32_t k = 0; k < inputs; ++k) {
    const std::int64_t c = k - y.lead;  // the frame this value is for
    const float smoothed = static_cast<float>(triangle(c, w)) * (1.0f / static_cast<float>(w * w));
    const float background =
        static_cast<float>(triangle(c, box)) * (dc ? 1.0f / static_cast<float>(box * box) : 0.0f);
    y.wide.push_back(rounded(smoothed - background));
    if (narrow < w)
      y.apart.push_back(rounded(static_cast<float>(triangle(c, narrow)) * (1.0f / static_cast<float>(narrow * narrow)) - smoothed));
  }
  return y;
}

// All the conditioned frames of a recording held in memory.
std::vector<std::int16_t> ConditionedFrames(const std::vector<std::int16_t>& samples, int rate,
                                            const ConditioningOptions& options) {
  auto s = std::make_unique<DecoderSession>();
  test::LoadMemoryRecording(*s, samples, rate);
  std::vector<std::int16_t> out;
  for (std::int32_t f = 0; f < s->Rec.SampleCount;) {
    s->Decoder.Conditioner.Hold(s->Rec, options, f);
    for (; f <= s->Decoder.Conditioner.Last(); ++f) out.push_back(s->Decoder.Conditioner.Samples()[static_cast<std::size_t>(f - s->Decoder.Conditioner.First())]);
  }
  return out;
}

// Tones, hiss and silences of random lengths and levels, full scale included.
std::vector<std::int16_t> RandomSignal(std::size_t frames, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::int16_t> x;
  while (x.size() < frames) {
    const int kind = static_cast<int>(random() % 4);
    const int length = 20 + static_cast<int>(random() % 700);
    const int level = kind == 3 ? 32767 : static_cast<int>(random() % 20000);
    const int period = 6 + static_cast<int>(random() % 60);
    for (int i = 0; i < length; ++i) {
      int v = 0;
      if (kind == 1) v = (i % period) < period / 2 ? level : -level;
      if (kind == 2) v = static_cast<int>(random() % (2 * level + 1)) - level;
      if (kind == 3) v = (i % period) < period / 2 ? 32767 : -32768;
      x.push_back(static_cast<std::int16_t>(v));
    }
  }
  x.resize(frames);
  return x;
}

TEST(Conditioning, SilenceAndHysteresisAsFrameByFrame) {
  // Beside the random signal one whose silence at the start ends with the 32 groups the
  // peak is first given (at 44.1 kHz, the first piece the look's 22 frames), the next group
  // at 500, the rest loud: the gap level is 500 (0 one group sooner, loud one later), and of
  // the weak stretches after it that at 1000 is within the band, that at 2000 is not.
  std::vector<std::int16_t> settles(1014, 0);
  test::AppendCycles(settles, {16, 16}, 500);
  for (std::int16_t weak : {1000, 2000}) {
    test::AppendCycles(settles, std::vector<int>(100, 22), 20000);
    test::AppendCycles(settles, std::vector<int>(20, 10), weak);
  }
  test::AppendCycles(settles, std::vector<int>(100, 22), 20000);
  settles.resize(settles.size() + 2000, 0);
  struct Row {
    int rate;  // the look is half a millisecond of frames
    bool hysteresis;
    std::int32_t threshold;
    bool autoThreshold = false;  // following the peak
    bool halfEdges = false;      // for the maxima method
  } rows[] = {{44100, false, 0}, {44100, false, -40000}, {44100, true, 1000}, {44100, true, -300}, {44100, true, 40000},
              {8000, true, 1000}, {64000, true, 1000}, {96000, false, 0}, {96000, true, 500},
              {192000, false, 0}, {192000, true, 2000}, {44100, true, 0, true}, {8000, true, 0, true},
              {192000, true, 0, true}, {44100, true, 1000, false, true}, {44100, true, 0, true, true},
              {192000, true, 0, true, true}, {8000, true, 1000, false, true}};
  for (const std::vector<std::int16_t>& x : {RandomSignal(30000, 7), settles})
    for (const Row& r : rows) {
      SCOPED_TRACE(std::to_string(x.size()) + " frames, " + std::to_string(r.rate) +
                   (!r.hysteresis ? " gate" : r.autoThreshold ? " hysteresis A" : " hysteresis " + std::to_string(r.threshold)) +
                   (r.halfEdges ? " half edges" : ""));
      ConditioningOptions options;
      options.hysteresis = r.hysteresis;
      options.threshold = r.threshold;
      options.autoThreshold = r.autoThreshold;
      options.halfEdges = r.halfEdges;
      const std::vector<std::int16_t> out = ConditionedFrames(x, r.rate, options);
      const std::vector<std::int16_t> expected = ShapeFrameByFrame(
          Unfiltered(x), static_cast<std::int32_t>(x.size()), r.rate, {r.hysteresis, r.threshold, r.autoThreshold, r.halfEdges});
      ASSERT_EQ(out.size(), expected.size());
      for (std::size_t f = 0; f < out.size(); ++f) ASSERT_EQ(out[f], expected[f]) << "frame " << f;
    }
}

// The filters, with the gate and hysteresis behind them, frame by frame against the
// direct working-out: a stereo recording longer than the sample window (so that a piece
// straddles two windows), each channel different, and a mono one.
TEST(Conditioning, FiltersAsFrameByFrame) {
  test::TempDir dir;
  constexpr std::int32_t kFrames = 1'050'000;
  const std::vector<std::int16_t> left = RandomSignal(kFrames, 11), right = RandomSignal(kFrames, 12);
  const std::string stereo = dir.File("stereo.wav"), mono = dir.File("mono.wav");
  test::WriteSndfileWav(stereo, 44100, {}, std::vector<std::vector<std::int16_t>>{left, right});
  const std::vector<std::int16_t> shortMono(left.begin(), left.begin() + 70000);
  test::WriteSndfileWav(mono, 48000, {}, std::vector<std::vector<std::int16_t>>{shortMono});
  // At 192 kHz, a look longer than a word of 64 frames: silence found by running maxima.
  const std::string fast = dir.File("fast.wav");
  test::WriteSndfileWav(fast, 192000, {}, std::vector<std::vector<std::int16_t>>{shortMono});
  // Blocks of unequal halves, upright and upside down (their background behind them of
  // either sign, turning the other way), ending into silence at every place within a word
  // and just before a piece ends (where the
  // conditioner takes the next piece in, for frames that lie `delay` - `lead` frames behind
  // the newest one: the look), so that the runs behind them go on into the next piece.
  const auto endings = [](std::int32_t look) {
    std::vector<std::int16_t> v;
    for (std::int32_t j = 1; j <= 40; ++j) {
      const std::size_t end = static_cast<std::size_t>(look + 4096 * (2 * j) - 3 * j);
      v.resize(end - 20 * 95, 0);
      const std::int16_t level = j % 2 == 0 ? 12000 : -12000;  // upright and upside down
      for (int c = 0; c < 20; ++c) {
        v.insert(v.end(), 65, level);
        v.insert(v.end(), 30, static_cast<std::int16_t>(-level));
      }
    }
    v.resize(v.size() + 3000, 0);
    return v;
  };
  const std::vector<std::int16_t> slowEndings = endings(22), fastEndings = endings(96);
  const std::string ends = dir.File("ends.wav"), fastEnds = dir.File("fast_ends.wav");
  test::WriteSndfileWav(ends, 44100, {}, std::vector<std::vector<std::int16_t>>{slowEndings});
  test::WriteSndfileWav(fastEnds, 192000, {}, std::vector<std::vector<std::int16_t>>{fastEndings});
  enum class File { Stereo, Mono, Fast, Ends, FastEnds };
  struct Row {
    File file;
    int channel;
    bool dc;
    std::int32_t w;
    bool hysteresis;
    bool autoThreshold = false;
    bool halfEdges = false;
  } rows[] = {{File::Stereo, 1, true, 1, true},  {File::Stereo, 0, true, 3, false}, {File::Stereo, 1, false, 2, true},
              {File::Stereo, 1, true, 8, false}, {File::Stereo, 0, true, 9, true},  {File::Stereo, 1, true, 20, false},
              {File::Mono, 0, true, 5, true},    {File::Mono, 0, false, 4, false},  {File::Stereo, 0, true, 4, true, true},
              {File::Mono, 0, true, 3, true, true, true}, {File::Stereo, 1, true, 4, true, false, true},
              {File::Fast, 0, true, 9, true, true}, {File::Fast, 0, true, 16, false}, {File::Fast, 0, false, 6, true},
              {File::Ends, 0, true, 4, true, true}, {File::Ends, 0, true, 1, false}, {File::FastEnds, 0, true, 16, true, true},
              {File::FastEnds, 0, true, 1, false}};
  for (const Row& r : rows) {
    const char* names[] = {"stereo", "mono", "mono 192 kHz", "endings", "endings 192 kHz"};
    SCOPED_TRACE(std::string(names[static_cast<int>(r.file)]) +
                 " channel " + std::to_string(r.channel) + (r.dc ? " dc" : "") + " width " + std::to_string(r.w) +
                 (r.hysteresis ? " hysteresis" : "") + (r.autoThreshold ? " A" : "") + (r.halfEdges ? " half edges" : ""));
    auto s = std::make_unique<DecoderSession>();
    const std::string* files[] = {&stereo, &mono, &fast, &ends, &fastEnds};
    ASSERT_TRUE(OpenWavShared(s->Rec, *files[static_cast<int>(r.file)]));
    ConditioningOptions options;
    options.dcBlocker = r.dc;
    options.noiseFilter = r.w > 1;
    options.noiseWidth = r.w;
    options.hysteresis = r.hysteresis;
    options.threshold = r.autoThreshold ? 0 : 1000;
    options.autoThreshold = r.autoThreshold;
    options.halfEdges = r.halfEdges;
    options.channel = r.channel;
    std::vector<std::int16_t> out;
    for (std::int32_t f = 0; f < s->Rec.SampleCount;) {
      s->Decoder.Conditioner.Hold(s->Rec, options, f);
      for (; f <= s->Decoder.Conditioner.Last(); ++f) out.push_back(s->Decoder.Conditioner.Samples()[static_cast<std::size_t>(f - s->Decoder.Conditioner.First())]);
    }
    const std::vector<std::int16_t>& x = r.file == File::Stereo  ? (r.channel == 0 ? left : right)
                                         : r.file == File::Ends     ? slowEndings
                                         : r.file == File::FastEnds ? fastEndings
                                                                    : shortMono;
    const std::vector<std::int16_t> expected =
        ShapeFrameByFrame(FilterDirectly(x, s->Rec.Header.SampleRate, r.dc, r.w), static_cast<std::int32_t>(x.size()),
                          s->Rec.Header.SampleRate, {r.hysteresis, options.threshold, r.autoThreshold, r.halfEdges});
    ASSERT_EQ(out.size(), expected.size());
    for (std::size_t f = 0; f < out.size(); ++f) ASSERT_EQ(out[f], expected[f]) << "frame " << f;
  }
}

// The frames of [from, to) where the signal rises through zero.
std::vector<std::int32_t> RisingCrossings(const std::vector<std::int16_t>& v, std::int32_t from, std::int32_t to) {
  std::vector<std::int32_t> at;
  for (std::int32_t k = std::max(from, 1); k < to; ++k)
    if (v[static_cast<std::size_t>(k - 1)] < 0 && v[static_cast<std::size_t>(k)] >= 0) at.push_back(k);
  return at;
}

// Small signals where a step once took away what the decoder needed, each beside its
// other side: what a block holds stays signal, its crossings where the recording has them,
// and what lies behind a block is silence. At 44.1 kHz, with a leading stretch that the
// conditioning learns the gaps' level from: exact silence, or a wiggle of +-g.
TEST(Conditioning, WhatABlockHoldsStaysAndWhatFollowsItIsSilence) {
  using Samples = std::vector<std::int16_t>;
  const auto wiggle = [](Samples& v, std::size_t frames, std::int16_t g) {
    for (std::size_t i = 0; i < frames; ++i) v.push_back(static_cast<std::int16_t>(i % 2 == 0 ? g : -g));
  };
  const auto cycles = [](Samples& v, int count, int high, int low, std::int16_t level) {
    for (int k = 0; k < count; ++k) {
      v.insert(v.end(), static_cast<std::size_t>(high), level);
      v.insert(v.end(), static_cast<std::size_t>(low), static_cast<std::int16_t>(-level));
    }
  };
  // What the stretch judged shows: silence (every frame 0), signal (no frame 0), or the
  // recording's rising crossings (each within a frame), but for one that is swallowed.
  enum class Shows { Silence, Signal, Crossings };
  struct Row {
    const char* name;
    ConditioningOptions options;
    Samples samples;
    std::int32_t from, to;  // the stretch judged
    Shows shows;
    std::int32_t swallowed = -1;  // the frame of a crossing of the recording not shown
  };
  ConditioningOptions dc, gate, automatic, noise;
  dc.dcBlocker = true;
  gate.hysteresis = true;
  gate.threshold = 50;
  automatic.hysteresis = automatic.autoThreshold = true;
  noise.noiseFilter = true;
  noise.noiseWidth = 4;  // a 0 bit of 11 frames
  std::vector<Row> rows;
  // A block whose halves are unequal: the DC blocker's background of its last millisecond
  // is of the sign of its last half. Behind it exact silence, or weak cycles (10 % of the
  // block) that swing both ways.
  {
    Samples v(2000, 0);
    cycles(v, 100, 15, 7, 10000);
    const auto end = static_cast<std::int32_t>(v.size());
    v.insert(v.end(), 3000, 0);
    rows.push_back({"unequal halves into silence, DC blocker", dc, v, end - 50, end + 2000, Shows::Crossings});
    rows.push_back({"unequal halves into silence, DC blocker: the silence", dc, v, end, end + 2000, Shows::Silence});
    // Weak cycles (15 % of the block) that swing both ways in its place.
    v.resize(static_cast<std::size_t>(end));
    cycles(v, 20, 5, 5, 1500);
    cycles(v, 50, 15, 7, 10000);
    v.insert(v.end(), 3000, 0);
    rows.push_back({"weak cycles right behind a block, DC blocker", dc, v, end, end + 200, Shows::Signal});
  }
  // Weak cycles behind a loud stretch, over gaps of +-200: the quiet band is thrice that.
  for (std::int16_t weakLevel : {600, 601}) {
    Samples v;
    wiggle(v, 2000, 200);
    cycles(v, 45, 11, 11, 10000);
    const auto weak = static_cast<std::int32_t>(v.size());
    cycles(v, 10, 5, 5, weakLevel);
    cycles(v, 45, 11, 11, 10000);
    wiggle(v, 2000, 200);
    rows.push_back({weakLevel == 600 ? "weak cycles at thrice the gaps' level" : "weak cycles just above it", gate, v,
                    weak + 25, weak + 75, weakLevel == 600 ? Shows::Silence : Shows::Signal});
  }
  // A loud half-wave that dips just through zero, over gaps of +-400: the automatic
  // threshold is half of that.
  for (std::int16_t depth : {200, 201}) {
    Samples v;
    wiggle(v, 2000, 400);
    cycles(v, 40, 11, 11, 10000);
    const auto dip = static_cast<std::int32_t>(v.size());
    v.insert(v.end(), 6, 10000);
    v.insert(v.end(), 3, static_cast<std::int16_t>(-depth));
    v.insert(v.end(), 6, 10000);
    v.insert(v.end(), 11, -10000);
    cycles(v, 40, 11, 11, 10000);
    wiggle(v, 2000, 400);
    // At the threshold the dip is swallowed: the crossing where it ends is not shown.
    rows.push_back({depth == 200 ? "a dip to half the gaps' level" : "a dip just through it", automatic, v, dip,
                    dip + 40, Shows::Crossings, depth == 200 ? dip + 9 : -1});
  }
  // Behind a long leader half, a sync pulse whose second half only just crosses zero after
  // a worn channel (as the recording has it), then weak 0 bits; beside it a glitch, two
  // frames turned over inside a leader half. The noise filter keeps the one and takes the
  // other away.
  {
    Samples v(2000, 0);
    cycles(v, 100, 14, 14, 25000);
    const auto sync = static_cast<std::int32_t>(v.size());
    for (std::int16_t x : {5627, 10925, 15135, 17390, 17151, 14458, 10025, 5077, 982, -1176, -902, 1572, 5341, 9085,
                           11487, 11641, 9353, 5223, 456, -3549, -5656, -5320, -2742})
      v.push_back(x);
    cycles(v, 20, 6, 5, 7000);
    v.insert(v.end(), 3000, 0);
    rows.push_back({"a sync pulse's shallow half-wave, noise filter", noise, v, sync - 5, sync + 100, Shows::Crossings});
  }
  {
    Samples v(2000, 0);
    cycles(v, 100, 14, 14, 25000);
    const auto glitch = static_cast<std::int32_t>(v.size()) + 6;
    cycles(v, 1, 14, 14, 25000);
    v[static_cast<std::size_t>(glitch)] = v[static_cast<std::size_t>(glitch + 1)] = -25000;
    cycles(v, 100, 14, 14, 25000);
    v.insert(v.end(), 3000, 0);
    rows.push_back({"a glitch in a leader half, noise filter", noise, v, glitch - 20, glitch + 40, Shows::Crossings,
                    glitch + 2});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::vector<std::int16_t> out = ConditionedFrames(r.samples, 44100, r.options);
    if (r.shows == Shows::Crossings) {
      // Each where the recording has it, or a frame from there (a filter rounds an edge).
      std::vector<std::int32_t> expected = RisingCrossings(r.samples, r.from, r.to);
      std::erase(expected, r.swallowed);
      const std::vector<std::int32_t> shown = RisingCrossings(out, r.from, r.to);
      bool near = shown.size() == expected.size();
      for (std::size_t i = 0; near && i < shown.size(); ++i) near = std::abs(shown[i] - expected[i]) <= 1;
      EXPECT_TRUE(near) << testing::PrintToString(shown) << " against " << testing::PrintToString(expected);
      continue;
    }
    std::int32_t otherwise = -1;  // the first frame that shows the other
    for (std::int32_t f = r.from; f < r.to && otherwise < 0; ++f)
      if ((out[static_cast<std::size_t>(f)] == 0) != (r.shows == Shows::Silence)) otherwise = f;
    EXPECT_EQ(otherwise, -1);
  }
}

// A read that fails part of the way through a block of conditioned frames: asked again,
// the conditioner starts afresh from that frame rather than going on from where the read
// broke off.
TEST(Conditioning, AFailedReadStartsTheFiltersAfresh) {
  const std::vector<std::int16_t> x = RandomSignal(100000, 21);
  ConditioningOptions options;
  options.dcBlocker = true;
  options.noiseFilter = true;
  options.noiseWidth = 3;
  options.hysteresis = true;
  options.threshold = 1000;
  auto s = std::make_unique<DecoderSession>();
  test::LoadMemoryRecording(*s, x, 44100);
  s->Decoder.Conditioner.Hold(s->Rec, options, 0);
  // Frames beyond the memory recording cannot be read: a later block breaks off.
  s->Rec.SampleCount = 200000;
  std::int32_t next = s->Decoder.Conditioner.Last() + 1;
  bool brokeOff = false;
  for (int block = 0; block < 8 && !brokeOff; ++block) {
    try {
      s->Decoder.Conditioner.Hold(s->Rec, options, next);
      next = s->Decoder.Conditioner.Last() + 1;
    } catch (const ReaderFault&) {
      brokeOff = true;
    }
  }
  ASSERT_TRUE(brokeOff);
  s->Rec.SampleCount = static_cast<std::int32_t>(x.size());
  s->Decoder.Conditioner.Hold(s->Rec, options, next);
  const std::vector<std::int16_t> again(s->Decoder.Conditioner.Samples().begin(), s->Decoder.Conditioner.Samples().begin() + 1000);

  auto fresh = std::make_unique<DecoderSession>();
  test::LoadMemoryRecording(*fresh, x, 44100);
  fresh->Decoder.Conditioner.Hold(fresh->Rec, options, next);
  const std::vector<std::int16_t> expected(fresh->Decoder.Conditioner.Samples().begin(), fresh->Decoder.Conditioner.Samples().begin() + 1000);
  EXPECT_EQ(s->Decoder.Conditioner.First(), next);
  EXPECT_EQ(again, expected);
}

// A walk that ends early (the signal view's) ends the recording there: beyond it the last
// frame stands in, as at the recording's own end, whatever the window still holds.
TEST(Conditioning, TheRecordingEndsWhereTheSampleCountSays) {
  const std::vector<std::int16_t> x = RandomSignal(30000, 31);
  const std::vector<std::int16_t> cut(x.begin(), x.begin() + 21000);
  ConditioningOptions options;
  options.dcBlocker = true;
  options.noiseFilter = true;
  options.noiseWidth = 3;
  const auto conditioned = [&](const std::vector<std::int16_t>& recording, std::int32_t count) {
    auto s = std::make_unique<DecoderSession>();
    test::LoadMemoryRecording(*s, recording, 44100);
    s->Rec.SampleCount = count;
    std::vector<std::int16_t> out;
    for (std::int32_t f = 0; f < count;) {
      s->Decoder.Conditioner.Hold(s->Rec, options, f);
      for (; f <= s->Decoder.Conditioner.Last(); ++f) out.push_back(s->Decoder.Conditioner.Samples()[static_cast<std::size_t>(f - s->Decoder.Conditioner.First())]);
    }
    return out;
  };
  EXPECT_EQ(conditioned(x, 21000), conditioned(cut, 21000));
}

// The threshold field: "A" in any case follows the signal, a number is a fixed threshold,
// anything else is refused where the conditioning is set up, and only with hysteresis on;
// the maxima method has hysteresis give half edges.
TEST(Conditioning, TheThresholdFieldIsANumberOrA) {
  struct Row {
    const char* text;
    bool hysteresis;
    std::optional<ConditioningOptions> expected;  // none: the conversion error
    bool maxima = false;                          // the maxima method, which wants half edges
  };
  const auto fixed = [](std::int32_t t) {
    ConditioningOptions o;
    o.hysteresis = true;
    o.threshold = t;
    return o;
  };
  ConditioningOptions automatic;
  automatic.hysteresis = automatic.autoThreshold = true;
  ConditioningOptions gateOnly;  // the DC blocker alone: the threshold is not read
  gateOnly.dcBlocker = true;
  ConditioningOptions forMaxima = fixed(1000);
  forMaxima.halfEdges = true;
  const Row rows[] = {{"A", true, automatic},        {"a", true, automatic},         {"1000", true, fixed(1000)},
                      {"-300", true, fixed(-300)},   {"0", true, fixed(0)},          {"A ", true, std::nullopt},
                      {"AA", true, std::nullopt},    {"many", true, std::nullopt},   {"", true, std::nullopt},
                      {"many", false, gateOnly},     {"1000", true, forMaxima, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string("'") + r.text + "'" + (r.hysteresis ? " hysteresis" : ""));
    auto s = std::make_unique<DecoderSession>();
    test::LoadMemoryRecording(*s, std::vector<std::int16_t>(100, 0), 44100);
    test::FakeWindow w;
    w.SetChecked(r.hysteresis ? Control::CheckBox3 : Control::CheckBox1, true);
    w.SetText(Control::Edit13, r.text);
    if (r.maxima) w.Check(Control::RadioButton3);
    if (!r.expected) {
      EXPECT_THROW(ConditioningInForce(*s, w), ActionError);
      continue;
    }
    ConditioningOptions expected = *r.expected;
    expected.channel = s->Rec.Header.Channels - 1;
    EXPECT_EQ(ConditioningInForce(*s, w), expected);
  }
}

// With every step off the periods are those of the recording as it lies, a wiggle far
// below the hysteresis threshold included; with them on, a load from a position gives the
// same result whatever was decoded before (the filters start afresh).
TEST(Conditioning, OffChangesNothingAndALoadFromAPositionIsRepeatable) {
  std::vector<int> lengths(400, 14);
  for (int i = 0; i < 40; ++i) lengths.push_back(i % 3 ? 11 : 22);
  std::vector<std::int16_t> samples;
  test::AppendCycles(samples, lengths);
  const std::vector<int> wiggle{6, 6};
  test::AppendCycles(samples, wiggle, 40);
  lengths.insert(lengths.end(), wiggle.begin(), wiggle.end());
  test::AppendCycles(samples, {14, 14});
  lengths.insert(lengths.end(), {14, 14});
  samples.insert(samples.end(), 100, 0);
  const auto load = [&](DecoderSession& s) {
    FillTimingTables(s);
    s.Decoder.ShortHeader = true;
    test::LoadMemoryRecording(s, samples, 44100);
  };
  std::uint8_t more = 1;
  double half = 0;
  {
    SCOPED_TRACE("off");
    auto s = std::make_unique<DecoderSession>();
    test::FakeWindow w;
    w.SetText(Control::Edit6, "2");
    load(*s);
    std::vector<double> periods, expected;
    for (int n : lengths) {
      expected.push_back(n / 44100.0);
      periods.push_back(Zmer_periodu(*s, w, half, more));
    }
    EXPECT_EQ(periods, expected);
    EXPECT_FALSE(s->Decoder.Conditioner.Started());  // the conditioner is never used
  }
  {
    SCOPED_TRACE("on");
    auto a = std::make_unique<DecoderSession>();
    auto b = std::make_unique<DecoderSession>();
    test::FakeWindow w;
    w.SetText(Control::Edit6, "2");
    for (Control box : {Control::CheckBox1, Control::CheckBox2, Control::CheckBox3}) w.SetChecked(box, true);
    load(*a);
    load(*b);
    // Session a decodes from the start; b jumps in the middle first, then both from 3500.
    while (a->Decoder.CurrentSample < 3000) Zmer_periodu(*a, w, half, more);
    b->Decoder.CurrentSample = 5000;
    Zmer_periodu(*b, w, half, more);
    a->Decoder.CurrentSample = b->Decoder.CurrentSample = 3500;
    a->Decoder.PeriodDetector = b->Decoder.PeriodDetector;
    std::vector<double> pa, pb;
    for (int i = 0; i < 30; ++i) {
      pa.push_back(Zmer_periodu(*a, w, half, more));
      pb.push_back(Zmer_periodu(*b, w, half, more));
    }
    EXPECT_EQ(pa, pb);
  }
}

}  // namespace
}  // namespace vesko
