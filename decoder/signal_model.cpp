// The signal view's model: samples, summaries and period marks.
#include "decoder/signal_model.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "common/decoding_settings.h"
#include "decoder/period.h"
#include "decoder/period_meter.h"
#include "decoder/timing.h"
#include "decoder/windows.h"
#include "signal/conditioning.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {

using windows::kLeaderRun;
using windows::kTolerance;

// A lead-in is never longer than this, whatever a calibration made of the leader.
constexpr std::int32_t kMaxLeadIn = 2 * SignalModel::kMaxMarkedFrames;

// What a walk depends on besides the recording: every field and option of the window
// (by its count of changes, so that whatever setting period measurement reads is
// covered), and the main session's layout and calibration.
struct WalkKey {
  DecodingSettings settings;
  bool shortHeader = false;
  PeriodSet autoPeriods;
  bool operator==(const WalkKey&) const = default;
};

}  // namespace

// Gives only Zero, One or Neither. Leader and Sync depend on the periods around a period, so
// Periods assigns those itself and calls this for the rest.
PeriodKind JudgePeriod(double period, const PeriodSet& set) {
  switch (windows::JudgeBit(period, set)) {
    case windows::Bit::Zero: return PeriodKind::Zero;
    case windows::Bit::One: return PeriodKind::One;
    case windows::Bit::Neither: break;
  }
  return PeriodKind::Neither;
}

// One finished walk, which Periods reuses while the key is the same and the wanted frames lie
// within validFirst to validLast. The marks can reach beyond those two, as the walk covers a lead
// on both sides; they stand in frame order, which the binary search in Periods relies on.
struct SignalModel::Walked {
  bool valid = false;
  WalkKey key;
  std::int32_t validFirst = 0;  // the frames whose marks are settled
  std::int32_t validLast = -1;
  PeriodSet periods;
  bool uncalibrated = false;
  std::vector<PeriodMark> marks;
};

// Lowest and highest sample per block of kSummaryFrames, of the first and the last
// channel, gathered one window of the reader at a time.
struct SignalModel::Summary {
  // One flag per window of the reader. A block that straddles two windows has its true extremes
  // only once both are done.
  std::vector<bool> windowDone;
  std::vector<std::int16_t> min[2], max[2];  // [0]: first channel, [1]: last channel
};

// The samples read last, of one channel.
struct SignalModel::Kept {
  int channel = -2;  // none
  std::int32_t first = 0;
  std::vector<std::int16_t> samples;
};

SignalModel::SignalModel()
    : recording_(std::make_unique<Recording>()),
      decoder_(std::make_unique<TapeDecoder>(*recording_)),
      walked_(std::make_unique<Walked>()),
      summary_(std::make_unique<Summary>()),
      kept_(std::make_unique<Kept>()) {
  FillTimingTables(*decoder_);
}

// Defined here because the unique_ptr members need the complete types of Walked, Summary and Kept
// to destroy them.
SignalModel::~SignalModel() = default;

bool SignalModel::Open(const std::string& fileName) {
  Close();
  if (!OpenWavShared(*recording_, fileName)) return false;
  fileName_ = fileName;
  const std::int32_t windowSize = recording_->Window.WindowSize;
  const std::int32_t windows = windowSize > 0 ? (Frames() + windowSize - 1) / windowSize : 0;
  const std::size_t blocks = static_cast<std::size_t>((Frames() + kSummaryFrames - 1) / kSummaryFrames);
  summary_->windowDone.assign(static_cast<std::size_t>(windows), false);
  for (int k = 0; k < 2; ++k) {
    summary_->min[k].assign(blocks, std::numeric_limits<std::int16_t>::max());
    summary_->max[k].assign(blocks, std::numeric_limits<std::int16_t>::min());
  }
  return true;
}

void SignalModel::Close() {
  if (recording_->File.IsOpen()) CloseWav(*recording_);
  recording_->SampleCount = 0;
  fileName_.clear();
  *walked_ = Walked{};
  *summary_ = Summary{};
  *kept_ = Kept{};
}

bool SignalModel::IsOpen() const { return recording_->File.IsOpen(); }

std::int32_t SignalModel::Frames() const { return IsOpen() ? recording_->SampleCount : 0; }

std::int32_t SignalModel::SampleRate() const { return IsOpen() ? recording_->Header.SampleRate : 0; }

int SignalModel::Channels() const { return IsOpen() ? recording_->Header.Channels : 0; }

int SignalModel::DecodedChannel(const DecodingSettings& settings) const {
  if (!IsOpen()) return 0;
  return settings.ReadsChannelMean(Channels()) ? kMeanChannel : settings.ChannelIndex(Channels());
}

const BlockReading* ReadingOver(const DecoderSession& s, std::int32_t first, std::int32_t last) {
  const std::int64_t middle = (std::int64_t{first} + last) / 2;
  const BlockReading* reaching = nullptr;
  for (const BlockReading& r : s.Table.BlockReadings) {
    if (r.to < first || r.from > last) continue;
    if (r.from <= middle && middle <= r.to) return &r;
    if (!reaching) reaching = &r;
  }
  return reaching;
}

void SignalModel::Read(int channel, std::int32_t from, std::int32_t to, std::vector<std::int16_t>& out) {
  out.clear();
  out.reserve(static_cast<std::size_t>(to - from));
  Recording& r = *recording_;
  const WavWindow& win = r.Window;
  const std::size_t stride = r.Header.Channels;
  for (std::int32_t f = from; f < to;) {
    if (f < win.WindowFirst || f > win.WindowLast) LoadWindowOrFail(r, f);
    const std::int32_t end = std::min(to, win.WindowLast + 1);
    const std::int16_t* p = win.WindowBuffer.data() + static_cast<std::size_t>(f - win.WindowFirst) * stride +
                            static_cast<std::size_t>(std::max(channel, 0));
    if (channel == kMeanChannel)
      for (; f < end; ++f, p += stride) out.push_back(static_cast<std::int16_t>(ChannelMean(p[0], p[1])));
    else
      for (; f < end; ++f, p += stride) out.push_back(*p);
  }
}

void SignalModel::Samples(int channel, std::int32_t first, std::int32_t count,
                          std::vector<std::int16_t>& out) {
  out.clear();
  if (!IsOpen() || !ShowsChannel(channel)) return;
  const std::int32_t from = std::max(first, 0);
  const std::int32_t to = static_cast<std::int32_t>(
      std::min<std::int64_t>(std::int64_t{first} + std::max(count, 0), Frames()));
  if (to <= from) return;
  Kept& k = *kept_;
  const auto keptEnd = k.first + static_cast<std::int64_t>(k.samples.size());
  if (k.channel != channel || from < k.first || to > keptEnd) {
    const std::int32_t more = (to - from) / 2;
    const std::int32_t a = std::max(0, from - more);
    const std::int32_t b = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{to} + more, Frames()));
    Read(channel, a, b, k.samples);
    k.channel = channel;
    k.first = a;
  }
  out.assign(k.samples.begin() + (from - k.first), k.samples.begin() + (to - k.first));
}

bool SignalModel::ConditionedSamples(const MarkTiming& timing, const DecodingSettings& settings, std::int32_t first,
                                     std::int32_t count, std::vector<std::int16_t>& out) {
  out.clear();
  if (!IsOpen()) return false;
  TapeDecoder& d = *decoder_;
  d.ShortHeader = timing.shortHeader;
  d.AutoPeriods = timing.autoPeriods;
  std::optional<ConditioningOptions> options;
  try {
    options = d.Conditioning(settings);
  } catch (const ActionError&) {
    return false;
  }
  if (!options) return false;
  const std::int32_t from = std::max(first, 0);
  const std::int32_t to = static_cast<std::int32_t>(
      std::min<std::int64_t>(std::int64_t{first} + std::max(count, 0), Frames()));
  if (to <= from) return true;
  // A fifteenth of a second: many times the reach of every filter and of the level.
  const std::int32_t settle = SampleRate() / 15;
  std::int32_t f = std::max(0, from - settle);
  d.Conditioner.Restart();
  out.reserve(static_cast<std::size_t>(to - from));
  while (f < to) {
    ConditionerState& c = d.Conditioner;
    c.Hold(*recording_, *options, f);
    for (; f <= c.Last() && f < to; ++f)
      if (f >= from) out.push_back(c.Samples()[static_cast<std::size_t>(f - c.First())]);
  }
  return true;
}

void SignalModel::FillSummaryWindow(std::int32_t window) {
  Recording& r = *recording_;
  const WavWindow& win = r.Window;
  const std::int32_t start = window * win.WindowSize;
  if (start != win.WindowFirst) LoadWindowOrFail(r, start);
  const std::int32_t end = std::min(Frames(), win.WindowLast + 1);
  const std::size_t stride = r.Header.Channels;
  const int channels[2] = {0, Channels() - 1};
  for (std::int32_t f = start; f < end;) {
    const std::int32_t blockEnd = std::min(end, (f / kSummaryFrames + 1) * kSummaryFrames);
    const auto block = static_cast<std::size_t>(f / kSummaryFrames);
    for (int k = 0; k < 2; ++k) {
      const std::int16_t* p =
          win.WindowBuffer.data() + static_cast<std::size_t>(f - win.WindowFirst) * stride + channels[k];
      std::int16_t lo = summary_->min[k][block], hi = summary_->max[k][block];
      for (std::int32_t g = f; g < blockEnd; ++g, p += stride) {
        lo = std::min(lo, *p);
        hi = std::max(hi, *p);
      }
      summary_->min[k][block] = lo;
      summary_->max[k][block] = hi;
    }
    f = blockEnd;
  }
  summary_->windowDone[static_cast<std::size_t>(window)] = true;
}

bool SignalModel::Envelope(int channel, std::int32_t first, std::int32_t span, int columns,
                           std::vector<ColumnRange>& out, int windowBudget) {
  out.assign(static_cast<std::size_t>(std::max(columns, 0)), ColumnRange{});
  if (!IsOpen() || columns <= 0 || span <= 0 || !ShowsChannel(channel)) return true;
  const std::int32_t frames = Frames();
  // Frames [ColumnStart(c), ColumnStart(c + 1)) make column c; at least one frame each.
  const auto columnStart = [&](int c) {
    return static_cast<std::int32_t>(first + std::int64_t{c} * span / columns);
  };
  // The mean of a stereo recording's two channels from both their summaries: between the
  // means of their lowest and of their highest, which is what it is where they move
  // together.
  const bool mean = channel == kMeanChannel;
  const int summaryIndex = channel == 0 ? 0 : channel == Channels() - 1 ? 1 : mean && Channels() == 2 ? 0 : -1;
  const bool summarised = summaryIndex >= 0 && span / columns > 2 * kSummaryFrames;

  if (!summarised) {
    const std::int32_t from = std::max(first, 0);
    std::vector<std::int16_t> samples;
    Samples(channel, from, std::min(first + span, frames) - from, samples);
    for (int c = 0; c < columns; ++c) {
      const std::int32_t a = std::max(columnStart(c), from);
      const std::int32_t end = from + static_cast<std::int32_t>(samples.size());
      const std::int32_t b = std::min(std::max(columnStart(c + 1), columnStart(c) + 1), end);
      if (a >= b) continue;
      const auto lo = samples.begin() + (a - from), hi = samples.begin() + (b - from);
      const auto [mn, mx] = std::minmax_element(lo, hi);
      out[static_cast<std::size_t>(c)] = {*mn, *mx, true};
    }
    return true;
  }

  const std::int32_t windowSize = recording_->Window.WindowSize;
  const auto windowOf = [&](std::int32_t frame) { return frame / windowSize; };
  const auto blockEnd = [&](std::int32_t block) {  // the block's last frame
    return static_cast<std::int32_t>(std::min<std::int64_t>(frames, (std::int64_t{block} + 1) * kSummaryFrames) - 1);
  };
  bool complete = true;
  for (int c = 0; c < columns; ++c) {
    const std::int32_t a = std::max(columnStart(c), 0);
    const std::int32_t b = std::min(columnStart(c + 1), frames);
    if (a >= b) continue;
    // Whole blocks: the column may reach up to a block beyond its own frames, which no
    // pixel shows at this many frames per column.
    const std::int32_t b0 = a / kSummaryFrames, b1 = (b - 1) / kSummaryFrames;
    bool known = true;
    for (std::int32_t w = windowOf(b0 * kSummaryFrames); w <= windowOf(blockEnd(b1)); ++w) {
      if (summary_->windowDone[static_cast<std::size_t>(w)]) continue;
      if (windowBudget > 0) {
        --windowBudget;
        FillSummaryWindow(w);
      } else {
        known = false;
      }
    }
    if (!known) {
      complete = false;
      continue;
    }
    const auto range = [&](int index) {
      const std::vector<std::int16_t>& lows = summary_->min[index];
      const std::vector<std::int16_t>& highs = summary_->max[index];
      return std::pair{*std::min_element(lows.begin() + b0, lows.begin() + b1 + 1),
                       *std::max_element(highs.begin() + b0, highs.begin() + b1 + 1)};
    };
    auto [lo, hi] = range(summaryIndex);
    if (mean) {
      const auto [lo1, hi1] = range(1);
      lo = static_cast<std::int16_t>(ChannelMean(lo, lo1));
      hi = static_cast<std::int16_t>(ChannelMean(hi, hi1));
    }
    out[static_cast<std::size_t>(c)] = {lo, hi, true};
  }
  return complete;
}

// Sizes the lead in whole frames from the longest leader period the tolerance admits. The cap is
// applied while the value is still a double, so a very long period cannot overflow the conversion.
std::int32_t SignalModel::LeadIn(const PeriodSet& set) const {
  const double longest = (std::max(set.Leader, 0.0) + kTolerance) * SampleRate();
  const double frames = kLeadInPeriods * std::ceil(longest);
  return static_cast<std::int32_t>(std::min<double>(frames, kMaxLeadIn));
}

// The decoder's period measurement on the view's own decoder, from `from` up to `to`
// (exclusive). The detector starts afresh at `from`, as an open starts it at frame 0;
// the period that ends first is measured from there, not from a crossing, and is left
// out. A period still open at `to` is not finished: the walk ends as at the end of the
// recording, and that last period is left out too, as no load makes anything of it.
void SignalModel::Walk(const DecodingSettings& settings, std::int32_t from, std::int32_t to,
                       std::vector<PeriodMark>& out) {
  TapeDecoder& s = *decoder_;
  PeriodDetectorState d;
  d.PrevValue = d.CurValue = DecodedSample(*recording_, settings, from);
  d.LastCrossing = d.CrossingPos = d.RisePos = d.FallPos = from;
  d.LastMaximum = d.LastMinimum = from;
  // From the recording's first frame the detector stands as the open leaves it, which
  // measures the first period as a load from there does: that one counts too.
  if (from == 0) d.RiseStep = d.RiseValue = d.FallStep = d.FallValue = d.CurValue;
  s.PeriodDetector = d;
  s.CurrentSample = from + 1;
  // The conditioning starts afresh at the walk's start, as the detector does.
  s.Conditioner.Restart();
  if (s.CurrentSample >= to) return;
  PeriodMeter meter(s, settings, to);

  bool measuredFromStart = from > 0;
  std::int32_t next = from + 1;  // where the coming period begins
  while (s.CurrentSample < to) {
    double half = 0.0;
    std::uint8_t more = 1;
    const double seconds = meter.Next(half, more);
    if (more == 0) break;
    const std::int32_t last = s.CurrentSample - 1;
    if (!measuredFromStart) out.push_back({next, last, seconds, PeriodKind::Neither});
    measuredFromStart = false;
    next = last + 1;
  }
}

PeriodMarks SignalModel::Periods(const MarkTiming& timing, const DecodingSettings& settings, std::int32_t first,
                                 std::int32_t last) {
  PeriodMarks result;
  if (!IsOpen()) return result;
  first = std::max(first, 0);
  last = std::min(last, Frames() - 1);
  if (last < first) return result;
  if (std::int64_t{last} - first + 1 > kMaxMarkedFrames) {
    result.tooLong = true;
    return result;
  }
  TapeDecoder& s = *decoder_;
  s.ShortHeader = timing.shortHeader;
  s.AutoPeriods = timing.autoPeriods;
  Walked& cache = *walked_;
  try {
    const PeriodSet set = s.Timing(settings);
    settings.MinPulse();  // raises the error of a minimum pulse text the walk would meet
    const WalkKey key{settings, s.ShortHeader, s.AutoPeriods};

    if (!cache.valid || !(cache.key == key) || first < cache.validFirst || last > cache.validLast) {
      cache = Walked{};
      cache.key = key;
      cache.periods = set;
      cache.uncalibrated = settings.SpeedIsAuto() && !(set.Leader > 0.0);
      // Half a range more on either side, so that the next few pans find it done.
      const std::int32_t more = (last - first + 1) / 2;
      cache.validFirst = std::max(0, first - more);
      cache.validLast = std::min(Frames() - 1, last + more);
      const std::int32_t lead = LeadIn(set);
      const std::int32_t from = std::max(0, cache.validFirst - lead);
      const std::int32_t to = static_cast<std::int32_t>(
          std::min<std::int64_t>(Frames(), std::int64_t{cache.validLast} + 1 + lead));
      Walk(settings, from, to, cache.marks);
      std::vector<PeriodMark>& m = cache.marks;
      if (!cache.uncalibrated) {
        for (std::size_t i = 0; i < m.size();) {
          if (!windows::InLeaderWindow(m[i].seconds, set.Leader)) {
            m[i].kind = JudgePeriod(m[i].seconds, set);
            ++i;
            continue;
          }
          std::size_t j = i;
          while (j < m.size() && windows::InLeaderWindow(m[j].seconds, set.Leader)) ++j;
          if (j - i > static_cast<std::size_t>(kLeaderRun)) {
            for (std::size_t k = i; k < j; ++k) m[k].kind = PeriodKind::Leader;
            if (j < m.size()) m[j].kind = windows::InSyncWindow(m[j].seconds, set.Sync) ? PeriodKind::Sync : PeriodKind::Neither;
            i = j + 1;
          } else {
            for (std::size_t k = i; k < j; ++k) m[k].kind = JudgePeriod(m[k].seconds, set);
            i = j;
          }
        }
      }
      cache.valid = true;
    }
  } catch (const std::exception& e) {
    cache = Walked{};
    result.problem = e.what();
    return result;
  }
  result.periods = cache.periods;
  result.uncalibrated = cache.uncalibrated;
  const auto begin = std::lower_bound(cache.marks.begin(), cache.marks.end(), first,
                                      [](const PeriodMark& m, std::int32_t f) { return m.last < f; });
  for (auto it = begin; it != cache.marks.end() && it->first <= last; ++it) result.marks.push_back(*it);
  return result;
}

// ---- ViewSpan ---------------------------------------------------------------------

std::int32_t ViewSpan::FrameAt(int x, int width) const {
  if (width <= 0) return first;
  // Takes the middle of the pixel: with 1000 frames over 100 pixels, x = 0 gives (1 * 1000) / 200
  // = 5 frames past `first`. Positions outside the view are held to its first or last frame.
  const std::int64_t offset = (2 * std::int64_t{x} + 1) * span / (2 * std::int64_t{width});
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(first + offset, first, Last()));
}

// Not held to the view: frames outside it give positions below 0 or beyond `width`.
double ViewSpan::XOf(double frame, int width) const {
  return span > 0 ? (frame - first) * width / span : 0.0;
}

void ViewSpan::Clamp(std::int32_t frames) {
  if (frames <= 0) {
    first = 0;
    span = std::max(span, 1);
    return;
  }
  // The span is settled before `first`, whose upper limit depends on it. Taking the smaller of
  // kMinSpan and `frames` keeps the lower bound from passing the upper one in a very short
  // recording, which std::clamp does not allow.
  span = std::clamp(span, std::min(kMinSpan, frames), frames);
  first = std::clamp(first, 0, frames - span);
}

void ViewSpan::CenterOn(std::int32_t frame, std::int32_t frames) {
  first = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{frame} - span / 2, INT32_MIN, INT32_MAX));
  Clamp(frames);
}

// Changes the span while the frame under the pointer stays in place, as far as the recording's
// ends allow. A factor below 1 zooms in.
void ViewSpan::Zoom(int x, int width, double factor, std::int32_t frames) {
  // Written as a negation so that a NaN factor is turned away as well.
  if (width <= 0 || !(factor > 0.0)) return;
  const double at = (x + 0.5) / width;  // the share of the view left of the pointer
  const double anchor = first + at * span;
  const double least = std::min(kMinSpan, std::max(frames, 1));
  span = static_cast<std::int32_t>(std::clamp(std::round(span * factor), least, std::max(least, double(frames))));
  // Uses the span as limited, not as asked for, so zooming on at a limit does not make the view
  // drift. From first 0 and span 100000, x 49 of 100 anchors frame 49500; a span of 50000 then
  // gives first 49500 - 24750 = 24750.
  first = static_cast<std::int32_t>(std::llround(anchor - at * span));
  Clamp(frames);
}

// Works from a given starting view and the whole distance, so rounding does not add up over
// repeated calls. A positive `dx` shows earlier frames: 50 of 500 pixels over a span of 1000 moves
// `first` back by 100.
void ViewSpan::PanFrom(const ViewSpan& from, int dx, int width, std::int32_t frames) {
  if (width <= 0) return;
  span = from.span;
  first = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      from.first - std::llround(static_cast<double>(dx) * from.span / width), INT32_MIN, INT32_MAX));
  Clamp(frames);
}

}  // namespace vesko
