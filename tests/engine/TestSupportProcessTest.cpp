// The test support's own promises, with the engine program where they are
// about it: a line written just before a wait is found by the wait, a line
// judged absent is judged only once the marker after it has arrived, and no
// process a test starts outlives the test program, even one killed by
// SIGKILL, nor the test program the runner that started it; two engines in
// the host's namespace listen on no port of each other's; and a sender's
// copied packets measured against its own timeline.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/LoopbackUdp.h"
#include "support/RtpArrivals.h"
#include "support/RtpPacket.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "support/WatchedLog.h"

using namespace std::chrono_literals;
using orvex::testing::ChildProcess;
using orvex::testing::RtpArrivals;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::WatchedLog;

namespace {

TEST(WatchedLogTest, ALineWrittenJustBeforeTheReadIsFoundByTheWait) {
  WatchedLog log;
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    log.Append("I1228 12:00:00.000000 1 Writer.cpp:1] the line\n");
  });
  EXPECT_EQ(log.Text().find("the line"), std::string::npos) << "the writer has not reached it yet";
  EXPECT_TRUE(log.WaitFor("the line", 10s));
  writer.join();
  EXPECT_FALSE(log.WaitFor("a line never written", 50ms));
  EXPECT_EQ(log.WaitForCount("the line", 2, 50ms), 1u);
}

TEST(WatchedLogTest, AnAbsenceIsJudgedOnlyOnceItsMarkerArrived) {
  WatchedLog log;
  std::thread writer;
  const auto started = std::chrono::steady_clock::now();
  // The writer is behind: the line the test hopes is absent comes late, then
  // the marker the test asked for.
  const auto through = log.ThroughMarker(
      [&] {
        writer = std::thread([&] {
          std::this_thread::sleep_for(100ms);
          log.Append("W refusing the stream\n");
          std::this_thread::sleep_for(100ms);
          log.Append("I marker 4000000001\n");
          log.Append("I a later line\n");
        });
        return std::string("marker 4000000001\n");
      },
      10s);
  writer.join();
  ASSERT_TRUE(through.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms) << "judged before the marker came";
  EXPECT_NE(through->find("W refusing the stream"), std::string::npos) << "the late line is seen";
  EXPECT_EQ(through->find("a later line"), std::string::npos) << "the text ends with the marker's line";
  // No marker, no judgment.
  EXPECT_FALSE(log.ThroughMarker([] { return std::string("marker 4000000002\n"); }, 50ms).has_value());
}

TEST(RunningEngineLogTest, TheEngineWritesTheMarkerAfterEveryLineBeforeIt) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::string first = engine.LogThroughMarker();
  EXPECT_NE(first.find("PartyLineService::GetPartyLine 4000000001\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Aes67 worker started after ptp sync"), std::string::npos);
  // A count is judged up to a marker: the first one, and the one it makes.
  EXPECT_EQ(engine.CountInLog("PartyLineService::GetPartyLine 40000000"), 2u);
  EXPECT_TRUE(engine.WaitForLog("PartyLineService::GetPartyLine 4000000002\n"));
  engine.Stop();
  EXPECT_NE(engine.LogThroughMarker().find("PartyLineService::GetPartyLine 4000000002\n"), std::string::npos)
      << "once stopped, the whole log";
}

// An engine started on pipes whose output the test never reads, as a case
// that only calls the engine does: each PrepareEvent logs its event's name,
// so the calls make the engine write several times what a pipe holds, and
// every one of them is answered (the child's output is read all the while,
// and what is kept of it is bounded).
TEST(ChildProcessTest, AnEngineWhoseOutputTheTestNeverReadsStillAnswers) {
  orvex::testing::TempFolder data;
  {
    std::ofstream ini(data.file("audio_mixing_engine.ini"));
    ini << "[system_config]\nrpc_port = " << orvex::testing::FreePort() << "\nignore_master_clock = true\n"
        << orvex::testing::ListenerPorts(data.path());
  }
  ChildProcess engine(ORVEX_ENGINE_PATH, ORVEX_ENGINE_PATH, {"--data-dir", data.path().string(), "--no-startup-delay"},
                      {}, data.path().string());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return std::filesystem::exists(data.file("grpc.sock")); }, 60s));
  const auto channel = grpc::CreateChannel("unix:" + data.file("grpc.sock"), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  const std::string name(16384, 'n');
  constexpr int kCalls = 24;  // 384 KiB of names, within the log's burst of bytes
  for (int i = 0; i < kCalls; ++i) {
    // PrepareEventRequest: event_id (2) and event_name (3), no window, so refused.
    const std::string id = "flood-" + std::to_string(i);
    std::string request{'\x12', static_cast<char>(id.size())};
    request += id;
    request += '\x1a';
    for (std::size_t rest = name.size();; rest >>= 7) {
      if (rest < 0x80) {
        request.push_back(static_cast<char>(rest));
        break;
      }
      request.push_back(static_cast<char>((rest & 0x7f) | 0x80));
    }
    request += name;
    // An engine stalled on its log never answers: the deadline only ends the failed case.
    const grpc::Status status = orvex::testing::RawUnaryCall(channel, "/audio_worker.SchedulerService/PrepareEvent",
                                                             request, std::chrono::system_clock::now() + 20s);
    ASSERT_NE(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << "call " << i << " was not answered";
    ASSERT_NE(status.error_code(), grpc::StatusCode::UNAVAILABLE) << "call " << i << ": " << status.error_message();
  }
  EXPECT_TRUE(engine.WaitForStderr("flood-" + std::to_string(kCalls - 1) + " ('nnnn", 20s));
  EXPECT_GT(engine.err().size(), std::size_t{kCalls} * name.size()) << "the log names each event";
}

// A child that writes far more than is kept: its end is still found, and
// what is kept of the stream is bounded.
TEST(ChildProcessTest, WhatIsKeptOfAStreamIsBoundedAndItsNewestTextFound) {
  ChildProcess writer("/bin/sh", {"-c", "head -c 167772160 /dev/zero; echo the-end"});
  EXPECT_TRUE(writer.WaitForStdout("the-end", 60s));
  ASSERT_EQ(writer.Wait(60s), 0);
  EXPECT_LE(writer.out().size(), ChildProcess::kKeptBytes);
  EXPECT_NE(writer.out().find("the-end"), std::string::npos);
}

// The ports a process listens on, TCP and UDP, as "tcp 8443" and "udp 5060",
// from ss: its sockets in the host's namespace.
std::set<std::string> ListeningPorts(pid_t pid) {
  std::set<std::string> ports;
  const auto listed = RunShellCommand("/usr/bin/ss -Htlnup", 10s);
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("pid=" + std::to_string(pid) + ",") == std::string::npos) continue;
    std::istringstream words(line);
    std::string kind, state, received, sent, local;
    words >> kind >> state >> received >> sent >> local;
    ports.insert(kind + " " + local.substr(local.rfind(':') + 1));
  }
  return ports;
}

// Two engines of a parallel run in the host's namespace: beside its rpc_port,
// each listens for the mesh, the panel and SIP on ports of the allocator, so
// neither takes the other's (or a default port another test's engine holds).
// The mDNS and SAP ports are shared by design: both join their multicast
// groups on the well-known port.
TEST(RunningEngineListenersTest, TwoEnginesInTheHostsNamespaceShareNoListeningPort) {
  RunningEngine first, second;
  for (RunningEngine* engine : {&first, &second}) {
    ASSERT_TRUE(engine->WaitForLog("RaftWorker: started")) << engine->Log();
    ASSERT_TRUE(engine->WaitForLog("listening on port")) << engine->Log();
    ASSERT_TRUE(engine->WaitForLog("Browser panel not running")) << engine->Log();
  }
  const std::set<std::string> shared{"udp 5353", "udp 9875"};
  const auto ours = ListeningPorts(first.pid());
  const auto theirs = ListeningPorts(second.pid());
  EXPECT_GE(ours.size(), 5u) << "RPC, Raft, panel, SIP over UDP and TCP";
  for (const std::string& port : ours) {
    if (!shared.contains(port)) {
      EXPECT_FALSE(theirs.contains(port)) << port << " is both engines'";
    }
  }
  for (const char* fixed : {"tcp 50151", "tcp 8443", "udp 8443", "tcp 5060", "udp 5060"})
    EXPECT_FALSE(ours.contains(fixed) || theirs.contains(fixed)) << fixed;
  for (RunningEngine* engine : {&first, &second}) {
    const std::string log = engine->LogThroughMarker();
    for (const char* taken : {"in use", "trying again every"})
      EXPECT_EQ(log.find(taken), std::string::npos) << taken << "\n" << log;
  }
}

// How many processes carry the mark the owner gave them (ORVEX_TEST_TAG=tag).
int Tagged(const std::string& tag) {
  const auto found = orvex::testing::RunShellCommand(
      "grep -lz '^ORVEX_TEST_TAG=" + tag + "$' /proc/[0-9]*/environ 2>/dev/null | wc -l", 10s);
  return found.code == 0 ? std::stoi(found.out) : -1;
}

// 1 ms packets of 48 frames at 48 kHz from a sender at timestamp `base`:
// packet i arrives at i ms plus its delay; sequence numbers from 65530 on.
std::vector<RtpArrivals::Arrival> Sent(std::uint32_t base, const std::vector<std::int64_t>& delays_ms) {
  std::vector<RtpArrivals::Arrival> arrivals;
  for (std::size_t i = 0; i < delays_ms.size(); ++i) {
    arrivals.push_back({static_cast<std::int64_t>(i + delays_ms[i]) * 1'000'000,
                        static_cast<std::uint16_t>(65530 + i), base + static_cast<std::uint32_t>(48 * i)});
  }
  return arrivals;
}

TEST(RtpArrivalsTest, ASenderIsLateAgainstItsOwnTimelineFromItsEarliestPacket) {
  struct Case {
    const char* what;
    std::uint32_t base;
    std::vector<std::int64_t> delays_ms;
    std::int64_t from_ms, to_ms, floor_ms;
    std::int64_t late_ms;
  };
  const std::vector<Case> cases = {
      {"on time", 1000, {3, 3, 3, 3, 3, 3}, 0, 10, 10, 0},
      {"jitter around a constant path delay", 1000, {5, 7, 5, 6, 5, 5}, 0, 10, 10, 2},
      // Stalled 6 ms after its second packet, then the owed packets in one
      // burst at 8 ms, then on time again.
      {"a pause, then a burst", 1000, {0, 0, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0}, 0, 11, 10, 6},
      {"a pause before the stretch is not in it", 1000, {0, 0, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0}, 9, 11, 10, 0},
      {"the timestamps wrap", 0xFFFFFF80u, {1, 1, 1, 1, 1, 1}, 0, 10, 10, 0},
      // Fast for a while (the path's delay shrank): the floor is the earliest packet.
      {"early packets before the stretch set the floor", 1000, {9, 0, 9, 9, 9, 9}, 3, 20, 10, 9},
      {"outside the floor's reach", 1000, {9, 0, 9, 9, 9, 9}, 3, 20, 1, 0},
      {"nothing in the stretch", 1000, {0, 0, 0}, 100, 200, 10, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RtpArrivals::WorstLatenessNs(Sent(c.base, c.delays_ms), 48000, c.from_ms * 1'000'000,
                                           c.to_ms * 1'000'000, c.floor_ms * 1'000'000),
              c.late_ms * 1'000'000)
        << c.what;
  }
  // The sequence runs through 65535 to 0: no gap. A packet never sent is one.
  auto sent = Sent(1000, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(RtpArrivals::SequenceGaps(sent, 0, 10'000'000), 0u);
  sent.erase(sent.begin() + 4);
  EXPECT_EQ(RtpArrivals::SequenceGaps(sent, 0, 10'000'000), 1u);
  EXPECT_EQ(RtpArrivals::SequenceGaps(sent, 6'000'000, 10'000'000), 0u) << "the gap is before the stretch";
}

TEST(RtpArrivalsTest, PacketsSentToItsPortAreTakenWithTheirFieldsAndTheKernelsTime) {
  RtpArrivals arrivals(48000);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to = orvex::testing::LoopbackAddress(arrivals.port());
  const std::int64_t start = RtpArrivals::NowNs();
  for (std::uint16_t i = 0; i < 3; ++i) {
    const auto packet = orvex::testing::MakeRtpPacket({static_cast<std::uint16_t>(65535 + i), 4'294'967'248u + 48u * i,
                                                       0x1234u, 11},
                                                      orvex::testing::PcmPayload(std::vector<std::int32_t>(48, 0), 2));
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return arrivals.Taken().size() == 3; }, 10s));
  const auto taken = arrivals.Taken();
  EXPECT_EQ(taken[0].sequence, 65535);
  EXPECT_EQ(taken[1].sequence, 0);
  EXPECT_EQ(taken[2].timestamp, 48u);
  for (const auto& a : taken) {
    EXPECT_GE(a.at_ns, start);
    EXPECT_LE(a.at_ns, RtpArrivals::NowNs());
  }
  EXPECT_EQ(RtpArrivals::SequenceGaps(taken, start, RtpArrivals::NowNs()), 0u);
}

// Run as a program of its own by the case below (never alone): starts a
// child whose own children are in the background, then waits to be killed.
TEST(OwnedProcessesTest, DISABLED_Owner) {
  const char* tag = std::getenv("ORVEX_TEST_TAG");
  ASSERT_NE(tag, nullptr);
  ChildProcess shell("/bin/sh", {"-c", "sleep 300 & sleep 300 & echo started; wait"});
  ASSERT_TRUE(shell.WaitForStdout("started", 10s));
  std::printf("owner ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(300s);
}

TEST(OwnedProcessesTest, WhatAChildStartedGoesWithItsObject) {
  const std::string tag = "object-" + std::to_string(::getpid());
  {
    ChildProcess shell("/bin/sh", "/bin/sh", {"-c", "sleep 300 & sleep 300 & echo started; wait"}, {"ORVEX_TEST_TAG=" + tag});
    ASSERT_TRUE(shell.WaitForStdout("started", 10s));
    EXPECT_EQ(Tagged(tag), 3) << "the shell and its two sleeps";
  }
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Tagged(tag) == 0; }, 5s)) << Tagged(tag) << " left";
}

TEST(OwnedProcessesTest, NothingOutlivesATestProgramKilledWithSigkill) {
  const std::string tag = "killed-" + std::to_string(::getpid());
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The owner is started as ctest starts a case: not through ChildProcess, so
  // nothing of this program ties it.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::setenv("ORVEX_TEST_TAG", tag.c_str(), 1);
    ::execl(self, self, "--gtest_filter=OwnedProcessesTest.DISABLED_Owner", "--gtest_also_run_disabled_tests",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  const auto end = std::chrono::steady_clock::now() + 60s;
  char buffer[512];
  while (said.find("owner ready") == std::string::npos && std::chrono::steady_clock::now() < end) {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(out[0]);
  ASSERT_NE(said.find("owner ready"), std::string::npos) << said;
  // The owner's own first child (its process sweeper) carries the tag from
  // its fork until its exec, which a busy machine can put off: the count
  // settles once it has.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Tagged(tag) == 4; }, 5s))
      << Tagged(tag) << ": the owner, its shell and the two sleeps";
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Tagged(tag) == 0; }, 5s)) << Tagged(tag) << " left";
}

// ctest stopped by a signal does not stop the case programs it runs: the
// program itself dies with its runner, and what it started with it.
TEST(OwnedProcessesTest, NothingOutlivesTheRunnerOfATestProgram) {
  const std::string tag = "runner-" + std::to_string(::getpid());
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The runner is a shell that starts the owner and waits for it, as ctest does.
  ChildProcess runner("/bin/sh", "/bin/sh",
                      {"-c", "\"$0\" --gtest_filter=OwnedProcessesTest.DISABLED_Owner --gtest_also_run_disabled_tests & wait",
                       self},
                      {"ORVEX_TEST_TAG=" + tag});
  ASSERT_TRUE(runner.WaitForStdout("owner ready", 60s));
  // As above, the owner's sweeper carries the tag until its exec.
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Tagged(tag) == 5; }, 5s))
      << Tagged(tag) << ": the runner, the owner, its shell and the two sleeps";
  ::kill(runner.pid(), SIGTERM);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Tagged(tag) == 0; }, 5s)) << Tagged(tag) << " left";
}

}  // namespace
