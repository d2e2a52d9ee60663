#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "logging/LogSink.h"

// Appends every log line to the engine's log file (the setting log_file).
// A file that cannot be opened is reported as an ERROR to the other sinks and the
// engine logs on without it: a bad log_file must never keep the engine from
// starting (a pipe that nothing reads among them: the open does not wait).
//
// A thread that logs only copies its line into a queue: a writer thread of the
// logger's own writes and flushes it, at once as a rule. So no thread that logs
// (an audio or packet thread among them) waits on the disk, however long a
// write takes. While the file does not keep up, the queue holds at most
// max_queued_bytes; lines beyond that are dropped and counted, and the file
// says how many once it catches up. Flush (before a FATAL entry ends the
// process, and at the end) waits until everything queued is in the file. The
// destructor ends this run's part of the file with a form feed. A pipe whose
// reader takes no more lines holds neither for more than kGiveUpAfter: the
// lines it did not take are lost, and the engine ends all the same.
//
// A regular file is kept to max_file_bytes: once a write takes it there, it
// becomes path.1 (replacing the one before) and a new file is begun, so the log
// takes at most twice that on the disk it shares with the data folder, however
// long a flood of faults lasts (the log's minute budget still lets through
// 2.4 GB a day). A file that cannot be begun again is tried at the next write.
class FileLogger : public orvex::log::LogSink {
 public:
  static constexpr std::size_t kDefaultMaxQueuedBytes = std::size_t{64} << 20;
  static constexpr std::uint64_t kDefaultMaxFileBytes = std::uint64_t{64} << 20;
  // How long the stop and a Flush wait for a reader that takes no lines.
  static constexpr std::chrono::seconds kGiveUpAfter{5};

  explicit FileLogger(std::string path, std::size_t max_queued_bytes = kDefaultMaxQueuedBytes,
                      std::uint64_t max_file_bytes = kDefaultMaxFileBytes);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Queues the prefixed line; a message of several lines becomes several lines
  // of the file, only the first carrying the prefix.
  void Send(const orvex::log::LogEntry& entry) override;
  void Flush() override;

  // False when the file could not be opened; Send then does nothing.
  bool is_open() const { return open_; }
  // Why the file could not be opened (the system's words); empty when open.
  const std::string& open_error() const { return open_error_; }
  const std::string& path() const { return path_; }

 private:
  void Write();
  // On the writer thread: path becomes path.1 and a new file is begun.
  void Rotate();
  // On the writer thread: appends text; false, with lost_ counted, when the
  // file did not take it all.
  bool Append(std::string_view text);
  static int OpenForAppend(const std::string& path);

  // Touched by the writer thread alone once it runs (and by the destructor
  // after it ended); open_ says whether the first open succeeded.
  int fd_ = -1;
  bool open_ = false;
  std::uint64_t lost_ = 0;  // lines a write could not take, not yet reported
  int lost_error_ = 0;
  bool cut_ = false;  // the file ends inside a line a failed write cut
  bool regular_ = false;
  std::uint64_t file_bytes_ = 0;
  std::string path_;
  std::string open_error_;
  const std::size_t max_queued_bytes_;
  const std::uint64_t max_file_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::string queued_;  // whole lines, each ending in a newline
  std::uint64_t entries_queued_ = 0;
  std::uint64_t entries_written_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool writer_done_ = false;
  // Set when the stop has waited kGiveUpAfter: a write the reader does not
  // take then fails at once.
  std::atomic<bool> give_up_{false};
  static constexpr int kPollMs = 100;
  std::thread writer_;
};
