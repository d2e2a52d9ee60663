// The engine started on an rpc_port that another program holds serves its
// local socket at once: a python3-grpcio client there reads the
// "rpc/port_unavailable" alarm. Once the port is freed the engine serves it
// too, and the alarm is cleared.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"

namespace rpc_port_taken_process_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

TEST(RpcPortTakenProcessTest, LocalSocketServesWhileThePortIsTakenAndThePortOnceFreed) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  // Not inherited by the engine, which would hold the port itself. A leased
  // port: once freed below, no other test's connection takes it as its source.
  const int port = orvex::testing::FreePort();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  RunningEngine engine("", "", {}, port);
  ASSERT_TRUE(engine.WaitForLog("could not start grpc server on", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("gRPC local socket (no credentials needed) at", 5s)) << engine.Log();
  auto raised = PythonClient::Run("engine/port_alarm_client.py", {engine.data().file("grpc.sock"), "raised"});
  EXPECT_EQ(raised.code, 0) << raised.out << raised.err << engine.Log();
  EXPECT_EQ(engine.CountInLog("gRPC Server listening on"), 0u);

  // Freed, the port is bound at the next try (every 3 s).
  ::close(holder);
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 15s)) << engine.Log();
  auto served = PythonClient::Run("engine/port_alarm_client.py", {"127.0.0.1:" + std::to_string(port), "cleared"});
  EXPECT_EQ(served.code, 0) << served.out << served.err << engine.Log();
  EXPECT_EQ(engine.CountInLog("could not start grpc server on"), 1u);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace rpc_port_taken_process_test
