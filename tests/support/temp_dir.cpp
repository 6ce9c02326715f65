// Temporary test folders.
#include "tests/support/temp_dir.h"

#include "common/safe_files.h"

#include <fstream>
#include <sstream>

#include <stdlib.h>

#include <stdexcept>

namespace vesko::test {

// mkdtemp creates the folder under a unique name and writes that name over the X characters in
// place, so pattern must be a writable buffer, and it holds the real path afterwards. On failure
// the throw leaves no object behind, so the destructor does not run.
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesko-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors go into ec and are dropped, because an exception leaving a destructor would end the
// program. Each folder gets its permissions before increment descends into it. An error stops the
// walk, but the removal is still tried.
TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test made read-only must be writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::uint8_t> ReadBytes(const std::filesystem::path& p) {
  const std::string text = ReadText(p);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // "a\r\nb" gives "a" and "(cut) b". A text ending in CR LF adds no empty last entry, and an
  // empty text gives no lines.
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back("(cut) " + text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::vector<std::string> Temporaries(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  // Looks at this folder only, not its subfolders, and in no fixed order. A folder that cannot be
  // opened throws.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(kTempSuffix)) found.push_back(name);
  }
  return found;
}

}  // namespace vesko::test
