// What the signal view shows, without any toolkit: the samples of the recording around
// a position, and the periods the decoder would measure there with the window's current
// settings, each judged by the windows the decoder tests it against.
//
// The model reads the recording as a recording of its own (opened without the lock, so it
// sits beside the one the loads hold) and walks it with a decoder of its own. It only
// reads the main session: the loads find their decoder and the arrays as they left them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/decoder_session.h"
#include "common/window_ops.h"

namespace vesko {

// What the decoder would make of one period.
enum class PeriodKind : std::uint8_t { Leader, Sync, Zero, One, Neither };

// How a period is judged. Leader and sync windows are +-0.00015 s around Leader and
// Sync; the bit windows +-0.48 x Zero around Zero and One; every window includes its
// ends, as in the decoder. Where windows overlap, the decoder's order decides:
//  1. A run of more than 256 periods in a row in the leader window is a leader tone
//     (what the leader search needs); all its periods are Leader, even those that would
//     also fit a bit window.
//  2. The period right behind a leader tone is Sync when it fits the sync window, else
//     Neither: the search throws it away and starts over.
//  3. Every other period is judged as byte decoding judges a bit: Zero when it fits the
//     0 window (tested first), else One when it fits the 1 window, else Neither. This
//     holds also for shorter runs of leader-like periods and for whatever lies between
//     blocks, where a load would only be searching.
// The repairs ("S", "+") are not applied: a Neither mark is where a load fails unless a
// repair saves the bit. At a fixed speed the timing row is that of the layout the last
// load left (ShortHeader); at speed "A" the windows are those of the last calibration
// (AutoPeriods), not the running average the leader search measures anew.
PeriodKind JudgePeriod(double seconds, const PeriodSet& set);  // rule 3 alone

struct PeriodMark {
  std::int32_t first = 0;  // the frame after the last frame of the period before
  std::int32_t last = 0;   // the frame that completed it; a load goes on from last + 1
  double seconds = 0.0;    // what the period measurement gave
  PeriodKind kind = PeriodKind::Neither;
};

struct PeriodMarks {
  std::vector<PeriodMark> marks;  // in order, every period that overlaps the range asked
  PeriodSet periods;              // the windows' centres
  bool uncalibrated = false;      // speed "A" before any calibration: every mark Neither
  bool tooLong = false;           // a range this long is not walked; no marks
  std::string problem;            // a setting the decoder refuses (its error text); no marks
};

// Lowest and highest sample of one pixel column of the view.
struct ColumnRange {
  std::int16_t min = 0;
  std::int16_t max = 0;
  bool known = false;  // false: that part of the recording has not been summarised yet
};

// What the marks take from a load besides the settings: the layout it left and, at speed
// "A", its calibration.
struct MarkTiming {
  bool shortHeader = false;
  PeriodSet autoPeriods;
  static MarkTiming Of(const DecoderSession& s) { return {s.Decoder.ShortHeader, s.Decoder.AutoPeriods}; }
};

// The block of the blocks table a view of frames [first, last] shows: the one under the
// view's middle, else the first that reaches into it; null for none. The view marks its
// periods as that block was read.
const BlockReading* ReadingOver(const DecoderSession& s, std::int32_t first, std::int32_t last);

// The channel index that stands for the mean of the first two channels, as the decoder
// reads it with "both channels".
inline constexpr int kMeanChannel = -1;

class SignalModel {
 public:
  // Periods are marked only over ranges up to this many frames.
  static constexpr std::int32_t kMaxMarkedFrames = 1 << 18;
  // The walk starts this many of the longest leader-window periods before the range
  // (and ends as far behind it), so that every leader run reaching into the range is
  // counted whole or far enough to be told a leader tone (257 periods), and the
  // detector has settled: the first period of the walk, measured from the walk's start
  // rather than from a real crossing, is never marked.
  static constexpr std::int32_t kLeadInPeriods = 264;
  // Frames per summary block, for the views of many frames per pixel.
  static constexpr std::int32_t kSummaryFrames = 256;
  // Windows of the recording read per Envelope call while the summary fills.
  static constexpr int kWindowBudget = 1;

  SignalModel();
  ~SignalModel();
  SignalModel(const SignalModel&) = delete;
  SignalModel& operator=(const SignalModel&) = delete;

  // Opens the recording for the view; false when it cannot be read. Any other recording
  // of the model is let go first.
  bool Open(const std::string& fileName);
  void Close();
  bool IsOpen() const;
  const std::string& FileName() const { return fileName_; }
  std::int32_t Frames() const;
  std::int32_t SampleRate() const;
  int Channels() const;

  // The channel the decoder reads with these settings: the first with "Levy nebo Mono
  // kanal", the last otherwise, kMeanChannel for the mean of the first two.
  int DecodedChannel(const DecodingSettings& settings) const;

  // The samples of `channel` (or kMeanChannel) for frames [first, first + count), clipped
  // to the recording.
  // Half as many again on either side are kept, so that the pictures of a pan, and those
  // near the edge of a window of the reader, read nothing new.
  void Samples(int channel, std::int32_t first, std::int32_t count, std::vector<std::int16_t>& out);

  // What period measurement sees of frames [first, first + count) with the conditioning
  // the settings switch on (the timing of `main` for the noise filter), the filters
  // started far enough before to have settled; false when no conditioning is on or its
  // settings are refused.
  bool ConditionedSamples(const DecoderSession& main, const DecodingSettings& settings, std::int32_t first,
                          std::int32_t count, std::vector<std::int16_t>& out) {
    return ConditionedSamples(MarkTiming::Of(main), settings, first, count, out);
  }
  bool ConditionedSamples(const MarkTiming& timing, const DecodingSettings& settings, std::int32_t first,
                          std::int32_t count, std::vector<std::int16_t>& out);

  // Lowest and highest sample of `channel` (or kMeanChannel) in each of `columns` equal
  // slices of frames
  // [first, first + span). Views of up to 2 x kSummaryFrames frames per column read every
  // frame; wider ones use per-block summaries of the first and last channel, filled
  // window by window as they are needed, at most `windowBudget` windows per call (the
  // rest of the columns stay unknown). True when every column is known.
  bool Envelope(int channel, std::int32_t first, std::int32_t span, int columns,
                std::vector<ColumnRange>& out, int windowBudget = kWindowBudget);

  // The marks of the periods that overlap frames [first, last], as the decoder would
  // measure them with `settings` and the layout and speed-A calibration of `main`. A walk
  // covers half the range more on either side and is kept while the settings and those
  // two stay the same, so small pans walk nothing.
  PeriodMarks Periods(const DecoderSession& main, const DecodingSettings& settings, std::int32_t first,
                      std::int32_t last) {
    return Periods(MarkTiming::Of(main), settings, first, last);
  }
  PeriodMarks Periods(const MarkTiming& timing, const DecodingSettings& settings, std::int32_t first,
                      std::int32_t last);

  // How far before and behind a range the walk for it reaches, in frames.
  std::int32_t LeadIn(const PeriodSet& set) const;

 private:
  struct Walked;
  struct Summary;
  struct Kept;

  void Read(int channel, std::int32_t from, std::int32_t to, std::vector<std::int16_t>& out);
  bool ShowsChannel(int channel) const {
    return channel == kMeanChannel ? Channels() >= 2 : channel >= 0 && channel < Channels();
  }

  void Walk(const DecodingSettings& settings, std::int32_t from, std::int32_t to, std::vector<PeriodMark>& out);
  void FillSummaryWindow(std::int32_t window);

  std::unique_ptr<Recording> recording_;
  std::unique_ptr<TapeDecoder> decoder_;
  std::string fileName_;
  std::unique_ptr<Walked> walked_;
  std::unique_ptr<Summary> summary_;
  std::unique_ptr<Kept> kept_;
};

// Which frames a view `width` pixels wide shows: `span` frames from `first`. Frame f is
// drawn over the pixels from XOf(f) to XOf(f + 1); the frame of a pixel column is the
// one under the column's middle.
struct ViewSpan {
  static constexpr std::int32_t kMinSpan = 256;
  static constexpr std::int32_t kDefaultSpan = 2000;

  std::int32_t first = 0;
  std::int32_t span = kDefaultSpan;

  std::int32_t FrameAt(int x, int width) const;
  double XOf(double frame, int width) const;
  std::int32_t Last() const { return first + span - 1; }

  // Keeps the view within a recording of `frames` frames and between the least span and
  // the whole recording.
  void Clamp(std::int32_t frames);
  void CenterOn(std::int32_t frame, std::int32_t frames);
  // Multiplies the span by `factor`, keeping the frame under pixel `x` where it is.
  void Zoom(int x, int width, double factor, std::int32_t frames);
  // The view `dx` pixels to the right of what it was when `from` was shown moves the
  // signal with the pointer.
  void PanFrom(const ViewSpan& from, int dx, int width, std::int32_t frames);
};

}  // namespace vesko
