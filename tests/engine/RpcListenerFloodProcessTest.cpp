// Idle TCP connections flooding the gRPC port, more than the engine has
// descriptors for, from many loopback addresses: the engine keeps a reserve of
// descriptors, caps the connections per address and in total, and accepts
// on. The local socket answers during the flood, and once the connections
// close the TCP port answers again within 5 s.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <chrono>
#include <string>
#include <vector>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include "support/RunningEngine.h"
#include "system.grpc.pb.h"

namespace rpc_listener_flood_process_test {

using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

// Whether GetServerInfo over the channel answers within the time.
bool Answers(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds within) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + within);
  context.set_wait_for_ready(true);
  audio_worker::ServerInfo info;
  return audio_worker::SystemService::NewStub(channel)->GetServerInfo(&context, google::protobuf::Empty(), &info).ok();
}

// Opens count connections to the port, spread over the addresses
// 127.0.0.2, 127.0.0.3, ... and waits until every connect has ended one way
// or the other; the sockets are left open, sending nothing.
std::vector<int> Flood(int port, int count, int addresses) {
  std::vector<int> sockets;
  std::vector<pollfd> pending;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7f000002u + static_cast<uint32_t>(i % addresses));
    ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno == EINPROGRESS) {
      pending.push_back({fd, POLLOUT, 0});
    }
    sockets.push_back(fd);
  }
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!pending.empty() && std::chrono::steady_clock::now() < end) {
    if (::poll(pending.data(), pending.size(), 100) <= 0) continue;
    std::erase_if(pending, [](const pollfd& wait) { return wait.revents != 0; });
  }
  return sockets;
}

struct FloodCase {
  const char* name;
  int descriptor_limit;
  int connections;
  int addresses;
  // The refusal the engine must report.
  const char* refusal;
};

class RpcListenerFloodProcessTest : public ::testing::TestWithParam<FloodCase> {};

TEST_P(RpcListenerFloodProcessTest, LocalSocketAnswersDuringAndTheApiAfter) {
  const FloodCase& flood = GetParam();
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < static_cast<rlim_t>(flood.connections) + 256) {
    GTEST_SKIP() << "this process may open only " << own.rlim_max << " files";
  }
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const std::string limit = std::to_string(flood.descriptor_limit);
  RunningEngine engine("", "", {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"});
  auto local = engine.Channel();
  ASSERT_TRUE(Answers(local, 10s)) << engine.Log();
  const std::string port = "127.0.0.1:" + std::to_string(engine.port());
  ASSERT_TRUE(Answers(grpc::CreateChannel(port, grpc::InsecureChannelCredentials()), 10s)) << engine.Log();

  std::vector<int> sockets = Flood(engine.port(), flood.connections, flood.addresses);
  EXPECT_EQ(sockets.size(), static_cast<std::size_t>(flood.connections));
  EXPECT_TRUE(Answers(engine.Channel(), 5s)) << "the local socket during the flood\n" << engine.Log();
  EXPECT_TRUE(engine.WaitForLog(flood.refusal, 15s)) << engine.Log();
  for (const int fd : sockets) ::close(fd);

  const auto closed = std::chrono::steady_clock::now();
  grpc::ChannelArguments fresh;
  fresh.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  EXPECT_TRUE(Answers(grpc::CreateCustomChannel(port, grpc::InsecureChannelCredentials(), fresh), 5s))
      << engine.Log();
  const auto answered = std::chrono::steady_clock::now() - closed;
  EXPECT_TRUE(Answers(engine.Channel(), 5s)) << engine.Log();
  EXPECT_LT(answered, 5s);
  std::cout << "the TCP port answered "
            << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
            << " ms after the connections closed" << std::endl;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

INSTANTIATE_TEST_SUITE_P(
    Floods, RpcListenerFloodProcessTest,
    ::testing::Values(
        // Fewer descriptors than connections: the total cap keeps the descriptors.
        FloodCase{"SixThousandUnderFiveThousand", 5000, 6000, 100, "with 1024 connections open"},
        // Fewer descriptors than the total cap: the reserve refuses.
        FloodCase{"ReserveBelowTheTotalCap", 600, 1500, 30, "as descriptors ran short"},
        // One address alone gets no more than its share.
        FloodCase{"OneAddress", 5000, 500, 1, "from an address already holding 64"}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace rpc_listener_flood_process_test
