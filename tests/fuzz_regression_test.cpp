// The fuzz target's sequence on the fake window, without sanitizers: every input that once
// broke it must run through cleanly and leave the session able to decode a good tape,
// and every seed must still reach what it was made for (a seed that no longer decodes
// would start the fuzzer at the recording's header instead of deep in the decoder).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_window.h"
#include "tests/support/fuzz_seeds.h"
#include "tests/support/fuzz_sequence.h"
#include "tests/support/temp_dir.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;
using test::FakeWindow;

std::vector<std::uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Base names of the programs saved in `folder`.
std::set<std::string> SavedPrograms(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".xex")) names.insert(name.substr(0, name.size() - 4));
  }
  return names;
}

class FuzzSequence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const test::TempDir scratch;
    seeds = new std::vector<test::FuzzSeed>(test::FuzzSeeds(scratch.path()));
  }
  static void TearDownTestSuite() {
    delete seeds;
    seeds = nullptr;
  }
  static const test::FuzzSeed& Seed(const std::string& name) {
    const auto it = std::find_if(seeds->begin(), seeds->end(), [&](const test::FuzzSeed& s) { return s.name == name; });
    if (it == seeds->end()) throw std::logic_error("no seed " + name);
    return *it;
  }

  test::TempDir folder;
  static inline std::vector<test::FuzzSeed>* seeds = nullptr;
};

TEST_F(FuzzSequence, EverySeedSavesItsPrograms) {
  for (const test::FuzzSeed& seed : *seeds) {
    SCOPED_TRACE(seed.name);
    auto s = std::make_unique<DecoderSession>();
    FakeWindow w;
    test::RunFuzzSequence(*s, w, seed.input, folder.path());
    EXPECT_EQ(test::FuzzSequenceFault(*s, w, folder.path()), "");
    const std::set<std::string> expected(seed.saved.begin(), seed.saved.end());
    EXPECT_EQ(SavedPrograms(folder.path()), expected);
  }
}

TEST_F(FuzzSequence, KeptInputsRunCleanAndLeaveTheSessionUsable) {
  if (!fs::exists(test::FuzzRegressionDir())) GTEST_SKIP() << "no kept inputs";
  std::vector<fs::path> inputs;
  for (const fs::directory_entry& e : fs::directory_iterator(test::FuzzRegressionDir()))
    if (e.is_regular_file()) inputs.push_back(e.path());
  std::sort(inputs.begin(), inputs.end());
  const test::FuzzSeed& good = Seed("p2-long-pcm16");

  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.filename().string());
    auto s = std::make_unique<DecoderSession>();
    FakeWindow w;
    test::RunFuzzSequence(*s, w, ReadAll(input), folder.path());
    EXPECT_EQ(test::FuzzSequenceFault(*s, w, folder.path()), "");

    // The same session and window then open, decode and save a good tape.
    w.errors.clear();
    w.messages.clear();
    test::RunFuzzSequence(*s, w, good.input, folder.path());
    EXPECT_EQ(test::FuzzSequenceFault(*s, w, folder.path()), "");
    EXPECT_TRUE(w.errors.empty()) << w.errors.front();
    EXPECT_EQ(SavedPrograms(folder.path()), std::set<std::string>(good.saved.begin(), good.saved.end()));
  }
}

}  // namespace
}  // namespace vesko
