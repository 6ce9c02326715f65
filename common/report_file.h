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

  // A new report `name` in the folder `dir`: made under a temporary name created
  // exclusively and renamed over an earlier report, so a link planted under the name is
  // replaced, not followed. Fails with the file error's text ("File access denied" …).
  void Create(int dir, const std::string& name);
  // An existing report to be continued: a plain file of this user with no other name,
  // never a link; a last line left unfinished is cut off. True when it holds a line.
  bool Continue(int dir, const std::string& name);
  void WriteLine(const std::string& text);  // text, then CR LF, in one write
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
