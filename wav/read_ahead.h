// The thread that reads a recording ahead of the run: it only fills the windows it is
// asked for, nearest first, with a reader of its own on the recording's file, and hands
// each over with the lost stretches its read found. Every decision about what is read, and what the
// lost stretches are taken for, stays with the thread that decodes.
#pragma once

#include <array>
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

  // Asks for window `k`, frames [first, first + count), into buffer `buffer` (of the
  // window's buffers, at `into`), read with the lost stretches `known`. What was asked
  // for that buffer before is dropped (once its read is done, should it be under way),
  // unless it is the same.
  void Aim(std::size_t buffer, std::int32_t k, std::int32_t first, std::int32_t count, std::int16_t* into,
           const std::vector<LostStretch>& known);

  // Window `k` in buffer `buffer`, as asked for with the lost stretches `known`: true when
  // it was read so (waits until it is, should it not be yet), and `found` gets the
  // stretches its read found, in the order found. Otherwise false, and the thread
  // writes into the buffer no longer. Either way what was asked for it is done with.
  bool Take(std::size_t buffer, std::int32_t k, const std::vector<LostStretch>& known,
            std::vector<LostStretch>& found);

 private:
  enum class State { None, Asked, Reading, Read, Failed };
  // What is asked for one buffer.
  struct Request {
    State state = State::None;
    std::int32_t k = -1, first = 0, count = 0;
    std::int16_t* into = nullptr;
    std::vector<LostStretch> known;  // as asked
    std::vector<LostStretch> lost;   // as the read leaves them
    std::vector<LostStretch> found;  // what the read found
  };

  void Run();

  class Source;
  std::unique_ptr<Source> source_;
  const wav::FrameLayout layout_;
  std::unique_ptr<float[]> scratch_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<Request, WavWindow::kAheadBuffers> requests_;
  bool quit_ = false;
  std::thread thread_;  // last: it starts once everything above is there
};

}  // namespace vesko
