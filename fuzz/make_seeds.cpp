// vesko_fuzz_seeds DIR: writes the fuzz target's starting inputs into DIR, one file each.
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <filesystem>
#include <fstream>

#include "tests/support/fuzz_seeds.h"
#include "tests/support/temp_dir.h"

// Exit status is 2 for a wrong argument count, 1 when anything in the try block throws, 0 once
// every seed is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vesko_fuzz_seeds DIR\n");
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    // A folder that already exists is no error, and files in it under other names stay.
    std::filesystem::create_directories(dir);
    vesko::test::TempDir scratch;
    for (const vesko::test::FuzzSeed& seed : vesko::test::FuzzSeeds(scratch.path())) {
      // Binary mode keeps the bytes from newline translation; an older file of the same name is
      // replaced.
      std::ofstream out(dir / seed.name, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(seed.input.data()), static_cast<std::streamsize>(seed.input.size()));
      // Streams do not throw by default, so this one test catches a failed open as well as a
      // failed write; seeds written before it remain.
      if (!out) throw std::runtime_error("cannot write " + (dir / seed.name).string());
      std::printf("%-26s %7zu bytes\n", seed.name.c_str(), seed.input.size());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesko_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
