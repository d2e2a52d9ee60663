#pragma once

// The registry side of the NMOS registration tests, in namespace b of a
// NetworkNamespacePair: the tests' own DNS-SD peer (mdns_peer.py) advertising
// registries and logging what it hears of the node, and a pool of two
// registries sharing one store (registry_stub.py) whose every request is
// logged and which the test can make forget, refuse or fall silent.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos/RegistryLog.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace nmos_testing {

inline std::vector<std::string> InNamespace(const NetworkNamespacePair& ns, const std::string& script,
                                            std::vector<std::string> args) {
  args.insert(args.begin(),
              {"netns", "exec", ns.NameB(), "/usr/bin/python3", std::string(ORVEX_TESTS_DIR) + "/nmos/" + script});
  return args;
}

// The DNS-SD peer in namespace b, advertising the registries given as
// "name:port:pri", and what it heard of the node.
class DnsSdPeer {
 public:
  // From address (one of namespace b's): the registries' host and the
  // source of what the peer sends.
  DnsSdPeer(const NetworkNamespacePair& ns, std::vector<std::string> registries,
            const std::string& address = NetworkNamespacePair::kB)
      : ns_(ns) {
    using namespace std::chrono_literals;
    std::vector<std::string> args{"respond", address, folder_.file("heard")};
    args.insert(args.end(), registries.begin(), registries.end());
    process_ = std::make_unique<orvex::testing::ChildProcess>("/usr/sbin/ip", InNamespace(ns, "mdns_peer.py", args));
    ready_ = process_->WaitForStdout("ready", 10s);
  }
  bool ready() const { return ready_; }
  // Every message heard about the node, in order.
  std::vector<nlohmann::json> Heard() const { return ReadRegistryLog(folder_.file("heard")); }
  // The node's TXT records of advertisements heard (TTL above 0).
  std::vector<nlohmann::json> Advertised() const {
    std::vector<nlohmann::json> out;
    for (const auto& message : Heard())
      for (const auto& r : message["records"])
        if (r["type"] == 16 && r["ttl"] > 0) out.push_back(r);
    return out;
  }
  bool HeardGoodbye() const {
    for (const auto& message : Heard())
      for (const auto& r : message["records"])
        if (r["type"] == 12 && r["ttl"] == 0) return true;
    return false;
  }
  // An address record with TTL 0 in a message about the node.
  bool HeardAddressGoodbye() const {
    for (const auto& message : Heard())
      for (const auto& r : message["records"])
        if ((r["type"] == 1 || r["type"] == 28) && r["ttl"] == 0) return true;
    return false;
  }
  // COUNT one-shot queries for the node's service from namespace b.
  nlohmann::json Query(int count) const {
    return Run({"query", NetworkNamespacePair::kB, std::to_string(count)});
  }
  // One query from each of two addresses of namespace b: {"off": answered, "on": answered}.
  nlohmann::json QueryFrom(const std::string& off, const std::string& on) const {
    return Run({"query-from", off, on});
  }
  // A flood of one-shot queries from one address of namespace b, then one
  // query from another: {"asker": answered, "flooder": replies}.
  nlohmann::json FloodThenAsk(const std::string& flooder, const std::string& asker, int count) const {
    return Run({"flood-then-ask", flooder, asker, std::to_string(count)});
  }

 private:
  nlohmann::json Run(const std::vector<std::string>& args) const {
    using namespace std::chrono_literals;
    std::string command = "/usr/sbin/ip";
    for (const auto& arg : InNamespace(ns_, "mdns_peer.py", args)) command += " " + orvex::testing::ShellQuoted(arg);
    const auto result = orvex::testing::RunShellCommand(command, 20s);
    const auto answer = nlohmann::json::parse(result.out, nullptr, false);
    return answer.is_object() ? answer : nlohmann::json{{"error", result.out + result.err}};
  }

  const NetworkNamespacePair& ns_;
  orvex::testing::TempFolder folder_;
  std::unique_ptr<orvex::testing::ChildProcess> process_;
  bool ready_ = false;
};

// Two registries of one pool in namespace b, sharing one store.
class RegistryPool {
 public:
  // options: more of registry_stub.py's (--tls CERT KEY, --known-node).
  explicit RegistryPool(const NetworkNamespacePair& ns, const std::vector<std::string>& options = {})
      : ns_(ns), first_(orvex::testing::FreePort()), second_(orvex::testing::FreePort()) {
    using namespace std::chrono_literals;
    std::vector<std::string> args{NetworkNamespacePair::kB, std::to_string(first_), folder_.file("log"), "--pool",
                                  std::to_string(second_)};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<orvex::testing::ChildProcess>("/usr/sbin/ip", InNamespace(ns, "registry_stub.py", args));
    listening_ = process_->WaitForStdout("listening", 10s);
  }
  bool listening() const { return listening_; }
  int first() const { return first_; }
  int second() const { return second_; }
  std::string log() const { return folder_.file("log"); }
  std::vector<nlohmann::json> RequestsTo(int port) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : ReadRegistryLog(folder_.file("log")))
      if (r.value("port", 0) == port) out.push_back(r);
    return out;
  }
  std::size_t Count(int port, const std::string& method, const std::string& fragment) const {
    return CountRequests(RequestsTo(port), method, fragment);
  }
  // The registry's times of the node's heartbeats to that port.
  std::vector<double> BeatTimes(int port) const {
    std::vector<double> out;
    for (const auto& r : RequestsTo(port))
      if (r["method"] == "POST" && r["path"].get<std::string>().find("/health/nodes/") != std::string::npos)
        out.push_back(r["time"].get<double>());
    return out;
  }
  // A control request of registry_stub.py to that port ({"forget": true},
  // {"unavailable": true}, ...).
  void Control(int port, const nlohmann::json& request) const {
    using namespace std::chrono_literals;
    const std::string command =
        "ip netns exec " + ns_.NameB() + " /usr/bin/python3 -c " +
        orvex::testing::ShellQuoted("import sys, urllib.request as u; u.urlopen(u.Request('http://" +
                                    std::string(NetworkNamespacePair::kB) + ":" + std::to_string(port) +
                                    "/control', data=sys.argv[1].encode(), method='POST'))") +
        " " + orvex::testing::ShellQuoted(request.dump());
    orvex::testing::RunShellCommand(command, 10s);
  }
  // That registry keeps its port but takes no further connection.
  void RefuseConnections(int port) const { Control(port, {{"silence", "connect"}}); }
  // The pool as the DNS-SD peer advertises it: the first registry the better.
  std::vector<std::string> Advertised() const {
    return {"pool-a:" + std::to_string(first_) + ":10", "pool-b:" + std::to_string(second_) + ":20"};
  }

 private:
  const NetworkNamespacePair& ns_;
  orvex::testing::TempFolder folder_;
  int first_;
  int second_;
  std::unique_ptr<orvex::testing::ChildProcess> process_;
  bool listening_ = false;
};

}  // namespace nmos_testing
