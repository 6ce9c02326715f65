// The recording: its header and summary, and random access to its samples by frame
// through one fixed window of whole frames. libsndfile reads the file, so every PCM
// variant (8/16/24/32-bit, float, extensible, extra chunks) and its other formats open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/recording.h"
#include "common/errors.h"

namespace vesko {

inline constexpr const char* kReaderFaultText = "Neco se posralo pri bufferovani";

// Why a file does not open as a recording.
enum class OpenFailure {
  None,
  Missing,        // no such file
  Folder,         // a folder, not a file
  NotAFile,       // a device, a socket or the like
  NoPermission,   // not readable for this user
  Empty,          // no bytes, or a sound file without a frame
  HeldByAnother,  // another running Vesko has it open
  NotSound,       // not a sound file libsndfile knows
  TooLong,        // more frames than a frame index can count
  TooBigForItsHeader,  // a plain RIFF or AIFF past 4 GB: its size fields cannot say where it ends
  Unsupported,    // a sound file without channels or rate, or with too many channels
  ReadError,      // the system refused to read it for another reason
};

// Fills `header` from the file and returns true; false (header untouched) when the
// file is not a readable recording: missing, unreadable, locked by another Vesko, not a
// sound file, no frames, no channels or no rate. `why` tells which.
bool ReadWavHeader(const std::string& fileName, WavHeader& header);
bool ReadWavHeader(const std::string& fileName, WavHeader& header, OpenFailure& why);

// The thirteen summary lines of the open action. Throws ActionError on arithmetic faults.
std::vector<std::string> SummaryLines(const std::string& fileName, const WavHeader& header);

// Opens the recording into r.File (mode 0: read, no sharing) and sets the window's
// bookkeeping; the window starts empty. A negative mode is a range error.
bool OpenWav(Recording& r, const std::string& fileName, int mode, OpenFailure* why = nullptr);

// Lets the recording go; the window is marked empty, so nothing of it reads afterwards.
void CloseWav(Recording& r);

// Opens the recording read-only without the lock, for a second, private session (the
// signal view) beside the one that holds it; sets the header, SampleCount and the window.
bool OpenWavShared(Recording& r, const std::string& fileName);

// Loads the window holding `frame`; false when the frame lies outside the recording.
// Where the file gives fewer frames than asked for (it was cut, or a part of it does not
// decode), the reader goes on behind the frames it cannot read, which go into
// WavWindow::Lost, and silence stands in for them. What is lost, and the decoder's
// reason, are the file's: the same whatever was read before and on however many threads.
// A recording opened with Recording::ReadAhead has the next windows read on a thread of
// its own while the window held is decoded.
bool LoadWindow(Recording& r, std::int32_t frame);

// Loads the window for `frame` or abandons the action with the reader's fault. During a
// run asked to stop (r.Stop) it ends the run instead, with RunStopped.
void LoadWindowOrFail(Recording& r, std::int32_t frame);

// Where the recording ends before its header says: the frames there are (a WAV or AIFF
// file shorter than its data chunk, or the first frame of a lost tail); none otherwise,
// so far as it was read.
std::optional<std::int64_t> EndsEarlyAt(const Recording& r);

inline constexpr const char* kEndsEarlyText = "Nahravka konci predcasne na snimku ";
inline constexpr const char* kEndsEarlyMiddle = ", jeji hlavicka slibuje ";
inline constexpr const char* kEndsEarlyEnd = " snimku";
inline constexpr const char* kLostStretchText = "Poskozena nahravka od snimku ";
inline constexpr const char* kLostStretchMiddle = " do ";
inline constexpr const char* kNoReasonText = "soubor nelze dekodovat";

// "Nahravka konci predcasne na snimku N, jeji hlavicka slibuje M snimku"
std::string EndsEarlyText(const Recording& r, std::int64_t at);
// "Poskozena nahravka od snimku A do B: reason", A and B the first and last frame lost.
std::string LostStretchText(const LostStretch& lost);

// Signed sample of a channel of a frame, on the signed 16-bit scale.
inline std::int32_t ChannelSample(Recording& r, std::int32_t frame, int channel) {
  WavWindow& win = r.Window;
  if (frame < win.WindowFirst || frame > win.WindowLast) LoadWindowOrFail(r, frame);
  std::size_t index = static_cast<std::size_t>(frame - win.WindowFirst) * r.Header.Channels +
                      static_cast<std::size_t>(channel);
  return win.WindowBuffer[index];
}

inline std::int32_t FirstChannelSample(Recording& r, std::int32_t frame) {
  return ChannelSample(r, frame, 0);
}

inline std::int32_t LastChannelSample(Recording& r, std::int32_t frame) {
  return ChannelSample(r, frame, r.Header.Channels - 1);
}

}  // namespace vesko
