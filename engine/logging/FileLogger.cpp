#include "logging/FileLogger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "logging/Log.h"

namespace {

std::string ErrnoText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

int FileLogger::OpenForAppend(const std::string& path) {
  // Opened without waiting: a pipe at the path that nothing reads would hold
  // the open, and with it the engine's start, for ever (a stop signal
  // included). Its open fails instead (ENXIO) and the engine logs on without
  // the file; one that is read is written as any file, the writes waiting
  // again as usual, on the writer thread alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // A pipe or a socket stays without waiting: its reader may stop taking
  // lines, and the writer thread then waits in poll, where a stop can end
  // the wait. A regular file is written as usual.
  struct stat info{};
  if (::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) return fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

FileLogger::FileLogger(std::string path, std::size_t max_queued_bytes, std::uint64_t max_file_bytes)
    : path_(std::move(path)), max_queued_bytes_(max_queued_bytes), max_file_bytes_(max_file_bytes) {
  fd_ = OpenForAppend(path_);
  if (fd_ < 0) {
    const int error = errno;
    open_error_ = ErrnoText(error) + (error == ENXIO ? " (a pipe that nothing reads)" : "");
    LOG(ERROR) << "FileLogger: Failed to open " << path_ << ": " << open_error_
               << ". Logging goes on without the log file.";
    return;
  }
  // Only a regular file is kept to its size: a pipe or a device is written as
  // it is.
  struct stat info{};
  if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
    regular_ = true;
    file_bytes_ = static_cast<std::uint64_t>(info.st_size);
  }
  open_ = true;
  queued_.reserve(64 * 1024);
  writer_ = std::thread([this] { Write(); });
  LOG(INFO) << "starting file logger";
}

FileLogger::~FileLogger() {
  if (!open_) return;
  {
    std::unique_lock hold(mutex_);
    stopping_ = true;
    wake_.notify_one();
    // A reader that takes no more lines (a stopped log collector) must not
    // keep the engine from ending: what it has not taken by then is lost.
    if (!written_.wait_for(hold, kGiveUpAfter, [&] { return writer_done_; })) give_up_.store(true);
  }
  writer_.join();
  if (fd_ < 0) return;
  int error = lost_ != 0 ? lost_error_ : 0;
  ssize_t n;
  do {
    n = ::write(fd_, "\f", 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1 && error == 0) error = n < 0 ? errno : ENOSPC;
  if (::close(fd_) != 0 && error == 0) error = errno;
  fd_ = -1;
  if (error != 0) {
    LOG(ERROR) << "FileLogger: Failed to close " << path_ << ": " << ErrnoText(error)
               << ". The end of the log may be missing.";
  }
}

void FileLogger::Send(const orvex::log::LogEntry& entry) {
  if (!open_) return;
  const std::string_view text = entry.text_message_with_prefix();
  {
    std::lock_guard hold(mutex_);
    if (queued_.size() + text.size() + 1 > max_queued_bytes_) {
      ++dropped_;
      return;
    }
    // Appended under one lock, so an entry's lines stay together.
    queued_.append(text);
    queued_.push_back('\n');
    ++entries_queued_;
  }
  wake_.notify_one();
}

void FileLogger::Flush() {
  if (!open_) return;
  if (std::this_thread::get_id() == writer_.get_id()) return;
  std::unique_lock hold(mutex_);
  const std::uint64_t target = entries_queued_;
  wake_.notify_one();
  // Bounded as the stop is: a FATAL entry ends the process even when the
  // file's reader takes nothing.
  written_.wait_for(hold, kGiveUpAfter, [&] { return entries_written_ >= target; });
}

bool FileLogger::Append(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !give_up_.load()) {
      pollfd ready{fd_, POLLOUT, 0};
      (void)::poll(&ready, 1, kPollMs);
      continue;
    }
    if (n <= 0) {
      lost_error_ = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
    file_bytes_ += static_cast<std::uint64_t>(n);
  }
  if (done != 0) cut_ = text[done - 1] != '\n';
  if (done == text.size()) return true;
  // Every line not written whole is lost, the one the failure cut among them.
  const std::string_view rest = text.substr(done);
  std::uint64_t lines = 0;
  for (const char c : rest) lines += c == '\n';
  if (!rest.empty() && rest.back() != '\n') ++lines;
  lost_ += lines;
  return false;
}

void FileLogger::Write() {
  std::string writing;
  writing.reserve(64 * 1024);
  std::unique_lock hold(mutex_);
  for (;;) {
    wake_.wait(hold, [&] { return stopping_ || !queued_.empty() || dropped_ != 0; });
    if (queued_.empty() && dropped_ == 0 && stopping_) {
      writer_done_ = true;
      written_.notify_all();
      return;
    }
    writing.swap(queued_);
    const std::uint64_t upto = entries_queued_;
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    hold.unlock();
    if (fd_ < 0) fd_ = OpenForAppend(path_);
    if (fd_ >= 0) {
      // What an earlier write could not take is said first, once the file
      // takes lines again; a line that write cut is ended before it.
      if (lost_ != 0) {
        const std::uint64_t lost = lost_;
        const std::string note = std::string(cut_ ? "\n" : "") + "FileLogger: " + std::to_string(lost) +
                                 " log lines were lost while the log file could not be written (" +
                                 ErrnoText(lost_error_) + ")\n";
        const bool was_cut = cut_;
        lost_ = 0;
        if (!Append(note)) {
          // Not taken either: the same lines are still to be told.
          lost_ = lost;
          cut_ = was_cut || cut_;
        }
      }
      if (lost_ == 0) {
        Append(writing);
      } else {
        for (const char c : writing) lost_ += c == '\n';
      }
      if (dropped != 0) {
        if (lost_ == 0) {
          Append("FileLogger: " + std::to_string(dropped) +
                 " log lines were dropped while the log file did not keep up\n");
        } else {
          lost_ += dropped;
        }
      }
      if (regular_ && file_bytes_ >= max_file_bytes_) Rotate();
    }
    writing.clear();
    hold.lock();
    entries_written_ = upto;
    written_.notify_all();
  }
}

void FileLogger::Rotate() {
  const std::string previous = path_ + ".1";
  ::close(fd_);
  fd_ = -1;
  // A file that cannot be renamed is begun again in place: the log is kept to
  // its size all the same.
  const bool renamed = ::rename(path_.c_str(), previous.c_str()) == 0;
  if (!renamed) (void)::truncate(path_.c_str(), 0);
  file_bytes_ = 0;
  cut_ = false;
  fd_ = OpenForAppend(path_);
  if (fd_ < 0) return;  // tried again at the next write
  Append(renamed ? "FileLogger: the log before this line is in " + previous + "\n"
                 : "FileLogger: the log before this line could not be kept (" + previous + " not made)\n");
}
