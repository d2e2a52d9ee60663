#pragma once

// A network namespace with no interface but loopback (up): a machine with no
// network, such as a demo laptop off every network. Named after the test
// program's process and a tag of the case's own, removed again at the end.
// Needs root and iproute2; Available() says why not.

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvex::testing {

class LoopbackOnlyNamespace {
 public:
  explicit LoopbackOnlyNamespace(const std::string& tag) : name_("orvex-lo-" + tag + "-" + std::to_string(getpid())) {
    if (geteuid() != 0) {
      why_ = "needs root to create a network namespace";
      return;
    }
    for (const std::string& command : {"ip netns add " + name_, "ip -n " + name_ + " link set lo up"}) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        why_ = "could not set up the network namespace (failed: " + command + ")";
        return;
      }
    }
    ok_ = true;
  }
  ~LoopbackOnlyNamespace() { (void)std::system(("ip netns del " + name_ + " >/dev/null 2>&1").c_str()); }
  LoopbackOnlyNamespace(const LoopbackOnlyNamespace&) = delete;
  LoopbackOnlyNamespace& operator=(const LoopbackOnlyNamespace&) = delete;

  bool Available() const { return ok_; }
  const std::string& WhyNot() const { return why_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::string why_;
  bool ok_ = false;
};

}  // namespace orvex::testing
