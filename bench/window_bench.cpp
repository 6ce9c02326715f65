// Window benchmark: "Automat" over the 30-minute tape side in the real window (Qt's
// offscreen platform unless told otherwise), against vesko-auto over the same side. The
// window's run, with its status line, its table of blocks and its signal view, must stay
// close to the run without a window.
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Unit1.h"
#include "tests/support/child_run.h"
#include "tests/support/tape_side.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The window with its open dialog answered and its boxes counted, not shown.
class BenchForm : public TForm1 {
 public:
  using TForm1::TForm1;
  QString recording;
  int boxes = 0;

 protected:
  void RunMessageBox(const QString&) override { ++boxes; }
  void RunErrorBox(const QString&) override { ++boxes; }
  QString RunFileDialog(const QStringList&, const QString&) override { return recording; }
  bool RunQuestionBox(const QString&) override { return false; }
};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }


}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  vesko::test::TempDir dir;
  const std::string side = dir.File("side.wav");
  std::printf("writing a 30-minute tape side (44.1 kHz, 16-bit stereo)...\n");
  int programs = 0;
  vesko::test::WriteTapeSide(side, programs, false);

  // Each run in a folder of its own (the files go beside the recording), the recording
  // linked there, so that no run finds another's files.
  double window = 1e9, headless = 1e9;
  std::size_t saved = 0;
  for (int i = 0; i < 3; ++i) {
    const fs::path folder = dir.path() / ("window" + std::to_string(i));
    fs::create_directories(folder);
    fs::create_hard_link(side, folder / "side.wav");
    auto s = std::make_unique<vesko::DecoderSession>();
    BenchForm form(*s);
    form.resize(1000, 700);
    form.show();
    QApplication::processEvents();
    form.FormActivate();
    form.recording = QString::fromStdString((folder / "side.wav").string());
    form.Button1Click();
    form.SetText(vesko::Control::Edit6, "2");
    form.SetText(vesko::Control::Edit8, "T");
    QApplication::processEvents();
    const auto start = Clock::now();
    form.Button7Click();
    QApplication::processEvents();
    window = std::min(window, Seconds(start));
    saved = 0;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".xex") ++saved;
    form.Button6Click();
    const std::string out = (dir.path() / ("auto" + std::to_string(i))).string();
    // On one thread, as the window reads.
    headless = std::min(headless, vesko::test::RunChild({VESKO_AUTO_PATH, "--threads", "1", "--speed", "2", "--recorder",
                                                         "T", "--output-dir", out, side},
                                                        "", "/dev/null")
                                      .seconds);
  }
  std::printf("programs           %d on the side, %zu .xex saved by the window\n", programs, saved);
  std::printf("vesko-auto         %.3f s (best of 3, the whole process, --threads 1)\n", headless);
  std::printf("window's Automat   %.3f s (best of 3), %.2f x vesko-auto (goal: at most 1.10)\n", window,
              window / headless);
  return saved == static_cast<std::size_t>(programs) ? 0 : 1;
}
