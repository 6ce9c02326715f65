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
#include "decoder/leader.h"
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
// The window's own read walks this far from the load's start in one go: a block lies
// closer behind the last on most tapes (a saver's gap, a pause between recordings), and
// where it finds none, the attempts take it further only as far as they need. Walking it
// costs a quarter of looking at it for tone.
constexpr double kWindowLookSeconds = 4.0;
// Where the window's settings found no block, the attempts look from this many chunks
// before a stretch of tone to as many behind it.
constexpr std::int32_t kToneMarginChunks = 2;

// Mean magnitude of the decoded signal over frames [first, end), counting only frames
// louder than `floor`; 0 for none.
double MeanLevel(Recording& r, const DecodingSettings& settings, std::int32_t first, std::int32_t end,
                 std::int32_t floor = -1) {
  double sum = 0.0;
  std::int64_t count = 0;
  for (std::int32_t f = std::max(0, first); f < end; ++f) {
    const std::int32_t v = std::abs(DecodedSample(r, settings, f));
    if (v <= floor) continue;
    sum += v;
    ++count;
  }
  return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// The same over the periods measured from position `from` to position `to` (positions as
// CurrentSample has them: the frame behind the crossing that ended a period, so the
// periods' frames are [from - 1, to - 1)).
double PeriodsLevel(Recording& r, const DecodingSettings& settings, std::int32_t from, std::int32_t to) {
  return MeanLevel(r, settings, from - 1, to - 1);
}

// The level of a block's leader tone, its last frames before the sync.
double LeaderLevel(Recording& r, const DecodingSettings& settings, const BlockRead& b) {
  return MeanLevel(r, settings, std::max(b.leaderFrame, b.syncFrame - kLevelFrames), b.syncFrame);
}

// What the attempts need of the block: the window's read of it (`window`, from `start`)
// and the decoder that made it, as it left it.
RescueContext ContextOf(const TapeDecoder& d, const DecodingSettings& base, std::int32_t start, const BlockResult& window) {
  Recording& r = d.Rec();
  RescueContext c;
  c.stereo = r.Header.Channels >= 2;
  double level;
  if (window.read.found) {
    level = LeaderLevel(r, base, window.read);
  } else {
    const std::int64_t to = std::min<std::int64_t>(
        r.SampleCount, std::int64_t{start} + static_cast<std::int64_t>(kLevelSeconds * r.Header.SampleRate));
    level = MeanLevel(r, base, start, static_cast<std::int32_t>(to), kSilentMagnitude);
  }
  c.threshold = static_cast<std::int32_t>(std::lround(level * kThresholdOfLevel));
  // The 0 period of the timing the window's settings used (at speed A: their last
  // calibration, none before the first). The pulse is the whole frames within the fraction,
  // a whole frame right on it included: 0.3 of a 0 period of 10 frames measured at speed A
  // comes out a hair short of 3 frames in binary, as the windows' ends do.
  try {
    const double zero = d.Timing(base).Zero;
    c.minPulse = static_cast<std::int32_t>((zero * kMinPulseOfZero + windows::kEndSlack) * r.Header.SampleRate);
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
bool LastBitIsLoud(Recording& r, const DecodingSettings& settings, const BlockResult& read) {
  const double leader = LeaderLevel(r, settings, read.read);
  return leader > 0.0 &&
         PeriodsLevel(r, settings, read.read.lastBitFrom, read.read.endFrame) >= kBitLevelOfLeader * leader;
}

// What follows a block read whole: the bits behind its check byte, each a whole cycle of
// a bit's length with both its halves as loud as the leader, before rest, a quiet or
// longer period, a leader tone or the end of what can be read. A lone half-wave, as a
// recorder may leave behind a block, is none. Had a period been split inside the block,
// its real last bit would be one of them. The decoder `s` stands behind the block `read`
// read with `settings`; the walk is left where it was, and so are the filters of the
// conditioning, so that whatever is read next decides as it would have without this look.
int BitsBehind(TapeDecoder& s, const DecodingSettings& settings, const BlockResult& read) {
  const PeriodSet set = s.Timing(settings);
  const std::int32_t at = s.CurrentSample;
  const PeriodDetectorState detector = s.PeriodDetector;
  // The look goes as far as the bits it counts and the leader periods that tell a leader
  // tone; a period that runs on beyond is no bit.
  Recording& rec = s.Rec();
  const double rate = rec.Header.SampleRate;
  const double longest = std::max({set.Leader, set.One, set.Zero}) + windows::kTolerance + windows::kBitTolerance * set.Zero;
  const double reach = (TapeTrailer::kMaxBits + kLeaderBehindPeriods + 1) * longest * rate;
  const auto end = static_cast<std::int32_t>(std::min<double>(rec.SampleCount, at + reach + 1.0));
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
    PeriodMeter meter(s, settings, end);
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
      if (loud < 0.0) loud = kBitLevelOfLeader * LeaderLevel(rec, settings, read.read);
      const std::int32_t after = s.CurrentSample;
      const std::int64_t mid = half > 0.0 ? std::int64_t{lastCrossing} + std::llround(half * rate / 2.0) + 1 : -1;
      const bool isLoud = mid > from && mid < after
                              ? PeriodsLevel(rec, settings, from, static_cast<std::int32_t>(mid)) >= loud &&
                                    PeriodsLevel(rec, settings, static_cast<std::int32_t>(mid), after) >= loud
                              : PeriodsLevel(rec, settings, from, after) >= loud;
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

bool ChannelsCarryTheSameTape(Recording& s, const DecodingSettings& base, std::int32_t leader, std::int32_t from,
                              std::int32_t to) {
  const int channels = s.Header.Channels;
  if (channels < 2) return true;
  // The window's channel (each of the two, where it reads their mean) without a tone of
  // its own where the block's leader lies.
  const std::vector<int> own = base.ReadsChannelMean(channels) ? std::vector<int>{0, channels - 1}
                                                               : std::vector<int>{base.ChannelIndex(channels)};
  for (int c : own)
    if (!NextToneStretch(s, std::max(leader, from - kLevelFrames), from, c)) return true;
  from = std::max(0, from);
  to = std::min({to, s.SampleCount, from + kSameTapeFrames});
  const std::int32_t n = to - from - 2 * kSameTapeLagFrames;
  if (n <= 16) return false;
  // Silent over the bits: the window's channel lost them, as a dropout does.
  if (!base.ReadsChannelMean(channels) && MeanLevel(s, base, from, to) <= kSilentMagnitude) return true;
  std::vector<double> a(static_cast<std::size_t>(to - from)), b(a.size());
  double meanA = 0.0, meanB = 0.0;
  for (std::int32_t f = from; f < to; ++f) {
    a[static_cast<std::size_t>(f - from)] = ChannelSample(s, f, 0);
    b[static_cast<std::size_t>(f - from)] = ChannelSample(s, f, s.Header.Channels - 1);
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
bool Silent(Recording& s, std::int32_t from, std::int32_t to) {
  const WavWindow& win = s.Window;
  const std::int32_t channels = s.Header.Channels;
  for (std::int32_t f = from; f < to;) {
    if (f < win.WindowFirst || f > win.WindowLast) LoadWindowOrFail(s, f);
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
    both.channel = ChannelChoice::Mean;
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
bool KeptMargins(const BlockResult& r) {
  const BlockRead& b = r.read;
  return b.marginBreaks == 0 || (b.marginBreaks == 1 && b.marginBreakFrame == b.endFrame);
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
  s.Rescue.KeptAttempt.reset();
  s.Rescue.RescueRejections.clear();
  const DecodingSettings base = DecodingSettings::Current(s.Settings, w);
  if (!base.Rescue()) {
    Nacti_blok(s, w, First, Last, Kind, ReadOk);
    return;
  }
  const bool header = Kind == kHeaderBlock;
  BlockRequest request = LoadRequest(s, header, First, Last);
  request.trackBits = true;
  const DecoderPosition start = s.Decoder.Position();
  Recording& rec = s.Rec;
  const std::int64_t rate = rec.Header.SampleRate;
  // The window's own read. Where it finds no block near the load's start, it walks on only
  // as far as the attempts need to know: up to each stretch they look at, and up to a
  // little behind a block one of them found. A block the window's settings would find only
  // further on lies behind the one found, and a later load reads it.
  HeldMessages windowMessages;
  PausedRead walk;
  BlockResult window;
  const auto walkWindowTo = [&](std::int64_t frame) {
    if (!walk.paused || s.Decoder.CurrentSample > frame) return;
    try {
      window = s.Decoder.ReadBlock(request, base, windowMessages, walk,
                                   static_cast<std::int32_t>(std::min<std::int64_t>(frame, INT32_MAX)));
    } catch (...) {
      // An error ends the load as it would without the rescue, after what it had said.
      Replay(s, w, windowMessages.lines);
      throw;
    }
  };
  walk.paused = true;  // not begun: walked as far as the first look asks
  walkWindowTo(std::int64_t{start.frame} + static_cast<std::int64_t>(kWindowLookSeconds * static_cast<double>(rate)));
  // A read taken: its block into the window's arrays and record, the window's messages said.
  const auto take = [&](const BlockResult& r) {
    TakeBlock(s, r, header, First, Last);
    ReadOk = r.ok ? 1 : 0;
  };
  // What the window's read said: where it is still on its way, that it found no block as
  // far as it walked.
  const auto windowSaid = [&] {
    if (!walk.paused) return windowMessages.lines;
    return std::vector<std::string>{kNoLeaderText + DecimalText(s.Decoder.CurrentSample), kNoBlockText};
  };

  // The data block of a program in an automatic run whose header a rescue read, or whose
  // header stood though suspect.
  const bool programRescued = !header && s.Run.ProgramInProgress && s.Run.ProgramRescued;
  const bool behindSuspect = !header && s.Run.ProgramInProgress && s.Run.ProgramSuspect;

  // A block the window's settings read and that checks out is kept, whatever the rescue
  // makes of it: it is what the rescue off saves. What follows it may make it suspect;
  // then the attempts read it too, and one that holds on all the rescue's evidence
  // confirms it or, reading other bytes, replaces it. The attempts read on a decoder of
  // their own, so the window's stands where its read left it.
  const PeriodMethod method = base.Method();
  bool suspect = false;
  std::string suspectWhy;
  std::function<void()> learnStanding = [] {};
  // The suspect read as the window's settings left it, their messages said.
  const auto standSuspect = [&] {
    learnStanding();
    Replay(s, w, windowMessages.lines);
    take(window);
  };
  // The block's read fails where the program rests on a rescue and the block does not
  // hold up to it: one failed block, and why.
  const auto refuseBlock = [&](const std::string& why) {
    s.Table.Block.status = BlockStatus::Refused;
    s.Table.Block.errorFrame = s.Decoder.CurrentSample;
    ++s.Run.BlocksFailed;
    Report(s, w, why);
    ReadOk = 0;
  };

  const auto sameSync = static_cast<std::int64_t>(kSameSyncSeconds * static_cast<double>(rate));
  std::vector<SettingsChange> attempts;
  // The attempts' decoder: the window's as it stood when the load began, its filters
  // started afresh for each read.
  std::unique_ptr<TapeDecoder> attempt;
  struct Kept {
    BlockResult read;
    DecoderPosition end;
    std::optional<SettingsChange> change;  // none: the window's own read
  };
  // The window's read found a block only once the attempts had it walk on: they look
  // again, as they do where it found one straight away.
  for (;;) {
    if (window.ok) {
      const bool wellRead = KeptMargins(window);
      const int behind = BitsBehind(s.Decoder, base, window);
      if (s.Rescue.Trailer.Ends(method, behind, wellRead)) {
        if (wellRead) s.Rescue.Trailer.Learn(method, behind);
        Replay(s, w, windowMessages.lines);
        take(window);
        return;
      }
      // A count the tape has not shown is learned once the block stands: its own attempts
      // must not find it taught by the read they judge.
      if (wellRead) learnStanding = [&s, method, behind] { s.Rescue.Trailer.Learn(method, behind); };
      suspect = true;
      suspectWhy = kSuspectBitsText + DecimalText(behind) + kSuspectBitsEnd + DecimalText(window.read.endFrame);
    }
    const bool blockFound = window.read.found;
    // When no attempt holds up, what is kept is the read that read the most bytes of a
    // block it found, the window's own before an attempt's that read no more: a read that
    // walked past a block to the end of the recording must not lose what follows it.
    Kept kept{window, s.Decoder.Position(), std::nullopt};
    std::int64_t keptBytes = blockFound ? window.read.bytesRead : -1;  // -1: no read found a block
    // Where the window's read failed on the block it found (a suspect read did not).
    const std::int32_t windowErrorAt = blockFound ? window.read.errorFrame : -1;
    // The attempts' reads of the block, for the bytes a damaged program keeps.
    std::vector<std::vector<std::uint8_t>> attemptBytes;
    // How far the attempts look: to where the window's read gave up, the recording's end
    // while it is still on its way.
    const std::int32_t lookEnd = walk.paused ? rec.SampleCount : s.Decoder.CurrentSample;

    const RescueContext context = ContextOf(s.Decoder, base, start.frame, window);
    // An attempt may find a block the window's settings walked past, not one behind
    // theirs: that one a later load reads. Where they found none, the first block an
    // attempt finds bounds the others the same way, and the attempts look only where a
    // leader can lie: each stretch of their walk that holds a tone, in turn, from a little
    // before it to a little behind, until one finds a block there. Over silence or hiss
    // alone no setting finds a block, and every attempt would otherwise walk all of it, at
    // every load.
    std::int64_t syncLimit = blockFound ? std::int64_t{window.read.syncFrame} + sameSync : INT64_MAX;
    // Where data should be, another program's block was found: this program's can only lie
    // before it.
    if (blockFound && window.read.status == BlockStatus::Foreign) syncLimit = window.read.leaderFrame;
    const bool nothingThere = !blockFound && Silent(rec, start.frame, lookEnd);
    // The window's read walked on and found a block: the attempts start over.
    bool windowFoundLate = false;
    // While the window's read is on its way, it walks on to `frame` first; true when it
    // found a block there.
    const auto windowFindsUpTo = [&](std::int64_t frame) {
      if (!walk.paused) return false;
      walkWindowTo(frame);
      return windowFoundLate = !walk.paused && window.read.found;
    };
    // The next stretch the attempts look at, from `from` on; none when none is left. While
    // the window's read is on its way, only what it walked is looked at for tone, and where
    // that holds none (or a stretch that runs on to where it stands), it walks on twice as
    // far first: where it finds a block on the way, the attempts need not look at all.
    std::int64_t walkStep = static_cast<std::int64_t>(kWindowLookSeconds * static_cast<double>(rate));
    const auto nextPass = [&](std::int32_t from) -> std::optional<FrameRange> {
      if (nothingThere) return std::nullopt;
      if (blockFound)
        return from == start.frame
                   ? std::optional(FrameRange{from, static_cast<std::int32_t>(std::min<std::int64_t>(syncLimit, INT32_MAX))})
                   : std::nullopt;
      for (;;) {
        const std::int32_t scanTo = walk.paused ? std::min(lookEnd, s.Decoder.CurrentSample) : lookEnd;
        const std::optional<FrameRange> tone = s.Rescue.Tones.Next(rec, from, scanTo);
        if (!walk.paused || (tone && tone->to < scanTo)) {
          if (!tone) return std::nullopt;
          return FrameRange{std::max(from, tone->from - kToneMarginChunks * kToneChunkFrames),
                            std::min(lookEnd, tone->to + kToneMarginChunks * kToneChunkFrames)};
        }
        walkStep *= 2;
        if (windowFindsUpTo(std::int64_t{s.Decoder.CurrentSample} + walkStep)) return std::nullopt;
      }
    };
    attempts = RescueAttempts(base, context);
    // What read the tape's blocks before is likely to read this one.
    if (s.Rescue.LastRescueChange) {
      const auto it = std::find(attempts.begin(), attempts.end(), *s.Rescue.LastRescueChange);
      if (it != attempts.end()) std::rotate(attempts.begin(), it, it + 1);
    }

    std::map<std::string, int> refused;
    std::vector<std::string> refusedOrder;
    const auto refuse = [&](const char* check) {
      if (refused[check]++ == 0) refusedOrder.emplace_back(check);
    };
    const auto attemptsDone = [&] {
      std::string rejections;
      for (const std::string& name : refusedOrder)
        rejections += (rejections.empty() ? "" : ", ") + name + " " + DecimalText(refused[name]);
      if (!rejections.empty()) s.Rescue.RescueRejections = kRejectionsText + rejections;
    };

    bool rescued = false;
    for (std::optional<FrameRange> next = nextPass(start.frame); next; next = nextPass(next->to)) {
      const FrameRange pass = *next;
      if (windowFindsUpTo(pass.to)) break;
      for (const SettingsChange& change : attempts) {
        // The repairs act on the bits alone: where no leader was found they change nothing.
        if (!blockFound && (change.halfRepair || change.twoRepair)) continue;
        if (!attempt) attempt = std::make_unique<TapeDecoder>(s.Decoder);
        TapeDecoder& d = *attempt;
        d.Seek(start);
        d.CurrentSample = std::max(d.CurrentSample, pass.from);
        ++s.Rescue.AttemptsMade;
        const DecodingSettings settings = base.With(change);
        BlockRequest asked = request;
        asked.searchLimit = static_cast<std::int32_t>(std::min<std::int64_t>(syncLimit, pass.to));
        // A data block behind a leader the window's read passed in front of the stretch is
        // no more this program's than where the window's read finds it.
        if (!header && pass.from > start.frame) asked.passedBefore = walk.paused ? walk.result.passed : window.passed;
        // The rescue's checks, in the order they are asked; the first that fails names why
        // the attempt is refused. A read counts only on more evidence than its check sum,
        // since every attempt is another chance for a misread block to pass it.
        const char* failed = nullptr;
        int behind = 0;
        const PeriodMethod attemptMethod = settings.Method();
        BlockResult r;
        try {
          HeldMessages unsaid;  // an attempt's messages are no read's
          r = d.ReadBlock(asked, settings, unsaid);
          const std::pair<const char*, std::function<bool()>> checks[] = {
              {kCheckRead, [&] { return r.ok; }},
              {kCheckSync, [&] { return r.read.syncFrame <= asked.searchLimit; }},
              {kCheckMargins, [&] { return KeptMargins(r); }},
              {kCheckLastBit, [&] { return LastBitIsLoud(rec, settings, r); }},
              {kCheckEnd, [&] { return s.Rescue.Trailer.Ends(attemptMethod, behind = BitsBehind(d, settings, r), true); }},
              {kCheckChannel,
               [&] { return !change.channel || ChannelsCarryTheSameTape(rec, base, r.read.leaderFrame, r.read.syncFrame, r.read.endFrame); }},
          };
          for (const auto& [name, holds] : checks)
            if (!holds()) {
              failed = name;
              break;
            }
        } catch (const ActionError&) {
          continue;  // a setting this attempt made that the decoder refuses
        }
        // A block found: the window's read must have walked as far, to know it found none
        // before it.
        if (r.read.found && r.read.syncFrame <= asked.searchLimit && windowFindsUpTo(std::int64_t{r.read.syncFrame} + sameSync))
          break;
        if (failed) {
          refuse(failed);
          if (r.read.found && r.read.syncFrame <= asked.searchLimit) {
            if (!blockFound) syncLimit = std::min(syncLimit, std::int64_t{r.read.syncFrame} + sameSync);
            // A read on another tape's channel is no read of this block.
            if (failed != kCheckChannel) attemptBytes.push_back(r.bytes);
            if (!suspect && r.read.bytesRead > keptBytes && failed != kCheckChannel) {
              keptBytes = r.read.bytesRead;
              kept = {std::move(r), d.Position(), change};
            }
          }
          continue;
        }
        s.Rescue.Trailer.Learn(attemptMethod, behind);
        if (suspect && r.bytes == window.bytes) {
          // Read alike on the rescue's evidence: the window's read stands, as it stood.
          standSuspect();
          return;
        }
        // The attempt's read stands, and the window's decoder goes on from where it left it.
        const std::vector<std::string> said = windowSaid();
        s.Decoder = d;
        s.Rescue.LastRescue = {true, start.frame, d.CurrentSample, change, d.ShortHeader, d.AutoPeriods, windowErrorAt};
        s.Run.ProgramRescued = true;
        r.read.status = BlockStatus::Rescued;
        // In the report the window's own messages say what failed; a message box for each
        // would only alarm about a block that was read after all.
        if (s.ReportMode) Replay(s, w, said);
        if (suspect) Report(s, w, kSuspectText + suspectWhy + kSuspectReplacedText);
        Report(s, w, kRescuedText + DescribeChange(change));
        if (s.Rescue.LastRescueChange != change) {
          s.Rescue.LastRescueChange = change;
          if (s.ReportMode) Report(s, w, kRescueFirstText + DescribeChange(change));
        }
        take(r);
        if (behindSuspect) refuseBlock(kBehindSuspectText);
        rescued = true;
        break;
      }
      if (rescued) return;
      if (windowFoundLate) break;
      // A block found bounds the search; without one, the next stretch of tone is looked at.
      if (syncLimit != INT64_MAX) break;
    }
    if (windowFoundLate) continue;
    // Nothing an attempt read counts. Where the window's read is still on its way, it goes
    // on to its end, as it would have gone: no block there is behind one an attempt found.
    if (walk.paused && syncLimit == INT64_MAX) {
      walkWindowTo(INT64_MAX);
      if (window.read.found) continue;
    }
    attemptsDone();

    if (suspect) {
      // None read it on the rescue's evidence: it stands as the window's settings read it,
      // as with the rescue off, and says why it is suspect. But where the program rests on
      // a rescue already, the rescue off would have saved nothing of it: a block only as
      // good as its check sum does not count there.
      standSuspect();
      if (programRescued) {
        refuseBlock(kSuspectText + suspectWhy + kSuspectRefusedText);
        return;
      }
      s.Table.Block.status = BlockStatus::Suspect;
      s.Run.ProgramSuspect = true;
      Report(s, w, kSuspectText + suspectWhy);
      return;
    }

    // The read that got furthest stands, its filters started afresh; a damaged program
    // keeps only the bytes its reads agree on.
    const std::vector<std::string> said = windowSaid();
    if (!kept.change) kept = {window, s.Decoder.Position(), std::nullopt};
    s.Decoder.Seek(kept.end);
    s.Rescue.KeptAttempt = kept.change;
    if (keptBytes >= 0) {
      const std::optional<std::vector<std::uint8_t>> windowBytes = blockFound ? std::optional(window.bytes) : std::nullopt;
      const std::size_t agreed = AgreedPrefix(windowBytes ? &*windowBytes : nullptr, attemptBytes);
      const auto reached = std::find_if(attemptBytes.begin(), attemptBytes.end(),
                                        [&](const auto& r) { return r.size() >= agreed; });
      const std::vector<std::uint8_t>* from = windowBytes && windowBytes->size() >= agreed ? &*windowBytes
                                              : reached != attemptBytes.end()            ? &*reached
                                                                                         : nullptr;
      kept.read.bytes = from ? std::vector<std::uint8_t>(from->begin(), from->begin() + static_cast<std::ptrdiff_t>(agreed))
                             : std::vector<std::uint8_t>{};
      kept.read.read.bytesRead = std::min<std::int64_t>(kept.read.read.bytesRead, static_cast<std::int64_t>(agreed));
    }
    // A read that a check refused is no read of the block, though its sum was right.
    kept.read.ok = false;
    const bool cut = !kept.change && blockFound && window.read.bytesRead > kept.read.read.bytesRead;
    Replay(s, w, said);
    // The block an attempt found where the data should be is another program's: said as
    // where the window's read finds it so.
    if (kept.change && kept.read.read.status == BlockStatus::Foreign) Report(s, w, kForeignDataText);
    take(kept.read);
    if (cut) s.Table.WindowBytes = window.bytes;
    return;
  }
}

}  // namespace vesko
