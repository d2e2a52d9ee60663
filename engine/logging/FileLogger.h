#pragma once

#include <cstdio>
#include <string>

#include "logging/LogSink.h"

// Appends every log line to the engine's log file (the setting log_file).
// A file that cannot be opened is reported as an ERROR to the other sinks and the
// engine logs on without it: a bad log_file must never keep the engine from
// starting. Every entry is flushed at once, so the lines before a crash are in
// the file. The destructor ends this run's part of the file with a form feed.
class FileLogger : public orvex::log::LogSink {
 public:
  explicit FileLogger(std::string path);
  ~FileLogger() override;
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // Writes the prefixed line; a message of several lines becomes several lines
  // of the file, only the first carrying the prefix.
  void Send(const orvex::log::LogEntry& entry) override;
  void Flush() override;

  // False when the file could not be opened; Send then does nothing.
  bool is_open() const { return fp_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  std::FILE* fp_ = nullptr;
  std::string path_;
};
