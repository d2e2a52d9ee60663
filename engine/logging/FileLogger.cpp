#include "logging/FileLogger.h"

#include <fcntl.h>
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

std::FILE* FileLogger::OpenForAppend(const std::string& path) {
  // Opened without waiting: a pipe at the path that nothing reads would hold
  // the open, and with it the engine's start, for ever (a stop signal
  // included). Its open fails instead (ENXIO) and the engine logs on without
  // the file; one that is read is written as any file, the writes waiting
  // again as usual, on the writer thread alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* fp = ::fdopen(fd, "a");
  if (fp == nullptr) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return fp;
}

FileLogger::FileLogger(std::string path, std::size_t max_queued_bytes, std::uint64_t max_file_bytes)
    : path_(std::move(path)), max_queued_bytes_(max_queued_bytes), max_file_bytes_(max_file_bytes) {
  fp_ = OpenForAppend(path_);
  if (fp_ == nullptr) {
    const int error = errno;
    LOG(ERROR) << "FileLogger: Failed to open " << path_ << ": " << ErrnoText(error)
               << (error == ENXIO ? " (a pipe that nothing reads)" : "") << ". Logging goes on without the log file.";
    return;
  }
  // Only a regular file is kept to its size: a pipe or a device is written as
  // it is.
  struct stat info{};
  if (::fstat(::fileno(fp_), &info) == 0 && S_ISREG(info.st_mode)) {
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
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
  if (fp_ == nullptr) return;
  std::fputc('\f', fp_);
  if (std::fclose(fp_) != 0) {
    const int error = errno;
    LOG(ERROR) << "FileLogger: Failed to close " << path_ << ": " << ErrnoText(error)
               << ". The end of the log may be missing.";
  }
  fp_ = nullptr;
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
    if (fp_ == nullptr) fp_ = OpenForAppend(path_);
    if (fp_ != nullptr) {
      std::fwrite(writing.data(), 1, writing.size(), fp_);
      file_bytes_ += writing.size();
      if (dropped != 0) {
        const int n = std::fprintf(fp_, "FileLogger: %llu log lines were dropped while the log file did not keep up\n",
                                   static_cast<unsigned long long>(dropped));
        if (n > 0) file_bytes_ += static_cast<std::uint64_t>(n);
      }
      std::fflush(fp_);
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
  std::fclose(fp_);
  fp_ = nullptr;
  // A file that cannot be renamed is begun again in place: the log is kept to
  // its size all the same.
  const bool renamed = ::rename(path_.c_str(), previous.c_str()) == 0;
  if (!renamed) (void)::truncate(path_.c_str(), 0);
  file_bytes_ = 0;
  fp_ = OpenForAppend(path_);
  if (fp_ == nullptr) return;  // tried again at the next write
  const int n = renamed ? std::fprintf(fp_, "FileLogger: the log before this line is in %s\n", previous.c_str())
                        : std::fprintf(fp_, "FileLogger: the log before this line could not be kept (%s not made)\n",
                                       previous.c_str());
  if (n > 0) file_bytes_ = static_cast<std::uint64_t>(n);
  std::fflush(fp_);
}
