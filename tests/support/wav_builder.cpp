// Test recordings: hand-made WAV bytes and libsndfile-written files.
#include "tests/support/wav_builder.h"

#include <sndfile.h>

#include <fstream>
#include <stdexcept>

namespace vesko::test {

namespace {

// Low byte first, as RIFF wants: 0x1234 goes out as 34 12.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

// Writes exactly four bytes whatever the tag's length, so the offsets of the fields behind it
// hold: "ab" becomes "ab" and two blanks.
void PutTag(std::vector<std::uint8_t>& out, const std::string& tag) {
  for (std::size_t i = 0; i < 4; ++i) out.push_back(i < tag.size() ? static_cast<std::uint8_t>(tag[i]) : ' ');
}

// "RIFF" size "WAVE" and the 24-byte format chunk; the RIFF size is patched later.
std::vector<std::uint8_t> RiffAndFormat(const WavFields& f) {
  std::vector<std::uint8_t> out;
  PutTag(out, f.riffTag);
  // Placeholder at bytes 4 to 7; PatchRiffSize overwrites it once the total length is known.
  Put32(out, 0);
  PutTag(out, f.waveTag);
  PutTag(out, f.fmtTag);
  Put32(out, f.fmtSize);
  Put16(out, f.formatTag);
  Put16(out, f.channels);
  Put32(out, f.sampleRate);
  // An overridden blockAlign also feeds the default byte rate. With the default fields align is 2
  // and the rate 44100 * 2 = 88200.
  const std::uint16_t align = BlockAlignOf(f);
  Put32(out, f.byteRate.value_or(f.sampleRate * align));
  Put16(out, align);
  Put16(out, f.bitsPerSample);
  return out;
}

// The declared size and the bytes appended are independent: a dataSize set in the fields may claim
// more or less than data holds, yet the whole of data is written.
void AppendData(std::vector<std::uint8_t>& out, const WavFields& f, const std::vector<std::uint8_t>& data) {
  PutTag(out, f.dataTag);
  Put32(out, f.dataSize.value_or(static_cast<std::uint32_t>(data.size())));
  out.insert(out.end(), data.begin(), data.end());
}

// Must run after everything else is appended, since the default counts all bytes behind the first
// eight. With a 44-byte header and 100 data bytes it is 144 - 8 = 136. The vector must already
// hold the RIFF tag and the placeholder.
void PatchRiffSize(std::vector<std::uint8_t>& out, const WavFields& f) {
  const std::uint32_t size = f.riffSize.value_or(static_cast<std::uint32_t>(out.size() - 8));
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>((size >> (8 * i)) & 0xFF);
}

int SndfileFormatCode(SndfileFormat format) {
  int major = format.extensible ? SF_FORMAT_WAVEX : SF_FORMAT_WAV;
  // A container other than WAV replaces the major format chosen above, so extensible has no effect
  // on AIFF or FLAC.
  if (format.container == Container::Aiff) major = SF_FORMAT_AIFF;
  if (format.container == Container::Flac) major = SF_FORMAT_FLAC;
  switch (format.sample) {
    case SampleFormat::PcmU8: return major | SF_FORMAT_PCM_U8;
    case SampleFormat::Pcm16: return major | SF_FORMAT_PCM_16;
    case SampleFormat::Pcm24: return major | SF_FORMAT_PCM_24;
    case SampleFormat::Pcm32: return major | SF_FORMAT_PCM_32;
    case SampleFormat::Float: return major | SF_FORMAT_FLOAT;
  }
  return major | SF_FORMAT_PCM_16;
}

// Turns one vector per channel into frame order: {1, 2} and {3, 4} become 1, 3, 2, 4. No channels,
// or channels of unequal length, throw, so callers may use channels[0] once this has returned.
// Channels that are all empty pass and give an empty result.
template <typename T>
std::vector<T> Interleave(const std::vector<std::vector<T>>& channels) {
  if (channels.empty()) throw std::invalid_argument("a recording needs a channel");
  const std::size_t frames = channels[0].size();
  for (const auto& c : channels)
    if (c.size() != frames) throw std::invalid_argument("channels of different lengths");
  std::vector<T> out;
  out.reserve(frames * channels.size());
  for (std::size_t n = 0; n < frames; ++n)
    for (const auto& c : channels) out.push_back(c[n]);
  return out;
}

// The caller owns the returned handle and must pass it to Finish, which closes it.
SNDFILE* OpenForWriting(const std::string& path, int sampleRate, SndfileFormat format, int channels) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = channels;
  info.format = SndfileFormatCode(format);
  SNDFILE* sound = sf_open(path.c_str(), SFM_WRITE, &info);
  // With no handle to ask, a null argument makes sf_strerror report the error of the failed open.
  if (!sound) throw std::runtime_error("libsndfile cannot write " + path + ": " + sf_strerror(nullptr));
  // Out-of-range doubles clip instead of wrapping round.
  sf_command(sound, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  return sound;
}

// Closes before comparing, so the handle is released even when the count is short and this throws.
// Both counts are in frames, not single samples.
void Finish(SNDFILE* sound, sf_count_t written, sf_count_t wanted, const std::string& path) {
  sf_close(sound);
  if (written != wanted) throw std::runtime_error("libsndfile wrote too few frames to " + path);
}

}  // namespace

std::uint16_t BlockAlignOf(const WavFields& f) {
  // Bits are rounded up to whole bytes: 12 bits take (12 + 7) / 8 = 2 bytes, so two channels give
  // 4. A blockAlign set in the fields wins over this.
  return f.blockAlign.value_or(static_cast<std::uint16_t>(f.channels * ((f.bitsPerSample + 7) / 8)));
}

std::vector<std::uint8_t> CanonicalWav(const WavFields& f, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out = RiffAndFormat(f);
  AppendData(out, f, data);
  PatchRiffSize(out, f);
  return out;
}

// The extra chunk sits between the format and data chunks. With a 3-byte body the samples start at
// 36 + 8 + 4 + 8 = 56 instead of 44.
std::vector<std::uint8_t> WavWithChunkBeforeData(const WavFields& f,
                                                 const std::vector<std::uint8_t>& data,
                                                 const std::string& chunkId,
                                                 const std::vector<std::uint8_t>& chunkBody) {
  std::vector<std::uint8_t> out = RiffAndFormat(f);
  PutTag(out, chunkId);
  Put32(out, static_cast<std::uint32_t>(chunkBody.size()));
  out.insert(out.end(), chunkBody.begin(), chunkBody.end());
  // The pad byte is not counted in the chunk's own size, which stays odd, but it does count
  // towards the RIFF size.
  if (chunkBody.size() % 2 != 0) out.push_back(0);
  AppendData(out, f, data);
  PatchRiffSize(out, f);
  return out;
}

std::vector<std::uint8_t> Pcm16Bytes(const std::vector<std::vector<std::int16_t>>& channels) {
  std::vector<std::uint8_t> out;
  // The cast keeps the two's complement bits, so -2 becomes 0xFFFE and goes out as FE FF.
  for (std::int16_t v : Interleave(channels)) Put16(out, static_cast<std::uint16_t>(v));
  return out;
}

// An 8-bit WAV sample is a single unsigned byte, so frame order is all that is needed.
std::vector<std::uint8_t> Pcm8Bytes(const std::vector<std::vector<std::uint8_t>>& channels) {
  return Interleave(channels);
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

const char* SampleFormatName(SampleFormat format) {
  switch (format) {
    case SampleFormat::PcmU8: return "PCM_U8";
    case SampleFormat::Pcm16: return "PCM_16";
    case SampleFormat::Pcm24: return "PCM_24";
    case SampleFormat::Pcm32: return "PCM_32";
    case SampleFormat::Float: return "FLOAT";
  }
  return "?";
}

void WriteSndfileWav(const std::string& path, int sampleRate, SndfileFormat format,
                     const std::vector<std::vector<double>>& channels) {
  // Interleaving comes before the file is opened, so bad channels throw without creating or
  // truncating anything at path.
  std::vector<double> frames = Interleave(channels);
  const sf_count_t count = static_cast<sf_count_t>(channels[0].size());
  SNDFILE* sound = OpenForWriting(path, sampleRate, format, static_cast<int>(channels.size()));
  // The writef call counts in frames: 100 stereo frames are 200 values, but count is 100. It runs
  // before Finish is entered, so the handle is still open.
  Finish(sound, sf_writef_double(sound, frames.data(), count), count, path);
}

void WriteSndfileWav(const std::string& path, int sampleRate, SndfileFormat format,
                     const std::vector<std::vector<std::int16_t>>& channels) {
  if (format.sample == SampleFormat::Float) {
    // libsndfile would store the values unscaled (12345.0); a float recording holds
    // -1..1. Every value / 32768 is exact in a float.
    std::vector<std::vector<double>> scaled;
    for (const auto& c : channels) {
      scaled.emplace_back();
      // -32768 becomes -1.0 and 16384 becomes 0.5; the largest value, 32767, stays just below 1.
      for (std::int16_t v : c) scaled.back().push_back(v / 32768.0);
    }
    // The vectors of double select the other overload, so this does not call itself.
    WriteSndfileWav(path, sampleRate, format, scaled);
    return;
  }
  std::vector<std::int16_t> frames = Interleave(channels);
  const sf_count_t count = static_cast<sf_count_t>(channels[0].size());
  SNDFILE* sound = OpenForWriting(path, sampleRate, format, static_cast<int>(channels.size()));
  // The integer formats take the shorts directly, and libsndfile converts them to the file's
  // sample width.
  Finish(sound, sf_writef_short(sound, frames.data(), count), count, path);
}

}  // namespace vesko::test
