// Exclusive temporaries, their commit, and the folder lock.
#include "common/safe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vesko {

namespace {

constexpr int kTempNameTries = 64;
// The tag between a file's name and the suffix: a random number in lower-case hex.
constexpr std::size_t kTempTagDigits = 8;
// How the names of the files Vesko writes end: a program's files, the report, the map.
constexpr const char* kOwnFileEndings[] = {".xex", ".hlv", ".dat", "vesko_report.txt", "vesko_bloky.csv"};
constexpr std::size_t kCompareChunk = 65536;

// The length test comes first because the unsigned subtraction would wrap for a text shorter than
// the tail.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string SystemErrorText(int err) { return std::strerror(err); }

bool Folder::Open(const std::string& path) {
  Close();
  // A descriptor for looking names up in, which needs no right to list the folder.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  path_ = path;
  return true;
}

void Folder::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

// A commit empties temp_, so only an uncommitted temporary is removed here. dir_ is borrowed, not
// owned: it must stay open as long as this object.
TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlinkat(dir_, temp_.c_str(), 0);
}

// A zero errno becomes EIO, so a failure always carries a nonzero error.
bool TempFile::Fail(int err) {
  error_ = err ? err : EIO;
  return false;
}

bool TempFile::Create(int dir, const std::string& name) {
  dir_ = dir;
  name_ = name;
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    // Random without a descriptor: the tag must not fail where descriptors ran out.
    unsigned value = 0;
    if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value)
      value = static_cast<unsigned>(::getpid()) * 2654435761u + static_cast<unsigned>(std::clock()) + attempt;
    char tag[16];
    std::snprintf(tag, sizeof tag, ".%0*x", static_cast<int>(kTempTagDigits), value);
    const std::string temp = name + tag + kTempSuffix;
    // O_EXCL with O_CREAT refuses any name that is already there, a link included.
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = temp;
      return true;
    }
    if (errno != EEXIST) return Fail(errno);
  }
  return Fail(EEXIST);
}

bool TempFile::Write(const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, at, size);
    if (n < 0 && errno == EINTR) continue;
    // A write may take only part: of 10000 bytes with 4096 written, 5904 are left for the next
    // round. A write of nothing counts as a full disk.
    if (n <= 0) return Fail(n < 0 ? errno : ENOSPC);
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TempFile::Finish() {
  // On the disk before it takes its name: after a power loss a file is there whole or
  // not at all.
  if (!Sync()) return false;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(errno);
  return true;
}

bool TempFile::Sync() {
  if (::fsync(fd_) != 0) return Fail(errno);
  return true;
}

void SyncFolder(int dir, const std::string& folder) {
  // The folder's own descriptor may be one for looking names up only, which cannot be
  // synced; one that can needs the right to read the folder, without which it stays as
  // the system writes it.
  const int fd = ::openat(dir, folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool TempFile::CommitReplacing() {
  if (::renameat(dir_, temp_.c_str(), dir_, name_.c_str()) != 0) return Fail(errno);
  temp_.clear();
  committed_ = true;
  return true;
}

bool TempFile::CommitNew() {
  int result = ::renameat2(dir_, temp_.c_str(), dir_, name_.c_str(), RENAME_NOREPLACE);
  if (result != 0 && errno == EINVAL) {
    // A file system without the flag: a hard link is made only where no name is.
    result = ::linkat(dir_, temp_.c_str(), dir_, name_.c_str(), 0);
    if (result == 0) ::unlinkat(dir_, temp_.c_str(), 0);
  }
  if (result != 0) return Fail(errno);
  temp_.clear();
  committed_ = true;
  return true;
}

void TempFile::Uncommit() {
  if (committed_) ::unlinkat(dir_, name_.c_str(), 0);
  committed_ = false;
}

std::optional<FileId> IdOfDescriptor(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool NameIsFile(int dir, const std::string& name, const std::optional<FileId>& id) {
  struct stat st {};
  // Follows a link, unlike StateOfName: a link to the file counts as the file. Without an id the
  // answer is false.
  return id && ::fstatat(dir, name.c_str(), &st, 0) == 0 && FileId{st.st_dev, st.st_ino} == *id;
}

NameState StateOfName(int dir, const std::string& name, const std::vector<std::uint8_t>& bytes,
                      const std::optional<FileId>& keep) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? NameState::Free : NameState::Taken;
  // The kept file counts as taken even when its bytes match. Comparing sizes first means only
  // files of equal length are read.
  if (!S_ISREG(st.st_mode) || (keep && FileId{st.st_dev, st.st_ino} == *keep) ||
      st.st_size != static_cast<off_t>(bytes.size()))
    return NameState::Taken;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NameState::Taken;
  std::vector<std::uint8_t> chunk(kCompareChunk);
  std::size_t at = 0;
  bool same = true;
  while (same) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // At the end of the file every byte must have been matched, in case it shrank after the size
      // check. An empty file matches empty bytes.
      same = n == 0 && at == bytes.size();
      break;
    }
    const auto got = static_cast<std::size_t>(n);
    // The bound is tested before memcmp, so a file that has grown cannot make it read past the end
    // of bytes.
    same = at + got <= bytes.size() && std::memcmp(chunk.data(), bytes.data() + at, got) == 0;
    at += got;
  }
  ::close(fd);
  return same ? NameState::SameBytes : NameState::Taken;
}

bool IsOwnTemporaryName(const std::string& name) {
  // NAME.xex.0badf00d.vesko-tmp: the file's name, a dot, the tag, the suffix.
  const std::size_t suffix = std::strlen(kTempSuffix);
  if (!EndsWith(name, kTempSuffix) || name.size() < suffix + kTempTagDigits + 1) return false;
  const std::size_t tagAt = name.size() - suffix - kTempTagDigits;
  if (name[tagAt - 1] != '.') return false;
  for (std::size_t i = tagAt; i < tagAt + kTempTagDigits; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f')) return false;
  const std::string file = name.substr(0, tagAt - 1);
  for (const char* own : kOwnFileEndings)
    if (EndsWith(file, own)) return true;
  return false;
}

std::vector<std::string> RemoveOwnTemporaries(int dir, const char* sub) {
  std::vector<std::string> removed;
  const int fd = ::openat(dir, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* entries = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!entries && fd >= 0) ::close(fd);
  if (!entries) return removed;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(entries)) {
    const std::string name = e->d_name;
    if (!IsOwnTemporaryName(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(entries), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me && ::unlinkat(::dirfd(entries), e->d_name, 0) == 0)
      removed.push_back(name.substr(0, name.size() - std::strlen(kTempSuffix) - kTempTagDigits - 1));
  }
  ::closedir(entries);
  return removed;
}

std::optional<std::size_t> CommitAllNew(std::vector<TempFile>& files) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!files[i].Created() || files[i].CommitNew()) continue;
    for (std::size_t j = 0; j < i; ++j) files[j].Uncommit();
    return i;
  }
  return std::nullopt;
}

bool FolderLock::Take(const Folder& folder) {
  Release();
  // The folder's own descriptor is opened with O_PATH, which flock refuses, so the folder is
  // opened again for reading.
  const int fd = ::openat(folder.Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, and the caller can still need the reason flock failed.
    const int err = errno;
    ::close(fd);
    errno = err;
    return false;
  }
  fd_ = fd;
  return true;
}

void FolderLock::Release() {
  // Closing the descriptor also drops the lock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace vesko
