// The progress of the recordings being read, as a terminal shows it: one line each, drawn
// over again in place and taken away at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesko {

// Where a run stands: the frame it reached of the recording's, and what it has done so far.
struct RunProgress {
  std::int64_t frame = 0;
  std::int64_t frames = 0;  // the recording's
  std::int32_t sampleRate = 0;
  std::int32_t saved = 0;   // programs saved so far
  std::int32_t failed = 0;  // blocks failed so far
};

// "side1.wav: 42 %, 12:34 of 30:00, 3 programs saved, 1 block failed"; without a name
// (a run of one recording) it begins with the percent.
std::string ProgressLine(const std::string& name, const RunProgress& p);

// `line` cut to at most `columns` characters of the terminal (UTF-8's continuation bytes
// take none), so that it never wraps.
std::string FitToColumns(const std::string& line, int columns);

// The lines on the terminal, below everything printed: what takes them away and what puts
// others in their place. The cursor rests at the end of the last line drawn.
class ProgressLines {
 public:
  // What takes away the lines drawn, leaving the cursor at the start of the first one's line.
  std::string Erase();
  // What draws `lines` in place of those drawn (none: they are taken away).
  std::string Draw(const std::vector<std::string>& lines);
  bool Shown() const { return shown_ > 0; }

 private:
  std::size_t shown_ = 0;
};

}  // namespace vesko
