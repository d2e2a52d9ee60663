// The engine's NMOS node and avahi-daemon in two network namespaces: the
// registries that avahi-publish advertises in namespace b (registry_stub.py
// behind each) are found, ranked by their pri and dropped when withdrawn,
// the node registers with the best one and removes its resources at stop;
// avahi-browse resolves the node's own "_nmos-node._tcp" with its TXT while
// no registry is known, and no longer once the node is registered. A
// registry heard ends peer-to-peer mode before the node's first POST (its
// goodbye is logged first, and browses soon find the node no more), and when
// the last registry is withdrawn the node advertises itself again; a node
// that stops is withdrawn too.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "nmos/RegistryLog.h"
#include "support/AvahiPeer.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace nmos_avahi_process_test {

using orvex::testing::AvahiPeer;
using orvex::testing::ChildProcess;
using orvex::testing::FreePort;
using orvex::testing::RunningEngine;
using orvex::testing::TempFolder;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

// A registry stub in namespace b, advertised there by avahi-publish.
class AdvertisedRegistry {
 public:
  AdvertisedRegistry(const NetworkNamespacePair& ns, const AvahiPeer& avahi, const std::string& name, int pri)
      : port_(FreePort()) {
    stub_ = std::make_unique<ChildProcess>(
        "/usr/sbin/ip", std::vector<std::string>{"netns", "exec", ns.NameB(), "/usr/bin/python3",
                                                 std::string(ORVEX_TESTS_DIR) + "/nmos/registry_stub.py",
                                                 NetworkNamespacePair::kB, std::to_string(port_), folder_.file("log")});
    stub_->WaitForStdout("listening", 10s);
    publish_ = avahi.StartClient("avahi-publish", {"-s", name, "_nmos-register._tcp", std::to_string(port_),
                                                   "api_ver=v1.2,v1.3", "api_proto=http", "api_auth=false",
                                                   "pri=" + std::to_string(pri)});
  }
  void Withdraw() {
    publish_->Signal(SIGTERM);
    publish_->Wait(10s);
  }
  std::size_t Count(const std::string& method, const std::string& fragment) const {
    return nmos_testing::CountRequests(nmos_testing::ReadRegistryLog(folder_.file("log")), method, fragment);
  }
  bool Has(const std::string& method, const std::string& fragment) const { return Count(method, fragment) > 0; }
  std::string Url() const { return std::string("http://") + NetworkNamespacePair::kB + ":" + std::to_string(port_); }

 private:
  TempFolder folder_;
  int port_;
  std::unique_ptr<ChildProcess> stub_;
  std::unique_ptr<ChildProcess> publish_;
};

std::string MissingTools() {
  return AvahiPeer::Missing(
      {AvahiPeer::kAvahiDaemon, AvahiPeer::kDbusDaemon, "/usr/bin/avahi-browse", "/usr/bin/avahi-publish"});
}

// The engine's NMOS node on address a1 of the pair, advertised by that name.
std::string NodeSettings(const std::string& service_name, const std::string& host_name, int port) {
  return std::string("audio_interface_address = ") + NetworkNamespacePair::kA1 + "\nmdns_service_name = " +
         service_name + "\nmdns_host_name = " + host_name + "\n[nmos]\nnmos_enabled = true\nnmos_port = " +
         std::to_string(port) + "\nnmos_events_port = " + std::to_string(FreePort()) + "\n";
}

TEST(NmosAvahiProcess, RegistriesAreFoundRankedAndDroppedAndTheNodeIsBrowsable) {
  if (const std::string missing = MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  AvahiPeer avahi(ns);
  ASSERT_TRUE(avahi.started()) << avahi.err();
  const int port = FreePort();
  RunningEngine engine(NodeSettings("Orvex Nmos Node", "orvexnmos.local", port), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  // No registry yet: the node advertises itself (peer-to-peer).
  const std::string node_record = "Orvex\\032Nmos\\032Node;_nmos-node._tcp;local;orvexnmos.local;" +
                                  std::string(NetworkNamespacePair::kA1) + ";" + std::to_string(port) + ";";
  std::string browse;
  ASSERT_TRUE(WaitUntil([&] {
    browse = avahi.RunClient("avahi-browse", {"-r", "-p", "-t", "_nmos-node._tcp"});
    return browse.find(node_record) != std::string::npos;
  }, 10s)) << browse;
  for (const char* txt : {"\"api_ver=v1.3\"", "\"api_proto=http\"", "\"api_auth=false\"", "\"ver_snd=0\""})
    EXPECT_NE(browse.find(txt), std::string::npos) << txt << " in " << browse;
  // A browser of every type on the link finds the node under its type.
  const std::string every = avahi.RunClient("avahi-browse", {"-a", "-p", "-t"});
  EXPECT_NE(every.find(std::string(";IPv4;Orvex\\032Nmos\\032Node;_nmos-node._tcp;local")), std::string::npos)
      << every;

  AdvertisedRegistry worse(ns, avahi, "registry-a", 20);
  AdvertisedRegistry better(ns, avahi, "registry-b", 10);
  // Both are found (in whatever order avahi answers); the lower pri is the one used.
  ASSERT_TRUE(WaitUntil([&] { return better.Has("POST", "/health/nodes/") && engine.Log().find("(pri 20)") != std::string::npos; },
                        20s))
      << engine.Log();
  const std::string log = engine.LogThroughMarker();
  const std::size_t last_choice = log.rfind("NMOS registry set to ");
  ASSERT_NE(last_choice, std::string::npos) << log;
  EXPECT_EQ(log.compare(last_choice + 21, better.Url().size(), better.Url()), 0) << log.substr(last_choice, 80);

  // Registered: the advertisement is withdrawn (its goodbye empties avahi's cache).
  EXPECT_TRUE(WaitUntil([&] {
    browse = avahi.RunClient("avahi-browse", {"-r", "-p", "-t", "_nmos-node._tcp"});
    return browse.find(node_record) == std::string::npos;
  }, 10s)) << browse;

  const std::size_t beats = worse.Count("POST", "/health/nodes/");
  better.Withdraw();
  ASSERT_TRUE(WaitUntil([&] { return worse.Count("POST", "/health/nodes/") > beats; }, 20s)) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
  EXPECT_TRUE(worse.Has("DELETE", "/resource/nodes/")) << engine.FinalLog();
}

TEST(NmosAvahiProcess, RegisteredModeStopsTheNodeAdvertisementBeforeRegisteringAndPeerToPeerResumesIt) {
  if (const std::string missing = MissingTools(); !missing.empty()) GTEST_SKIP() << missing;
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  AvahiPeer avahi(ns);
  ASSERT_TRUE(avahi.started()) << avahi.err();
  const int port = FreePort();
  RunningEngine engine(NodeSettings("Orvex Mode Node", "orvexmode.local", port), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  const std::string node_record = "Orvex\\032Mode\\032Node;_nmos-node._tcp;local;orvexmode.local;" +
                                  std::string(NetworkNamespacePair::kA1) + ";" + std::to_string(port) + ";";
  const auto browsable = [&] {
    return avahi.RunClient("avahi-browse", {"-r", "-p", "-t", "_nmos-node._tcp"}).find(node_record) != std::string::npos;
  };
  ASSERT_TRUE(WaitUntil(browsable, 10s)) << "peer-to-peer mode at start";

  for (int round = 0; round < 2; ++round) {
    auto registry = std::make_unique<AdvertisedRegistry>(ns, avahi, "registry-" + std::to_string(round), 10);
    // The goodbye goes before the first POST (the log's order); avahi keeps
    // a record for one second after its goodbye (RFC 6762 10.1), then no
    // browse finds the node.
    ASSERT_TRUE(WaitUntil([&] { return registry->Has("POST", "/resource"); }, 20s)) << engine.Log();
    EXPECT_TRUE(WaitUntil([&] { return !browsable(); }, 3s)) << "round " << round << ": still advertised";
    const std::string log = engine.Log();
    const std::size_t withdrawn = log.rfind("NMOS node in registered mode; its mDNS advertisement is withdrawn");
    const std::size_t registered = log.rfind("NMOS node registered with " + registry->Url());
    ASSERT_NE(withdrawn, std::string::npos) << log;
    ASSERT_NE(registered, std::string::npos) << log;
    EXPECT_LT(withdrawn, registered) << log;
    EXPECT_TRUE(WaitUntil([&] { return registry->Has("POST", "/health/nodes/"); }, 10s));
    EXPECT_FALSE(browsable()) << "round " << round << ": registered and still advertised";

    // The registry is withdrawn: back in peer-to-peer mode.
    registry->Withdraw();
    EXPECT_TRUE(WaitUntil(browsable, 15s)) << "round " << round << ": not advertised again\n" << engine.Log();
  }
  // A node that stops says goodbye: no browse finds it a second later, where
  // it was listed for up to the TTL (255 s) after it had gone.
  EXPECT_EQ(engine.Stop(), 0);
  EXPECT_NE(engine.FinalLog().find("NMOS node stopping; its mDNS advertisement is withdrawn"), std::string::npos)
      << engine.FinalLog();
  EXPECT_TRUE(WaitUntil([&] { return !browsable(); }, 3s)) << "still advertised after the node stopped";
}

}  // namespace nmos_avahi_process_test
