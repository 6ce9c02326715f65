// The thread that reads a recording ahead of the run: it only fills the window it is
// asked for, with a reader of its own on the recording's file, and hands it over with
// the lost stretches its read found. Every decision about what is read, and what the
// lost stretches are taken for, stays with the thread that decodes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/recording.h"
#include "wav/frame_source.h"

namespace vesko {

class WindowReader {
 public:
  // Starts the thread, its reader on the recording's descriptor `fd` (a copy of the
  // descriptor, read by position, so that nothing it does moves the recording's own
  // reader). Throws when either cannot be had.
  WindowReader(int fd, const wav::FrameLayout& layout);
  // Ends the thread, once the window it is reading (if any) is read.
  ~WindowReader();
  WindowReader(const WindowReader&) = delete;
  WindowReader& operator=(const WindowReader&) = delete;

  // Asks for window `k`, frames [first, first + count), into `into`, read with the lost
  // stretches `known`. A request for another window is dropped (its read finished first,
  // should it be under way); one for the same window with as many stretches known stands.
  void Aim(std::int32_t k, std::int32_t first, std::int32_t count, std::int16_t* into,
           const std::vector<LostStretch>& known);

  // Window `k` as asked for with `knownCount` lost stretches known: true when it was
  // read so (waits until it is, should it not be yet), and `found` gets the stretches its read
  // found, in the order found. Otherwise false, and the thread writes into `into` no
  // longer. Either way the request is done with.
  bool Take(std::int32_t k, std::size_t knownCount, const std::int16_t* into, std::vector<LostStretch>& found);

 private:
  enum class State { None, Asked, Reading, Read, Failed };
  struct Request {
    std::int32_t k = -1, first = 0, count = 0;
    std::int16_t* into = nullptr;
    std::size_t knownCount = 0;
    std::vector<LostStretch> lost;   // known when asked, then with what the read found
    std::vector<LostStretch> found;  // what the read found
  };

  void Run();
  // With the lock held: until the thread is not reading.
  void AwaitNotReading(std::unique_lock<std::mutex>& lock);

  class Source;
  std::unique_ptr<Source> source_;
  const wav::FrameLayout layout_;
  std::unique_ptr<float[]> scratch_;

  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::None;
  Request request_;
  bool quit_ = false;
  std::thread thread_;  // last: it starts once everything above is there
};

}  // namespace vesko
