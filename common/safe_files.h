// Files written into the output folder, which other users may share: a new file is
// made under a private temporary name created exclusively (a link planted under any
// name is never followed) and takes its real name only once it is whole, so a file is
// there complete or not at all.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesko {

// Every temporary name ends so; a run that holds the folder removes the ones of its own
// user left by a run that was killed.
inline constexpr const char* kTempSuffix = ".vesko-tmp";

// The system's text for an errno value ("No space left on device").
std::string SystemErrorText(int err);

// A file being written under a temporary name beside `name`; removed again unless it
// was committed. Failures leave their errno in error().
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  bool Create(const std::string& name);
  bool Write(const void* data, std::size_t size);
  // Closes the file; a close that reports an error fails.
  bool Finish();
  // Gives the file its name: replacing whatever had it (the entry, never what a link
  // points to), or only when the name is free.
  bool CommitReplacing();
  bool CommitNew();

  // The descriptor, which the caller closes; for a file written on after its commit.
  int TakeDescriptor() { return std::exchange(fd_, -1); }
  int fd() const { return fd_; }
  int error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  bool Fail(int err);
  std::string name_, temp_;
  int fd_ = -1;
  int error_ = 0;
};

// The identity of a file, to tell the recording from a file of the same name.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> IdOfDescriptor(int fd);

// What stands under a name: nothing, a plain file holding exactly `bytes`, or
// something else (other bytes, a link, a folder, the recording `keep`).
enum class NameState { Free, SameBytes, Taken };
NameState StateOfName(const std::string& name, const std::vector<std::uint8_t>& bytes,
                      const std::optional<FileId>& keep);

// True when `name` is the file `id`.
bool NameIsFile(const std::string& name, const std::optional<FileId>& id);

// `name` inside `folder`: a name with a relative folder of its own goes below it, an
// absolute one stays as it is, as a name the user typed is meant.
std::string PathIn(const std::string& folder, const std::string& name);

// Removes, from `folder`, the temporaries this user's runs left behind: plain files with a
// temporary name owned by this user. Returns how many.
int RemoveOwnTemporaries(const std::string& folder);

// The run's hold on its output folder: an exclusive advisory lock on the folder itself,
// so two runs never write into one folder at a time.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { Release(); }

  // False with errno set: EWOULDBLOCK when another run holds the folder.
  bool Take(const std::string& folder);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vesko
