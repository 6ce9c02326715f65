// The decoder of one recording: it walks the signal from a position, finds a block's
// leader tone and sync pulse, decodes its bytes and checks its sum, and returns the block
// with its evidence. It owns what the walk learns on its way (the period detector, the
// conditioning's filters, the timing speed "A" measured and the layout), is given the
// settings with every read and says its messages to a sink; it knows nothing of the
// window, the program or the run. Several decoders may read one recording, one at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/decoding_settings.h"
#include "common/recording.h"
#include "signal/conditioning.h"

namespace vesko {

struct PeriodDetectorState {
  std::int32_t PrevValue = 0;
  std::int32_t CurValue = 0;
  std::int32_t CrossingPos = 0;
  std::int32_t LastCrossing = 0;
  std::int32_t RiseStep = 0;
  std::int32_t RiseValue = 0;
  std::int32_t RisePos = 0;
  std::int32_t FallStep = 0;
  std::int32_t FallValue = 0;
  std::int32_t FallPos = 0;
  double LastMaximum = 0.0;
  double LastMinimum = 0.0;
  bool AwaitingMinimum = false;
};

// Reference periods in seconds.
struct PeriodSet {
  double Leader = 0.0;
  double Sync = 0.0;
  double Zero = 0.0;
  double One = 0.0;
  bool operator==(const PeriodSet&) const = default;
};

inline constexpr int kTableRows = 10;

// How the read of a block ended: read and checked out, a wrong check sum, a period that
// is neither bit, the recording's end, a leader without its sync pulse, read only by a
// rescue; passed over by a header load (not a header), taken for the next program's
// header where data should be, or, with the rescue on, read and checked out by the
// window's settings and kept as they read it, though the rescue's checks found it suspect
// and none of its attempts read it on their evidence; found where data should be but
// lying behind another program's lost blocks; or, with the rescue on, a suspect block
// (or one behind a suspect header) of a program that rests on a rescue, which the rescue
// off would not have saved: not taken.
enum class BlockStatus : std::uint8_t { Ok, Check, Bits, End, Sync, Rescued, Passed, HeaderAsData, Suspect, Foreign, Refused };
// What a block was read as: unknown before its flag byte is read.
enum class BlockKind : std::uint8_t { Unknown, Header, Data };

// A block a load found on its way and did not read: a leader without its sync, or a
// block a header load passed over.
struct PassedBlock {
  BlockKind kind = BlockKind::Unknown;
  BlockStatus status = BlockStatus::Sync;
  std::int32_t leaderFrame = 0;
  std::int32_t syncFrame = -1;  // -1: none found
  std::int32_t endFrame = 0;    // where reading it stopped
  double leaderPeriod = 0.0;    // seconds, the mean of the leader's accepted run
};

// Where a block read lies and how its read ended: where the leader search found its block
// (the first frame of the run of leader periods it accepted, and the frame after the sync
// pulse), whether it found its sync and was not passed over (as a header load passes over
// what is not a header), how many bytes of its payload it read whole, what it was read as,
// how the read ended, the frame where it failed (-1: it did not), where the read stopped,
// and the mean period of its leader's accepted run (seconds).
struct BlockRead {
  std::int32_t leaderFrame = 0;
  std::int32_t syncFrame = 0;
  bool found = false;
  std::int64_t bytesRead = 0;
  BlockKind kind = BlockKind::Unknown;
  BlockStatus status = BlockStatus::Ok;
  std::int32_t errorFrame = -1;
  std::int32_t endFrame = 0;
  double leaderPeriod = 0.0;
  // Its flag byte as read (0 before one was), which its check sum covers.
  std::uint8_t flag = 0;
  // The evidence of its bits, where the read was asked for it (BlockRequest::trackBits):
  // where the period of the last bit decoded began (it ends at endFrame), how many bits
  // came closer to the edge of their window than windows::kBitMargin, and where the last
  // of them ended.
  std::int32_t lastBitFrom = 0;
  std::int32_t marginBreaks = 0;
  std::int32_t marginBreakFrame = 0;
};

// One bit of a block as it was read: the frames of its period, its length in seconds,
// its value, and whether it lay within windows::kBitMargin of its window's centre.
struct BitEvidence {
  std::int32_t from = 0, to = 0;
  double period = 0.0;
  bool one = false;
  bool inside = true;
};

// Where a decoder stands: the frame it measures from, the period detector there, and
// the timing it reads with.
struct DecoderPosition {
  std::int32_t frame = 0;
  PeriodDetectorState detector;
  bool shortHeader = false;
  PeriodSet autoPeriods;
};

// Where the decoder's messages go: the window's report, or a list held until it is known
// whether the read counts. Anything that takes a message (`f(text)`) serves, handed in by
// reference; the sink is two pointers and goes by value.
class MessageSink {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cv_t<F>, MessageSink>)
  MessageSink(F& f)  // NOLINT: a sink is made where one is asked for
      : context_(&f), say_([](void* c, const std::string& text) { (*static_cast<F*>(c))(text); }) {}
  void Say(const std::string& text) const { say_(context_, text); }

 private:
  void* context_;
  void (*say_)(void*, const std::string&);
};

struct HeldMessages {
  void operator()(const std::string& text) { lines.push_back(text); }
  std::vector<std::string> lines;
};

inline constexpr std::int32_t kHeaderBlock = 0;
inline constexpr std::int32_t kDataBlock = 1;

// What a read is asked for.
struct BlockRequest {
  // A header (first and last are then set by the layout in force after the leader
  // search) or a data block of payload bytes [first, last].
  bool header = true;
  std::int32_t first = 0, last = 0;
  // The size of the array the bytes go into: an index outside it is a range check error,
  // raised where the read reaches it.
  std::size_t capacity = 0;
  // A data read right behind a header read whole: where that header ended (-1: none),
  // and the leaders without a block that another read of the same load passed between
  // there and where this one starts (a rescue's attempt starts at a stretch of tone).
  std::int32_t headerEnd = -1;
  std::vector<PassedBlock> passedBefore;
  // The leader search gives up once it has walked past this frame, as at the end of the
  // recording: a rescue's attempt need not look further than where a block could count.
  std::int32_t searchLimit = INT32_MAX;
  // Keep the evidence of the bits: BlockRead's margin counts, and with keepBits each bit
  // (BlockResult::bits), which costs a fifth of a read's time more.
  bool trackBits = false;
  bool keepBits = false;
};

// A block read: where it lies and how its read ended, what it passed on its way (in tape
// order), its payload's indexes and the bytes read whole from `first` on, the timing it
// was read with, and, where asked for, each bit.
struct BlockResult {
  bool ok = false;  // read whole, its check sum right
  BlockRead read;
  std::vector<PassedBlock> passed;
  std::int32_t first = 0, last = 0;
  std::vector<std::uint8_t> bytes;
  bool shortHeader = false;
  PeriodSet timing;
  std::vector<BitEvidence> bits;
};

// A leader search paused past a frame, with everything it needs to go on exactly as it
// would have gone on: the run of leader periods so far, the running mean at speed "A",
// the timing it measures against and the layout it began in.
struct LeaderSearch {
  bool paused = false;
  double sum = 0.0, average = 0.0, leader = 0.0, sync = 0.0, doubledHalf = 0.0;
  std::int32_t matches = 0, runStart = 0;
  bool searchLayout = false;
};
enum class LeaderFound { Yes, No, Paused };

// A read of a block paused in its leader search, to go on later exactly as it would have
// gone on: what it found so far, the search, and where it began.
struct PausedRead {
  bool paused = false;
  bool started = false;
  BlockResult result;
  LeaderSearch leader;
  bool loadLayout = false;
  std::int32_t startSample = 0;
  PeriodDetectorState startDetector;
};

class TapeDecoder {
 public:
  explicit TapeDecoder(Recording& recording);

  Recording& Rec() const { return *recording_; }

  // Back to the start of a walk: the walk starts afresh at `frame`, as an open starts it
  // at frame 0, or goes on from a position taken before; the conditioning's filters start
  // afresh either way.
  void Seek(std::int32_t frame, const DecodingSettings& settings);
  void Seek(const DecoderPosition& position);
  DecoderPosition Position() const { return {CurrentSample, PeriodDetector, ShortHeader, AutoPeriods}; }

  // The next block from the position, as `request` asks, with `settings`.
  BlockResult ReadBlock(const BlockRequest& request, const DecodingSettings& settings, MessageSink sink);
  // The same read, paused once its leader search has walked past `pauseAt` (`read.paused`
  // then, and nothing said yet), and gone on with when called again with the same `read`:
  // a read paused and gone on finds, says and leaves all that the read in one go does.
  BlockResult ReadBlock(const BlockRequest& request, const DecodingSettings& settings, MessageSink sink,
                        PausedRead& read, std::int32_t pauseAt);

  // The steps of a read, for what measures on its own (the window's buttons, the tests):
  // the next period (MoreSamples and DoubledHalfPeriod as the period meter writes them);
  // the leader search, which notes where it found its block in `block` and what it passed
  // in `passed`; one byte; the bytes [first, last] of a block onto `out`. Where `block`
  // is given, the margin counts go there, and where `bits` is given too, each bit.
  double NextPeriod(const DecodingSettings& settings, double& DoubledHalfPeriod, std::uint8_t& MoreSamples);
  bool FindLeader(const DecodingSettings& settings, MessageSink sink, std::int32_t searchLimit, BlockRead& block,
                  std::vector<PassedBlock>& passed);
  // The leader search that may pause once it has walked past `pauseAt` and go on with
  // `search` (see LeaderSearch).
  LeaderFound SearchLeader(const DecodingSettings& settings, MessageSink sink, std::int32_t searchLimit, BlockRead& block,
                           std::vector<PassedBlock>& passed, LeaderSearch& search, std::int32_t pauseAt);
  std::uint8_t ReadByte(const DecodingSettings& settings, MessageSink sink, std::uint8_t& ReadOk,
                        BlockRead* block = nullptr, std::vector<BitEvidence>* bits = nullptr);
  // An index outside [0, capacity) is a range check error, raised where the read gets
  // there; block.bytesRead counts the bytes read whole.
  void ReadBytes(const DecodingSettings& settings, MessageSink sink, std::size_t capacity, std::int64_t first,
                 std::int64_t last, std::uint8_t& check, std::uint8_t& ReadOk, BlockRead& block,
                 std::vector<std::uint8_t>& out, bool margins, std::vector<BitEvidence>* bits);

  // The timing in force: speed "A"'s last calibration, else the table row of the speed,
  // the recorder and the layout. A speed that is neither "A" nor an integer fails with
  // the conversion error, a row outside the tables with "Range check error".
  PeriodSet Timing(const DecodingSettings& settings) const;
  // The conditioning the settings ask for, or none when every step is off. The errors of
  // the hysteresis threshold and of the speed (for the noise filter) are raised here.
  std::optional<ConditioningOptions> Conditioning(const DecodingSettings& settings) const;

  // The walk's state, as the period meter and the leader search leave it.
  std::int32_t CurrentSample = 0;
  PeriodDetectorState PeriodDetector;
  ConditionerState Conditioner;
  std::array<PeriodSet, kTableRows> AnalogTable{};
  std::array<PeriodSet, kTableRows> TurboTable{};
  PeriodSet AutoPeriods;
  bool ShortHeader = false;

 private:
  Recording* recording_;
};

// The decoded signal of a frame as the recording has it: the channel the settings read,
// or the mean of the first two.
std::int32_t DecodedSample(Recording& r, const DecodingSettings& settings, std::int32_t frame);

}  // namespace vesko
