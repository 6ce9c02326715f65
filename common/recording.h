// The recording a run reads: the file, what its header says, and the one window of
// samples through which every frame is read (with, when asked, a thread that reads the
// next window ahead). It knows nothing of what is decoded from it;
// the run hands in its stop request, which the reader honours between frame windows.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/wav_file.h"

namespace vesko {

// What the summary and the reader take from the recording. The values are the
// recording's own; samples are read through the window below on the signed 16-bit scale.
struct WavHeader {
  std::int64_t FileSize = 0;       // shown as the file's length
  std::uint16_t Channels = 0;
  std::int32_t SampleRate = 0;     // frames per second
  std::int32_t ByteRate = 0;
  std::uint16_t BlockAlign = 0;    // bytes per frame in the file
  std::uint16_t BitsPerSample = 0;
  std::int64_t DataSize = 0;       // bytes of sample data
  std::int64_t Frames = 0;         // whole frames that can be read
  // The frames the file's header says it holds: more than Frames when a WAV or AIFF file
  // ends before its data chunk does.
  std::int64_t DeclaredFrames = 0;
};

// Frames of the recording that the file does not give: a stretch that does not decode
// (damage in a compressed file), or everything from where the file stops giving frames
// to the end its header says (`tail`). Silence stands in for them, and the run says so.
struct LostStretch {
  std::int32_t from = 0;  // the first frame lost
  std::int32_t to = 0;    // the first frame behind the stretch
  bool tail = false;
  std::string reason;     // the decoder's, empty when it gave none
};

// The sample window: 4,000,000 bytes, reserved with the session, never reallocated (two
// more beside it while the recording is read ahead). It holds whole frames, every
// channel, already converted to signed 16-bit values.
inline constexpr std::int32_t kWindowBytes = 4'000'000;
inline constexpr std::int32_t kWindowSamples = kWindowBytes / 2;

inline constexpr std::int32_t kFloatScratchSamples = 65536;

// The samples of the window held, where they are: one of the window's buffers.
class WindowSamples {
 public:
  explicit WindowSamples(std::int16_t* at) : at_(at) {}
  std::int16_t* data() { return at_; }
  const std::int16_t* data() const { return at_; }
  std::int16_t& operator[](std::size_t i) { return at_[i]; }
  std::int16_t operator[](std::size_t i) const { return at_[i]; }
  static constexpr std::size_t size() { return kWindowSamples; }
  void PointAt(std::int16_t* at) { at_ = at; }

 private:
  std::int16_t* at_;
};

// The thread that reads windows ahead of the run (wav/read_ahead.h).
class WindowReader;

struct WavWindow {
  WavWindow();
  ~WavWindow();
  WavWindow(const WavWindow&) = delete;
  WavWindow& operator=(const WavWindow&) = delete;

  // The window held. Window k of the recording is always read into the same buffer
  // (k modulo the buffers there are), so a pointer into the window held stays good for
  // as long as WindowFirst says the same. Only the first buffer is there unless the
  // recording is read ahead; then the reading thread fills the two windows behind the
  // one held, each into its own buffer, and never writes into the buffer held. The
  // buffers are freed with std::free: they are placed for large pages.
  static constexpr std::size_t kAheadBuffers = 3;
  struct FreeBuffer {
    void operator()(std::int16_t* p) const;
  };
  using Buffer = std::unique_ptr<std::int16_t[], FreeBuffer>;
  std::array<Buffer, kAheadBuffers> Buffers;
  WindowSamples WindowBuffer;
  // Floating-point recordings pass through here on their way to the 16-bit scale.
  std::array<float, kFloatScratchSamples> FloatScratch{};
  bool FloatData = false;
  std::int32_t WindowSize = 0;       // frames in a full window
  std::int32_t FullWindowCount = 0;
  std::int32_t TailFrames = 0;       // frames after the last full window
  std::int32_t WindowFirst = -1;     // first and last frame held; -1 when empty
  std::int32_t WindowLast = -1;
  // What the reads so far found lost, in frame order.
  std::vector<LostStretch> Lost;
  // The reading thread while the recording is read ahead; ended before the buffers go.
  std::unique_ptr<WindowReader> Ahead;
};

// What a run asks of the reader: to stop at the next frame window. `signal` (a signal
// handler's flag, which any thread may set) holds 1 for a stop once no program is in
// progress, 2 for a stop whatever is in progress; it counts only while a run is `armed`.
struct StopRequest {
  const std::atomic<int>* signal = nullptr;
  bool armed = false;
  bool programInProgress = false;
  bool Asked() const {
    if (!signal || !armed) return false;
    const int level = signal->load(std::memory_order_relaxed);
    return level >= 2 || (level == 1 && !programInProgress);
  }
};

struct Recording {
  vesko::WavFile File;
  vesko::WavHeader Header;
  vesko::WavWindow Window;
  std::int32_t SampleCount = 0;
  StopRequest Stop;
  // Whether the next open reads the recording ahead of the run, on a thread that only
  // fills windows of samples.
  bool ReadAhead = false;
};

}  // namespace vesko
