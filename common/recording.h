// The recording a run reads: the file, what its header says, and the one window of
// samples through which every frame is read. It knows nothing of what is decoded from it;
// the run hands in its stop request, which the reader honours between frame windows.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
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

// The one sample window: 4,000,000 bytes, reserved with the session, never reallocated.
// It holds whole frames, every channel, already converted to signed 16-bit values.
inline constexpr std::int32_t kWindowBytes = 4'000'000;
inline constexpr std::int32_t kWindowSamples = kWindowBytes / 2;

inline constexpr std::int32_t kFloatScratchSamples = 65536;

struct WavWindow {
  std::array<std::int16_t, kWindowSamples> WindowBuffer{};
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
};

}  // namespace vesko
