// The report of the automatic run: single-byte text, CR LF line ends. A failed
// create or write is an error that ends the action ("I/O error N" or its named form).
#pragma once

#include <cstdio>
#include <string>

namespace vesko {

class ReportFile {
 public:
  ReportFile() = default;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;
  ~ReportFile();

  void Create(const std::string& path);  // replaces an earlier file of that name
  // Opens the file to add to it, made if it is not there; true when it held text already.
  bool Append(const std::string& path);
  void Write(const std::string& text);
  void WriteLine(const std::string& text);  // text, then CR LF
  void Close();
  bool IsOpen() const { return file_ != nullptr; }

 private:
  std::FILE* file_ = nullptr;
};

// "File not found", "File access denied", "Disk full" … or "I/O error N".
std::string FileErrorText(int err);

}  // namespace vesko
