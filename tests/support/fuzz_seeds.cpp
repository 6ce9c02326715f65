// The fuzz target's starting inputs.
#include "tests/support/fuzz_seeds.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "decoder/timing.h"
#include "tests/support/fuzz_sequence.h"
#include "tests/support/tape_synth.h"

namespace vesko::test {

namespace {

// Timing rows: short layout at speed n is row n - 1, long layout row n + 4.
int ShortRow(int speed) { return speed - 1; }
int LongRow(int speed) { return speed + 4; }

// Few leader periods and little data keep each seed small (a mutation of a big input is
// slow and mostly lands in the leader), yet above the 257 the leader search needs.
constexpr int kLeader = 290;
constexpr double kGap = 0.01;

std::vector<std::uint8_t> Data(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + seed * 101 + 5);
  return b;
}

struct Program {
  std::string name;
  std::uint8_t type = 3;
  std::size_t length = 12;
};

// A header and its data block for each program, the layout following `shortLayout`.
// With `trailer` each block has a 0 byte behind its check byte: a falling-crossing walk of
// the synthesizer's signal needs the next cycle to end a block's last bit.
void AddPrograms(Tape& tape, const std::vector<Program>& programs, bool shortLayout, bool trailer = false) {
  unsigned seed = 1;
  for (const Program& p : programs) {
    const auto length = static_cast<std::uint16_t>(p.length);
    std::vector<std::uint8_t> header = HeaderBlockBytes(0x00, p.type, p.name, shortLayout, 0x2000, length, 0x2000);
    std::vector<std::uint8_t> data = DataBlockBytes(0xFF, Data(p.length, seed++));
    if (trailer) {
      header.push_back(0);
      data.push_back(0);
    }
    tape.blocks.emplace_back(std::move(header), kLeader, kGap);
    tape.blocks.emplace_back(std::move(data), kLeader, kGap);
  }
}

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

FuzzSeed Seed(const std::string& name, const FuzzSettings& settings, const RenderedTape& rendered,
              SndfileFormat format, const std::filesystem::path& scratch, std::vector<std::string> saved) {
  const std::filesystem::path path = scratch / (name + ".wav");
  WriteTapeWav(path.string(), rendered, format);
  FuzzSeed seed{name, {}, std::move(saved)};
  const auto prefix = settings.ToBytes();
  seed.input.assign(prefix.begin(), prefix.end());
  const std::vector<std::uint8_t> file = ReadAll(path);
  seed.input.insert(seed.input.end(), file.begin(), file.end());
  std::filesystem::remove(path);
  return seed;
}

FuzzSettings Fixed(const std::string& speed, const std::string& format, const std::string& recorder = "T") {
  FuzzSettings f;
  f.speed = speed;
  f.format = format;
  f.recorder = recorder;
  // From the beginning, so that the automatic run saves every program of the tape.
  f.runFrom = FuzzSettings::RunFrom::Beginning;
  return f;
}

}  // namespace

std::vector<FuzzSeed> FuzzSeeds(const std::filesystem::path& scratch) {
  std::filesystem::create_directories(scratch);
  const auto tables = std::make_unique<DecoderSession>();
  FillTimingTables(*tables);
  const auto& turbo = tables->Decoder.TurboTable;
  const auto& analog = tables->Decoder.AnalogTable;
  std::vector<FuzzSeed> seeds;

  const auto tape = [](const PeriodSet& periods, int rate) {
    Tape t;
    t.periods = periods;
    t.sampleRate = rate;
    return t;
  };

  {  // Long layout, the common turbo speed, 16-bit.
    Tape t = tape(turbo[LongRow(2)], 22050);
    AddPrograms(t, {{"GAME", 3, 12}}, false);
    seeds.push_back(Seed("p2-long-pcm16", Fixed("2", "P"), Synthesize(t), {SampleFormat::Pcm16}, scratch, {"GAME"}));

    // The same tape cut off inside its data block: the run saves nothing.
    RenderedTape cut = Synthesize(t);
    cut.CutAt((cut.blocks[1].DataStart() + cut.blocks[1].DataEnd()) / 2);
    seeds.push_back(Seed("p2-cut-off-pcm16", Fixed("2", "P"), cut, {SampleFormat::Pcm16}, scratch, {}));
  }
  {  // Short layout at speed 1, 8 bits, a program that is not binary.
    Tape t = tape(turbo[ShortRow(1)], 22050);
    AddPrograms(t, {{"SHORT1", 2, 9}}, true);
    seeds.push_back(Seed("r1-short-u8", Fixed("1", "R"), Synthesize(t), {SampleFormat::PcmU8}, scratch, {"SHORT1"}));
  }
  {  // Analog recorder, floating-point samples.
    Tape t = tape(analog[ShortRow(3)], 22050);
    AddPrograms(t, {{"ANALOG", 3, 10}}, true);
    seeds.push_back(Seed("r3-analog-float", Fixed("3", "R", "A"), Synthesize(t), {SampleFormat::Float}, scratch,
                         {"ANALOG"}));
  }
  {  // Speed measured from the leader; stereo with the signal on the first channel only.
    Tape t = tape(turbo[LongRow(2)], 22050);
    t.channels = 2;
    t.signalChannel = 0;
    AddPrograms(t, {{"AUTO", 3, 8}}, false);
    FuzzSettings f = Fixed("A", "P");
    f.channel = Control::RadioButton4;
    seeds.push_back(Seed("auto-p-stereo-pcm16", f, Synthesize(t), {SampleFormat::Pcm16}, scratch, {"AUTO"}));
  }
  {  // Long layout at speed 3, falling crossings of an inverted signal, 24-bit extensible.
    Tape t = tape(turbo[LongRow(3)], 44100);
    t.inverted = true;
    AddPrograms(t, {{"FAST", 3, 8}}, false, true);
    FuzzSettings f = Fixed("3", "P");
    f.method = Control::RadioButton2;
    seeds.push_back(Seed("p3-falling-pcm24-ext", f, Synthesize(t), {SampleFormat::Pcm24, true}, scratch, {"FAST"}));
  }
  {  // Two programs of one name: the second is saved under a numbered name.
    Tape t = tape(turbo[ShortRow(2)], 22050);
    AddPrograms(t, {{"TWIN", 3, 6}, {"TWIN", 2, 7}}, true);
    seeds.push_back(Seed("r2-two-programs-u8", Fixed("2", "R"), Synthesize(t), {SampleFormat::PcmU8}, scratch,
                         {"TWIN", "TWIN2"}));
  }
  {  // A header with a bad check sum before a good program.
    Tape t = tape(turbo[ShortRow(4)], 22050);
    t.blocks.emplace_back(WithBadCheckByte(HeaderBlockBytes(0x00, 3, "BROKEN", true, 0x3000, 4, 0x3000)), kLeader,
                          kGap);
    AddPrograms(t, {{"AFTER", 3, 6}}, true);
    seeds.push_back(Seed("r4-bad-header-pcm16", Fixed("4", "R"), Synthesize(t), {SampleFormat::Pcm16}, scratch,
                         {"AFTER"}));
  }
  {  // Maxima of a sine wave; format "P" at speed 1 reads the short layout. The
     // maxima walk finds nothing before the last extremum it accepted, so the loads start
     // before the recording and fail at once, leaving the whole tape to the automatic run.
    Tape t = tape(turbo[ShortRow(1)], 44100);
    t.waveform = Waveform::Sine;
    AddPrograms(t, {{"SINE", 3, 6}}, true);
    FuzzSettings f = Fixed("1", "P");
    f.method = Control::RadioButton3;
    f.headerStart = FuzzSettings::Start::Negative;
    seeds.push_back(Seed("p1-maxima-sine-pcm16", f, Synthesize(t), {SampleFormat::Pcm16}, scratch, {"SINE"}));
  }
  {  // A spurious pulse in a data bit, mended by the repairs, in a little noise.
    Tape t = tape(turbo[ShortRow(2)], 44100);
    t.noise = 0.05;
    AddPrograms(t, {{"MENDED", 3, 6}}, true);
    // A dip right after the bit's start: a piece that fits no bit window, then the rest.
    t.blocks[1].glitches.push_back({t.blocks[1].BitSymbol(12), 0.02, 0.04});
    FuzzSettings f = Fixed("2", "R");
    f.halfRepair = true;
    f.twoRepair = true;
    seeds.push_back(Seed("r2-repairs-noise-pcm16", f, Synthesize(t), {SampleFormat::Pcm16}, scratch, {"MENDED"}));
  }
  return seeds;
}

}  // namespace vesko::test
