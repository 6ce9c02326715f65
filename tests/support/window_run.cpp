// The automatic run through the fake window.
#include "tests/support/window_run.h"

#include <memory>

#include "tape/form1.h"
#include "tape/automat.h"
#include "wav/open_action.h"

namespace vesko::test {

std::vector<std::string> RunAutomatInWindow(const std::string& recording, const std::filesystem::path& outDir,
                                            const std::function<void(FakeWindow&)>& settings) {
  auto s = std::make_unique<DecoderSession>();
  FakeWindow w;
  FormActivate(*s, w);
  settings(w);
  w.dialogAnswers.push_back(recording);
  RunHandler(w, [&] { Button1Click(*s, w); });
  std::filesystem::create_directories(outDir);
  std::filesystem::current_path(outDir);
  RunHandler(w, [&] { Button7Click(*s, w); });
  // The recording stays locked while it is open, against other runs too.
  RunHandler(w, [&] { Button6Click(*s, w); });
  return w.errors;
}

}  // namespace vesko::test
