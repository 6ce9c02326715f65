// The recording read ahead on a thread of its own: every window holds what it holds when
// the recording is read on one thread, and the lost stretches are the same, in the same
// order, whichever way the run goes through the recording; the thread ends with the file.
// The lost stretches themselves are the file's, whatever was read before.
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/recording.h"
#include "tests/support/tape_side.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wav_builder.h"
#include "wav/my_Wav.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;
using Channels16 = std::vector<std::vector<std::int16_t>>;

constexpr std::int32_t kStereoWindow = kWindowSamples / 2;  // frames in a stereo window

// Stereo frames that are all different and compress as badly as a hissing tape: a FLAC
// frame of them takes about as many bytes as any other.
Channels16 Noise(std::int64_t frames, std::uint32_t seed) {
  Channels16 out(2, std::vector<std::int16_t>(static_cast<std::size_t>(frames)));
  std::uint32_t x = seed;
  for (std::size_t n = 0; n < out[0].size(); ++n)
    for (auto& channel : out) {
      x = x * 1664525u + 1013904223u;
      channel[n] = static_cast<std::int16_t>(x >> 16);
    }
  return out;
}

// The FLAC at `path` with one bit flipped where each of `fractions` of the way through
// its bytes lies: each spoils the frame of the file it falls in.
void Spoil(const std::string& path, const std::vector<double>& fractions) {
  std::vector<std::uint8_t> bytes = test::ReadBytes(path);
  for (double f : fractions) bytes[static_cast<std::size_t>(f * static_cast<double>(bytes.size()))] ^= 0x10;
  test::WriteBytes(path, bytes);
}

// Opened without the lock, so that the file can be open twice.
std::unique_ptr<Recording> Opened(const std::string& path, bool ahead) {
  auto r = std::make_unique<Recording>();
  r->ReadAhead = ahead;
  EXPECT_TRUE(OpenWavShared(*r, path));
  EXPECT_EQ(r->Window.Ahead != nullptr, ahead);
  return r;
}

// What a window load leaves: the frames held and every lost stretch known.
struct Held {
  bool loaded = false;
  std::int32_t first = -1, last = -1;
  std::vector<std::int16_t> samples;
  std::vector<LostStretch> lost;
};

Held Load(Recording& r, std::int32_t frame) {
  Held h;
  h.loaded = LoadWindow(r, frame);
  h.first = r.Window.WindowFirst;
  h.last = r.Window.WindowLast;
  if (h.first >= 0) {
    const std::int16_t* p = r.Window.WindowBuffer.data();
    h.samples.assign(p, p + static_cast<std::size_t>(h.last - h.first + 1) * r.Header.Channels);
  }
  h.lost = r.Window.Lost;
  return h;
}

void ExpectSame(const Held& ahead, const Held& plain) {
  EXPECT_EQ(ahead.loaded, plain.loaded);
  EXPECT_EQ(ahead.first, plain.first);
  EXPECT_EQ(ahead.last, plain.last);
  EXPECT_TRUE(ahead.samples == plain.samples) << "the frames held differ";
  ASSERT_EQ(ahead.lost.size(), plain.lost.size());
  for (std::size_t i = 0; i < plain.lost.size(); ++i) {
    EXPECT_EQ(ahead.lost[i].from, plain.lost[i].from) << i;
    EXPECT_EQ(ahead.lost[i].to, plain.lost[i].to) << i;
    EXPECT_EQ(ahead.lost[i].tail, plain.lost[i].tail) << i;
    EXPECT_EQ(ahead.lost[i].reason, plain.lost[i].reason) << i;
  }
}

// Every recording, gone through in order, back and forth, and from its middle on, loads
// the same windows and finds the same lost stretches read ahead as read on one thread.
// The FLAC's spoiled frames lie across the edges of its windows and inside its second. Read in order, the run's own reader
// reads only the first window: the thread reads the others.
TEST(ReadAhead, EveryWindowAndEveryLostStretchAsReadOnOneThread) {
  test::TempDir dir;
  struct Row {
    const char* name;
    std::string path;
    std::int64_t cutTo;  // bytes the file is cut to once open; 0: not cut
    bool loses;          // the reads find lost stretches
  };
  std::vector<Row> rows;
  {
    const std::string wav = dir.File("stereo.wav");
    test::WriteSndfileWav(wav, 44100, {test::SampleFormat::Pcm16, false, test::Container::Wav},
                          Noise(3 * kStereoWindow + kStereoWindow / 2, 1));
    rows.push_back({"16-bit stereo, three and a half windows", wav, 0, false});
    const std::string cut = dir.File("cut.wav");
    fs::copy_file(wav, cut);
    rows.push_back({"16-bit stereo cut inside its third window once open", cut, 44 + 4 * (2 * kStereoWindow + 1234), true});
    std::vector<std::vector<double>> wave(2, std::vector<double>(static_cast<std::size_t>(2 * kStereoWindow + 5000)));
    for (std::size_t n = 0; n < wave[0].size(); ++n) wave[n % 2][n] = static_cast<double>(n % 977) / 977.0 - 0.5;
    const std::string floats = dir.File("float.wav");
    test::WriteSndfileWav(floats, 44100, {test::SampleFormat::Float, false, test::Container::Wav}, wave);
    rows.push_back({"float stereo", floats, 0, false});
    const std::string flac = dir.File("spoiled.flac");
    test::WriteSndfileWav(flac, 44100, {test::SampleFormat::Pcm16, false, test::Container::Flac},
                          Noise(2 * kStereoWindow + kStereoWindow / 2, 2));
    // A frame of the file holds 4096 frames: the window edges at 40 % and 80 % of them.
    // The stretch across the second edge is found by the read of the second window,
    // after the third was asked for.
    Spoil(flac, {0.3996, 0.4, 0.4004, 0.6, 0.7996, 0.8, 0.8004});
    rows.push_back({"FLAC with spoiled frames", flac, 0, true});
    const std::string shortFlac = dir.File("short.flac");
    test::WriteSndfileWav(shortFlac, 44100, {test::SampleFormat::Pcm16, false, test::Container::Flac},
                          Noise(2 * kStereoWindow + kStereoWindow / 2, 3));
    fs::resize_file(shortFlac, fs::file_size(shortFlac) * 7 / 10);
    rows.push_back({"FLAC cut inside its second window", shortFlac, 0, true});
  }
  struct Way {
    const char* name;
    std::vector<std::int32_t> windows;  // the window of each load, a frame in its first half
  } ways[] = {
      {"in order", {0, 1, 2, 3}},
      {"back and forth", {0, 1, 0, 1, 1, 2, 3, 2, 0, 2, 3, 3, 1}},
      {"from the middle", {2, 3, 1, 2, 0}},
  };
  for (const Row& row : rows) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(row.name) + ", " + way.name);
      const std::string path = dir.File("read");
      fs::remove(path);
      fs::copy_file(row.path, path);
      auto plain = Opened(path, false);
      auto ahead = Opened(path, true);
      if (row.cutTo > 0) fs::resize_file(path, static_cast<std::uintmax_t>(row.cutTo));
      const std::int32_t window = plain->Window.WindowSize;
      int edgesCrossed = 0;
      for (std::int32_t k : way.windows) {
        const std::int32_t frame = k * window + window / 4;
        const Held expected = Load(*plain, frame);
        ExpectSame(Load(*ahead, frame), expected);
        edgesCrossed = 0;
        for (const LostStretch& l : expected.lost) edgesCrossed += l.from / window != (l.to - 1) / window;
      }
      EXPECT_EQ(!plain->Window.Lost.empty(), row.loses);
      if (std::string(row.name).rfind("FLAC with", 0) == 0) {
        EXPECT_EQ(edgesCrossed, 2);
      }
      if (std::strcmp(way.name, "in order") == 0 && !row.loses) {
        EXPECT_EQ(sf_seek(ahead->File.sound_, 0, SEEK_CUR), window);
      }
    }
  }
}

// A FLAC cut short: once a read has found where it ends, the frames before the cut read
// as the file holds them, and the cut is the one stretch lost (a reader left failed by
// the search for frames behind the cut would lose the first frame read after it).
TEST(ReadAhead, AfterALostTailTheFramesBeforeItReadAgain) {
  test::TempDir dir;
  const std::string flac = dir.File("short.flac");
  const Channels16 written = Noise(2 * kStereoWindow + kStereoWindow / 2, 6);
  test::WriteSndfileWav(flac, 44100, {test::SampleFormat::Pcm16, false, test::Container::Flac}, written);
  fs::resize_file(flac, fs::file_size(flac) * 7 / 10);
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "read ahead" : "on one thread");
    auto r = Opened(flac, ahead);
    ASSERT_TRUE(LoadWindow(*r, kStereoWindow));
    ASSERT_EQ(r->Window.Lost.size(), 1u);
    EXPECT_TRUE(r->Window.Lost[0].tail);
    for (const std::int32_t frame : {0, kStereoWindow}) {
      const Held h = Load(*r, frame);
      const std::int32_t cut = std::min(h.last + 1, r->Window.Lost[0].from);
      std::int32_t bad = -1;
      for (std::int32_t f = h.first; f < cut && bad < 0; ++f)
        for (std::size_t c = 0; c < 2; ++c)
          if (h.samples[2 * static_cast<std::size_t>(f - h.first) + c] != written[c][static_cast<std::size_t>(f)]) bad = f;
      EXPECT_EQ(bad, -1) << "the first frame read wrong in the window of frame " << frame;
      EXPECT_EQ(h.lost.size(), 1u);
    }
  }
}

// A worn side as a FLAC, with bits flipped all over it: the stretches lost, and what the
// decoder says of each, are the file's, whichever way the windows are read and on how
// many threads. (What a reader that met a decode error says, and where it stops, depends
// on what it read before; read again by a fresh reader, it does not.)
TEST(ReadAhead, TheLostStretchesAreTheFilesWhicheverWayItIsRead) {
  test::TempDir dir;
  const std::string wav = dir.File("side.wav"), flac = dir.File("side.flac");
  int programs = 0;
  test::WriteTapeSide(wav, programs, true, 230);
  SF_INFO info{};
  SNDFILE* in = sf_open(wav.c_str(), SFM_READ, &info);
  ASSERT_NE(in, nullptr);
  std::vector<std::int16_t> frames(static_cast<std::size_t>(info.frames) * 2);
  ASSERT_EQ(sf_readf_short(in, frames.data(), info.frames), info.frames);
  sf_close(in);
  Channels16 side(2, std::vector<std::int16_t>(static_cast<std::size_t>(info.frames)));
  for (std::size_t n = 0; n < side[0].size(); ++n) {
    side[0][n] = frames[2 * n];
    side[1][n] = frames[2 * n + 1];
  }
  test::WriteSndfileWav(flac, 44100, {test::SampleFormat::Pcm16, false, test::Container::Flac}, side);
  std::vector<std::uint8_t> bytes = test::ReadBytes(flac);
  std::uint32_t x = 3;
  for (int i = 0; i < 12; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[10000 + x % (bytes.size() - 10000)] ^= 0x10;
  }
  test::WriteBytes(flac, bytes);

  const auto windows = static_cast<std::int32_t>((info.frames + kStereoWindow - 1) / kStereoWindow);
  std::vector<std::int32_t> forward, backward, pairs;
  for (std::int32_t k = 0; k < windows; ++k) {
    forward.push_back(k);
    backward.insert(backward.begin(), k);
    pairs.push_back((k ^ 1) < windows ? (k ^ 1) : k);
  }
  std::vector<LostStretch> first;
  for (const bool ahead : {false, true}) {
    for (const auto* order : {&forward, &backward, &pairs}) {
      SCOPED_TRACE(std::string(ahead ? "read ahead, " : "on one thread, ") +
                   (order == &forward ? "forward" : order == &backward ? "backward" : "in swapped pairs"));
      auto r = Opened(flac, ahead);
      for (std::int32_t k : *order) ASSERT_TRUE(LoadWindow(*r, k * kStereoWindow + 5));
      if (first.empty()) {
        first = r->Window.Lost;
        ASSERT_GE(first.size(), 5u);
        for (const LostStretch& l : first) EXPECT_FALSE(l.reason.empty()) << l.from;
        continue;
      }
      Held was, is;
      was.lost = first;
      is.lost = r->Window.Lost;
      ExpectSame(is, was);
    }
  }
}

// The thread goes with the file: a recording closed, opened again on another file, or
// given up while the thread reads, leaves nothing of the file before in a window.
TEST(ReadAhead, TheThreadEndsWithTheFile) {
  test::TempDir dir;
  const std::string one = dir.File("one.wav"), two = dir.File("two.wav");
  test::WriteSndfileWav(one, 44100, {}, Noise(3 * kStereoWindow, 4));
  test::WriteSndfileWav(two, 44100, {}, Noise(3 * kStereoWindow, 5));
  auto plain = Opened(two, false);
  auto r = std::make_unique<Recording>();
  r->ReadAhead = true;
  ASSERT_TRUE(OpenWav(*r, one, 0));
  // The thread is reading the second window of `one` when it is let go.
  ASSERT_TRUE(LoadWindow(*r, 0));
  CloseWav(*r);
  EXPECT_EQ(r->Window.Ahead, nullptr);
  EXPECT_EQ(r->Window.WindowFirst, -1);
  EXPECT_FALSE(LoadWindow(*r, kStereoWindow));
  ASSERT_TRUE(OpenWav(*r, two, 0));
  ASSERT_NE(r->Window.Ahead, nullptr);
  ExpectSame(Load(*r, 0), Load(*plain, 0));
  // Opened again straight over the open one while the thread reads its next window.
  ASSERT_TRUE(OpenWav(*r, one, 0));
  ASSERT_TRUE(OpenWav(*r, two, 0));
  for (std::int32_t k : {1, 2, 1}) ExpectSame(Load(*r, k * kStereoWindow), Load(*plain, k * kStereoWindow));
  r.reset();  // with the thread reading the third window
  // A run asked to stop ends at the next window it needs, read ahead or not.
  auto stopped = Opened(one, true);
  std::atomic<int> signal{0};
  stopped->Stop.signal = &signal;
  stopped->Stop.armed = true;
  LoadWindowOrFail(*stopped, 0);
  signal = 2;
  EXPECT_THROW(LoadWindowOrFail(*stopped, kStereoWindow), RunStopped);
}

// Where the system gives no descriptor for the thread's reader, the recording opens all
// the same and is read on one thread.
TEST(ReadAhead, WithoutADescriptorForTheThreadTheRecordingIsReadOnOne) {
  test::TempDir dir;
  const std::string path = dir.File("one.wav");
  test::WriteSndfileWav(path, 44100, {}, Noise(2 * kStereoWindow, 7));
  auto plain = Opened(path, false);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The lowest descriptor free is the recording's, the next its reader's copy; none is left
  // behind them.
  const int next = ::dup(0);
  ASSERT_GE(next, 0);
  ::close(next);
  rlimit tight = limit;
  tight.rlim_cur = static_cast<rlim_t>(next) + 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = std::make_unique<Recording>();
  r->ReadAhead = true;
  const bool opened = OpenWavShared(*r, path);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_TRUE(opened);
  EXPECT_EQ(r->Window.Ahead, nullptr);
  for (std::int32_t k : {0, 1, 0}) ExpectSame(Load(*r, k * kStereoWindow), Load(*plain, k * kStereoWindow));
}

}  // namespace
}  // namespace vesko
