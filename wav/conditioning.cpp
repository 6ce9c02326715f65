// Conditioning of the decoded channel.
#include "wav/conditioning.h"

#include <algorithm>
#include <cmath>

#include "common/decoder_session.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {

// The DC blocker subtracts the average of the surrounding 1/30 s, which follows offset
// and drift but not the tape's tones (hundreds of hertz and up).
constexpr double kDcSpanSeconds = 1.0 / 30.0;
// Each moving average of the noise filter spans a third of a 0 bit: the bits' tones pass,
// hiss above them is averaged away. Without a timing, a tenth of a millisecond.
constexpr double kNoiseWidthOfZero = 1.0 / 3.0;
constexpr double kFixedNoiseSeconds = 0.0001;
// The end of a block is its last crossing into silence. On a worn tape the silence after
// it holds hiss, hum or what the filters leave of the signal, and hysteresis would hold
// its level there; so a stretch of at least half a millisecond within the quiet band is
// made exact silence, as on a clean recording. The band is a share of the signal's recent
// peak (which fades over some 20 ms), at least this level or the hysteresis threshold.
constexpr double kSilenceSeconds = 0.0005;
constexpr std::int32_t kQuietLevel = 256;
constexpr std::int32_t kQuietShareOfPeak = 358;  // of 1024: about 35 %
constexpr std::int32_t kPeakGroup = 32;  // frames
constexpr int kPeakFadeShift = 5;        // the peak loses 1/32 of itself a group: 1/1024 a frame
// Hysteresis gives a square signal of this level, so that the maxima method finds it too.
constexpr std::int32_t kHysteresisLevel = 16384;
// The sums go back to the 16-bit scale by a multiplication in this fixed point.
constexpr int kReciprocalBits = 32;

std::int32_t DcSpan(std::int32_t sampleRate) {
  std::int32_t span = static_cast<std::int32_t>(std::lround(sampleRate * kDcSpanSeconds));
  span = std::clamp(span, 1, kMaxDcSpan);
  return span % 2 == 1 ? span : span - 1;  // odd: centred on its frame
}

class Pipeline {
 public:
  explicit Pipeline(DecoderSession& s) : s_(s), c_(s.Conditioner) {}

  void Restart(const ConditioningOptions& options, std::int32_t frame) {
    c_.options = options;
    c_.started = true;
    c_.first = c_.last = -1;
    c_.dcSpan = options.dcBlocker ? DcSpan(s_.WavHeader.SampleRate) : 1;
    c_.look = std::clamp(static_cast<std::int32_t>(std::lround(kSilenceSeconds * s_.WavHeader.SampleRate)), 1,
                         kMaxSilenceLook - 1);
    const std::int32_t x = Raw(frame);
    // The filters start as if the signal had stood still at its first value.
    std::fill(c_.dcRing.begin(), c_.dcRing.begin() + c_.dcSpan, x);
    c_.dcSum = std::int64_t{c_.dcSpan} * x;
    c_.dcPos = 0;
    c_.dcCentre = ((c_.dcSpan - 1) / 2 + 1) % c_.dcSpan;  // the frame half a span back
    const std::int64_t w = options.noiseWidth;
    const std::int64_t start = options.dcBlocker ? 0 : x;
    std::fill(c_.ring1.begin(), c_.ring1.begin() + w, start);
    std::fill(c_.ring2.begin(), c_.ring2.begin() + w, w * start);
    c_.sum1 = w * start;
    c_.sum2 = w * w * start;
    c_.noisePos = 0;
    const std::int64_t divisor = std::int64_t{c_.dcSpan} * options.noiseWidth * options.noiseWidth;
    c_.reciprocal = ((std::int64_t{1} << kReciprocalBits) + divisor / 2) / divisor;
    c_.behind.fill(0);
    c_.quietRun = 0;
    c_.peak = 0;
    c_.level = ConditionedLevel::Silent;
    // Take in what the first frame waits for; what comes out before it is dropped.
    c_.nextInput = frame;
    for (std::int32_t left = Delay(); left > 0; left -= kConditionPiece)
      ProcessPiece(std::min(kConditionPiece, left), c_.Samples.data());
  }

  void Produce(std::int32_t frame) {
    const std::int32_t n = std::min(kConditionedBlock, s_.SampleCount - frame);
    Process(n);
    c_.first = frame;
    c_.last = frame + n - 1;
  }

 private:
  // Takes in the next `n` raw frames (at most a block); Samples[0..n) then holds the
  // conditioned frames `Delay()` behind them. The work goes over pieces small enough to
  // stay in the processor's cache: the raw frames, the filters, silence and hysteresis.
  void Process(std::int32_t n) {
    for (std::int32_t done = 0; done < n;) {
      const std::int32_t piece = std::min(kConditionPiece, n - done);
      ProcessPiece(piece, c_.Samples.data() + done);
      done += piece;
    }
  }

  void ProcessPiece(std::int32_t n, std::int16_t* out) {
    ReadRaw(c_.nextInput, n);
    c_.nextInput += n;
    const bool noise = c_.options.noiseWidth > 1;
    if (c_.options.dcBlocker) {
      if (noise) Filter<true, true>(n);
      else Filter<true, false>(n);
    } else if (noise) {
      Filter<false, true>(n);
    }
    if (c_.options.hysteresis) Shape<true>(n, out);
    else Shape<false>(n, out);
  }

  // The filters over a piece, in place in the raw array. Each keeps its state in locals
  // while it runs (the arrays could alias the session's fields).
  template <bool kDc, bool kNoise>
  void Filter(std::int32_t n) {
    std::int32_t* values = c_.raw.data();
    const std::int32_t span = c_.dcSpan;
    std::int32_t* dcRing = c_.dcRing.data();
    std::int32_t dcPos = c_.dcPos, dcCentre = c_.dcCentre;
    std::int64_t dcSum = c_.dcSum;
    const std::int32_t width = c_.options.noiseWidth;
    std::int64_t* ring1 = c_.ring1.data();
    std::int64_t* ring2 = c_.ring2.data();
    std::int32_t noisePos = c_.noisePos;
    std::int64_t sum1 = c_.sum1, sum2 = c_.sum2;
    const std::int64_t reciprocal = c_.reciprocal;
    for (std::int32_t i = 0; i < n; ++i) {
      const std::int32_t x = values[i];
      std::int64_t v = x;
      if constexpr (kDc) {
        dcSum += x - dcRing[dcPos];
        dcRing[dcPos] = x;
        v = std::int64_t{span} * dcRing[dcCentre] - dcSum;
        if (++dcPos == span) dcPos = 0;
        if (++dcCentre == span) dcCentre = 0;
      }
      if constexpr (kNoise) {
        sum1 += v - ring1[noisePos];
        ring1[noisePos] = v;
        sum2 += sum1 - ring2[noisePos];
        ring2[noisePos] = sum1;
        v = sum2;
        if (++noisePos == width) noisePos = 0;
      }
      // Back on the 16-bit scale: times the fixed-point reciprocal of the sums' scale,
      // rounded, kept within 16 bits.
      const auto scaled = static_cast<std::int64_t>(
          (static_cast<__int128>(v) * reciprocal + (std::int64_t{1} << (kReciprocalBits - 1))) >> kReciprocalBits);
      values[i] = static_cast<std::int32_t>(std::clamp<std::int64_t>(scaled, -32768, 32767));
    }
    c_.dcPos = dcPos;
    c_.dcCentre = dcCentre;
    c_.dcSum = dcSum;
    c_.noisePos = noisePos;
    c_.sum1 = sum1;
    c_.sum2 = sum2;
  }

  // Silence and hysteresis over a piece, `look` frames behind the newest value: a stretch
  // longer than the look within the quiet band is silence. The signal's peak, and with it
  // the band, is followed a group of frames at a time.
  template <bool kHysteresis>
  void Shape(std::int32_t n, std::int16_t* out) {
    const std::int32_t* values = c_.raw.data();
    const std::int32_t threshold = c_.options.threshold;
    const std::int32_t floor = kHysteresis ? std::max(threshold, kQuietLevel) : kQuietLevel;
    const std::int32_t look = c_.look;
    // The values `look` frames back: the last ones of the piece before, then this piece's.
    std::int32_t* behind = c_.behind.data();
    std::copy(values, values + n, behind + look);
    std::int32_t quietRun = c_.quietRun, peak = c_.peak;
    ConditionedLevel level = c_.level;
    for (std::int32_t group = 0; group < n; group += kPeakGroup) {
      const std::int32_t end = std::min(n, group + kPeakGroup);
      std::int32_t loudest = 0;
      for (std::int32_t i = group; i < end; ++i) loudest = std::max(loudest, values[i] < 0 ? -values[i] : values[i]);
      peak = std::max(loudest, peak - (peak >> kPeakFadeShift));
      const std::int32_t band = std::max(floor, (peak * kQuietShareOfPeak) >> 10);
      for (std::int32_t i = group; i < end; ++i) {
        const std::int32_t newest = values[i];
        const std::int32_t y = behind[i];
        quietRun = (newest >= -band && newest <= band) ? quietRun + 1 : 0;
        // Written as selections rather than branches: the signal decides them afresh at
        // every crossing, which a branch would keep guessing wrong.
        if constexpr (kHysteresis) {
          const ConditionedLevel held = y > threshold    ? ConditionedLevel::High
                                        : y < -threshold ? ConditionedLevel::Low
                                                         : level;
          level = quietRun > look ? ConditionedLevel::Silent : held;
          const std::int32_t shown = level == ConditionedLevel::High  ? kHysteresisLevel
                                     : level == ConditionedLevel::Low ? -kHysteresisLevel
                                                                      : 0;
          out[i] = static_cast<std::int16_t>(shown);
        } else {
          const bool stillSilent = level == ConditionedLevel::Silent && y >= -band && y <= band;
          level = quietRun > look || stillSilent ? ConditionedLevel::Silent : ConditionedLevel::Follow;
          out[i] = static_cast<std::int16_t>(level == ConditionedLevel::Silent ? 0 : y);
        }
      }
    }
    std::copy(behind + n, behind + n + look, behind);
    c_.quietRun = quietRun;
    c_.peak = peak;
    c_.level = level;
  }

  std::int32_t Delay() const { return (c_.dcSpan - 1) / 2 + (c_.options.noiseWidth - 1) + c_.look; }

  // Past the end the last frame stands in, so the filters see no step there.
  std::int32_t Raw(std::int32_t frame) {
    return ChannelSample(s_, std::min(frame, s_.SampleCount - 1), c_.options.channel);
  }

  // The decoded channel of `n` frames from `frame` on into the block's raw array.
  void ReadRaw(std::int32_t frame, std::int32_t n) {
    const WavWindow& win = s_.WavWindow;
    const std::ptrdiff_t stride = s_.WavHeader.Channels;
    std::int32_t* out = c_.raw.data();
    std::int32_t i = 0;
    while (i < n) {
      const std::int32_t m = frame + i;
      if (m >= s_.SampleCount) {
        out[i++] = Raw(m);
        continue;
      }
      if (m < win.WindowFirst || m > win.WindowLast) LoadWindowOrFail(s_, m);
      const std::int32_t upTo = std::min(n, win.WindowLast + 1 - frame);
      const std::int16_t* p = win.WindowBuffer.data() +
                              static_cast<std::ptrdiff_t>(m - win.WindowFirst) * stride + c_.options.channel;
      for (; i < upTo; ++i, p += stride) out[i] = *p;
    }
  }

  DecoderSession& s_;
  ConditionerState& c_;
};

}  // namespace

std::int32_t NoiseWidth(double zeroSeconds, std::int32_t sampleRate) {
  const double frames = zeroSeconds > 0 ? zeroSeconds * sampleRate * kNoiseWidthOfZero
                                        : kFixedNoiseSeconds * sampleRate;
  return std::clamp(static_cast<std::int32_t>(std::lround(frames)), 1, kMaxNoiseWidth);
}

void ConditionFrame(DecoderSession& s, const ConditioningOptions& options, std::int32_t frame) {
  ConditionerState& c = s.Conditioner;
  if (c.started && c.options == options && frame >= c.first && frame <= c.last) return;
  Pipeline p(s);
  if (!c.started || !(c.options == options) || frame != c.last + 1) p.Restart(options, frame);
  p.Produce(frame);
}

}  // namespace vesko
