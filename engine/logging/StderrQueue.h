#pragma once

// The log's lines to standard error, written by a thread of their own once
// the engine program has taken standard error over (StandardErrorCapture):
// a thread that logs only copies its line into a queue, so a reader that
// stops reading (a paused terminal, a pipe nobody drains) never holds up the
// threads that log, the audio threads and the API's among them. The queue
// holds at most max_queued_bytes; lines past it are dropped and counted, and
// the next line written follows a note of how many. Flush waits, bounded,
// for what is queued to be written (before a FATAL line, and at exit).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace orvex::log {

class StderrQueue {
 public:
  static constexpr std::size_t kDefaultMaxQueuedBytes = std::size_t{8} << 20;

  // Writes to fd, which stays open for the process's life.
  explicit StderrQueue(int fd, std::size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  // The writer thread runs until the process ends: the queue is never
  // destroyed while lines may still come.
  StderrQueue(const StderrQueue&) = delete;
  StderrQueue& operator=(const StderrQueue&) = delete;

  void Push(std::string_view line);
  // True when everything queued was written within the limit.
  bool Flush(std::chrono::milliseconds limit);

  std::uint64_t dropped_total() const;

 private:
  void WriteLoop();

  const int fd_;
  const std::size_t max_queued_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::string queued_;
  bool writing_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_total_ = 0;
};

// From now on the log's lines to standard error go through a StderrQueue on
// the descriptor StderrDescriptor() names (Logging.cpp); FATAL lines still go
// at once. The engine program calls it once it has taken standard error over.
void QueueStderrWrites();
// Waits, 500 ms at most, for the queued lines to be written (an exit that
// skips the exit handlers calls it first).
void FlushStderrQueue();

}  // namespace orvex::log
