// The engine's NMOS node in namespace a, the test's own DNS-SD peer
// (mdns_peer.py) and a pool of two registries sharing one store
// (registry_stub.py) in namespace b: the node registers with the better
// registry, withdraws its "_nmos-node._tcp" advertisement while registered and
// answers no query for it; when that registry stops taking connections the
// node heartbeats the other one of the pool and registers nothing there.
// Without a registry the node advertises itself with its TXT records and
// answers one-shot queries. A registry told of far into a long message is
// found. A host off the link is neither answered nor heard, and one host's
// flood of queries leaves the others their replies.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nmos/NmosProcessSupport.h"
#include "nmos/NmosRegistryPeers.h"
#include "nmos/RegistryLog.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace nmos_dns_sd_process_test {

using nmos_testing::DnsSdPeer;
using nmos_testing::RegistryPool;
using orvex::testing::ChildProcess;
using orvex::testing::FreePort;
using orvex::testing::NmosSettings;
using orvex::testing::PythonClient;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

std::string NodeSettings(int port) {
  return "mdns_service_name = Orvex Pool Node\nmdns_host_name = orvexpool.local\n" +
         NmosSettings(NetworkNamespacePair::kA1, port, FreePort());
}

TEST(NmosDnsSdProcess, ARegisteredNodeIsSilentAndMovesWithinItsPoolByHeartbeat) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  RegistryPool pool(ns);
  ASSERT_TRUE(pool.listening());
  DnsSdPeer peer(ns, pool.Advertised());
  ASSERT_TRUE(peer.ready());
  RunningEngine engine(NodeSettings(FreePort()), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(WaitUntil([&] { return pool.Count(pool.first(), "POST", "/health/nodes/") > 0; }, 20s)) << engine.Log();

  // Registered: no advertisement stays, and queries go unanswered. A node
  // that advertised before it heard of the registries withdraws it with a
  // goodbye; one that heard of them first (the answer to its first query can
  // come before that round's advertisement leaves) never advertised.
  ASSERT_TRUE(WaitUntil([&] { return peer.HeardGoodbye() || peer.Advertised().empty(); }, 5s)) << engine.Log();
  const std::size_t advertised = peer.Advertised().size();
  const auto silent = peer.Query(3);
  EXPECT_EQ(silent.value("answered", -1), 0) << silent.dump();
  EXPECT_EQ(peer.Advertised().size(), advertised) << "no advertisement while registered";

  // The better registry takes no more connections: its pool partner is
  // heartbeated and, knowing the node, is not registered with.
  pool.RefuseConnections(pool.first());
  ASSERT_TRUE(WaitUntil([&] { return pool.Count(pool.second(), "POST", "/health/nodes/") >= 2; }, 30s)) << engine.Log();
  EXPECT_EQ(pool.Count(pool.second(), "POST", "/resource"), 0u) << engine.Log();
  EXPECT_EQ(pool.Count(pool.first(), "DELETE", "/resource") + pool.Count(pool.second(), "DELETE", "/resource"), 0u);
  EXPECT_EQ(engine.CountInLog("deleting and registering again"), 0u);
  EXPECT_EQ(engine.CountInLog("NMOS registration carried over to http://" + std::string(NetworkNamespacePair::kB) +
                              ":" + std::to_string(pool.second())),
            1u)
      << engine.Log();
  for (const int port : {pool.first(), pool.second()})
    for (const auto& beat : pool.RequestsTo(port)) {
      if (beat["path"].get<std::string>().find("/health/nodes/") == std::string::npos) continue;
      EXPECT_TRUE(beat["content_type"].is_null()) << beat.dump();
      EXPECT_EQ(beat["content_length"], "0") << beat.dump();
    }
  EXPECT_EQ(peer.Advertised().size(), advertised) << "still registered, still silent";
  EXPECT_EQ(engine.Stop(), 0);
}

// An mDNS message may be up to 9000 bytes long: a registry whose records come
// after 5000 bytes of another service's in one message is found and
// registered with.
TEST(NmosDnsSdProcess, ARegistryFarIntoALongMessageIsFound) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  RegistryPool pool(ns);
  ASSERT_TRUE(pool.listening());
  DnsSdPeer peer(ns, {"pad=5000", "far:" + std::to_string(pool.first()) + ":10"});
  ASSERT_TRUE(peer.ready());
  RunningEngine engine(NodeSettings(FreePort()), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  EXPECT_TRUE(WaitUntil([&] { return pool.Count(pool.first(), "POST", "/health/nodes/") > 0; }, 20s)) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

TEST(NmosDnsSdProcess, WithoutARegistryTheNodeAdvertisesItselfAndAnswersQueries) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  DnsSdPeer peer(ns, {});
  ASSERT_TRUE(peer.ready());
  const int port = FreePort();
  RunningEngine engine(NodeSettings(port), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(WaitUntil([&] { return !peer.Advertised().empty(); }, 5s)) << engine.Log();
  const std::vector<std::string> expected = {"api_ver=v1.3", "api_proto=http", "api_auth=false", "ver_slf=0",
                                             "ver_src=0",    "ver_flw=0",      "ver_dvc=0",      "ver_snd=0",
                                             "ver_rcv=0"};
  EXPECT_EQ(peer.Advertised().front()["txt"].get<std::vector<std::string>>(), expected);

  const auto answers = peer.Query(3);
  EXPECT_EQ(answers.value("answered", -1), 3) << answers.dump();
  EXPECT_TRUE(answers.value("echoed", false)) << answers.dump();
  EXPECT_EQ(answers["txt"].get<std::vector<std::string>>(), expected) << answers.dump();
  for (const auto& ttl : answers["ttls"]) EXPECT_LE(ttl.get<int>(), 10) << "legacy unicast TTL";
  for (const auto& klass : answers["classes"]) EXPECT_EQ(klass.get<int>(), 1) << "no cache-flush bit in legacy replies";

  // A sender and a receiver appear: their counters move and are announced.
  const auto added = PythonClient::Run("nmos/nmos_engine_client.py",
                                       {"streams", engine.data().file("grpc.sock"), std::to_string(port),
                                        std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM))},
                                       60s, ns.NameA());
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  const auto moved = [&] {
    const auto txt = peer.Advertised().back()["txt"].get<std::vector<std::string>>();
    return std::find(txt.begin(), txt.end(), "ver_snd=0") == txt.end() &&
           std::find(txt.begin(), txt.end(), "ver_rcv=0") == txt.end() &&
           std::find(txt.begin(), txt.end(), "ver_slf=0") != txt.end();
  };
  EXPECT_TRUE(WaitUntil(moved, 5s)) << peer.Advertised().back().dump();
  EXPECT_EQ(engine.Stop(), 0);
  // Its goodbye withdraws the node's service, not its host's address, which
  // the host keeps (and the engine's own responder announces under the same
  // name): every cache on the link dropped it at each change to registered
  // mode.
  ASSERT_TRUE(WaitUntil([&] { return peer.HeardGoodbye(); }, 3s)) << engine.FinalLog();
  EXPECT_FALSE(peer.HeardAddressGoodbye());
}

// A host off the link (an address in no subnet of the node's interface,
// routed back over the same veth) is someone else's probe of this host (RFC
// 6762 11): its query goes unanswered and the registry it tells of is not
// taken, where the same from an address on the link are. Each is judged by
// the on-link one sent after it: the node reads both from one socket in order.
TEST(NmosDnsSdProcess, AHostOffTheLinkIsNeitherAnsweredNorHeard) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  constexpr const char* kOffLink = "192.0.2.7";
  for (const std::string& command :
       {"ip -n " + ns.NameB() + " addr add " + kOffLink + "/32 dev " + NetworkNamespacePair::kLinkB,
        "ip -n " + ns.NameA() + " route add 192.0.2.0/24 dev " + NetworkNamespacePair::kLinkA})
    ASSERT_EQ(RunShellCommand(command + " 2>&1").code, 0) << command;
  const int port = FreePort();
  RunningEngine engine(NodeSettings(port), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS node not registered; advertising", 30s)) << engine.Log();

  DnsSdPeer quiet(ns, {});
  ASSERT_TRUE(quiet.ready());
  const auto answers = quiet.QueryFrom(kOffLink, NetworkNamespacePair::kB);
  EXPECT_EQ(answers.value("on", false), true) << answers.dump();
  EXPECT_EQ(answers.value("off", true), false) << answers.dump();

  const int off_port = FreePort();
  DnsSdPeer off(ns, {"far:" + std::to_string(off_port) + ":10"}, kOffLink);
  ASSERT_TRUE(off.ready());
  DnsSdPeer on(ns, {"near:" + std::to_string(FreePort()) + ":20"});
  ASSERT_TRUE(on.ready());
  ASSERT_TRUE(engine.WaitForLog("NMOS registry discovered via mDNS: http://" + std::string(NetworkNamespacePair::kB)))
      << engine.Log();
  const std::string log = engine.LogThroughMarker();
  EXPECT_EQ(log.find(std::string("http://") + kOffLink), std::string::npos) << log;
}

// One host's flood of one-shot queries takes its own share of the node's
// replies, not everyone's: a query from another host right after it is
// answered (the node had 20 replies a second for all queriers together).
TEST(NmosDnsSdProcess, AFloodOfQueriesFromOneHostLeavesTheOthersTheirReplies) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  constexpr const char* kAsker = "10.231.0.9";
  const std::string command =
      "ip -n " + ns.NameB() + " addr add " + kAsker + "/24 dev " + NetworkNamespacePair::kLinkB + " 2>&1";
  ASSERT_EQ(RunShellCommand(command).code, 0) << command;
  RunningEngine engine(NodeSettings(FreePort()), ns.NameA());
  ASSERT_TRUE(engine.WaitForLog("NMOS node not registered; advertising", 30s)) << engine.Log();
  DnsSdPeer peer(ns, {});
  ASSERT_TRUE(peer.ready());
  const auto answers = peer.FloodThenAsk(NetworkNamespacePair::kB, kAsker, 200);
  EXPECT_EQ(answers.value("asker", false), true) << answers.dump();
  // The flooder's own share: a burst of 8 and four a second.
  EXPECT_GT(answers.value("flooder", 0), 0) << answers.dump();
  EXPECT_LE(answers.value("flooder", 99), 8 + 4 * 4) << answers.dump();
}

// Over HTTPS the node calls the registry by the host name it advertises (the
// SRV target), which the registry's certificate names and the node's TLS
// client checks (trusting only that certificate), and registers itself by
// its own host name, which its certificate names.
TEST(NmosDnsSdProcess, OverHttpsTheNodeRegistersByHostNames) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  TempFolder tls;
  ASSERT_EQ(orvex::testing::MakeHostCertificate(tls.path().string(), "registry", "registry.local"), "");
  ASSERT_EQ(orvex::testing::MakeHostCertificate(tls.path().string(), "node", "orvexpool.local"), "");
  RegistryPool pool(ns, {"--tls", tls.file("registry.crt"), tls.file("registry.key")});
  ASSERT_TRUE(pool.listening());
  DnsSdPeer peer(ns, {"secure:" + std::to_string(pool.first()) + ":10:https"});
  ASSERT_TRUE(peer.ready());
  const int port = FreePort();
  RunningEngine engine(NodeSettings(port) + "nmos_use_tls = true\n[certificates]\ncertificate_file = " +
                           tls.file("node.crt") + "\nprivate_key_file = " + tls.file("node.key") + "\n",
                       "", {"/usr/sbin/ip", "netns", "exec", ns.NameA(), "/usr/bin/env",
                            "SSL_CERT_FILE=" + tls.file("registry.crt")});
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(WaitUntil([&] { return pool.Count(pool.first(), "POST", "/health/nodes/") > 0; }, 20s)) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("NMOS node registered with https://registry.local:" + std::to_string(pool.first())))
      << engine.Log();
  nlohmann::json node;
  for (const auto& r : pool.RequestsTo(pool.first()))
    if (r["method"] == "POST" && r["body"].is_object() && r["body"]["type"] == "node") node = r["body"]["data"];
  ASSERT_TRUE(node.is_object());
  EXPECT_EQ(node["hostname"], "orvexpool.local");
  EXPECT_EQ(node["href"], "https://orvexpool.local:" + std::to_string(port) + "/");
  EXPECT_EQ(node["api"]["endpoints"][0]["host"], "orvexpool.local");
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace nmos_dns_sd_process_test
