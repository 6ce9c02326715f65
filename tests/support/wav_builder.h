// Recordings for the tests, written two ways: WAV bytes put together by hand, where
// every header field can be set to anything (odd and hostile headers included), and
// files written by libsndfile in each sample format it offers for WAV.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesko::test {

// The fields of a canonical 44-byte header. Unset optionals are derived from the others
// and the data as a well-formed file would have them; set them to lie.
struct WavFields {
  std::string riffTag = "RIFF";  // tags are cut or padded with blanks to 4 characters
  std::optional<std::uint32_t> riffSize;  // default: the file's length − 8
  std::string waveTag = "WAVE";
  std::string fmtTag = "fmt ";
  std::uint32_t fmtSize = 16;
  std::uint16_t formatTag = 1;  // 1 = PCM
  std::uint16_t channels = 1;
  std::uint32_t sampleRate = 44100;
  std::optional<std::uint32_t> byteRate;     // default: sampleRate × blockAlign
  std::optional<std::uint16_t> blockAlign;   // default: channels × bytes per sample
  std::uint16_t bitsPerSample = 16;
  std::string dataTag = "data";
  std::optional<std::uint32_t> dataSize;     // default: the number of data bytes given
};

std::uint16_t BlockAlignOf(const WavFields& f);

// The 44 header bytes followed by `data` as it is (no pad byte is added, so the file is
// exactly 44 + data.size() bytes long).
std::vector<std::uint8_t> CanonicalWav(const WavFields& f, const std::vector<std::uint8_t>& data);

// The same format chunk, then a chunk `chunkId` with `chunkBody` (padded to an even
// length, as the chunk rules ask), then the "data" chunk. The sample data thus does not
// start at byte 44. The default riffSize covers all of it.
std::vector<std::uint8_t> WavWithChunkBeforeData(const WavFields& f,
                                                 const std::vector<std::uint8_t>& data,
                                                 const std::string& chunkId,
                                                 const std::vector<std::uint8_t>& chunkBody);

// Interleaved little-endian sample bytes, one vector per channel (all of one length).
std::vector<std::uint8_t> Pcm16Bytes(const std::vector<std::vector<std::int16_t>>& channels);
std::vector<std::uint8_t> Pcm8Bytes(const std::vector<std::vector<std::uint8_t>>& channels);

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Sample formats libsndfile writes. Every one can also be written in the extensible
// variant of the format chunk.
enum class SampleFormat { PcmU8, Pcm16, Pcm24, Pcm32, Float };

const char* SampleFormatName(SampleFormat format);

// The file's container; FLAC holds 8, 16 and 24 bits.
enum class Container { Wav, Aiff, Flac };

struct SndfileFormat {
  SampleFormat sample = SampleFormat::Pcm16;
  bool extensible = false;
  Container container = Container::Wav;
};

// Writes a WAV with libsndfile from one vector per channel (all of one length).
// Doubles are on the -1..1 scale (libsndfile's normalised conversion, clipped);
// int16 values are on the signed 16-bit scale and convert exactly to 16, 24 and 32 bits
// and to float (as value / 32768); 8 bits keep the upper byte. Throws std::runtime_error
// when libsndfile refuses.
void WriteSndfileWav(const std::string& path, int sampleRate, SndfileFormat format,
                     const std::vector<std::vector<double>>& channels);
void WriteSndfileWav(const std::string& path, int sampleRate, SndfileFormat format,
                     const std::vector<std::vector<std::int16_t>>& channels);

}  // namespace vesko::test
