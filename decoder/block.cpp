// Block reading and check sum.
#include "decoder/block.h"

#include <algorithm>
#include <cstdlib>
#include <span>

#include "common/report.h"
#include "decoder/byte.h"
#include "decoder/leader.h"
#include "decoder/windows.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {
constexpr std::uint8_t kHeaderFlag = 0x00;
constexpr std::uint8_t kHeaderFlagAlt = 0xB7;
constexpr std::int32_t kShortHeaderLast = 17;
constexpr std::int32_t kLongHeaderLast = 27;

// A data block is its header's only when nothing lies between them. A saver leaves a
// gap of a fraction of a second between the two: where the first tone behind the header
// begins later than this, the block found lies behind blocks of another program, lost.
constexpr double kFarBehindSeconds = 1.0;
// The tones and gaps between the header and the block found are told by their level, in
// stretches of this many of the block's leader periods: a stretch is as loud as a tone
// from this fraction of the leader's mean magnitude on (the hiss of a gap measures about
// half of it under heavy hiss, a leader or a bit all of it) ...
constexpr int kStretchPeriods = 4;
constexpr double kLoudOfLeader = 0.65;
// ... and quiet stretches this long in a row are a gap between blocks (a dropout in a
// leader is shorter).
constexpr double kGapSeconds = 0.04;
// The leader's level is measured over its last frames before the sync.
constexpr std::int32_t kLevelFrames = 4096;

// The level of the decoded signal as the recording has it, around the block just found.
class ToneLevel {
 public:
  ToneLevel(Recording& r, const DecodingSettings& settings, const BlockRead& block)
      : r_(r),
        settings_(settings),
        block_(block),
        stretch_(std::max<std::int32_t>(
            1, static_cast<std::int32_t>(kStretchPeriods * block.leaderPeriod * r.Header.SampleRate))) {
    const BlockRead& b = block;
    loud_ = kLoudOfLeader * MeanLevel(std::max(b.leaderFrame, b.syncFrame - kLevelFrames), b.syncFrame);
  }

  // Whether a tone begins in [from, from + frames): loud stretches in a row as long as a
  // gap at least (a saver's trailer behind a block, a click, is shorter; a leader longer).
  bool ToneBeginsWithin(std::int32_t from, std::int64_t frames) {
    const std::int64_t gap = Gap();
    std::int64_t begun = -1;  // where the loud stretches in a row began
    for (std::int64_t f = from; f < block_.syncFrame; f += stretch_) {
      const auto first = static_cast<std::int32_t>(f);
      if (!Loud(first, static_cast<std::int32_t>(std::min<std::int64_t>(f + stretch_, block_.syncFrame)))) {
        begun = -1;
        if (f >= from + frames) return false;
        continue;
      }
      if (begun < 0) begun = f;
      if (f + stretch_ - begun >= gap) return begun < from + frames;
    }
    return true;  // the block's own leader
  }

  // The first frame of the block's own tone, back from where its leader run was taken and
  // no further than `from`: behind the last gap in front of it.
  std::int32_t ToneStart(std::int32_t from) {
    const std::int32_t gap = Gap();
    std::int32_t start = block_.leaderFrame;
    for (std::int32_t end = start; end > from && start - end < gap;) {
      const std::int32_t first = std::max(from, end - stretch_);
      if (Loud(first, end)) start = first;
      end = first;
    }
    return start;
  }

 private:
  std::int32_t Gap() const { return static_cast<std::int32_t>(kGapSeconds * r_.Header.SampleRate); }
  bool Loud(std::int32_t first, std::int32_t end) { return MeanLevel(first, end) >= loud_; }
  // Mean magnitude over frames [first, end), of the channel the settings read or the mean
  // of the first two; 0 for none.
  double MeanLevel(std::int32_t first, std::int32_t end) {
    const bool mean = settings_.ReadsChannelMean(r_.Header.Channels);
    const int channel = settings_.ChannelIndex(r_.Header.Channels);
    double sum = 0.0;
    for (std::int32_t f = first; f < end; ++f)
      sum += std::abs(mean ? ChannelMean(ChannelSample(r_, f, 0), ChannelSample(r_, f, 1)) : ChannelSample(r_, f, channel));
    return end > first ? sum / (end - first) : 0.0;
  }

  Recording& r_;
  const DecodingSettings& settings_;
  const BlockRead& block_;
  std::int32_t stretch_;
  double loud_ = 0.0;
};

// The block just found where the data of the header read before should be (the header
// ended at `headerEnd`) is another program's: no tone begins within a saver's gap behind
// the header, or the block's own tone begins behind a whole leader tone that led to no
// block (a leader that broke off and went on within 16 of its periods is the block's own).
bool AnotherProgramsBlock(Recording& r, const DecodingSettings& settings, const BlockRead& block,
                          const std::vector<PassedBlock>& passed, std::int32_t headerEnd) {
  ToneLevel level(r, settings, block);
  const double rate = r.Header.SampleRate;
  if (!level.ToneBeginsWithin(headerEnd, static_cast<std::int64_t>(kFarBehindSeconds * rate))) return true;
  const auto lost = [](const PassedBlock& p) { return p.status == BlockStatus::Sync; };
  if (std::none_of(passed.begin(), passed.end(), lost)) return false;
  const std::int32_t tone = level.ToneStart(headerEnd);
  return std::any_of(passed.begin(), passed.end(), [&](const PassedBlock& p) {
    return lost(p) && tone - p.endFrame > windows::kSameTonePeriods * p.leaderPeriod * rate;
  });
}

// What lies between the header and the block found: what this read passed, and what
// another read of the load passed in front of where this one began.
std::vector<PassedBlock> PassedOnTheWay(const BlockRequest& request, const BlockResult& result) {
  if (request.passedBefore.empty()) return result.passed;
  std::vector<PassedBlock> all;
  for (const PassedBlock& p : request.passedBefore)
    if (p.endFrame <= result.read.leaderFrame) all.push_back(p);
  all.insert(all.end(), result.passed.begin(), result.passed.end());
  return all;
}

}  // namespace

std::int32_t DecodedSample(Recording& r, const DecodingSettings& settings, std::int32_t frame) {
  if (settings.ReadsChannelMean(r.Header.Channels)) return ChannelMean(ChannelSample(r, frame, 0), ChannelSample(r, frame, 1));
  return ChannelSample(r, frame, settings.ChannelIndex(r.Header.Channels));
}

TapeDecoder::TapeDecoder(Recording& recording) : recording_(&recording) {}

void TapeDecoder::Seek(std::int32_t frame, const DecodingSettings& settings) {
  const std::int32_t value = DecodedSample(Rec(), settings, frame);
  PeriodDetectorState& d = PeriodDetector;
  d = {};
  d.PrevValue = d.CurValue = d.RiseStep = d.RiseValue = d.FallStep = d.FallValue = value;
  d.LastCrossing = d.CrossingPos = d.RisePos = d.FallPos = frame;
  CurrentSample = frame + 1;
  Conditioner.Restart();
}

void TapeDecoder::Seek(const DecoderPosition& position) {
  CurrentSample = position.frame;
  PeriodDetector = position.detector;
  ShortHeader = position.shortHeader;
  AutoPeriods = position.autoPeriods;
  Conditioner.Restart();
}

BlockResult TapeDecoder::ReadBlock(const BlockRequest& request, const DecodingSettings& settings, MessageSink sink) {
  PausedRead read;
  return ReadBlock(request, settings, sink, read, INT32_MAX);
}

BlockResult TapeDecoder::ReadBlock(const BlockRequest& request, const DecodingSettings& settings, MessageSink sink,
                                   PausedRead& paused, std::int32_t pauseAt) {
  TapeDecoder& s = *this;
  const bool header = request.header;
  if (!paused.started) {
    paused = {};
    paused.started = true;
    paused.result.first = request.first;
    paused.result.last = request.last;
    paused.startSample = s.CurrentSample;
    paused.startDetector = s.PeriodDetector;
    // The layout the load chose. At speed "A" a leader can switch a header read to the
    // short layout; a block passed over for its flag hands that switch on to no other
    // block, so each header is read in the layout its own leader gives.
    paused.loadLayout = s.ShortHeader;
  }
  paused.paused = false;
  BlockResult& result = paused.result;
  BlockRead& block = result.read;
  const std::int32_t startSample = paused.startSample;
  const PeriodDetectorState startDetector = paused.startDetector;
  const bool loadLayout = paused.loadLayout;
  // How the read of the block found ends: every return below says it here.
  const auto ended = [&](BlockStatus status, BlockKind kind) {
    block.status = status;
    block.kind = kind;
    block.endFrame = s.CurrentSample;
    block.errorFrame = status == BlockStatus::Ok ? -1 : s.CurrentSample;
    result.shortHeader = s.ShortHeader;
    result.timing = s.AutoPeriods;
    paused.started = false;
    return std::move(result);
  };
  // A byte fails where the recording ended or on a period that is neither bit.
  const auto byteFailure = [&] { return s.CurrentSample >= Rec().SampleCount ? BlockStatus::End : BlockStatus::Bits; };
  for (;;) {
    std::uint8_t check = 0;
    std::uint8_t ReadOk = 0;
    const LeaderFound leader = SearchLeader(settings, sink, request.searchLimit, block, result.passed, paused.leader, pauseAt);
    if (leader == LeaderFound::Paused) {
      paused.paused = true;
      return result;
    }
    if (leader == LeaderFound::No) {
      sink.Say(kNoBlockText);
      result.shortHeader = s.ShortHeader;
      result.timing = s.AutoPeriods;
      paused.started = false;
      return std::move(result);
    }
    block.found = true;
    block.bytesRead = 0;
    block.marginBreaks = 0;
    BlockRead* margins = request.trackBits ? &block : nullptr;
    std::vector<BitEvidence>* bits = request.trackBits && request.keepBits ? &result.bits : nullptr;
    if (bits) bits->clear();
    const std::uint8_t flag = ReadByte(settings, sink, ReadOk, margins, bits);
    check ^= flag;
    block.flag = flag;
    if (ReadOk == 0) {
      sink.Say(kFlagByteText);
      return ended(byteFailure(), BlockKind::Unknown);
    }
    const bool headerFlag = flag == kHeaderFlag || flag == kHeaderFlagAlt;
    // Not a header: look for the next block from behind the rejected byte.
    if (header && !headerFlag) {
      result.passed.push_back({BlockKind::Data, BlockStatus::Passed, block.leaderFrame, block.syncFrame, s.CurrentSample,
                               block.leaderPeriod});
      block.found = false;
      s.ShortHeader = loadLayout;
      continue;
    }
    // Where data should be, a block with a header's flag and a header's length is the
    // next program's header (the data block was lost): taken as data, it would be saved
    // as this program and the next one lost. It fails, and the walk goes back to where
    // this load began, so that the next header load finds that header.
    const std::int32_t headerLast = s.ShortHeader ? kShortHeaderLast : kLongHeaderLast;
    if (!header && headerFlag && request.first == 0 && request.last == headerLast) {
      sink.Say(kHeaderAsDataText);
      auto r = ended(BlockStatus::HeaderAsData, BlockKind::Header);
      s.CurrentSample = startSample;
      s.PeriodDetector = startDetector;
      return r;
    }
    // Where a header's data should be, a block behind another program's lost blocks is
    // not that data, though its length may be the same: it fails. A data block the next
    // header load would pass over as it stands; a header it must read, so the walk goes
    // back to where its tone began.
    if (!header && request.headerEnd >= 0 &&
        AnotherProgramsBlock(Rec(), settings, block, PassedOnTheWay(request, result), request.headerEnd)) {
      sink.Say(kForeignDataText);
      const std::int32_t tone = headerFlag ? ToneLevel(Rec(), settings, block).ToneStart(request.headerEnd) : -1;
      auto r = ended(BlockStatus::Foreign, headerFlag ? BlockKind::Header : BlockKind::Data);
      if (headerFlag) {
        if (tone > startSample) {
          Seek(tone, settings);
        } else {
          s.CurrentSample = startSample;
          s.PeriodDetector = startDetector;
        }
      }
      return r;
    }
    if (header) {
      result.first = 0;
      result.last = s.ShortHeader ? kShortHeaderLast : kLongHeaderLast;
    }

    ReadBytes(settings, sink, request.capacity, result.first, result.last, check, ReadOk, block, result.bytes,
              margins != nullptr, bits);
    const bool failed = ReadOk == 0;
    if (failed) sink.Say(kPayloadText);
    if (check != 0) sink.Say(kCheckSumText);
    result.ok = !failed && check == 0;
    return ended(failed ? byteFailure() : check == 0 ? BlockStatus::Ok : BlockStatus::Check,
                 header ? BlockKind::Header : BlockKind::Data);
  }
}

void Nacti_blok(DecoderSession& s, WindowOps& w, std::int32_t& First, std::int32_t& Last,
                std::int32_t Kind, std::uint8_t& ReadOk) {
  const bool header = Kind == kHeaderBlock;
  const BlockRequest request = LoadRequest(s, header, First, Last);
  WindowReport sink(s, w);
  const BlockResult r = s.Decoder.ReadBlock(request, DecodingSettings::Current(s.Settings, w), sink);
  TakeBlock(s, r, header, First, Last);
  ReadOk = r.ok ? 1 : 0;
}

BlockRequest LoadRequest(const DecoderSession& s, bool header, std::int32_t First, std::int32_t Last) {
  BlockRequest request;
  request.header = header;
  request.first = First;
  request.last = Last;
  request.capacity = header ? s.Program.HeaderBytes.size() : s.Program.DataBytes.size();
  request.headerEnd = HeaderEndBefore(s.Table.Block, header);
  return request;
}

std::int32_t HeaderEndBefore(const BlockRead& before, bool header) {
  return !header && before.found && before.kind == BlockKind::Header &&
                 (before.status == BlockStatus::Ok || before.status == BlockStatus::Rescued)
             ? before.endFrame
             : -1;
}

void TakeBlock(DecoderSession& s, const BlockResult& r, bool header, std::int32_t& First, std::int32_t& Last) {
  const std::span<std::uint8_t> bytes = header ? std::span<std::uint8_t>(s.Program.HeaderBytes) : std::span<std::uint8_t>(s.Program.DataBytes);
  std::copy(r.bytes.begin(), r.bytes.end(), bytes.begin() + r.first);
  s.Table.Block = r.read;
  s.Table.PassedBlocks = r.passed;
  s.Table.WindowBytes.clear();
  First = r.first;
  Last = r.last;
  // A block found that did not read whole and check out: one failure.
  if (r.read.found && !r.ok) ++s.Run.BlocksFailed;
}

}  // namespace vesko
