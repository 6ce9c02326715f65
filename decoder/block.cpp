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
  ToneLevel(DecoderSession& s, WindowOps& w)
      : s_(s),
        settings_(DecodingSettings::Current(s.Settings, w)),
        stretch_(std::max<std::int32_t>(
            1, static_cast<std::int32_t>(kStretchPeriods * s.Block.leaderPeriod * s.WavHeader.SampleRate))) {
    const BlockRead& b = s.Block;
    loud_ = kLoudOfLeader * MeanLevel(std::max(b.leaderFrame, b.syncFrame - kLevelFrames), b.syncFrame);
  }

  // Whether a tone begins in [from, from + frames): loud stretches in a row as long as a
  // gap at least (a saver's trailer behind a block, a click, is shorter; a leader longer).
  bool ToneBeginsWithin(std::int32_t from, std::int64_t frames) {
    const std::int64_t gap = Gap();
    std::int64_t begun = -1;  // where the loud stretches in a row began
    for (std::int64_t f = from; f < s_.Block.syncFrame; f += stretch_) {
      const auto first = static_cast<std::int32_t>(f);
      if (!Loud(first, static_cast<std::int32_t>(std::min<std::int64_t>(f + stretch_, s_.Block.syncFrame)))) {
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
    std::int32_t start = s_.Block.leaderFrame;
    for (std::int32_t end = start; end > from && start - end < gap;) {
      const std::int32_t first = std::max(from, end - stretch_);
      if (Loud(first, end)) start = first;
      end = first;
    }
    return start;
  }

 private:
  std::int32_t Gap() const { return static_cast<std::int32_t>(kGapSeconds * s_.WavHeader.SampleRate); }
  bool Loud(std::int32_t first, std::int32_t end) { return MeanLevel(first, end) >= loud_; }
  // Mean magnitude over frames [first, end), of the channel the settings read or the mean
  // of the first two; 0 for none.
  double MeanLevel(std::int32_t first, std::int32_t end) {
    const bool mean = settings_.ReadsChannelMean(s_.WavHeader.Channels);
    const int channel = settings_.ChannelIndex(s_.WavHeader.Channels);
    double sum = 0.0;
    for (std::int32_t f = first; f < end; ++f)
      sum += std::abs(mean ? ChannelMean(ChannelSample(s_, f, 0), ChannelSample(s_, f, 1)) : ChannelSample(s_, f, channel));
    return end > first ? sum / (end - first) : 0.0;
  }

  DecoderSession& s_;
  const DecodingSettings& settings_;
  std::int32_t stretch_;
  double loud_ = 0.0;
};

// The block just found where the data of the header read before should be (the header
// ended at `headerEnd`) is another program's: no tone begins within a saver's gap behind
// the header, or the block's own tone begins behind a whole leader tone that led to no
// block (a leader that broke off and went on within 16 of its periods is the block's own).
bool AnotherProgramsBlock(DecoderSession& s, WindowOps& w, std::int32_t headerEnd) {
  ToneLevel level(s, w);
  const double rate = s.WavHeader.SampleRate;
  if (!level.ToneBeginsWithin(headerEnd, static_cast<std::int64_t>(kFarBehindSeconds * rate))) return true;
  const auto lost = [](const PassedBlock& p) { return p.status == BlockStatus::Sync; };
  if (std::none_of(s.PassedBlocks.begin(), s.PassedBlocks.end(), lost)) return false;
  const std::int32_t tone = level.ToneStart(headerEnd);
  return std::any_of(s.PassedBlocks.begin(), s.PassedBlocks.end(), [&](const PassedBlock& p) {
    return lost(p) && tone - p.endFrame > windows::kSameTonePeriods * p.leaderPeriod * rate;
  });
}

// The walk starts afresh at `frame`, as an open starts it at frame 0: a load from there
// measures its first period from that frame.
void StartWalkAt(DecoderSession& s, WindowOps& w, std::int32_t frame) {
  const DecodingSettings& settings = DecodingSettings::Current(s.Settings, w);
  const std::int32_t value = settings.ReadsChannelMean(s.WavHeader.Channels)
                                 ? ChannelMean(ChannelSample(s, frame, 0), ChannelSample(s, frame, 1))
                                 : ChannelSample(s, frame, settings.ChannelIndex(s.WavHeader.Channels));
  PeriodDetectorState& d = s.PeriodDetector;
  d = {};
  d.PrevValue = d.CurValue = d.RiseStep = d.RiseValue = d.FallStep = d.FallValue = value;
  d.LastCrossing = d.CrossingPos = d.RisePos = d.FallPos = frame;
  s.CurrentSample = frame + 1;
}
}  // namespace

void Nacti_blok(DecoderSession& s, WindowOps& w, std::int32_t& First, std::int32_t& Last,
                std::int32_t Kind, std::uint8_t& ReadOk) {
  const bool header = Kind == kHeaderBlock;
  const std::int32_t startSample = s.CurrentSample;
  const PeriodDetectorState startDetector = s.PeriodDetector;
  // The layout the load chose. At speed "A" a leader can switch a header read to the short
  // layout; a block passed over for its flag hands that switch on to no other block, so
  // each header is read in the layout its own leader gives.
  const bool loadLayout = s.ShortHeader;
  // A data load right behind a header read whole: where that header ended (-1: none).
  const BlockRead& before = s.Block;
  const std::int32_t headerEnd =
      !header && before.found && before.kind == BlockKind::Header &&
              (before.status == BlockStatus::Ok || before.status == BlockStatus::Rescued)
          ? before.endFrame
          : -1;
  s.Block.found = false;
  s.PassedBlocks.clear();
  // How the read of the block found ends: every return below says it here.
  const auto ended = [&](BlockStatus status, BlockKind kind) {
    s.Block.status = status;
    s.Block.kind = kind;
    s.Block.endFrame = s.CurrentSample;
    s.Block.errorFrame = status == BlockStatus::Ok ? -1 : s.CurrentSample;
  };
  // A byte fails where the recording ended or on a period that is neither bit.
  const auto byteFailure = [&] { return s.CurrentSample >= s.SampleCount ? BlockStatus::End : BlockStatus::Bits; };
  for (;;) {
    std::uint8_t check = 0;
    Najdi_zacatek_dat(s, w, ReadOk);
    if (ReadOk == 0) {
      Report(s, w, kNoBlockText);
      return;
    }
    s.Block.found = true;
    s.Block.bytesRead = 0;
    s.Block.marginBreaks = 0;
    const std::uint8_t flag = Nacti_byte(s, w, ReadOk);
    check ^= flag;
    s.Block.flag = flag;
    if (ReadOk == 0) {
      ended(byteFailure(), BlockKind::Unknown);
      ++s.RunBlocksFailed;
      Report(s, w, kFlagByteText);
      return;
    }
    const bool headerFlag = flag == kHeaderFlag || flag == kHeaderFlagAlt;
    // Not a header: look for the next block from behind the rejected byte.
    if (header && !headerFlag) {
      s.PassedBlocks.push_back({BlockKind::Data, BlockStatus::Passed, s.Block.leaderFrame, s.Block.syncFrame,
                                s.CurrentSample, s.Block.leaderPeriod});
      s.Block.found = false;
      s.ShortHeader = loadLayout;
      continue;
    }
    // Where data should be, a block with a header's flag and a header's length is the
    // next program's header (the data block was lost): taken as data, it would be saved
    // as this program and the next one lost. It fails, and the walk goes back to where
    // this load began, so that the next header load finds that header.
    const std::int32_t headerLast = s.ShortHeader ? kShortHeaderLast : kLongHeaderLast;
    if (!header && headerFlag && First == 0 && Last == headerLast) {
      ReadOk = 0;
      ended(BlockStatus::HeaderAsData, BlockKind::Header);
      ++s.RunBlocksFailed;
      Report(s, w, kHeaderAsDataText);
      s.CurrentSample = startSample;
      s.PeriodDetector = startDetector;
      return;
    }
    // Where a header's data should be, a block behind another program's lost blocks is
    // not that data, though its length may be the same: it fails. A data block the next
    // header load would pass over as it stands; a header it must read, so the walk goes
    // back to where its tone began.
    if (headerEnd >= 0 && AnotherProgramsBlock(s, w, headerEnd)) {
      ReadOk = 0;
      ended(BlockStatus::Foreign, headerFlag ? BlockKind::Header : BlockKind::Data);
      ++s.RunBlocksFailed;
      Report(s, w, kForeignDataText);
      if (headerFlag) {
        const std::int32_t tone = ToneLevel(s, w).ToneStart(headerEnd);
        if (tone > startSample) {
          StartWalkAt(s, w, tone);
        } else {
          s.CurrentSample = startSample;
          s.PeriodDetector = startDetector;
        }
      }
      return;
    }
    if (header) {
      First = 0;
      Last = s.ShortHeader ? kShortHeaderLast : kLongHeaderLast;
    }

    const std::span<std::uint8_t> bytes =
        header ? std::span<std::uint8_t>(s.HeaderBytes) : std::span<std::uint8_t>(s.DataBytes);
    ReadBlockBytes(s, w, bytes, First, Last, check, ReadOk);
    const bool failed = ReadOk == 0;
    const BlockKind kind = header ? BlockKind::Header : BlockKind::Data;
    ended(failed ? byteFailure() : check == 0 ? BlockStatus::Ok : BlockStatus::Check, kind);
    if (failed) Report(s, w, kPayloadText);
    if (!failed && check == 0) {
      ReadOk = 1;
    } else {
      ReadOk = 0;
      ++s.RunBlocksFailed;
      if (check != 0) Report(s, w, kCheckSumText);
    }
    return;
  }
}

}  // namespace vesko
