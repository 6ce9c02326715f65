// A tape-signal synthesizer for the decoding tests: blocks of bytes become leader tone,
// sync pulse and bits, one full signal cycle per symbol, rendered into a recording with
// the sample rate, channels, sample format, waveform and faults a test asks for.
//
// How the signal is laid out, and what the period measurement sees of it:
// - every symbol (a leader period, the sync pulse, a 0 bit, a 1 bit) is ONE full cycle of
//   that symbol's period, first half positive, second half negative (inverted: the other
//   way round);
// - bytes go most significant bit first, one cycle per bit; a block is its leader, its
//   sync, the flag byte, the payload, the check byte, then its gap of silence;
// - silence is exact 0. The step from a negative half into silence (or into the next
//   cycle) is a rising zero crossing, so the last bit of a block ends properly;
// - cycle boundaries are kept in fractional frames and accumulated, so a long leader
//   does not drift: frame n belongs to the cycle [a, b) with a <= n < b, and lies in its
//   first half when n < (a + b) / 2;
// - a rising crossing is dated at the first frame of the new cycle, which is what the
//   marks below give. After silence the first leader cycle has no rising crossing at its
//   start, so a block shows the decoder one leader period fewer than it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/decoder_session.h"
#include "tests/support/wav_builder.h"

namespace vesko::test {

// --- Block bytes --------------------------------------------------------------------

// XOR of all bytes; 0 for a good block (flag, payload and check byte).
std::uint8_t XorOf(const std::vector<std::uint8_t>& bytes);

// The flag byte, then the header payload: BlockType at 0, Name at 1..10 (short layout)
// or 1..20 (long), cut or padded with 0x20; LoadAddress, DataLength and RunAddress
// little-endian at 11/13/15 (short) or 21/23/25 (long); the check byte last, making the
// XOR of the flag and the payload 0. 19 bytes short, 29 long.
std::vector<std::uint8_t> HeaderBlockBytes(std::uint8_t flag, std::uint8_t blockType,
                                           const std::string& name, bool shortLayout,
                                           std::uint16_t load, std::uint16_t length,
                                           std::uint16_t run);

// The flag byte, the data, and the check byte.
std::vector<std::uint8_t> DataBlockBytes(std::uint8_t flag, const std::vector<std::uint8_t>& data);

// The same block with its check byte off by one bit, so its XOR sum is not 0.
std::vector<std::uint8_t> WithBadCheckByte(std::vector<std::uint8_t> block);

// Inverts one bit of the block; bit 0 is the most significant bit of the flag byte, the
// order in which the bits go onto the tape.
void FlipBit(std::vector<std::uint8_t>& block, std::size_t bit);

// --- Tape description ---------------------------------------------------------------

// Symbols of a block are numbered in tape order: leader cycles 0..leaderPeriods-1, then
// the sync, then the bits (see TapeBlock::SyncSymbol and BitSymbol).

// Whole symbols replaced by silence of the same length.
struct Dropout {
  std::size_t firstSymbol = 0;
  std::size_t symbols = 1;
};

// A spurious pulse: the signal's sign is inverted over [at, at + width) of one symbol's
// cycle, both as fractions of its period. Inside the positive half this is a short dip,
// which splits the cycle for the rising-edge method at (at + width) of the period; inside
// the negative half a short spike, splitting it at `at`.
struct Glitch {
  std::size_t symbol = 0;
  double at = 0.25;
  double width = 0.05;
};

struct TapeBlock {
  TapeBlock() = default;
  TapeBlock(std::vector<std::uint8_t> blockBytes, int leader = 3000, double gap = 0.05,
            std::optional<PeriodSet> timing = std::nullopt)
      : bytes(std::move(blockBytes)), leaderPeriods(leader), gapAfter(gap), periods(timing) {}

  std::vector<std::uint8_t> bytes;  // flag byte first, check byte last
  int leaderPeriods = 3000;         // the decoder needs 257 whole ones after the first
  double gapAfter = 0.05;           // seconds of silence behind the block
  std::optional<PeriodSet> periods; // this block's own timing instead of the tape's
  std::vector<Dropout> dropouts;
  std::vector<Glitch> glitches;
  // What the saver writes behind the check byte, before the gap: whole cycles of these
  // periods (seconds), then, with trailerHalfWave, a lone first half of a leader period.
  std::vector<double> trailer;
  bool trailerHalfWave = false;

  std::size_t SyncSymbol() const { return static_cast<std::size_t>(leaderPeriods); }
  std::size_t BitSymbol(std::size_t bit) const { return SyncSymbol() + 1 + bit; }
  std::size_t BitCount() const { return bytes.size() * 8; }
};

enum class Waveform { Square, Sine };

// What a worn tape and an old recorder do to the signal, on the full scale (1.0); all off
// by default. The shaping filters act on the whole signal, silence included; offset,
// drift, hum and hiss are added everywhere, so silence is no longer exact.
struct Wear {
  double bandLimitHz = 0;     // one-pole low-pass: the rounded edges of an analog recorder
  double droopHz = 0;         // one-pole high-pass: the droop of its long halves
  double dcOffset = 0;
  double driftAmplitude = 0;  // a slow sine
  double driftHz = 0.5;
  double humAmplitude = 0;    // mains hum
  double humHz = 50;
  double hiss = 0;            // peak of uniform white noise
  double humHarmonics = 0;    // each of the hum's 2nd to 5th harmonics, as a share of it
  // A cassette recorder's record and playback chain, applied this many times before the
  // rest (2: a copy of a copy): a second-order Butterworth high-pass at `cassetteLowHz`
  // and a third-order one low-pass at `cassetteHighHz` (by default the band a cheap data
  // recorder is sold with). Like the real chain it is minimum-phase, so it moves
  // crossings as well as rounding the edges: the short cycles come out weaker than the
  // long ones, and a half-wave behind a long one may only just cross zero.
  int cassettePasses = 0;
  double cassetteLowHz = 125;
  double cassetteHighHz = 6300;
};

// What a worn tape drive does to the timing: every period and gap is divided by the
// speed at its start, 1 + speedError + wow sin(2 pi wowHz t) + flutter sin(2 pi
// flutterHz t), t in seconds of the recording. All off by default.
struct Drive {
  double speedError = 0;  // 0.05: the tape runs 5 % fast
  double wow = 0;         // depth, a share of the speed
  double wowHz = 0.7;
  double flutter = 0;
  double flutterHz = 12;
};

struct Tape {
  std::vector<TapeBlock> blocks;
  // Leader, sync, zero and one periods in seconds: by default a common turbo timing
  // (long header layout at the second speed).
  PeriodSet periods{0.000489, 0.00025, 0.000245, 0.000489};
  int sampleRate = 44100;
  int channels = 1;
  int signalChannel = -1;  // -1: every channel carries the signal; else only this one
  SndfileFormat format;    // used by WriteTapeWav(path, tape)
  double amplitude = 0.6;  // of full scale
  bool inverted = false;   // first half of every cycle negative
  Waveform waveform = Waveform::Square;
  double noise = 0.0;      // peak of uniform white noise added to the signal (not to silence)
  std::uint64_t noiseSeed = 1;
  double leadingSilence = 0.01;  // seconds before the first block
  Wear wear;
  Drive drive;
  // The second half of every bit's cycle as this many times its first half, which keeps
  // half the bit's period: 1 gives equal halves; 1.6 makes a 1 bit too long for its
  // window, while twice its first half, what the half-period repair takes, is right.
  double bitSecondHalf = 1.0;
  // Peak of uniform white noise on the last channel alone, silence included: one bad
  // channel of a stereo recording.
  double lastChannelNoise = 0.0;
};

// --- Rendering ----------------------------------------------------------------------

// Where a block lies in the rendered recording, in frames.
struct BlockMarks {
  std::size_t leaderPeriods = 0;
  // First frame of every symbol in tape order, plus one more: the first frame after the
  // last bit (the rising crossing that ends the block's last period).
  std::vector<std::int64_t> symbolStart;
  std::int64_t end = 0;  // first frame after the gap

  std::int64_t LeaderStart() const { return symbolStart.front(); }
  std::int64_t SyncStart() const { return symbolStart.at(leaderPeriods); }
  std::int64_t BitStart(std::size_t bit) const { return symbolStart.at(leaderPeriods + 1 + bit); }
  // The crossing that ends the sync pulse, where the flag byte's first bit begins. The
  // leader search leaves CurrentSample one frame behind it.
  std::int64_t DataStart() const { return BitStart(0); }
  std::int64_t ByteStart(std::size_t byte) const { return BitStart(8 * byte); }
  std::int64_t DataEnd() const { return symbolStart.back(); }
};

struct RenderedTape {
  int sampleRate = 0;
  std::vector<std::vector<double>> channels;  // -1..1, one vector per channel
  std::vector<BlockMarks> blocks;

  std::int64_t Frames() const { return channels.empty() ? 0 : static_cast<std::int64_t>(channels[0].size()); }
  // Keeps the first `frames` frames: a recording cut off there.
  void CutAt(std::int64_t frames);
};

RenderedTape Synthesize(const Tape& tape);

// Synthesizes the tape and writes it in the tape's own format; returns what was written.
RenderedTape WriteTapeWav(const std::string& path, const Tape& tape);
// Writes an already rendered (for instance cut) tape.
void WriteTapeWav(const std::string& path, const RenderedTape& rendered, SndfileFormat format);

// A long recording without rendering all of it: `round` over and over as 16-bit PCM,
// `frames` frames in all. The last round is cut short, or, with `wholeRounds`, left out
// for silence. Gives the number of whole rounds written.
std::int64_t WriteRepeatedPcm16(const std::string& path, const RenderedTape& round, std::int64_t frames,
                                bool wholeRounds);

}  // namespace vesko::test
