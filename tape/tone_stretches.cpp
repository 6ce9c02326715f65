// Where a leader tone may lie.
#include "tape/tone_stretches.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "decoder/windows.h"
#include "wav/my_Wav.h"

namespace vesko {

namespace {

// The longest period looked for: twice the slowest table's leader (0.00078 s), for a tape
// read at speed A that runs slow.
constexpr double kLongestLeader = 0.0016;  // seconds
constexpr int kChunkWords = kToneChunkFrames / 64;

// The signs of one channel's frames, their slow part taken off by a running mean over
// twice the longest period, a bit a frame, made in one pass from front to back: a frame's
// bit is set where it is at least the mean of the `mean` frames up to it, itself included
// (frames before the first count as 0).
class SignBits {
 public:
  SignBits(Recording& s, int channel, std::int32_t mean, std::int32_t from)
      : s_(s), channel_(channel), mean_(mean), buffer_(static_cast<std::size_t>(mean), 0), first_(from), next_(from) {
    // The frames before `from` that its mean takes in.
    for (std::int32_t f = std::max(0, from - mean_); f < from;) {
      const std::int32_t n = Copy(f, from - 1);
      Run(n, false);
      f += n;
    }
  }

  // The bits up to frame `frame`, made where not yet made; frames go forward only.
  void MakeTo(std::int32_t frame) {
    while (next_ <= frame) {
      const std::int32_t n = Copy(next_, frame);
      Run(n, true);
      next_ += n;
    }
  }
  // The bits of frames [at, at + n) into `out`, 64 a word.
  void Take(std::int32_t at, std::int32_t n, std::vector<std::uint64_t>& out) {
    MakeTo(at + n - 1);
    // Words before the one holding `at` are no longer needed: drop whole words of them.
    const std::int64_t drop = ((at - first_) >> 6);
    if (drop > 0) {
      bits_.erase(bits_.begin(), bits_.begin() + static_cast<std::ptrdiff_t>(drop));
      first_ += static_cast<std::int32_t>(drop * 64);
    }
    out.assign(static_cast<std::size_t>((n + 63) / 64) + 1, 0);
    const std::int64_t offset = at - first_;
    for (std::size_t w = 0; w + 1 < out.size(); ++w) {
      const std::int64_t bit = offset + static_cast<std::int64_t>(w) * 64;
      const auto word = static_cast<std::size_t>(bit >> 6);
      const int shift = static_cast<int>(bit & 63);
      std::uint64_t v = bits_[word] >> shift;
      if (shift != 0 && word + 1 < bits_.size()) v |= bits_[word + 1] << (64 - shift);
      out[w] = v;
    }
    // The last word holds frames past at + n - 1 only as far as they were made; the rest
    // of it is never looked at beyond n.
  }

 private:
  // Frames from `from` up to `last` that lie in one window of the reader, behind the last
  // `mean` frames taken in; how many.
  std::int32_t Copy(std::int32_t from, std::int32_t last) {
    const WavWindow& win = s_.Window;
    if (from < win.WindowFirst || from > win.WindowLast) LoadWindowOrFail(s_, from);
    const std::int32_t n = std::min(last, win.WindowLast) - from + 1;
    const int channels = s_.Header.Channels;
    const std::int16_t* sample =
        win.WindowBuffer.data() + static_cast<std::ptrdiff_t>(from - win.WindowFirst) * channels + channel_;
    buffer_.resize(static_cast<std::size_t>(mean_ + n));
    std::int32_t* into = buffer_.data() + mean_;
    for (std::int32_t i = 0; i < n; ++i, sample += channels) into[i] = *sample;
    return n;
  }
  // Takes in the `n` frames copied behind the last `mean` ones, with their bits when asked
  // (from next_ on); the last `mean` frames then move to the front.
  void Run(std::int32_t n, bool bits) {
    const std::int32_t* b = buffer_.data();
    std::int32_t sum = sum_;
    if (bits) {
      const std::int64_t i0 = next_ - first_;
      const std::size_t words = static_cast<std::size_t>((i0 + n + 63) >> 6);
      if (bits_.size() < words) bits_.resize(words, 0);
      std::uint64_t* out = bits_.data();
      for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t v = b[mean_ + i];
        sum += v - b[i];
        const std::int64_t k = i0 + i;
        out[k >> 6] |= static_cast<std::uint64_t>(v * mean_ >= sum) << (k & 63);
      }
    } else {
      for (std::int32_t i = 0; i < n; ++i) sum += b[mean_ + i] - b[i];
    }
    sum_ = sum;
    std::copy(buffer_.end() - mean_, buffer_.end(), buffer_.begin());
  }

  Recording& s_;
  int channel_;
  std::int32_t mean_;
  // The last `mean` frames taken in, oldest first, and behind them those being taken in.
  std::vector<std::int32_t> buffer_;
  std::int32_t sum_ = 0;
  std::vector<std::uint64_t> bits_;  // of frames from first_ on
  std::int32_t first_, next_;
};

// 64 bits of `bits` from bit `at` on.
std::uint64_t BitsAt(const std::vector<std::uint64_t>& bits, std::int32_t at) {
  const auto word = static_cast<std::size_t>(at >> 6);
  const int shift = at & 63;
  const std::uint64_t low = bits[word] >> shift;
  return shift == 0 || word + 1 >= bits.size() ? low : low | bits[word + 1] << (64 - shift);
}

// How many frames of the chunk whose signs `bits` holds keep their sign `lag` frames later.
// Built twice: for processors that count a word's bits in one instruction, and for the
// rest, where it is a library call. A ThreadSanitizer build keeps to the one: it would
// instrument the loader's choice between them, which runs before the sanitizer is set up.
#if defined(__SANITIZE_THREAD__)
#define VESKO_POPCNT_CLONES
#else
#define VESKO_POPCNT_CLONES __attribute__((target_clones("popcnt", "default")))
#endif
VESKO_POPCNT_CLONES int Agreeing(const std::vector<std::uint64_t>& bits, std::int32_t lag) {
  int differ = 0;
  for (int w = 0; w < kChunkWords; ++w) differ += std::popcount(bits[static_cast<std::size_t>(w)] ^ BitsAt(bits, w * 64 + lag));
  return kToneChunkFrames - differ;
}

// Whether the chunk (kToneChunkFrames signs, and `lagMax` more behind) holds a tone: for
// some period its signs mostly agree a period later and mostly differ half a period later.
// Hiss and a block's bits agree about as often as not at every lag, a slow swing at the
// half period too.
bool HasTone(const std::vector<std::uint64_t>& bits, std::int32_t lagMin, std::int32_t lagMax) {
  const auto agree = static_cast<int>(std::ceil(kToneAgreement * kToneChunkFrames));
  const auto differ = static_cast<int>(std::floor((1.0 - kToneAgreement) * kToneChunkFrames));
  for (std::int32_t lag = lagMin; lag <= lagMax; ++lag)
    if (Agreeing(bits, lag) >= agree && Agreeing(bits, lag / 2) <= differ) return true;
  return false;
}

}  // namespace

namespace {

// The periods looked for, in frames: from the shortest leader's to the longest.
struct Lags {
  std::int32_t min = 0, max = 0;
  explicit Lags(const Recording& s) {
    const double rate = s.Header.SampleRate;
    min = std::max<std::int32_t>(2, static_cast<std::int32_t>(windows::kLeastLeaderPeriod * rate));
    max = std::max<std::int32_t>(min, static_cast<std::int32_t>(std::ceil(kLongestLeader * rate)));
  }
};

// Whether the chunk at `at` holds a tone on any of the channels whose signs are made.
bool ChunkHasTone(std::vector<SignBits>& signs, std::int32_t at, const Lags& lags, std::vector<std::uint64_t>& bits) {
  bool tone = false;
  for (SignBits& channel : signs) {
    channel.Take(at, kToneChunkFrames + lags.max, bits);
    tone = tone || HasTone(bits, lags.min, lags.max);
  }
  return tone;
}

// The first run of chunks from `first` on, every kToneChunkFrames frames, that `toneAt`
// finds a tone in, within [first, to): from its first chunk to the first chunk behind it
// without one, or to `to`.
template <class ToneAt>
std::optional<FrameRange> FirstRun(std::int32_t first, std::int32_t to, const Lags& lags, ToneAt toneAt) {
  std::int32_t runFrom = -1, run = 0;
  for (std::int32_t at = first; at + kToneChunkFrames + lags.max <= to; at += kToneChunkFrames) {
    if (toneAt(at)) {
      if (run++ == 0) runFrom = at;
      continue;
    }
    if (run >= 1) return FrameRange{runFrom, at};
    run = 0;
  }
  if (run >= 1) return FrameRange{runFrom, to};
  return std::nullopt;
}

std::optional<FrameRange> FirstTone(Recording& s, std::int32_t from, std::int32_t to, const std::vector<int>& channels) {
  const Lags lags(s);
  std::vector<SignBits> signs;
  from = std::max(0, from);
  to = std::min(to, s.SampleCount);
  for (int c : channels) signs.emplace_back(s, c, 2 * lags.max, from);
  std::vector<std::uint64_t> bits;
  return FirstRun(from, to, lags, [&](std::int32_t at) { return ChunkHasTone(signs, at, lags, bits); });
}

}  // namespace

std::optional<FrameRange> ToneMap::Next(Recording& s, std::int32_t from, std::int32_t to) {
  const Lags lags(s);
  const std::vector<int> channels =
      s.Header.Channels > 1 ? std::vector<int>{0, s.Header.Channels - 1} : std::vector<int>{0};
  from = std::max(0, from);
  to = std::min(to, s.SampleCount);
  if (chunks_.empty()) chunks_.assign(static_cast<std::size_t>(s.SampleCount / kToneChunkFrames + 1), kUnknown);
  // Chunk k holds frames [k * kToneChunkFrames, (k + 1) * kToneChunkFrames): the one
  // holding `from` first.
  std::vector<SignBits> signs;
  std::int32_t signsAt = -1;  // the chunk the signs are made up to; -1: none
  std::vector<std::uint64_t> bits;
  return FirstRun(from / kToneChunkFrames * kToneChunkFrames, to, lags, [&](std::int32_t at) {
    std::uint8_t& chunk = chunks_[static_cast<std::size_t>(at / kToneChunkFrames)];
    if (chunk == kUnknown) {
      if (signsAt != at) {
        signs.clear();
        for (int c : channels) signs.emplace_back(s, c, 2 * lags.max, at);
      }
      chunk = ChunkHasTone(signs, at, lags, bits) ? kTone : kNone;
      signsAt = at + kToneChunkFrames;
    }
    return chunk == kTone;
  });
}

std::optional<FrameRange> NextToneStretch(Recording& s, std::int32_t from, std::int32_t to, int channel) {
  return FirstTone(s, from, to, {channel});
}

}  // namespace vesko
