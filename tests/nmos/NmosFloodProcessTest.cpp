// The running engine's NMOS node ports run the same HTTP server as the
// browser panel (nmos_flood_client.py): hundreds of idle and unfinished
// connections hold no thread each, a controller's GET is answered within a
// second meanwhile, and each is closed once its time for a head is over;
// requests the server cannot read get the NMOS error object; websocket peers
// that ask and do not read are read no further while their answers wait,
// subscriptions to texts that name no source are not kept, and a crowd of
// websockets from a few addresses keeps no new controller out.

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"

namespace nmos_flood_process_test {

using orvex::testing::FreePort;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

// An engine with the NMOS node on port, and nmos_flood_client.py run against
// it with the arguments after the port; ENGINE_PID stands for the engine's,
// EVENTS_PORT for its IS-07 websocket port.
void RunAgainstNode(std::vector<std::string> arguments) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  const int port = FreePort();
  const int events_port = FreePort();
  RunningEngine engine("audio_interface_address = 127.0.0.1\n[nmos]\nnmos_enabled = true\nnmos_port = " +
                       std::to_string(port) + "\nnmos_events_port = " + std::to_string(events_port) + "\n");
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  for (auto& argument : arguments) {
    if (argument == "ENGINE_PID") argument = std::to_string(engine.pid());
    if (argument == "EVENTS_PORT") argument = std::to_string(events_port);
  }
  arguments.insert(arguments.begin(), std::to_string(port));
  const auto run = PythonClient::Run("nmos/nmos_flood_client.py", arguments, 120s);
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  std::cout << run.out;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST(NmosFloodProcess, IdleConnectionsHoldNoThreadAndTheNodeApiAnswersMeanwhile) {
  RunAgainstNode({"300", "ENGINE_PID"});
}

TEST(NmosFloodProcess, RequestsTheServerCannotReadGetTheErrorObject) { RunAgainstNode({"unreadable"}); }

TEST(NmosFloodProcess, WebsocketPeersThatAskAndDoNotReadAreReadNoFurther) {
  RunAgainstNode({"unread", "EVENTS_PORT", "ENGINE_PID"});
}

TEST(NmosFloodProcess, SubscriptionsToThousandsOfTextsNamingNoSourceAreNotKept) {
  RunAgainstNode({"subscribe", "EVENTS_PORT", "ENGINE_PID"});
}

TEST(NmosFloodProcess, ANewControllerGetsInPastACrowdOfWebsocketsHoldingEveryWorker) {
  RunAgainstNode({"crowd", "EVENTS_PORT"});
}

}  // namespace nmos_flood_process_test
