// The engine started on an rpc_port that another program holds serves its
// local socket at once: a python3-grpcio client there reads the
// "rpc/port_unavailable" alarm, and no warning that the API listens open to
// the network. Once the port is freed the engine serves it too, the alarm is
// cleared and the warning names the port. Or the administrator moves the API to a free
// port through the local socket: it serves there, keeps it across a restart
// and never binds the taken one.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"

namespace rpc_port_taken_process_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

// The TCP port held as another program would hold it: listening, and not
// inherited by the engine (which would hold the port itself). -1 when it
// cannot be held.
int HoldPort(int port) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (holder < 0 || ::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(holder, 1) != 0) {
    if (holder >= 0) ::close(holder);
    return -1;
  }
  return holder;
}

TEST(RpcPortTakenProcessTest, LocalSocketServesWhileThePortIsTakenAndThePortOnceFreed) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  // A leased port: once freed below, no other test's connection takes it as its source.
  const int port = orvex::testing::FreePort();
  const int holder = HoldPort(port);
  ASSERT_GE(holder, 0) << std::strerror(errno);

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
  auto open = PythonClient::Run("engine/port_alarm_client.py",
                                {"127.0.0.1:" + std::to_string(port), "open", std::to_string(port)});
  EXPECT_EQ(open.code, 0) << open.out << open.err << engine.Log();
  EXPECT_EQ(engine.CountInLog("could not start grpc server on"), 1u);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

TEST(RpcPortTakenProcessTest, ThePortIsMovedThroughTheLocalSocketWhileItIsTaken) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  const int port = orvex::testing::FreePort();
  const int holder = HoldPort(port);
  ASSERT_GE(holder, 0) << std::strerror(errno);

  RunningEngine engine("", "", {}, port);
  ASSERT_TRUE(engine.WaitForLog("could not start grpc server on", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("gRPC local socket (no credentials needed) at", 5s)) << engine.Log();
  const int moved = orvex::testing::FreePort();
  auto move = PythonClient::Run("engine/port_alarm_client.py",
                                {engine.data().file("grpc.sock"), "move", std::to_string(moved)});
  ASSERT_EQ(move.code, 0) << move.out << move.err << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("gRPC: moved to port " + std::to_string(moved))) << engine.Log();
  // The retried start ends with the move: the alarm goes and the address is told.
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 15s)) << engine.Log();
  const std::string there = "127.0.0.1:" + std::to_string(moved);
  auto served = PythonClient::Run("engine/port_alarm_client.py", {there, "cleared"});
  EXPECT_EQ(served.code, 0) << served.out << served.err << engine.Log();
  auto open = PythonClient::Run("engine/port_alarm_client.py", {there, "open", std::to_string(moved)});
  EXPECT_EQ(open.code, 0) << open.out << open.err << engine.Log();
  const std::string log = engine.LogThroughMarker();
  EXPECT_EQ(orvex::testing::CountIn(log, "could not start grpc server on"), 1u) << log;
  EXPECT_EQ(orvex::testing::CountIn(log, "gRPC Server listening on"), 1u) << log;
  EXPECT_NE(log.find(":" + std::to_string(moved) + " (insecure)"), std::string::npos) << log;
  std::stringstream settings;
  settings << std::ifstream(engine.data().file("audio_mixing_engine.ini")).rdbuf();
  EXPECT_NE(settings.str().find("rpc_port=" + std::to_string(moved)), std::string::npos) << settings.str();

  // Started again beside the program that still holds the old port.
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  auto restarted = PythonClient::Run("engine/port_alarm_client.py", {there, "cleared"});
  EXPECT_EQ(restarted.code, 0) << restarted.out << restarted.err << engine.Log();
  EXPECT_EQ(engine.CountInLog("could not start grpc server on"), 0u);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  ::close(holder);
}

}  // namespace rpc_port_taken_process_test
