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

// Every temporary name ends so: "NAME.xex.0badf00d.vesko-tmp". A run that holds the folder
// removes the ones of its own user left by a run that was killed, and nothing else.
inline constexpr const char* kTempSuffix = ".vesko-tmp";

// The system's text for an errno value ("No space left on device").
std::string SystemErrorText(int err);

// The folder the program writes into, held open: every name is taken inside the folder
// that was chosen, even should the folder be renamed, or a link put in its place, while
// Vesko runs. Without one (before any open) nothing can be written.
class Folder {
 public:
  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder() { Close(); }

  // Holds the folder at `path` (absolute); false, holding none, when it cannot.
  bool Open(const std::string& path);
  void Close();
  const std::string& Path() const { return path_; }
  // The descriptor names are looked up from; -1 without a folder.
  int Fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// A file being written under a temporary name beside `name` in the folder `dir`; removed
// again unless it was committed. Failures leave their errno in error().
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  bool Create(int dir, const std::string& name);
  bool Write(const void* data, std::size_t size);
  // Puts the file on the disk and closes it; a sync or a close that reports an error fails.
  bool Finish();
  // Puts what was written on the disk (for a file that takes its name still open).
  bool Sync();
  // Gives the file its name: replacing whatever had it (the entry, never what a link
  // points to), or only when the name is free.
  bool CommitReplacing();
  bool CommitNew();

  // Takes the committed file's name away again (the other files of a program that could
  // not all be saved); nothing when it was not committed.
  void Uncommit();
  // The descriptor, which the caller closes; for a file written on after its commit.
  int TakeDescriptor() { return std::exchange(fd_, -1); }
  int fd() const { return fd_; }
  // Made (by Create) and neither committed nor removed yet.
  bool Created() const { return !temp_.empty(); }
  int error() const { return error_; }
  const std::string& name() const { return name_; }

 private:
  bool Fail(int err);
  std::string name_, temp_;
  bool committed_ = false;
  int dir_ = -1;
  int fd_ = -1;
  int error_ = 0;
};

// Puts the names in the folder `folder` of `dir` ("" for `dir` itself) on the disk: after
// the renames of a program, so that what was counted as written stays after a power loss.
// Best effort: a folder this user cannot read stays as the system writes it.
void SyncFolder(int dir, const std::string& folder = "");

// The identity of a file, to tell the recording from a file of the same name.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> IdOfDescriptor(int fd);

// What stands under a name in the folder `dir`: nothing, a plain file holding exactly
// `bytes`, or something else (other bytes, a link, a folder, the recording `keep`).
enum class NameState { Free, SameBytes, Taken };
NameState StateOfName(int dir, const std::string& name, const std::vector<std::uint8_t>& bytes,
                      const std::optional<FileId>& keep);

// True when `name` in the folder `dir` is the file `id`.
bool NameIsFile(int dir, const std::string& name, const std::optional<FileId>& id);

// Whether `name` is of the exact form of Vesko's own temporaries: the name of a file Vesko
// writes (a program's .xex, .hlv or .dat, the report, the block map), a dot, eight
// lower-case hex digits and kTempSuffix.
bool IsOwnTemporaryName(const std::string& name);

// Removes, from the folder `sub` of `dir` (never through a link), the temporaries this
// user's runs left behind: plain files owned by this user whose names are of the exact
// form of Vesko's own.
// Returns the names of the files the removed temporaries stood for ("ONE.dat").
std::vector<std::string> RemoveOwnTemporaries(int dir, const char* sub = ".");

// Gives every created one of `files` its name, only where the name is free, all or none:
// when one cannot take its name, those named before it lose theirs again. The index of
// the one that could not (its error() says why), or none.
std::optional<std::size_t> CommitAllNew(std::vector<TempFile>& files);

// The run's hold on its output folder: an exclusive advisory lock on the folder itself,
// so two runs never write into one folder at a time.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { Release(); }

  // False with errno set: EWOULDBLOCK when another run holds the folder.
  bool Take(const Folder& folder);
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace vesko
