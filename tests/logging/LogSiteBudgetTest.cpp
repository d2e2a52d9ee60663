// The per-site line budget: a table of lines from a few sites at set times
// (no clock is read), each row's trace the verdicts and the counts said; then
// the process's budget as LOG statements meet it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "logging/ApplyProblems.h"
#include "logging/Log.h"
#include "logging/LogSiteBudget.h"
#include "support/CapturingLogSink.h"

namespace orvex::log {
namespace {

constexpr std::int64_t kMs = 1'000'000;
// Times start well past 0, as the steady clock's do.
constexpr std::int64_t kStart = 1000 * kMs;

struct Event {
  char site;  // 'A', 'B' (INFO lines of two statements), 'E' (an ERROR line at A's place), 'R' (the reporter)
  std::int64_t at_ms;
  int times = 1;
};

struct Case {
  const char* name;
  LogSiteBudget::Limits limits;
  std::vector<Event> events;
  // A written line is its site's letter, a line left out "-", a count said
  // "[A 2 1s]" (site, lines, seconds), before the line that carries it.
  std::string trace;
};

std::string TraceOf(const Case& c) {
  auto budget = std::make_unique<LogSiteBudget>(c.limits);
  static const char* const kFileA = "/src/engine/net/Alpha.cpp";
  static const char* const kFileB = "/src/engine/net/Beta.cpp";
  std::string trace;
  const auto say = [&](const LogSiteBudget::LeftOut& left_out) {
    const char site = left_out.severity == LogSeverity::kError ? 'E' : left_out.line == 10 ? 'A' : 'B';
    trace += "[" + std::string(1, site) + " " + std::to_string(left_out.count) + " " +
             std::to_string(left_out.seconds) + "s]";
  };
  for (const Event& event : c.events) {
    const std::int64_t now = kStart + event.at_ms * kMs;
    for (int n = 0; n < event.times; ++n) {
      if (event.site == 'R') {
        budget->TakeLeftOut(now, false, say);
        continue;
      }
      const bool b = event.site == 'B';
      const auto verdict = budget->Admit(b ? kFileB : kFileA, b ? 20 : 10,
                                         event.site == 'E' ? LogSeverity::kError : LogSeverity::kInfo, now);
      if (verdict.left_out.count != 0) say(verdict.left_out);
      trace += verdict.write ? std::string(1, event.site) : "-";
    }
  }
  return trace;
}

TEST(LogSiteBudgetTest, EachSiteWritesItsBurstThenItsRateAndSaysWhatItLeftOut) {
  const LogSiteBudget::Limits small{.burst = 3, .lines_per_second = 2};
  const std::vector<Case> cases = {
      {"a burst, then one line each half second", small, {{'A', 0, 5}, {'A', 400}, {'A', 500}, {'A', 600}},
       "AAA--" "-" "[A 3 1s]A" "-"},
      {"a site past its budget holds back no other", small, {{'A', 0, 6}, {'B', 0, 3}, {'A', 1}, {'B', 1}},
       "AAA---" "BBB" "-" "-"},
      {"another severity of the same statement has its own budget", small, {{'A', 0, 5}, {'E', 0}, {'E', 0}},
       "AAA--" "EE"},
      {"a site gone quiet has its count said by the reporter, once", small,
       {{'A', 0, 7}, {'R', 10}, {'R', 20}, {'A', 1500}},
       "AAA----" "[A 4 1s]" "" "A"},
      {"a count is said at most once a second", small,
       {{'A', 0, 4}, {'A', 500}, {'A', 510, 2}, {'A', 1000}, {'A', 1200}, {'R', 1300}, {'A', 1500}, {'R', 1600}},
       "AAA-" "[A 1 1s]A" "--" "A" "-" "" "[A 3 1s]A" ""},
      {"the seconds are those since the first line left out", small,
       {{'A', 0, 3}, {'A', 100}, {'A', 2000, 4}},
       "AAA-" "[A 1 2s]AAA-"},
      {"a generous budget lets a start-up burst through whole", {.burst = 200, .lines_per_second = 20},
       {{'A', 0, 200}, {'A', 0}, {'A', 50}},
       std::string(200, 'A') + "-" + "[A 1 1s]A"},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceOf(c), c.trace) << c.name;
}

TEST(LogSiteBudgetTest, TheCountIsOneSentenceNamingTheSite) {
  LogSiteBudget::LeftOut left_out;
  left_out.file = "/work/engine/InboundTransport/UdpInboundTransport.cpp";
  left_out.line = 290;
  left_out.count = 123;
  left_out.seconds = 3;
  EXPECT_EQ(LogSiteBudget::Sentence(left_out), "left out 123 line(s) of UdpInboundTransport.cpp:290 in the last 3 s");
}

TEST(LogSiteBudgetTest, SitesBeyondTheTableAreNeverHeldBack) {
  // More sites than the table holds, each logging twice past a burst of one:
  // every site it has room for leaves its second line out, none beyond.
  auto budget = std::make_unique<LogSiteBudget>(LogSiteBudget::Limits{.burst = 1, .lines_per_second = 1});
  std::size_t left_out = 0;
  const int sites = static_cast<int>(LogSiteBudget::kSites) + 500;
  for (int line = 1; line <= sites; ++line) {
    EXPECT_TRUE(budget->Admit("Many.cpp", line, LogSeverity::kInfo, kStart).write) << line;
    left_out += budget->Admit("Many.cpp", line, LogSeverity::kInfo, kStart).write ? 0 : 1;
  }
  EXPECT_GE(left_out, LogSiteBudget::kSites * 9 / 10);
  EXPECT_LE(left_out, LogSiteBudget::kSites);
}

// Many statements flooded at once for three minutes of the test's clock,
// each past its own rate, as a client calling every method with bad requests
// and peers sending junk make them: the log's bytes (the lines, the counts
// left out, the lines that say what was dropped) stay within the byte
// budget's bound in every minute-long stretch, every statement is written in
// every window, and what was dropped is said for each by the window after.
TEST(LogSiteBudgetTest, ManyStatementsFloodedAtOnceStayWithinTheLogsBytesAMinuteAndEachIsSeenEveryWindow) {
  auto budget = std::make_unique<LogSiteBudget>(LogSiteBudget::Limits{});
  constexpr int kSites = 400;
  constexpr std::int64_t kMinute = 60'000 * kMs;
  constexpr std::int64_t kStep = 10 * kMs;      // each statement logs every 10 ms
  constexpr std::int64_t kReporter = 250 * kMs;  // as the reporter thread looks
  constexpr std::size_t kLineBytes = 220;
  static const char* const kFile = "/src/engine/RpcServer/Flood.cpp";
  const std::int64_t origin = (kStart / kMinute + 1) * kMinute;  // a window's start
  std::vector<std::pair<std::int64_t, std::uint64_t>> written;  // time, bytes
  std::vector<std::vector<int>> seen(3, std::vector<int>(kSites + 1, 0));
  std::vector<std::uint64_t> dropped_said(kSites + 1, 0), dropped_asked(kSites + 1, 0);
  const auto charge = [&](int site, std::uint64_t bytes, std::uint64_t lines, std::int64_t now) {
    if (!budget->Charge(site, bytes, lines, now)) return false;
    written.emplace_back(now, bytes);
    return true;
  };
  for (std::int64_t t = 0; t < 3 * kMinute; t += kStep) {
    const std::int64_t now = origin + t;
    for (int line = 1; line <= kSites; ++line) {
      const auto verdict = budget->Admit(kFile, line, LogSeverity::kWarning, now);
      if (verdict.left_out.count != 0) charge(verdict.site, 90, verdict.left_out.count, now);
      if (!verdict.write) continue;
      if (charge(verdict.site, kLineBytes, 1, now)) ++seen[t / kMinute][line];
    }
    if (t % kReporter != 0) continue;
    budget->TakeLeftOut(now, false, [&](const LogSiteBudget::LeftOut& left_out) {
      charge(left_out.site, 90, left_out.count, now);
    });
    std::size_t sites = 0;
    budget->TakeDropped(now, false, [&](const LogSiteBudget::LeftOut& dropped) {
      ++sites;
      dropped_said[dropped.line] += dropped.count;
      EXPECT_EQ(LogSiteBudget::DroppedSentence(dropped, budget->byte_limits()).find("dropped "), 0u);
    });
    // As the reporter says them: twenty sites by name, the rest in one line.
    const std::size_t lines = std::min<std::size_t>(sites, 20) + (sites > 20 ? 1 : 0);
    for (std::size_t i = 0; i < lines; ++i) {
      budget->ChargeAlways(150, now);
      written.emplace_back(now, 150);
    }
  }
  budget->TakeDropped(origin + 3 * kMinute, true,
                      [&](const LogSiteBudget::LeftOut& dropped) { dropped_said[dropped.line] += dropped.count; });

  const std::uint64_t bound = budget->byte_limits().burst_bytes + budget->byte_limits().bytes_per_window +
                              budget->byte_limits().first_line_burst +
                              budget->byte_limits().first_line_bytes_per_window;
  EXPECT_LE(bound, 1'900'000u);
  std::uint64_t most = 0, in_stretch = 0;
  std::size_t begin = 0;
  for (std::size_t end = 0; end < written.size(); ++end) {
    in_stretch += written[end].second;
    while (written[end].first - written[begin].first >= kMinute) in_stretch -= written[begin++].second;
    most = std::max(most, in_stretch);
  }
  // The dropped lines' sentences are outside the two parts: a few kilobytes.
  EXPECT_LE(most, 2'000'000u) << "bytes in the busiest minute";
  EXPECT_GE(most, (budget->byte_limits().burst_bytes + budget->byte_limits().bytes_per_window) * 9 / 10)
      << "the flood is written up to its budget";
  for (int window = 0; window < 3; ++window) {
    for (int line = 1; line <= kSites; ++line) EXPECT_GE(seen[window][line], 1) << "window " << window << " line " << line;
  }
  std::uint64_t said = 0;
  for (int line = 1; line <= kSites; ++line) said += dropped_said[line];
  EXPECT_GT(said, 0u) << "what was dropped is said";
  std::cout << "busiest minute: " << most << " bytes of " << written.size() << " lines written; " << said
            << " lines said dropped\n";
}

// The process's budget as the engine's statements meet it: a statement in a
// tight loop writes its burst and then one line with the count, which adds up
// to every line it was asked for; a statement beside it writes all of its lines.
TEST(LogSiteBudgetTest, ALoopingStatementWritesItsBurstAndOneCount) {
  orvex::testing::CapturingLogSink sink;
  constexpr int kFlood = 5000;
  int beside = 0;
  int flood_line = 0;
  for (int i = 0; i < kFlood; ++i) {
    flood_line = __LINE__ + 1;
    LOG(INFO) << "flooding " << i;
    if (i % 50 == 0) {
      LOG(WARNING) << "beside " << i;
      ++beside;
    }
  }
  RemoveLogSink(&sink);  // says every count first
  std::size_t written = 0, besides = 0, counted = 0, counts = 0;
  const std::regex count_line("left out ([0-9]+) line\\(s\\) of LogSiteBudgetTest\\.cpp:" +
                              std::to_string(flood_line) + " in the last [0-9]+ s");
  for (const auto& line : sink.lines()) {
    std::smatch match;
    if (line.text.starts_with("flooding ")) {
      ++written;
    } else if (line.text.starts_with("beside ")) {
      ++besides;
    } else if (std::regex_match(line.text, match, count_line)) {
      counted += std::stoul(match[1]);
      ++counts;
    }
  }
  EXPECT_GE(written, LogSiteBudget::Limits{}.burst);
  EXPECT_LT(written, static_cast<std::size_t>(kFlood) / 2);
  EXPECT_EQ(written + counted, static_cast<std::size_t>(kFlood));
  EXPECT_GE(counts, 1u);

  EXPECT_EQ(besides, static_cast<std::size_t>(beside));
}

// A line past its budget still reaches the problem collector of its thread.
TEST(LogSiteBudgetTest, ALineLeftOutStillReachesTheApplyProblemsCollector) {
  orvex::testing::CapturingLogSink sink;
  std::size_t kept = 0;
  {
    ApplyProblems problems(false);
    for (int i = 0; i < 1000; ++i) LOG(ERROR) << "stream " << i << " is refused";
    kept = problems.messages().size() + problems.dropped();
  }
  RemoveLogSink(&sink);
  EXPECT_EQ(kept, 1000u) << "and no count of lines left out among the problems";
  std::size_t written = 0;
  for (const auto& line : sink.lines()) written += line.text.starts_with("stream ") ? 1 : 0;
  EXPECT_LT(written, 1000u);
}

}  // namespace
}  // namespace orvex::log
