// Every source of log lines flooded at once through the running engine, in a
// network namespace of the test's own: every unary API method with bad
// requests, junk to the panel's port, junk and bad requests to the SIP port
// (which the SIP library answers on standard error), IS-05 PATCHes and junk
// to the PTP ports (log_flood_client.py). The engine judges its log's bytes
// in windows of 5 s here (ORVEX_LOG_WINDOW_MS, every figure shrinking with
// it), so that a few windows take seconds, not minutes: no 5 s of the flood
// write more than 2 MB a minute would in 5 s, and every statement whose lines
// were counted and dropped wrote at least one line of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nmos/NmosProcessSupport.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "tone_channel.grpc.pb.h"

namespace log_flood_process_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr int kWindowMs = 5000;
constexpr double kFloodSeconds = 15;
// 2 MB a minute, in one window.
constexpr std::size_t kWindowBytes = std::size_t{2'000'000} * kWindowMs / 60'000;
constexpr int kNmosPort = 18080;
// The panel's port where the engine has it by default (the namespace is the test's own).
constexpr int kPanelPort = 8443;

// A line's time of day in microseconds ("I1231 17:16:54.831412 ..."), -1 for
// a line that has no prefix.
long long MicrosOfDay(const std::string& line) {
  if (line.size() < 21 || line[5] != ' ' || line[8] != ':' || line[11] != ':' || line[14] != '.') return -1;
  const auto number = [&](std::size_t at, std::size_t digits) { return std::stoll(line.substr(at, digits)); };
  return ((number(6, 2) * 60 + number(9, 2)) * 60 + number(12, 2)) * 1'000'000 + number(15, 6);
}

// The site of a line ("Flood.cpp:12" of "... 4242 Flood.cpp:12] text").
std::string SiteOf(const std::string& line) {
  const std::size_t end = line.find("] ");
  if (end == std::string::npos) return {};
  const std::size_t begin = line.rfind(' ', end);
  return begin == std::string::npos ? std::string() : line.substr(begin + 1, end - begin - 1);
}

TEST(LogFloodProcessTest, EverySourceFloodedAtOnceWritesAtMostTwoMegabytesAMinuteAndEachFaultOnce) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "needs network namespaces: " << namespaces.WhyNot();
  ASSERT_EQ(PythonClient::Prepare(), "");
  // The engine takes the interface of the default route as its SIP address.
  ASSERT_EQ(std::system(("ip -n " + namespaces.NameA() + " route add default via " + NetworkNamespacePair::kB +
                         " dev " + NetworkNamespacePair::kLinkA + " >/dev/null 2>&1")
                            .c_str()),
            0);
  orvex::testing::TempFolder logs;
  const std::string log_file = logs.file("engine.log");
  RunningEngine engine("log_file = " + log_file + "\n" +
                           orvex::testing::NmosSettings(NetworkNamespacePair::kA1, kNmosPort, kNmosPort + 1),
                       namespaces.NameA(),
                       {"/usr/sbin/ip", "netns", "exec", namespaces.NameA(), "/usr/bin/env",
                        "ORVEX_LOG_WINDOW_MS=" + std::to_string(kWindowMs)});
  ASSERT_TRUE(engine.WaitForLog("SipUserAgentManager initialized successfully", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  // The markers reach an engine in another namespace over its local socket only.
  ASSERT_TRUE(engine.WaitForLog("gRPC local socket (no credentials needed)", 30s)) << engine.Log();
  const std::size_t before = orvex::testing::ReadWholeFile(log_file).size();
  const std::size_t output_before = engine.LogThroughMarker().size();

  const auto result = PythonClient::Run("engine/log_flood_client.py",
                                        {engine.data().file("grpc.sock"), NetworkNamespacePair::kA1,
                                         std::to_string(kNmosPort), std::to_string(kPanelPort),
                                         std::to_string(kFloodSeconds)},
                                        120s, namespaces.NameA());
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  // The window after the flood says what was dropped in its last one.
  engine.LogThroughMarker();
  std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs + 500));
  EXPECT_TRUE(engine.WaitForLog("] dropped ")) << "a flood this large drops lines";
  // The engine's output (standard error: the log's lines, and what libraries
  // write there unless the log takes it) over the flood and the window after.
  const std::size_t output = engine.LogThroughMarker().size() - output_before;
  const std::string log = orvex::testing::ReadWholeFile(log_file).substr(before);

  std::vector<std::pair<long long, std::size_t>> lines;  // time, bytes
  std::set<std::string> written_sites;
  std::map<std::string, std::string> counted_sites;  // site -> a line that counts it
  const std::regex counted(R"(\] (?:dropped|left out) [0-9]+ line\(s\) of ([A-Za-z0-9_]+\.[a-z]+:[0-9]+) in the last)");
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    at = end + 1;
    if (const long long time = MicrosOfDay(line); time >= 0) lines.emplace_back(time, line.size() + 1);
    std::smatch match;
    if (std::regex_search(line, match, counted)) {
      counted_sites.emplace(match[1], line);
    } else if (const std::string site = SiteOf(line); !site.empty()) {
      written_sites.insert(site);
    }
  }
  ASSERT_FALSE(lines.empty());
  std::size_t most = 0, in_window = 0, begin = 0;
  for (std::size_t end = 0; end < lines.size(); ++end) {
    in_window += lines[end].second;
    while (lines[end].first - lines[begin].first >= kWindowMs * 1000LL) in_window -= lines[begin++].second;
    most = std::max(most, in_window);
  }
  std::cout << "flood: " << result.out << "log: " << log.size() << " bytes, busiest " << kWindowMs / 1000 << " s: "
            << most << " bytes (" << most * 60'000 / kWindowMs << " a minute), " << written_sites.size()
            << " statements written, " << counted_sites.size() << " with lines counted; output: " << output
            << " bytes\n";
  EXPECT_LE(most, kWindowBytes) << "bytes in the busiest " << kWindowMs << " ms";
  const std::size_t windows = static_cast<std::size_t>(kFloodSeconds * 1000 / kWindowMs) + 2;
  EXPECT_LE(output, kWindowBytes * windows) << "bytes of output over " << windows << " windows";
  for (const auto& [site, line] : counted_sites)
    EXPECT_TRUE(written_sites.count(site)) << site << " was only counted: " << line;
  // Each source's faults are there: the API's refusals, the SIP library's
  // own lines, the NMOS receiver's moves.
  for (const char* fault : {"standard error: unhandeled request", "RequestCheck.cpp:", "] NMOS receiver "})
    EXPECT_NE(log.find(fault), std::string::npos) << fault;
  const auto stopped = engine.Stop();
  EXPECT_EQ(stopped, 0) << engine.FinalLog().substr(engine.FinalLog().size() - std::min<std::size_t>(engine.FinalLog().size(), 6000));
}

// The engine's standard error is a FIFO that a process holds open and never
// reads, as a paused terminal or a pipe nobody drains: its 64 KiB are full
// before the engine has started, and the engine goes on logging. No call
// waits for that reader.
TEST(LogFloodProcessTest, AStandardErrorThatNobodyReadsHoldsUpNoCall) {
  const std::string script =
      "export ORVEX_LOG_SITE_BURST=100000; f=$(mktemp -u) && mkfifo \"$f\" || exit 1; "
      "sleep 600 <>\"$f\" >/dev/null 2>&1 & exec 2>\"$f\"; rm -f \"$f\"; exec \"$@\"";
  RunningEngine engine{"", "", {"/bin/sh", "-c", script, "sh"}};
  auto tones = audio_worker::ToneChannelService::NewStub(engine.Channel());
  // Each round has the engine log two lines for each of 100 refused tones.
  for (unsigned round = 0; round < 10; ++round) {
    audio_worker::AddToneChannelsRequest add;
    for (unsigned id = 1; id <= 100; ++id) {
      audio_worker::ToneChannel* tone = add.add_channels();
      tone->set_session_id(round * 100 + id);
      tone->set_frequency(1000);
      tone->set_sample_rate(1);
      tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    }
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, std::chrono::seconds(20));
    audio_worker::AddToneChannelsResponse added;
    const grpc::Status status = tones->AddToneChannels(&context, add, &added);
    ASSERT_TRUE(status.ok()) << "round " << round << ": " << status.error_message();
    ASSERT_EQ(added.status_size(), 100);
  }
}

}  // namespace log_flood_process_test
