// A fresh folder under the system's temporary folder, removed with everything in it
// when the test ends. Generated recordings live here; none is committed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesko::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole of a file, as text or as bytes; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& p);
std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& p);

// The names in `dir` that end as the program's temporaries do.
std::vector<std::string> Temporaries(const std::filesystem::path& dir);

// The CR LF lines of a text such as the report; a piece after the last CR LF shows as
// "(cut) …".
std::vector<std::string> TextLines(const std::string& text);

}  // namespace vesko::test
