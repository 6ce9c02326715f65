// libFuzzer target: every input is a settings prefix and a recording, driven through the
// open, the header and data loads and a short automatic run on a fresh session (see
// tests/support/fuzz_sequence.h). Besides what the sanitizers catch, an input fails when
// the sequence leaves something wrong behind (FuzzSequenceFault).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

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
