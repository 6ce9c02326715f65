// The reading thread and its reader of the file.
#include "wav/read_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vesko {

// A libsndfile reader on a descriptor of its own that reads by position: the recording's
// own reader shares no file offset with it.
class WindowReader::Source final : public wav::FrameSource {
 public:
  // The copy shares its file offset with `fd`, which does no harm because reads go through pread
  // and at_ alone. A constructor that throws never reaches the destructor, so the failure path
  // below closes the reader and the descriptor itself.
  Source(int fd, int channels) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "read ahead");
    int opened = 0;
    if (!Reopen(opened) || opened != channels) {
      if (sound_) sf_close(sound_);
      ::close(fd_);
      throw std::system_error(std::make_error_code(std::errc::io_error), "read ahead");
    }
  }
  ~Source() override {
    if (sound_) sf_close(sound_);
    ::close(fd_);
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  SNDFILE* Sound() override { return sound_; }
  // Starts a fresh decoder at byte 0 on the same descriptor. On failure sound_ becomes null, so
  // neither the destructor nor a later call closes the old handle twice.
  bool Reopen(int& channels) override {
    if (sound_) sf_close(sound_);
    at_ = 0;
    SF_VIRTUAL_IO io{&Length, &Seek, &Read, &Write, &Tell};
    SF_INFO info{};
    sound_ = sf_open_virtual(&io, SFM_READ, &info, this);
    channels = info.channels;
    return sound_ != nullptr;
  }

 private:
  static Source& Of(void* user) { return *static_cast<Source*>(user); }
  static sf_count_t Length(void* user) {
    struct stat st {};
    return ::fstat(Of(user).fd_, &st) == 0 ? static_cast<sf_count_t>(st.st_size) : 0;
  }
  static sf_count_t Seek(sf_count_t offset, int whence, void* user) {
    Source& s = Of(user);
    // With at_ at 100, an offset of -30 from SEEK_CUR gives 70; -130 would give -30, which is
    // refused and leaves at_ at 100.
    const sf_count_t base = whence == SEEK_CUR ? s.at_ : whence == SEEK_END ? Length(user) : 0;
    if (base + offset < 0) return -1;
    s.at_ = base + offset;
    return s.at_;
  }
  static sf_count_t Read(void* ptr, sf_count_t count, void* user) {
    Source& s = Of(user);
    auto* into = static_cast<char*>(ptr);
    sf_count_t done = 0;
    // pread may return fewer bytes than asked or be interrupted by a signal, so it is repeated
    // until the count is met. End of file or an error ends the loop with a short count.
    while (done < count) {
      const ssize_t got = ::pread(s.fd_, into + done, static_cast<std::size_t>(count - done), s.at_ + done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += got;
    }
    s.at_ += done;
    return done;
  }
  static sf_count_t Write(const void*, sf_count_t, void*) { return 0; }
  static sf_count_t Tell(void* user) { return Of(user).at_; }

  int fd_;
  sf_count_t at_ = 0;
  SNDFILE* sound_ = nullptr;
};

WindowReader::WindowReader(int fd, const wav::FrameLayout& layout)
    : source_(std::make_unique<Source>(fd, layout.channels)),
      layout_(layout),
      scratch_(layout.floatData ? std::make_unique<float[]>(kFloatScratchSamples) : nullptr),
      thread_(&WindowReader::Run, this) {}

WindowReader::~WindowReader() {
  {
    // Set under the lock, so that Run cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

namespace {

// The lists must agree in length, order and every field, the reason included.
bool SameStretches(const std::vector<LostStretch>& a, const std::vector<LostStretch>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LostStretch& x, const LostStretch& y) {
    return x.from == y.from && x.to == y.to && x.tail == y.tail && x.reason == y.reason;
  });
}

}  // namespace

void WindowReader::Aim(std::size_t buffer, std::int32_t k, std::int32_t first, std::int32_t count,
                       std::int16_t* into, const std::vector<LostStretch>& known) {
  std::unique_lock lock(mutex_);
  Request& r = requests_[buffer];
  // A failed read counts as asked for too: it is not tried again until Take has cleared the
  // request.
  if (r.state != State::None && r.k == k && SameStretches(r.known, known)) return;
  // The thread fills the request and its buffer without the lock, so neither may change while it
  // reads.
  changed_.wait(lock, [&] { return r.state != State::Reading; });
  r.k = k;
  r.first = first;
  r.count = count;
  r.into = into;
  r.known = known;
  r.found.clear();
  r.state = State::Asked;
  lock.unlock();
  changed_.notify_all();
}

bool WindowReader::Take(std::size_t buffer, std::int32_t k, const std::vector<LostStretch>& known,
                        std::vector<LostStretch>& found) {
  std::unique_lock lock(mutex_);
  Request& r = requests_[buffer];
  if (r.state == State::None) return false;
  // The window asked for and not yet read is read by the thread all the same: the run's
  // own reader stays where it is.
  const bool same = r.k == k && SameStretches(r.known, known);
  // A request for another window that is still waiting is dropped without delay; one already being
  // read must finish first, since it writes into the same buffer.
  changed_.wait(lock, [&] { return r.state != State::Reading && !(same && r.state == State::Asked); });
  const bool read = same && r.state == State::Read;
  if (read) found.swap(r.found);
  r.state = State::None;
  return read;
}

void WindowReader::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The nearest window asked for first.
    Request* next = nullptr;
    changed_.wait(lock, [&] {
      // The condition runs again at each wake-up, and an earlier choice may have been withdrawn by
      // then. With windows 7 and 5 asked for, 5 is taken.
      next = nullptr;
      for (Request& r : requests_)
        if (r.state == State::Asked && (!next || r.k < next->k)) next = &r;
      return quit_ || next;
    });
    if (quit_) return;
    Request& r = *next;
    r.state = State::Reading;
    lock.unlock();
    // Only this thread touches the request while it reads; the others wait for it.
    bool read = true;
    try {
      // The read works on a copy, so known stays as asked and Aim and Take can still compare
      // against it.
      r.lost = r.known;
      wav::FillFrames(*source_, layout_, r.lost, &r.found, scratch_.get(), r.into, r.first, r.count);
    } catch (...) {
      read = false;  // the thread that decodes reads the window itself
    }
    lock.lock();
    r.state = read ? State::Read : State::Failed;
    // Aim, Take and Run share one condition variable, so all are woken and each tests its own
    // condition.
    changed_.notify_all();
  }
}

}  // namespace vesko
