// A recording that lives only in the session's sample window: short literal sample
// sequences for the decoder, without a file. A read outside it is the reader's fault.
#pragma once

#include <cstdint>
#include <vector>

#include "common/decoder_session.h"

namespace vesko::test {

// Puts mono `samples` into the window and resets the detector as an open does.
void LoadMemoryRecording(DecoderSession& s, const std::vector<std::int16_t>& samples,
                         std::int32_t sampleRate = 48000);

// The same with a channel of samples each, all of one length, interleaved into frames;
// the detector starts from the last channel, as an open does.
void LoadMemoryRecording(DecoderSession& s, const std::vector<std::vector<std::int16_t>>& channels,
                         std::int32_t sampleRate);

// Square cycles: for each length L (frames), L/2 frames at +amplitude then the rest at
// -amplitude, so every cycle starts with a rising crossing.
void AppendCycles(std::vector<std::int16_t>& out, const std::vector<int>& lengths,
                  std::int16_t amplitude = 10000);

// One cycle per bit, most significant bit first.
void AppendByte(std::vector<std::int16_t>& out, std::uint8_t byte, int zeroFrames, int oneFrames);

}  // namespace vesko::test
