// The engine's NMOS node and avahi-daemon in two network namespaces: the
// registries that avahi-publish advertises in namespace b (registry_stub.py
// behind each) are found, ranked by their pri and dropped when withdrawn,
// the node registers with the best one and removes its resources at stop;
// avahi-browse resolves the node's own "_nmos-node._tcp" with its TXT while
// no registry is known, and no longer once the node is registered.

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

TEST(NmosAvahiProcess, RegistriesAreFoundRankedAndDroppedAndTheNodeIsBrowsable) {
  if (const std::string missing = AvahiPeer::Missing({AvahiPeer::kAvahiDaemon, AvahiPeer::kDbusDaemon,
                                                       "/usr/bin/avahi-browse", "/usr/bin/avahi-publish"});
      !missing.empty())
    GTEST_SKIP() << missing;
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  AvahiPeer avahi(ns);
  ASSERT_TRUE(avahi.started()) << avahi.err();
  const int port = FreePort();
  RunningEngine engine(std::string("audio_interface_address = ") + NetworkNamespacePair::kA1 +
                           "\nmdns_service_name = Orvex Nmos Node\nmdns_host_name = orvexnmos.local\n[nmos]\n"
                           "nmos_enabled = true\nnmos_port = " +
                           std::to_string(port) + "\nnmos_events_port = " + std::to_string(FreePort()) + "\n",
                       ns.NameA());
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

}  // namespace nmos_avahi_process_test
