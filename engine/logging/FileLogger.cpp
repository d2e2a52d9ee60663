#include "logging/FileLogger.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "logging/Log.h"

namespace {

std::string ErrnoText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

FileLogger::FileLogger(std::string path) : path_(std::move(path)) {
  fp_ = std::fopen(path_.c_str(), "a");
  if (fp_ == nullptr) {
    const int error = errno;
    LOG(ERROR) << "FileLogger: Failed to open " << path_ << ": " << ErrnoText(error)
               << ". Logging goes on without the log file.";
    return;
  }
  LOG(INFO) << "starting file logger";
}

FileLogger::~FileLogger() {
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
  if (fp_ == nullptr) return;
  std::string_view text = entry.text_message_with_prefix();
  // One lock for the whole entry keeps its lines together when threads log at once.
  ::flockfile(fp_);
  for (;;) {
    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    std::fwrite(line.data(), 1, line.size(), fp_);
    std::fputc('\n', fp_);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  std::fflush(fp_);
  ::funlockfile(fp_);
}

void FileLogger::Flush() {
  if (fp_ != nullptr) std::fflush(fp_);
}
