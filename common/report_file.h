// The report of the automatic run: single-byte text, CR LF line ends, each line written
// to the file the moment it is made, so whatever ends the run the report holds every
// line made so far and whole lines only. A failed create or write is an error that ends
// the action.
#pragma once

#include <sys/types.h>

#include <string>

namespace vesko {

// A file that cannot be written, the report's own too: "Nelze zapsat soubor NAME: reason".
inline constexpr const char* kCannotWriteText = "Nelze zapsat soubor ";

class ReportFile {
 public:
  ReportFile() = default;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  // A new file `name` in the folder `dir`, `firstLine` (when not empty) already in it:
  // made under a temporary name created exclusively and renamed over an earlier file, so
  // a link planted under the name is replaced, not followed. Fails naming the file and
  // the file error ("Nelze zapsat soubor NAME: File access denied").
  void Create(int dir, const std::string& name, const std::string& firstLine = "");
  // An existing file to be continued: a plain file of this user, never through a link,
  // every byte of it kept. One that has other names too (a backup made with hard links)
  // is first copied into a file of this name alone, so the other names keep what they
  // hold; a last line without its line end gets one. True when it holds anything.
  bool Continue(int dir, const std::string& name);
  void WriteLine(const std::string& text);  // text, then CR LF, in one write
  // Puts the lines written so far on the disk (once per program of a run): what was
  // counted as written stays after a power loss.
  void Sync();
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  void Reserve();
  int fd_ = -1;
  std::string name_;
  off_t size_ = 0;      // bytes written: the end of the last whole write
  off_t reservedEnd_ = 0;  // space held beyond it, so the last lines fit on a full disk
};

// "File not found", "File access denied", "Disk full" … or "I/O error N".
std::string FileErrorText(int err);

}  // namespace vesko
