// Signal view benchmark: how long one picture of the view takes on a whole tape side
// (30 minutes, 44.1 kHz, 16-bit stereo, about 79 million frames), at the default width
// and at the other zoom levels, against the 16.7 ms of one frame of a 60 Hz screen.
// Runs on Qt's offscreen platform unless told otherwise.
#include <QApplication>
#include <QImage>
#include <QPainter>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tape/form1.h"
#include "app/signal_view.h"
#include "tape/header_load.h"
#include "tests/support/fake_window.h"
#include "tests/support/tape_synth.h"
#include "tests/support/temp_dir.h"
#include "wav/open_action.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSampleRate = 44100;
constexpr double kTapeSeconds = 30 * 60;
constexpr int kWidth = 1000;
constexpr int kHeight = 210;

// A few programs rendered once and written round after round until the side is full.
std::int64_t WriteTapeSide(const std::string& path) {
  vesko::test::Tape tape;
  tape.periods = {0.000625, 0.000225, 0.00025, 0.0005};  // speed 2, short layout, turbo
  tape.sampleRate = kSampleRate;
  tape.channels = 2;
  tape.noise = 0.05;
  for (int k = 0; k < 4; ++k) {
    std::vector<std::uint8_t> data(5000 + 1000 * k);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + k);
    vesko::test::TapeBlock header(vesko::test::HeaderBlockBytes(0, 3, "PROG " + std::to_string(k), true, 0x2000,
                                                                static_cast<std::uint16_t>(data.size()), 0x2000),
                                  3000, 0.2);
    vesko::test::TapeBlock body(vesko::test::DataBlockBytes(0xFF, data), 2000, 1.0);
    body.dropouts.push_back({body.BitSymbol(8 * 100), 3});
    tape.blocks.push_back(header);
    tape.blocks.push_back(body);
  }
  const vesko::test::RenderedTape rendered = vesko::test::Synthesize(tape);
  const auto target = static_cast<std::int64_t>(kTapeSeconds * kSampleRate);
  vesko::test::WriteRepeatedPcm16(path, rendered, target, false);
  return target;
}

struct Stats {
  double median = 0, worst = 0;
};

Stats Measure(int runs, const std::function<void(int)>& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    once(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

void Row(const char* what, const Stats& s) {
  std::printf("  %-58s %8.3f ms  %8.3f ms\n", what, s.median, s.worst);
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  vesko::test::TempDir dir;
  const std::string wav = argc > 1 ? std::string(argv[1]) : dir.File("side.wav");
  std::printf("writing a 30-minute tape side (44.1 kHz, 16-bit stereo)...\n");
  const std::int64_t frames = WriteTapeSide(wav);

  auto session = std::make_unique<vesko::DecoderSession>();
  vesko::test::FakeWindow w;
  vesko::FormActivate(*session, w);
  w.SetText(vesko::Control::Edit6, "2");
  w.SetText(vesko::Control::Edit8, "T");
  vesko::OpenRecording(*session, w, wav);
  vesko::Button2Click(*session, w);  // a header load: the short layout in force
  SignalView view(*session, w);
  view.resize(kWidth, kHeight);
  view.FollowRecording();
  const QSize size(kWidth, kHeight);
  QImage image(size, QImage::Format_RGB32);  // as the view's own picture
  const auto draw = [&] {
    QPainter p(&image);
    return view.Draw(p, size);
  };
  const auto at = [&](double share) { return static_cast<std::int32_t>(share * static_cast<double>(frames)); };

  std::printf("%lld frames; one picture %dx%d; a screen frame is 16.7 ms\n",
              static_cast<long long>(frames), kWidth, kHeight);
  std::printf("  %-58s %11s  %11s\n", "", "median", "worst");

  // The whole recording on a view that has read nothing yet: the summary is read a few
  // windows per picture, and each picture that is not complete asks for the next at once.
  {
    SignalView whole(*session, w);
    whole.resize(kWidth, kHeight);
    whole.FollowRecording();
    whole.ShowFrames(0, static_cast<std::int32_t>(frames));
    std::vector<double> ms;
    for (bool complete = false; !complete;) {
      const auto start = Clock::now();
      QPainter p(&image);
      complete = whole.Draw(p, size);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double total = 0;
    for (double m : ms) total += m;
    std::printf("  whole recording, first time: %zu pictures, %.1f ms in all, the longest %.3f ms\n", ms.size(),
                total, *std::max_element(ms.begin(), ms.end()));
    Row("whole recording, summary read", Measure(20, [&](int) {
          QPainter p(&image);
          whole.Draw(p, size);
        }));
  }

  // The view jumps to a new place (a load stopped there, the track bar moved): the
  // reader's window and the period walk are new.
  Row("default width (2000 frames), a new place each time", Measure(40, [&](int i) {
        view.SetPosition(at((i * 0.618034) - std::floor(i * 0.618034)), true);
        draw();
      }));
  // Panning by dragging: ten pixels at a time.
  view.SetPosition(at(0.4), true);
  Row("default width, panned 10 pixels each time", Measure(200, [&](int) {
        vesko::ViewSpan next = view.Span();
        next.PanFrom(view.Span(), -10, kWidth, static_cast<std::int32_t>(frames));
        view.ShowFrames(next.first, next.span);
        draw();
      }));
  // A setting changes: the marks are walked afresh, the samples are where they were.
  Row("default width, after a change of a setting", Measure(40, [&](int i) {
        w.SetText(vesko::Control::Edit12, i % 2 ? "0" : "1");
        draw();
      }));
  w.SetText(vesko::Control::Edit12, "0");
  // The same picture again (the window repaints it): nothing new to walk.
  Row("default width, the same place again", Measure(40, [&](int) { draw(); }));

  for (const std::int32_t span : {256, 20000, vesko::SignalModel::kMaxMarkedFrames, 4'000'000}) {
    view.ShowFrames(at(0.3), span);
    const std::string what = std::to_string(span) + " frames, a new place each time";
    Row(what.c_str(), Measure(20, [&](int i) {
          view.ShowFrames(at(0.1 + 0.04 * i), span);
          draw();
        }));
  }

  return 0;
}
