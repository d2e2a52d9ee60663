#pragma once

// The check that keeps a receive socket's multicast groups joined on the
// interfaces they were named on. The host drops a group's membership with the
// device it was joined on: an interface removed and made again (a VLAN, a USB
// or virtual interface) comes back without it, and the group's datagrams no
// longer arrive. Every group joined on a named interface is checked: while its
// interface is gone the group is not joined (and says why), and once an
// interface of that name or address is there again the group is joined on it
// again. Shared by every receiver that joins groups on a named interface.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orvex {

// How often the groups joined on a named interface are checked against the
// interfaces the host has now.
inline constexpr std::chrono::milliseconds kMembershipCheckInterval{1000};

// The index of the device a membership of the interface (a name or an
// address) goes to; 0 for the system's choice (empty, 0.0.0.0) or an
// interface the host does not have.
unsigned MulticastMembershipIndex(const std::string& interface);

// What a receiver keeps of one group joined on one interface.
struct KeptMembership {
  bool joined = false;
  // The index of the device the group was joined on; 0 when the system chose
  // it or the join was refused. Only a record with an index is checked.
  unsigned index = 0;
  std::string error;  // why it is not joined
};

// Checks the group against the interfaces the host has now, on the socket (of
// the group's family) that joined it: lets the membership go with a device
// that went, or joins it again on the interface that is back. The
// interface is the text the group was joined with (an IPv4 address for an
// IPv4 group). True when the record changed; `log` begins its log lines.
bool CheckMulticastMembership(int socket, const std::string& group, const std::string& interface,
                              KeptMembership& record, std::string_view log);

// Runs a check every interval on a thread of its own, from Start until Stop
// (or its end). Never a receive thread: the check reads the host's interfaces.
class MembershipCheckThread {
 public:
  MembershipCheckThread() = default;
  ~MembershipCheckThread() { Stop(); }
  MembershipCheckThread(const MembershipCheckThread&) = delete;
  MembershipCheckThread& operator=(const MembershipCheckThread&) = delete;

  // Starts the thread when it is not running.
  void Start(std::function<void()> check, std::chrono::milliseconds interval = kMembershipCheckInterval);
  // Stops and joins the thread; never call it while holding a lock the check takes.
  void Stop();

 private:
  struct Run {
    bool stop = false;  // under mutex_
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<Run> run_;  // under mutex_
  std::thread thread_;        // under mutex_
};

}  // namespace orvex
