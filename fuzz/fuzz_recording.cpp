// libFuzzer target: every input is a settings prefix and a recording, driven through the
// open, the header and data loads and a short automatic run on a fresh session (see
// tests/support/fuzz_sequence.h). Besides what the sanitizers catch, an input fails when
// the sequence leaves something wrong behind (FuzzSequenceFault).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tests/support/fake_window.h"
#include "tests/support/fuzz_sequence.h"
#include "tests/support/temp_dir.h"

namespace {

// The recording, the saves and the report of one input; one folder per process.
const vesko::test::TempDir& Scratch() {
  static const vesko::test::TempDir dir;
  return dir;
}

}  // namespace

// The open makes the recording's folder the current one while an input runs, so a crash
// report written then with a relative name would land in the scratch folder and vanish
// with it. Unless told otherwise, reports go to the folder the fuzzer was started in.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0 ||
        std::strncmp((*argv)[i], "-exact_artifact_path=", 21) == 0)
      return 0;
  static std::vector<std::string> added;
  static std::vector<char*> args;
  added.push_back("-artifact_prefix=" + (std::filesystem::current_path() / "").string());
  args.assign(*argv, *argv + *argc);
  args.push_back(added.back().data());
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto s = std::make_unique<vesko::DecoderSession>();
  vesko::test::FakeWindow w;
  vesko::test::RunFuzzSequence(*s, w, std::span<const std::uint8_t>(data, size), Scratch().path());
  const std::string fault = vesko::test::FuzzSequenceFault(*s, w, Scratch().path());
  if (!fault.empty()) {
    std::fprintf(stderr, "vesko_fuzz_recording: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
