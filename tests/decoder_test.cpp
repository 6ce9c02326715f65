// The decoder on short literal sample sequences held in memory: speed selection,
// period measurement, byte decoding with its repairs, the leader search and blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "decoder/block.h"
#include "decoder/byte.h"
#include "decoder/crossings.h"
#include "decoder/leader.h"
#include "decoder/period.h"
#include "decoder/period_meter.h"
#include "decoder/timing.h"
#include "tests/support/fake_window.h"
#include "tests/support/memory_recording.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"
#include "signal/conditioning.h"
#include "wav/open_action.h"

namespace vesko {
namespace {

using test::AppendByte;
using test::AppendCycles;
using test::FakeWindow;
using test::LoadMemoryRecording;

class Decoder : public ::testing::Test {
 protected:
  void SetUp() override { FillTimingTables(*s); }
  std::unique_ptr<DecoderSession> s = std::make_unique<DecoderSession>();
  FakeWindow w;

  double Period(std::uint8_t& more) {
    double half = -1.0;
    return Zmer_periodu(*s, w, half, more);
  }
};

// ---- speed selection ------------------------------------------------------------

TEST_F(Decoder, SelectPeriodSetByTable) {
  s->Decoder.AutoPeriods = {1, 2, 3, 4};
  struct Row {
    const char* speed;
    const char* recorder;
    bool shortHeader;
    PeriodSet expected;
  } rows[] = {
      {"a", "T", true, {1, 2, 3, 4}},
      {"A", "A", false, {1, 2, 3, 4}},
      {"1", "a", true, {0.00078125, 0.00025, 0.0003125, 0.000625}},
      {"1", "T", true, {0.00073529, 0.0002647, 0.00029411, 0.00058823}},
      {"1", "t", true, {0.00073529, 0.0002647, 0.00029411, 0.00058823}},
      {"1", "X", true, {0.00073529, 0.0002647, 0.00029411, 0.00058823}},
      {"1", "", true, {0.00073529, 0.0002647, 0.00029411, 0.00058823}},
      {"3", "T", false, {0.000465, 0.00025, 0.000232, 0.000465}},
      {"2", "A", false, {0.000489, 0.00025, 0.000245, 0.000489}},  // analog long layout decodes
      {"5", "A", false, {0.0003338, 0.000167, 0.000167, 0.000333}},
      {"0", "T", false, {0.0003125, 0.0001125, 0.000125, 0.00025}},
      {"6", "T", true, {0.00073529, 0.0002647, 0.00029411, 0.00058823}},
      {"+2", "T", true, {0.000625, 0.000225, 0.00025, 0.0005}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.speed) + "/" + r.recorder + (r.shortHeader ? " short" : " long"));
    w.SetText(Control::Edit6, r.speed);
    w.SetText(Control::Edit8, r.recorder);
    s->Decoder.ShortHeader = r.shortHeader;
    EXPECT_EQ(SelectPeriodSet(*s, w), r.expected);
  }
}

TEST_F(Decoder, SelectPeriodSetErrors) {
  struct Row {
    const char* speed;
    bool shortHeader;
    const char* error;
  } rows[] = {
      {"0", true, "Range check error"},
      {"6", false, "Range check error"},
      {"11", true, "Range check error"},
      {"-5", false, "Range check error"},
      {"A ", true, "'A ' is not a valid integer value"},
      {"x", true, "'x' is not a valid integer value"},
      {"", false, "'' is not a valid integer value"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.speed);
    w.SetText(Control::Edit6, r.speed);
    s->Decoder.ShortHeader = r.shortHeader;
    try {
      SelectPeriodSet(*s, w);
      ADD_FAILURE() << "no error";
    } catch (const ActionError& e) {
      EXPECT_STREQ(e.what(), r.error);
    }
  }
}

TEST_F(Decoder, AutoSpeedBeforeCalibrationIsZeros) {
  EXPECT_EQ(SelectPeriodSet(*s, w), PeriodSet{});
}

// ---- period measurement ---------------------------------------------------------

TEST_F(Decoder, CrossingDirectionsAndZeroCountsAsNonNegative) {
  struct Row {
    std::vector<std::int16_t> samples;
    Control method;
    std::int32_t crossingFrame;
  } rows[] = {
      {{-5, 0}, Control::RadioButton1, 1},
      {{0, -5}, Control::RadioButton2, 1},
      {{100, 100, 100, -20}, Control::RadioButton2, 3},  // dated at the frame of -20
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.crossingFrame);
    LoadMemoryRecording(*s, r.samples);
    w.Check(r.method);
    std::uint8_t more = 7;
    EXPECT_DOUBLE_EQ(Period(more), r.crossingFrame / 48000.0);
    EXPECT_EQ(s->Decoder.PeriodDetector.PrevValue, r.samples[r.samples.size() - 2] == 100 ? 100 : r.samples[0]);
  }
}

TEST_F(Decoder, DoubledHalfPeriodIsWrittenAtTheOppositeCrossing) {
  LoadMemoryRecording(*s, {100, 100, 100, -20, -20, 30});
  std::uint8_t more = 1;
  double half = -1.0;
  EXPECT_DOUBLE_EQ(Zmer_periodu(*s, w, half, more), 5 / 48000.0);
  EXPECT_DOUBLE_EQ(half, 2 * 3 / 48000.0);
}

TEST_F(Decoder, MinimumPulseBoundary) {
  // A rising crossing k frames after the last accepted one, then another at frame 20.
  for (int k : {5, 6}) {
    SCOPED_TRACE(k);
    std::vector<std::int16_t> samples(21, -100);
    for (int i = k; i < k + 2; ++i) samples[static_cast<std::size_t>(i)] = 100;
    samples[20] = 100;
    LoadMemoryRecording(*s, samples);
    s->Decoder.PeriodDetector.LastCrossing = 0;
    w.SetText(Control::Edit12, "5");
    std::uint8_t more = 1;
    // 5 / 48000 is not greater than itself: ignored, the pulse joins the next period.
    EXPECT_DOUBLE_EQ(Period(more), (k == 5 ? 20 : 6) / 48000.0);
  }
}

TEST_F(Decoder, MinimumPulseThatIsNotANumberFailsBeforeAnyFrame) {
  LoadMemoryRecording(*s, {-5, 5, -5, 5});
  w.SetText(Control::Edit12, "x5");
  std::uint8_t more = 1;
  EXPECT_THROW(Period(more), ActionError);
  EXPECT_EQ(s->Decoder.CurrentSample, 1);
}

TEST_F(Decoder, EndOfRecording) {
  // A period completed on the last frame comes with MoreSamples 0.
  LoadMemoryRecording(*s, {-5, -5, 5});
  std::uint8_t more = 1;
  EXPECT_DOUBLE_EQ(Period(more), 2 / 48000.0);
  EXPECT_EQ(more, 0);

  // Running out gives the last too-short period computed, or 0.0.
  LoadMemoryRecording(*s, {-5, 5, -5, 5, 5, 5});
  w.SetText(Control::Edit12, "10");
  more = 1;
  EXPECT_DOUBLE_EQ(Period(more), 3 / 48000.0);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(s->Decoder.CurrentSample, s->Rec.SampleCount);

  // Nothing left: no frame examined, outputs untouched.
  more = 9;
  double half = -1.0;
  EXPECT_DOUBLE_EQ(Zmer_periodu(*s, w, half, more), 0.0);
  EXPECT_EQ(more, 9);
  EXPECT_DOUBLE_EQ(half, -1.0);
}

TEST_F(Decoder, PositionMovedBackGivesNegativePeriod) {
  std::vector<std::int16_t> samples;
  AppendCycles(samples, {10, 10, 10});
  samples.push_back(0);
  LoadMemoryRecording(*s, samples);
  std::uint8_t more = 1;
  Period(more);
  Period(more);
  EXPECT_EQ(s->Decoder.PeriodDetector.LastCrossing, 20);
  s->Decoder.CurrentSample = 3;
  EXPECT_DOUBLE_EQ(Period(more), (10 - 20) / 48000.0);
}

TEST_F(Decoder, ReadingBeforeTheRecordingIsTheReaderFault) {
  LoadMemoryRecording(*s, {-5, 5});
  s->Decoder.CurrentSample = -1;
  std::uint8_t more = 1;
  EXPECT_THROW(Period(more), ReaderFault);
}

TEST_F(Decoder, MaximaMethodOnLargeSine) {
  std::vector<std::int16_t> samples;
  const int period = 30;
  for (int i = 0; i < period * 20; ++i)
    samples.push_back(static_cast<std::int16_t>(30000 * std::sin(2 * M_PI * i / period)));
  LoadMemoryRecording(*s, samples);
  w.Check(Control::RadioButton3);
  w.SetText(Control::Edit6, "1");
  s->Decoder.ShortHeader = true;
  std::uint8_t more = 1;
  // The first maximum lies too close to the start to count, so the first period is off.
  Period(more);
  for (int i = 0; i < 10; ++i) {
    double p = Period(more);
    EXPECT_NEAR(p, period / 48000.0, 1.0 / 48000.0) << i;
  }
  // Maxima and minima alternate and each lies after the other.
  EXPECT_GT(s->Decoder.PeriodDetector.LastMinimum, s->Decoder.PeriodDetector.LastMaximum);
}

TEST_F(Decoder, MaximaMethodFindsNothingInSmallSignal) {
  std::vector<std::int16_t> samples;
  for (int i = 0; i < 600; ++i) samples.push_back(static_cast<std::int16_t>(127 * std::sin(2 * M_PI * i / 30)));
  LoadMemoryRecording(*s, samples);
  w.Check(Control::RadioButton3);
  std::uint8_t more = 1;
  EXPECT_DOUBLE_EQ(Period(more), 0.0);
  EXPECT_EQ(s->Decoder.CurrentSample, s->Rec.SampleCount);
  EXPECT_EQ(more, 0);
}

// ---- byte decoding --------------------------------------------------------------
// At 40000 frames per second with Zero 0.00025 s and One 0.0005 s (speed 2, short
// layout): a 0 is 10 frames, a 1 is 20; the 0 window is 5.2..14.8 frames, the 1 window
// 15.2..24.8.

class Bytes : public Decoder {
 protected:
  void SetUp() override {
    Decoder::SetUp();
    w.SetText(Control::Edit6, "2");
    s->Decoder.ShortHeader = true;
  }
  // Silence behind the signal ends its last period before the recording ends.
  void Load(std::vector<std::int16_t> samples) {
    samples.insert(samples.end(), 5, 0);
    LoadMemoryRecording(*s, samples, 40000);
  }
  std::uint8_t Byte(std::uint8_t& ok) {
    ok = 1;
    return Nacti_byte(*s, w, ok);
  }
};

TEST_F(Bytes, MostSignificantBitFirst) {
  std::vector<std::int16_t> samples;
  AppendByte(samples, 0xA5, 10, 20);
  AppendByte(samples, 0x3C, 8, 24);  // window edges: 0.0002 s is a 0, 0.0006 s a 1
  Load(samples);
  std::uint8_t ok;
  EXPECT_EQ(Byte(ok), 0xA5);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Byte(ok), 0x3C);
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(w.messages.empty());
}

TEST_F(Bytes, PeriodBetweenTheWindowsFitsNeither) {
  std::vector<std::int16_t> samples;
  AppendCycles(samples, {20, 15, 10});
  Load(samples);
  std::uint8_t ok;
  EXPECT_EQ(Byte(ok), 0x80);  // the bits decided before the failure
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(w.messages, std::vector<std::string>{"pruser2 v Nacti_byte - ani 1 ani 0  " +
                                                 std::to_string(s->Decoder.CurrentSample)});
  EXPECT_EQ(s->Decoder.CurrentSample, 36);  // behind the crossing that ended the bad period
}

TEST_F(Bytes, OverlappingWindowsGiveZero) {
  w.SetText(Control::Edit6, "A");
  s->Decoder.AutoPeriods = {0.0005, 0.0002, 0.00025, 0.00045};
  std::vector<std::int16_t> samples;
  AppendCycles(samples, {14, 14, 14, 14, 14, 14, 14, 16});
  Load(samples);
  std::uint8_t ok;
  EXPECT_EQ(Byte(ok), 0x01);
  EXPECT_EQ(ok, 1);
}

TEST_F(Bytes, RecordingEndingMidByte) {
  std::vector<std::int16_t> samples;
  AppendCycles(samples, {10, 20, 10});
  Load(samples);
  std::uint8_t ok;
  Byte(ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(w.messages, std::vector<std::string>{"pruser1 v Nacti_byte"});
}

// One bit with a fault, then seven clean 0 bits: what the repairs make of it.
struct RepairRow {
  const char* name;
  std::vector<int> halves;  // the faulty stretch as half-cycle lengths, starting high
  const char* half;         // Edit9
  const char* two;          // Edit10
  bool ok;
  std::uint8_t byte;
};

TEST_F(Bytes, Repairs) {
  const RepairRow rows[] = {
      // 10 high + 5 low: 15 frames fits neither; doubled first half is 20, a 1.
      {"half-period fixes a short low half", {10, 5}, "S", "", true, 0x80},
      {"lower-case s switches it on", {10, 5}, "s", "", true, 0x80},
      {"half-period off", {10, 5}, "", "", false, 0x00},
      {"S with a blank stays off", {10, 5}, "S ", "", false, 0x00},
      // A spurious crossing splits a 1 into 4 + 16 frames.
      {"two-period joins a split cycle", {2, 2, 8, 8}, "", "+", true, 0x80},
      {"plus with a blank stays off", {2, 2, 8, 8}, "", "+ ", false, 0x00},
      {"half-period alone cannot join", {2, 2, 8, 8}, "S", "", false, 0x00},
      // 1 high + 4 low (5 frames, doubled half 2), then 12: the two-period repair adds the
      // 12 to the substitute (14, a 0), not to the 5 measured first (17, a 1).
      {"two-period adds to the substitute", {1, 4, 6, 6}, "S", "+", true, 0x00},
  };
  for (const RepairRow& r : rows) {
    SCOPED_TRACE(r.name);
    w.messages.clear();
    w.SetText(Control::Edit9, r.half);
    w.SetText(Control::Edit10, r.two);
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < r.halves.size(); ++i)
      samples.insert(samples.end(), static_cast<std::size_t>(r.halves[i]),
                     static_cast<std::int16_t>(i % 2 == 0 ? 10000 : -10000));
    AppendCycles(samples, {10, 10, 10, 10, 10, 10, 10});
    Load(samples);
    std::uint8_t ok;
    const std::uint8_t byte = Byte(ok);
    EXPECT_EQ(ok, r.ok ? 1 : 0);
    if (r.ok) {
      EXPECT_EQ(byte, r.byte);
      EXPECT_TRUE(w.messages.empty());
      EXPECT_EQ(s->Decoder.CurrentSample, s->Rec.SampleCount - 4);  // the bits after it are in step
    }
  }
}

TEST_F(Bytes, HalfPeriodRepairIsNotUsedWithTheMaximaMethod) {
  // 12 frames high, 6 low at 48000 frames per second: 18 frames lies between the windows
  // (6.24..17.76 and 18.24..29.76); the doubled first half, 24, would be a 1.
  w.SetText(Control::Edit9, "S");
  for (Control method : {Control::RadioButton1, Control::RadioButton3}) {
    const bool maxima = method == Control::RadioButton3;
    SCOPED_TRACE(maxima ? "maxima" : "rising");
    w.messages.clear();
    w.Check(method);
    std::vector<std::int16_t> samples;
    for (int i = 0; i < 12; ++i) {
      samples.insert(samples.end(), 12, 20000);
      samples.insert(samples.end(), 6, -20000);
    }
    samples.insert(samples.end(), 5, 0);
    LoadMemoryRecording(*s, samples, 48000);
    std::uint8_t ok;
    const std::uint8_t byte = Byte(ok);
    if (maxima) {
      EXPECT_EQ(ok, 0);
      ASSERT_EQ(w.messages.size(), 1u);
      EXPECT_EQ(w.messages[0].rfind("pruser2 v Nacti_byte - ani 1 ani 0  ", 0), 0u);
    } else {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(byte, 0xFF);
    }
  }
}

// ---- leader search and blocks ---------------------------------------------------
// Speed 2, short layout, analog recorder at 40000 frames per second: leader 25 frames
// (window 19..31), sync 8 frames, 0 bit 10, 1 bit 20.

class Blocks : public Bytes {
 protected:
  static constexpr int kLeader = 25;
  static constexpr int kSync = 8;
  static void Leader(std::vector<std::int16_t>& out, int periods, int length = kLeader) {
    AppendCycles(out, std::vector<int>(static_cast<std::size_t>(periods), length));
  }
  static void Block(std::vector<std::int16_t>& out, const std::vector<std::uint8_t>& bytes, int leader = 300) {
    Leader(out, leader);
    AppendCycles(out, {kSync});
    for (std::uint8_t b : bytes) AppendByte(out, b, 10, 20);
    out.insert(out.end(), 200, 0);
  }
  static std::vector<std::uint8_t> WithCheck(std::vector<std::uint8_t> bytes) {
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes) x ^= b;
    bytes.push_back(x);
    return bytes;
  }
  static std::vector<std::uint8_t> Header(std::uint8_t flag) {
    std::vector<std::uint8_t> h{flag, 3, 'S', 'P', 'A', 'C', 'E', ' ', 'G', 'A', 'M', 'E',
                                0x00, 0x20, 0x00, 0x01, 0x00, 0x20};
    return WithCheck(h);
  }
  void ReadBlock(std::int32_t kind, std::int32_t first, std::int32_t last, std::uint8_t& ok) {
    Nacti_blok(*s, w, first, last, kind, ok);
  }
};

TEST_F(Blocks, LeaderNeeds257PeriodsInARow) {
  struct Row {
    const char* name;
    std::vector<int> runs;  // leader runs separated by one missing period
    bool found;
  } rows[] = {
      {"257", {257}, true},
      {"256", {256}, false},
      {"256, a miss, 257", {256, 257}, true},
      {"256, a miss, 256", {256, 256}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    w.messages.clear();
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < r.runs.size(); ++i) {
      if (i > 0) AppendCycles(samples, {50});
      Leader(samples, r.runs[i]);
    }
    AppendCycles(samples, {kSync});
    const auto afterSync = static_cast<std::int32_t>(samples.size());
    Load(samples);
    std::uint8_t ok = 0;
    Najdi_zacatek_dat(*s, w, ok);
    EXPECT_EQ(ok, r.found ? 1 : 0);
    if (r.found) {
      EXPECT_EQ(s->Decoder.CurrentSample, afterSync + 1);  // the frame after the crossing ending the sync
      EXPECT_TRUE(w.messages.empty());
    }
  }
}

TEST_F(Blocks, LeaderWindowIncludesItsEnds) {
  std::vector<std::int16_t> samples;
  Leader(samples, 300, 31);  // exactly Leader + 0.00015
  AppendCycles(samples, {kSync});
  Load(samples);
  std::uint8_t ok = 0;
  Najdi_zacatek_dat(*s, w, ok);
  EXPECT_EQ(ok, 1);
}

TEST_F(Blocks, DropoutAfterTheLeaderStartsOver) {
  std::vector<std::int16_t> samples;
  Leader(samples, 300);
  AppendCycles(samples, {60});  // neither leader nor sync
  Leader(samples, 100);
  AppendCycles(samples, {kSync});
  samples.insert(samples.end(), 50, 0);
  Load(samples);
  std::uint8_t ok = 1;
  Najdi_zacatek_dat(*s, w, ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(w.messages, std::vector<std::string>{" Najdi_zacatek_dat : Bez zavadecich pulzu  " +
                                                 std::to_string(s->Rec.SampleCount)});
}

TEST_F(Blocks, OverlappingLeaderAndSyncWindowsCountAsLeader) {
  // Speed 5, long layout, turbo recorder: leader 0.00033 s, sync 0.000208 s lies inside
  // the leader window. At 50000 frames per second: 16.5 and 10.4 frames.
  w.SetText(Control::Edit6, "5");
  w.SetText(Control::Edit8, "T");
  s->Decoder.ShortHeader = false;
  std::vector<std::int16_t> samples;
  std::vector<int> leader;
  for (int i = 0; i < 300; ++i) leader.push_back(i % 2 ? 16 : 17);
  AppendCycles(samples, leader);
  AppendCycles(samples, {10});
  samples.insert(samples.end(), 20, 0);
  samples.push_back(0);
  LoadMemoryRecording(*s, samples, 50000);
  std::uint8_t ok = 1;
  Najdi_zacatek_dat(*s, w, ok);
  EXPECT_EQ(ok, 0);
}

TEST_F(Blocks, StartAtTheEndReturnsAtOnce) {
  std::vector<std::int16_t> samples;
  Leader(samples, 10);
  Load(samples);
  s->Decoder.CurrentSample = s->Rec.SampleCount + 5;
  std::uint8_t ok = 1;
  Najdi_zacatek_dat(*s, w, ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(w.messages, std::vector<std::string>{" Najdi_zacatek_dat : Bez zavadecich pulzu  " +
                                                 std::to_string(s->Rec.SampleCount + 5)});
}

TEST_F(Blocks, CalibrationAtAutoSpeed) {
  struct Row {
    const char* name;
    const char* format;
    const char* recorder;
    bool shortBefore;
    int leaderFrames;  // at 40000 frames per second
    bool shortAfter;
    double sync, zero, one;  // factors of the average, or absolute where noted
  } rows[] = {
      // 0.00075 s > 0.00064 in format P: short layout.
      {"P turbo long leader", "P", "T", false, 30, true, 0.36, 0.4, 0.8},
      {"P analog long leader", "P", "A", false, 30, true, 0.32, 0.4, 0.8},
      {"P short leader stays long", "P", "T", false, 20, false, -1, 0.5, 1.0},
      {"R keeps the layout it had", "R", "T", false, 30, false, -1, 0.5, 1.0},
      {"R short layout", "R", "A", true, 30, true, 0.32, 0.4, 0.8},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    w.SetText(Control::Edit6, "A");
    w.SetText(Control::Edit11, r.format);
    w.SetText(Control::Edit8, r.recorder);
    s->Decoder.ShortHeader = r.shortBefore;
    s->Decoder.AutoPeriods = {};
    std::vector<std::int16_t> samples;
    Leader(samples, 300, r.leaderFrames);
    AppendCycles(samples, {r.leaderFrames / 3});
    Load(samples);
    std::uint8_t ok = 0;
    Najdi_zacatek_dat(*s, w, ok);
    EXPECT_EQ(s->Decoder.ShortHeader, r.shortAfter);
    const double a = r.leaderFrames / 40000.0;
    EXPECT_NEAR(s->Decoder.AutoPeriods.Leader, a, 1e-12);
    EXPECT_NEAR(s->Decoder.AutoPeriods.Sync, r.sync < 0 ? 0.00025 : r.sync * a, 1e-12);
    EXPECT_NEAR(s->Decoder.AutoPeriods.Zero, r.zero * a, 1e-12);
    EXPECT_NEAR(s->Decoder.AutoPeriods.One, r.one * a, 1e-12);
  }
}

TEST_F(Blocks, GoodHeaderAndData) {
  std::vector<std::int16_t> samples;
  Block(samples, Header(0xB7));
  std::vector<std::uint8_t> data{0xFF};
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));
  Block(samples, WithCheck(data));
  Load(samples);
  s->Program.HeaderBytes[20] = 0x99;  // beyond a short header: kept
  std::uint8_t ok = 0;
  std::int32_t first = 5, last = 5;
  Nacti_blok(*s, w, first, last, kHeaderBlock, ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 17);
  auto header = Header(0xB7);
  EXPECT_TRUE(std::equal(header.begin() + 1, header.end(), s->Program.HeaderBytes.begin()));
  EXPECT_EQ(s->Program.HeaderBytes[20], 0x99);
  ReadBlock(kDataBlock, 0, 256, ok);
  EXPECT_EQ(ok, 1);
  EXPECT_TRUE(std::equal(data.begin() + 1, data.end(), s->Program.DataBytes.begin()));
  EXPECT_TRUE(w.messages.empty());
}

TEST_F(Blocks, HeaderWithOtherFlagIsPassedOverSilently) {
  std::vector<std::int16_t> samples;
  Block(samples, Header(0x55));
  Block(samples, Header(0x00));
  Load(samples);
  std::uint8_t ok = 0;
  ReadBlock(kHeaderBlock, 0, 0, ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(s->Program.HeaderBytes[0], 3);
  EXPECT_TRUE(w.messages.empty());
  EXPECT_GT(s->Decoder.CurrentSample, static_cast<std::int32_t>(samples.size() / 2));
}

TEST_F(Blocks, OnePayloadByteIsItsOwnCheckByte) {
  for (std::uint8_t check : {0x42, 0x43}) {
    SCOPED_TRACE(int{check});
    w.messages.clear();
    std::vector<std::int16_t> samples;
    Block(samples, {0x42, check});
    Load(samples);
    std::uint8_t ok = 0;
    ReadBlock(kDataBlock, 0, 0, ok);
    EXPECT_EQ(ok, check == 0x42 ? 1 : 0);
  }
}

TEST_F(Blocks, FailureMessagesInOrder) {
  const std::string neither = "pruser2 v Nacti_byte - ani 1 ani 0  ";
  struct Row {
    const char* name;
    std::vector<std::int16_t> samples;
    std::vector<std::string> messages;  // a trailing position is checked by prefix
  };
  std::vector<Row> rows;
  {
    std::vector<std::int16_t> silence(495, 0);  // and the five that Load adds
    rows.push_back({"no leader", silence,
                    {" Najdi_zacatek_dat : Bez zavadecich pulzu  500", "Neexistuje zacatek dat"}});
  }
  {
    std::vector<std::int16_t> v;
    Leader(v, 300);
    AppendCycles(v, {kSync, 15});
    v.insert(v.end(), 100, 0);
    rows.push_back({"flag byte", v, {neither, "Cteni Byte error"}});
  }
  {
    std::vector<std::int16_t> v;
    Leader(v, 300);
    AppendCycles(v, {kSync});
    AppendByte(v, 0x00, 10, 20);
    AppendByte(v, 0x03, 10, 20);
    AppendCycles(v, {15});
    v.insert(v.end(), 100, 0);
    rows.push_back({"payload, check not zero", v, {neither, "Posrany blok dat", "Stavova suma error"}});
  }
  {
    std::vector<std::int16_t> v;
    Leader(v, 300);
    AppendCycles(v, {kSync});
    AppendByte(v, 0x00, 10, 20);
    AppendCycles(v, {15});
    v.insert(v.end(), 100, 0);
    rows.push_back({"payload, check happens to be zero", v, {neither, "Posrany blok dat"}});
  }
  {
    std::vector<std::int16_t> v;
    auto bad = Header(0x00);
    bad.back() ^= 0x01;
    Block(v, bad);
    rows.push_back({"check byte", v, {"Stavova suma error"}});
  }
  {
    std::vector<std::int16_t> v;
    Leader(v, 300);
    AppendCycles(v, {kSync});
    AppendByte(v, 0x00, 10, 20);
    AppendByte(v, 0x03, 10, 20);
    rows.push_back({"recording ends in the payload", v,
                    {"pruser1 v Nacti_byte", "Posrany blok dat", "Stavova suma error"}});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    w.messages.clear();
    Load(r.samples);
    std::uint8_t ok = 1;
    ReadBlock(kHeaderBlock, 0, 0, ok);
    EXPECT_EQ(ok, 0);
    ASSERT_EQ(w.messages.size(), r.messages.size());
    for (std::size_t i = 0; i < r.messages.size(); ++i) {
      if (r.messages[i] == neither)
        EXPECT_EQ(w.messages[i].rfind(neither, 0), 0u) << w.messages[i];
      else
        EXPECT_EQ(w.messages[i], r.messages[i]);
    }
  }
}

TEST_F(Blocks, StoreOutsideTheArrayIsRangeError) {
  std::vector<std::int16_t> samples;
  Block(samples, {0x42, 1, 2, 0x41});
  Load(samples);
  std::uint8_t ok = 0;
  EXPECT_THROW(ReadBlock(kDataBlock, kDataBytes - 1, kDataBytes + 1, ok), ActionError);
}


// ---- the crossing walk against the frame-by-frame rules --------------------------
// The walk skips ahead over stretches of one sign; whatever it skips, every result and
// every piece of detector state must be what the rules give frame by frame, also across
// window edges and after the position is moved back.

namespace reference {

struct State {
  std::int32_t prev, cur, crossingPos, lastCrossing, current;
};

// Returns the period; `more` and `half` as the rules write them.
double Period(const std::vector<std::int16_t>& x, State& st, bool risingMethod, double rate,
              double minPulse, double& half, std::uint8_t& more) {
  double result = 0.0;
  const auto count = static_cast<std::int32_t>(x.size());
  while (st.current < count) {
    const std::int32_t f = st.current;
    more = f < count - 1 ? 1 : 0;
    ++st.current;
    const std::int32_t v = x[static_cast<std::size_t>(f)];
    if (v == st.cur) continue;
    st.prev = st.cur;
    st.cur = v;
    st.crossingPos = f;
    const bool falling = st.prev >= 0 && st.cur < 0;
    const bool rising = st.prev < 0 && st.cur >= 0;
    if (risingMethod ? falling : rising) {
      half = 2.0 * (st.crossingPos - st.lastCrossing) / rate;
    } else if (risingMethod ? rising : falling) {
      result = static_cast<double>(st.crossingPos - st.lastCrossing) / rate;
      if (std::fabs(result) > minPulse) {
        st.lastCrossing = st.crossingPos;
        return result;
      }
    }
  }
  return result;
}

}  // namespace reference

std::vector<std::int16_t> RandomSignal(std::size_t n, unsigned seed) {
  std::vector<std::int16_t> x;
  std::uint32_t r = seed * 2654435761u + 1;
  const auto next = [&] {
    r ^= r << 13;
    r ^= r >> 17;
    r ^= r << 5;
    return r;
  };
  while (x.size() < n) {
    // Runs of equal values, zeros, small and large swings of either sign.
    const std::uint32_t kind = next() % 8;
    const std::size_t run = kind == 0 ? 1 + next() % 3000 : 1 + next() % 12;
    std::int16_t v;
    if (kind == 1) v = 0;
    else if (kind == 2) v = static_cast<std::int16_t>(static_cast<int>(next() % 7) - 3);
    else v = static_cast<std::int16_t>(static_cast<int>(next() % 60001) - 30000);
    x.insert(x.end(), std::min(run, n - x.size()), v);
  }
  return x;
}

TEST_F(Decoder, CrossingWalkMatchesFrameByFrameRules) {
  test::TempDir dir;
  // Mono: 2,000,000 frames a window, 4.3 windows of signal; stereo and three channels
  // (whose frames the walk steps through one at a time), the signal in the decoded
  // channel and another beside it.
  struct Layout {
    int channels;
    Control channel;
    std::size_t frames;
  } layouts[] = {{1, Control::RadioButton5, 8'600'000},
                 {2, Control::RadioButton4, 2'300'000},
                 {2, Control::RadioButton5, 2'300'000},
                 {3, Control::RadioButton5, 1'500'000}};
  for (const Layout& layout : layouts) {
    for (Control method : {Control::RadioButton1, Control::RadioButton2}) {
      const std::vector<std::int16_t> x = RandomSignal(layout.frames, 7 + layout.channels);
      std::vector<std::vector<std::int16_t>> channels(static_cast<std::size_t>(layout.channels),
                                                      RandomSignal(layout.frames, 99));
      channels[layout.channel == Control::RadioButton4 ? 0 : channels.size() - 1] = x;
      const std::string path = dir.File("random" + std::to_string(layout.channels) + ".wav");
      test::WriteSndfileWav(path, 44100, test::SndfileFormat{}, channels);
      w.Check(layout.channel);
      for (const char* minPulse : {"0", "3"}) {
        SCOPED_TRACE(std::to_string(layout.channels) + " channels, " +
                     (method == Control::RadioButton1 ? "rising" : "falling") + ", min pulse " + minPulse);
        auto session = std::make_unique<DecoderSession>();
        FillTimingTables(*session);
        w.Check(method);
        w.SetText(Control::Edit12, minPulse);
        w.dialogAnswers.push_back(path);
        Button1Click(*session, w);
        ASSERT_TRUE(session->WavOpen);
        const PeriodDetectorState& d = session->Decoder.PeriodDetector;
        reference::State st{x[0], x[0], 0, 0, 1};
        const double minSeconds = std::atoi(minPulse) / 44100.0;
        int calls = 0;
        while (st.current < static_cast<std::int32_t>(x.size())) {
          // Now and then the position is moved back, as a load from Edit7 does.
          if (++calls % 50000 == 0) st.current = session->Decoder.CurrentSample = st.current / 2;
          double half = -1, halfRef = -1;
          std::uint8_t more = 9, moreRef = 9;
          const double p = Zmer_periodu(*session, w, half, more);
          const double pRef = reference::Period(x, st, method == Control::RadioButton1, 44100.0, minSeconds, halfRef, moreRef);
          ASSERT_EQ(p, pRef) << "call " << calls;
          ASSERT_EQ(session->Decoder.CurrentSample, st.current) << "call " << calls;
          ASSERT_EQ(more, moreRef);
          ASSERT_EQ(half, halfRef);
          ASSERT_EQ(d.PrevValue, st.prev);
          ASSERT_EQ(d.CurValue, st.cur);
          ASSERT_EQ(d.CrossingPos, st.crossingPos);
          ASSERT_EQ(d.LastCrossing, st.lastCrossing);
        }
      }
    }
  }
}

// One meter for a whole walk, as a block's bytes use it: it goes on from chunk to chunk
// and decides as the rules do period after period; told to end at a frame, it ends there
// as the rules do on a recording that ends there. Mono and stereo (the second read where
// it lies in the window, the first moved into place), each channel beside another signal.
TEST_F(Decoder, OneMeterWalksAsTheFrameByFrameRules) {
  const std::size_t frames = 400'000;
  // Long stretches of one sign from the random signal, and between them periods of a few
  // frames, many of them right at the minimum pulse.
  std::vector<std::int16_t> x = RandomSignal(frames, 5);
  std::uint32_t r = 12345;
  for (std::size_t f = 0; f < frames;) {
    r = r * 1664525u + 1013904223u;
    const std::size_t run = 1 + (r >> 8) % 5;
    const auto v = static_cast<std::int16_t>(static_cast<int>((r >> 16) % 7) - 3);
    if ((f / 20000) % 2 == 1)
      for (std::size_t i = 0; i < run && f < frames; ++i) x[f++] = v;
    else
      f += run;
  }
  const std::vector<std::int16_t> other = RandomSignal(frames, 6);
  // The last layout walks the conditioned frames (all three steps on), which the rules
  // then meet in place of the raw ones.
  struct Layout {
    int channels;
    Control channel;
    bool conditioned;
  } layouts[] = {{1, Control::RadioButton5, false},
                 {2, Control::RadioButton4, false},
                 {2, Control::RadioButton5, false},
                 {2, Control::RadioButton4, true}};
  for (const Layout& layout : layouts) {
    std::vector<std::int16_t> interleaved;
    for (std::size_t f = 0; f < frames; ++f) {
      if (layout.channels == 1) {
        interleaved.push_back(x[f]);
      } else {
        const bool first = layout.channel == Control::RadioButton4;
        interleaved.push_back(first ? x[f] : other[f]);
        interleaved.push_back(first ? other[f] : x[f]);
      }
    }
    for (Control method : {Control::RadioButton1, Control::RadioButton2}) {
      for (const char* minPulse : {"0", "3"}) {
        for (std::int32_t end : {static_cast<std::int32_t>(frames), 123'457}) {
          SCOPED_TRACE(std::to_string(layout.channels) + " channels, " +
                       (method == Control::RadioButton1 ? "rising" : "falling") + ", min pulse " + minPulse +
                       ", end " + std::to_string(end));
          LoadMemoryRecording(*s, interleaved, 44100);
          const auto n = static_cast<std::int32_t>(frames);
          s->Rec.Header.Channels = static_cast<std::uint16_t>(layout.channels);
          s->Rec.Header.Frames = n;
          s->Rec.Window.TailFrames = n;
          s->Rec.Window.WindowLast = n - 1;
          s->Rec.SampleCount = n;
          s->Decoder.PeriodDetector.PrevValue = s->Decoder.PeriodDetector.CurValue = x[0];
          w.Check(layout.channel);
          w.Check(method);
          w.SetText(Control::Edit12, minPulse);
          for (Control box : {Control::CheckBox1, Control::CheckBox2, Control::CheckBox3})
            w.SetChecked(box, layout.conditioned);
          std::vector<std::int16_t> walked(x.begin(), x.begin() + end);
          if (layout.conditioned) {
            // The conditioned frames as a walk from frame 1 makes them.
            const ConditioningOptions options = *ConditioningInForce(*s, w);
            s->Decoder.Conditioner.Restart();
            for (std::int32_t f = 1; f < end;) {
              s->Decoder.Conditioner.Hold(s->Rec, options, f);
              for (; f <= s->Decoder.Conditioner.Last() && f < end; ++f)
                walked[static_cast<std::size_t>(f)] = s->Decoder.Conditioner.Samples()[static_cast<std::size_t>(f - s->Decoder.Conditioner.First())];
            }
            s->Decoder.Conditioner.Restart();
          }
          reference::State st{x[0], x[0], 0, 0, 1};
          PeriodMeter meter(s->Decoder, DecodingSettings::Of(w), end);
          const PeriodDetectorState& d = s->Decoder.PeriodDetector;
          int calls = 0;
          while (st.current < end) {
            ++calls;
            double half = -1, halfRef = -1;
            std::uint8_t more = 9, moreRef = 9;
            const double p = meter.Next(half, more);
            const double pRef = reference::Period(walked, st, method == Control::RadioButton1, 44100.0,
                                                  std::atoi(minPulse) / 44100.0, halfRef, moreRef);
            ASSERT_EQ(p, pRef) << "call " << calls;
            ASSERT_EQ(s->Decoder.CurrentSample, st.current) << "call " << calls;
            ASSERT_EQ(more, moreRef) << "call " << calls;
            ASSERT_EQ(half, halfRef) << "call " << calls;
            ASSERT_EQ(d.PrevValue, st.prev) << "call " << calls;
            ASSERT_EQ(d.CurValue, st.cur) << "call " << calls;
            ASSERT_EQ(d.CrossingPos, st.crossingPos) << "call " << calls;
            ASSERT_EQ(d.LastCrossing, st.lastCrossing) << "call " << calls;
          }
          double half = -1;
          std::uint8_t more = 9;
          EXPECT_EQ(meter.Next(half, more), 0.0);  // nothing left: neither output written
          EXPECT_EQ(half, -1);
          EXPECT_EQ(more, 9);
        }
      }
    }
  }
}

// How the recording ends decides what the detector is left holding.
TEST_F(Decoder, CrossingWalkStateAtTheEndOfTheRecording) {
  const std::vector<std::vector<std::int16_t>> tails = {
      {5, 7, 7, 7}, {5, 5, 5}, {-3, 4, 4}, {4, -3, -3, -2, -2}, {0, 0}, {9}, {-1, -1, 6, 6, 8},
  };
  for (const auto& tail : tails) {
    for (bool rising : {true, false}) {
      SCOPED_TRACE(::testing::PrintToString(tail) + (rising ? " rising" : " falling"));
      std::vector<std::int16_t> x{-100, 100, -100, 100};
      x.insert(x.end(), tail.begin(), tail.end());
      LoadMemoryRecording(*s, x);
      w.Check(rising ? Control::RadioButton1 : Control::RadioButton2);
      reference::State st{x[0], x[0], 0, 0, 1};
      while (s->Decoder.CurrentSample < s->Rec.SampleCount) {
        double half = -1, halfRef = -1;
        std::uint8_t more = 9, moreRef = 9;
        ASSERT_EQ(Zmer_periodu(*s, w, half, more),
                  reference::Period(x, st, rising, 48000.0, 0.0, halfRef, moreRef));
        ASSERT_EQ(s->Decoder.CurrentSample, st.current);
        ASSERT_EQ(more, moreRef);
        ASSERT_EQ(half, halfRef);
      }
      EXPECT_EQ(s->Decoder.PeriodDetector.PrevValue, st.prev);
      EXPECT_EQ(s->Decoder.PeriodDetector.CurValue, st.cur);
      EXPECT_EQ(s->Decoder.PeriodDetector.CrossingPos, st.crossingPos);
    }
  }
}

// The crossing scan's two forms find the same places: chunk lengths around the sixteen
// frames the SSE2 form takes at a time, one and two samples a frame (either channel read),
// a sign before the chunk either way, and the extremes of the scale beside -1, 0 and 1.
TEST(CrossingScan, BothFormsFindTheSamePlaces) {
  const std::int16_t values[] = {-32768, -1, 0, 1, 32767, 0, -1, -32768, 1, 1, -2, 3, 0, 0, -5, 32767, -32768};
  std::vector<std::int16_t> frames(2 * 4200);
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    // Runs of one sign of every length, and the listed values among them.
    frames[i] = (seed >> 20) % 3 == 0 ? values[(seed >> 8) % std::size(values)]
                                       : static_cast<std::int16_t>((seed >> 24) % 2 ? 100 : -100);
  }
  for (const std::int32_t n : {0, 1, 7, 15, 16, 17, 31, 32, 33, 100, 4095, 4096}) {
    for (const int stride : {1, 2}) {
      for (int channel = 0; channel < stride; ++channel) {
        for (const bool negativeBefore : {false, true}) {
          SCOPED_TRACE(testing::Message() << "n " << n << ", stride " << stride << ", channel " << channel
                                          << (negativeBefore ? ", negative before" : ""));
          const std::int16_t* base = frames.data() + channel;
          std::vector<std::uint16_t> plain(static_cast<std::size_t>(n) + crossings::kSlack, 0xFFFF);
          std::vector<std::uint16_t> sse2 = plain;
          const std::int32_t count = crossings::FindPlain(base, stride, n, negativeBefore, plain.data());
          ASSERT_EQ(crossings::FindSse2(base, stride, channel, n, negativeBefore, sse2.data()), count);
          plain.resize(static_cast<std::size_t>(count));
          sse2.resize(static_cast<std::size_t>(count));
          EXPECT_EQ(sse2, plain);
          // The plain loop itself, frame by frame.
          std::vector<std::uint16_t> expected;
          bool negative = negativeBefore;
          for (std::int32_t i = 0; i < n; ++i) {
            if ((base[i * stride] < 0) != negative) expected.push_back(static_cast<std::uint16_t>(i));
            negative = base[i * stride] < 0;
          }
          EXPECT_EQ(plain, expected);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesko
