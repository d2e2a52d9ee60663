#include "logging/FileLogger.h"

#include <fcntl.h>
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

FileLogger::FileLogger(std::string path, std::size_t max_queued_bytes)
    : path_(std::move(path)), max_queued_bytes_(max_queued_bytes) {
  // Opened without waiting: a pipe at the path that nothing reads would hold
  // the open, and with it the engine's start, for ever (a stop signal
  // included). Its open fails instead (ENXIO) and the engine logs on without
  // the file; one that is read is written as any file, the writes waiting
  // again as usual, on the writer thread alone.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fp_ = ::fdopen(fd, "a");
    if (fp_ == nullptr) {
      const int error = errno;
      ::close(fd);
      errno = error;
    }
  }
  if (fp_ == nullptr) {
    const int error = errno;
    LOG(ERROR) << "FileLogger: Failed to open " << path_ << ": " << ErrnoText(error)
               << (error == ENXIO ? " (a pipe that nothing reads)" : "") << ". Logging goes on without the log file.";
    return;
  }
  queued_.reserve(64 * 1024);
  writer_ = std::thread([this] { Write(); });
  LOG(INFO) << "starting file logger";
}

FileLogger::~FileLogger() {
  if (fp_ == nullptr) return;
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  std::fputc('\f', fp_);
  if (std::fclose(fp_) != 0) {
    const int error = errno;
    LOG(ERROR) << "FileLogger: Failed to close " << path_ << ": " << ErrnoText(error)
               << ". The end of the log may be missing.";
  }
  fp_ = nullptr;
}

void FileLogger::Send(const orvex::log::LogEntry& entry) {
  if (fp_ == nullptr) return;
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
  if (fp_ == nullptr) return;
  if (std::this_thread::get_id() == writer_.get_id()) return;
  std::unique_lock hold(mutex_);
  const std::uint64_t target = entries_queued_;
  wake_.notify_one();
  written_.wait(hold, [&] { return entries_written_ >= target; });
}

void FileLogger::Write() {
  std::string writing;
  writing.reserve(64 * 1024);
  std::unique_lock hold(mutex_);
  for (;;) {
    wake_.wait(hold, [&] { return stopping_ || !queued_.empty() || dropped_ != 0; });
    if (queued_.empty() && dropped_ == 0 && stopping_) return;
    writing.swap(queued_);
    const std::uint64_t upto = entries_queued_;
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    hold.unlock();
    std::fwrite(writing.data(), 1, writing.size(), fp_);
    if (dropped != 0) {
      std::fprintf(fp_, "FileLogger: %llu log lines were dropped while the log file did not keep up\n",
                   static_cast<unsigned long long>(dropped));
    }
    std::fflush(fp_);
    writing.clear();
    hold.lock();
    entries_written_ = upto;
    written_.notify_all();
  }
}
