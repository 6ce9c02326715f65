// Conditioning that cannot hurt: recordings that decode with the three steps off must
// still decode with all three on (mains hum, a quiet recording, the maxima method over
// every sample format, speeds that change from program to program).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tape/automat.h"
#include "tests/support/fake_window.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"
#include "tests/support/window_run.h"

namespace vesko {
namespace {

using test::ReadBytes;

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::SampleFormat;

constexpr double kAmplitude = 0.6;  // of full scale
// Turbo timings of the short layout at speeds 1 to 5.
constexpr PeriodSet kSpeed[] = {{0.00073529, 0.0002647, 0.00029411, 0.00058823},
                                {0.000625, 0.000225, 0.00025, 0.0005},
                                {0.0004808, 0.0001738, 0.0001923, 0.0003846},
                                {0.0004167, 0.00015, 0.0001667, 0.0003333},
                                {0.0003125, 0.0001125, 0.000125, 0.00025}};

struct Program {
  std::string name, base;
  Bytes data;
};

std::vector<Program> Programs(int count) {
  std::vector<Program> p;
  for (int k = 0; k < count; ++k) {
    Bytes data(150 + 100 * k);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 29 + k * 13 + (i >> 2));
    p.push_back({"CASE " + std::to_string(k), "CASE_" + std::to_string(k), data});
  }
  return p;
}

struct Case {
  std::string name;
  std::function<void(test::Tape&)> tape;
  std::function<void(test::FakeWindow&)> settings;
  // Speeds of the programs in turn (1 to 5); the tape's own timing when empty.
  std::vector<int> speeds = {};
  // Every program with the three steps on, whatever they give off (mains hum up to the
  // signal's own level).
  bool mustDecodeOn = false;
  int programs = 3;
};

// Runs Automat; gives the programs that came back byte-exactly and fails on any file
// saved that is not one of them.
int Recovered(const Case& c, const std::string& recording, const fs::path& out, bool conditioning) {
  const auto errors = test::RunAutomatInWindow(recording, out, [&](test::FakeWindow& w) {
    c.settings(w);
    for (Control box : {Control::CheckBox1, Control::CheckBox2, Control::CheckBox3}) w.SetChecked(box, conditioning);
  });
  EXPECT_TRUE(errors.empty());
  int good = 0;
  for (const Program& p : Programs(c.programs)) {
    const fs::path dat = out / (p.base + ".dat");
    if (!fs::exists(dat)) continue;
    EXPECT_EQ(ReadBytes(dat), p.data) << "a wrong file was saved: " << dat;
    if (ReadBytes(dat) == p.data) ++good;
  }
  return good;
}

test::Tape TapeOf(const Case& c) {
  test::Tape tape;
  tape.periods = kSpeed[1];
  tape.amplitude = kAmplitude;
  tape.leadingSilence = 0.3;
  c.tape(tape);
  int k = 0;
  for (const Program& p : Programs(c.programs)) {
    std::optional<PeriodSet> own;
    if (!c.speeds.empty()) own = kSpeed[c.speeds[static_cast<std::size_t>(k) % c.speeds.size()] - 1];
    test::TapeBlock header(test::HeaderBlockBytes(0, 2, p.name, true, 0x1000, static_cast<std::uint16_t>(p.data.size()), 0),
                           1500, 0.2, own);
    test::TapeBlock data(test::DataBlockBytes(0xFF, p.data), 800, 0.5, own);
    tape.blocks.push_back(header);
    tape.blocks.push_back(data);
    ++k;
  }
  return tape;
}

void Speed(test::FakeWindow& w, const char* speed) {
  w.SetText(Control::Edit6, speed);
  w.SetText(Control::Edit8, "T");
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  const auto atSpeed2 = [](test::FakeWindow& w) { Speed(w, "2"); };
  for (double hz : {50.0, 60.0})
    for (double hum : {0.5, 0.6, 0.8, 1.0}) {
      char name[64];
      std::snprintf(name, sizeof name, "hum %.0f%% at %.0f Hz", hum * 100, hz);
      cases.push_back({name, [=](test::Tape& t) { t.wear.humAmplitude = hum * kAmplitude; t.wear.humHz = hz; },
                       atSpeed2, {}, true});
    }
  cases.push_back({"hum 100% at 50 Hz, harmonics 30%",
                   [](test::Tape& t) {
                     t.wear.humAmplitude = kAmplitude;
                     t.wear.humHarmonics = 0.3;
                   },
                   atSpeed2, {}, true});
  cases.push_back({"analog, hum 100% at 60 Hz",
                   [](test::Tape& t) {
                     t.wear.bandLimitHz = 3000;
                     t.wear.droopHz = 60;
                     t.wear.humAmplitude = kAmplitude;
                     t.wear.humHz = 60;
                   },
                   atSpeed2, {}, true});
  // A quiet recording: its peak well below the fixed threshold of old.
  for (double level : {0.05, 0.02, 0.01}) {
    char name[64];
    std::snprintf(name, sizeof name, "level %.0f%% of full scale", level * 100);
    cases.push_back({name, [=](test::Tape& t) { t.amplitude = level; }, atSpeed2});
  }
  cases.push_back({"level 3%, hiss 20 dB",
                   [](test::Tape& t) {
                     t.amplitude = 0.03;
                     t.wear.hiss = 0.03 * std::sqrt(3.0 / 100.0);
                   },
                   atSpeed2});
  // The maxima method, which wants rounded edges, over every sample format.
  const std::pair<SampleFormat, int> formats[] = {{SampleFormat::PcmU8, 44100}, {SampleFormat::Pcm24, 48000},
                                                  {SampleFormat::Pcm32, 96000}, {SampleFormat::Float, 44100},
                                                  {SampleFormat::Float, 96000}, {SampleFormat::Pcm24, 44100}};
  for (auto [format, rate] : formats)
    cases.push_back({std::string("maxima, sine, ") + test::SampleFormatName(format) + " " + std::to_string(rate),
                     [=](test::Tape& t) {
                       t.format.sample = format;
                       t.sampleRate = rate;
                       t.waveform = test::Waveform::Sine;
                       t.periods = kSpeed[0];
                     },
                     [](test::FakeWindow& w) {
                       Speed(w, "1");
                       w.Check(Control::RadioButton3);
                     }});
  // Speed A over programs of different speeds: each block read with its own timing.
  for (std::vector<int> speeds : {std::vector<int>{1, 5, 3}, std::vector<int>{5, 1, 4}, std::vector<int>{2, 4, 1}})
    cases.push_back({"speed A, speeds " + std::to_string(speeds[0]) + std::to_string(speeds[1]) + std::to_string(speeds[2]),
                     [](test::Tape&) {}, [](test::FakeWindow& w) { Speed(w, "A"); }, speeds});
  return cases;
}

TEST(ConditioningCases, WhatDecodesOffDecodesOn) {
  test::TempDir dir;
  std::printf("  case                               off  on  (of 3)\n");
  int index = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string recording = dir.File("case" + std::to_string(index) + ".wav");
    test::WriteTapeWav(recording, TapeOf(c));
    const int off = Recovered(c, recording, dir.path() / ("off" + std::to_string(index)), false);
    const int on = Recovered(c, recording, dir.path() / ("on" + std::to_string(index)), true);
    std::printf("  %-34s %d   %d\n", c.name.c_str(), off, on);
    if (off == c.programs || c.mustDecodeOn) {
      EXPECT_EQ(on, c.programs);
    }
    ++index;
  }
}

}  // namespace
}  // namespace vesko
