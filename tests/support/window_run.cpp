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
  // Into a folder of the test's, as vesko-auto --output-dir puts it.
  std::filesystem::create_directories(outDir);
  s->OutputFolder.Open(std::filesystem::canonical(outDir).string());
  RunHandler(w, [&] { Button7Click(*s, w); });
  // The recording stays locked while it is open, against other runs too.
  RunHandler(w, [&] { Button6Click(*s, w); });
  return w.errors;
}

}  // namespace vesko::test
