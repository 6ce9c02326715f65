// The signal view's model on synthesized recordings: its period marks against what the
// leader search and byte decoding decide for the same frames, marks that do not depend
// on the range they were asked for, the sample envelope, the view's frame arithmetic,
// and a load after viewing that decides exactly as one without the view.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "tape/form1.h"
#include "common/decoding_settings.h"
#include "decoder/byte.h"
#include "decoder/leader.h"
#include "decoder/period.h"
#include "decoder/signal_model.h"
#include "decoder/timing.h"
#include "tape/data_load.h"
#include "tape/header_load.h"
#include "tests/support/fake_window.h"
#include "tests/support/session_test.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"
#include "signal/conditioning.h"
#include "wav/open_action.h"

namespace vesko {
namespace {

using test::FakeWindow;
using Bytes = std::vector<std::uint8_t>;

// Because 89 is odd, the first 256 values are all different, so a byte that is lost or read twice
// shows up in a comparison. The seed shifts the start: Pattern(30, 1) begins 31, 120, 209, 42, the
// last being 298 cut to eight bits.
Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 89 + seed * 31) & 0xFF);
  return b;
}

const char* KindName(PeriodKind k) {
  switch (k) {
    case PeriodKind::Leader: return "leader";
    case PeriodKind::Sync: return "sync";
    case PeriodKind::Zero: return "0";
    case PeriodKind::One: return "1";
    case PeriodKind::Neither: return "neither";
  }
  return "?";
}

// The index of the mark that ends on `last`, or -1.
std::ptrdiff_t MarkEndingAt(const PeriodMarks& pm, std::int32_t last) {
  // A mark is identified by its last frame because that is what the decoder reveals: after a
  // period it stands on the frame behind it. Callers must rule out -1 before they use the result
  // as an index.
  const auto it = std::find_if(pm.marks.begin(), pm.marks.end(),
                               [&](const PeriodMark& m) { return m.last == last; });
  return it == pm.marks.end() ? -1 : it - pm.marks.begin();
}

class SignalModelTest : public test::SessionTest {
 protected:
  // Writes the tape, opens it as the user would, and gives the view its own reader.
  test::RenderedTape Open(const test::Tape& tape, const std::string& name = "tape.wav") {
    test::RenderedTape rendered = SessionTest::Open(tape, name);
    EXPECT_TRUE(model.Open(dir.File(name)));
    return rendered;
  }

  // Reads a block with the decoder from `from` on, as a load reads it, and checks every
  // decision against the marks: the sync where the leader search stops, a leader tone
  // before it, and for each byte the bits it decoded and where it stopped; a byte that
  // fails stops on a period marked neither. Gives the number of bytes decoded.
  std::size_t ExpectDecoderAgrees(const PeriodMarks& pm, std::int32_t from, std::size_t bytes) {
    s->Decoder.CurrentSample = from;
    std::uint8_t ok = 0;
    Najdi_zacatek_dat(*s, w, ok);
    EXPECT_EQ(ok, 1);
    const std::ptrdiff_t sync = MarkEndingAt(pm, s->Decoder.CurrentSample - 1);
    if (sync < 0) {
      ADD_FAILURE() << "no mark ends where the leader search stopped, at " << s->Decoder.CurrentSample - 1;
      return 0;
    }
    EXPECT_EQ(pm.marks[sync].kind, PeriodKind::Sync) << KindName(pm.marks[sync].kind);
    std::ptrdiff_t leader = sync;
    while (leader > 0 && pm.marks[leader - 1].kind == PeriodKind::Leader) --leader;
    EXPECT_GT(sync - leader, 256) << "leader marks before the sync";

    for (std::size_t b = 0; b < bytes; ++b) {
      const std::uint8_t value = Nacti_byte(*s, w, ok);
      const std::ptrdiff_t at = MarkEndingAt(pm, s->Decoder.CurrentSample - 1);
      const std::ptrdiff_t firstBit = sync + 1 + static_cast<std::ptrdiff_t>(8 * b);
      if (at < firstBit || at >= firstBit + 8) {
        ADD_FAILURE() << "byte " << b << " stopped at " << s->Decoder.CurrentSample - 1
                      << ", not on one of its own bit marks";
        return b;
      }
      const std::ptrdiff_t decided = ok == 1 ? 8 : at - firstBit;  // bits decided
      for (std::ptrdiff_t i = 0; i < decided; ++i) {
        const bool one = (value >> (7 - i)) & 1;
        EXPECT_EQ(pm.marks[firstBit + i].kind, one ? PeriodKind::One : PeriodKind::Zero)
            << "byte " << b << " bit " << i << ": " << KindName(pm.marks[firstBit + i].kind);
      }
      if (ok == 0) {
        EXPECT_EQ(pm.marks[at].kind, PeriodKind::Neither) << "byte " << b << " failed on a "
                                                          << KindName(pm.marks[at].kind);
        return b;
      }
      EXPECT_EQ(at, firstBit + 7) << "byte " << b;
    }
    return bytes;
  }

  SignalModel model;
};

// ---- Marks against the decoder ------------------------------------------------------

TEST_F(SignalModelTest, MarksAtAFixedSpeedMatchTheDecoder) {
  enum class Fault { None, GlitchInBit, DropoutInData, DropoutInLeader };
  struct Row {
    const char* name;
    const char* speed;
    const char* recorder;
    bool shortHeader;
    Control method;
    Control channel;
    test::Waveform waveform;
    bool inverted;
    int channels;
    const char* minPulse;
    Fault fault;
    bool decodes;  // every byte of the block
  } rows[] = {
      {"speed 1 analog", "1", "A", true, Control::RadioButton1, Control::RadioButton5,
       test::Waveform::Square, false, 1, "0", Fault::None, true},
      {"speed 2 turbo falling", "2", "T", true, Control::RadioButton2, Control::RadioButton5,
       test::Waveform::Square, true, 1, "0", Fault::None, true},
      {"speed 3 long layout", "3", "T", false, Control::RadioButton1, Control::RadioButton5,
       test::Waveform::Square, false, 1, "0", Fault::None, true},
      {"speed 5 turbo, sync fits the 0 window", "5", "T", true, Control::RadioButton1,
       Control::RadioButton5, test::Waveform::Square, false, 1, "0", Fault::None, true},
      {"maxima on a sine", "2", "T", true, Control::RadioButton3, Control::RadioButton5,
       test::Waveform::Sine, false, 1, "0", Fault::None, true},
      {"left channel of stereo", "2", "T", true, Control::RadioButton1, Control::RadioButton4,
       test::Waveform::Square, false, 2, "0", Fault::None, true},
      {"glitch in a bit", "2", "T", true, Control::RadioButton1, Control::RadioButton5,
       test::Waveform::Square, false, 1, "0", Fault::GlitchInBit, false},
      {"glitch under the minimum pulse", "2", "T", true, Control::RadioButton1,
       Control::RadioButton5, test::Waveform::Square, false, 1, "5", Fault::GlitchInBit, true},
      {"dropout in the data", "2", "T", true, Control::RadioButton1, Control::RadioButton5,
       test::Waveform::Square, false, 1, "0", Fault::DropoutInData, false},
      {"dropout in the leader", "2", "T", true, Control::RadioButton1, Control::RadioButton5,
       test::Waveform::Square, false, 1, "0", Fault::DropoutInLeader, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    w.SetText(Control::Edit6, r.speed);
    w.SetText(Control::Edit8, r.recorder);
    w.SetText(Control::Edit12, r.minPulse);
    w.Check(r.method);
    w.Check(r.channel);
    s->Decoder.ShortHeader = r.shortHeader;
    test::Tape tape;
    tape.periods = SelectPeriodSet(*s, w);
    tape.sampleRate = 48000;
    tape.waveform = r.waveform;
    tape.amplitude = r.waveform == test::Waveform::Sine ? 0.9 : 0.6;
    tape.inverted = r.inverted;
    tape.channels = r.channels;
    tape.signalChannel = r.channels == 2 ? 0 : -1;
    // Silence after a positive half ends no period for the falling-edge method, so the
    // block runs straight into the next leader.
    test::TapeBlock block(test::DataBlockBytes(0xFF, Pattern(30, 1)), 600, 0.0);
    const std::size_t bits = block.BitCount();
    // A dip early in the bit's positive half: a crossing 4 or 5 frames into the period.
    if (r.fault == Fault::GlitchInBit) block.glitches.push_back({block.BitSymbol(8 * 5 + 2), 0.1, 0.1});
    if (r.fault == Fault::DropoutInData) block.dropouts.push_back({block.BitSymbol(8 * 9 + 4), 3});
    // 199 leader periods before it: too few for a leader tone, enough to tell the count.
    if (r.fault == Fault::DropoutInLeader) block.dropouts.push_back({200, 2});
    tape.blocks.push_back(block);
    tape.blocks.push_back(test::TapeBlock({}, 300));
    const test::RenderedTape rendered = Open(tape, std::string(r.name) + ".wav");
    const test::BlockMarks& b = rendered.blocks[0];

    const PeriodMarks pm = model.Periods(*s, vesko::DecodingSettings::Of(w), 0, static_cast<std::int32_t>(b.end));
    ASSERT_TRUE(pm.problem.empty()) << pm.problem;
    ASSERT_FALSE(pm.uncalibrated);
    EXPECT_EQ(pm.periods, SelectPeriodSet(*s, w));
    const std::size_t decoded = ExpectDecoderAgrees(pm, 0, bits / 8);
    EXPECT_EQ(decoded == bits / 8, r.decodes) << decoded << " bytes decoded";
    if (r.fault == Fault::DropoutInLeader) {
      // The silence is one long period; the leader before it is too short a run.
      const std::ptrdiff_t silence = MarkEndingAt(pm, static_cast<std::int32_t>(b.symbolStart[203]));
      ASSERT_GE(silence, 0);
      EXPECT_EQ(pm.marks[silence].kind, PeriodKind::Neither);
      for (std::ptrdiff_t i = 0; i < silence; ++i)
        EXPECT_NE(pm.marks[i].kind, PeriodKind::Leader) << "before the dropout, mark " << i;
    }
    RunHandler(w, [&] { Button6Click(*s, w); });
  }
}

// A leader tone is a run of more than 256 leader periods, in the view as in the leader
// search: the view marks a leader and its sync exactly where the search finds the block,
// and none where it finds none, each at the edge, behind silence (whose first cycle ends
// the silence's period, so 258 cycles make 257 periods) and from the recording's first
// frame, where the first cycle is a period of its own.
TEST_F(SignalModelTest, ALeaderToneIsMarkedExactlyWhereTheSearchFindsIt) {
  struct Row {
    std::size_t leaderPeriods;
    double leadingSilence;
    bool found;
  } rows[] = {{257, 0.01, false}, {258, 0.01, true}, {256, 0.0, false}, {257, 0.0, true}};
  int index = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.leaderPeriods) + (r.leadingSilence == 0 ? " from frame 0" : ""));
    w.SetText(Control::Edit6, "2");
    w.SetText(Control::Edit8, "T");
    s->Decoder.ShortHeader = true;
    test::Tape tape;
    tape.periods = SelectPeriodSet(*s, w);
    tape.sampleRate = 48000;
    tape.leadingSilence = r.leadingSilence;
    tape.blocks.push_back(test::TapeBlock(test::DataBlockBytes(0xFF, Pattern(4, 2)), r.leaderPeriods, 0.05));
    const test::RenderedTape rendered = Open(tape, "leader" + std::to_string(index++) + ".wav");
    const test::BlockMarks& b = rendered.blocks[0];
    const PeriodMarks pm = model.Periods(*s, vesko::DecodingSettings::Of(w), 0, static_cast<std::int32_t>(b.end));
    ASSERT_TRUE(pm.problem.empty()) << pm.problem;
    const bool marked = std::any_of(pm.marks.begin(), pm.marks.end(), [](const PeriodMark& m) { return m.kind == PeriodKind::Leader; });
    // As a header load from the position the open shows.
    s->Decoder.CurrentSample = LenientInt(w.Text(Control::Edit7));
    std::uint8_t ok = 0;
    Najdi_zacatek_dat(*s, w, ok);
    const bool found = ok == 1 && s->Decoder.CurrentSample <= b.DataStart() + 1;
    EXPECT_EQ(found, r.found);
    EXPECT_EQ(marked, r.found);
    if (found) {
      const std::ptrdiff_t sync = MarkEndingAt(pm, s->Decoder.CurrentSample - 1);
      ASSERT_GE(sync, 0);
      EXPECT_EQ(pm.marks[sync].kind, PeriodKind::Sync);
    }
    RunHandler(w, [&] { Button6Click(*s, w); });
  }
}

// At speed "A" the marks use the last calibration; the decoder calibrates anew from the
// block's own leader and decides the same.
TEST_F(SignalModelTest, MarksAtAutoSpeedFollowTheLastCalibration) {
  struct Row {
    const char* name;
    const char* format;
    const char* recorder;
    PeriodSet periods;
    bool shortLayout;
  } rows[] = {
      {"R analog", "R", "A", {0.00078125, 0.00025, 0.0003125, 0.000625}, true},
      {"P long layout", "P", "T", {0.000489, 0.00025, 0.000245, 0.000489}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    w.SetText(Control::Edit6, "A");
    w.SetText(Control::Edit11, r.format);
    w.SetText(Control::Edit8, r.recorder);
    s->Decoder.AutoPeriods = {};
    test::Tape tape;
    tape.periods = r.periods;
    Bytes data = test::DataBlockBytes(0x42, Pattern(24, 2));
    tape.blocks.push_back(test::TapeBlock(
        test::HeaderBlockBytes(0x00, 2, "AUTO", r.shortLayout, 0x1000, 24, 0), 600, 0.02));
    test::TapeBlock body(data, 600, 0.02);
    body.dropouts.push_back({body.BitSymbol(8 * 20 + 1), 2});
    tape.blocks.push_back(body);
    const test::RenderedTape rendered = Open(tape, std::string(r.name) + ".wav");

    const PeriodMarks before = model.Periods(*s, vesko::DecodingSettings::Of(w), 0, static_cast<std::int32_t>(rendered.blocks[0].end));
    EXPECT_TRUE(before.uncalibrated);
    EXPECT_TRUE(std::all_of(before.marks.begin(), before.marks.end(),
                            [](const PeriodMark& m) { return m.kind == PeriodKind::Neither; }));

    RunHandler(w, [&] { Button2Click(*s, w); });  // calibrates from the header's leader
    ASSERT_EQ(w.Text(Control::Label3), "OK");
    const test::BlockMarks& b = rendered.blocks[1];
    const PeriodMarks pm = model.Periods(*s, vesko::DecodingSettings::Of(w), static_cast<std::int32_t>(rendered.blocks[0].end),
                                         static_cast<std::int32_t>(b.end));
    EXPECT_FALSE(pm.uncalibrated);
    EXPECT_EQ(pm.periods, s->Decoder.AutoPeriods);
    const std::size_t decoded = ExpectDecoderAgrees(pm, s->Decoder.CurrentSample, data.size());
    EXPECT_EQ(decoded, 20u) << "the dropout is in byte 20";
    RunHandler(w, [&] { Button6Click(*s, w); });
  }
}

// Each block of the blocks table is marked as it was read: at speed "A" two programs at
// two speeds, each block's periods judged by the calibration of its own read, not the
// last one; and the view shows the block under its middle, else the first reaching in.
TEST_F(SignalModelTest, EachBlockIsMarkedWithItsOwnReading) {
  w.SetText(Control::Edit6, "A");
  w.SetText(Control::Edit8, "T");
  test::Tape tape;
  const PeriodSet fast{0.0003125, 0.0001125, 0.000125, 0.00025}, slow{0.000625, 0.000225, 0.00025, 0.0005};
  for (const PeriodSet& p : {slow, fast}) {
    tape.blocks.push_back(test::TapeBlock(test::HeaderBlockBytes(0x00, 2, "SPEED", true, 0x1000, 24, 0), 600, 0.05, p));
    tape.blocks.push_back(test::TapeBlock(test::DataBlockBytes(0xFF, Pattern(24, 3)), 600, 0.05, p));
  }
  const test::RenderedTape rendered = Open(tape);
  for (int program = 0; program < 2; ++program) {
    RunHandler(w, [&] { Button2Click(*s, w); });
    ASSERT_EQ(w.Text(Control::Label3), "OK");
    RunHandler(w, [&] { Button5Click(*s, w); });
    ASSERT_EQ(w.Text(Control::Label4), "OK");
  }
  ASSERT_EQ(s->Table.BlockReadings.size(), 4u);
  for (std::size_t b = 0; b < 4; ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    const test::BlockMarks& m = rendered.blocks[b];
    const auto first = static_cast<std::int32_t>(m.BitStart(2)), last = static_cast<std::int32_t>(m.DataEnd() - 2);
    const BlockReading* reading = ReadingOver(*s, first, last);
    ASSERT_NE(reading, nullptr);
    EXPECT_EQ(reading, &s->Table.BlockReadings[b]);
    const PeriodMarks own = model.Periods(MarkTiming{reading->shortHeader, reading->autoPeriods}, vesko::DecodingSettings::Of(w), first, last);
    const auto neither = std::count_if(own.marks.begin(), own.marks.end(), [&](const PeriodMark& k) {
      return k.kind == PeriodKind::Neither && k.first >= first && k.last <= last;
    });
    EXPECT_EQ(neither, 0);
    // The last calibration, the fast program's, makes the slow program's bits no bits.
    const PeriodMarks latest = model.Periods(*s, vesko::DecodingSettings::Of(w), first, last);
    const auto wrong = std::count_if(latest.marks.begin(), latest.marks.end(), [&](const PeriodMark& k) {
      return k.kind == PeriodKind::Neither && k.first >= first && k.last <= last;
    });
    EXPECT_EQ(wrong > 0, b < 2);
  }
  // Between two blocks, reaching into the second: the second; over neither: none.
  const auto gapFrom = static_cast<std::int32_t>(rendered.blocks[0].DataEnd() + 100);
  EXPECT_EQ(ReadingOver(*s, gapFrom, s->Table.BlockReadings[1].from + 10), &s->Table.BlockReadings[1]);
  EXPECT_EQ(ReadingOver(*s, gapFrom, gapFrom + 10), nullptr);
}

// The mean of the two channels, as the decoder reads it with both channel buttons, is
// what the view draws for a block read so.
TEST_F(SignalModelTest, TheMeanOfBothChannelsIsDrawnAsTheDecoderReadsIt) {
  test::Tape tape;
  tape.channels = 2;
  tape.blocks.push_back(test::TapeBlock(test::DataBlockBytes(0xFF, Pattern(8, 1)), 300, 0.05));
  test::RenderedTape rendered = test::Synthesize(tape);
  for (double& v : rendered.channels[1]) v = v * 0.5 + 0.1;
  test::WriteTapeWav(dir.File("mean.wav"), rendered, tape.format);
  ASSERT_TRUE(model.Open(dir.File("mean.wav")));
  w.Check(Control::RadioButton4);
  EXPECT_EQ(model.DecodedChannel(vesko::DecodingSettings::Of(w)), 0);
  SettingsChange both;
  both.channel = ChannelChoice::Mean;  // as a rescue's attempt reads
  EXPECT_EQ(model.DecodedChannel(vesko::DecodingSettings::Of(w).With(both)), kMeanChannel);
  std::vector<std::int16_t> left, right, both2;
  model.Samples(0, 1000, 500, left);
  model.Samples(1, 1000, 500, right);
  model.Samples(kMeanChannel, 1000, 500, both2);
  ASSERT_EQ(both2.size(), 500u);
  for (std::size_t i = 0; i < both2.size(); ++i) EXPECT_EQ(both2[i], ChannelMean(left[i], right[i]));
  std::vector<ColumnRange> wide;
  model.Envelope(kMeanChannel, 0, model.Frames(), 4, wide, 1000);
  for (const ColumnRange& c : wide) EXPECT_TRUE(c.known);
}

// A mark depends on the signal around it, not on where the range asked for begins: the
// walk's lead-in reaches back far enough for the leader count and the detector.
TEST_F(SignalModelTest, MarksDoNotDependOnTheRangeAskedFor) {
  w.SetText(Control::Edit6, "1");
  s->Decoder.ShortHeader = true;
  test::Tape tape;
  tape.periods = SelectPeriodSet(*s, w);
  test::TapeBlock block(test::DataBlockBytes(0xFF, Pattern(40, 3)), 700, 0.02);
  block.dropouts.push_back({400, 1});  // a second leader run starts behind it
  tape.blocks.push_back(block);
  const test::RenderedTape rendered = Open(tape);
  const auto end = static_cast<std::int32_t>(rendered.blocks[0].end);
  const PeriodMarks whole = model.Periods(*s, vesko::DecodingSettings::Of(w), 0, end);
  ASSERT_FALSE(whole.marks.empty());
  std::size_t compared = 0;

  for (const std::int32_t span : {300, 2000, 9000}) {
    for (std::int32_t first = 0; first < end; first += span * 3 / 4) {
      SCOPED_TRACE("span " + std::to_string(span) + " from " + std::to_string(first));
      SignalModel fresh;  // nothing kept from another range
      ASSERT_TRUE(fresh.Open(model.FileName()));
      const PeriodMarks part = fresh.Periods(*s, vesko::DecodingSettings::Of(w), first, first + span - 1);
      compared += part.marks.size();
      for (const PeriodMark& m : part.marks) {
        const std::ptrdiff_t i = MarkEndingAt(whole, m.last);
        ASSERT_GE(i, 0) << "mark ending at " << m.last;
        EXPECT_EQ(m.first, whole.marks[i].first) << m.last;
        EXPECT_EQ(m.kind, whole.marks[i].kind) << m.last;
      }
    }
  }
  EXPECT_GT(compared, 3 * whole.marks.size());
}

TEST_F(SignalModelTest, SettingsTheDecoderRefusesAreShownNotThrown) {
  test::Tape tape;
  tape.blocks.push_back(test::TapeBlock(test::DataBlockBytes(0xFF, Pattern(4, 4)), 300, 7.0));
  const test::RenderedTape rendered = Open(tape);
  ASSERT_GT(rendered.Frames(), SignalModel::kMaxMarkedFrames);
  struct Row {
    const char* speed;
    const char* minPulse;
    std::int32_t frames;
    const char* problem;
    bool tooLong;
  } rows[] = {
      {"2", "x", 2000, "'x' is not a valid integer value", false},
      {"9", "0", 2000, "Range check error", false},
      {"2", "0", SignalModel::kMaxMarkedFrames + 1, "", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.speed) + " / " + r.minPulse);
    w.SetText(Control::Edit6, r.speed);
    w.SetText(Control::Edit12, r.minPulse);
    const PeriodMarks pm = model.Periods(*s, vesko::DecodingSettings::Of(w), 0, r.frames - 1);
    EXPECT_EQ(pm.problem, r.problem);
    EXPECT_EQ(pm.tooLong, r.tooLong);
    EXPECT_TRUE(pm.marks.empty());
  }
  EXPECT_TRUE(w.errors.empty() && w.messages.empty());
  (void)rendered;
}

// ---- The view leaves the loads alone -------------------------------------------------

struct LoadOutcome {
  // The members are copies, so a snapshot keeps its values while the session and window go on
  // changing.
  std::int32_t currentSample = 0;
  PeriodDetectorState detector;
  PeriodSet autoPeriods;
  bool shortHeader = false;
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::vector<std::uint8_t> data;
  std::vector<std::string> texts;
  std::vector<std::string> messages;
};

LoadOutcome OutcomeOf(const DecoderSession& s, FakeWindow& w) {
  LoadOutcome o;
  o.currentSample = s.Decoder.CurrentSample;
  o.detector = s.Decoder.PeriodDetector;
  o.autoPeriods = s.Decoder.AutoPeriods;
  o.shortHeader = s.Decoder.ShortHeader;
  o.header = s.Program.HeaderBytes;
  o.data.assign(s.Program.DataBytes.begin(), s.Program.DataBytes.begin() + 64);
  for (Control c : {Control::Edit1, Control::Edit4, Control::Edit7, Control::Label3, Control::Label4})
    o.texts.push_back(w.Text(c));
  o.messages = w.messages;
  return o;
}

void ExpectSameOutcome(const LoadOutcome& a, const LoadOutcome& b) {
  EXPECT_EQ(a.currentSample, b.currentSample);
  const PeriodDetectorState &x = a.detector, &y = b.detector;
  // The state is compared field by field, so a field added to PeriodDetectorState must be added
  // here or a difference in it goes unnoticed. A failure says that the states differ, not in which
  // field.
  EXPECT_TRUE(x.PrevValue == y.PrevValue && x.CurValue == y.CurValue && x.CrossingPos == y.CrossingPos &&
              x.LastCrossing == y.LastCrossing && x.RiseStep == y.RiseStep && x.RiseValue == y.RiseValue &&
              x.RisePos == y.RisePos && x.FallStep == y.FallStep && x.FallValue == y.FallValue &&
              x.FallPos == y.FallPos && x.LastMaximum == y.LastMaximum &&
              x.LastMinimum == y.LastMinimum && x.AwaitingMinimum == y.AwaitingMinimum);
  EXPECT_EQ(a.autoPeriods, b.autoPeriods);
  EXPECT_EQ(a.shortHeader, b.shortHeader);
  EXPECT_EQ(a.header, b.header);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.texts, b.texts);
  EXPECT_EQ(a.messages, b.messages);
}

TEST_F(SignalModelTest, ALoadAfterViewingDecidesAsWithoutTheView) {
  const PeriodSet timing{0.000625, 0.000225, 0.00025, 0.0005};
  test::Tape tape;
  tape.periods = timing;
  const Bytes data = Pattern(40, 5);
  tape.blocks.push_back(test::TapeBlock(test::HeaderBlockBytes(0x00, 3, "VIEW", true, 0x2000, 40, 0x2000), 600, 0.05));
  test::TapeBlock body(test::DataBlockBytes(0xFF, data), 600, 0.05);
  body.dropouts.push_back({body.BitSymbol(8 * 30), 2});
  tape.blocks.push_back(body);
  const std::string path = dir.File("view.wav");
  const test::RenderedTape rendered = test::WriteTapeWav(path, tape);
  const auto frames = static_cast<std::int32_t>(rendered.Frames());

  // Speed "A" and the "+" repair: the header calibrates, the data block fails.
  const auto run = [&](DecoderSession& session, FakeWindow& window, bool view) {
    window.SetText(Control::Edit6, "A");
    window.SetText(Control::Edit10, "+");
    window.dialogAnswers.push_back(path);
    RunHandler(window, [&] { Button1Click(session, window); });
    SignalModel viewModel;
    const auto look = [&] {
      const std::vector<std::string> log = window.log;
      const LoadOutcome before = OutcomeOf(session, window);
      std::vector<ColumnRange> columns;
      std::vector<std::int16_t> samples;
      for (std::int32_t at : {0, frames / 3, session.Decoder.CurrentSample, frames - 100}) {
        viewModel.Periods(session, vesko::DecodingSettings::Of(window), at - 1000, at + 1000);
        viewModel.Samples(viewModel.DecodedChannel(vesko::DecodingSettings::Of(window)), at - 1000, 2000, samples);
      }
      while (!viewModel.Envelope(0, 0, frames, 700, columns, 1)) {
      }
      ExpectSameOutcome(before, OutcomeOf(session, window));
      EXPECT_EQ(window.log, log) << "the view used the window";
    };
    if (view) {
      EXPECT_TRUE(viewModel.Open(path));
      look();
    }
    RunHandler(window, [&] { Button2Click(session, window); });
    if (view) look();
    RunHandler(window, [&] { Button5Click(session, window); });
    if (view) look();
    LoadOutcome outcome = OutcomeOf(session, window);
    RunHandler(window, [&] { Button6Click(session, window); });
    return outcome;
  };
  const LoadOutcome plain = run(*s, w, false);
  auto s2 = std::make_unique<DecoderSession>();
  FakeWindow w2;
  FormActivate(*s2, w2);
  const LoadOutcome viewed = run(*s2, w2, true);
  EXPECT_EQ(plain.texts[4], "ER");
  EXPECT_FALSE(plain.messages.empty());
  ExpectSameOutcome(plain, viewed);
}

// ---- Samples and their envelope -------------------------------------------------------

TEST_F(SignalModelTest, EnvelopeBracketsEverySampleOfItsColumn) {
  // Stereo, long enough for several windows of the reader: the left channel a saw of
  // changing height with silent stretches, the right its negative half.
  const std::int32_t frames = 2'300'000;
  std::vector<std::vector<std::int16_t>> channels(2, std::vector<std::int16_t>(frames));
  for (std::int32_t f = 0; f < frames; ++f) {
    // With whole-number division this silences frames 150,000 to 199,999 and then a stretch of
    // 50,000 in every 350,000.
    const bool silent = (f / 50'000) % 7 == 3;
    const int height = 1000 + (f / 3000) % 20 * 1000;
    // The saw runs from -48 to 48 and is scaled to the height, which goes from 1000 to 20,000 in
    // steps of 3000 frames. The largest sample is therefore 20,000 and fits 16 bits.
    const auto v = static_cast<std::int16_t>(silent ? 0 : (f % 97 - 48) * height / 48);
    channels[0][static_cast<std::size_t>(f)] = v;
    channels[1][static_cast<std::size_t>(f)] = static_cast<std::int16_t>(-v / 2);
  }
  const std::string path = dir.File("saw.wav");
  test::WriteSndfileWav(path, 44100, test::SndfileFormat{}, channels);
  ASSERT_TRUE(model.Open(path));
  ASSERT_EQ(model.Frames(), frames);

  struct Row {
    const char* name;
    std::int32_t first, span;
    int columns;
    int channel;
  } rows[] = {
      {"fewer frames than columns", 999'950, 300, 1000, 0},
      {"default width across a window edge", 999'000, 2000, 800, 1},
      {"every frame read", 10'000, 400'000, 1000, 0},
      {"summaries", 123'457, 1'500'000, 900, 0},
      {"whole recording, right", 0, frames, 640, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<ColumnRange> out;
    // Counts the calls needed until Envelope reports all columns known. The "summaries" row must
    // need more than one, which shows that a long span is worked through in parts.
    int calls = 1;
    while (!model.Envelope(r.channel, r.first, r.span, r.columns, out, 1)) ++calls;
    ASSERT_EQ(out.size(), static_cast<std::size_t>(r.columns));
    // Columns wider than two summaries may be built from summaries that stick out over the
    // column's edges. Their range may then include samples up to kSummaryFrames away on either
    // side; narrower columns get no such slack.
    const bool summarised = r.span / r.columns > 2 * SignalModel::kSummaryFrames;
    const std::int32_t slack = summarised ? SignalModel::kSummaryFrames : 0;
    for (int c = 0; c < r.columns; ++c) {
      const auto a = static_cast<std::int32_t>(r.first + std::int64_t{c} * r.span / r.columns);
      // A column covers at least one frame even when there are more columns than frames. With 300
      // frames on 1000 columns, columns 0 to 3 all show frame 999,950 and column 4 is the first to
      // show 999,951.
      const auto b = std::max(a + 1, static_cast<std::int32_t>(r.first + std::int64_t{c + 1} * r.span / r.columns));
      const auto& ch = channels[static_cast<std::size_t>(r.channel)];
      const auto exact = std::minmax_element(ch.begin() + a, ch.begin() + b);
      const auto near = std::minmax_element(ch.begin() + std::max(0, a - slack),
                                            ch.begin() + std::min(frames, b + slack));
      const ColumnRange& got = out[static_cast<std::size_t>(c)];
      ASSERT_TRUE(got.known) << "column " << c;
      // The first two checks forbid losing a peak, the last two forbid inventing one. Without
      // slack both ranges are the same, so the four together demand the exact minimum and maximum.
      EXPECT_LE(got.min, *exact.first) << "column " << c;
      EXPECT_GE(got.max, *exact.second) << "column " << c;
      EXPECT_GE(got.min, *near.first) << "column " << c;
      EXPECT_LE(got.max, *near.second) << "column " << c;
    }
    if (std::string(r.name) == "summaries") {
      EXPECT_GT(calls, 1) << "read all at once";
    }
  }

  std::vector<std::int16_t> samples;
  model.Samples(1, frames - 5, 10, samples);  // clipped at the end
  EXPECT_EQ(samples, std::vector<std::int16_t>(channels[1].end() - 5, channels[1].end()));
}

// ---- The view's frame arithmetic -----------------------------------------------------

// The conditioned line of the view is what period measurement sees there: the same
// frames the decoder's own conditioner gives when its walk starts as far before them.
TEST_F(SignalModelTest, ConditionedSamplesAreWhatTheDecoderSees) {
  test::Tape tape;
  tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};
  tape.wear.dcOffset = 0.2;
  tape.wear.bandLimitHz = 3000;
  tape.wear.hiss = 0.05;
  test::TapeBlock block;
  block.bytes = test::DataBlockBytes(0xFF, std::vector<std::uint8_t>(64, 0x3C));
  block.leaderPeriods = 800;
  tape.blocks.push_back(block);
  Open(tape);
  w.SetText(Control::Edit6, "2");
  s->Decoder.ShortHeader = true;
  std::vector<std::int16_t> seen;
  EXPECT_FALSE(model.ConditionedSamples(*s, vesko::DecodingSettings::Of(w), 10000, 2000, seen));  // all off: nothing drawn

  for (Control box : {Control::CheckBox1, Control::CheckBox2, Control::CheckBox3}) w.SetChecked(box, true);
  ASSERT_TRUE(model.ConditionedSamples(*s, vesko::DecodingSettings::Of(w), 10000, 2000, seen));
  ASSERT_EQ(seen.size(), 2000u);
  const ConditioningOptions options = *ConditioningInForce(*s, w);
  s->Decoder.Conditioner.Restart();
  const std::int32_t start = 10000 - 44100 / 15;
  std::vector<std::int16_t> decoder;
  for (std::int32_t f = start; f < 12000;) {
    s->Decoder.Conditioner.Hold(s->Rec, options, f);
    for (; f <= s->Decoder.Conditioner.Last() && f < 12000; ++f)
      if (f >= 10000) decoder.push_back(s->Decoder.Conditioner.Samples()[static_cast<std::size_t>(f - s->Decoder.Conditioner.First())]);
  }
  EXPECT_EQ(seen, decoder);
  for (std::int16_t v : seen) EXPECT_TRUE(v == 16384 || v == -16384 || v == 0) << v;  // hysteresis

  w.SetText(Control::Edit13, "many");
  EXPECT_FALSE(model.ConditionedSamples(*s, vesko::DecodingSettings::Of(w), 10000, 2000, seen));  // refused: drawn raw only
}

TEST(ViewSpanTest, PixelsAndFramesAtSeveralZoomLevels) {
  struct Row {
    const char* name;
    std::int32_t first, span;
    int width, x;
    std::int32_t frame;
  } rows[] = {
      {"four pixels a frame, first pixel", 1000, 250, 1000, 0, 1000},
      {"four pixels a frame, inside the second", 1000, 250, 1000, 5, 1001},
      {"four pixels a frame, last pixel", 1000, 250, 1000, 999, 1249},
      {"a frame a pixel", 5000, 800, 800, 321, 5321},
      {"ten frames a pixel", 0, 8000, 800, 80, 805},
      {"ten frames a pixel, last pixel", 0, 8000, 800, 799, 7995},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ViewSpan v{r.first, r.span};
    // The expected frames follow from the middle of the pixel: first + (x + 0.5) * span / width,
    // rounded down. Pixel 5 with 250 frames on 1000 pixels gives 5.5 / 4 = 1.375, so frame 1001;
    // pixel 80 at ten frames a pixel gives 805.
    EXPECT_EQ(v.FrameAt(r.x, r.width), r.frame);
    // The pixel lies over the frame it gives.
    EXPECT_LE(v.XOf(r.frame, r.width), r.x + 0.5);
    // The middle of the pixel must lie before the next frame begins. Together with the check
    // above, this ties XOf and FrameAt to each other.
    EXPECT_GT(v.XOf(r.frame + 1, r.width), r.x + 0.5);
  }
}

TEST(ViewSpanTest, ZoomKeepsTheFrameUnderThePointerAndStaysInTheRecording) {
  const std::int32_t frames = 1'000'000;
  struct Row {
    const char* name;
    ViewSpan from;
    int x;
    double factor;
    std::int32_t span;  // after the zoom
  } rows[] = {
      {"in", {400'000, 2000}, 300, 0.5, 1000},
      {"out", {400'000, 2000}, 799, 4.0, 8000},
      {"in to the least span", {400'000, 2000}, 10, 0.01, ViewSpan::kMinSpan},
      {"out to the whole recording", {400'000, 2000}, 400, 1e6, frames},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ViewSpan v = r.from;
    v.Zoom(r.x, 800, r.factor, frames);
    // The factor multiplies the span, so 2000 * 0.5 gives 1000. A factor of 0.01 would give 20 and
    // is held at kMinSpan, and 1e6 is held at the length of the recording.
    EXPECT_EQ(v.span, r.span);
    EXPECT_GE(v.first, 0);
    EXPECT_LE(v.Last(), frames - 1);
    if (r.span < frames) {
      // The start is a whole frame, so the frame under the pointer may shift by about a pixel: 11
      // frames are allowed at span 8000, 2 at span 1000. The whole recording is left out because
      // its start is fixed at 0.
      EXPECT_NEAR(v.FrameAt(r.x, 800), r.from.FrameAt(r.x, 800), r.span / 800 + 1);
    }
  }
  ViewSpan v{100, 2000};
  v.PanFrom(ViewSpan{100, 2000}, 400, 800, frames);  // the signal follows the pointer right
  // 400 pixels of 800 are half the span, 1000 frames, so the start would be 100 - 1000 = -900 and
  // is held at 0.
  EXPECT_EQ(v.first, 0);
  v.PanFrom(ViewSpan{5000, 2000}, -400, 800, frames);
  // The move is counted from the span passed in, 5000 + 1000, not from the 0 that v held before.
  // Repeated calls during one drag therefore do not add up.
  EXPECT_EQ(v.first, 6000);
  v.CenterOn(frames - 10, frames);
  // Centering 2000 frames on frame 999,990 would run past the end, so the view is moved back until
  // its last frame is the last of the recording.
  EXPECT_EQ(v.Last(), frames - 1);
}

}  // namespace
}  // namespace vesko
