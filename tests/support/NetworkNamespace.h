#pragma once

// Network namespaces for multicast and several-host tests: two namespaces "a"
// and "b" joined by a veth pair, with IPv4 and IPv6 addresses, removed again at
// the end. A thread enters a namespace with Enter(); sockets keep the namespace
// they were opened in. Needs root and iproute2; Available() says why not.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

class NetworkNamespacePair {
 public:
  // Addresses on side a (two, for two senders) and side b.
  static constexpr const char* kA1 = "10.231.0.1";
  static constexpr const char* kA2 = "10.231.0.3";
  static constexpr const char* kB = "10.231.0.2";
  static constexpr const char* kA1v6 = "fd31::1";
  static constexpr const char* kA2v6 = "fd31::3";
  static constexpr const char* kBv6 = "fd31::2";
  static constexpr const char* kLinkA = "orvA";
  static constexpr const char* kLinkB = "orvB";
  // A second network between the two, for AddSecondNetwork.
  static constexpr const char* kSecondA = "10.232.0.1";
  static constexpr const char* kSecondB = "10.232.0.2";

  NetworkNamespacePair() {
    const std::string id = std::to_string(getpid());
    a_ = "orvex-a-" + id;
    b_ = "orvex-b-" + id;
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (geteuid() != 0) {
      why_ = "needs root to create network namespaces";
      return;
    }
    const std::vector<std::string> commands = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip netns exec " + a_ + " sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0",
        "ip netns exec " + b_ + " sysctl -qw net.ipv6.conf.default.accept_dad=0 net.ipv6.conf.all.accept_dad=0",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
    };
    for (const std::string& command : commands) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        why_ = "could not set up network namespaces (failed: " + command + ")";
        return;
      }
    }
    ok_ = MakeLink(why_);
  }

  ~NetworkNamespacePair() {
    Leave();
    if (original_ >= 0) close(original_);
    (void)std::system(("ip netns del " + a_ + " >/dev/null 2>&1").c_str());
    (void)std::system(("ip netns del " + b_ + " >/dev/null 2>&1").c_str());
  }

  bool Available() const { return ok_; }
  const std::string& WhyNot() const { return why_; }
  // The namespaces' names, for "ip -n" commands of a test.
  const std::string& NameA() const { return a_; }
  const std::string& NameB() const { return b_; }

  // A second veth pair between the namespaces (kSecondA on a, kSecondB on b):
  // one host on two networks.
  bool AddSecondNetwork() {
    for (const std::string& command :
         {"ip link add orvC netns " + a_ + " type veth peer name orvD netns " + b_,
          "ip -n " + a_ + " addr add " + kSecondA + "/24 dev orvC", "ip -n " + b_ + " addr add " + kSecondB + "/24 dev orvD",
          "ip -n " + a_ + " link set orvC up", "ip -n " + b_ + " link set orvD up"}) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return false;
    }
    return true;
  }

  // The veth pair removed (both ends go, with every membership on them) and
  // made again as at the start, its addresses included: an interface that was
  // removed and made again.
  bool RemoveLink() {
    return std::system(("ip -n " + a_ + " link del " + kLinkA + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool RemakeLink() {
    std::string why;
    return MakeLink(why);
  }

  // Moves the calling thread into namespace a or b.
  bool EnterA() { return Enter(a_); }
  bool EnterB() { return Enter(b_); }
  // Back to the namespace the test started in.
  void Leave() {
    if (original_ >= 0) (void)setns(original_, CLONE_NEWNET);
  }

 private:
  // The veth pair with its addresses, up and ready; why not otherwise.
  bool MakeLink(std::string& why) {
    const std::vector<std::string> commands = {
        "ip link add " + std::string(kLinkA) + " netns " + a_ + " type veth peer name " + kLinkB + " netns " + b_,
        "ip -n " + a_ + " addr add " + kA1 + "/24 dev " + kLinkA,
        "ip -n " + a_ + " addr add " + kA2 + "/24 dev " + kLinkA,
        "ip -n " + b_ + " addr add " + kB + "/24 dev " + kLinkB,
        "ip -n " + a_ + " addr add " + kA1v6 + "/64 dev " + kLinkA + " nodad",
        "ip -n " + a_ + " addr add " + kA2v6 + "/64 dev " + kLinkA + " nodad",
        "ip -n " + b_ + " addr add " + kBv6 + "/64 dev " + kLinkB + " nodad",
        "ip -n " + a_ + " link set " + kLinkA + " up",
        "ip -n " + b_ + " link set " + kLinkB + " up",
    };
    for (const std::string& command : commands) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        why = "could not set up network namespaces (failed: " + command + ")";
        return false;
      }
    }
    // The veth ends come up asynchronously; IPv6 uses a link only once its
    // link-local address is no longer tentative.
    const std::string ready =
        "ip -n " + a_ + " link show " + kLinkA + " | grep -q 'state UP' && ip -n " + b_ + " link show " + kLinkB +
        " | grep -q 'state UP' && ip -n " + a_ + " -6 addr show dev " + kLinkA +
        " scope link | grep -q inet6 && ip -n " + b_ + " -6 addr show dev " + kLinkB +
        " scope link | grep -q inet6 && ! ip -n " + a_ + " -6 addr | grep -q tentative && ! ip -n " + b_ +
        " -6 addr | grep -q tentative";
    for (int attempt = 0; attempt < 300; ++attempt) {
      if (std::system(("(" + ready + ") >/dev/null 2>&1").c_str()) == 0) return true;
      usleep(10000);
    }
    why = "the veth pair between the test namespaces did not come up";
    return false;
  }

  bool Enter(const std::string& name) {
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }

  std::string a_;
  std::string b_;
  std::string why_;
  int original_ = -1;
  bool ok_ = false;
};
