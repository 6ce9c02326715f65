// The benchmarks' tape side.
#include "tests/support/tape_side.h"

#include <cmath>
#include <vector>

#include "tests/support/tape_synth.h"

namespace vesko::test {

namespace {

// Programs in one round of the side; the writers multiply the complete rounds by it to get the
// number of programs.
constexpr int kKinds = 8;

Tape SideTape(bool worn) {
  Tape tape;
  tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};  // speed 2, short layout, turbo
  tape.sampleRate = kSideSampleRate;
  tape.channels = 2;
  for (int k = 0; k < kKinds; ++k) {
    std::vector<std::uint8_t> data(6000 + 500 * k);
    // The cast keeps the value modulo 256, and adding k makes programs differ in content as well
    // as in length.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + k);
    TapeBlock header;
    // The length in the header must be that of the data block that follows; the largest, 9500,
    // fits in 16 bits.
    header.bytes = HeaderBlockBytes(0, 3, "PROG " + std::to_string(k), true, 0x2000,
                                    static_cast<std::uint16_t>(data.size()), 0x2000);
    header.leaderPeriods = 3000;
    header.gapAfter = 0.2;
    TapeBlock body;
    body.bytes = DataBlockBytes(0xFF, data);
    body.leaderPeriods = 2000;
    body.gapAfter = 1.0;
    // True for k = 1 and k = 5, two programs of eight, with both blocks damaged. Bits 12, 109, 206
    // and so on are hit; a header of 19 bytes has 152 bits and gets two glitches.
    if (worn && k % 4 == 1) {
      for (TapeBlock* b : {&header, &body})
        for (std::size_t bit = 12; bit < b->BitCount(); bit += 97) b->glitches.push_back({b->BitSymbol(bit), 0.2, 0.06});
    }
    tape.blocks.push_back(header);
    tape.blocks.push_back(body);
  }
  return tape;
}

}  // namespace

std::int64_t WriteTapeSide(const std::string& path, int& programs, bool worn, double seconds) {
  const RenderedTape rendered = Synthesize(SideTape(worn));
  // The default 1800 seconds make 79,380,000 frames. What is left after the last whole round is
  // filled with silence, so the length is exact.
  const auto target = static_cast<std::int64_t>(seconds * kSideSampleRate);
  // Whole rounds only, so that every program on the side is complete.
  programs = kKinds * static_cast<int>(WriteRepeatedPcm16(path, rendered, target, true));
  return target;
}

std::int64_t WriteNoisySide(const std::string& path, int& programs, double seconds) {
  // Starts from the unworn side, so the wear set below is the sole damage. Uniform noise of peak h
  // has power h * h / 3; a peak of about 0.69 times the amplitude gives 0.158 of the square
  // signal's power, which is 8 dB less.
  Tape tape = SideTape(false);
  tape.wear.bandLimitHz = 3000;
  tape.wear.droopHz = 60;
  // Uniform hiss of this peak has a power 8 dB below the square signal's.
  tape.wear.hiss = tape.amplitude * std::sqrt(3.0 / std::pow(10.0, 0.8));
  const RenderedTape rendered = Synthesize(tape);
  const auto target = static_cast<std::int64_t>(seconds * kSideSampleRate);
  programs = kKinds * static_cast<int>(WriteRepeatedPcm16(path, rendered, target, true));
  return target;
}

}  // namespace vesko::test
