// The automatic run as a user gets it from the window: a fresh program start, the
// settings typed in, the recording opened through the dialog, "Automat" pressed with the
// output going to a folder of the test's, the recording closed again.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_window.h"

namespace vesko::test {

// Returns the error boxes shown (none for a run that went through).
std::vector<std::string> RunAutomatInWindow(const std::string& recording, const std::filesystem::path& outDir,
                                            const std::function<void(FakeWindow&)>& settings);

}  // namespace vesko::test
