// Starting inputs for the fuzz target: small synthesized tapes, each with the settings
// bytes that decode it, so that mutation starts from inputs that reach the whole sequence
// (leader, sync, bytes, check sums, saves) instead of stopping at the recording's header.
// They are made afresh wherever they are needed; none is kept in the source tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesko::test {

struct FuzzSeed {
  std::string name;                 // also the corpus file's name
  std::vector<std::uint8_t> input;  // settings bytes, then the recording
  // Base names the sequence's automatic run saves from this input, in order.
  std::vector<std::string> saved;
};

// Renders every seed; `scratch` is a folder for the recordings on their way to bytes.
std::vector<FuzzSeed> FuzzSeeds(const std::filesystem::path& scratch);

}  // namespace vesko::test
