// The rescue's own rules at their edges, a whole frame or a unit of level either side: how
// far behind the window's sync an attempt's block may lie, how far the attempts look where
// the window's settings found no block, what silence is, the settings the attempts derive
// from the block, and what a rescued block's last bits must keep. Each fixture is a literal
// signal in memory read by one data load, and is judged by the session and the window's
// messages alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/decoder_session.h"
#include "decoder/block.h"
#include "tape/form1.h"
#include "tape/rescue.h"
#include "tape/tone_stretches.h"
#include "tests/support/fake_window.h"
#include "tests/support/memory_recording.h"
#include "tests/support/tape_synth.h"

namespace vesko {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

constexpr std::int16_t kLevel = 10000;

// A timing in whole frames.
struct Frames {
  int leader, sync, zero, one;
};
// Speed 2, short layout, turbo recorder, at 40 kHz.
constexpr std::int32_t kRate = 40000;
constexpr Frames kSpeed2{25, 9, 10, 20};

// One cycle: its first half at `high`, the rest at `low`; an upright tape's cycle begins
// with its rising crossing.
void Cycle(Samples& out, int frames, std::int16_t high, std::int16_t low) {
  out.insert(out.end(), static_cast<std::size_t>(frames / 2), high);
  out.insert(out.end(), static_cast<std::size_t>(frames - frames / 2), low);
}

void Silence(Samples& out, std::size_t frames) { out.insert(out.end(), frames, 0); }

// Leader cycles and the sync pulse; gives the frame where the sync pulse ends (where the
// first bit begins).
std::size_t Leader(Samples& out, const Frames& t, int cycles, std::int16_t level = kLevel) {
  for (int k = 0; k < cycles; ++k) Cycle(out, t.leader, level, static_cast<std::int16_t>(-level));
  Cycle(out, t.sync, level, static_cast<std::int16_t>(-level));
  return out.size();
}

// The bits of `bytes`, most significant first, a cycle each, the bits `drawn` lists at the
// frames given there; gives the frame where each begins.
std::vector<std::size_t> Bits(Samples& out, const Frames& t, const Bytes& bytes, std::int16_t level = kLevel,
                              const std::map<std::size_t, int>& drawn = {}) {
  std::vector<std::size_t> starts;
  for (std::uint8_t b : bytes)
    for (int k = 7; k >= 0; --k) {
      const auto it = drawn.find(starts.size());
      starts.push_back(out.size());
      const int frames = it != drawn.end() ? it->second : (b >> k) & 1 ? t.one : t.zero;
      Cycle(out, frames, level, static_cast<std::int16_t>(-level));
    }
  return starts;
}

// The least of hiss, so that an upside-down block's last bit ends on a falling crossing
// (exact silence has none).
void Hiss(Samples& out, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) out.push_back(static_cast<std::int16_t>(i % 2 == 0 ? -1 : 1));
}

void Invert(Samples& samples, std::size_t from = 0) {
  for (std::size_t i = from; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(-samples[i]);
}

void PadTo(Samples& samples, std::size_t frames) {
  if (samples.size() < frames) samples.resize(frames, 0);
}

const Bytes kData{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
const Bytes kOtherData{0x21, 0x43, 0x65, 0x87, 0xA9, 0xCB, 0xED, 0x0F};

class RescueEdges : public ::testing::Test {
 protected:
  // A fresh program start on the recording at 40 kHz, the rescue on, the turbo recorder,
  // the short layout, at speed 2 or at `speed`.
  void Start(const std::vector<Samples>& channels, const char* speed = "2") {
    s = std::make_unique<DecoderSession>();
    w = test::FakeWindow();
    FormActivate(*s, w);
    test::LoadMemoryRecording(*s, channels, kRate);
    w.SetChecked(Control::CheckBox4, true);
    w.SetText(Control::Edit6, speed);
    w.SetText(Control::Edit8, "T");
    s->Decoder.ShortHeader = true;
  }

  // A data load of a program of `data`'s length (its block's check byte last) from the
  // recording's start, as Button5Click reads it; gives ReadOk.
  std::uint8_t ReadData(const Bytes& data) {
    std::int32_t first = 0;
    std::int32_t last = static_cast<std::int32_t>(data.size());
    std::uint8_t ok = 0;
    ReadBlock(*s, w, first, last, kDataBlock, ok);
    return ok;
  }

  Bytes DataRead(std::size_t n) const {
    return Bytes(s->Program.DataBytes.begin(), s->Program.DataBytes.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // The rescue's message, "" for none.
  std::string Rescued() const {
    for (const std::string& m : w.messages)
      if (m.rfind(kRescuedText, 0) == 0) return m.substr(std::string(kRescuedText).size());
    return "";
  }

  std::unique_ptr<DecoderSession> s = std::make_unique<DecoderSession>();
  test::FakeWindow w;
};

// An attempt's block counts when its sync lies at most 4 ms behind the window's sync: at
// 40 kHz 160 frames. The right channel, the window's, holds a leader and sync and then
// nothing; the left one the whole block, its sync the given frames behind the right one's,
// which only the attempt on the left channel reads.
TEST_F(RescueEdges, AnAttemptsSyncAtMost4msBehindTheWindowsSync) {
  struct Row {
    int behind;  // frames
    bool rescued;
  } rows[] = {{-40, true}, {0, true}, {160, true}, {161, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.behind);
    Samples right, left;
    Silence(right, 2000);
    const std::size_t windowSync = Leader(right, kSpeed2, 400);
    Silence(left, static_cast<std::size_t>(2000 + r.behind));
    const std::size_t attemptSync = Leader(left, kSpeed2, 400);
    Bits(left, kSpeed2, test::DataBlockBytes(0xFF, kData));
    Silence(left, 4000);
    PadTo(right, left.size());
    Start({left, right});
    const std::uint8_t ok = ReadData(kData);
    EXPECT_EQ(ok, r.rescued ? 1 : 0);
    if (r.rescued) {
      EXPECT_EQ(Rescued(), "kanal levy");
      EXPECT_EQ(DataRead(kData.size()), kData);
      EXPECT_EQ(s->Table.Block.syncFrame, static_cast<std::int32_t>(attemptSync) + 1);
    } else {
      EXPECT_EQ(Rescued(), "");
      EXPECT_EQ(s->Table.Block.syncFrame, static_cast<std::int32_t>(windowSync) + 1);  // the window's own read
    }
  }
}

// Hiss of the given peak, the same every time.
void NoiseOf(Samples& out, std::size_t frames, int peak) {
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    x = x * 1103515245u + 12345u;
    out.push_back(static_cast<std::int16_t>(static_cast<int>((x >> 16) % static_cast<std::uint32_t>(2 * peak + 1)) - peak));
  }
}

// Where the window's settings found no block, the attempts look only where a tone lies,
// the first first: a block behind a long stretch of hiss is found, and of two, the one
// earlier on the tape is read, whichever attempt reads it. The window's own read finds
// neither: the right channel, the window's, holds an upside-down block, which the first
// attempt (the falling edge) reads; the left one an upright block, which the second (the
// left channel) reads.
TEST_F(RescueEdges, AttemptsLookWhereATonelies) {
  struct Row {
    const char* name;
    std::int32_t rightSync, leftSync;  // frames past the load's start; 0: no block there
    const char* rescue;
  } rows[] = {
      {"one block behind 10 s of hiss", 400000, 0, "hrana sestupna"},
      {"the left channel's block first", 80000, 40000, "kanal levy"},
      {"the right channel's block first", 40000, 80000, "hrana sestupna"},
  };
  constexpr int kLeaderCycles = 400;
  const std::size_t leaderFrames = kLeaderCycles * kSpeed2.leader + kSpeed2.sync;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Samples right, left;
    NoiseOf(right, static_cast<std::size_t>(r.rightSync) - leaderFrames, 3000);
    const std::size_t flipFrom = right.size();
    Leader(right, kSpeed2, kLeaderCycles);
    Bits(right, kSpeed2, test::DataBlockBytes(0xFF, kData));
    Hiss(right, 4000);
    Invert(right, flipFrom);
    if (r.leftSync > 0) {
      Silence(left, static_cast<std::size_t>(r.leftSync) - leaderFrames);
      Leader(left, kSpeed2, kLeaderCycles);
      Bits(left, kSpeed2, test::DataBlockBytes(0xFF, kOtherData));
    }
    PadTo(left, right.size());
    PadTo(right, left.size());
    Start({left, right});
    EXPECT_EQ(ReadData(kData), 1);
    EXPECT_EQ(Rescued(), r.rescue);
    const bool rightBlock = std::string(r.rescue) == "hrana sestupna";
    EXPECT_EQ(DataRead(kData.size()), rightBlock ? kData : kOtherData);
    EXPECT_EQ(s->Table.Block.syncFrame, 1 + (rightBlock ? r.rightSync : r.leftSync));
  }
}

// The shortest leader the decoder takes, 258 periods at the fastest speed (0.0003125 s),
// behind hiss, at 11025 and 22050 Hz and upside down: a tone lies there, on either channel
// of a stereo recording, and none in the hiss before it.
TEST(ToneStretches, TheShortestLeaderHoldsAToneAndHissNone) {
  for (const int rate : {11025, 22050})
    for (const int signal : {0, 1}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, signal on channel " + std::to_string(signal));
      test::Tape tape;
      tape.sampleRate = rate;
      tape.channels = 2;
      tape.signalChannel = signal;
      tape.periods = {0.0003125, 0.0001125, 0.000125, 0.00025};
      tape.inverted = true;
      tape.leadingSilence = 2.0;
      tape.wear.hiss = 0.2;
      tape.blocks.push_back(test::TapeBlock(test::DataBlockBytes(0xFF, kData), 258, 0.3));
      const test::RenderedTape rendered = test::Synthesize(tape);
      std::vector<Samples> channels(2);
      for (int c = 0; c < 2; ++c)
        for (double v : rendered.channels[static_cast<std::size_t>(c)])
          channels[static_cast<std::size_t>(c)].push_back(static_cast<std::int16_t>(std::lround(v * 32767)));
      DecoderSession s;
      test::LoadMemoryRecording(s, channels, rate);
      const auto leaderAt = static_cast<std::int32_t>(rendered.blocks[0].LeaderStart());
      const auto syncAt = static_cast<std::int32_t>(rendered.blocks[0].SyncStart());
      ToneMap tones;
      const std::optional<FrameRange> tone = tones.Next(s.Rec, 0, s.Rec.SampleCount);
      ASSERT_TRUE(tone.has_value());
      EXPECT_GE(tone->from, leaderAt - kToneChunkFrames);
      EXPECT_LE(tone->to, syncAt + 2 * kToneChunkFrames);
      EXPECT_FALSE(NextToneStretch(s.Rec, 0, s.Rec.SampleCount, 1 - signal).has_value());
    }
}

// Where the window's settings walked through nothing louder than 327 (1 % of full scale)
// on every channel, no attempt is made: no setting finds a block in silence. A block at
// that level is such silence; a frame of 328 above or below zero, and it is read. The
// block is upside down, so the window's own read finds nothing; its halves are drawn at
// the levels given.
TEST_F(RescueEdges, SilenceIsNoLouderThan327) {
  struct Row {
    std::int16_t high, low;  // of the recording as it is, the block's leader starting low
    bool tried;
  } rows[] = {{327, -327, false}, {328, -327, true}, {327, -328, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.high) + " / " + std::to_string(r.low));
    Samples mono;
    Silence(mono, 2000);
    Leader(mono, kSpeed2, 400);
    Bits(mono, kSpeed2, test::DataBlockBytes(0xFF, kData));
    Invert(mono);
    for (std::int16_t& v : mono) v = v == kLevel ? r.high : v == -kLevel ? r.low : v;
    Hiss(mono, 4000);
    Start({mono});
    EXPECT_EQ(ReadData(kData), r.tried ? 1 : 0);
    EXPECT_EQ(Rescued(), r.tried ? "hrana sestupna" : "");
    EXPECT_EQ(s->Rescue.AttemptsMade > 0, r.tried);  // an attempt was made
    if (r.tried) {
      EXPECT_EQ(DataRead(kData.size()), kData);
    }
  }
}

// The minimum-pulse attempt ignores pulses up to 0.3 of the 0 period, whole frames (the
// part of a frame beyond them is no pulse). At speed A in the short layout the 0 period is
// 0.4 of the leader's: at 40 kHz a leader of 25 frames makes it 10 and the minimum pulse 3
// (where 0.3 x 10 lands a hair short of 3 in binary), one of 33 makes it 3 (of 3.96) and
// one of 34 4 (of 4.08). Into a 0 bit of the data block a short pulse is cut that ends a
// crossing that many frames into the bit, and with it the bit is neither; only the minimum
// pulse of those frames or more reads it, before any stronger change. (The noise filter
// would make do without it, but not with another 0 bit that is high for a frame only.)
TEST_F(RescueEdges, TheMinimumPulseIsThreeTenthsOfTheZeroPeriod) {
  struct Row {
    int leader;  // frames
    int pulse;   // the minimum pulse, frames
  } rows[] = {{25, 3}, {33, 3}, {34, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.leader);
    const auto share = [&](double f) { return static_cast<int>(std::lround(f * r.leader)); };
    const Frames timing{r.leader, share(0.36), share(0.4), share(0.8)};
    Samples mono;
    Silence(mono, 2000);
    Leader(mono, timing, 400);
    const Bytes block = test::DataBlockBytes(0xFF, kData);
    const std::vector<std::size_t> bits = Bits(mono, timing, block);
    Silence(mono, 4000);
    const auto low = [&](std::size_t from, std::size_t to) {
      std::fill(mono.begin() + static_cast<std::ptrdiff_t>(from), mono.begin() + static_cast<std::ptrdiff_t>(to),
                static_cast<std::int16_t>(-kLevel));
    };
    // Bit 8 (the first of the data, 0x12) is a 0: high for 2 frames, low until the rising
    // crossing `pulse` frames in, then high again to the middle of the cycle.
    ASSERT_EQ(block[1] & 0x80, 0);
    low(bits[8] + 2, bits[8] + static_cast<std::size_t>(r.pulse));
    // Bit 20 (of 0x34) is a 0 too.
    ASSERT_EQ(block[2] & 0x08, 0);
    low(bits[20] + 1, bits[20] + static_cast<std::size_t>(timing.zero / 2));
    Start({mono}, "A");
    EXPECT_EQ(ReadData(kData), 1);
    EXPECT_EQ(Rescued(), "min. pulz " + std::to_string(r.pulse));
    EXPECT_EQ(DataRead(kData.size()), kData);
  }
}

// The hysteresis attempt's threshold is a third of the mean magnitude of the block's leader,
// to the nearest whole value (1000 of 3000 and of 3001, 1001 of 3002). Into a 1 bit of the
// data block a shallow dip to -900 is cut, wide enough for the noise filter to keep: it
// splits the bit for every setting but hysteresis, which takes no crossing that stays
// within its threshold.
TEST_F(RescueEdges, TheHysteresisThresholdIsAThirdOfTheLeadersLevel) {
  struct Row {
    std::int16_t level;
    int threshold;
  } rows[] = {{3000, 1000}, {3001, 1000}, {3002, 1001}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.level);
    Samples mono;
    Silence(mono, 2000);
    Leader(mono, kSpeed2, 400, r.level);
    const Bytes block = test::DataBlockBytes(0xFF, kData);
    const std::vector<std::size_t> bits = Bits(mono, kSpeed2, block, r.level);
    Silence(mono, 4000);
    // Bit 11 (of 0x12) is a 1: high for 2 frames, the dip for 6, high for 2, then low.
    ASSERT_NE(block[1] & 0x10, 0);
    std::fill_n(mono.begin() + static_cast<std::ptrdiff_t>(bits[11] + 2), 6, static_cast<std::int16_t>(-900));
    Start({mono});
    EXPECT_EQ(ReadData(kData), 1);
    EXPECT_EQ(Rescued(), "hystereze zap, prah " + std::to_string(r.threshold));
    EXPECT_EQ(DataRead(kData.size()), kData);
  }
}

// Every bit of a rescued block keeps within the inner three quarters of its window but the
// last, whose period ends on whatever follows the block: at 40 kHz the 0 window is 10 +-4.8
// frames and its inner part 10 +-3.6, the 1 window 20 +-4.8 and its inner part 20 +-3.6.
// The block is upside down, so that only an attempt reads it, and the bits named are drawn
// a frame outside the inner part, or a frame outside the window.
TEST_F(RescueEdges, OnlyTheLastBitMayLeaveTheMargin) {
  const Bytes block = test::DataBlockBytes(0xFF, kData);
  const std::size_t last = block.size() * 8 - 1;
  const auto bit = [&](std::size_t k) { return (block[k / 8] >> (7 - k % 8)) & 1; };
  const auto outside = [&](std::size_t k) { return bit(k) ? 24 : 14; };  // the margin
  const auto beyond = [&](std::size_t k) { return bit(k) ? 25 : 15; };   // the window
  struct Row {
    const char* name;
    std::map<std::size_t, int> drawn;
    bool rescued;
  } rows[] = {
      {"every bit within the margin", {}, true},
      {"the last bit outside the margin", {{last, outside(last)}}, true},
      {"the last bit outside its window", {{last, beyond(last)}}, false},
      {"the bit before it outside the margin", {{last - 1, outside(last - 1)}}, false},
      {"the first bit outside the margin", {{0, outside(0)}}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Samples mono;
    Silence(mono, 2000);
    Leader(mono, kSpeed2, 400);
    Bits(mono, kSpeed2, block, kLevel, r.drawn);
    Invert(mono);
    Hiss(mono, 4000);
    Start({mono});
    EXPECT_EQ(ReadData(kData), r.rescued ? 1 : 0);
    EXPECT_EQ(Rescued(), r.rescued ? "hrana sestupna" : "");
  }
}

// A rescued block ends as a block ends: the period behind its check byte is no bit as loud
// as the block, under 0.65 of its leader's mean magnitude. The block is upside down at
// 20000, and behind its last bit come two more 0 bits' cycles at the level given (two, so
// that the first ends on a crossing for every setting): 12999 is the gap behind a block,
// 13000 a bit the block would still have had.
TEST_F(RescueEdges, ThePeriodBehindARescuedBlockIsNoBitAsLoud) {
  constexpr std::int16_t kLoud = 20000;
  struct Row {
    std::int16_t behind;
    bool rescued;
  } rows[] = {{12999, true}, {13000, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.behind);
    Samples mono;
    Silence(mono, 2000);
    Leader(mono, kSpeed2, 400, kLoud);
    Bits(mono, kSpeed2, test::DataBlockBytes(0xFF, kData), kLoud);
    for (int k = 0; k < 2; ++k) Cycle(mono, kSpeed2.zero, r.behind, static_cast<std::int16_t>(-r.behind));
    Invert(mono);
    Hiss(mono, 4000);
    Start({mono});
    // Blocks read before taught the falling edge that nothing follows this tape's blocks.
    for (int k = 0; k < TapeTrailer::kRestBlocks; ++k) s->Rescue.Trailer.Learn(PeriodMethod::Falling, 0);
    EXPECT_EQ(ReadData(kData), r.rescued ? 1 : 0);
    EXPECT_EQ(Rescued(), r.rescued ? "hrana sestupna" : "");
  }
}

// With the rescue on, the window's own read of a block stands, whatever follows it; it is
// only suspect where a bit follows that the tape's blocks do not leave: a whole cycle of a
// bit's length with both halves as loud as 0.65 of the leader (here 10000, so 6500). A
// lone half-wave, as a recorder may leave behind a block, is no bit. Blocks read before taught
// the tape to leave nothing. Behind an upright block at 10000 come the halves
// given, then the least of hiss.
TEST_F(RescueEdges, TheWindowsOwnReadIsSuspectWhereABitFollowsThatTheTapeDoesNotLeave) {
  struct Row {
    const char* name;
    int frames;  // of the cycle behind; its halves at +first and -second (0: no second half)
    std::int16_t first, second;
    bool suspect;
  } rows[] = {{"a lone half-wave", 30, 8000, 0, false},
              {"a 0 bit", 10, 8000, 8000, true},
              {"a 1 bit", 20, 8000, 8000, true},
              {"second half just below", 10, 10000, 6499, false},
              {"second half loud", 10, 10000, 6500, true},
              {"first half just below", 10, 6499, 10000, false},
              {"first half loud", 10, 6500, 10000, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Samples mono;
    Silence(mono, 2000);
    Leader(mono, kSpeed2, 400);
    Bits(mono, kSpeed2, test::DataBlockBytes(0xFF, kData));
    if (r.second == 0) {
      mono.insert(mono.end(), static_cast<std::size_t>(r.frames / 2), r.first);
    } else {
      Cycle(mono, r.frames, r.first, static_cast<std::int16_t>(-r.second));
      mono.push_back(1);  // the cycle ends on its rising crossing
    }
    Hiss(mono, 4000);
    Start({mono});
    for (int k = 0; k < TapeTrailer::kRestBlocks; ++k) s->Rescue.Trailer.Learn(PeriodMethod::Rising, 0);
    EXPECT_EQ(ReadData(kData), 1);
    EXPECT_EQ(DataRead(kData.size()), kData);
    // A suspect read goes to the attempts, and none confirms it.
    EXPECT_EQ(s->Rescue.AttemptsMade > 0, r.suspect);
    EXPECT_EQ(s->Table.Block.status, r.suspect ? BlockStatus::Suspect : BlockStatus::Ok);
    const bool said = std::any_of(w.messages.begin(), w.messages.end(),
                                  [](const std::string& m) { return m.rfind(kSuspectText, 0) == 0; });
    EXPECT_EQ(said, r.suspect);
    EXPECT_EQ(Rescued(), "");  // the window's own read
  }
}

// What a tape leaves behind its blocks: none always ends a block; a count ends one when no
// more than two blocks showed, or one showed and this block kept its margins; and until a
// block showed any and four showed none, a block read so well teaches itself.
TEST(TapeTrailer, ACountEndsABlockWhereTheTapeShowedAsMany) {
  struct Row {
    const char* name;
    std::vector<int> taught;
    int bits;
    bool wellRead, ends;
  } rows[] = {
      {"none behind, nothing taught", {}, 0, false, true},
      {"one behind, nothing taught, read well", {}, 1, true, true},
      {"one behind, nothing taught, read poorly", {}, 1, false, false},
      {"one behind, once taught, read well", {1}, 1, true, true},
      {"one behind, once taught, read poorly", {1}, 1, false, false},
      {"one behind, twice taught, read poorly", {1, 1}, 1, false, true},
      {"one behind, two taught, read well", {2}, 1, true, true},
      {"two behind, one taught, read well", {1}, 2, true, false},
      {"two behind, one taught twice, read well", {1, 1}, 2, true, false},
      {"one behind, three blocks showed none, read well", {0, 0, 0}, 1, true, true},
      {"one behind, four blocks showed none, read well", {0, 0, 0, 0}, 1, true, false},
      {"the most counted", {TapeTrailer::kMaxBits, TapeTrailer::kMaxBits}, TapeTrailer::kMaxBits, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TapeTrailer trailer;
    for (int k : r.taught) trailer.Learn(PeriodMethod::Rising, k);
    EXPECT_EQ(trailer.Ends(PeriodMethod::Rising, r.bits, r.wellRead), r.ends);
    // Each method learns its own: what the rising edge was taught, the falling edge was not.
    if (r.bits > 0) {
      for (int k = 0; k < TapeTrailer::kRestBlocks; ++k) trailer.Learn(PeriodMethod::Falling, 0);
      EXPECT_EQ(trailer.Ends(PeriodMethod::Falling, r.bits, r.wellRead), false);
    }
  }
}

}  // namespace
}  // namespace vesko
