// The rescue of a failed block.
#include "tape/rescue.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/errors.h"
#include "common/report.h"
#include "common/settings.h"
#include "decoder/block.h"
#include "decoder/period.h"
#include "decoder/period_meter.h"
#include "decoder/timing.h"
#include "decoder/windows.h"
#include "tape/tone_stretches.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {

// The hysteresis threshold an attempt uses: this fraction of the mean magnitude of the
// block's leader tone (a third: for a square tone a third of its peak, for a sine about
// a fifth), which clears hiss and keeps the tone's every crossing.
constexpr double kThresholdOfLevel = 1.0 / 3.0;
// The leader frames looked at for that level: the last ones before the sync.
constexpr std::int32_t kLevelFrames = 65536;
// Without a leader found, the level of the signal from the load's start on: frames of
// this magnitude or less count as silence.
constexpr double kLevelSeconds = 1.0;
constexpr std::int32_t kSilentMagnitude = 327;  // 1 % of full scale
// The minimum pulse an attempt sets: this fraction of the 0 bit's period.
constexpr double kMinPulseOfZero = 0.3;
// An attempt reads the same block, or one before it, when its sync lies at most this
// long behind the window's sync (a few leader periods at every speed).
constexpr double kSameSyncSeconds = 0.004;
// Where the window's settings found no block, the attempts look from this many chunks
// before a stretch of tone to as many behind it.
constexpr std::int32_t kToneMarginChunks = 2;

struct SavedRead {
  std::int32_t currentSample = 0;
  PeriodDetectorState detector;
  bool shortHeader = false;
  PeriodSet autoPeriods;
  std::int32_t blocksFailed = 0;
  std::int32_t first = 0, last = 0;
  BlockRead block;
  std::vector<PassedBlock> passed;

  static SavedRead Of(const DecoderSession& s, std::int32_t first, std::int32_t last) {
    return {s.CurrentSample, s.PeriodDetector, s.ShortHeader, s.AutoPeriods, s.RunBlocksFailed,
            first, last, s.Block, s.PassedBlocks};
  }
  void Restore(DecoderSession& s, std::int32_t& first, std::int32_t& last) const {
    s.CurrentSample = currentSample;
    s.PeriodDetector = detector;
    s.ShortHeader = shortHeader;
    s.AutoPeriods = autoPeriods;
    s.RunBlocksFailed = blocksFailed;
    s.Block = block;
    s.PassedBlocks = passed;
    first = this->first;
    last = this->last;
  }
};

// Holds the decoding messages, keeps the evidence of the bits' margins and ends the
// leader search at `searchLimit` while a read of the rescue goes on; all of it ends with
// the read, however it ends.
struct ReadScope {
  DecoderSession& s;
  ReadScope(DecoderSession& session, std::int32_t searchLimit) : s(session) {
    s.HoldMessages = true;
    s.HeldMessages.clear();
    s.TrackBitMargin = true;
    s.SearchLimit = searchLimit;
  }
  ~ReadScope() {
    s.HoldMessages = false;
    s.TrackBitMargin = false;
    s.SearchLimit = INT32_MAX;
  }
};

// The decoded signal of a frame as the raw recording has it: the channel the settings
// read, or the mean of the first two.
std::int32_t RawSample(DecoderSession& s, const DecodingSettings& settings, std::int32_t frame) {
  if (settings.ReadsChannelMean(s.Rec.Header.Channels))
    return ChannelMean(ChannelSample(s.Rec, frame, 0), ChannelSample(s.Rec, frame, 1));
  return ChannelSample(s.Rec, frame, settings.ChannelIndex(s.Rec.Header.Channels));
}

// Mean magnitude of the decoded signal over frames [first, end), counting only frames
// louder than `floor`; 0 for none.
double MeanLevel(DecoderSession& s, const DecodingSettings& settings, std::int32_t first, std::int32_t end,
                 std::int32_t floor = -1) {
  double sum = 0.0;
  std::int64_t count = 0;
  for (std::int32_t f = std::max(0, first); f < end; ++f) {
    const std::int32_t v = std::abs(RawSample(s, settings, f));
    if (v <= floor) continue;
    sum += v;
    ++count;
  }
  return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// The same over the periods measured from position `from` to position `to` (positions as
// CurrentSample has them: the frame behind the crossing that ended a period, so the
// periods' frames are [from - 1, to - 1)).
double PeriodsLevel(DecoderSession& s, const DecodingSettings& settings, std::int32_t from, std::int32_t to) {
  return MeanLevel(s, settings, from - 1, to - 1);
}

// The level of the last block's leader tone, its last frames before the sync.
double LeaderLevel(DecoderSession& s, const DecodingSettings& settings) {
  return MeanLevel(s, settings, std::max(s.Block.leaderFrame, s.Block.syncFrame - kLevelFrames), s.Block.syncFrame);
}

RescueContext ContextOf(DecoderSession& s, WindowOps& w, const DecodingSettings& base, const SavedRead& start,
                        bool blockFound) {
  RescueContext c;
  c.stereo = s.Rec.Header.Channels >= 2;
  double level;
  if (blockFound) {
    level = LeaderLevel(s, base);
  } else {
    const std::int64_t to = std::min<std::int64_t>(
        s.Rec.SampleCount, std::int64_t{start.currentSample} + static_cast<std::int64_t>(kLevelSeconds * s.Rec.Header.SampleRate));
    level = MeanLevel(s, base, start.currentSample, static_cast<std::int32_t>(to), kSilentMagnitude);
  }
  c.threshold = static_cast<std::int32_t>(std::lround(level * kThresholdOfLevel));
  // The 0 period of the timing the window's settings used (at speed A: their last
  // calibration, none before the first). The pulse is the whole frames within the fraction,
  // a whole frame right on it included: 0.3 of a 0 period of 10 frames measured at speed A
  // comes out a hair short of 3 frames in binary, as the windows' ends do.
  try {
    const double zero = SelectPeriodSet(s, w).Zero;
    c.minPulse = static_cast<std::int32_t>((zero * kMinPulseOfZero + windows::kEndSlack) * s.Rec.Header.SampleRate);
  } catch (const ActionError&) {
    c.minPulse = 0;
  }
  return c;
}

// A period is as loud as the block when its mean magnitude reaches this fraction of the
// leader's: a bit of the block measures 0.8 to 0.9 of it under heavy hiss, the hiss of a
// gap behind a block about half.
constexpr double kBitLevelOfLeader = 0.65;

// A leader tone right behind a block, the next block's where no gap parts them, is no bit
// of this one, though in the long layout its period is a 1 bit's: so many of its periods
// in a row tell it from bits that a gap follows.
constexpr int kLeaderBehindPeriods = 16;

// A block read whole, with the walk just behind its check byte: its last bit is as loud
// as its leader. Had a period been lost inside the block, the bits would have shifted by
// one and the last been taken from the gap behind it, and the check sum passes that about
// every other time.
bool LastBitIsLoud(DecoderSession& s, WindowOps& w) {
  const DecodingSettings settings = DecodingSettings::Current(s.Settings, w);
  const double leader = LeaderLevel(s, settings);
  return leader > 0.0 && PeriodsLevel(s, settings, s.Block.lastBitFrom, s.CurrentSample) >= kBitLevelOfLeader * leader;
}

// What follows a block read whole: the bits behind its check byte, each a whole cycle of
// a bit's length with both its halves as loud as the leader, before rest, a quiet or
// longer period, a leader tone or the end of what can be read. A lone half-wave, as a
// recorder may leave behind a block, is none. Had a period been split inside the block,
// its real last bit would be one of them. The walk is left where it was, and so are the
// filters of the conditioning, so that whatever is read next decides as it would have
// without this look.
int BitsBehind(DecoderSession& s, WindowOps& w) {
  const DecodingSettings settings = DecodingSettings::Current(s.Settings, w);
  const PeriodSet set = SelectPeriodSet(s, w);
  const std::int32_t at = s.CurrentSample;
  const PeriodDetectorState detector = s.PeriodDetector;
  // The look goes as far as the bits it counts and the leader periods that tell a leader
  // tone; a period that runs on beyond is no bit.
  const double rate = s.Rec.Header.SampleRate;
  const double longest = std::max({set.Leader, set.One, set.Zero}) + windows::kTolerance + windows::kBitTolerance * set.Zero;
  const double reach = (TapeTrailer::kMaxBits + kLeaderBehindPeriods + 1) * longest * rate;
  const auto end = static_cast<std::int32_t>(std::min<double>(s.Rec.SampleCount, at + reach + 1.0));
  // The conditioned frames the look makes are the ones a later walk would make; but a
  // walk that does not go on from where the last one stopped, or that finds its frames no
  // longer held, starts the filters afresh. So where the look would make frames past
  // those held, the filters are kept as they are and put back.
  ConditionerState& c = s.Conditioner;
  const std::int32_t walkEnd = c.WalkEnd();
  const auto kept = c.Started() && end - 1 > c.Last() ? std::make_unique<ConditionerState>(c) : nullptr;
  const auto putBack = [&] {
    s.CurrentSample = at;
    s.PeriodDetector = detector;
    if (kept) c = *kept;
    else c.SetWalkEnd(walkEnd);
  };
  int bits = 0;
  try {
    PeriodMeter meter(s, w, end);
    double loud = -1.0;  // read once a bit is there: behind most blocks lies a gap
    int leaderRun = 0, bitsBeforeRun = 0;
    for (int periods = 0; periods < TapeTrailer::kMaxBits + kLeaderBehindPeriods; ++periods) {
      const std::int32_t from = s.CurrentSample;
      const std::int32_t lastCrossing = s.PeriodDetector.LastCrossing;
      double half = -1.0;  // written at the crossing between the halves, by the crossing methods
      std::uint8_t more = 1;
      const double period = meter.Next(half, more);
      // A bit behind the block is a bit as the attempts' bits are: well inside its window.
      // A leader's or a closing cycle's period that wear moves to a window's edge is none.
      const windows::Bit bit = windows::JudgeBit(period, set);
      if (more == 0 || bit == windows::Bit::Neither || !windows::WithinMargin(period, bit, set)) break;
      if (loud < 0.0) loud = kBitLevelOfLeader * LeaderLevel(s, settings);
      const std::int32_t after = s.CurrentSample;
      const std::int64_t mid = half > 0.0 ? std::int64_t{lastCrossing} + std::llround(half * rate / 2.0) + 1 : -1;
      const bool isLoud = mid > from && mid < after
                              ? PeriodsLevel(s, settings, from, static_cast<std::int32_t>(mid)) >= loud &&
                                    PeriodsLevel(s, settings, static_cast<std::int32_t>(mid), after) >= loud
                              : PeriodsLevel(s, settings, from, after) >= loud;
      if (!isLoud) break;
      if (windows::InLeaderWindow(period, set.Leader)) {
        if (leaderRun++ == 0) bitsBeforeRun = bits;
        if (leaderRun == kLeaderBehindPeriods) {
          bits = bitsBeforeRun;
          break;
        }
      } else {
        leaderRun = 0;
      }
      if (++bits >= TapeTrailer::kMaxBits && leaderRun == 0) break;
    }
  } catch (const ReaderFault&) {
    // the read that goes on from here meets the fault where it lies
  } catch (...) {
    putBack();
    throw;
  }
  putBack();
  return std::min(bits, TapeTrailer::kMaxBits);
}

// Another channel, or the mean of two, reads the window's tape only where it carries the
// same: where the window's channel holds no tone over the block's leader (a dead channel,
// hiss alone) or is silent over its bits (a dropout), or where the two channels move together over the block's bits, a little
// apart in time as a head's azimuth leaves them: the best of their correlations within a
// few frames of each other, each channel's mean taken off, reaches kSameTapeCorrelation.
// Two tapes' bits go their own ways and come out near 0; a channel under hiss as loud as
// the signal still makes 0.7.
constexpr double kSameTapeCorrelation = 0.5;
constexpr std::int32_t kSameTapeLagFrames = 4;
constexpr std::int32_t kSameTapeFrames = 32768;  // of the block's bits looked at, at most

bool ChannelsCarryTheSameTape(DecoderSession& s, const DecodingSettings& base, std::int32_t leader, std::int32_t from,
                              std::int32_t to) {
  const int channels = s.Rec.Header.Channels;
  if (channels < 2) return true;
  // The window's channel (each of the two, where it reads their mean) without a tone of
  // its own where the block's leader lies.
  const std::vector<int> own = base.ReadsChannelMean(channels) ? std::vector<int>{0, channels - 1}
                                                               : std::vector<int>{base.ChannelIndex(channels)};
  for (int c : own)
    if (!NextToneStretch(s, std::max(leader, from - kLevelFrames), from, c)) return true;
  from = std::max(0, from);
  to = std::min({to, s.Rec.SampleCount, from + kSameTapeFrames});
  const std::int32_t n = to - from - 2 * kSameTapeLagFrames;
  if (n <= 16) return false;
  // Silent over the bits: the window's channel lost them, as a dropout does.
  if (!base.ReadsChannelMean(channels) && MeanLevel(s, base, from, to) <= kSilentMagnitude) return true;
  std::vector<double> a(static_cast<std::size_t>(to - from)), b(a.size());
  double meanA = 0.0, meanB = 0.0;
  for (std::int32_t f = from; f < to; ++f) {
    a[static_cast<std::size_t>(f - from)] = ChannelSample(s.Rec, f, 0);
    b[static_cast<std::size_t>(f - from)] = ChannelSample(s.Rec, f, s.Rec.Header.Channels - 1);
    meanA += a[static_cast<std::size_t>(f - from)];
    meanB += b[static_cast<std::size_t>(f - from)];
  }
  meanA /= static_cast<double>(a.size());
  meanB /= static_cast<double>(b.size());
  for (double& v : a) v -= meanA;
  for (double& v : b) v -= meanB;
  double best = -1.0;
  for (std::int32_t lag = -kSameTapeLagFrames; lag <= kSameTapeLagFrames; ++lag) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (std::int32_t i = kSameTapeLagFrames; i < kSameTapeLagFrames + n; ++i) {
      const double x = a[static_cast<std::size_t>(i)], y = b[static_cast<std::size_t>(i + lag)];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    if (aa > 0.0 && bb > 0.0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best >= kSameTapeCorrelation;
}

// True when every channel of frames [from, to) stays within the magnitude of silence.
// A window of the reader at a time, every sample of it: the walk to the end of a tape
// crosses a long tail, and this look must cost little beside it.
bool Silent(DecoderSession& s, std::int32_t from, std::int32_t to) {
  const WavWindow& win = s.Rec.Window;
  const std::int32_t channels = s.Rec.Header.Channels;
  for (std::int32_t f = from; f < to;) {
    if (f < win.WindowFirst || f > win.WindowLast) LoadWindowOrFail(s.Rec, f);
    const std::int32_t end = std::min(to, win.WindowLast + 1);
    const std::int16_t* sample = win.WindowBuffer.data() + static_cast<std::ptrdiff_t>(f - win.WindowFirst) * channels;
    const std::int16_t* last = sample + static_cast<std::ptrdiff_t>(end - f) * channels;
    // A run of samples at a time without a branch for each, which the compiler makes
    // into vector instructions.
    constexpr std::ptrdiff_t kRun = 256;
    for (; last - sample >= kRun; sample += kRun) {
      int loud = 0;
      for (std::ptrdiff_t i = 0; i < kRun; ++i) loud |= (sample[i] > kSilentMagnitude) | (sample[i] < -kSilentMagnitude);
      if (loud) return false;
    }
    for (; sample < last; ++sample)
      if (*sample > kSilentMagnitude || *sample < -kSilentMagnitude) return false;
    f = end;
  }
  return true;
}

void Replay(DecoderSession& s, WindowOps& w, const std::vector<std::string>& messages) {
  for (const std::string& m : messages) Report(s, w, m);
}

}  // namespace

std::vector<SettingsChange> RescueAttempts(const DecodingSettings& base, const RescueContext& context) {
  std::vector<SettingsChange> out;
  const auto add = [&](SettingsChange c) {
    if (std::find(out.begin(), out.end(), c) == out.end() && c != SettingsChange{}) out.push_back(c);
  };
  const bool crossing = base.Method() != PeriodMethod::Maxima;
  const PeriodMethod otherEdge = base.Method() == PeriodMethod::Rising ? PeriodMethod::Falling : PeriodMethod::Rising;
  const bool anyStep = base.DcBlocker() || base.NoiseFilter() || base.Hysteresis();
  const bool allSteps = base.DcBlocker() && base.NoiseFilter() && base.Hysteresis();
  const bool threshold = context.threshold > 0;

  SettingsChange edge;
  if (crossing) edge.method = otherEdge;
  SettingsChange allOn;
  allOn.dcBlocker = true;
  allOn.noiseFilter = true;
  allOn.hysteresis = true;
  if (threshold) allOn.threshold = context.threshold;
  // Drop what repeats the window's own settings, so the description names only changes.
  const auto trimmed = [&](SettingsChange c) {
    if (c.dcBlocker == base.DcBlocker()) c.dcBlocker.reset();
    if (c.noiseFilter == base.NoiseFilter()) c.noiseFilter.reset();
    if (c.hysteresis == base.Hysteresis()) c.hysteresis.reset();
    if (c.halfRepair == base.HalfPeriodRepair()) c.halfRepair.reset();
    if (c.twoRepair == base.TwoPeriodRepair()) c.twoRepair.reset();
    if (c.method == base.Method()) c.method.reset();
    if (!c.hysteresis.value_or(base.Hysteresis())) c.threshold.reset();
    return c;
  };
  const auto with = [&](SettingsChange a, const SettingsChange& b) {
    if (b.method) a.method = b.method;
    if (b.channel) a.channel = b.channel;
    if (b.speed) a.speed = b.speed;
    if (b.halfRepair) a.halfRepair = b.halfRepair;
    if (b.twoRepair) a.twoRepair = b.twoRepair;
    if (b.minPulse) a.minPulse = b.minPulse;
    if (b.dcBlocker) a.dcBlocker = b.dcBlocker;
    if (b.noiseFilter) a.noiseFilter = b.noiseFilter;
    if (b.hysteresis) a.hysteresis = b.hysteresis;
    if (b.threshold) a.threshold = b.threshold;
    return trimmed(a);
  };

  // What reads the same samples differently: the other edge, the other channel or both.
  if (crossing) add(edge);
  if (context.stereo) {
    SettingsChange other, both;
    other.channel = base.FirstChannel() ? ChannelChoice::Last : ChannelChoice::First;
    both.channel = ChannelChoice::Both;
    add(other);
    if (!anyStep) add(both);
    if (crossing) add(with(other, edge));
  }
  // The block's own speed.
  SettingsChange autoSpeed;
  if (!base.SpeedIsAuto()) {
    autoSpeed.speed = "A";
    add(autoSpeed);
  }
  // Each conditioning step switched, then all on and all off.
  SettingsChange step;
  step.dcBlocker = !base.DcBlocker();
  add(trimmed(step));
  step = {};
  step.noiseFilter = !base.NoiseFilter();
  add(trimmed(step));
  step = {};
  step.hysteresis = !base.Hysteresis();
  if (threshold) step.threshold = context.threshold;
  add(trimmed(step));
  if (base.Hysteresis() && threshold) {
    step = {};
    step.threshold = context.threshold;
    add(step);
  }
  if (!allSteps) add(trimmed(allOn));
  if (anyStep) {
    SettingsChange allOff;
    allOff.dcBlocker = false;
    allOff.noiseFilter = false;
    allOff.hysteresis = false;
    add(trimmed(allOff));
  }
  if (crossing) add(with(edge, allOn));
  // Short pulses ignored.
  if (context.minPulse > 0) {
    SettingsChange pulse;
    pulse.minPulse = context.minPulse;
    add(pulse);
    if (crossing) add(with(edge, pulse));
    add(with(allOn, pulse));
  }
  // The repairs, which change what a bit is: stronger than anything above.
  SettingsChange half, two, both;
  half.halfRepair = true;
  two.twoRepair = true;
  both.halfRepair = true;
  both.twoRepair = true;
  add(trimmed(half));
  add(trimmed(two));
  add(trimmed(both));
  if (crossing) add(with(edge, both));
  add(with(allOn, both));
  // Another method altogether.
  if (crossing) {
    SettingsChange maxima;
    maxima.method = PeriodMethod::Maxima;
    add(maxima);
  }
  if (!base.SpeedIsAuto()) {
    if (crossing) add(with(autoSpeed, edge));
    add(with(autoSpeed, allOn));
  }
  // Last, the other channel of a stereo recording with each of the above: a worn tape
  // may need a change on the channel that is not its worse one.
  if (context.stereo) {
    SettingsChange other;
    other.channel = base.FirstChannel() ? ChannelChoice::Last : ChannelChoice::First;
    const std::vector<SettingsChange> onThisChannel = out;
    for (const SettingsChange& c : onThisChannel)
      if (!c.channel) add(with(c, other));
  }
  return out;
}

namespace {

// Every bit of the last read but the last kept within windows::kBitMargin of its window's
// centre: the last ends on whatever follows the block, hiss perhaps, so its length may
// stray; the check sum and its level stand for its value.
bool KeptMargins(const DecoderSession& s) {
  const BlockRead& b = s.Block;
  return b.marginBreaks == 0 || (b.marginBreaks == 1 && b.marginBreakFrame == s.CurrentSample);
}

// The bytes a read got of its block, from the first it reads.
std::vector<std::uint8_t> BytesRead(const DecoderSession& s, std::span<const std::uint8_t> bytes, std::int32_t first) {
  const auto from = static_cast<std::size_t>(std::max(0, first));
  const auto n = std::min<std::size_t>(bytes.size() - std::min(bytes.size(), from),
                                       static_cast<std::size_t>(std::max<std::int64_t>(0, s.Block.bytesRead)));
  return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

// How many leading bytes the reads of one block agree on: a byte counts when every read
// that got that far has it alike, and the window's own read or at least two reads got
// there (a byte only one attempt read is a guess, not a read).
std::size_t AgreedPrefix(const std::vector<std::uint8_t>* window, const std::vector<std::vector<std::uint8_t>>& attempts) {
  for (std::size_t i = 0;; ++i) {
    int readers = 0;
    std::optional<std::uint8_t> value;
    bool alike = true;
    const auto look = [&](const std::vector<std::uint8_t>& r) {
      if (r.size() <= i) return;
      ++readers;
      if (value && *value != r[i]) alike = false;
      value = r[i];
    };
    if (window) look(*window);
    for (const auto& r : attempts) look(r);
    const bool windowThere = window && window->size() > i;
    if (readers == 0 || !alike || (!windowThere && readers < 2)) return i;
  }
}

}  // namespace

void ReadBlock(DecoderSession& s, WindowOps& w, std::int32_t& First, std::int32_t& Last, std::int32_t Kind,
               std::uint8_t& ReadOk) {
  s.KeptAttempt.reset();
  s.RescueRejections.clear();
  if (!w.Checked(Control::CheckBox4)) {
    Nacti_blok(s, w, First, Last, Kind, ReadOk);
    return;
  }
  const SavedRead start = SavedRead::Of(s, First, Last);
  std::vector<std::string> windowMessages;
  try {
    ReadScope scope(s, INT32_MAX);
    Nacti_blok(s, w, First, Last, Kind, ReadOk);
    windowMessages = std::move(s.HeldMessages);
  } catch (...) {
    // An error ends the load as it would without the rescue, after what it had said.
    Replay(s, w, std::exchange(s.HeldMessages, {}));
    throw;
  }

  const bool header = Kind == kHeaderBlock;
  // The data block of a program in an automatic run whose header a rescue read, or whose
  // header stood though suspect.
  const bool programRescued = !header && s.RunProgramInProgress && s.RunProgramRescued;
  const bool behindSuspect = !header && s.RunProgramInProgress && s.RunProgramSuspect;
  const std::span<std::uint8_t> bytes =
      header ? std::span<std::uint8_t>(s.HeaderBytes) : std::span<std::uint8_t>(s.DataBytes);
  // A read as it stands, its bytes with it.
  struct Kept {
    SavedRead read;
    std::vector<std::uint8_t> bytes;
  };
  const auto snapshot = [&] {
    const std::size_t n = header ? bytes.size()
                                 : std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(std::max(0, Last)) + 1);
    return Kept{SavedRead::Of(s, First, Last),
                std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n))};
  };

  // A block the window's settings read and that checks out is kept, whatever the rescue
  // makes of it: it is what the rescue off saves. What follows it may make it suspect;
  // then the attempts read it too, and one that holds on all the rescue's evidence
  // confirms it or, reading other bytes, replaces it.
  std::optional<Kept> suspect;
  std::unique_ptr<ConditionerState> suspectConditioner;
  std::string suspectWhy;
  std::function<void()> learnStanding = [] {};
  if (ReadOk == 1) {
    const bool wellRead = KeptMargins(s);
    const int behind = BitsBehind(s, w);
    const PeriodMethod method = DecodingSettings::Current(s.Settings, w).Method();
    const bool ends = s.Trailer.Ends(method, behind, wellRead);
    if (ends) {
      if (wellRead) s.Trailer.Learn(method, behind);
      Replay(s, w, windowMessages);
      return;
    }
    // A count the tape has not shown is learned once the block stands: its own attempts
    // must not find it taught by the read they judge.
    if (wellRead) learnStanding = [&s, method, behind] { s.Trailer.Learn(method, behind); };
    suspectWhy = kSuspectBitsText + DecimalText(behind) + kSuspectBitsEnd + DecimalText(s.CurrentSample);
    suspect = snapshot();
    suspectConditioner = std::make_unique<ConditionerState>(s.Conditioner);
  }

  // When no attempt holds up, what is kept is the read that read the most bytes of a block
  // it found, the window's own before an attempt's that read no more: a read that walked
  // past a block to the end of the recording must not lose what follows it.
  Kept kept = snapshot();
  std::optional<SettingsChange> keptChange;  // none: the window's own read
  const std::int32_t windowFailedAt = s.CurrentSample;
  // Where the window's read failed on the block it found (a suspect read did not).
  const std::int32_t windowErrorAt = s.Block.found ? s.Block.errorFrame : -1;
  const bool blockFound = s.Block.found;
  std::int64_t keptBytes = blockFound ? s.Block.bytesRead : -1;  // -1: no read found a block
  // The reads of the block, for the bytes a damaged program keeps.
  const std::optional<std::vector<std::uint8_t>> windowBytes =
      blockFound ? std::optional(BytesRead(s, bytes, First)) : std::nullopt;
  std::vector<std::vector<std::uint8_t>> attemptBytes;
  // The suspect read back as the window's settings left it, their messages said.
  const auto putBackSuspect = [&] {
    suspect->read.Restore(s, First, Last);
    std::copy(suspect->bytes.begin(), suspect->bytes.end(), bytes.begin());
    s.Conditioner = *suspectConditioner;
    learnStanding();
    Replay(s, w, windowMessages);
  };
  // The block's read fails where the program rests on a rescue and the block does not
  // hold up to it: one failed block, and why.
  const auto refuseBlock = [&](const std::string& why) {
    s.Block.status = BlockStatus::Refused;
    s.Block.errorFrame = s.CurrentSample;
    s.RunBlocksFailed = start.blocksFailed + 1;
    Report(s, w, why);
    ReadOk = 0;
  };

  const DecodingSettings base = DecodingSettings::Current(s.Settings, w);
  const RescueContext context = ContextOf(s, w, base, start, blockFound);
  // An attempt may find a block the window's settings walked past, not one behind theirs:
  // that one a later load reads. Where they found none, the first block an attempt finds
  // bounds the others the same way, and the attempts look only where a leader can lie:
  // each stretch of their walk that holds a tone, in turn, from a little before it to a
  // little behind, until one finds a block there. Over silence or hiss alone no setting
  // finds a block, and every attempt would otherwise walk all of it, at every load.
  const std::int64_t rate = s.Rec.Header.SampleRate;
  const auto sameSync = static_cast<std::int64_t>(kSameSyncSeconds * static_cast<double>(rate));
  std::int64_t syncLimit = blockFound ? std::int64_t{s.Block.syncFrame} + sameSync : INT64_MAX;
  // Where data should be, another program's block was found: this program's can only lie
  // before it.
  if (blockFound && s.Block.status == BlockStatus::Foreign) syncLimit = s.Block.leaderFrame;
  const bool nothingThere = !blockFound && Silent(s, start.currentSample, windowFailedAt);
  // The next stretch the attempts look at, from `from` on; none when none is left.
  const auto nextPass = [&](std::int32_t from) -> std::optional<FrameRange> {
    if (nothingThere) return std::nullopt;
    if (blockFound)
      return from == start.currentSample
                 ? std::optional(FrameRange{from, static_cast<std::int32_t>(std::min<std::int64_t>(syncLimit, INT32_MAX))})
                 : std::nullopt;
    const std::optional<FrameRange> tone = NextToneStretch(s, from, windowFailedAt);
    if (!tone) return std::nullopt;
    return FrameRange{std::max(from, tone->from - kToneMarginChunks * kToneChunkFrames),
                      std::min(windowFailedAt, tone->to + kToneMarginChunks * kToneChunkFrames)};
  };
  std::vector<SettingsChange> attempts = RescueAttempts(base, context);
  // What read the tape's blocks before is likely to read this one.
  if (s.LastRescueChange) {
    const auto it = std::find(attempts.begin(), attempts.end(), *s.LastRescueChange);
    if (it != attempts.end()) std::rotate(attempts.begin(), it, it + 1);
  }

  std::map<std::string, int> refused;
  std::vector<std::string> refusedOrder;
  const auto refuse = [&](const char* check) {
    if (refused[check]++ == 0) refusedOrder.emplace_back(check);
  };

  for (std::optional<FrameRange> next = nextPass(start.currentSample); next; next = nextPass(next->to)) {
    const FrameRange pass = *next;
    for (const SettingsChange& change : attempts) {
      // The repairs act on the bits alone: where no leader was found they change nothing.
      if (!blockFound && (change.halfRepair || change.twoRepair)) continue;
      const auto searchLimit = static_cast<std::int32_t>(std::min<std::int64_t>(syncLimit, pass.to));
      start.Restore(s, First, Last);
      s.CurrentSample = std::max(s.CurrentSample, pass.from);
      s.Conditioner.Restart();
      const std::uint64_t serial = ++s.OverlaySerial;
      SettingsOverlay overlay(w, change, serial);
      std::uint8_t ok = 0;
      // The rescue's checks, in the order they are asked; the first that fails names why
      // the attempt is refused. A read counts only on more evidence than its check sum,
      // since every attempt is another chance for a misread block to pass it.
      const char* failed = nullptr;
      int behind = 0;
      const PeriodMethod method = change.method.value_or(base.Method());
      try {
        ReadScope scope(s, searchLimit);
        Nacti_blok(s, overlay, First, Last, Kind, ok);
        const std::pair<const char*, std::function<bool()>> checks[] = {
            {kCheckRead, [&] { return ok == 1; }},
            {kCheckSync, [&] { return s.Block.syncFrame <= searchLimit; }},
            {kCheckMargins, [&] { return KeptMargins(s); }},
            {kCheckLastBit, [&] { return LastBitIsLoud(s, overlay); }},
            {kCheckEnd, [&] { return s.Trailer.Ends(method, behind = BitsBehind(s, overlay), true); }},
            {kCheckChannel,
             [&] { return !change.channel || ChannelsCarryTheSameTape(s, base, s.Block.leaderFrame, s.Block.syncFrame, s.CurrentSample); }},
        };
        for (const auto& [name, holds] : checks)
          if (!holds()) {
            failed = name;
            break;
          }
      } catch (const ActionError&) {
        continue;  // a setting this attempt made that the decoder refuses
      }
      if (failed) {
        refuse(failed);
        if (s.Block.found && s.Block.syncFrame <= searchLimit) {
          if (!blockFound) syncLimit = std::min(syncLimit, std::int64_t{s.Block.syncFrame} + sameSync);
          // A read on another tape's channel is no read of this block.
          if (failed != kCheckChannel) attemptBytes.push_back(BytesRead(s, bytes, First));
          if (!suspect && s.Block.bytesRead > keptBytes && failed != kCheckChannel) {
            kept = snapshot();
            keptChange = change;
            keptBytes = s.Block.bytesRead;
          }
        }
        continue;
      }
      s.Trailer.Learn(method, behind);
      if (suspect && BytesRead(s, bytes, First) == *windowBytes) {
        // Read alike on the rescue's evidence: the window's read stands, as it stood.
        putBackSuspect();
        ReadOk = 1;
        return;
      }
      s.RunBlocksFailed = start.blocksFailed;
      s.LastRescue = {true, start.currentSample, s.CurrentSample, change, serial, s.ShortHeader, s.AutoPeriods,
                      windowErrorAt};
      s.RunProgramRescued = true;
      s.Block.status = BlockStatus::Rescued;
      // In the report the window's own messages say what failed; a message box for each
      // would only alarm about a block that was read after all.
      if (s.ReportMode) Replay(s, w, windowMessages);
      if (suspect) Report(s, w, kSuspectText + suspectWhy + kSuspectReplacedText);
      Report(s, w, kRescuedText + DescribeChange(change));
      if (s.LastRescueChange != change) {
        s.LastRescueChange = change;
        if (s.ReportMode) Report(s, w, kRescueFirstText + DescribeChange(change));
      }
      if (behindSuspect) {
        refuseBlock(kBehindSuspectText);
        return;
      }
      ReadOk = 1;
      return;
    }
    // A block found bounds the search; without one, the next stretch of tone is looked at.
    if (syncLimit != INT64_MAX) break;
  }

  std::string rejections;
  for (const std::string& name : refusedOrder)
    rejections += (rejections.empty() ? "" : ", ") + name + " " + DecimalText(refused[name]);
  if (!rejections.empty()) s.RescueRejections = kRejectionsText + rejections;

  if (suspect) {
    // None read it on the rescue's evidence: it stands as the window's settings read it,
    // as with the rescue off, and says why it is suspect. But where the program rests on
    // a rescue already, the rescue off would have saved nothing of it: a block only as
    // good as its check sum does not count there.
    putBackSuspect();
    if (programRescued) {
      refuseBlock(kSuspectText + suspectWhy + kSuspectRefusedText);
      return;
    }
    s.Block.status = BlockStatus::Suspect;
    s.RunProgramSuspect = true;
    Report(s, w, kSuspectText + suspectWhy);
    ReadOk = 1;
    return;
  }

  kept.read.Restore(s, First, Last);
  s.KeptAttempt = keptChange;
  // A block found and not read is one failure, however many attempts it took.
  s.RunBlocksFailed = start.blocksFailed + (keptBytes >= 0 ? 1 : 0);
  std::copy(kept.bytes.begin(), kept.bytes.end(), bytes.begin());
  // A damaged program keeps only the bytes its reads agree on.
  if (keptBytes >= 0) {
    const std::size_t agreed = AgreedPrefix(windowBytes ? &*windowBytes : nullptr, attemptBytes);
    const auto reached = std::find_if(attemptBytes.begin(), attemptBytes.end(),
                                      [&](const auto& r) { return r.size() >= agreed; });
    const std::vector<std::uint8_t>* from = windowBytes && windowBytes->size() >= agreed ? &*windowBytes
                                            : reached != attemptBytes.end()            ? &*reached
                                                                                       : nullptr;
    if (from)
      std::copy(from->begin(), from->begin() + static_cast<std::ptrdiff_t>(agreed), bytes.begin() + std::max(0, First));
    s.Block.bytesRead = std::min<std::int64_t>(s.Block.bytesRead, static_cast<std::int64_t>(agreed));
  }
  s.Conditioner.Restart();
  Replay(s, w, windowMessages);
  ReadOk = 0;
}

}  // namespace vesko
