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

// A file that cannot be made or opened for writing: "Nelze zapsat soubor NAME: File access denied".
[[noreturn]] void ThrowFileError(const std::string& name, int err) {
  throw ActionError(kCannotWriteText + name + ": " + FileErrorText(err));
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

void ReportFile::Create(int dir, const std::string& name, const std::string& firstLine) {
  if (fd_ >= 0) Close();
  const std::string shown = std::filesystem::path(name).filename().string();
  TempFile temp;
  const std::string line = firstLine.empty() ? std::string() : firstLine + "\r\n";
  // The first line is in the file before it takes its name: a file of this name is never
  // found empty for want of it.
  if (!temp.Create(dir, name)) ThrowFileError(shown, temp.error());
  if (!line.empty() && !temp.Write(line.data(), line.size())) ThrowWriteError(shown, temp.error());
  if (!temp.Sync()) ThrowWriteError(shown, temp.error());
  if (!temp.CommitReplacing()) ThrowFileError(shown, temp.error());
  SyncFolder(dir, std::filesystem::path(name).parent_path().string());
  // The descriptor stays with the file under its new name.
  fd_ = temp.TakeDescriptor();
  name_ = shown;
  size_ = static_cast<off_t>(line.size());
  reservedEnd_ = size_;
  Reserve();
}

namespace {

// The bytes of `from` into a new file under `name` in `dir`, with its permissions, which
// then takes the name: the other names of `from` keep what they hold. The new file's
// descriptor, its file position at its end.
int CopyToOwnName(int dir, const std::string& name, const std::string& shown, int from, const struct stat& st) {
  TempFile temp;
  if (!temp.Create(dir, name)) ThrowFileError(shown, temp.error());
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(from, buf, sizeof buf, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ThrowFileError(shown, errno);
    if (got == 0) break;
    if (!temp.Write(buf, static_cast<std::size_t>(got))) ThrowWriteError(shown, temp.error());
    at += got;
  }
  if (::fchmod(temp.fd(), st.st_mode & 07777) != 0) ThrowFileError(shown, errno);
  if (!temp.Sync()) ThrowWriteError(shown, temp.error());
  if (!temp.CommitReplacing()) ThrowFileError(shown, temp.error());
  SyncFolder(dir, std::filesystem::path(name).parent_path().string());
  return temp.TakeDescriptor();
}

}  // namespace

bool ReportFile::Continue(int dir, const std::string& name) {
  if (fd_ >= 0) Close();
  const std::string shown = std::filesystem::path(name).filename().string();
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ThrowFileError(shown, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    ThrowFileError(shown, EACCES);
  }
  if (st.st_nlink > 1) {
    // Another name shares the file (a backup made with hard links, say): written on in
    // place, it would change there too.
    int copy = -1;
    try {
      copy = CopyToOwnName(dir, name, shown, fd, st);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    fd = copy;
  }
  // Every byte stays; a last line without its end gets one, so the next line starts on
  // a line of its own.
  off_t end = st.st_size;
  char last = '\n';
  if (end > 0 && ::pread(fd, &last, 1, end - 1) != 1) last = '\n';
  if (::lseek(fd, end, SEEK_SET) != end) {
    const int err = errno;
    ::close(fd);
    ThrowFileError(shown, err);
  }
  fd_ = fd;
  name_ = shown;
  size_ = end;
  reservedEnd_ = end;
  Reserve();
  if (last != '\n') WriteLine("");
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

void ReportFile::Sync() {
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) ThrowWriteError(name_, errno);
}

void ReportFile::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // Its last lines on the disk too.
  if (::fdatasync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ThrowWriteError(name_, err);
  }
  // The space held ahead is given back.
  if (reservedEnd_ > size_) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size_, reservedEnd_ - size_);
  if (::close(fd) != 0) ThrowWriteError(name_, errno);
}

void Report(DecoderSession& s, WindowOps& w, const std::string& text) {
  if (s.ReportMode)
    s.ReportFile.WriteLine(text);
  else
    w.ShowMessage(text);
}

}  // namespace vesko
