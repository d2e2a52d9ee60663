#pragma once

// Several network namespaces ("hosts") on one Ethernet segment: a hub
// namespace holds a bridge, each host a veth end with the address
// 10.233.0.<10 + i>/24. Cut(i) drops every packet in and out of host i with
// nftables (loopback stays), Heal(i) lets them through again. Everything is
// removed at the end. Needs root, iproute2 and nftables; Available() says why not.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

class NamespaceHub {
 public:
  explicit NamespaceHub(int hosts) {
    const std::string id = std::to_string(getpid());
    hub_ = "orvex-hub-" + id;
    for (int i = 0; i < hosts; ++i) names_.push_back("orvex-h" + std::to_string(i) + "-" + id);
    if (geteuid() != 0) {
      why_ = "needs root to create network namespaces";
      return;
    }
    if (std::system("command -v nft >/dev/null 2>&1") != 0) {
      why_ = "needs nftables (nft) to cut hosts off";
      return;
    }
    std::vector<std::string> commands = {
        "ip netns add " + hub_,
        "ip -n " + hub_ + " link add br0 type bridge",
        "ip -n " + hub_ + " link set br0 up",
    };
    for (int i = 0; i < hosts; ++i) {
      const std::string& ns = names_[static_cast<std::size_t>(i)];
      const std::string port = "p" + std::to_string(i);
      commands.push_back("ip netns add " + ns);
      commands.push_back("ip link add eth0 netns " + ns + " type veth peer name " + port + " netns " + hub_);
      commands.push_back("ip -n " + hub_ + " link set " + port + " master br0");
      commands.push_back("ip -n " + hub_ + " link set " + port + " up");
      commands.push_back("ip -n " + ns + " addr add " + Address(i) + "/24 dev eth0");
      commands.push_back("ip -n " + ns + " link set lo up");
      commands.push_back("ip -n " + ns + " link set eth0 up");
    }
    for (const std::string& command : commands) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        why_ = "could not set up network namespaces (failed: " + command + ")";
        return;
      }
    }
    ok_ = true;
  }

  ~NamespaceHub() {
    for (const std::string& ns : names_) (void)std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
    (void)std::system(("ip netns del " + hub_ + " >/dev/null 2>&1").c_str());
  }

  NamespaceHub(const NamespaceHub&) = delete;
  NamespaceHub& operator=(const NamespaceHub&) = delete;

  bool Available() const { return ok_; }
  const std::string& WhyNot() const { return why_; }
  static std::string Address(int i) { return "10.233.0." + std::to_string(10 + i); }
  const std::string& Name(int i) const { return names_[static_cast<std::size_t>(i)]; }

  // Drops all traffic of host i but its loopback.
  bool Cut(int i) const {
    const std::string nft = "ip netns exec " + Name(i) + " nft ";
    return std::system((nft + "'add table inet cut; add chain inet cut in { type filter hook input priority 0; policy "
                              "drop; }; add chain inet cut out { type filter hook output priority 0; policy drop; }; "
                              "add rule inet cut in iif lo accept; add rule inet cut out oif lo accept' >/dev/null 2>&1")
                           .c_str()) == 0;
  }
  bool Heal(int i) const {
    return std::system(("ip netns exec " + Name(i) + " nft delete table inet cut >/dev/null 2>&1").c_str()) == 0;
  }

  // Moves the calling thread (a child before exec) into host i.
  bool Enter(int i) const {
    const int fd = open(("/var/run/netns/" + Name(i)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }

 private:
  std::string hub_;
  std::vector<std::string> names_;
  std::string why_;
  bool ok_ = false;
};
