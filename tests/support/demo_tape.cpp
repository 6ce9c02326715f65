// A short worn tape to show the window with: five programs, of which one has a dropout
// in its data, one a header with a wrong check sum and one a header that lost its sync
// pulse (the data blocks of both are passed over). Writes the recording named on the
// command line (44.1 kHz, 16-bit mono).
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/tape_synth.h"

using namespace vesko::test;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vesko_demo_tape RECORDING.wav\n");
    return 2;
  }
  Tape tape;
  tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};  // speed 2, short layout
  tape.leadingSilence = 0.5;
  tape.noise = 0.02;
  const char* names[] = {"SPACE GAME", "EDITOR", "MONITOR", "CHESS", "BASIC DEMO"};
  for (int k = 0; k < 5; ++k) {
    std::vector<std::uint8_t> data(600 + 250 * k);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + k);
    TapeBlock header(HeaderBlockBytes(0, 3, names[k], true, 0x2000, static_cast<std::uint16_t>(data.size()), 0x2000),
                     3000, 0.3);
    TapeBlock body(DataBlockBytes(0xFF, data), 2000, 1.0);
    if (k == 1) body.dropouts.push_back({body.BitSymbol(8 * 150), 4});
    if (k == 2) header.bytes = WithBadCheckByte(header.bytes);
    if (k == 3) header.dropouts.push_back({header.SyncSymbol(), 6});
    tape.blocks.push_back(header);
    tape.blocks.push_back(body);
  }
  WriteTapeWav(argv[1], tape);
  return 0;
}
