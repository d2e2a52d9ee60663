// The IS-04 model over a stream catalog the test fills: which streams are
// published and how, versions that change only with the JSON, and the
// registration order. Then the registration client against the registry
// stub (registry_stub.py, written from RegistrationAPI.raml) with its
// intervals shortened: order, heartbeats, re-registration, refusals,
// fail-over and removal at stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/ReplyHeadBound.h"
#include "nmos/NmosIdStore.h"
#include "nmos/RegistryLog.h"
#include "nmos/NmosNodeManager.h"
#include "nmos/NmosRegistryClient.h"
#include "nmos/TaiClock.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace nmos_node_model_test {

using orvex::testing::ChildProcess;
using orvex::testing::FreePort;
using orvex::testing::TempFolder;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kNodeId = "0f3c2a1e-6b2d-4c1e-9a7b-1d2e3f405162";
constexpr const char* kDeviceId = "1f3c2a1e-6b2d-4c1e-9a7b-1d2e3f405162";

struct Model {
  TempFolder folder;
  nmos::StreamViews streams{true, true, {}, {}};
  nmos::NmosNodeManager::ClockState clock{"00-1D-C1-FF-FE-12-34-56:0", true};
  std::shared_ptr<nmos::NmosIdStore> ids = std::make_shared<nmos::NmosIdStore>(folder.file("ids.json"));
  std::shared_ptr<nmos::NmosNodeManager> node = std::make_shared<nmos::NmosNodeManager>(
      [this] { return streams; }, ids, true, [this] { return clock; });
  int changes = 0;
  // The transport file of each outbound session, as the connection manager would write it.
  std::map<std::uint32_t, std::string> transport_files;
  Model() {
    node->Initialize(kNodeId, kDeviceId, "127.0.0.1", 8080, "http");
    node->SetOnChanged([this] { ++changes; });
    node->SetTransportFileReader([this](std::uint32_t session) { return transport_files[session]; });
  }
  nmos::OutboundStreamView& Out(std::uint32_t session, std::uint64_t format = 4, std::string destination = "239.1.2.3") {
    nmos::OutboundStreamView view;
    view.session_id = session;
    view.channels = 2;
    view.payload_format = format;
    view.sample_rate = 48000;
    if (!destination.empty()) view.destinations = {destination};
    streams.outbound.push_back(view);
    return streams.outbound.back();
  }
  std::vector<nmos::RegistrationItem> Items(const std::string& type) const {
    std::vector<nmos::RegistrationItem> out;
    for (auto& item : node->GetRegistrationItems())
      if (item.type == type) out.push_back(item);
    return out;
  }
};

nlohmann::json WithoutVersionOf(nlohmann::json data) {
  data.erase("version");
  return data;
}

TEST(NmosNodeModel, StreamsArePublishedWithTheirLabelsFormatsAndTransports) {
  Model model;
  model.Out(12);
  model.Out(13, 8, "192.168.1.10");
  model.Out(14, 256);  // Opus
  model.Out(15).has_avb_destination = true;
  model.Out(16).infrastructure = true;
  model.Out(17, 2, "ff02::1");
  model.Out(18, 2, "::ffff:10.0.0.1");
  model.Out(19, 2, "");
  model.Out(20, 2, "::ffff:239.0.0.1");
  model.streams.inbound.push_back({21, "In", 4, "239.0.0.1", false, false});
  model.streams.inbound.push_back({22, "", 2, "10.0.0.8", false, false});
  model.streams.inbound.push_back({23, "", 258, "10.0.0.8", false, false});
  EXPECT_TRUE(model.node->Reconcile());
  const auto by_session = [&](std::uint32_t session) {
    const auto ids = model.ids->GetOrCreateSenderIds(session);
    for (const auto& item : model.Items("sender"))
      if (item.id == ids.sender_id) return item.data;
    return nlohmann::json();
  };
  const nlohmann::json s12 = by_session(12);
  EXPECT_EQ(s12["label"], "Source 12");
  EXPECT_EQ(s12["transport"], "urn:x-nmos:transport:rtp.mcast");
  EXPECT_EQ(s12["manifest_href"], "http://127.0.0.1:8080/x-nmos/connection/v1.1/single/senders/" +
                                      s12["id"].get<std::string>() + "/transportfile");
  EXPECT_EQ(by_session(13)["transport"], "urn:x-nmos:transport:rtp.ucast");
  EXPECT_TRUE(by_session(14).is_null());
  EXPECT_TRUE(by_session(15).is_null());
  EXPECT_TRUE(by_session(16).is_null());
  EXPECT_EQ(by_session(17)["transport"], "urn:x-nmos:transport:rtp.mcast");
  EXPECT_EQ(by_session(18)["transport"], "urn:x-nmos:transport:rtp.ucast");
  EXPECT_EQ(by_session(19)["transport"], "urn:x-nmos:transport:rtp.ucast");
  EXPECT_EQ(by_session(20)["transport"], "urn:x-nmos:transport:rtp.mcast");
  bool l32 = false;
  for (const auto& flow : model.Items("flow")) l32 |= flow.data["media_type"] == "audio/L32" && flow.data["bit_depth"] == 32;
  EXPECT_TRUE(l32);
  const auto source = model.Items("source").front().data;
  EXPECT_EQ(source["channels"], (nlohmann::json{{{"label", "Channel 1"}}, {{"label", "Channel 2"}}}));
  const auto receivers = model.Items("receiver");
  ASSERT_EQ(receivers.size(), 2u);
  for (const auto& receiver : receivers) {
    if (receiver.data["label"] == "In") EXPECT_EQ(receiver.data["transport"], "urn:x-nmos:transport:rtp.mcast");
    else EXPECT_EQ(receiver.data["label"], "Receiver 22");
    // Every format the node's senders send, which an activation renews the
    // stream in: receivers were published as taking L24 and L16 only, so a
    // controller that honours caps could not connect an L32 sender.
    EXPECT_EQ(receiver.data["caps"]["media_types"], (nlohmann::json{"audio/L16", "audio/L24", "audio/L32"}))
        << receiver.data["label"];
  }
  const auto node = model.Items("node").front().data;
  EXPECT_EQ(node["clocks"][0]["gmid"], "00-1d-c1-ff-fe-12-34-56");
  EXPECT_EQ(node["interfaces"][0]["name"], "lo");
}

TEST(NmosNodeModel, VersionsChangeExactlyWithTheJson) {
  Model model;
  model.Out(12);
  model.streams.inbound.push_back({21, "In", 4, "239.0.0.1", false, false});
  ASSERT_TRUE(model.node->Reconcile());
  const auto before = model.node->GetRegistrationItems();
  const int changes = model.changes;
  std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(model.node->Reconcile());
  EXPECT_EQ(model.changes, changes);
  const auto same = model.node->GetRegistrationItems();
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(same[i].data["version"], before[i].data["version"]);

  model.streams.outbound[0].name = "Renamed";
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(model.node->Reconcile());
  const auto renamed = model.node->GetRegistrationItems();
  for (std::size_t i = 0; i < before.size(); ++i) {
    const bool stream_resource = before[i].type == "source" || before[i].type == "flow" || before[i].type == "sender";
    EXPECT_EQ(renamed[i].data["version"] != before[i].data["version"], stream_resource) << before[i].type;
  }
  // A new grandmaster gives the node a new version; a stream removed and made again keeps its ids.
  model.clock.grandmaster = "00-1D-C1-FF-FE-00-00-01:0";
  const std::string sender = model.Items("sender").front().id;
  model.streams.outbound.clear();
  ASSERT_TRUE(model.node->Reconcile());
  EXPECT_TRUE(model.Items("sender").empty());
  EXPECT_NE(model.Items("node").front().data["version"], before[0].data["version"]);
  EXPECT_TRUE(model.Items("device").front().data["senders"].empty());
  model.Out(12);
  ASSERT_TRUE(model.node->Reconcile());
  EXPECT_EQ(model.Items("sender").front().id, sender);
  const int touched = model.changes;
  model.node->TouchResource(model.Items("source").front().id);
  EXPECT_EQ(model.changes, touched);
  model.node->TouchResource(sender);
  EXPECT_EQ(model.changes, touched + 1);

  // A transport file changed where the sender's JSON cannot show it (a new
  // destination port, say) gives the sender, and only it, a new version.
  ASSERT_FALSE(model.node->Reconcile());
  const auto unchanged = model.node->GetRegistrationItems();
  model.transport_files[12] = "v=0\r\nm=audio 5006 RTP/AVP 96\r\n";
  ASSERT_TRUE(model.node->Reconcile());
  const auto refiled = model.node->GetRegistrationItems();
  ASSERT_EQ(refiled.size(), unchanged.size());
  for (std::size_t i = 0; i < unchanged.size(); ++i) {
    EXPECT_EQ(refiled[i].data["version"] != unchanged[i].data["version"], unchanged[i].type == "sender")
        << unchanged[i].type;
    EXPECT_EQ(WithoutVersionOf(refiled[i].data), WithoutVersionOf(unchanged[i].data)) << unchanged[i].type;
  }
  EXPECT_FALSE(model.node->Reconcile());
}

// The versions are the Node API's paging cursors: within a collection no two
// are equal (a client paging by them would skip one), they come from the NMOS
// TAI clock, and a change made after the clock stepped back still dates later
// than what it changed.
TEST(NmosNodeModel, EveryVersionIsOfItsOwnAndLaterThanTheOnesBefore) {
  constexpr long long kSecond = 1000000000LL;
  constexpr long long kFrozen = 1900000000LL * kSecond;
  std::atomic<long long> now{kFrozen};
  nmos::TaiClock::Set([&now] { return now.load(); });
  Model model;
  for (std::uint32_t session = 1; session <= 30; ++session) model.Out(session);
  for (std::uint32_t session = 31; session <= 40; ++session)
    model.streams.inbound.push_back({session, "", 4, "239.0.0.1", false, false});
  ASSERT_TRUE(model.node->Reconcile());
  std::map<std::string, std::string> before;
  for (const char* type : {"source", "flow", "sender", "receiver"}) {
    std::set<std::string> versions;
    for (const auto& item : model.Items(type)) {
      const std::string version = item.data["version"];
      EXPECT_TRUE(versions.insert(version).second) << type << " " << version << " given twice";
      EXPECT_GE(nmos::CompareVersion(version, "1900000000:0"), 0) << version << " is not the NMOS clock's";
      EXPECT_LT(nmos::CompareVersion(version, "1900000001:0"), 0) << version << " is not the NMOS clock's";
      before[item.id] = version;
    }
  }
  now = kFrozen - 100 * kSecond;
  model.streams.outbound[0].name = "Renamed";
  ASSERT_TRUE(model.node->Reconcile());
  int renamed = 0;
  for (const auto& item : model.node->GetRegistrationItems()) {
    if (item.data["label"] != "Renamed") continue;
    ++renamed;
    EXPECT_GT(nmos::CompareVersion(item.data["version"], before[item.id]), 0) << item.type << " dated back";
  }
  EXPECT_EQ(renamed, 3);  // its source, flow and sender
  nmos::TaiClock::Set({});
}

// A pass over many new streams writes the ids file once, before it
// publishes any of their resources, not once per stream.
TEST(NmosNodeModel, TheIdsOfAPassAreWrittenOnceBeforeAnyIsPublished) {
  Model model;
  for (std::uint32_t session = 1; session <= 20; ++session) model.Out(session);
  const std::string path = model.folder.file("ids.json");
  bool written_mid_pass = false;
  model.node->SetTransportFileReader([&](std::uint32_t) {
    written_mid_pass = written_mid_pass || std::filesystem::exists(path);
    return std::string();
  });
  ASSERT_TRUE(model.node->Reconcile());
  EXPECT_FALSE(written_mid_pass);
  const auto stored = nlohmann::json::parse(std::ifstream(path));
  EXPECT_EQ(stored["senders"].size(), 20u);
  EXPECT_EQ(model.Items("sender").size(), 20u);
}

// Two passes at once (the reconcile thread and an activation's thread): the
// one that read the streams before a stream was removed must not publish
// after the one that read them since, or the removed stream stays listed.
TEST(NmosNodeModel, APassThatReadTheStreamsEarlierNeverPublishesOverALaterOne) {
  TempFolder folder;
  auto ids = std::make_shared<nmos::NmosIdStore>(folder.file("ids.json"));
  std::atomic<int> reads{0};
  std::atomic<bool> later_done{false};
  nmos::OutboundStreamView stream;
  stream.session_id = 5;
  stream.channels = 2;
  stream.payload_format = 4;
  stream.sample_rate = 48000;
  std::shared_ptr<nmos::NmosNodeManager> node;
  std::thread later;
  node = std::make_shared<nmos::NmosNodeManager>(
      [&] {
        nmos::StreamViews views{true, true, {}, {}};
        if (reads.fetch_add(1) > 0) return views;  // the stream is gone by the later read
        views.outbound.push_back(stream);
        // The later pass starts while this one holds its stale read; it
        // cannot finish while this pass runs, so wait only a bounded while.
        later = std::thread([&] {
          node->Reconcile();
          later_done = true;
        });
        WaitUntil([&] { return later_done.load(); }, 200ms);
        return views;
      },
      ids, false, [] { return nmos::NmosNodeManager::ClockState{}; });
  node->Initialize(kNodeId, kDeviceId, "127.0.0.1", 8080, "http");
  node->Reconcile();
  later.join();
  EXPECT_EQ(reads.load(), 2);
  for (const auto& item : node->GetRegistrationItems())
    EXPECT_TRUE(item.type == "node" || item.type == "device") << item.type << " of a removed stream is listed";
}

TEST(NmosNodeModel, RegistrationItemsComeNodeDeviceSourcesFlowsSendersReceivers) {
  Model model;
  model.Out(1);
  model.streams.inbound.push_back({2, "", 4, "239.0.0.1", false, false});
  model.node->Reconcile();
  std::vector<std::string> types;
  for (const auto& item : model.node->GetRegistrationItems()) types.push_back(item.type);
  EXPECT_EQ(types, (std::vector<std::string>{"node", "device", "source", "flow", "sender", "receiver"}));
}

// The registry stub in a process of its own, and the requests it logged.
class Registry {
 public:
  // pool: a second registry sharing the first one's store (PoolUrl()).
  explicit Registry(std::vector<std::string> options = {}, bool pool = false) : port_(FreePort()) {
    std::vector<std::string> args{std::string(ORVEX_TESTS_DIR) + "/nmos/registry_stub.py", "127.0.0.1",
                                  std::to_string(port_), folder_.file("log.jsonl")};
    args.insert(args.end(), options.begin(), options.end());
    if (pool) {
      pool_port_ = FreePort();
      args.insert(args.end(), {"--pool", std::to_string(pool_port_)});
    }
    process_ = std::make_unique<ChildProcess>("/usr/bin/python3", args);
    process_->WaitForStdout("listening", 10s);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string PoolUrl() const { return "http://127.0.0.1:" + std::to_string(pool_port_); }
  int port() const { return port_; }
  int pool_port() const { return pool_port_; }
  std::vector<nlohmann::json> Requests() const { return nmos_testing::ReadRegistryLog(folder_.file("log.jsonl")); }
  std::size_t Count(const std::string& method, const std::string& fragment) const {
    return nmos_testing::CountRequests(Requests(), method, fragment);
  }
  void Forget() { Control(Url(), "forget", "true"); }
  // Answers the POST held by --hold.
  void Release() { Control(Url(), "release", "true"); }
  // The registry answers every request 503 (or, with false, again as before).
  void Unavailable(bool on) { Control(Url(), "unavailable", on ? "true" : "false"); }
  // The registry at that URL takes connections and answers none ("read") or
  // takes none ("connect").
  void Silence(const std::string& url, const std::string& how) { Control(url, "silence", "\\\"" + how + "\\\""); }
  // The registry waits that long before answering each registration request.
  void Delay(std::chrono::milliseconds delay) { Control(Url(), "delay", std::to_string(delay.count() / 1000.0)); }
  // The requests that came to one port.
  std::vector<nlohmann::json> RequestsTo(int port) const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Requests())
      if (r.value("port", 0) == port) out.push_back(r);
    return out;
  }

 private:
  static void Control(const std::string& url, const std::string& key, const std::string& value) {
    std::system(("/usr/bin/python3 -c \"import urllib.request as u; u.urlopen(u.Request('" + url +
                 "/control', data=b'{\\\"" + key + "\\\": " + value + "}', method='POST'))\"").c_str());
  }

  TempFolder folder_;
  int port_;
  int pool_port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

nmos::NmosRegistryClient::Timing Fast() {
  nmos::NmosRegistryClient::Timing timing;
  timing.heartbeat = 100ms;
  timing.idle_wait = 20ms;
  timing.fail_over_pause = 50ms;
  timing.connect_timeout = 500ms;
  timing.read_timeout = 1000ms;
  return timing;
}

TEST(NmosRegistryClient, PostsEverythingInOrderThenBeatsAndRemovesInReverseAtStop) {
  Model model;
  model.Out(1);
  model.streams.inbound.push_back({2, "", 4, "239.0.0.1", false, false});
  model.node->Reconcile();
  Registry registry;
  nmos::NmosRegistryClient client(model.node, kNodeId, Fast());
  client.SetRegistries({registry.Url()});
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return registry.Count("POST", "/health/nodes/") >= 3; }, 5s));
  client.Stop();
  std::vector<std::string> posted;
  std::vector<double> beats;
  std::vector<std::string> deleted;
  for (const auto& r : registry.Requests()) {
    if (r["method"] == "POST" && r["body"].is_object()) {
      posted.push_back(r["body"]["type"]);
      EXPECT_NE(r["schema"].get<std::string>().rfind("invalid", 0), 0u) << r.dump();
    }
    if (r["path"].get<std::string>().find("/health/nodes/" + std::string(kNodeId)) != std::string::npos)
      beats.push_back(r["time"].get<double>());
    if (r["method"] == "DELETE") deleted.push_back(r["path"].get<std::string>().substr(std::string("/x-nmos/registration/v1.3/resource/").size()));
  }
  EXPECT_EQ(posted, (std::vector<std::string>{"node", "device", "source", "flow", "sender", "receiver"}));
  // Beats are paced by the heartbeat, never sent back to back. The times are
  // when the registry read each one, so one read late beside an on-time next
  // shows a shorter gap: half a heartbeat tells pacing from a burst on a busy
  // host.
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_GE(beats[i] - beats[i - 1], 0.05);
  ASSERT_EQ(deleted.size(), 6u);
  EXPECT_EQ(deleted.front().substr(0, 10), "receivers/");
  EXPECT_EQ(deleted.back(), std::string("nodes/") + kNodeId);
}

// A registry answers a post with the resource it was given: a resource
// larger than the bound on answers (a stream named at length, which the API
// takes) has its answer read whole, not cut off as a registry gone silent,
// which had the node fail over and post everything again without end. The
// registry paces its answers as a network would, so that the bound is met
// while the answer comes.
TEST(NmosRegistryClient, AResourceLargerThanTheAnswerBoundIsRegisteredOnce) {
  Model model;
  model.Out(1).name = std::string(2 * orvex::ReplyHeadBound::kMostHeadBytes, 'n');
  model.node->Reconcile();
  Registry registry({"--paced"});
  nmos::NmosRegistryClient client(model.node, kNodeId, Fast());
  client.SetRegistries({registry.Url()});
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return registry.Count("POST", "/health/nodes/") >= 4; }, 10s));
  EXPECT_TRUE(client.registered());
  client.Stop();
  std::vector<std::string> posted;
  for (const auto& r : registry.Requests())
    if (r["method"] == "POST" && r["body"].is_object()) posted.push_back(r["body"]["type"]);
  EXPECT_EQ(posted, (std::vector<std::string>{"node", "device", "source", "flow", "sender"}));
}

// A registry that stops answering while the node is registered holds the
// node's stop one time-out, not one per resource: the first unanswered
// removal ends them.
TEST(NmosRegistryClient, AStopIsNotHeldATimeOutPerResourceByASilentRegistry) {
  Model model;
  for (std::uint32_t session = 1; session <= 20; ++session) model.Out(session);
  model.node->Reconcile();
  ASSERT_GE(model.node->GetRegistrationItems().size(), 60u);
  Registry registry;
  auto timing = Fast();
  timing.heartbeat = 30s;  // registered and pausing when stopped
  nmos::NmosRegistryClient client(model.node, kNodeId, timing);
  client.SetRegistries({registry.Url()});
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return client.registered() && registry.Count("POST", "/health/nodes/") >= 1; }, 10s));
  registry.Silence(registry.Url(), "read");
  const auto stopping = std::chrono::steady_clock::now();
  client.Stop();
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(took, 10 * timing.read_timeout) << "a stop of "
                                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                            << " ms";
  EXPECT_FALSE(client.registered());
}

// A node stopped while it registers with a busy registry ends the pass at
// its next post, and removes what that pass had posted: the rest would be
// posted only to be removed, and the stop held a request per resource.
TEST(NmosRegistryClient, AStopEndsTheRegistrationPassUnderWay) {
  Model model;
  for (std::uint32_t session = 1; session <= 20; ++session) model.Out(session);
  model.node->Reconcile();
  ASSERT_GE(model.node->GetRegistrationItems().size(), 60u);
  Registry registry;
  registry.Delay(100ms);
  nmos::NmosRegistryClient client(model.node, kNodeId, Fast());
  client.SetRegistries({registry.Url()});
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return registry.Count("POST", "/resource") >= 3; }, 10s));
  const auto stopping = std::chrono::steady_clock::now();
  client.Stop();
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(took, 2s) << "a stop of " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(client.registered());
  std::vector<std::string> posted;
  std::vector<std::string> deleted;
  for (const auto& r : registry.Requests()) {
    if (r["method"] == "POST" && r["body"].is_object())
      posted.push_back(r["body"]["type"].get<std::string>() + "s/" + r["body"]["data"]["id"].get<std::string>());
    if (r["method"] == "DELETE") {
      EXPECT_EQ(r["status"], 204) << r.dump();
      deleted.push_back(r["path"].get<std::string>().substr(std::string("/x-nmos/registration/v1.3/resource/").size()));
    }
  }
  EXPECT_LT(posted.size(), 10u);
  ASSERT_FALSE(deleted.empty());
  EXPECT_EQ(deleted.back(), std::string("nodes/") + kNodeId) << "the node is removed last";
  EXPECT_EQ(std::set<std::string>(deleted.begin(), deleted.end()), std::set<std::string>(posted.begin(), posted.end()))
      << "what the pass posted is removed";
}

// A registry that falls silent in the middle of a registration pass holds
// the pass one time-out, not one per resource left: the node moves on to the
// next registry and registers everything there.
TEST(NmosRegistryClient, ARegistrySilentInThePassHoldsItOneTimeOutNotOnePerResource) {
  Model model;
  for (std::uint32_t session = 1; session <= 20; ++session) model.Out(session);
  model.node->Reconcile();
  const std::size_t items = model.node->GetRegistrationItems().size();
  ASSERT_GE(items, 60u);
  Registry stops({"--silent-after", "source"});
  Registry next;
  const auto timing = Fast();
  nmos::NmosRegistryClient client(model.node, kNodeId, timing);
  client.SetRegistries({stops.Url(), next.Url()});
  const auto started = std::chrono::steady_clock::now();
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return next.Count("POST", "/resource") >= items; }, 30s));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 5 * (timing.connect_timeout + 2 * timing.read_timeout))
      << "registered with the next registry after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(WaitUntil([&] { return client.registered(); }, 5s));
  client.SetRegistries({});
  client.Stop();
}

TEST(NmosRegistryClient, AForgottenNodeIsRegisteredAgainAndAKnownOneReplaced) {
  Model model;
  model.Out(1);
  model.node->Reconcile();
  Registry registry({"--known-node"});
  nmos::NmosRegistryClient client(model.node, kNodeId, Fast());
  client.SetRegistries({registry.Url()});
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return client.registered(); }, 5s));
  const auto first = registry.Requests();
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0]["status"], 200);
  EXPECT_EQ(first[1]["method"], "DELETE");
  EXPECT_EQ(first[2]["body"]["type"], "node");
  const std::size_t posted = registry.Count("POST", "/resource");
  registry.Forget();
  ASSERT_TRUE(WaitUntil([&] { return registry.Count("POST", "/resource") >= posted + 5; }, 5s))
      << "everything is posted again after the heartbeat's 404";
  client.Stop();
}

TEST(NmosRegistryClient, ARefusedSenderDoesNotStopTheRestAndSilenceMovesToTheNextRegistry) {
  Model model;
  model.Out(1);
  model.streams.inbound.push_back({2, "", 4, "239.0.0.1", false, false});
  model.node->Reconcile();
  Registry registry({"--refuse", "sender"});
  const std::string silent = "http://127.0.0.1:" + std::to_string(FreePort());
  nmos::NmosRegistryClient client(model.node, kNodeId, Fast());
  client.SetRegistries({silent, registry.Url()});
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return client.registered(); }, 5s));
  std::vector<std::string> statuses;
  for (const auto& r : registry.Requests())
    if (r["body"].is_object()) statuses.push_back(r["body"]["type"].get<std::string>() + " " + std::to_string(r["status"].get<int>()));
  EXPECT_EQ(statuses.back(), "receiver 201");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "sender 400"), statuses.end());
  client.SetRegistries({});
  client.Stop();
  EXPECT_EQ(registry.Count("DELETE", "/resource"), 0u) << "a registry given up is left as it is";
}

// A registry address with a scheme the client cannot speak is passed over, as
// an unreachable one is, and the next registry is used.
TEST(NmosRegistryClient, AnUnusableRegistryAddressIsPassedOver) {
  Model model;
  model.Out(1);
  model.node->Reconcile();
  Registry registry;
  nmos::NmosRegistryClient client(model.node, kNodeId, Fast());
  client.SetRegistries({"ftp://127.0.0.1:21", registry.Url()});
  client.Start();
  EXPECT_TRUE(WaitUntil([&] { return client.registered(); }, 5s));
  client.Stop();
}

// A pool of registries shares one store: when the registry in use stops
// answering (the request times out), the node heartbeats the next one, which
// knows it, and registers nothing there; a registry of another store answers
// the heartbeat 404 and gets everything posted, without a delete. Heartbeats
// carry neither a body nor a Content-Type.
TEST(NmosRegistryClient, FailOverHeartbeatsFirstAndRegistersOnlyWhereTheNodeIsUnknown) {
  Model model;
  model.Out(1);
  model.node->Reconcile();
  Registry pool({}, true);
  Registry other;
  nmos::NmosRegistryClient client(model.node, kNodeId, Fast());
  client.SetRegistries({pool.Url(), pool.PoolUrl(), other.Url()});
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return pool.Count("POST", "/health/nodes/") >= 2; }, 5s));
  pool.Silence(pool.Url(), "read");
  ASSERT_TRUE(WaitUntil([&] {
    const auto second = pool.RequestsTo(pool.pool_port());
    return nmos_testing::CountRequests(second, "POST", "/health/nodes/") >= 2;
  }, 10s));
  EXPECT_TRUE(client.registered());
  const auto second = pool.RequestsTo(pool.pool_port());
  EXPECT_EQ(nmos_testing::CountRequests(second, "POST", "/resource"), 0u) << "the pool already holds the node";
  EXPECT_EQ(nmos_testing::CountRequests(pool.Requests(), "DELETE", "/resource"), 0u);
  for (const auto& beat : pool.Requests()) {
    if (beat["path"].get<std::string>().find("/health/nodes/") == std::string::npos) continue;
    EXPECT_TRUE(beat["content_type"].is_null()) << beat.dump();
    EXPECT_EQ(beat["content_length"], "0") << beat.dump();
  }

  // The whole pool stops answering: the next registry does not know the node.
  pool.Silence(pool.PoolUrl(), "connect");
  ASSERT_TRUE(WaitUntil([&] { return other.Count("POST", "/health/nodes/") >= 2; }, 10s));
  const auto fresh = other.Requests();
  ASSERT_GE(fresh.size(), 3u);
  EXPECT_EQ(fresh[0]["path"].get<std::string>().find("/health/nodes/"), std::string("/x-nmos/registration/v1.3").size())
      << "asked by heartbeat first: " << fresh[0].dump();
  EXPECT_EQ(fresh[0]["status"], 404);
  EXPECT_EQ(fresh[1]["body"]["type"], "node");
  EXPECT_EQ(fresh[1]["status"], 201);
  EXPECT_EQ(other.Count("DELETE", "/resource"), 0u);
  client.Stop();
}

// A registry that goes down just as the node's resources change: the update
// it does not answer moves the node on to the next registry at once, as a
// failed heartbeat would, instead of being posted again and again while the
// node still counts as registered.
TEST(NmosRegistryClient, AnUpdateTheRegistryDoesNotAnswerMovesTheNodeOn) {
  Model model;
  model.Out(1);
  model.node->Reconcile();
  Registry down;
  Registry next;
  auto timing = Fast();
  timing.heartbeat = 30s;  // no heartbeat falls due while the test lasts
  nmos::NmosRegistryClient client(model.node, kNodeId, timing);
  client.SetRegistries({down.Url(), next.Url()});
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return client.registered() && down.Count("POST", "/health/nodes/") >= 1; }, 10s));
  down.Unavailable(true);
  const std::size_t posted = down.Count("POST", "/resource");
  client.RequestResync();
  EXPECT_TRUE(WaitUntil([&] { return next.Count("POST", "/health/nodes/") >= 1; }, 5s))
      << "the node is still with the registry that went down";
  const std::size_t unanswered = down.Count("POST", "/resource") - posted;
  EXPECT_LE(unanswered, 3u) << "posts the registry did not answer";
  EXPECT_TRUE(WaitUntil([&] { return client.registered() && next.Count("POST", "/resource") >= 5; }, 5s));
  client.SetRegistries({});
  client.Stop();
}

// The registries withdrawn while a registration pass is under way: the pass
// that then ends accepted tells nothing of a registry the node has, and the
// node is not shown registered (discovery would then not advertise it peer to
// peer while no registry is known).
TEST(NmosRegistryClient, APassEndingAfterTheRegistriesWentLeavesTheNodeUnregistered) {
  Model model;
  model.Out(1);
  model.node->Reconcile();
  Registry registry({"--hold", "sender"});
  nmos::NmosRegistryClient client(model.node, kNodeId, Fast());
  client.SetRegistries({registry.Url()});
  client.Start();
  ASSERT_TRUE(WaitUntil([&] { return registry.Count("HOLD", "/resource") >= 1; }, 5s));
  client.SetRegistries({});
  registry.Release();
  ASSERT_TRUE(WaitUntil([&] { return registry.Count("POST", "/resource") >= 5; }, 5s));
  client.Stop();  // the worker has finished the pass once joined
  EXPECT_FALSE(client.registered());
  EXPECT_EQ(registry.Count("DELETE", "/resource"), 0u);
}

}  // namespace nmos_node_model_test
