// The tape-signal synthesizer.
#include "tests/support/tape_synth.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vesko::test {

namespace {

// Cycle boundaries are sums of many fractional periods; a boundary that should fall on a
// frame but lands a hair above it must still start at that frame, and every boundary
// must be judged the same way wherever it is used.
constexpr double kBoundarySlack = 1e-7;

// A cycle fills the frames from this value of its start up to, but not including, this value of
// its end. As the next cycle starts at the same boundary, no frame is skipped or written twice.
// Position 100.00000003 gives 100, and 100.4 gives 101.
std::int64_t FirstFrameAtOrAfter(double position) {
  return static_cast<std::int64_t>(std::ceil(position - kBoundarySlack));
}

// A sine sample so close to zero that it would be stored as 0 would count as
// non-negative, moving a crossing; keep every half on its own side of zero by at least
// one step of an 8-bit recording.
constexpr double kMinSineLevel = 1.0 / 128;

// Deterministic noise, the same on every machine and library (splitmix64).
class Noise {
 public:
  explicit Noise(std::uint64_t seed) : state_(seed) {}
  // Uniform in [-1, 1).
  double Next() {
    // The addition and multiplications are meant to wrap at 64 bits, which unsigned arithmetic
    // guarantees. The state moves by a constant, so a seed fixes the whole series.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly. Scaling by 2 / 2^53 gives [0, 2), and subtracting 1
    // centres the range.
    return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  }

 private:
  std::uint64_t state_;
};

// One cycle to render. The glitch pointers lead into the TapeBlock it was made from, so that block
// must outlive the symbols and its glitch list must not change meanwhile.
struct Symbol {
  explicit Symbol(double seconds, bool isBit = false) : period(seconds), bit(isBit) {}
  double period;
  // Set for data bits alone: the unequal halves of `bitSecondHalf` must not stretch leader, sync
  // or trailer cycles.
  bool bit;
  bool silent = false;
  std::vector<const Glitch*> glitches;
};

// The order of the result defines the symbol numbers that dropouts and glitches use: with 3000
// leader periods, the sync is symbol 3000 and the first bit 3001.
std::vector<Symbol> SymbolsOf(const TapeBlock& block, const PeriodSet& p) {
  std::vector<Symbol> out;
  out.reserve(static_cast<std::size_t>(block.leaderPeriods) + 1 + block.BitCount());
  for (int i = 0; i < block.leaderPeriods; ++i) out.emplace_back(p.Leader);
  out.emplace_back(p.Sync);
  for (std::uint8_t byte : block.bytes)
    for (int bit = 7; bit >= 0; --bit) out.emplace_back(((byte >> bit) & 1) ? p.One : p.Zero, true);
  // A dropout that runs past the block is cut at its end, whereas a glitch placed there throws.
  for (const Dropout& d : block.dropouts)
    for (std::size_t k = d.firstSymbol; k < d.firstSymbol + d.symbols && k < out.size(); ++k)
      out[k].silent = true;
  for (const Glitch& g : block.glitches) {
    if (g.symbol >= out.size()) throw std::invalid_argument("glitch beyond the block");
    out[g.symbol].glitches.push_back(&g);
  }
  return out;
}

// One sample of a cycle at phase u in [0, 1), `firstHalf` as the frame boundaries decide
// it, on the -1..1 scale.
double CycleSample(const Tape& tape, double u, bool firstHalf) {
  double level = tape.amplitude;
  // The sine gives the size alone and `firstHalf` the sign. A phase a hair beyond 0.5 could
  // otherwise give a sample a sign that disagrees with the frame boundaries.
  if (tape.waveform == Waveform::Sine)
    level = std::max(tape.amplitude * std::abs(std::sin(2.0 * std::numbers::pi * u)), kMinSineLevel);
  return firstHalf ? level : -level;
}

// The tape's speed at `seconds` into the recording, as a share of the right one.
double SpeedAt(const Drive& d, double seconds) {
  // Cycle lengths are divided by this, so a speedError of 0.02 makes them about 2 % shorter.
  double v = 1.0 + d.speedError;
  if (d.wow != 0) v += d.wow * std::sin(2.0 * std::numbers::pi * d.wowHz * seconds);
  if (d.flutter != 0) v += d.flutter * std::sin(2.0 * std::numbers::pi * d.flutterHz * seconds);
  return v;
}

// A second-order section (the audio cookbook's forms), run over a whole signal.
struct Biquad {
  double b0, b1, b2, a1, a2;
  static Biquad Pass(bool high, double hz, double q, double rate) {
    const double w = 2.0 * std::numbers::pi * hz / rate, c = std::cos(w), alpha = std::sin(w) / (2.0 * q);
    // All coefficients are divided by a0, so Run needs no division. High and low pass share the
    // same poles and differ in `edge` and the sign of b1.
    const double a0 = 1.0 + alpha, edge = high ? (1.0 + c) / 2.0 : (1.0 - c) / 2.0;
    return {edge / a0, (high ? -2.0 : 2.0) * edge / a0, edge / a0, -2.0 * c / a0, (1.0 - alpha) / a0};
  }
  void Run(std::vector<double>& x) const {
    // The history starts at zero, as if silence came before the signal, and nothing is carried
    // over between runs.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (double& v : x) {
      const double y = b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      // The older values must be moved on before the newer ones replace them, and `v` is
      // overwritten last because x1 still needs the unfiltered input.
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = y;
    }
  }
};

// One pass through a cassette recorder (see Wear).
void CassettePass(std::vector<double>& x, const Wear& wear, double rate) {
  // Filters in place: a maximally flat high pass for the low end, then a second-order low pass,
  // then a one-pole low pass at the same edge that steepens the loss of treble. The signal is
  // changed for good, so several passes add up.
  Biquad::Pass(true, wear.cassetteLowHz, std::numbers::sqrt2 / 2, rate).Run(x);
  Biquad::Pass(false, wear.cassetteHighHz, 1.0, rate).Run(x);
  const double pole = 1.0 - std::exp(-2.0 * std::numbers::pi * wear.cassetteHighHz / rate);
  double y = 0;
  for (double& v : x) v = y += pole * (v - y);
}

}  // namespace

std::uint8_t XorOf(const std::vector<std::uint8_t>& bytes) {
  // An empty block gives 0. Once the result is appended to the bytes, the XOR of the whole is 0.
  std::uint8_t x = 0;
  for (std::uint8_t b : bytes) x ^= b;
  return x;
}

std::vector<std::uint8_t> HeaderBlockBytes(std::uint8_t flag, std::uint8_t blockType,
                                           const std::string& name, bool shortLayout,
                                           std::uint16_t load, std::uint16_t length,
                                           std::uint16_t run) {
  // A short block comes to 19 bytes and a long one to 29, with flag, type, name, three addresses
  // and the check byte.
  const std::size_t nameLength = shortLayout ? 10 : 20;
  std::vector<std::uint8_t> out{flag, blockType};
  // Longer names are cut to the field and shorter ones filled with blanks, so the addresses after
  // it stay at fixed places.
  for (std::size_t i = 0; i < nameLength; ++i)
    out.push_back(i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0x20);
  // Low byte first: 0x2000 is stored as 0x00, 0x20.
  for (std::uint16_t v : {load, length, run}) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  out.push_back(XorOf(out));
  return out;
}

std::vector<std::uint8_t> DataBlockBytes(std::uint8_t flag, const std::vector<std::uint8_t>& data) {
  // Room for the flag in front and the check byte behind. Without data the block is two bytes, the
  // flag and an equal check byte.
  std::vector<std::uint8_t> out(data.size() + 2, 0);
  out.front() = flag;
  std::copy(data.begin(), data.end(), out.begin() + 1);
  out.back() = XorOf(out);  // the XOR of all before it, the last byte being 0 still
  return out;
}

std::vector<std::uint8_t> WithBadCheckByte(std::vector<std::uint8_t> block) {
  if (block.empty()) throw std::invalid_argument("empty block");
  // Flipping one bit changes the check byte whatever its value was. The block is a copy, so the
  // caller's stays intact.
  block.back() ^= 0x01;
  return block;
}

void FlipBit(std::vector<std::uint8_t>& block, std::size_t bit) {
  if (bit / 8 >= block.size()) throw std::invalid_argument("bit beyond the block");
  // Bits are counted in the order they go on tape, highest first: bit 9 is mask 0x40 of byte 1,
  // the same bit that SymbolsOf puts out tenth.
  block[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
}

void RenderedTape::CutAt(std::int64_t frames) {
  // Can shorten but not lengthen. The block marks keep their values, so some may lie beyond the
  // new end.
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(frames, 0, Frames()));
  for (auto& c : channels) c.resize(n);
}

RenderedTape Synthesize(const Tape& tape) {
  // A negative signalChannel is allowed and puts the signal on all channels.
  if (tape.sampleRate <= 0 || tape.channels <= 0 || tape.signalChannel >= tape.channels)
    throw std::invalid_argument("bad tape options");
  const double rate = tape.sampleRate;
  const double sign = tape.inverted ? -1.0 : 1.0;
  Noise noise(tape.noiseSeed);

  RenderedTape out;
  out.sampleRate = tape.sampleRate;
  std::vector<double> signal;
  // Where every frame of `signal` is silence (exact 0, no noise).
  std::vector<bool> silent;
  // Extends the signal with silent zeros and never shortens it, so the calls may ask for
  // overlapping lengths.
  auto grow = [&](std::int64_t frames) {
    if (static_cast<std::int64_t>(signal.size()) < frames) {
      signal.resize(static_cast<std::size_t>(frames), 0.0);
      silent.resize(static_cast<std::size_t>(frames), true);
    }
  };

  // Kept fractional through the whole tape, so rounding does not add up. Cycles of 27.5625 frames
  // from 0 start at frames 0, 28, 56, 83 and 111.
  double pos = tape.leadingSilence * rate;  // in frames, fractional
  for (const TapeBlock& block : tape.blocks) {
    const PeriodSet& p = block.periods.value_or(tape.periods);
    const std::vector<Symbol> symbols = SymbolsOf(block, p);
    BlockMarks marks;
    marks.leaderPeriods = static_cast<std::size_t>(block.leaderPeriods);
    marks.symbolStart.reserve(symbols.size() + 1);
    // One cycle of `sym` from pos on; `half`: its first half alone, then silence.
    const auto render = [&](const Symbol& sym, bool half) {
      const bool unequal = sym.bit && tape.bitSecondHalf != 1.0;
      const double a = pos;
      // The speed is taken once, at the start of the cycle. For unequal bits the first half keeps
      // half the nominal period and the second is scaled: 20 frames with a bitSecondHalf of 1.5
      // give a length of 25 and a middle at 10.
      const double length = sym.period * rate / SpeedAt(tape.drive, pos / rate) * (unequal ? (1.0 + tape.bitSecondHalf) / 2.0 : 1.0);
      const double b = pos + length;
      const double middle = unequal ? a + length / (1.0 + tape.bitSecondHalf) : (a + b) / 2;
      const std::int64_t first = FirstFrameAtOrAfter(a);
      const std::int64_t last = FirstFrameAtOrAfter(b);  // exclusive
      const std::int64_t secondHalf = FirstFrameAtOrAfter(middle);
      grow(last);
      for (std::int64_t n = first; n < (half ? secondHalf : last); ++n) {
        // The frames of a silent symbol stay exact zeros, but `pos` still moves on, so later
        // symbols keep their places.
        if (sym.silent) continue;
        // The half is decided on frame boundaries by the same test as the cycle's ends.
        const double t = static_cast<double>(n);
        // With unequal halves each is mapped to its own half of the phase, 0 to 0.5 and 0.5 to 1,
        // so a waveform's peak stays in the middle of its half.
        const double u = !unequal ? (t - a) / (b - a)
                         : t < middle ? 0.5 * (t - a) / (middle - a) : 0.5 + 0.5 * (t - middle) / (b - middle);
        double v = CycleSample(tape, u, n < secondHalf);
        // The sign is turned within the glitch's share of the phase; where two glitches overlap,
        // they cancel out.
        for (const Glitch* g : sym.glitches)
          if (u >= g->at && u < g->at + g->width) v = -v;
        signal[static_cast<std::size_t>(n)] = sign * v;
        silent[static_cast<std::size_t>(n)] = false;
      }
      // Moves by the full cycle even when half of it was drawn, which leaves the other half
      // silent.
      pos = b;
      return first;
    };
    for (const Symbol& sym : symbols) marks.symbolStart.push_back(render(sym, false));
    // Remembered before the trailer moves `pos`, because the extra symbolStart entry pushed below
    // marks the end of the last bit and not that of the trailer.
    const double bitsEnd = pos;
    for (double period : block.trailer) render(Symbol(period), false);
    if (block.trailerHalfWave) render(Symbol(p.Leader), true);
    marks.symbolStart.push_back(FirstFrameAtOrAfter(bitsEnd));
    pos += block.gapAfter * rate / SpeedAt(tape.drive, pos / rate);
    marks.end = FirstFrameAtOrAfter(pos);
    grow(marks.end);
    out.blocks.push_back(std::move(marks));
  }
  // Matters for a tape without blocks, which still gets its leading silence; one frame is made if
  // even that is empty.
  grow(FirstFrameAtOrAfter(pos));
  if (signal.empty()) grow(1);

  const Wear& wear = tape.wear;
  // With no wear set the loop is skipped and the silent frames remain exact zeros.
  if (wear.bandLimitHz > 0 || wear.droopHz > 0 || wear.dcOffset != 0 || wear.driftAmplitude > 0 ||
      wear.humAmplitude > 0 || wear.hiss > 0 || wear.cassettePasses > 0) {
    for (int pass = 0; pass < wear.cassettePasses; ++pass) CassettePass(signal, wear, rate);
    // A share of 1 makes the low pass hand the signal through unchanged, so one loop serves with
    // or without the band limit.
    const double lowPass = wear.bandLimitHz > 0 ? 1.0 - std::exp(-2.0 * std::numbers::pi * wear.bandLimitHz / rate) : 1.0;
    const double highPass = wear.droopHz > 0 ? std::exp(-2.0 * std::numbers::pi * wear.droopHz / rate) : 1.0;
    Noise hiss(tape.noiseSeed ^ 0x5DEECE66DULL);
    double low = 0.0, prevLow = 0.0, high = 0.0;
    const auto hum = [&](double t) {
      double v = std::sin(2.0 * std::numbers::pi * wear.humHz * t);
      // Harmonics 2 to 5 are added at the same level, each `humHarmonics` times the base tone.
      for (int k = 2; k <= 5 && wear.humHarmonics != 0; ++k)
        v += wear.humHarmonics * std::sin(2.0 * std::numbers::pi * k * wear.humHz * t);
      return v;
    };
    for (std::size_t n = 0; n < signal.size(); ++n) {
      const double t = static_cast<double>(n) / rate;
      low += lowPass * (signal[n] - low);
      // The high pass needs the previous low-passed value, so prevLow may be updated only after
      // this.
      high = wear.droopHz > 0 ? highPass * (high + low - prevLow) : low;
      prevLow = low;
      signal[n] = high + wear.dcOffset + wear.driftAmplitude * std::sin(2.0 * std::numbers::pi * wear.driftHz * t) +
                  wear.humAmplitude * hum(t) + wear.hiss * hiss.Next();
      // Wear reaches the gaps too, so from here on they are treated as recorded signal and receive
      // the channel noise below.
      silent[n] = false;
    }
  }

  out.channels.assign(static_cast<std::size_t>(tape.channels), std::vector<double>(signal.size(), 0.0));
  for (std::size_t n = 0; n < signal.size(); ++n) {
    if (silent[n]) continue;
    for (int c = 0; c < tape.channels; ++c) {
      if (tape.signalChannel >= 0 && c != tape.signalChannel) continue;
      double v = signal[n];
      // Drawn anew for each channel, so channels with the same signal still differ in their noise.
      if (tape.noise > 0) v += tape.noise * noise.Next();
      out.channels[static_cast<std::size_t>(c)][n] = std::clamp(v, -1.0, 1.0);
    }
  }
  // Added to the whole last channel, silent frames included, from a generator of its own that
  // leaves the other noise as it was.
  if (tape.lastChannelNoise > 0) {
    Noise bad(tape.noiseSeed ^ 0xBADC0FFEEull);
    for (double& v : out.channels.back()) v = std::clamp(v + tape.lastChannelNoise * bad.Next(), -1.0, 1.0);
  }
  return out;
}

RenderedTape WriteTapeWav(const std::string& path, const Tape& tape) {
  RenderedTape rendered = Synthesize(tape);
  WriteTapeWav(path, rendered, tape.format);
  return rendered;
}

void WriteTapeWav(const std::string& path, const RenderedTape& rendered, SndfileFormat format) {
  WriteSndfileWav(path, rendered.sampleRate, format, rendered.channels);
}

std::int64_t WriteRepeatedPcm16(const std::string& path, const RenderedTape& round, std::int64_t frames,
                                bool wholeRounds) {
  const std::int64_t n = round.Frames();
  const auto channels = static_cast<int>(round.channels.size());
  if (n <= 0 || channels <= 0) throw std::invalid_argument("empty round");
  std::vector<std::int16_t> interleaved(static_cast<std::size_t>(n * channels));
  // Full scale maps to 32767 on both sides, so -32768 does not occur and the cast cannot overflow
  // for levels within -1 to 1.
  for (std::int64_t f = 0; f < n; ++f)
    for (int c = 0; c < channels; ++c)
      interleaved[static_cast<std::size_t>(f * channels + c)] = static_cast<std::int16_t>(
          std::lrint(round.channels[static_cast<std::size_t>(c)][static_cast<std::size_t>(f)] * 32767));
  SF_INFO info{};
  info.samplerate = round.sampleRate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!out) throw std::runtime_error("cannot write " + path);
  std::int64_t written = 0, rounds = 0;
  // Writes complete rounds while they fit. A round of 100 frames in a total of 250 is written
  // twice, and the function returns 2.
  while (written + n <= frames) {
    sf_writef_short(out, interleaved.data(), n);
    written += n;
    ++rounds;
  }
  if (written < frames) {
    // The buffer can be overwritten now that no further round follows. The rest is shorter than
    // one round, so it always holds enough frames, either silence or the start of another round.
    if (wholeRounds) std::fill(interleaved.begin(), interleaved.end(), std::int16_t{0});
    sf_writef_short(out, interleaved.data(), frames - written);
  }
  sf_close(out);
  return rounds;
}

}  // namespace vesko::test
