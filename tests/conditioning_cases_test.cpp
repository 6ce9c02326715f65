// Conditioning that cannot hurt: recordings that decode with the three steps off must
// still decode with all three on (mains hum, a quiet recording, the maxima method over
// every sample format, speeds that change from program to program), and on worn tapes of
// every rate, speed and recorder no step reads fewer programs than the steps off do.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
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

// Which of the three steps are on.
struct Steps {
  bool dc, noise, hysteresis;
};
constexpr Steps kNone{false, false, false};
constexpr Steps kAll{true, true, true};

// Runs Automat; gives the programs that came back byte-exactly and fails on any file
// saved that is not one of them.
int Recovered(const Case& c, const std::string& recording, const fs::path& out, Steps steps) {
  const auto errors = test::RunAutomatInWindow(recording, out, [&](test::FakeWindow& w) {
    c.settings(w);
    w.SetChecked(Control::CheckBox1, steps.dc);
    w.SetChecked(Control::CheckBox2, steps.noise);
    w.SetChecked(Control::CheckBox3, steps.hysteresis);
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
    const int off = Recovered(c, recording, dir.path() / ("off" + std::to_string(index)), kNone);
    const int on = Recovered(c, recording, dir.path() / ("on" + std::to_string(index)), kAll);
    std::printf("  %-34s %d   %d\n", c.name.c_str(), off, on);
    if (off == c.programs || c.mustDecodeOn) {
      EXPECT_EQ(on, c.programs);
    }
    ++index;
  }
}

// The analog recorder's timings of the short layout at speeds 1 to 5.
constexpr PeriodSet kAnalogSpeed[] = {{0.00078125, 0.00025, 0.0003125, 0.000625},
                                      {0.000625, 0.0002, 0.00025, 0.0005},
                                      {0.0004808, 0.0001538, 0.0001923, 0.0003846},
                                      {0.0004167, 0.00015, 0.0001667, 0.0003333},
                                      {0.0003125, 0.0001125, 0.000125, 0.00025}};

// The peak of uniform hiss that gives `snrDb` against the square signal.
double HissFor(double snrDb) { return kAmplitude * std::sqrt(3.0 / std::pow(10.0, snrDb / 10.0)); }

// A worn channel: the tape copied, and the copy copied again, on a recorder whose band
// reaches from 250 Hz to 3.5 kHz. Behind it the 0 bits of speed 2 come out at a third of
// the leader's level, and the sync pulse's second half only just crosses zero.
void CopyOfACopy(test::Tape& t) {
  t.wear.cassettePasses = 2;
  t.wear.cassetteLowHz = 250;
  t.wear.cassetteHighHz = 3500;
}

// A saver whose bits' second halves are 1.6 times their first: a 1 bit fits no window,
// twice its first half (what the half-period repair takes) does; played on a recorder
// whose band reaches from 500 Hz to 3.5 kHz.
void HalvesUnequal(test::Tape& t) {
  t.bitSecondHalf = 1.6;
  t.wear.cassettePasses = 1;
  t.wear.cassetteLowHz = 500;
  t.wear.cassetteHighHz = 3500;
}

void WithHalfPeriodRepair(test::FakeWindow& w, const char* speed) {
  Speed(w, speed);
  w.SetText(Control::Edit9, "S");
}

// Tapes that the steps read fewer programs of than the steps off did, each alone and all
// three: each took away something the decoder needed (weak 0 bits made silence, a sync
// pulse's shallow half-wave filtered away or swallowed by the threshold, the crossings of
// unequal halves moved a frame by the noise filter). Under hiss, where a step alone may
// well take a half-wave that only just crosses zero for hiss, all three together.
TEST(ConditioningCases, NoStepTakesAwayWhatTheDecoderNeeds) {
  struct Fixture {
    Case c;
    bool eachStep;
  };
  const auto atSpeed2 = [](test::FakeWindow& w) { Speed(w, "2"); };
  const Fixture fixtures[] = {
      {{"a copy of a copy", CopyOfACopy, atSpeed2}, true},
      {{"a copy of a copy at speed A", CopyOfACopy, [](test::FakeWindow& w) { Speed(w, "A"); }, {2}}, true},
      {{"unequal halves, half-period repair", HalvesUnequal, [](test::FakeWindow& w) { WithHalfPeriodRepair(w, "2"); }},
       true},
      {{"a copy of a copy, hiss 26 dB, one program",
        [](test::Tape& t) {
          CopyOfACopy(t);
          t.wear.hiss = HissFor(26);
        },
        atSpeed2, {}, false, 1},
       false},
  };
  const std::pair<const char*, Steps> each[] = {{"DC blocker", {true, false, false}},
                                                {"noise filter", {false, true, false}},
                                                {"hysteresis", {false, false, true}},
                                                {"all three", kAll}};
  test::TempDir dir;
  int index = 0;
  for (const Fixture& f : fixtures) {
    const Case& c = f.c;
    SCOPED_TRACE(c.name);
    const std::string recording = dir.File("fixture" + std::to_string(index) + ".wav");
    test::WriteTapeWav(recording, TapeOf(c));
    const int off = Recovered(c, recording, dir.path() / ("off" + std::to_string(index)), kNone);
    EXPECT_EQ(off, c.programs);  // so that the steps have every program to keep
    std::printf("  %-42s off %d", c.name.c_str(), off);
    for (const auto& [name, steps] : each) {
      if (!f.eachStep && !(steps.dc && steps.noise && steps.hysteresis)) continue;
      SCOPED_TRACE(name);
      const int on = Recovered(c, recording, dir.path() / (std::string(name) + std::to_string(index)), steps);
      std::printf(", %s %d", name, on);
      EXPECT_EQ(on, off);
    }
    std::printf("\n");
    ++index;
  }
}

// Worn tapes the steps were not made for: every rate, speed and recorder through a
// cassette recorder's channel, a copy of a copy, wow, flutter, a tape that runs fast or
// slow, hiss, and bits that need the half-period repair. With all three steps on, no fewer
// programs than with them off.
struct Worn {
  std::string name;
  int rate = 44100;
  int speed = 2;  // 0: speed A, over programs at speeds 1, 5 and 3
  bool analog = false;
  std::function<void(test::Tape&)> wear;
  bool halfRepair = false;
};

std::vector<Worn> WornTapes() {
  std::vector<Worn> out;
  const auto once = [](test::Tape& t) { t.wear.cassettePasses = 1; };
  const auto speedName = [](int speed) { return speed == 0 ? std::string("A") : std::to_string(speed); };
  for (int rate : {22050, 44100, 48000, 96000})
    for (int speed = 0; speed <= 5; ++speed)
      for (bool analog : {false, true})
        out.push_back({"cassette_" + std::to_string(rate) + "_speed" + speedName(speed) + (analog ? "_A" : "_T"), rate,
                       speed, analog, once});
  for (int speed = 0; speed <= 5; ++speed)
    out.push_back({"copy_of_a_copy_speed" + speedName(speed), 44100, speed, false,
                   [](test::Tape& t) { t.wear.cassettePasses = 2; }});
  for (int speed : {1, 3, 4})
    out.push_back({"narrow_copy_of_a_copy_speed" + std::to_string(speed), 44100, speed, false, CopyOfACopy});
  for (int speed : {2, 4}) {
    for (double wow : {0.01, 0.03})
      out.push_back({"wow_" + std::to_string(static_cast<int>(wow * 100)) + "pct_speed" + std::to_string(speed), 44100,
                     speed, false, [=](test::Tape& t) {
                       t.wear.cassettePasses = 1;
                       t.drive.wow = wow;
                     }});
    for (double flutter : {0.005, 0.01})
      out.push_back({"flutter_" + std::to_string(static_cast<int>(flutter * 1000)) + "permille_speed" + std::to_string(speed),
                     44100, speed, false, [=](test::Tape& t) {
                       t.wear.cassettePasses = 1;
                       t.drive.flutter = flutter;
                     }});
    for (int error : {5, 10, -5, -10})
      out.push_back({std::string(error > 0 ? "fast_" : "slow_") + std::to_string(std::abs(error)) + "pct_speed" +
                         std::to_string(speed),
                     44100, speed, false, [=](test::Tape& t) {
                       t.wear.cassettePasses = 1;
                       t.drive.speedError = error / 100.0;
                     }});
  }
  for (int snr : {26, 20, 14})
    out.push_back({"hiss_" + std::to_string(snr) + "dB", 44100, 2, false, [=](test::Tape& t) {
                     t.wear.cassettePasses = 1;
                     t.wear.hiss = HissFor(snr);
                   }});
  for (int speed = 1; speed <= 4; ++speed)
    out.push_back({"unequal_halves_speed" + std::to_string(speed), 44100, speed, false,
                   [](test::Tape& t) {
                     t.bitSecondHalf = 1.6;
                     t.wear.cassettePasses = 1;
                   },
                   true});
  return out;
}

void PrintTo(const Worn& worn, std::ostream* out) { *out << worn.name; }

class WornSweep : public ::testing::TestWithParam<Worn> {};

TEST_P(WornSweep, StepsOnReadAtLeastWhatTheyReadOff) {
  const Worn& worn = GetParam();
  Case c;
  c.name = worn.name;
  c.tape = [&](test::Tape& t) {
    t.sampleRate = worn.rate;
    if (worn.speed > 0) t.periods = (worn.analog ? kAnalogSpeed : kSpeed)[worn.speed - 1];
    worn.wear(t);
  };
  if (worn.speed == 0) c.speeds = {1, 5, 3};
  const std::string speed = worn.speed == 0 ? "A" : std::to_string(worn.speed);
  c.settings = [&](test::FakeWindow& w) {
    w.SetText(Control::Edit6, speed);
    w.SetText(Control::Edit8, worn.analog ? "A" : "T");
    if (worn.halfRepair) w.SetText(Control::Edit9, "S");
  };
  test::TempDir dir;
  const std::string recording = dir.File("worn.wav");
  test::WriteTapeWav(recording, TapeOf(c));
  const int off = Recovered(c, recording, dir.path() / "off", kNone);
  const int on = Recovered(c, recording, dir.path() / "on", kAll);
  std::printf("  %-36s off %d  on %d\n", worn.name.c_str(), off, on);
  EXPECT_GE(on, off);
}

INSTANTIATE_TEST_SUITE_P(Tapes, WornSweep, ::testing::ValuesIn(WornTapes()),
                         [](const ::testing::TestParamInfo<Worn>& info) { return info.param.name; });

}  // namespace
}  // namespace vesko
