// The report file and the routing of decoding messages.
#include "common/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace vesko {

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
  if (file_) std::fclose(file_);
}

void ReportFile::Create(const std::string& path) {
  Close();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw ActionError(FileErrorText(errno));
  file_ = f;
}

bool ReportFile::Append(const std::string& path) {
  Close();
  // Never through a link, and only into a plain file: without O_NONBLOCK a pipe with no
  // reader would hold the open for good.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) throw ActionError(FileErrorText(errno == ELOOP || errno == ENXIO ? EACCES : errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    ::close(fd);
    throw ActionError(FileErrorText(EACCES));
  }
  std::FILE* f = ::fdopen(fd, "ab");
  if (!f) {
    const int err = errno;
    ::close(fd);
    throw ActionError(FileErrorText(err));
  }
  file_ = f;
  return st.st_size > 0;
}

void ReportFile::Write(const std::string& text) {
  if (!file_) throw ActionError(FileErrorText(EBADF));
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size())
    throw ActionError(FileErrorText(errno ? errno : EIO));
}

void ReportFile::WriteLine(const std::string& text) { Write(text + "\r\n"); }

void ReportFile::Close() {
  if (!file_) return;
  std::FILE* f = file_;
  file_ = nullptr;
  if (std::fclose(f) != 0) throw ActionError(FileErrorText(errno ? errno : EIO));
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
