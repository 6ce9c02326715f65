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
// The end of a block is its last crossing into silence. Filters leave a little of the
// signal in the silence after it, and hysteresis holds its level there, so a stretch of
// at least half a millisecond within the quiet band (below the hysteresis threshold, or
// this level) is made exact silence, as in a clean recording.
constexpr double kSilenceSeconds = 0.0005;
constexpr std::int32_t kQuietLevel = 256;
// Hysteresis gives a square signal of this level, so that the maxima method finds it too.
constexpr std::int32_t kHysteresisLevel = 16384;

std::int32_t DcSpan(std::int32_t sampleRate) {
  std::int32_t span = static_cast<std::int32_t>(std::lround(sampleRate * kDcSpanSeconds));
  span = std::clamp(span, 1, kMaxDcSpan);
  return span % 2 == 1 ? span : span - 1;  // odd: centred on its frame
}

class Pipeline {
 public:
  Pipeline(DecoderSession& s) : s_(s), c_(s.Conditioner) {}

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
    c_.scale = 1.0 / (static_cast<double>(c_.dcSpan) * options.noiseWidth * options.noiseWidth);
    c_.lookRing.fill(0);
    c_.lookPos = 0;
    c_.quietRun = 0;
    c_.level = ConditionedLevel::Silent;
    // Take in what the first frame waits for; what comes out before it is dropped.
    c_.nextInput = frame;
    // Whatever comes out of the start is dropped.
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
  // conditioned frames `Delay()` behind them. The work goes stage by stage over pieces
  // small enough to stay in the processor's cache: the raw frames, the DC blocker, the
  // noise filter, the return to the 16-bit scale, silence and hysteresis. Each stage
  // keeps its state in locals while it runs (the arrays could alias the session's fields).
  void Process(std::int32_t n) {
    for (std::int32_t done = 0; done < n;) {
      const std::int32_t piece = std::min(kConditionPiece, n - done);
      ProcessPiece(piece, c_.Samples.data() + done);
      done += piece;
    }
  }

  void ProcessPiece(std::int32_t n, std::int16_t* out) {
    const auto count = static_cast<std::size_t>(n);
    ReadRaw(c_.nextInput, n);
    c_.nextInput += n;
    std::int32_t* raw = c_.raw.data();
    std::int64_t* v = c_.sums.data();

    if (c_.options.dcBlocker) {
      const std::int32_t span = c_.dcSpan;
      std::int32_t* ring = c_.dcRing.data();
      std::int32_t pos = c_.dcPos, centre = c_.dcCentre;
      std::int64_t sum = c_.dcSum;
      for (std::size_t i = 0; i < count; ++i) {
        const std::int32_t x = raw[i];
        sum += x - ring[pos];
        ring[pos] = x;
        v[i] = std::int64_t{span} * ring[centre] - sum;
        if (++pos == span) pos = 0;
        if (++centre == span) centre = 0;
      }
      c_.dcPos = pos;
      c_.dcCentre = centre;
      c_.dcSum = sum;
    } else {
      for (std::size_t i = 0; i < count; ++i) v[i] = raw[i];
    }

    const std::int32_t width = c_.options.noiseWidth;
    if (width > 1) {
      std::int64_t* ring1 = c_.ring1.data();
      std::int64_t* ring2 = c_.ring2.data();
      std::int32_t pos = c_.noisePos;
      std::int64_t sum1 = c_.sum1, sum2 = c_.sum2;
      for (std::size_t i = 0; i < count; ++i) {
        sum1 += v[i] - ring1[pos];
        ring1[pos] = v[i];
        sum2 += sum1 - ring2[pos];
        ring2[pos] = sum1;
        v[i] = sum2;
        if (++pos == width) pos = 0;
      }
      c_.noisePos = pos;
      c_.sum1 = sum1;
      c_.sum2 = sum2;
    }

    // Rounded half away from zero, and kept on the 16-bit scale.
    const double scale = c_.scale;
    for (std::size_t i = 0; i < count; ++i) {
      const double scaled = static_cast<double>(v[i]) * scale;
      raw[i] = static_cast<std::int32_t>(std::clamp(scaled + (scaled >= 0 ? 0.5 : -0.5), -32768.0, 32767.0));
    }

    // Silence and hysteresis, `look` frames behind the newest filtered value: a stretch
    // longer than the look within the quiet band is silence.
    const bool hysteresis = c_.options.hysteresis;
    const std::int32_t band = hysteresis ? c_.options.threshold : kQuietLevel;
    const std::int32_t look = c_.look;
    std::int32_t* ring = c_.lookRing.data();
    std::int32_t pos = c_.lookPos, quietRun = c_.quietRun;
    ConditionedLevel level = c_.level;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t newest = raw[i];
      const std::int32_t y = ring[pos];  // the value `look` frames ago
      ring[pos] = newest;
      if (++pos == look + 1) pos = 0;
      quietRun = (newest >= -band && newest <= band) ? quietRun + 1 : 0;
      const bool quiet = y >= -band && y <= band;
      if (quietRun > look) {
        level = ConditionedLevel::Silent;
      } else if (hysteresis) {
        if (y > band) level = ConditionedLevel::High;
        else if (y < -band) level = ConditionedLevel::Low;
      } else if (!(level == ConditionedLevel::Silent && quiet)) {
        level = ConditionedLevel::Follow;
      }
      out[i] = level == ConditionedLevel::Silent ? std::int16_t{0}
               : level == ConditionedLevel::High ? static_cast<std::int16_t>(kHysteresisLevel)
               : level == ConditionedLevel::Low  ? static_cast<std::int16_t>(-kHysteresisLevel)
                                                 : static_cast<std::int16_t>(y);
    }
    c_.lookPos = pos;
    c_.quietRun = quietRun;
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
