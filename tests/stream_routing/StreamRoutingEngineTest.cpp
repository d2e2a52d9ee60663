// The routing matrix in the running engine, driven by an administration
// client of python3-grpcio that is also the RTP far end both ways; a
// statistics reset of an outgoing stream zeroes its counters.

#include <gtest/gtest.h>

#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"

namespace stream_routing_engine_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

TEST(StreamRoutingEngineTest, SamplesAndTimestampsPassThroughTheEngine) {
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::Run("stream_routing/stream_routing_client.py",
                                     {engine.data().file("grpc.sock"), std::to_string(orvex::testing::FreePort())});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("ROUTING OK"), std::string::npos) << run.out;
}

}  // namespace stream_routing_engine_test
