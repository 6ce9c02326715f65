// The benchmarks' way of running a program: fork and exec it, with its standard output
// and error sent where asked, and measure it as a whole process.
#pragma once

#include <string>
#include <vector>

namespace vesko::test {

struct ChildRun {
  double seconds = 0.0;  // from the fork to the end of the process
  long peakKiB = 0;      // its largest resident size
  int status = -1;       // its exit status; -1 when it did not exit
};

// argv[0] is the program's path. An empty `stdoutTo` or `stderrTo` leaves that stream as
// it is.
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& stdoutTo = "",
                  const std::string& stderrTo = "");

}  // namespace vesko::test
