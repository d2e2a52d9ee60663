// The threads that serve the calls of a blocking service (the party-line
// service) on the TCP port, through the engine's relay: calls that come in
// a stream from several clients are served by a kept set of threads, not a
// thread started and ended for each call. Judged on the thread ids of the
// handler's log lines, one per call.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "partyline.grpc.pb.h"
#include "support/CpuAffinity.h"
#include "support/RunningEngine.h"

namespace rpc_call_pool_process_test {

using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr char kHandlerLine[] = "PartyLineService::GetPartyLines";

// The thread ids of the log lines holding the text (the number after the time).
std::set<long> ThreadsOf(const std::string& log, const std::string& text) {
  static const std::regex kLine(R"(^[IWEF]\d{4} [\d:.]+ +(\d+) )");
  std::set<long> threads;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch found;
    if (line.find(text) != std::string::npos && std::regex_search(line, found, kLine))
      threads.insert(std::stol(found[1].str()));
  }
  return threads;
}

TEST(RpcCallPoolProcessTest, CallsInAStreamAreServedByKeptThreads) {
  // The engine on one CPU, where a thread started for each call shows most.
  const std::vector<int> cpus = orvex::testing::AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  RunningEngine engine("", "", {"/usr/bin/taskset", "-c", std::to_string(cpus.back())});
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  // Each client on a connection of its own, many calls each (a thread for
  // each call shows as many threads as calls); under the log's burst of
  // lines per statement.
  constexpr int kClients = 4;
  constexpr int kCallsEach = 48;
  const std::string target = "127.0.0.1:" + std::to_string(engine.port());
  std::vector<std::unique_ptr<audio_worker::PartyLineService::Stub>> stubs;
  for (int i = 0; i < kClients; ++i) {
    grpc::ChannelArguments arguments;
    arguments.SetInt("grpc.use_local_subchannel_pool", 1);
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));
    stubs.push_back(audio_worker::PartyLineService::NewStub(channel));
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (auto& stub : stubs) {
    clients.emplace_back([&stub, &failed] {
      for (int call = 0; call < kCallsEach; ++call) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        audio_worker::GetPartyLinesResponse answer;
        if (!stub->GetPartyLines(&context, audio_worker::GetPartyLinesRequest(), &answer).ok()) ++failed;
      }
    });
  }
  for (auto& client : clients) client.join();
  ASSERT_EQ(failed.load(), 0);
  ASSERT_EQ(engine.WaitForLogCount(kHandlerLine, kClients * kCallsEach), static_cast<std::size_t>(kClients * kCallsEach))
      << engine.Log();
  // A thread busy with each client's call, the one waiting for the next, and
  // a few started while every kept one was busy.
  const std::set<long> threads = ThreadsOf(engine.Log(), kHandlerLine);
  EXPECT_LE(threads.size(), static_cast<std::size_t>(kClients + 4)) << threads.size() << " threads for " << kClients * kCallsEach << " calls";
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace rpc_call_pool_process_test
