// In-memory recordings for the decoder tests.
#include "tests/support/memory_recording.h"

#include <algorithm>
#include <stdexcept>

namespace vesko::test {

void LoadMemoryRecording(DecoderSession& s, const std::vector<std::int16_t>& samples,
                         std::int32_t sampleRate) {
  // Naming the outer vector type selects the overload for several channels; this one would
  // otherwise be unable to hand the work on.
  LoadMemoryRecording(s, std::vector<std::vector<std::int16_t>>{samples}, sampleRate);
}

void LoadMemoryRecording(DecoderSession& s, const std::vector<std::vector<std::int16_t>>& channels,
                         std::int32_t sampleRate) {
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  const auto count = static_cast<std::int32_t>(channels.size());
  // There is no file to reload from, so all samples must fit in the window at once. Both checks
  // come before the first write, and a refused recording leaves the session unchanged.
  if (frames == 0 || frames * channels.size() > s.Rec.Window.WindowBuffer.size())
    throw std::invalid_argument("memory recording size");
  for (const auto& channel : channels)
    if (channel.size() != frames) throw std::invalid_argument("memory recording channels");
  // Frames are stored one after another with their channels side by side: with two channels, frame
  // 3 of channel 1 lands at index 7.
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels.size(); ++c) s.Rec.Window.WindowBuffer[f * channels.size() + c] = channels[c][f];
  const auto n = static_cast<std::int32_t>(frames);
  s.Rec.Header.Channels = static_cast<std::uint16_t>(count);
  s.Rec.Header.SampleRate = sampleRate;
  s.Rec.Header.BlockAlign = static_cast<std::uint16_t>(2 * count);
  s.Rec.Header.BitsPerSample = 16;
  s.Rec.Header.Frames = n;
  s.Rec.Header.DataSize = 2 * std::int64_t{n} * count;
  s.Rec.Window.WindowSize = kWindowSamples / count;
  // No full windows and a tail of n frames describe the recording as one partial window, already
  // loaded and covering frames 0 to n - 1.
  s.Rec.Window.FullWindowCount = 0;
  s.Rec.Window.TailFrames = n;
  s.Rec.Window.WindowFirst = 0;
  s.Rec.Window.WindowLast = n - 1;
  s.Rec.SampleCount = n;
  // Frame 0 serves as the detector's starting value below, so reading goes on with frame 1.
  s.Decoder.CurrentSample = 1;
  s.WavOpen = true;
  PeriodDetectorState& d = s.Decoder.PeriodDetector;
  d = PeriodDetectorState{};
  d.PrevValue = d.CurValue = d.RiseStep = d.RiseValue = d.FallStep = d.FallValue = channels.back()[0];
}

void AppendCycles(std::vector<std::int16_t>& out, const std::vector<int>& lengths,
                  std::int16_t amplitude) {
  for (int length : lengths) {
    // An odd length gives the extra frame to the negative half: 25 becomes 12 high and 13 low.
    const int high = length / 2;
    out.insert(out.end(), static_cast<std::size_t>(high), amplitude);
    out.insert(out.end(), static_cast<std::size_t>(length - high), static_cast<std::int16_t>(-amplitude));
  }
}

void AppendByte(std::vector<std::int16_t>& out, std::uint8_t byte, int zeroFrames, int oneFrames) {
  // With 12 and 24 frames, 0x80 becomes one cycle of 24 and seven of 12, 108 frames in all.
  for (int bit = 7; bit >= 0; --bit) AppendCycles(out, {(byte >> bit) & 1 ? oneFrames : zeroFrames});
}

}  // namespace vesko::test
