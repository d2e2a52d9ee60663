// The connection table's address slots: each address with open connections
// holds one slot for all of them, a slot comes free once its address's last
// connection is gone (seen at once when its descriptor number is taken again,
// else in a sweep), and beyond the slots connections get none.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "RpcServer/listener/RpcConnectionTable.h"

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
    return pair[0];
  }
  void Close(int fd) {
    ::close(fd);
    std::erase(open_, fd);
  }

 private:
  std::vector<int> open_;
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

}  // namespace
