// The connection table's address slots: each address with open connections
// holds one slot for all of them, a slot comes free once its address's last
// connection is gone (seen at once when its descriptor number is taken again,
// else in a sweep), and beyond the slots connections get none. A full table
// lets a connection of its heaviest address give way to the newcomer. A
// connection the engine keeps sending on is not idle.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "RpcServer/listener/RpcConnectionTable.h"
#include "support/FreePort.h"

namespace {

using namespace std::chrono_literals;

// One end of a fresh socket pair stands for an accepted connection.
class Sockets {
 public:
  ~Sockets() {
    for (int fd : open_) ::close(fd);
  }
  int Open() {
    int pair[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    open_.push_back(pair[0]);
    open_.push_back(pair[1]);
    peer_[pair[0]] = pair[1];
    return pair[0];
  }
  // Whether the end of fd was shut down (its peer reads the end).
  bool WasShutDown(int fd) {
    char byte = 0;
    return ::recv(peer_.at(fd), &byte, 1, MSG_DONTWAIT) == 0;
  }
  void Close(int fd) {
    ::close(fd);
    std::erase(open_, fd);
  }

 private:
  std::vector<int> open_;
  std::map<int, int> peer_;
};

TEST(RpcConnectionTable, AddressesHoldOneSlotWhileTheyHaveConnections) {
  auto now = std::chrono::steady_clock::time_point() + 1h;
  RpcConnectionTable::Caps caps;
  caps.address_slots = 2;
  RpcConnectionTable table(caps, [&] { return now; });
  Sockets sockets;
  struct Step {
    std::string address;
    int slot;  // expected
  };
  int a1 = 0, a2 = 0, b = 0;
  const std::vector<Step> first = {{"192.0.2.1", 0}, {"192.0.2.1", 0}, {"192.0.2.2", 1}, {"192.0.2.3", -1}};
  std::vector<int> fds;
  for (const Step& step : first) {
    int slot = 7;
    const int fd = sockets.Open();
    fds.push_back(fd);
    ASSERT_EQ(table.Admit(fd, step.address, &slot), RpcConnectionTable::Verdict::kAdmitted) << step.address;
    EXPECT_EQ(slot, step.slot) << step.address;
  }
  a1 = fds[0];
  a2 = fds[1];
  b = fds[2];
  EXPECT_EQ(table.SlotAddress(0), "192.0.2.1");
  EXPECT_EQ(table.SlotAddress(1), "192.0.2.2");
  EXPECT_EQ(table.SlotAddress(2), "");
  EXPECT_EQ(table.SlotAddress(-1), "");

  // One of two connections closing frees nothing; the last one, once a sweep
  // sees it, frees the slot for the next address.
  sockets.Close(a1);
  sockets.Close(a2);
  int slot = 7;
  now += caps.sweep_interval;
  ASSERT_EQ(table.Admit(sockets.Open(), "192.0.2.4", &slot), RpcConnectionTable::Verdict::kAdmitted);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(table.SlotAddress(0), "192.0.2.4");

  // A descriptor number taken again ends its old connection at once, sweep or not.
  sockets.Close(b);
  const int reused = sockets.Open();
  ASSERT_EQ(reused, b) << "the lowest free descriptor number comes back";
  ASSERT_EQ(table.Admit(reused, "192.0.2.5", &slot), RpcConnectionTable::Verdict::kAdmitted);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(table.SlotAddress(1), "192.0.2.5");
}

// With the table full, the address holding the most connections (the
// newcomer's own on a tie) gives way: its connection that never sent a byte
// and waited longest, else the one that received last longest ago. The
// per-address cap still refuses, and a connection closed unseen makes room
// without shutting any down.
TEST(RpcConnectionTable, AFullTableLetsTheHeaviestAddressesIdlestConnectionGiveWay) {
  struct Held {
    std::string address;
    std::uint64_t bytes;
    int since_active_ms;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;  // admitted in this order, a second apart
    std::string newcomer;
    RpcConnectionTable::Verdict verdict;
    int gives_way;  // index into held, -1 none
    int closed_before = -1;  // index into held closed unseen before the newcomer
  };
  using V = RpcConnectionTable::Verdict;
  const std::vector<Case> cases = {
      {"the silent one waiting longest",
       {{"192.0.2.1", 900, 5}, {"192.0.2.1", 0, 0}, {"192.0.2.1", 0, 0}, {"192.0.2.2", 0, 0}},
       "198.51.100.1", V::kReplacedIdle, 1},
      {"none silent: the one idle longest",
       {{"192.0.2.1", 900, 5}, {"192.0.2.1", 900, 700}, {"192.0.2.1", 900, 50}, {"192.0.2.2", 9, 90000}},
       "198.51.100.1", V::kReplacedIdle, 1},
      {"a tie with the newcomer's address: its own",
       {{"192.0.2.1", 0, 0}, {"192.0.2.1", 0, 0}, {"192.0.2.2", 5, 50}, {"192.0.2.2", 5, 100}},
       "192.0.2.2", V::kReplacedIdle, 3},
      {"the address at its cap is refused",
       {{"192.0.2.1", 0, 0}, {"192.0.2.1", 0, 0}, {"192.0.2.1", 0, 0}, {"192.0.2.2", 0, 0}},
       "192.0.2.1", V::kAddressFull, -1},
      {"one closed unseen makes room",
       {{"192.0.2.1", 0, 0}, {"192.0.2.1", 0, 0}, {"192.0.2.1", 0, 0}, {"192.0.2.2", 0, 0}},
       "198.51.100.1", V::kAdmitted, -1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point() + 1h;
    std::map<int, RpcConnectionTable::Activity> activity;
    RpcConnectionTable::Caps caps;
    caps.total = 4;
    caps.per_address = 3;
    // No sweep finds the closed one: only the give-way does.
    caps.sweep_interval = 24h;
    RpcConnectionTable table(caps, [&] { return now; },
                             [&](int fd) -> std::optional<RpcConnectionTable::Activity> {
                               const auto found = activity.find(fd);
                               if (found == activity.end()) return std::nullopt;
                               return found->second;
                             });
    Sockets sockets;
    std::vector<int> fds;
    for (const Held& held : c.held) {
      const int fd = sockets.Open();
      fds.push_back(fd);
      activity[fd] = {held.bytes, std::chrono::milliseconds(held.since_active_ms)};
      ASSERT_EQ(table.Admit(fd, held.address), V::kAdmitted);
      now += 1s;
    }
    if (c.closed_before >= 0) sockets.Close(fds[static_cast<std::size_t>(c.closed_before)]);
    // A descriptor number no closed one had.
    std::vector<int> spare{sockets.Open(), sockets.Open()};
    EXPECT_EQ(table.Admit(spare.back(), c.newcomer), c.verdict);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (static_cast<int>(i) == c.closed_before) continue;
      EXPECT_EQ(sockets.WasShutDown(fds[i]), static_cast<int>(i) == c.gives_way) << "connection " << i;
    }
    EXPECT_EQ(table.size(), 4u);
  }
}

// The kernel's accounting of a loopback TCP connection whose accepted end
// only sends (a server stream): its client has written nothing since it
// connected, yet the connection counts as active, as it carried data a
// moment ago.
TEST(RpcConnectionTable, AConnectionThatOnlySendsIsNotIdle) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(orvex::testing::FreePort()));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // As on the server's own connections: each byte leaves when it is sent, so
  // the kernel's last-sent time is this thread's.
  const int no_delay = 1;
  ASSERT_EQ(::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay), 0);
  const char byte = 'x';
  const auto quiet_since = std::chrono::steady_clock::now();
  auto last_sent = quiet_since;
  while (std::chrono::steady_clock::now() - quiet_since < 400ms) {
    ASSERT_EQ(::send(accepted, &byte, 1, 0), 1);
    last_sent = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20ms);
  }
  const auto activity = RpcConnectionTable::TcpActivity(accepted);
  const auto since_sent = std::chrono::steady_clock::now() - last_sent;
  ASSERT_TRUE(activity.has_value());
  EXPECT_EQ(activity->bytes_received, 0u);
  // The kernel counts in whole ticks of its clock (as coarse as 10 ms); a
  // late wake-up of this thread lengthens both figures alike. Counted from
  // the connection's start instead, it would be 400 ms.
  EXPECT_LE(activity->since_active, since_sent + 10ms) << "a connection sending every 20 ms counted as idle";
  for (const int fd : {accepted, client, listener}) ::close(fd);
}

}  // namespace
