// The progress lines.
#include "cli/progress_lines.h"

#include <cstdio>

namespace vesko {

namespace {

std::string Plural(std::int64_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

// "7:05" or, from an hour on, "1:02:03".
std::string TapeTime(std::int64_t seconds) {
  char text[32];
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  return text;
}

}  // namespace

std::string ProgressLine(const std::string& name, const RunProgress& p) {
  // Multiplying before the integer division keeps the fraction until the end: frame 755 of 1800
  // gives 75500 / 1800 = 41. A recording of no frames shows 0 instead of dividing by zero.
  const std::int64_t percent = p.frames > 0 ? p.frame * 100 / p.frames : 0;
  std::string line = name.empty() ? "" : name + ": ";
  line += std::to_string(percent) + " %";
  if (p.sampleRate > 0)
    line += ", " + TapeTime(p.frame / p.sampleRate) + " of " + TapeTime(p.frames / p.sampleRate);
  return line + ", " + Plural(p.saved, "program") + " saved, " + Plural(p.failed, "block") + " failed";
}

std::string FitToColumns(const std::string& line, int columns) {
  int used = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    // Tested only at a byte that begins a character, so the cut never splits one: with 2 columns,
    // "aéb" keeps its first three bytes.
    if (used == columns) return line.substr(0, i);
    ++used;
  }
  return line;
}

std::string ProgressLines::Erase() {
  if (shown_ == 0) return "";
  std::string text = "\r\033[K";
  // Counts from 1 because the cursor already rests on the last line: three lines take one clear
  // and two moves up.
  for (std::size_t i = 1; i < shown_; ++i) text += "\033[A\033[K";
  // A second call then returns nothing and cannot wipe text printed since.
  shown_ = 0;
  return text;
}

std::string ProgressLines::Draw(const std::vector<std::string>& lines) {
  // Must come before shown_ changes, as it needs the old count.
  std::string text = Erase();
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\n") + lines[i];
  shown_ = lines.size();
  return text;
}

}  // namespace vesko
