// The progress lines a terminal shows while recordings are read.
#include <gtest/gtest.h>

#include "cli/progress_lines.h"

namespace vesko {
namespace {

TEST(ProgressLines, TheLineSaysWhereTheRunStands) {
  struct Row {
    std::string name;
    RunProgress p;
    std::string line;
  } rows[] = {
      {"side1.wav", {0, 79'380'000, 44100, 0, 0}, "side1.wav: 0 %, 0:00 of 30:00, 0 programs saved, 0 blocks failed"},
      // The percent is cut, never rounded up: 100 only at the end.
      {"side1.wav", {79'379'999, 79'380'000, 44100, 1, 1}, "side1.wav: 99 %, 29:59 of 30:00, 1 program saved, 1 block failed"},
      {"side1.wav", {79'380'000, 79'380'000, 44100, 2, 2}, "side1.wav: 100 %, 30:00 of 30:00, 2 programs saved, 2 blocks failed"},
      // From an hour on, hours too.
      {"", {3599 * 44100, 3600 * 44100, 44100, 12, 0}, "99 %, 59:59 of 1:00:00, 12 programs saved, 0 blocks failed"},
      {"", {0, 0, 0, 0, 0}, "0 %, 0 programs saved, 0 blocks failed"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(ProgressLine(r.name, r.p), r.line);
  }
}

// A line never wraps: it is cut to the terminal's columns, a character of several bytes
// counting once and never cut in two.
TEST(ProgressLines, ALineIsCutToTheColumns) {
  struct Row {
    std::string line;
    int columns;
    std::string shown;
  } rows[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 5, "abcde"},
      {"strana \xc4\x8d: 5 %", 9, "strana \xc4\x8d:"},
      {"strana \xc4\x8d: 5 %", 8, "strana \xc4\x8d"},
      {"strana \xc4\x8d: 5 %", 7, "strana "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.shown);
    EXPECT_EQ(FitToColumns(r.line, r.columns), r.shown);
  }
}

// What goes to the terminal: each drawing takes away the lines before it (the cursor up
// one line for each but the last), and at the end nothing is left of them.
TEST(ProgressLines, DrawnInPlaceAndTakenAway) {
  ProgressLines lines;
  EXPECT_EQ(lines.Erase(), "");
  EXPECT_EQ(lines.Draw({"a: 1 %", "b: 2 %", "c: 3 %"}), "a: 1 %\nb: 2 %\nc: 3 %");
  EXPECT_TRUE(lines.Shown());
  EXPECT_EQ(lines.Draw({"b: 9 %"}), "\r\033[K\033[A\033[K\033[A\033[Kb: 9 %");
  EXPECT_EQ(lines.Draw({"b: 10 %", "c: 4 %"}), "\r\033[Kb: 10 %\nc: 4 %");
  EXPECT_EQ(lines.Erase(), "\r\033[K\033[A\033[K");
  EXPECT_FALSE(lines.Shown());
  EXPECT_EQ(lines.Erase(), "");
  EXPECT_EQ(lines.Draw({}), "");
}

}  // namespace
}  // namespace vesko
