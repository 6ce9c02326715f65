// The report file and the routing of decoding messages.
#include "common/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/errors.h"
#include "common/safe_files.h"

namespace vesko {

namespace {

// Space held past the report's end, and how little of it may be left before more is
// held; a report line is far shorter.
constexpr off_t kReserveBytes = 16384;
constexpr off_t kReserveLow = 4096;

[[noreturn]] void ThrowWriteError(const std::string& name, int err) {
  throw ActionError(kCannotWriteText + name + ": " + SystemErrorText(err));
}

}  // namespace

std::string FileErrorText(int err) {
  switch (err) {
    case ENOENT: return "File not found";
    case ENOTDIR: return "Path not found";
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return "File access denied";
    case ENOSPC: return "Disk full";
    case EMFILE: return "Too many open files";
    default: return "I/O error " + std::to_string(err);
  }
}

ReportFile::~ReportFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ReportFile::Create(int dir, const std::string& name) {
  if (fd_ >= 0) Close();
  TempFile temp;
  if (!temp.Create(dir, name) || !temp.CommitReplacing()) throw ActionError(FileErrorText(temp.error()));
  // The descriptor stays with the file under its new name.
  fd_ = temp.TakeDescriptor();
  name_ = std::filesystem::path(name).filename().string();
  size_ = 0;
  reservedEnd_ = 0;
  Reserve();
}

bool ReportFile::Continue(int dir, const std::string& name) {
  if (fd_ >= 0) Close();
  const int fd = ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ActionError(FileErrorText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    ::close(fd);
    throw ActionError(FileErrorText(EACCES));
  }
  // Back to the end of the last whole line.
  off_t end = st.st_size;
  char last[2] = {0, 0};
  while (end > 0) {
    if (::pread(fd, last, 1, end - 1) != 1) break;
    if (last[0] == '\n') break;
    --end;
  }
  if ((end != st.st_size && ::ftruncate(fd, end) != 0) || ::lseek(fd, end, SEEK_SET) != end) {
    const int err = errno;
    ::close(fd);
    throw ActionError(FileErrorText(err));
  }
  fd_ = fd;
  name_ = std::filesystem::path(name).filename().string();
  size_ = end;
  reservedEnd_ = end;
  Reserve();
  return end > 0;
}

void ReportFile::Reserve() {
  if (reservedEnd_ - size_ >= kReserveLow) return;
  // Best effort: a file system that cannot hold space ahead simply writes as it goes.
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, size_, kReserveBytes) == 0) reservedEnd_ = size_ + kReserveBytes;
}

void ReportFile::WriteLine(const std::string& text) {
  if (fd_ < 0) throw ActionError(FileErrorText(EBADF));
  const std::string line = text + "\r\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      // Part of a line is no line: the report ends with the last whole one.
      if (done > 0 && ::ftruncate(fd_, size_) == 0) ::lseek(fd_, size_, SEEK_SET);
      ThrowWriteError(name_, err);
    }
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<off_t>(line.size());
  Reserve();
}

void ReportFile::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // The space held ahead is given back.
  if (reservedEnd_ > size_) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size_, reservedEnd_ - size_);
  if (::close(fd) != 0) ThrowWriteError(name_, errno);
}

void Report(DecoderSession& s, WindowOps& w, const std::string& text) {
  if (s.HoldMessages)
    s.HeldMessages.push_back(text);
  else if (s.ReportMode)
    s.ReportFile.WriteLine(text);
  else
    w.ShowMessage(text);
}

}  // namespace vesko
