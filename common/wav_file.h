// The handle of the open recording: the file descriptor that carries the advisory
// lock (so a second Vesko cannot open the same recording) and the sound-file reader on it.
#pragma once

struct sf_private_tag;

namespace vesko {

class WavFile {
 public:
  WavFile() = default;
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;
  ~WavFile() { Close(); }

  // The descriptor is the recording's for as long as it is open; the reader on it may be
  // replaced (after a decode error) and, for a moment, be none.
  bool IsOpen() const { return fd_ >= 0; }
  void Close();

  // Set by the reader's open (wav/my_Wav.cpp).
  sf_private_tag* sound_ = nullptr;
  int fd_ = -1;
};

}  // namespace vesko
