// The engine's registration with IS-04 registries of the test's own, judged
// by the node's traffic to them: the engine's NMOS node in namespace a (its
// heartbeat interval shortened to 400 ms), a pool of two registries
// (registry_stub.py) and the DNS-SD peer advertising them in namespace b.
// Heartbeats keep the interval through updates of the resources, failed
// heartbeats and fail-over; a registry that answers the node's first POST
// with 200 sees the node deleted and registered again, at start and when it
// has lost the node later in the run; an activation that parks a sender or
// sends it to no NMOS receiver shows in its IS-04 subscription, in the Node
// API and at the registry; a stream removed has its sender, flow and source
// removed from the registry, while the node stays registered, and a removal
// or a post the registry failed is asked again; a registry advertised under two names
// is tried once a pass of the list; a registry answering with a head without
// end is cut off at the bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <grpcpp/grpcpp.h>

#include "nmos/NmosProcessSupport.h"
#include "nmos/NmosRegistryPeers.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/WaitUntil.h"
#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"

namespace nmos_registration_process_test {

using nmos_testing::DnsSdPeer;
using nmos_testing::RegistryPool;
using orvex::testing::FreePort;
using orvex::testing::NmosSettings;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr int kIntervalMs = 400;
constexpr double kInterval = kIntervalMs / 1000.0;
// What the registry's clock may see of the node's timer: a heartbeat held up
// a little makes the next interval look that much shorter.
constexpr double kSlack = 0.03;

// The engine in namespace a with the short heartbeat interval.
std::unique_ptr<RunningEngine> StartNode(const NetworkNamespacePair& ns, int port) {
  return std::make_unique<RunningEngine>(
      "mdns_service_name = Orvex Registration Node\nmdns_host_name = orvexreg.local\n" +
          NmosSettings(NetworkNamespacePair::kA1, port, FreePort()),
      "",
      std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", ns.NameA(), "/usr/bin/env",
                               "ORVEX_NMOS_HEARTBEAT_INTERVAL_MS=" + std::to_string(kIntervalMs)});
}

std::vector<double> Gaps(const std::vector<double>& times) {
  std::vector<double> out;
  for (std::size_t i = 1; i < times.size(); ++i) out.push_back(times[i] - times[i - 1]);
  return out;
}

std::string Figures(const std::vector<double>& gaps) {
  if (gaps.empty()) return "none";
  const auto [low, high] = std::minmax_element(gaps.begin(), gaps.end());
  return std::to_string(gaps.size()) + " intervals, " + std::to_string(*low) + " s to " + std::to_string(*high) + " s";
}

// The heartbeats to that port while the test's window lasted.
std::vector<double> BeatsBetween(const RegistryPool& pool, int port, double from, double to) {
  std::vector<double> out;
  for (const double t : pool.BeatTimes(port))
    if (t >= from && t <= to) out.push_back(t);
  return out;
}

double LastTime(const RegistryPool& pool, int port) {
  const auto requests = pool.RequestsTo(port);
  return requests.empty() ? 0.0 : requests.back()["time"].get<double>();
}

TEST(NmosRegistrationProcess, HeartbeatsKeepTheIntervalThroughUpdatesFailuresAndFailOver) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  RegistryPool pool(ns);
  ASSERT_TRUE(pool.listening());
  DnsSdPeer peer(ns, pool.Advertised());
  ASSERT_TRUE(peer.ready());
  const int port = FreePort();
  const auto engine = StartNode(ns, port);
  ASSERT_TRUE(engine->WaitForLog("NMOS subsystem started", 30s)) << engine->Log();
  ASSERT_TRUE(WaitUntil([&] { return pool.BeatTimes(pool.first()).size() >= 3; }, 20s)) << engine->Log();

  // Updates: two streams appear, and their sources, flows, senders and
  // receivers are posted between heartbeats, which keep their time.
  const std::size_t posted = pool.Count(pool.first(), "POST", "/resource");
  const auto added = PythonClient::Run("nmos/nmos_engine_client.py",
                                       {"streams", engine->data().file("grpc.sock"), std::to_string(port),
                                        std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM))},
                                       60s, ns.NameA());
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  const std::size_t beats = pool.BeatTimes(pool.first()).size();
  ASSERT_TRUE(WaitUntil([&] { return pool.BeatTimes(pool.first()).size() >= beats + 3; }, 10s)) << engine->Log();
  EXPECT_GE(pool.Count(pool.first(), "POST", "/resource"), posted + 4) << "the new resources were posted";
  const double updated = LastTime(pool, pool.first());

  // The better registry goes down (503): the failed heartbeat moves the node
  // to its pool partner, heartbeated at once and then at the interval.
  pool.Control(pool.first(), {{"unavailable", true}});
  ASSERT_TRUE(WaitUntil([&] { return pool.BeatTimes(pool.second()).size() >= 4; }, 10s)) << engine->Log();
  EXPECT_EQ(pool.Count(pool.second(), "POST", "/resource"), 0u) << "the pool knows the node";

  // The whole pool goes down: neither is heartbeated more often than the
  // interval, whatever failed before.
  const double down = LastTime(pool, pool.second());
  pool.Control(pool.second(), {{"unavailable", true}});
  ASSERT_TRUE(WaitUntil([&] { return BeatsBetween(pool, pool.first(), down, 1e12).size() >= 3; }, 15s))
      << engine->Log();
  pool.Control(pool.first(), {{"unavailable", false}});
  const double up = LastTime(pool, pool.first());
  ASSERT_TRUE(WaitUntil([&] { return BeatsBetween(pool, pool.first(), up, 1e12).size() >= 3; }, 10s))
      << engine->Log();

  for (const int registry : {pool.first(), pool.second()}) {
    const auto gaps = Gaps(pool.BeatTimes(registry));
    std::cout << "heartbeats to " << registry << ": " << Figures(gaps) << "\n";
    for (const double gap : gaps) EXPECT_GE(gap, kInterval - kSlack) << "heartbeats to " << registry;
  }
  // While a registry answers, the node keeps the interval, updates or not.
  const auto steady = Gaps(BeatsBetween(pool, pool.first(), 0, updated));
  std::cout << "heartbeats while registered and updating: " << Figures(steady) << "\n";
  for (const double gap : steady) EXPECT_LE(gap, kInterval + 0.25);
  EXPECT_EQ(engine->Stop(), 0);
}

// A registry that answers with header lines without end is cut off once
// what it sent passed the bound, not read until the exchange's deadline
// (hundreds of megabytes into the engine's memory), and the node moves to
// its pool partner.
TEST(NmosRegistrationProcess, ARegistryAnsweringWithAHeadWithoutEndIsCutOffAndTheNodeMovesOn) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  RegistryPool pool(ns);
  ASSERT_TRUE(pool.listening());
  DnsSdPeer peer(ns, pool.Advertised());
  ASSERT_TRUE(peer.ready());
  const auto engine = StartNode(ns, FreePort());
  ASSERT_TRUE(engine->WaitForLog("NMOS subsystem started", 30s)) << engine->Log();
  ASSERT_TRUE(WaitUntil([&] { return pool.BeatTimes(pool.first()).size() >= 2; }, 20s)) << engine->Log();
  pool.Control(pool.first(), {{"silence", "head"}});
  const auto heads = [&] {
    std::vector<std::size_t> sent;
    for (const auto& r : pool.RequestsTo(pool.first()))
      if (r["method"] == "HEAD") sent.push_back(r["sent"].get<std::size_t>());
    return sent;
  };
  ASSERT_TRUE(WaitUntil([&] { return !heads().empty(); }, 30s)) << engine->Log();
  ASSERT_TRUE(WaitUntil([&] { return pool.BeatTimes(pool.second()).size() >= 2; }, 20s)) << engine->Log();
  EXPECT_TRUE(engine->WaitForLog("NMOS registry answer cut off: it passed 1048576 bytes", 10s)) << engine->Log();
  for (const std::size_t sent : heads()) EXPECT_LT(sent, 64u << 20) << "bytes of head the registry could send";
  EXPECT_EQ(engine->Stop(), 0);
}

// The requests to that port as "METHOD what status" lines: a POST by its
// body's type, a heartbeat as such, a DELETE by its path's collection.
std::vector<std::string> Exchanges(const RegistryPool& pool, int port) {
  static const std::string kResource = "/resource/";
  std::vector<std::string> out;
  for (const auto& r : pool.RequestsTo(port)) {
    const std::string path = r["path"];
    std::string what = "heartbeat";
    if (r["body"].is_object()) {
      what = r["body"]["type"];
    } else if (const auto at = path.find(kResource); at != std::string::npos) {
      const std::size_t from = at + kResource.size();
      what = path.substr(from, path.find('/', from) - from);
    }
    out.push_back(r["method"].get<std::string>() + " " + what + " " + std::to_string(r["status"].get<int>()));
  }
  return out;
}

TEST(NmosRegistrationProcess, ARegistryThatStillHoldsTheNodeSeesItDeletedAndRegisteredAgain) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  RegistryPool pool(ns, {"--known-node"});
  ASSERT_TRUE(pool.listening());
  DnsSdPeer peer(ns, {"stale:" + std::to_string(pool.first()) + ":10"});
  ASSERT_TRUE(peer.ready());
  const auto engine = StartNode(ns, FreePort());
  ASSERT_TRUE(engine->WaitForLog("NMOS subsystem started", 30s)) << engine->Log();
  ASSERT_TRUE(WaitUntil([&] { return pool.BeatTimes(pool.first()).size() >= 2; }, 20s)) << engine->Log();
  const std::vector<std::string> start = {"POST node 200", "DELETE nodes 204", "POST node 201", "POST device 201",
                                          "POST heartbeat 200"};
  auto exchanges = Exchanges(pool, pool.first());
  ASSERT_GE(exchanges.size(), start.size());
  EXPECT_EQ(std::vector<std::string>(exchanges.begin(), exchanges.begin() + 5), start)
      << testing::PrintToString(exchanges);

  // Later in the run the registry loses the node's heartbeats but keeps its
  // record: the 404 heartbeat leads to a first POST that meets the old
  // record, and the node is deleted and registered again.
  const std::size_t before = exchanges.size();
  pool.Control(pool.first(), {{"forget", true}, {"known_node", true}});
  ASSERT_TRUE(WaitUntil([&] { return pool.Count(pool.first(), "DELETE", "/resource/nodes/") >= 2; }, 10s))
      << testing::PrintToString(Exchanges(pool, pool.first()));
  ASSERT_TRUE(WaitUntil([&] { return Exchanges(pool, pool.first()).size() >= before + 5; }, 10s));
  exchanges = Exchanges(pool, pool.first());
  EXPECT_EQ(std::vector<std::string>(exchanges.begin() + static_cast<long>(before),
                                     exchanges.begin() + static_cast<long>(before) + 5),
            (std::vector<std::string>{"POST heartbeat 404", "POST node 200", "DELETE nodes 204", "POST node 201",
                                      "POST device 201"}))
      << testing::PrintToString(exchanges);
  // Only the node is deleted: its sub-resources go with it.
  EXPECT_EQ(pool.Count(pool.first(), "DELETE", "/resource"), 2u);
  EXPECT_EQ(engine->CountInLog("NMOS registry already had this node; deleting and registering again"), 2u);
  EXPECT_EQ(engine->Stop(), 0);
}

TEST(NmosRegistrationProcess, AParkedSenderOrOneSendingToNoNmosReceiverIsSubscribedToNoReceiver) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  // The sender may be sent to a multicast group on the link.
  ASSERT_EQ(orvex::testing::RunShellCommand("ip -n " + ns.NameA() + " route add 224.0.0.0/4 dev " +
                                            NetworkNamespacePair::kLinkA + " 2>&1")
                .code,
            0);
  RegistryPool pool(ns);
  ASSERT_TRUE(pool.listening());
  DnsSdPeer peer(ns, {"pool-a:" + std::to_string(pool.first()) + ":10"});
  ASSERT_TRUE(peer.ready());
  const int port = FreePort();
  const auto engine = StartNode(ns, port);
  ASSERT_TRUE(engine->WaitForLog("NMOS subsystem started", 30s)) << engine->Log();
  ASSERT_TRUE(WaitUntil([&] { return !pool.BeatTimes(pool.first()).empty(); }, 20s)) << engine->Log();
  const auto result = PythonClient::Run("nmos/nmos_connection_client.py",
                                        {"subscription", engine->data().file("grpc.sock"), std::to_string(port),
                                         NetworkNamespacePair::kB, "239.231.0.9", pool.log()},
                                        90s, ns.NameA());
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine->Log();
  EXPECT_NE(result.out.find("rtp_enabled false"), std::string::npos) << result.out;
  EXPECT_EQ(engine->Stop(), 0);
}

// The id of the first resource of that type posted to the registry whose
// data matches, or the empty text.
std::string PostedId(const RegistryPool& pool, const std::string& type, const std::string& key,
                     const std::string& value) {
  for (const auto& r : pool.RequestsTo(pool.first())) {
    if (r["method"] != "POST" || !r["body"].is_object() || r["body"]["type"] != type) continue;
    const auto& data = r["body"]["data"];
    if (data.contains(key) && data[key] == value) return data["id"];
  }
  return {};
}

TEST(NmosRegistrationProcess, AStreamRemovedIsRemovedFromTheRegistry) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  RegistryPool pool(ns);
  ASSERT_TRUE(pool.listening());
  DnsSdPeer peer(ns, {"pool-a:" + std::to_string(pool.first()) + ":10"});
  ASSERT_TRUE(peer.ready());
  const int port = FreePort();
  const auto engine = StartNode(ns, port);
  ASSERT_TRUE(engine->WaitForLog("NMOS subsystem started", 30s)) << engine->Log();
  ASSERT_TRUE(WaitUntil([&] { return !pool.BeatTimes(pool.first()).empty(); }, 20s)) << engine->Log();
  const int in_port = FreePort(SOCK_DGRAM);
  const auto added = PythonClient::Run("nmos/nmos_engine_client.py",
                                       {"streams", engine->data().file("grpc.sock"), std::to_string(port),
                                        std::to_string(in_port), std::to_string(FreePort(SOCK_DGRAM))},
                                       60s, ns.NameA());
  ASSERT_EQ(added.code, 0) << added.out << added.err;
  // The stream's sender, flow and source, and those of its IS-07 event source.
  std::map<std::string, std::vector<std::string>> ids;
  ASSERT_TRUE(WaitUntil([&] {
    ids.clear();
    for (const char* type : {"sender", "flow", "source"})
      for (const char* label : {"to the truck", "to the truck Active"})
        if (const std::string id = PostedId(pool, type, "label", label); !id.empty()) ids[type].push_back(id);
    return ids["sender"].size() == 2 && ids["flow"].size() == 2 && ids["source"].size() == 2;
  }, 15s)) << testing::PrintToString(Exchanges(pool, pool.first()));

  // The registry fails (500) the pass's post of the device, which no longer
  // lists the stream's senders.
  pool.Control(pool.first(), {{"fail_posts", "device"}});
  auto stub = audio_worker::OutboundAudioService::NewStub(engine->Channel());
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  audio_worker::RemoveOutboundAudioStreamsRequest remove;
  remove.add_session_ids(21);
  audio_worker::RemoveOutboundAudioStreamsResponse removed;
  ASSERT_TRUE(stub->RemoveOutboundAudioStreams(&context, remove, &removed).ok());

  // The removals come with the node's next look at its streams, senders
  // first and sources last, each answered as known; the node goes on being
  // heartbeated.
  const auto deletes = [&] {
    std::vector<std::string> out;
    for (const auto& r : pool.RequestsTo(pool.first()))
      if (r["method"] == "DELETE")
        out.push_back(r["path"].get<std::string>() + " " + std::to_string(r["status"].get<int>()));
    return out;
  };
  const std::string at = "/x-nmos/registration/v1.3/resource/";
  std::vector<std::string> wanted;
  for (const char* type : {"sender", "flow", "source"}) {
    std::sort(ids[type].begin(), ids[type].end());
    for (const std::string& id : ids[type]) wanted.push_back(at + type + "s/" + id + " 204");
  }
  ASSERT_TRUE(WaitUntil([&] { return deletes().size() >= wanted.size(); }, 20s))
      << testing::PrintToString(Exchanges(pool, pool.first())) << engine->Log();
  EXPECT_EQ(deletes(), wanted);
  // The device is posted again after the next heartbeat the registry
  // answers: no other pass would post it while the node stays as it is, and
  // the registry would list the removed senders in it for as long as the
  // node runs.
  const auto device_of_the_registry = [&] {
    nlohmann::json taken;
    for (const auto& r : pool.RequestsTo(pool.first()))
      if (r["method"] == "POST" && r["body"].is_object() && r["body"]["type"] == "device" && r["status"] < 300)
        taken = r["body"]["data"];
    return taken;
  };
  EXPECT_TRUE(WaitUntil([&] {
    const nlohmann::json device = device_of_the_registry();
    return device.is_object() && std::ranges::none_of(ids["sender"], [&](const std::string& id) {
      return std::ranges::find(device["senders"], nlohmann::json(id)) != device["senders"].end();
    });
  }, 10s)) << device_of_the_registry().dump() << testing::PrintToString(Exchanges(pool, pool.first()));
  const auto posts = Exchanges(pool, pool.first());
  EXPECT_NE(std::ranges::find(posts, std::string("POST device 500")), posts.end()) << testing::PrintToString(posts);
  const std::size_t beats = pool.BeatTimes(pool.first()).size();
  ASSERT_TRUE(WaitUntil([&] { return pool.BeatTimes(pool.first()).size() >= beats + 2; }, 10s));
  EXPECT_EQ(deletes(), wanted) << "nothing else is removed";

  // A registry that fails a removal (500) is asked again after the next
  // heartbeat it answers: nothing else would ask it while the node stays as
  // it is, and it would hold the receiver for as long as the node runs.
  std::vector<std::string> inbound_paths = {at + "receivers/" + PostedId(pool, "receiver", "label", "from the desk")};
  for (const char* type : {"sender", "flow", "source"})
    inbound_paths.push_back(at + type + "s/" + PostedId(pool, type, "label", "from the desk Active"));
  const std::size_t before = deletes().size();
  pool.Control(pool.first(), {{"fail_deletes", 1}});
  auto inbound = audio_worker::InboundStreamService::NewStub(engine->Channel());
  grpc::ClientContext remove_context;
  orvex::testing::CallDeadline(remove_context);
  audio_worker::RemoveInboundAudioStreamsRequest remove_inbound;
  auto* address = remove_inbound.add_remote_addresses();
  address->set_ip_address("127.0.0.1");
  address->set_port(in_port);
  audio_worker::RemoveInboundAudioStreamsResponse removed_inbound;
  ASSERT_TRUE(inbound->RemoveInboundAudioStream(&remove_context, remove_inbound, &removed_inbound).ok());
  const auto removed_all = [&] {
    const auto now = deletes();
    return std::ranges::all_of(inbound_paths, [&](const std::string& path) {
      return std::find(now.begin() + static_cast<long>(before), now.end(), path + " 204") != now.end();
    });
  };
  ASSERT_TRUE(WaitUntil(removed_all, 20s)) << testing::PrintToString(Exchanges(pool, pool.first())) << engine->Log();
  const auto exchanges = Exchanges(pool, pool.first());
  const auto failed = std::find_if(exchanges.begin(), exchanges.end(),
                                   [](const std::string& line) { return line.ends_with(" 500"); });
  ASSERT_NE(failed, exchanges.end()) << testing::PrintToString(exchanges);
  const auto again = std::find(failed, exchanges.end(), std::string("POST heartbeat 200"));
  EXPECT_NE(again, exchanges.end()) << "asked again after a heartbeat: " << testing::PrintToString(exchanges);
  EXPECT_EQ(engine->Stop(), 0);
}

TEST(NmosRegistrationProcess, ARegistryAdvertisedUnderTwoNamesIsTriedOnceAPass) {
  NetworkNamespacePair ns;
  if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
  RegistryPool pool(ns);
  ASSERT_TRUE(pool.listening());
  // The registry is down, and advertised under an old and a new instance
  // name: the node's list names it twice.
  pool.Control(pool.first(), {{"unavailable", true}});
  const std::string port = std::to_string(pool.first());
  DnsSdPeer peer(ns, {"reg-old:" + port + ":10", "reg-new:" + port + ":20"});
  ASSERT_TRUE(peer.ready());
  const auto engine = StartNode(ns, FreePort());
  ASSERT_TRUE(engine->WaitForLog("NMOS subsystem started", 30s)) << engine->Log();
  const auto node_posts = [&] {
    std::vector<double> out;
    for (const auto& r : pool.RequestsTo(pool.first()))
      if (r["method"] == "POST" && r["body"].is_object() && r["body"]["type"] == "node")
        out.push_back(r["time"].get<double>());
    return out;
  };
  // Each try of the list ends with the pause after it (1 s), not with the
  // same registry taken again at once.
  ASSERT_TRUE(WaitUntil([&] { return node_posts().size() >= 3; }, 15s)) << engine->Log();
  const auto gaps = Gaps(node_posts());
  std::cout << "node posts to the registry down: " << Figures(gaps) << "\n";
  for (const double gap : gaps) EXPECT_GE(gap, 0.9);
  EXPECT_EQ(engine->Stop(), 0);
}

}  // namespace nmos_registration_process_test
