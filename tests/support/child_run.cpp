// Running a program for the benchmarks.
#include "tests/support/child_run.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace vesko::test {

// Forks, points the child's streams at the requested files, turns it into the program with execv,
// and waits. The time therefore includes fork and exec, while wait4 gives resource usage for this
// child alone.
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& stdoutTo, const std::string& stderrTo) {
  std::fflush(nullptr);  // nothing buffered may be written twice by the child
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!stdoutTo.empty() && !std::freopen(stdoutTo.c_str(), "w", stdout)) _exit(127);
    if (!stderrTo.empty() && !std::freopen(stderrTo.c_str(), "w", stderr)) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers copied from the parent, and the
    // caller sees status 127.
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace vesko::test
