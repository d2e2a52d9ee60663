/*
 * Logs real lines through the macros and checks what registered sinks, or captured standard error,
 * received. The fixture puts the process-wide levels into a known state and registers one
 * recording sink before each of its tests, then removes it afterwards. Tests that need another
 * behaviour add a sink of their own: one that logs from inside Send, one that only counts, one
 * that echoes to standard error. A sink is registered by address, so it has to be removed before
 * it is destroyed. The fatal paths run in a child process, and only its standard error is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logging/Log.h"
#include "logging/LogSink.h"
#include "logging/LogSiteBudget.h"

namespace orvex::log {
namespace {

// Keeps every entry it receives, as the sinks of the engine see them.
class CapturingSink : public LogSink {
 public:
  // Runs on whichever thread logs, so the three vectors grow under one lock and index i means the
  // same entry in each of them.
  void Send(const LogEntry& entry) override {
    std::lock_guard lock(mutex_);
    with_prefix_.emplace_back(entry.text_message_with_prefix());
    messages_.emplace_back(entry.text_message());
    severities_.push_back(entry.log_severity());
  }
  // Returns a copy made under the lock, so a test can walk the result while other threads still
  // log. The other two getters do the same.
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> with_prefix() {
    std::lock_guard lock(mutex_);
    return with_prefix_;
  }
  std::vector<LogSeverity> severities() {
    std::lock_guard lock(mutex_);
    return severities_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> with_prefix_;
  std::vector<std::string> messages_;
  std::vector<LogSeverity> severities_;
};

class LoggingTest : public ::testing::Test {
 protected:
  // The levels outlive a test: without the reset, the verbose level 2 that one test sets would
  // carry over into the next. The kFatal threshold keeps ordinary lines off standard error, which
  // some tests capture.
  void SetUp() override {
    InitializeLog();
    SetMinLogLevel(LogSeverity::kInfo);
    SetStderrThreshold(LogSeverity::kFatal);
    SetVLogLevel(0);
    AddLogSink(&sink_);
  }
  // The sink is a member of the fixture and is destroyed right after this, so it must leave the
  // sink list here.
  void TearDown() override {
    RemoveLogSink(&sink_);
    SetStderrThreshold(LogSeverity::kError);
  }
  CapturingSink sink_;
};

TEST(LogPrefixTest, MatchesTheStandardLayoutExactly) {
  // 2026-03-04 05:06:07.000089 UTC; the tests run with TZ=UTC.
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767)) +
                    std::chrono::microseconds(89);
  // The thread id is right-aligned in seven columns after a separating space: 4242 gets three more
  // spaces, while the eight digits of 12345678 widen the field instead of being cut.
  EXPECT_EQ(FormatLogPrefix(LogSeverity::kWarning, when, 4242, "IniFile.cpp", 17),
            "W0304 05:06:07.000089    4242 IniFile.cpp:17] ");
  EXPECT_EQ(FormatLogPrefix(LogSeverity::kInfo, when, 12345678, "a.cpp", 1),
            "I0304 05:06:07.000089 12345678 a.cpp:1] ");
  EXPECT_EQ(FormatLogPrefix(LogSeverity::kError, when, 1, "b.cpp", 9)[0], 'E');
  EXPECT_EQ(FormatLogPrefix(LogSeverity::kFatal, when, 1, "b.cpp", 9)[0], 'F');
}

TEST_F(LoggingTest, EntryCarriesPrefixAndMessageWithoutNewline) {
  // The LOG statement has to stay on the very next line; anything put between the two makes the
  // expected line number wrong.
  const int line = __LINE__ + 1;
  LOG(WARNING) << "value " << 42;
  ASSERT_EQ(sink_.messages().size(), 1u);
  EXPECT_EQ(sink_.messages()[0], "value 42");
  const std::string expected_tail =
      " " + std::to_string(CurrentThreadId()) + " LoggingTest.cpp:" + std::to_string(line) +
      "] value 42";
  const std::string text = sink_.with_prefix()[0];
  // Time and padding vary from run to run, so the pattern checks only their shape; the thread id,
  // file, line and message are then compared exactly as the tail.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(W\d{4} \d\d:\d\d:\d\d\.\d{6} +\d+ .*)")))
      << text;
  EXPECT_TRUE(text.ends_with(expected_tail)) << text;
}

// A name given over the API may hold anything: each entry stays one line,
// shows the control characters it had, and is valid UTF-8.
TEST_F(LoggingTest, ControlCharactersOfAMessageAreEscaped) {
  // The text with a NUL is built with an explicit length of 3, since a plain literal would end at
  // the NUL. A byte that is not valid UTF-8 is expected back as EF BF BD, the replacement
  // character, while the complete pair C3 A9 passes unchanged.
  const struct {
    std::string logged;
    std::string seen;
  } cases[] = {
      {"plain text, UTF-8 \xC3\xA9", "plain text, UTF-8 \xC3\xA9"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"line\nbreak\r\ttab", "line\\nbreak\\r\\ttab"},
      {"bell\x07 delete\x7f escape\x1b[0m", "bell\\x07 delete\\x7f escape\\x1b[0m"},
      // Bytes that are no UTF-8 (an address's %FF, a text cut inside a character).
      {"stray \xFF byte", "stray \xEF\xBF\xBD byte"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
  };
  // The closing quote follows the cut C3 directly, so the last case also shows that replacing a
  // broken character does not swallow the byte after it.
  for (const auto& c : cases) LOG(INFO) << "name='" << c.logged << "'";
  const auto messages = sink_.messages();
  // Stops the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(messages[i], "name='" + cases[i].seen + "'");
}

TEST_F(LoggingTest, MinimumLevelDropsLowerSeverities) {
  struct Case {
    LogSeverity min;
    std::vector<LogSeverity> expected;
  };
  const Case cases[] = {
      {LogSeverity::kInfo, {LogSeverity::kInfo, LogSeverity::kWarning, LogSeverity::kError}},
      {LogSeverity::kWarning, {LogSeverity::kWarning, LogSeverity::kError}},
      {LogSeverity::kError, {LogSeverity::kError}},
      {LogSeverity::kFatal, {}},
  };
  for (const Case& c : cases) {
    // A fresh sink for each case starts with no severities; the fixture's sink collects the lines
    // of all four cases.
    CapturingSink sink;
    AddLogSink(&sink);
    SetMinLogLevel(c.min);
    LOG(INFO) << "i";
    LOG(WARNING) << "w";
    LOG(ERROR) << "e";
    SetMinLogLevel(LogSeverity::kInfo);
    RemoveLogSink(&sink);
    EXPECT_EQ(sink.severities(), c.expected) << "min level " << static_cast<int>(c.min);
  }
}

TEST_F(LoggingTest, StderrThresholdSelectsWhatReachesStandardError) {
  SetStderrThreshold(LogSeverity::kWarning);
  ::testing::internal::CaptureStderr();
  LOG(INFO) << "quiet line";
  LOG(WARNING) << "loud line";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("quiet line"), std::string::npos);
  EXPECT_NE(err.find("loud line\n"), std::string::npos);
  EXPECT_EQ(sink_.messages().size(), 2u);  // the sinks get both either way
}

TEST_F(LoggingTest, RuntimeLevelConditionalAndVerboseForms) {
  LOG(LEVEL(LogSeverity::kError)) << "runtime";
  LOG_IF(INFO, false) << "never";
  LOG_IF(INFO, true) << "when true";
  VLOG(1) << "hidden at vlog 0";
  SetVLogLevel(2);
  VLOG(2) << "shown at vlog 2";
  // With N = 2 over five passes, LOG_EVERY_N writes passes 0, 2 and 4, and LOG_FIRST_N writes
  // passes 0 and 1.
  for (int i = 0; i < 5; ++i) LOG_EVERY_N(INFO, 2) << "every " << i;
  for (int i = 0; i < 5; ++i) LOG_FIRST_N(INFO, 2) << "first " << i;
  const std::vector<std::string> expected = {"runtime", "when true", "shown at vlog 2",
                                             "every 0", "every 2",   "every 4",
                                             "first 0", "first 1"};
  EXPECT_EQ(sink_.messages(), expected);
}

TEST_F(LoggingTest, MacrosAreSafeInUnbracedIfElse) {
  bool flag = false;
  // If the macro expanded to a bare if, the else below would bind to that one, and with flag false
  // nothing would be logged.
  if (flag)
    LOG(INFO) << "then";
  else
    LOG(INFO) << "else";
  EXPECT_EQ(sink_.messages(), std::vector<std::string>{"else"});
}

TEST_F(LoggingTest, PlogAppendsSystemErrorText) {
  // Set immediately before the macro, since any library call in between may change errno. ENOENT
  // is the 2 in the expected text.
  errno = ENOENT;
  PLOG(ERROR) << "open failed";
  ASSERT_EQ(sink_.messages().size(), 1u);
  EXPECT_EQ(sink_.messages()[0], "open failed: No such file or directory [2]");
}

// Logs from inside Send: the line must not come back to the sinks nor deadlock.
class ReentrantSink : public LogSink {
 public:
  void Send(const LogEntry&) override {
    ++received;
    LOG(INFO) << "from inside the sink";
  }
  int received = 0;
};

TEST_F(LoggingTest, SinkThatLogsIsNotReentered) {
  ReentrantSink sink;
  AddLogSink(&sink);
  ::testing::internal::CaptureStderr();
  LOG(INFO) << "outer";
  const std::string err = ::testing::internal::GetCapturedStderr();
  RemoveLogSink(&sink);
  // The outer line arrives once. The inner one shows up on standard error even though the
  // threshold is kFatal, and it is kept from the fixture's sink too, not just from the sink that
  // logged it.
  EXPECT_EQ(sink.received, 1);
  EXPECT_NE(err.find("from inside the sink"), std::string::npos);
  EXPECT_EQ(sink_.messages(), std::vector<std::string>{"outer"});
}

// Counts entries without keeping them, so busy loggers cost no memory.
class CountingSink : public LogSink {
 public:
  // Relaxed order is enough: only the total matters, and it is read after the logging threads are
  // joined.
  void Send(const LogEntry&) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<long> count{0};
};

// Does not use the fixture, whose sink would store all 80,000 lines, so it sets the levels and
// puts them back itself.
TEST(LoggingConcurrencyTest, SinksAddedAndRemovedWhileOtherThreadsLog) {
  InitializeLog();
  SetLogSiteBudgetOn(false);  // every line of the loop is counted
  SetMinLogLevel(LogSeverity::kInfo);
  SetStderrThreshold(LogSeverity::kFatal);
  CountingSink steady;
  // Registered before the threads start and removed after they are joined, so it must count 4 x
  // 20,000 lines however often other sinks come and go.
  AddLogSink(&steady);
  constexpr int kLinesPerThread = 20000;
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    loggers.emplace_back([] {
      for (int i = 0; i < kLinesPerThread; ++i) LOG(INFO) << "busy " << i;
    });
  }
  for (int i = 0; i < 200; ++i) {
    auto sink = std::make_unique<CountingSink>();
    AddLogSink(sink.get());
    std::this_thread::yield();
    RemoveLogSink(sink.get());  // must wait for sends in flight before the sink dies
  }
  for (auto& t : loggers) t.join();
  RemoveLogSink(&steady);
  SetStderrThreshold(LogSeverity::kError);
  SetLogSiteBudgetOn(true);
  EXPECT_EQ(steady.count.load(), 4L * kLinesPerThread);
}

TEST_F(LoggingTest, ChecksThatHoldDoNotLog) {
  CHECK(1 + 1 == 2) << "arithmetic";
  CHECK_EQ(2, 2);
  CHECK_LT(1, 2);
  PCHECK(true);
  EXPECT_TRUE(sink_.messages().empty());
}

// A sink that writes what it gets to standard error, so the death test can see
// that the FATAL line reached the sinks before the process ended.
class StderrEchoSink : public LogSink {
 public:
  // Writes straight to the stream, because a line logged from inside Send would not reach the
  // sinks.
  void Send(const LogEntry& entry) override {
    std::string line = "sink got: " + std::string(entry.text_message()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void Flush() override { std::fputs("sink flushed\n", stderr); }
};

using LoggingDeathTest = LoggingTest;

TEST_F(LoggingDeathTest, FatalReachesSinksBeforeTheProcessEnds) {
  // In this style the child runs the test again from its start, fixture included, up to the death
  // statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        StderrEchoSink sink;
        AddLogSink(&sink);
        LOG(FATAL) << "the end";
      },
      "sink got: the end\nsink flushed");
}

TEST_F(LoggingDeathTest, FailedChecksNameTheConditionAndValues) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Named variables let the patterns tell the condition's text, a == b, from the values CHECK_EQ
  // adds, 3 vs. 4.
  const int a = 3;
  const int b = 4;
  EXPECT_DEATH(CHECK(a == b) << "extra", "Check failed: a == b extra");
  EXPECT_DEATH(CHECK_EQ(a, b), R"(Check failed: a == b \(3 vs. 4\))");
  errno = EACCES;
  EXPECT_DEATH(PCHECK(a > b) << "Failed to open x",
               R"(Check failed: a > b Failed to open x: Permission denied \[13\])");
}

}  // namespace
}  // namespace orvex::log
