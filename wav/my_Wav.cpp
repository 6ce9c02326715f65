// Recording access through libsndfile: header values, summary lines, the sample window.
#include "wav/my_Wav.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "common/settings.h"
#include "wav/frame_source.h"
#include "wav/read_ahead.h"

namespace vesko {

namespace {

constexpr int kMaxChannels = 1024;

enum class Sharing { None, Shared };

// Plain RIFF (and AIFF) sizes are 32-bit: a longer file cannot be described by them,
// and what they say (wrapped round) would end the recording early.
constexpr std::int64_t kLongest32BitContainer = std::int64_t{0xFFFFFFFF} + 8;

// A libsndfile reader on the recording's descriptor. libsndfile closes the descriptor it
// is given when the open fails, whatever it is told, and another thread may have been
// given that number meanwhile: it gets a copy of its own, which it closes with the reader,
// and the recording's own (with the lock) stays open. Null when the file is no sound file
// it knows (`copied` true), or no copy could be had (`copied` false).
SNDFILE* OpenReader(int fd, SF_INFO& info, bool& copied) {
  const int lent = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  copied = lent >= 0;
  if (!copied) return nullptr;
  return sf_open_fd(lent, SFM_READ, &info, SF_TRUE);
}

// One open of the file. Without sharing the descriptor carries the advisory lock that
// keeps a recording to one Vesko, so a recording held by another one is refused. Only
// a plain file is taken, and it is opened without waiting (a FIFO would wait for a
// writer); `why` says what was wrong.
bool OpenRecordingFile(const std::string& fileName, WavFile& out, SF_INFO& info, Sharing sharing,
                       OpenFailure& why) {
  out.Close();
  const auto fail = [&](OpenFailure reason) {
    why = reason;
    out.Close();
    return false;
  };
  int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR: return fail(OpenFailure::Missing);
      case EACCES:
      case EPERM: return fail(OpenFailure::NoPermission);
      default: return fail(OpenFailure::ReadError);
    }
  }
  struct stat st {};
  OpenFailure refused = OpenFailure::None;
  if (::fstat(fd, &st) != 0)
    refused = OpenFailure::ReadError;
  else if (S_ISDIR(st.st_mode))
    refused = OpenFailure::Folder;
  else if (!S_ISREG(st.st_mode))
    refused = OpenFailure::NotAFile;
  else if (st.st_size == 0)
    refused = OpenFailure::Empty;
  else if (sharing == Sharing::None && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    refused = errno == EWOULDBLOCK ? OpenFailure::HeldByAnother : OpenFailure::ReadError;
  if (refused != OpenFailure::None) {
    ::close(fd);
    return fail(refused);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::memset(&info, 0, sizeof info);
  bool copied = false;
  SNDFILE* sound = OpenReader(fd, info, copied);
  if (!sound) {
    ::close(fd);
    return fail(copied ? OpenFailure::NotSound : OpenFailure::ReadError);
  }
  out.sound_ = sound;
  out.fd_ = fd;
  const int container = info.format & SF_FORMAT_TYPEMASK;
  const bool sized32 = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX || container == SF_FORMAT_AIFF;
  if (sized32 && st.st_size > kLongest32BitContainer) return fail(OpenFailure::TooBigForItsHeader);
  if (info.frames <= 0) return fail(OpenFailure::Empty);
  if (info.frames > INT32_MAX) return fail(OpenFailure::TooLong);
  if (info.channels <= 0 || info.channels > kMaxChannels || info.samplerate <= 0)
    return fail(OpenFailure::Unsupported);
  why = OpenFailure::None;
  return true;
}

int BitsOf(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 8;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    default: return 16;
  }
}

// The size of the sample data: the whole frames, and a partial frame behind them where
// the file's "data" chunk has one. A chunk that claims more than the file holds counts
// for what is there.
std::int64_t DataChunkSize(SNDFILE* sound, std::int64_t wholeFrameBytes, int blockAlign) {
  SF_CHUNK_INFO chunk{};
  std::memcpy(chunk.id, "data", 4);
  chunk.id_size = 4;
  if (SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(sound, &chunk)) {
    SF_CHUNK_INFO found{};
    if (sf_get_chunk_size(it, &found) == SF_ERR_NO_ERROR && found.datalen >= wholeFrameBytes &&
        found.datalen < wholeFrameBytes + blockAlign)
      return found.datalen;
  }
  return wholeFrameBytes;
}

std::string Fixed9(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 9);
  return ec == std::errc() ? std::string(buf, end) : std::string("0.000000000");
}

// The frames a WAV or AIFF file's header says it holds: its sample data chunk's size in
// whole frames. A size that says nothing (all ones, as a recorder writes that never came
// back to it) counts for what is there, as does a chunk of any other container.
std::int64_t DeclaredFramesOf(SNDFILE* sound, const SF_INFO& info) {
  const int container = info.format & SF_FORMAT_TYPEMASK;
  const bool wav = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX;
  if (!wav && container != SF_FORMAT_AIFF) return info.frames;
  const std::int64_t blockAlign = std::int64_t{info.channels} * ((BitsOf(info.format) + 7) / 8);
  SF_CHUNK_INFO chunk{};
  std::memcpy(chunk.id, wav ? "data" : "SSND", 4);
  chunk.id_size = 4;
  SF_CHUNK_INFO found{};
  SF_CHUNK_ITERATOR* it = sf_get_chunk_iterator(sound, &chunk);
  if (!it || sf_get_chunk_size(it, &found) != SF_ERR_NO_ERROR || found.datalen == 0xFFFFFFFF || blockAlign <= 0)
    return info.frames;
  // An AIFF's sound data begins with its offset and block size, 4 bytes each.
  const std::int64_t bytes = std::int64_t{found.datalen} - (wav ? 0 : 8);
  return std::max<std::int64_t>(info.frames, bytes / blockAlign);
}

// The recording's own reader, on the descriptor that holds the lock.
class RecordingSource final : public wav::FrameSource {
 public:
  explicit RecordingSource(WavFile& file) : file_(file) {}
  SNDFILE* Sound() override { return file_.sound_; }
  bool Reopen(int& channels) override {
    if (file_.sound_) sf_close(file_.sound_);
    file_.sound_ = nullptr;
    if (::lseek(file_.fd_, 0, SEEK_SET) != 0) return false;
    SF_INFO info{};
    bool copied = false;
    file_.sound_ = OpenReader(file_.fd_, info, copied);
    channels = info.channels;
    return file_.sound_ != nullptr;
  }

 private:
  WavFile& file_;
};

wav::FrameLayout LayoutOf(const Recording& r) {
  return {r.Header.Channels, r.Header.Frames, r.Window.FloatData};
}

}  // namespace

namespace wav {

namespace {

// Float samples on the scale a 16-bit recording of the same signal has (1.0 is 32768),
// clipped. libsndfile's own conversion to short either does not scale or scales by the
// file's peak, neither of which keeps the decoder's thresholds meaningful.
sf_count_t ReadFloatFrames(SNDFILE* sound, int channels, float* scratch, std::int16_t* into, std::int32_t frames) {
  const std::int32_t chunkFrames = kFloatScratchSamples / channels;
  sf_count_t done = 0;
  while (done < frames) {
    const sf_count_t want = std::min<sf_count_t>(chunkFrames, frames - done);
    const sf_count_t got = sf_readf_float(sound, scratch, want);
    if (got <= 0) break;
    std::int16_t* out = into + done * channels;
    for (sf_count_t i = 0; i < got * channels; ++i) {
      const float f = scratch[static_cast<std::size_t>(i)];
      const float v = std::isnan(f) ? 0.0f : std::nearbyint(f * 32768.0f);
      out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
    }
    done += got;
    if (got < want) break;
  }
  return done;
}

// The reason libsndfile gives for its last failure, without its "Error : " and full
// stop; empty when it gives none.
std::string DecoderReason(SNDFILE* sound) {
  if (sf_error(sound) == SF_ERR_NO_ERROR) return {};
  std::string text = sf_strerror(sound);
  if (text.rfind("Error : ", 0) == 0) text.erase(0, 8);
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

// A fresh reader in place of one that a decode error left unable to move, standing at
// `frame`. False when the file gives no frame there.
bool ReopenAt(FrameSource& source, const FrameLayout& layout, std::int64_t frame) {
  int channels = 0;
  if (!source.Reopen(channels) || channels != layout.channels) return false;
  SNDFILE* sound = source.Sound();
  if (sf_seek(sound, frame, SEEK_SET) != frame) return false;
  // A frame read decodes the block of the file that holds it.
  std::int16_t one[kMaxChannels];
  const bool read = sf_readf_short(sound, one, 1) == 1 && sf_error(sound) == SF_ERR_NO_ERROR;
  return read && sf_seek(sound, frame, SEEK_SET) == frame;
}

// The read stopped at `at` before the end: the stretch it cannot read goes into the lost
// ones, up to the first frame behind it that reads again (the search takes it to the
// frame), or to the end when none does. The reader stands behind it.
void SkipUnreadable(FrameSource& source, const FrameLayout& layout, std::vector<LostStretch>& all,
                    std::vector<LostStretch>* found, std::int64_t at, const std::string& reason) {
  const std::int64_t end = layout.frames;
  // Steps of doubling length find a frame that reads, halving ones the first of them.
  std::int64_t bad = at, good = -1;
  for (std::int64_t step = 1; good < 0 && bad < end - 1; step *= 2) {
    const std::int64_t probe = std::min(end - 1, at + step);
    if (ReopenAt(source, layout, probe))
      good = probe;
    else
      bad = probe;
  }
  while (good >= 0 && good - bad > 1) {
    const std::int64_t mid = bad + (good - bad) / 2;
    if (ReopenAt(source, layout, mid))
      good = mid;
    else
      bad = mid;
  }
  LostStretch lost;
  lost.from = static_cast<std::int32_t>(at);
  lost.to = static_cast<std::int32_t>(good >= 0 ? good : end);
  lost.tail = good < 0;
  lost.reason = reason;
  InsertLost(all, lost);
  if (found) found->push_back(lost);
  if (good >= 0) {
    ReopenAt(source, layout, good);
  } else {
    // Nothing reads behind it, and the last probe left the reader failed: a fresh one,
    // so that a read of frames before the stretch reads them.
    int channels = 0;
    source.Reopen(channels);
  }
}

sf_count_t ReadFrames(SNDFILE* sound, const FrameLayout& layout, float* scratch, std::int16_t* out, std::int32_t frames) {
  return layout.floatData ? ReadFloatFrames(sound, layout.channels, scratch, out, frames)
                          : sf_readf_short(sound, out, frames);
}

// Reads frames [start, until) into `out`; how many it read. A read that stops short is
// read again by a fresh reader, whose count and reason (into `reason`) stand: a reader
// that met a decode error before stops where and says what depends on what it read
// before (a run that went back, a thread that read ahead), a fresh one on the file alone.
std::int32_t ReadSpan(FrameSource& source, const FrameLayout& layout, float* scratch, std::int16_t* out,
                      std::int32_t start, std::int32_t until, std::string& reason) {
  const auto readWith = [&](SNDFILE* sound) -> std::int32_t {
    if (!sound || sf_seek(sound, start, SEEK_SET) != start) return 0;
    return static_cast<std::int32_t>(std::max<sf_count_t>(0, ReadFrames(sound, layout, scratch, out, until - start)));
  };
  const std::int32_t got = readWith(source.Sound());
  if (start + got == until) return got;
  int channels = 0;
  if (!source.Reopen(channels) || channels != layout.channels) {
    reason.clear();
    return got;
  }
  const std::int32_t again = readWith(source.Sound());
  reason = DecoderReason(source.Sound());
  return again;
}

}  // namespace

void InsertLost(std::vector<LostStretch>& lost, const LostStretch& stretch) {
  lost.insert(std::upper_bound(lost.begin(), lost.end(), stretch,
                               [](const LostStretch& a, const LostStretch& b) { return a.from < b.from; }),
              stretch);
}

void FillFrames(FrameSource& source, const FrameLayout& layout, std::vector<LostStretch>& lost,
                std::vector<LostStretch>* found, float* scratch, std::int16_t* into, std::int32_t first,
                std::int32_t count) {
  const std::int32_t end = first + count;
  const auto channels = static_cast<std::size_t>(layout.channels);
  for (std::int32_t at = first; at < end;) {
    std::int16_t* out = into + static_cast<std::size_t>(at - first) * channels;
    // The first lost stretch that ends behind `at`: silence where it lies, the file's
    // frames up to it.
    const auto next = std::find_if(lost.begin(), lost.end(), [&](const LostStretch& l) { return l.to > at; });
    if (next != lost.end() && next->from <= at) {
      const std::int32_t until = std::min(end, next->to);
      std::fill(out, out + static_cast<std::size_t>(until - at) * channels, std::int16_t{0});
      at = until;
      continue;
    }
    const std::int32_t until = next != lost.end() ? std::min(end, next->from) : end;
    std::string reason;
    at += ReadSpan(source, layout, scratch, out, at, until, reason);
    // Fewer frames than asked for: the file was cut, or a part of it does not decode.
    if (at < until) SkipUnreadable(source, layout, lost, found, at, reason);
  }
}

}  // namespace wav

void WavFile::Close() {
  if (sound_) sf_close(sound_);
  if (fd_ >= 0) ::close(fd_);
  sound_ = nullptr;
  fd_ = -1;
}

namespace {

WavHeader HeaderOf(const WavFile& file, const SF_INFO& info) {
  WavHeader h;
  struct stat st {};
  h.FileSize = ::fstat(file.fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  h.Channels = static_cast<std::uint16_t>(info.channels);
  h.SampleRate = info.samplerate;
  h.BitsPerSample = static_cast<std::uint16_t>(BitsOf(info.format));
  h.BlockAlign = static_cast<std::uint16_t>(info.channels * ((h.BitsPerSample + 7) / 8));
  h.ByteRate = static_cast<std::int32_t>(
      std::min<std::int64_t>(INT32_MAX, std::int64_t{h.BlockAlign} * info.samplerate));
  h.Frames = info.frames;
  h.DeclaredFrames = DeclaredFramesOf(file.sound_, info);
  h.DataSize = DataChunkSize(file.sound_, info.frames * h.BlockAlign, h.BlockAlign);
  return h;
}

// A window's buffer (zeroed where asked), in pages as large as the system gives for the
// asking: the window is read through at every frame, and its pages come in one fault each.
WavWindow::Buffer NewWindowBuffer(bool zeroed) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  constexpr std::size_t bytes = (sizeof(std::int16_t) * kWindowSamples + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, bytes);
  if (!p) throw std::bad_alloc();
  ::madvise(p, bytes, MADV_HUGEPAGE);
  if (zeroed) std::memset(p, 0, bytes);
  return WavWindow::Buffer(static_cast<std::int16_t*>(p));
}

// The reading thread ended, and the window back to its one buffer, empty.
void EndReadAhead(WavWindow& win) {
  win.Ahead.reset();
  win.WindowFirst = -1;
  win.WindowLast = -1;
  win.WindowBuffer.PointAt(win.Buffers[0].get());
  for (std::size_t b = 1; b < win.Buffers.size(); ++b) win.Buffers[b].reset();
}

// The reading thread for the recording just opened, where the run asks for one. Without
// a thread or the memory for its window the recording is read as it is without one.
void StartReadAhead(Recording& r) {
  if (!r.ReadAhead) return;
  WavWindow& win = r.Window;
  try {
    // The reading thread writes each before it is read.
    for (std::size_t b = 1; b < win.Buffers.size(); ++b) win.Buffers[b] = NewWindowBuffer(false);
    win.Ahead = std::make_unique<WindowReader>(r.File.fd_, LayoutOf(r));
  } catch (const std::exception&) {
    EndReadAhead(win);
  }
}

// The window's bookkeeping for the recording just opened; the window starts empty.
void SetUpWindow(Recording& r, const SF_INFO& info) {
  WavWindow& win = r.Window;
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  win.FloatData = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
  win.WindowSize = kWindowSamples / info.channels;
  win.FullWindowCount = static_cast<std::int32_t>(info.frames / win.WindowSize);
  win.TailFrames = static_cast<std::int32_t>(info.frames - std::int64_t{win.FullWindowCount} * win.WindowSize);
  win.WindowFirst = -1;
  win.WindowLast = -1;
  win.Lost.clear();
}

}  // namespace

bool ReadWavHeader(const std::string& fileName, WavHeader& header) {
  OpenFailure why;
  return ReadWavHeader(fileName, header, why);
}

bool ReadWavHeader(const std::string& fileName, WavHeader& header, OpenFailure& why) {
  WavFile file;
  SF_INFO info;
  if (!OpenRecordingFile(fileName, file, info, Sharing::None, why)) return false;
  header = HeaderOf(file, info);
  return true;
}

std::vector<std::string> SummaryLines(const std::string& fileName, const WavHeader& h) {
  if (h.BlockAlign == 0 || h.SampleRate == 0) throw ActionError("Division by zero");
  const std::string rule(54, '-');
  std::vector<std::string> lines;
  lines.push_back("Jmeno souboru             " + std::filesystem::path(fileName).filename().string());
  lines.push_back(rule);
  lines.push_back("Delka souboru             " + DecimalText(h.FileSize) + " Byte");
  lines.push_back("Pocet kanalu               " + DecimalText(h.Channels));
  lines.push_back("Frekvence                   " + DecimalText(h.SampleRate) + " HZ");
  lines.push_back("Prenos Bytu                 " + DecimalText(h.ByteRate) + " Byte/s");
  lines.push_back("Velikost samplu            " + DecimalText(h.BlockAlign) + " Byte");
  lines.push_back("Rozliseni samplu          " + DecimalText(h.BitsPerSample) + " Bity");
  lines.push_back("delka hudebnich dat   " + DecimalText(h.DataSize) + " Byte");
  lines.push_back(rule);
  lines.push_back("Pocet samplu              " + DecimalText(h.DataSize / h.BlockAlign));
  lines.push_back("Cas jednoho samplu    " + Fixed9(1.0 / h.SampleRate) + "   s");
  lines.push_back("Cas vsech   samplu     " +
                  Fixed9(static_cast<double>(h.DataSize) /
                         (static_cast<double>(h.BlockAlign) * h.SampleRate)) +
                  "   s");
  return lines;
}

void WavWindow::FreeBuffer::operator()(std::int16_t* p) const { std::free(p); }

WavWindow::WavWindow() : Buffers{NewWindowBuffer(true)}, WindowBuffer(Buffers[0].get()) {}

WavWindow::~WavWindow() = default;

bool OpenWav(Recording& r, const std::string& fileName, int mode, OpenFailure* why) {
  if (mode < 0) ThrowRangeCheck();
  EndReadAhead(r.Window);
  SF_INFO info;
  OpenFailure failure;
  const bool opened = OpenRecordingFile(fileName, r.File, info, Sharing::None, failure);
  if (why) *why = failure;
  if (!opened) {
    r.Window.WindowFirst = -1;
    r.Window.WindowLast = -1;
    return false;
  }
  // The reader goes by the file it holds, should the file have changed since its header
  // was read.
  r.Header.Channels = static_cast<std::uint16_t>(info.channels);
  r.Header.Frames = info.frames;
  r.Header.DeclaredFrames = DeclaredFramesOf(r.File.sound_, info);
  SetUpWindow(r, info);
  StartReadAhead(r);
  return true;
}

bool OpenWavShared(Recording& r, const std::string& fileName) {
  EndReadAhead(r.Window);
  SF_INFO info;
  OpenFailure why;
  if (!OpenRecordingFile(fileName, r.File, info, Sharing::Shared, why)) {
    r.Window.WindowFirst = -1;
    r.Window.WindowLast = -1;
    return false;
  }
  r.Header = HeaderOf(r.File, info);
  r.SampleCount = static_cast<std::int32_t>(info.frames);
  SetUpWindow(r, info);
  StartReadAhead(r);
  return true;
}

void CloseWav(Recording& r) {
  EndReadAhead(r.Window);
  r.File.Close();
}

bool LoadWindow(Recording& r, std::int32_t frame) {
  WavWindow& win = r.Window;
  if (!r.File.IsOpen() || frame < 0 || frame >= r.Header.Frames || win.WindowSize <= 0)
    return false;
  const auto framesOf = [&](std::int32_t k) { return k < win.FullWindowCount ? win.WindowSize : win.TailFrames; };
  const std::int32_t k = frame / win.WindowSize;
  const std::int32_t first = k * win.WindowSize;
  const std::int32_t count = framesOf(k);
  const std::size_t buffers = win.Ahead ? WavWindow::kAheadBuffers : 1;
  const auto bufferOf = [&](std::int32_t window) { return static_cast<std::size_t>(window) % buffers; };
  std::int16_t* into = win.Buffers[bufferOf(k)].get();
  // Mark the window empty while it is being replaced, so a failed read leaves no stale frames.
  win.WindowFirst = -1;
  win.WindowLast = -1;
  bool read = false;
  if (win.Ahead) {
    // The window read ahead counts only where it was read knowing the lost stretches
    // known now: one found since would have changed what it read.
    std::vector<LostStretch> found;
    read = win.Ahead->Take(bufferOf(k), k, win.Lost, found);
    for (const LostStretch& lost : found) wav::InsertLost(win.Lost, lost);
  }
  if (!read) {
    RecordingSource source(r.File);
    wav::FillFrames(source, LayoutOf(r), win.Lost, nullptr, win.FloatScratch.data(), into, first, count);
  }
  win.WindowBuffer.PointAt(into);
  win.WindowFirst = first;
  win.WindowLast = first + count - 1;
  // The windows behind, each into a buffer that is not the one held.
  for (std::int32_t next = k + 1; win.Ahead && next < k + static_cast<std::int32_t>(buffers); ++next) {
    if (framesOf(next) <= 0 || std::int64_t{next} * win.WindowSize >= r.Header.Frames) break;
    win.Ahead->Aim(bufferOf(next), next, next * win.WindowSize, framesOf(next), win.Buffers[bufferOf(next)].get(),
                   win.Lost);
  }
  return true;
}

void LoadWindowOrFail(Recording& r, std::int32_t frame) {
  // The run is asked to stop: between frame windows nothing is half done.
  if (r.Stop.Asked()) throw RunStopped();
  if (!LoadWindow(r, frame)) throw ReaderFault(kReaderFaultText);
}

std::optional<std::int64_t> EndsEarlyAt(const Recording& r) {
  const WavWindow& win = r.Window;
  if (!win.Lost.empty() && win.Lost.back().tail) return win.Lost.back().from;
  if (r.Header.DeclaredFrames > r.Header.Frames) return r.Header.Frames;
  return std::nullopt;
}

std::string EndsEarlyText(const Recording& r, std::int64_t at) {
  const std::int64_t promised = std::max(r.Header.DeclaredFrames, r.Header.Frames);
  return kEndsEarlyText + DecimalText(at) + kEndsEarlyMiddle + DecimalText(promised) + kEndsEarlyEnd;
}

std::string LostStretchText(const LostStretch& lost) {
  return kLostStretchText + DecimalText(lost.from) + kLostStretchMiddle + DecimalText(lost.to - 1) + ": " +
         (lost.reason.empty() ? std::string(kNoReasonText) : lost.reason);
}

}  // namespace vesko
