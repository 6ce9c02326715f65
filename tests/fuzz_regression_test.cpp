// The fuzz target's sequence on the fake window, without sanitizers: every seed must run
// through cleanly and still reach what it was made for (a seed that no longer decodes
// would start the fuzzer at the recording's header instead of deep in the decoder).
#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace vesko
