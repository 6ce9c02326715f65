// Block reading and check sum.
#include "decoder/block.h"

#include <span>

#include "common/report.h"
#include "decoder/byte.h"
#include "decoder/leader.h"

namespace vesko {

namespace {
constexpr std::uint8_t kHeaderFlag = 0x00;
constexpr std::uint8_t kHeaderFlagAlt = 0xB7;
constexpr std::int32_t kShortHeaderLast = 17;
constexpr std::int32_t kLongHeaderLast = 27;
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
    const std::uint8_t flag = Nacti_byte(s, w, ReadOk);
    check ^= flag;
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
