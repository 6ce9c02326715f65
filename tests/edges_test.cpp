// Every decoding rule at its edge, in whole frames: for each window end, threshold and
// limit a case on either side of it, so that moving an edge, changing a window's width or
// making an inclusive comparison strict fails a row. Where the edge itself is a whole
// number of frames and the arithmetic lands on it, the edge is a row of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "decoder/byte.h"
#include "decoder/leader.h"
#include "decoder/period.h"
#include "decoder/signal_model.h"
#include "decoder/timing.h"
#include "tape/output_files.h"
#include "tests/support/fake_window.h"
#include "tests/support/memory_recording.h"
#include "tests/support/temp_dir.h"

namespace vesko {
namespace {

using test::AppendCycles;

class Edges : public ::testing::Test {
 protected:
  void SetUp() override { FillTimingTables(*s); }

  // Silence behind the signal ends its last period before the recording ends.
  void Load(std::vector<std::int16_t> samples, std::int32_t rate) {
    samples.insert(samples.end(), 5, 0);
    test::LoadMemoryRecording(*s, samples, rate);
  }
  void Settings(const char* speed, bool shortHeader, const char* recorder = "T", const char* format = "R") {
    w.SetText(Control::Edit6, speed);
    w.SetText(Control::Edit8, recorder);
    w.SetText(Control::Edit11, format);
    s->Decoder.ShortHeader = shortHeader;
  }

  std::unique_ptr<DecoderSession> s = std::make_unique<DecoderSession>();
  test::FakeWindow w;
};

// ---- bit windows --------------------------------------------------------------------
// Speed 2, short layout, at 100 kHz: a 0 is 25 frames, a 1 is 50, and both windows reach
// 0.48 x 25 = 12 frames either side: the 0 window 13..37, the 1 window 38..62, each end a
// whole number of frames (and included, though 0.48 x 0.00025 comes out a hair short of
// 0.00012 in binary).

const char* KindName(PeriodKind k) {
  switch (k) {
    case PeriodKind::Zero: return "0";
    case PeriodKind::One: return "1";
    case PeriodKind::Neither: return "neither";
    default: return "leader or sync";
  }
}

TEST_F(Edges, BitWindows) {
  // Speed "A" with these periods: the 1 window (33..57 frames) overlaps the 0 window.
  const PeriodSet overlapping{0.0005, 0.0002, 0.00025, 0.00045};
  struct Row {
    const char* name;
    const char* speed;
    std::int32_t rate;
    int frames;
    PeriodKind bit;
  } rows[] = {
      {"below the 0 window", "2", 100000, 12, PeriodKind::Neither},
      {"bottom of the 0 window", "2", 100000, 13, PeriodKind::Zero},
      {"top of the 0 window", "2", 100000, 37, PeriodKind::Zero},
      {"bottom of the 1 window", "2", 100000, 38, PeriodKind::One},
      {"top of the 1 window", "2", 100000, 62, PeriodKind::One},
      // Also the 1 window is 0.48 x Zero wide, not 0.48 x One.
      {"above the 1 window", "2", 100000, 63, PeriodKind::Neither},
      // Rates at which a whole frame lies a few ten-thousandths of a frame outside a
      // window: the windows are no wider than 0.48 x Zero either side.
      {"just below the 0 window (it begins at 7.0005)", "2", 53850, 7, PeriodKind::Neither},
      {"just above the 0 window (it ends at 18.9995)", "2", 51350, 19, PeriodKind::Neither},
      {"just below the 1 window (it begins at 49.001)", "2", 128950, 49, PeriodKind::Neither},
      {"just above the 1 window (it ends at 65.999)", "2", 106450, 66, PeriodKind::Neither},
      {"overlap: in both windows", "A", 100000, 33, PeriodKind::Zero},
      {"overlap: top of the 0 window, in both", "A", 100000, 37, PeriodKind::Zero},
      {"overlap: above the 0 window", "A", 100000, 38, PeriodKind::One},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(r.frames) + " frames at " + std::to_string(r.rate));
    Settings(r.speed, true);
    s->Decoder.AutoPeriods = overlapping;
    w.messages.clear();
    // The period under test is bit 7; seven plain 0 bits follow it.
    std::vector<int> cycles(8, static_cast<int>(std::lround(0.00025 * r.rate)));
    cycles[0] = r.frames;
    std::vector<std::int16_t> samples;
    AppendCycles(samples, cycles);
    Load(samples, r.rate);
    std::uint8_t ok = 1;
    const std::uint8_t byte = Nacti_byte(*s, w, ok);
    if (r.bit == PeriodKind::Neither) {
      EXPECT_EQ(ok, 0);
      ASSERT_EQ(w.messages.size(), 1u);
      EXPECT_EQ(w.messages[0].rfind(kNeitherBitText, 0), 0u) << w.messages[0];
    } else {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(byte, r.bit == PeriodKind::One ? 0x80 : 0x00);
      EXPECT_TRUE(w.messages.empty());
    }
    // The signal view judges the same period alike.
    const PeriodKind shown = JudgePeriod(r.frames / static_cast<double>(r.rate), SelectPeriodSet(*s, w));
    EXPECT_EQ(shown, r.bit) << KindName(shown);
  }
}

// ---- leader and sync windows --------------------------------------------------------
// Both are 0.00015 s either side of the period, ends included (also where their decimal
// ends come out a hair off in binary).
// Speed 4, long layout, turbo, at 100 kHz: leader 44 frames, window 29..59; sync 25,
// window 10..40.
// Speed 2, short layout, turbo, at 40 kHz: leader 25 frames, window 19..31; sync 9.
// Speed 2, short layout, turbo, at 48 kHz: leader 30 frames; sync 10.8, window 3.6..18.

TEST_F(Edges, LeaderAndSyncWindows) {
  struct Row {
    const char* name;
    std::int32_t rate;
    const char* speed;
    bool shortHeader;
    int leader;   // 300 periods of it
    int between;  // one period between the leader and the sync, 0 for none
    int sync;
    bool found;
  } rows[] = {
      {"leader below its window", 100000, "4", false, 28, 0, 25, false},
      {"leader at the bottom of its window", 100000, "4", false, 29, 0, 25, true},
      {"leader at the top of its window", 100000, "4", false, 59, 0, 25, true},
      {"leader above its window", 100000, "4", false, 60, 0, 25, false},
      // Behind the leader tone a period in the leader window is more of it, even where
      // it also fits the sync window (29 frames does); outside, the search starts over.
      {"behind the leader: bottom of its window", 100000, "4", false, 44, 29, 25, true},
      {"behind the leader: top of its window", 100000, "4", false, 44, 59, 25, true},
      {"behind the leader: above its window", 100000, "4", false, 44, 60, 25, false},
      {"leader at the bottom of its window, 40 kHz", 40000, "2", true, 19, 0, 9, true},
      {"leader below its window, 40 kHz", 40000, "2", true, 18, 0, 9, false},
      {"sync at the bottom of its window", 100000, "4", false, 44, 0, 10, true},
      {"sync below its window, 100 kHz", 100000, "4", false, 44, 0, 9, false},
      {"sync below its window", 48000, "2", true, 30, 0, 3, false},
      {"sync just inside its window", 48000, "2", true, 30, 0, 4, true},
      {"sync at the top of its window", 48000, "2", true, 30, 0, 18, true},
      {"sync above its window", 48000, "2", true, 30, 0, 19, false},
      // Rates at which a whole frame lies a thousandth of a frame or so outside a
      // window: the windows are no wider than 0.00015 s either side.
      {"leader just below its window (it begins at 30.0005)", 103450, "4", false, 30, 0, 26, false},
      {"leader just above its window (it ends at 48.9995)", 83050, "4", false, 49, 0, 21, false},
      {"sync just above its window (it ends at 15.9938)", 42650, "2", true, 27, 0, 16, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Settings(r.speed, r.shortHeader);
    w.messages.clear();
    std::vector<std::int16_t> samples;
    AppendCycles(samples, std::vector<int>(300, r.leader));
    if (r.between > 0) AppendCycles(samples, {r.between});
    AppendCycles(samples, {r.sync});
    const auto afterSync = static_cast<std::int32_t>(samples.size());
    samples.insert(samples.end(), 200, 0);
    Load(samples, r.rate);
    std::uint8_t ok = 0;
    Najdi_zacatek_dat(*s, w, ok);
    EXPECT_EQ(ok, r.found ? 1 : 0);
    if (r.found) {
      EXPECT_EQ(s->Decoder.CurrentSample, afterSync + 1);  // the frame after the crossing ending the sync
      EXPECT_TRUE(w.messages.empty());
    }
  }
}

// A leader tone without its sync is noted for the block map only when its periods are no
// shorter than any speed's leader, 0.0002 s: at 100 kHz 20 frames are, 19 are hiss.
TEST_F(Edges, ALeaderWithoutSyncIsNotedFromTheShortestLeaderOn) {
  struct Row {
    int period;
    std::size_t noted;
  } rows[] = {{20, 1}, {19, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.period);
    Settings("A", false);
    s->Decoder.AutoPeriods = {};
    std::vector<std::int16_t> samples;
    AppendCycles(samples, std::vector<int>(300, r.period));
    samples.insert(samples.end(), 200, 0);
    Load(samples, 100000);
    s->Table.PassedBlocks.clear();
    std::uint8_t ok = 0;
    Najdi_zacatek_dat(*s, w, ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(s->Table.PassedBlocks.size(), r.noted);
  }
}

// ---- speed "A" ----------------------------------------------------------------------

// A period joins the run when it lies within 0.00015 s of the run's average; the first
// period of a run is compared with the period before it, the first of a call with 0.0.
// At 100 kHz that is 15 frames. Each row is a reference period (or none) and then 257
// equal periods: the leader is found, and the timing calibrated from it, only when the
// first of them joins the run.
TEST_F(Edges, AutoSpeedRunTolerance) {
  struct Row {
    const char* name;
    int reference;  // frames, 0 for none
    int run;        // frames, 257 periods
    bool calibrated;
  } rows[] = {
      {"first of a call, 0.00015 s", 0, 15, true},
      {"first of a call, a frame longer", 0, 16, false},
      {"15 frames shorter than the one before", 37, 22, true},
      {"16 frames shorter", 37, 21, false},
      {"15 frames longer than the one before", 37, 52, true},
      {"16 frames longer", 37, 53, false},
  };
  constexpr std::int32_t kRate = 100000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Settings("A", false);
    s->Decoder.AutoPeriods = {};
    std::vector<std::int16_t> samples;
    if (r.reference > 0) AppendCycles(samples, {r.reference});
    AppendCycles(samples, std::vector<int>(257, r.run));
    Load(samples, kRate);
    std::uint8_t ok = 0;
    Najdi_zacatek_dat(*s, w, ok);
    EXPECT_NEAR(s->Decoder.AutoPeriods.Leader, r.calibrated ? r.run / static_cast<double>(kRate) : 0.0, 1e-12);
  }
}

// In format "P" a leader tone whose average period is longer than 0.00064 s is that of
// the short layout. At 50 kHz that is 32 frames: the rows are a leader of 258 periods
// (the first is only the reference of the run), 32 frames each but the last, so that the
// run's 257 periods sum to one frame less or more than 257 x 32, or to exactly that (whose
// running sum of seconds comes out a hair above 257 x 0.00064, and is not longer).
TEST_F(Edges, AutoSpeedLongLayoutTest) {
  struct Row {
    const char* name;
    const char* format;
    int last;  // frames
    bool shortAfter;
  } rows[] = {
      {"one frame short of 0.00064 s on average", "P", 31, false},
      {"exactly 0.00064 s on average", "P", 32, false},
      {"one frame over", "P", 33, true},
      {"one frame over in format R", "R", 33, false},
  };
  constexpr std::int32_t kRate = 50000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Settings("A", false, "T", r.format);
    s->Decoder.AutoPeriods = {};
    std::vector<int> leader(258, 32);
    leader.back() = r.last;
    std::vector<std::int16_t> samples;
    AppendCycles(samples, leader);
    Load(samples, kRate);
    std::uint8_t ok = 0;
    Najdi_zacatek_dat(*s, w, ok);
    EXPECT_EQ(s->Decoder.ShortHeader, r.shortAfter);
    const double average = (256 * 32 + r.last) / 257.0 / kRate;
    EXPECT_NEAR(s->Decoder.AutoPeriods.Leader, average, 1e-12);
    EXPECT_NEAR(s->Decoder.AutoPeriods.Sync, r.shortAfter ? 0.36 * average : 0.00025, 1e-12);
  }
}

// ---- the maxima method --------------------------------------------------------------
// At 48 kHz, speed 2, long layout: a quarter of the sync period is 3 frames. Each row is a
// signal given by the frames where its value changes (the value holds until the next
// change) with one threshold at its edge, and the periods the method gives, in frames.
// The plain shape: a rise of 5000 at frame 20, a fall of 1000 at 21 (the maximum lies at
// 20.5), three falls of 600 (the last at 24), a rise of 3000 at 30: the minimum lies at
// (24 + 30) / 2 = 27, the period is 2 x (27 - 20.5) = 13 frames.

struct Change {
  int frame;
  std::int16_t value;
};

TEST_F(Edges, MaximaThresholds) {
  struct Row {
    const char* name;
    std::vector<Change> signal;
    std::vector<int> periods;
  } rows[] = {
      {"rise of 656 starts no maximum", {{0, 0}, {20, 656}, {21, -344}, {22, -944}, {23, -1544}, {24, -2144}, {30, 856}}, {}},
      {"rise of 657", {{0, 0}, {20, 657}, {21, -343}, {22, -943}, {23, -1543}, {24, -2143}, {30, 857}}, {13}},
      // A later steep rise before the fall takes the place of the first.
      {"second rise of 656 leaves the first in place",
       {{0, 0}, {20, 5000}, {22, 5656}, {23, 4656}, {24, 4056}, {25, 3456}, {26, 2856}, {32, 5856}}, {15}},
      {"second rise of 657 takes its place",
       {{0, 0}, {20, 5000}, {22, 5657}, {23, 4657}, {24, 4057}, {25, 3457}, {26, 2857}, {32, 5857}}, {13}},
      {"fall of 656 makes no maximum", {{0, 0}, {20, 5000}, {21, 4344}, {22, 3744}, {23, 3144}, {24, 2544}, {30, 5544}}, {}},
      {"fall of 657", {{0, 0}, {20, 5000}, {21, 4343}, {22, 3743}, {23, 3143}, {24, 2543}, {30, 5543}}, {13}},
      {"rise to -10000 starts no maximum",
       {{0, -15000}, {20, -10000}, {21, -11000}, {22, -11600}, {23, -12200}, {24, -12800}, {30, -9800}}, {}},
      {"rise to -9999",
       {{0, -14999}, {20, -9999}, {21, -10999}, {22, -11599}, {23, -12199}, {24, -12799}, {30, -9799}}, {13}},
      // A fall of 2500 makes the maximum; the falls behind it move the minimum's start.
      {"falls of 300 do not move the minimum", {{0, 0}, {20, 5000}, {21, 2500}, {22, 2200}, {23, 1900}, {24, 1600}, {30, 4600}}, {10}},
      {"falls of 301 do", {{0, 0}, {20, 5000}, {21, 2500}, {22, 2199}, {23, 1898}, {24, 1597}, {30, 4597}}, {13}},
      {"rise of 300 ends no minimum", {{0, 0}, {20, 5000}, {21, 4000}, {22, 3400}, {23, 2800}, {24, 2200}, {30, 2500}}, {}},
      {"rise of 301", {{0, 0}, {20, 5000}, {21, 4000}, {22, 3400}, {23, 2800}, {24, 2200}, {30, 2501}}, {13}},
      {"swing of 2000 is too small", {{0, 0}, {20, 5000}, {21, 4200}, {22, 3800}, {23, 3400}, {24, 3000}, {30, 6000}}, {}},
      {"swing of 2001", {{0, 0}, {20, 5000}, {21, 4200}, {22, 3800}, {23, 3400}, {24, 2999}, {30, 5999}}, {13}},
      // The first maximum against the 0.0 of a fresh detector: rise at 10, fall at 12 or 13.
      {"maximum 11 frames after the last", {{0, 0}, {10, 5000}, {12, 4000}, {13, 3400}, {14, 2800}, {15, 2200}, {21, 5200}}, {}},
      {"maximum 11.5 frames after the last", {{0, 0}, {10, 5000}, {13, 4000}, {14, 3400}, {15, 2800}, {16, 2200}, {22, 5200}}, {15}},
      // One fall of 2500: the minimum lies half-way between it and the rise.
      {"minimum 3 frames after the maximum", {{0, 0}, {20, 5000}, {21, 2500}, {26, 5500}}, {}},
      {"minimum 3.5 frames after the maximum", {{0, 0}, {20, 5000}, {21, 2500}, {27, 5500}}, {7}},
      // The plain shape (minimum at 27), then a maximum at 32 and a minimum at 38 or 38.5.
      {"minimum 11 frames after the last",
       {{0, 0}, {20, 5000}, {21, 4000}, {22, 3400}, {23, 2800}, {24, 2200}, {30, 5200}, {31, 8200}, {33, 5200}, {43, 6200}},
       {13}},
      {"minimum 11.5 frames after the last",
       {{0, 0}, {20, 5000}, {21, 4000}, {22, 3400}, {23, 2800}, {24, 2200}, {30, 5200}, {31, 8200}, {33, 5200}, {44, 6200}},
       {13, 13}},
      // A first minimum at 29.5 (falls at 21 and 29, the rise at 30), then a maximum at
      // 32.5 or 33 and the rise of a minimum at 48, far enough from either.
      {"maximum 3 frames after the last minimum",
       {{0, 0}, {20, 5000}, {21, 3000}, {29, 2400}, {30, 5400}, {31, 8400}, {34, 5400}, {48, 6400}}, {18}},
      {"maximum 3.5 frames after the last minimum",
       {{0, 0}, {20, 5000}, {21, 3000}, {29, 2400}, {30, 5400}, {31, 8400}, {35, 5400}, {48, 6400}}, {18, 17}},
  };
  constexpr std::int32_t kRate = 48000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Settings("2", false);
    w.Check(Control::RadioButton3);
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < r.signal.size(); ++i) {
      const int until = i + 1 < r.signal.size() ? r.signal[i + 1].frame : r.signal[i].frame + 20;
      samples.insert(samples.end(), static_cast<std::size_t>(until - r.signal[i].frame), r.signal[i].value);
    }
    test::LoadMemoryRecording(*s, samples, kRate);
    std::vector<int> periods;
    while (s->Decoder.CurrentSample < s->Rec.SampleCount) {
      double half = 0.0;
      std::uint8_t more = 1;
      const double p = Zmer_periodu(*s, w, half, more);
      if (p != 0.0) periods.push_back(static_cast<int>(std::lround(p * kRate)));
    }
    EXPECT_EQ(periods, r.periods);
  }
}

// ---- the end address of a ".xex" ----------------------------------------------------

class XexEnd : public ::testing::Test {
 protected:
  void SetUp() override { s->OutputFolder.Open(dir.path().string()); }

  std::unique_ptr<DecoderSession> s = std::make_unique<DecoderSession>();
  test::FakeWindow w;
  test::TempDir dir;
};

// A binary program loads at LoadAddress..LoadAddress + DataLength - 1, which must lie in
// the 16-bit address space.
TEST_F(XexEnd, EndAddressWithinTheAddressSpace) {
  struct Row {
    std::uint16_t load, length;
    bool saves;
  } rows[] = {
      {0xFF00, 0x0100, true},   // ends at FFFF
      {0xFF00, 0x0101, false},  // one byte more
      {0xFFFF, 0x0001, true},
      {0xFFFF, 0x0002, false},
      {0x0000, 0x0001, true},   // ends at 0000
      {0x0000, 0x0000, false},  // ends before it
  };
  for (std::size_t i = 0; i < s->Program.DataBytes.size(); ++i) s->Program.DataBytes[i] = static_cast<std::uint8_t>(i * 7);
  for (const Row& r : rows) {
    const std::string base = "P" + std::to_string(r.load) + "_" + std::to_string(r.length);
    SCOPED_TRACE(base);
    s->Decoder.ShortHeader = true;
    s->Program.HeaderBytes.fill(0);
    s->Program.HeaderBytes[0] = 3;
    s->Program.HeaderBytes[11] = static_cast<std::uint8_t>(r.load);
    s->Program.HeaderBytes[12] = static_cast<std::uint8_t>(r.load >> 8);
    s->Program.HeaderBytes[13] = static_cast<std::uint8_t>(r.length);
    s->Program.HeaderBytes[14] = static_cast<std::uint8_t>(r.length >> 8);
    w.SetText(Control::Edit1, base);
    s->Program.Loaded = LoadedProgram::Program;  // as after a header and its data loaded
    if (!r.saves) {
      try {
        Button3Click(*s, w);
        ADD_FAILURE() << "saved";
      } catch (const ActionError& e) {
        EXPECT_STREQ(e.what(), "Range check error");
      }
      continue;
    }
    Button3Click(*s, w);
    std::ifstream in(dir.File(base + ".xex"), std::ios::binary);
    const std::vector<std::uint8_t> xex{std::istreambuf_iterator<char>(in), {}};
    const unsigned end = r.load + r.length - 1u;
    std::vector<std::uint8_t> expected{0xFF, 0xFF, static_cast<std::uint8_t>(r.load), static_cast<std::uint8_t>(r.load >> 8),
                                       static_cast<std::uint8_t>(end), static_cast<std::uint8_t>(end >> 8)};
    expected.insert(expected.end(), s->Program.DataBytes.begin(), s->Program.DataBytes.begin() + r.length);
    for (std::uint8_t b : {0xE0, 0x02, 0xE1, 0x02, 0x00, 0x00}) expected.push_back(b);
    EXPECT_EQ(xex, expected);
    EXPECT_TRUE(w.messages.empty());
  }
}

}  // namespace
}  // namespace vesko
