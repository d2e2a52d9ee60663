// A thousand server streams on one connection, then their end, twice
// (server_streams_client.py): what they took is given back. gRPC's callback
// pool grows to its bound (twice the processors) under the burst of their
// endings and keeps those threads, so a second thousand adds none; the memory
// the streams took is handed back to the system once the burst is over. The
// client measures a round only after the engine has logged that burst's end:
// on a loaded machine the engine may still be ending streams when its thread
// count has already settled.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/PythonClient.h"
#include "support/RunningEngine.h"

namespace server_stream_ends_process_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

TEST(ServerStreamEndsProcess, AThousandEndedStreamsLeaveNoThreadsOrMemoryBehind) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::string gate = engine.data().file("round-ended");
  auto client = std::async(std::launch::async, [&] {
    return PythonClient::Run("engine/server_streams_client.py",
                             {engine.data().file("grpc.sock"), std::to_string(engine.pid()), "1000", "2", gate}, 240s);
  });
  for (std::size_t round = 1; round <= 2; ++round) {
    const std::size_t ends = engine.WaitForLogCount("API streams has ended", round, 120s);
    EXPECT_EQ(ends, round) << "the burst of round " << round << " was not logged as over";
    std::ofstream(gate + "-" + std::to_string(round)) << "ended\n";
  }
  const auto run = client.get();
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const auto figures = nlohmann::json::parse(run.out.substr(run.out.rfind("{\"before\"")), nullptr, false);
  ASSERT_TRUE(figures.is_object()) << run.out;
  std::cout << figures.dump() << "\n";
  const long threads_before = figures["before"]["threads"].get<long>();
  const long resident_before = figures["before"]["resident_kb"].get<long>();
  const auto& rounds = figures["rounds"];
  ASSERT_EQ(rounds.size(), 2u);
  for (const auto& round : rounds) EXPECT_EQ(round["open"]["served"].get<int>(), 1000) << round.dump();
  const long pool = 2 * static_cast<long>(std::thread::hardware_concurrency());
  EXPECT_LE(rounds[0]["after"]["threads"].get<long>(), threads_before + pool + 4) << figures.dump();
  EXPECT_LE(rounds[1]["after"]["threads"].get<long>(), rounds[0]["after"]["threads"].get<long>() + 2)
      << "a second thousand streams kept threads: " << figures.dump();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::cout << "resident memory not judged under a sanitizer (its allocator keeps freed blocks)\n";
#else
  for (const auto& round : rounds)
    EXPECT_LE(round["after"]["resident_kb"].get<long>(), resident_before + 16 * 1024) << figures.dump();
#endif
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace server_stream_ends_process_test
