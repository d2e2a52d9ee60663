#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/FileLogger.h"
#include "logging/GrpcLogger.h"
#include "logging/ILogStreamWriter.h"
#include "logging/Log.h"
#include "logging/LogSiteBudget.h"
#include "support/CapturingLogSink.h"
#include "support/PrivateMounts.h"
#include "support/TempFolder.h"

namespace {

using orvex::log::LogSeverity;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sinks under loads of one statement: the per-site budget (tested on its
// own) is off, so that every line reaches them.
class LogSinksTest : public ::testing::Test {
 protected:
  LogSinksTest() { orvex::log::SetLogSiteBudgetOn(false); }
  ~LogSinksTest() override { orvex::log::SetLogSiteBudgetOn(true); }

  std::vector<std::string> Messages() const {
    std::vector<std::string> texts;
    for (const auto& line : capture_.lines()) texts.push_back(line.text);
    return texts;
  }
  std::vector<LogSeverity> Severities() const {
    std::vector<LogSeverity> severities;
    for (const auto& line : capture_.lines()) severities.push_back(line.severity);
    return severities;
  }

  orvex::testing::TempFolder folder_;
  const std::filesystem::path dir_ = folder_.path();
  orvex::testing::CapturingLogSink capture_;
};

TEST_F(LogSinksTest, FileLoggerWritesEachLineAndEndsTheRunWithAFormFeed) {
  const auto path = dir_ / "engine.log";
  {
    std::ofstream(path) << "older run\f";
  }
  {
    FileLogger logger(path.string());
    ASSERT_TRUE(logger.is_open());
    orvex::log::AddLogSink(&logger);
    LOG(WARNING) << "a\nb";
    LOG(INFO) << "last";
    // Flushed: the lines are in the file while the logger still runs; a line
    // break inside a message is escaped, so each entry is one line.
    logger.Flush();
    const auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 10), "older run\f");
    EXPECT_EQ(lines[0][10], 'W');
    EXPECT_TRUE(lines[0].ends_with("] a\\nb")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("I")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("] last")) << lines[1];
    orvex::log::RemoveLogSink(&logger);
  }
  const std::string text = ReadFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\f');
  EXPECT_TRUE(text.ends_with("] last\n\f"));
  EXPECT_EQ(Messages().front(), "starting file logger");
}

// The log file is a pipe nobody reads yet, so its writes stall as on a disk
// that does not keep up: logging threads go on at once, lines beyond the
// queue's bound are counted, and once the file drains every queued line is in
// it, in order, with the count of those dropped.
// A flood the log's budget lets through (2.4 GB a day) would fill the disk the
// data folder is on: the file is kept to its bound, the older lines in one
// previous generation beside it.
TEST_F(LogSinksTest, ALogFileIsKeptToItsSizeWithOnePreviousGeneration) {
  const auto path = dir_ / "engine.log";
  const auto previous = dir_ / "engine.log.1";
  constexpr std::uint64_t kBound = 8 * 1024;
  const std::string filler(100, 'x');
  {
    FileLogger logger(path.string(), FileLogger::kDefaultMaxQueuedBytes, kBound);
    ASSERT_TRUE(logger.is_open());
    orvex::log::AddLogSink(&logger);
    // 2,000 lines of about 180 bytes, written out every 10: 44 bounds' worth.
    for (int i = 0; i < 2'000; ++i) {
      LOG(INFO) << "line " << i << " " << filler;
      if (i % 10 == 9) logger.Flush();
    }
    orvex::log::RemoveLogSink(&logger);
  }
  ASSERT_TRUE(std::filesystem::exists(previous)) << "the log was never begun again";
  // A file passes its bound by one write at most: 10 lines here.
  EXPECT_LE(std::filesystem::file_size(path), kBound + 10 * 256);
  EXPECT_LE(std::filesystem::file_size(previous), kBound + 10 * 256);
  EXPECT_GE(std::filesystem::file_size(previous), kBound);
  const std::string marker = "FileLogger: the log before this line is in " + previous.string();
  const auto lines = Lines(ReadFile(path));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), marker);
  EXPECT_EQ(lines.back(), "\f");  // the run ends with a form feed
  auto kept = Lines(ReadFile(previous));
  EXPECT_EQ(kept.front(), marker);
  // The two generations hold the newest lines, none missing between them.
  kept.insert(kept.end(), lines.begin(), lines.end());
  int expected = -1;
  for (const auto& line : kept) {
    const auto at = line.find("] line ");
    if (at == std::string::npos) continue;
    const int n = std::stoi(line.substr(at + 7));
    if (expected >= 0) {
      EXPECT_EQ(n, expected) << "a line went missing at the new file";
    }
    expected = n + 1;
  }
  EXPECT_EQ(expected, 2'000);
}

// Lines a full disk did not take are gone, but the file says how many once it
// takes lines again, and the line a full disk cut is ended first.
TEST_F(LogSinksTest, ALogFileOnAFullDiskSaysHowManyLinesItLostOnceThereIsRoom) {
  if (const auto missing = orvex::testing::OwnMountNamespace(); !missing.empty()) GTEST_SKIP() << missing;
  const auto mount = dir_ / "small";
  std::filesystem::create_directories(mount);
  const orvex::testing::TmpfsMount mounted(mount, "64k");
  if (!mounted.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.error();
  const auto path = mount / "engine.log";
  const auto filler = mount / "filler";
  const std::string text(100, 'x');
  {
    FileLogger logger(path.string());
    ASSERT_TRUE(logger.is_open());
    orvex::log::AddLogSink(&logger);
    LOG(INFO) << "before " << text;
    logger.Flush();
    {
      std::ofstream fill(filler, std::ios::binary);
      const std::string block(4096, 'f');
      for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
    }
    for (int i = 0; i < 100; ++i) {
      LOG(INFO) << "full " << i << " " << text;
      if (i % 10 == 9) logger.Flush();
    }
    std::filesystem::remove(filler);
    LOG(INFO) << "after " << text;
    logger.Flush();
    orvex::log::RemoveLogSink(&logger);
  }
  const auto lines = Lines(ReadFile(path));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines.front().find("] before "), std::string::npos) << lines.front();
  EXPECT_EQ(lines.back(), "\f");
  const std::string& after = lines[lines.size() - 2];
  EXPECT_NE(after.find("] after "), std::string::npos) << after;
  const std::string& note = lines[lines.size() - 3];
  ASSERT_TRUE(note.starts_with("FileLogger: ")) << note;
  EXPECT_TRUE(note.find(" log lines were lost while the log file could not be written (No space left on device)") !=
              std::string::npos)
      << note;
  const unsigned long lost = std::stoul(note.substr(12));
  std::size_t whole = 0;
  for (const auto& line : lines) whole += line.find("] full ") != std::string::npos && line.ends_with(text);
  EXPECT_EQ(whole + lost, 100u) << "each line is written whole or counted lost";
}

TEST_F(LogSinksTest, AFileThatStallsKeepsNoLoggingThreadWaiting) {
  const auto path = dir_ / "stalled.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  constexpr std::size_t kBound = 256 * 1024;  // beyond the pipe's own 64 kB
  {
    FileLogger logger(path.string(), kBound);
    ASSERT_TRUE(logger.is_open());
    orvex::log::AddLogSink(&logger);
    const std::string filler(100, 'x');
    std::atomic<bool> done{false};
    std::thread logging([&] {
      for (int i = 0; i < 10'000; ++i) LOG(INFO) << "line " << i << " " << filler;
      done = true;
    });
    // 10,000 lines of about 150 bytes: 1.5 MB against a stalled file.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done) << "a thread that logs waited for the stalled file";
    logging.join();
    orvex::log::RemoveLogSink(&logger);
    // Drain the pipe while the logger writes out its queue and ends.
    std::string text;
    std::atomic<bool> ended{false};
    std::thread drain([&] {
      char buffer[65536];
      for (;;) {
        const bool flushed = ended;
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        if (n > 0) {
          text.append(buffer, static_cast<std::size_t>(n));
        } else if (flushed) {
          break;  // flushed and read to the end
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    logger.Flush();
    ended = true;
    drain.join();
    const auto lines = Lines(text);
    ASSERT_GT(lines.size(), 100u);
    int expected = 0;
    std::size_t written = 0, dropped_lines = 0;
    for (const auto& line : lines) {
      if (line.starts_with("FileLogger: ")) {
        EXPECT_TRUE(line.ends_with(" log lines were dropped while the log file did not keep up")) << line;
        dropped_lines += std::stoul(line.substr(12));
        continue;
      }
      const auto at = line.find("] line ");
      ASSERT_NE(at, std::string::npos) << line;
      const int n = std::stoi(line.substr(at + 7));
      EXPECT_GE(n, expected) << "lines out of order";
      expected = n + 1;
      ++written;
    }
    EXPECT_GT(dropped_lines, 0u);
    EXPECT_EQ(written + dropped_lines, 10'000u);
  }
  ::close(reader);
}

TEST_F(LogSinksTest, FileLoggerThatCannotOpenItsFileReportsAndCarriesOn) {
  const auto path = dir_ / "no-such-folder" / "engine.log";
  {
    FileLogger logger(path.string());
    EXPECT_FALSE(logger.is_open());
    orvex::log::AddLogSink(&logger);
    LOG(ERROR) << "still logging";
    orvex::log::RemoveLogSink(&logger);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto messages = Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(Severities()[0], LogSeverity::kError);
  EXPECT_EQ(messages[0], "FileLogger: Failed to open " + path.string() +
                             ": No such file or directory. Logging goes on without the log file.");
  EXPECT_EQ(messages[1], "still logging");
}

TEST_F(LogSinksTest, FileLoggerThatCannotCloseItsFileReportsAndCarriesOn) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this host";
  {
    FileLogger logger("/dev/full");
    ASSERT_TRUE(logger.is_open());
    orvex::log::AddLogSink(&logger);
    LOG(INFO) << "lost line";  // the write fails and is ignored
    orvex::log::RemoveLogSink(&logger);
  }
  const auto messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "FileLogger: Failed to close /dev/full: No space left on device. The end of the log "
            "may be missing.");
  EXPECT_EQ(Severities().back(), LogSeverity::kError);
}

// A log-stream consumer as the diagnostics service's reactor would be.
class RecordingWriter : public ILogStreamWriter {
 public:
  explicit RecordingWriter(LogSeverity min, bool log_inside = false)
      : min_(min), log_inside_(log_inside) {}
  LogSeverity min_severity() const override { return min_; }
  void EnqueueLogEntry(LogSeverity severity, int64_t seconds, int32_t nanos,
                       std::string text) override {
    if (log_inside_) LOG(WARNING) << "writer logs while taking a line";
    std::lock_guard lock(mutex_);
    severities.push_back(severity);
    texts.push_back(std::move(text));
    last_seconds = seconds;
    last_nanos = nanos;
  }
  std::mutex mutex_;
  std::vector<LogSeverity> severities;
  std::vector<std::string> texts;
  int64_t last_seconds = 0;
  int32_t last_nanos = -1;

 private:
  LogSeverity min_;
  bool log_inside_;
};

TEST_F(LogSinksTest, GrpcLoggerDeliversToEachWriterFromItsMinimumSeverity) {
  GrpcLogger logger;
  RecordingWriter all(LogSeverity::kInfo);
  RecordingWriter errors(LogSeverity::kError);
  RecordingWriter twice(LogSeverity::kWarning);
  logger.RegisterWriter(&all);
  logger.RegisterWriter(&errors);
  logger.RegisterWriter(&twice);
  logger.RegisterWriter(&twice);
  orvex::log::AddLogSink(&logger);
  const auto before = std::chrono::system_clock::now();
  LOG(INFO) << "i";
  LOG(WARNING) << "w";
  LOG(ERROR) << "e";
  const auto after = std::chrono::system_clock::now();
  orvex::log::RemoveLogSink(&logger);

  EXPECT_EQ(all.severities,
            (std::vector<LogSeverity>{LogSeverity::kInfo, LogSeverity::kWarning, LogSeverity::kError}));
  EXPECT_EQ(errors.severities, std::vector<LogSeverity>{LogSeverity::kError});
  EXPECT_EQ(twice.texts.size(), 4u);  // WARNING and ERROR, each twice
  ASSERT_EQ(all.texts.size(), 3u);
  EXPECT_TRUE(all.texts[0].starts_with("I")) << all.texts[0];
  EXPECT_TRUE(all.texts[0].ends_with("] i")) << all.texts[0];
  const auto stamp = std::chrono::system_clock::time_point(
      std::chrono::seconds(all.last_seconds) + std::chrono::nanoseconds(all.last_nanos));
  EXPECT_GE(stamp, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(stamp, after);
  EXPECT_GE(all.last_nanos, 0);
  EXPECT_LT(all.last_nanos, 1'000'000'000);

  logger.UnregisterWriter(&twice);
  orvex::log::AddLogSink(&logger);
  LOG(ERROR) << "after one unregistration";
  orvex::log::RemoveLogSink(&logger);
  EXPECT_EQ(twice.texts.size(), 5u);
}

// Sends a line of its own straight into the logger while taking one.
class ResendingWriter : public RecordingWriter {
 public:
  explicit ResendingWriter(GrpcLogger* logger) : RecordingWriter(LogSeverity::kInfo), logger_(logger) {}
  void EnqueueLogEntry(LogSeverity severity, int64_t seconds, int32_t nanos,
                       std::string text) override {
    const orvex::log::LogEntry own(LogSeverity::kError, "writer.cpp", 1,
                                   std::chrono::system_clock::now(), 1, -1, "own line");
    logger_->Send(own);
    RecordingWriter::EnqueueLogEntry(severity, seconds, nanos, std::move(text));
  }

 private:
  GrpcLogger* logger_;
};

TEST_F(LogSinksTest, GrpcLoggerWriterThatLogsNeitherDeadlocksNorHearsItself) {
  GrpcLogger logger;
  RecordingWriter chatty(LogSeverity::kInfo, /*log_inside=*/true);
  ResendingWriter resending(&logger);
  logger.RegisterWriter(&chatty);
  logger.RegisterWriter(&resending);
  orvex::log::AddLogSink(&logger);
  LOG(INFO) << "one line";
  orvex::log::RemoveLogSink(&logger);
  ASSERT_EQ(chatty.texts.size(), 1u);
  EXPECT_TRUE(chatty.texts[0].ends_with("] one line"));
  ASSERT_EQ(resending.texts.size(), 1u);
  EXPECT_TRUE(resending.texts[0].ends_with("] one line"));

  RecordingWriter never(LogSeverity::kInfo);
  logger.UnregisterWriter(&never);  // never registered: nothing happens
  logger.UnregisterWriter(&chatty);
  logger.UnregisterWriter(&chatty);
  orvex::log::AddLogSink(&logger);
  LOG(INFO) << "second line";
  orvex::log::RemoveLogSink(&logger);
  EXPECT_EQ(chatty.texts.size(), 1u);
  EXPECT_EQ(resending.texts.size(), 2u);
}

TEST_F(LogSinksTest, GrpcLoggerWritersComeAndGoWhileThreadsLog) {
  GrpcLogger logger;
  orvex::log::RemoveLogSink(&capture_);
  orvex::log::AddLogSink(&logger);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([&stop] {
      while (!stop.load()) LOG(INFO) << "busy";
    });
  }
  // Every line a writer got while it was registered is a whole line of the
  // loggers, and none reaches it once it is unregistered.
  std::size_t lines = 0, broken = 0, late = 0;
  for (int round = 0; round < 200; ++round) {
    auto writer = std::make_unique<RecordingWriter>(LogSeverity::kInfo);
    logger.RegisterWriter(writer.get());
    std::this_thread::yield();
    // The first writer stays until a line reached it, so some lines are checked.
    for (int wait = 0; round == 0 && wait < 2000; ++wait) {
      {
        std::lock_guard hold(writer->mutex_);
        if (!writer->texts.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    logger.UnregisterWriter(writer.get());
    std::size_t taken = 0;
    {
      std::lock_guard hold(writer->mutex_);
      taken = writer->texts.size();
      for (const std::string& text : writer->texts)
        broken += text.starts_with("I") && text.ends_with("] busy") ? 0 : 1;
    }
    lines += taken;
    std::this_thread::yield();
    {
      std::lock_guard hold(writer->mutex_);
      late += writer->texts.size() - taken;
    }
    writer.reset();  // safe: no send is calling it any more
  }
  stop.store(true);
  for (auto& thread : loggers) thread.join();
  orvex::log::RemoveLogSink(&logger);
  orvex::log::AddLogSink(&capture_);
  EXPECT_GT(lines, 0u);
  EXPECT_EQ(broken, 0u);
  EXPECT_EQ(late, 0u);
}

}  // namespace
