// The memory guard of the gRPC connections: once the resident memory has
// grown to the acting point, the connections whose bytes of the last two
// seconds account for an eighth of its rise in them, and whose bytes since
// the watch began for an eighth of the whole growth, are shut down, largest
// first, and freed memory is handed back; growth that no connection accounts for moves
// the resting point after a while, traffic without growth costs nothing, and
// a connection sending much once the memory has stopped rising keeps going.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RpcServer/listener/RpcConnectionTable.h"
#include "RpcServer/listener/RpcMemoryGuard.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Look {
  std::size_t resident_mib;
  // Bytes each connection has received in all so far, in KiB.
  std::vector<std::uint64_t> received_kib;
  std::chrono::milliseconds later = 50ms;
};

struct Case {
  const char* name;
  std::vector<Look> looks;
  // Which connections end up shut down.
  std::vector<bool> shut;
  int trims_at_least;
};

TEST(RpcMemoryGuard, ShutsDownTheConnectionsThatAccountForTheGrowth) {
  const std::vector<Case> cases = {
      {"one connection's unfinished head",
       {{100, {10, 10}}, {106, {6000, 20}}, {120, {20000, 30}}, {140, {40000, 40}}},
       {true, false},
       10},
      {"growth below the acting point",
       {{100, {10, 10}}, {106, {6000, 20}}, {125, {25000, 30}}},
       {false, false},
       0},
      {"traffic without growth",
       {{100, {10, 10}}, {101, {500000, 900000}}, {101, {900000, 2000000}}},
       {false, false},
       0},
      {"the engine's own growth, then a flood measured from the new resting point",
       {{100, {0, 0, 0}},
        {110, {0, 0, 0}},
        {150, {100, 100, 0}},
        {150, {100, 100, 0}, 61s},
        {152, {100, 100, 0}},
        {160, {100, 100, 8000}},
        {190, {100, 100, 40000}}},
       {false, false, true},
       10},
      {"an upload once the engine's own growth has stopped",
       {{100, {0, 0}}, {110, {0, 0}}, {150, {0, 0}}, {150, {0, 0}, 3s}, {150, {20000, 0}}, {151, {45000, 0}},
        {151, {80000, 0}}},
       {false, false},
       0},
      {"a busy client's small calls while the engine's own work takes the memory up",
       {{100, {0}}, {110, {0}}, {140, {0}}, {140, {0}, 3s}, {141, {300}}, {142, {600}}, {143, {900}}, {144, {1200}}},
       {false},
       0},
      {"many connections, largest first until an eighth of the rise",
       {{100, {0, 0, 0, 0, 0}}, {106, {10, 10, 10, 10, 10}},
        {140, {3000, 2500, 2000, 30, 600}}},
       {true, true, false, false, false},
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point() + 1h;
    std::map<int, RpcConnectionTable::Activity> activity;
    RpcConnectionTable table({}, [&] { return now; },
                             [&](int fd) -> std::optional<RpcConnectionTable::Activity> { return activity.at(fd); });
    std::vector<int> ends;
    std::vector<int> peers;
    for (std::size_t i = 0; i < c.shut.size(); ++i) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      ends.push_back(pair[0]);
      peers.push_back(pair[1]);
      activity[pair[0]] = {};
      ASSERT_TRUE(RpcConnectionTable::Admitted(table.Admit(pair[0], "192.0.2." + std::to_string(i + 1))));
    }
    std::size_t resident = 0;
    int trims = 0;
    RpcMemoryGuard guard(
        table, {}, [&]() -> std::optional<std::size_t> { return resident; }, [&] { ++trims; }, [&] { return now; });
    for (const Look& look : c.looks) {
      now += look.later;
      resident = look.resident_mib * kMiB;
      for (std::size_t i = 0; i < look.received_kib.size(); ++i)
        activity[ends[i]].bytes_received = look.received_kib[i] << 10;
      guard.Look();
    }
    for (int i = 0; i < 12; ++i) guard.Look();
    for (std::size_t i = 0; i < ends.size(); ++i) {
      char byte = 0;
      EXPECT_EQ(::recv(peers[i], &byte, 1, MSG_DONTWAIT) == 0, c.shut[i]) << "connection " << i;
      ::close(ends[i]);
      ::close(peers[i]);
    }
    EXPECT_GE(trims, c.trims_at_least);
    if (c.trims_at_least == 0) {
      EXPECT_EQ(trims, 0);
    }
  }
}

}  // namespace
