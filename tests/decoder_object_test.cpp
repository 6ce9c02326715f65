// The decoder as an object: a read paused in its leader search and gone on reads, says
// and leaves exactly what the read in one go does, wherever it pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "decoder/block.h"
#include "decoder/timing.h"
#include "tests/support/fake_window.h"
#include "tests/support/memory_recording.h"
#include "tests/support/tape_synth.h"

namespace vesko {
namespace {

std::vector<std::int16_t> Samples(const test::RenderedTape& r) {
  std::vector<std::int16_t> out;
  for (double v : r.channels[0]) out.push_back(static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0)));
  return out;
}

bool SameRead(const BlockResult& a, const BlockResult& b) {
  const BlockRead &x = a.read, &y = b.read;
  return a.ok == b.ok && x.found == y.found && x.leaderFrame == y.leaderFrame && x.syncFrame == y.syncFrame &&
         x.status == y.status && x.kind == y.kind && x.endFrame == y.endFrame && x.errorFrame == y.errorFrame &&
         x.leaderPeriod == y.leaderPeriod && x.bytesRead == y.bytesRead && a.bytes == b.bytes && a.first == b.first &&
         a.last == b.last && a.passed.size() == b.passed.size() && a.shortHeader == b.shortHeader &&
         a.timing == b.timing;
}

TEST(DecoderObject, AReadPausedAndGoneOnIsTheReadInOneGo) {
  struct Row {
    const char* name;
    const char* speed;
    double hiss;
    bool dataFirst;  // a data block the header load passes over before its header
  } rows[] = {
      {"clean, speed 2", "2", 0.0, false},
      {"hiss, speed 2, a data block passed over", "2", 0.25, true},
      {"hiss, speed A", "A", 0.2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::Tape tape;
    tape.leadingSilence = 0.3;
    tape.wear.hiss = row.hiss;
    if (row.dataFirst) tape.blocks.push_back(test::TapeBlock(test::DataBlockBytes(0xFF, {1, 2, 3, 4}), 1200, 0.4));
    tape.blocks.push_back(test::TapeBlock(test::HeaderBlockBytes(0x00, 3, "PAUSE", false, 0x2000, 40, 0x2000), 1500, 0.3));
    const std::vector<std::int16_t> samples = Samples(test::Synthesize(tape));
    for (const std::int32_t step : {0, 1, 97, 1000, 4096, 30011}) {
      SCOPED_TRACE(step);
      const auto s = std::make_unique<DecoderSession>();
      test::LoadMemoryRecording(*s, samples, tape.sampleRate);
      FillTimingTables(*s);
      test::FakeWindow w;
      w.SetText(Control::Edit6, row.speed);
      w.SetText(Control::Edit8, "T");
      const DecodingSettings settings = DecodingSettings::Of(w);
      BlockRequest request;
      request.header = true;
      request.capacity = kHeaderBytes;
      request.trackBits = true;
      TapeDecoder whole = s->Decoder;
      HeldMessages wholeSaid;
      const BlockResult once = whole.ReadBlock(request, settings, wholeSaid);
      ASSERT_TRUE(once.read.found);
      TapeDecoder parts = s->Decoder;
      HeldMessages partsSaid;
      PausedRead paused;
      BlockResult r;
      int pauses = 0;
      std::int32_t at = parts.CurrentSample;
      do {
        at = step == 0 ? INT32_MAX : at + step;
        r = parts.ReadBlock(request, settings, partsSaid, paused, at);
        if (paused.paused) {
          ++pauses;
          EXPECT_TRUE(partsSaid.lines.empty());  // nothing said while it pauses
        }
      } while (paused.paused);
      if (step == 0) {
        EXPECT_EQ(pauses, 0);
      } else if (step < 1000) {
        EXPECT_GT(pauses, 0);
      }
      EXPECT_TRUE(SameRead(r, once));
      EXPECT_EQ(partsSaid.lines, wholeSaid.lines);
      EXPECT_EQ(parts.CurrentSample, whole.CurrentSample);
      EXPECT_EQ(parts.ShortHeader, whole.ShortHeader);
      EXPECT_EQ(parts.AutoPeriods, whole.AutoPeriods);
      EXPECT_EQ(parts.PeriodDetector.LastCrossing, whole.PeriodDetector.LastCrossing);
      // What follows reads alike too: the next read finds nothing more, saying the same.
      HeldMessages afterWhole, afterParts;
      const BlockResult nextWhole = whole.ReadBlock(request, settings, afterWhole);
      const BlockResult nextParts = parts.ReadBlock(request, settings, afterParts);
      EXPECT_TRUE(SameRead(nextParts, nextWhole));
      EXPECT_EQ(afterParts.lines, afterWhole.lines);
    }
  }
}

// Asked for, a read keeps each bit it decoded: the flag byte's eight and the payload's,
// most significant first, each with its frames, its value and whether it kept its margin,
// as the read's own counts have them.
TEST(DecoderObject, AReadKeepsEachBitWhereAskedTo) {
  test::Tape tape;
  tape.leadingSilence = 0.1;
  // The 0 bits 1.38 times as long as the timing's: still 0s, but most of them outside the
  // inner part of their window.
  tape.periods.Zero *= 1.38;
  tape.blocks.push_back(test::TapeBlock(test::HeaderBlockBytes(0x00, 3, "BITS", false, 0x2000, 40, 0x2000), 800));
  const std::vector<std::int16_t> samples = Samples(test::Synthesize(tape));
  const auto s = std::make_unique<DecoderSession>();
  test::LoadMemoryRecording(*s, samples, tape.sampleRate);
  FillTimingTables(*s);
  test::FakeWindow w;
  w.SetText(Control::Edit6, "2");
  w.SetText(Control::Edit8, "T");
  const DecodingSettings settings = DecodingSettings::Of(w);
  BlockRequest request;
  request.header = true;
  request.capacity = kHeaderBytes;
  request.trackBits = true;
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    request.keepBits = keep;
    TapeDecoder d = s->Decoder;
    HeldMessages said;
    const BlockResult r = d.ReadBlock(request, settings, said);
    ASSERT_TRUE(r.ok) << (said.lines.empty() ? "" : said.lines[0]);
    if (!keep) {
      EXPECT_TRUE(r.bits.empty());
      continue;
    }
    ASSERT_EQ(r.bits.size(), 8 * (1 + r.bytes.size()));
    std::vector<std::uint8_t> bytes(1 + r.bytes.size(), 0);
    int outside = 0;
    for (std::size_t k = 0; k < r.bits.size(); ++k) {
      const BitEvidence& b = r.bits[k];
      if (b.one) bytes[k / 8] = static_cast<std::uint8_t>(bytes[k / 8] | (0x80 >> (k % 8)));
      EXPECT_LT(b.from, b.to);
      if (k > 0) {
        EXPECT_EQ(b.from, r.bits[k - 1].to);
      }
      if (!b.inside) ++outside;
    }
    EXPECT_EQ(bytes[0], 0x00);  // the header's flag
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end()), r.bytes);
    EXPECT_EQ(outside, r.read.marginBreaks);
    EXPECT_GT(outside, 0);
    EXPECT_EQ(r.bits.back().from, r.read.lastBitFrom);
    EXPECT_EQ(r.bits.back().to, r.read.endFrame);
  }
}

}  // namespace
}  // namespace vesko
