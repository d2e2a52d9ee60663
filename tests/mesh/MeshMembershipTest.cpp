// The mesh membership against fake peers (gRPC servers of the test) and real
// Raft nodes on loopback, its clock injected: adding, refusing, handing over
// and removing devices, the pending list across a restart, a member that
// stops answering (WARNING at 5 s, ALARM at 30 s) or whose ports take
// connections but answer nothing, the lost majority, removal
// while offline, unencrypted Raft, the notes, a member's changed record in
// the device list, this core's identity, alarms counted anew when this
// core's own node starts again, and a start the host refuses a thread.

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/GrpcAuth.h"
#include "mesh/raft/PeerEndpoint.h"
#include "mesh/raft/RaftMember.h"
#include "mesh/raft/RaftWorker.h"
#include "RpcServer/mesh/IntermeshConfigurationService.h"
#include "RpcServer/mesh/IntermeshMembership.h"
#include "events/SystemEventManager.h"
#include "config/ConfigurationManager.h"
#include "support/FreePort.h"
#include "support/GatedTcpRelay.h"
#include "support/PidsCgroup.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system/OrvexCoreUtilities.h"
#include "system.pb.h"
#include "mesh_state.pb.h"

using orvex::testing::TempFolder;
using orvex::testing::WaitUntil;
using Severity = SystemEventManager::Severity;

namespace {

// Another core's gRPC API as the membership sees it.
class FakePeer final : public audio_worker::IntermeshConfigurationService::Service {
 public:
  FakePeer() {
    port_ = orvex::testing::FreePort();
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~FakePeer() override {
    server_->Shutdown(std::chrono::system_clock::now());
    // The handlers' last writes, ordered before this by gRPC's shutdown,
    // are also ordered by their lock where a race detector sees it.
    std::lock_guard hold(mutex_);
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void Answer(std::optional<audio_worker::GetRaftIdentityResponse> identity) {
    std::lock_guard hold(mutex_);
    identity_ = std::move(identity);
  }
  void AddAnswer(audio_worker::AudioActionStatus status) {
    std::lock_guard hold(mutex_);
    add_answer_ = status;
  }
  std::vector<audio_worker::AddIntermeshDeviceRequest> adds() {
    std::lock_guard hold(mutex_);
    return adds_;
  }

  // Stalled, it answers nothing, as a stopped engine whose kernel still
  // takes the connection: each call waits until its caller gives up.
  void Stall(bool stalled) { stalled_ = stalled; }

  // The identity questions it was asked.
  int identity_calls() const { return identity_calls_.load(); }

  grpc::Status GetRaftIdentity(grpc::ServerContext* context, const audio_worker::GetRaftIdentityRequest*,
                               audio_worker::GetRaftIdentityResponse* response) override {
    ++identity_calls_;
    while (stalled_ && !context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stalled_) return {grpc::StatusCode::CANCELLED, "stalled"};
    std::lock_guard hold(mutex_);
    if (!identity_) return {grpc::StatusCode::UNAVAILABLE, "not yet"};
    *response = *identity_;
    return grpc::Status::OK;
  }
  grpc::Status AddIntermeshDevice(grpc::ServerContext*, const audio_worker::AddIntermeshDeviceRequest* request,
                                  audio_worker::AddIntermeshDeviceResponse* response) override {
    std::lock_guard hold(mutex_);
    adds_.push_back(*request);
    response->add_status(add_answer_);
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::atomic<bool> stalled_{false};
  std::atomic<int> identity_calls_{0};
  std::mutex mutex_;
  std::optional<audio_worker::GetRaftIdentityResponse> identity_;
  audio_worker::AudioActionStatus add_answer_ = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  std::vector<audio_worker::AddIntermeshDeviceRequest> adds_;
};

audio_worker::GetRaftIdentityResponse Identity(int id, const std::string& raft_endpoint, std::vector<int> members,
                                               int leader = 0) {
  audio_worker::GetRaftIdentityResponse identity;
  identity.set_raft_server_id(id);
  identity.set_raft_endpoint(raft_endpoint);
  identity.set_leader_id(leader);
  for (const int member : members) identity.add_member_ids(member);
  return identity;
}

RaftWorker::Options RaftOptions(const TempFolder& folder, int id) {
  RaftWorker::Options options;
  options.raft_server_id = id;
  options.port = orvex::testing::FreePort();
  options.endpoint = "127.0.0.1:" + std::to_string(options.port);
  options.data_dir = (folder.path() / ("raft" + std::to_string(id))).string();
  return options;
}

constexpr RaftWorker::Timing kQuickRaft{300, 60, 1000, 1000};

IntermeshDeviceConfig Device(const std::string& name, const std::string& endpoint) {
  IntermeshDeviceConfig device;
  device.name = name;
  device.grpc_endpoint = endpoint;
  return device;
}

// This core ("self", Raft id 1, leading a cluster of its own) with its
// membership over a stored configuration in a folder of the test.
class MembershipRig {
 public:
  MembershipRig() : configs_(Configs()) {
    OrvexCoreUtilities::setStorageFolderOverride(data_.path().string());
    SystemEventManager::Instance().ResetForTesting();
    raft_->SetTiming(kQuickRaft);
    self_options_ = RaftOptions(data_, 1);
    {
      auto intramesh = configs_.intramesh.write();
      intramesh->data.raft_endpoint = orvex::Endpoint("127.0.0.1", static_cast<std::uint16_t>(self_options_.port));
      intramesh->data.raft_server_id = 1;
      intramesh->data.device_name = "self";
    }
    configs_.system.write()->data.base.rpc_port = 50999;
    started_ = raft_->Start(self_options_) && WaitUntil([&] { return raft_->IsLeader(); }, std::chrono::seconds(10));
    Remake();
  }
  ~MembershipRig() {
    membership_.reset();
    raft_->Stop();
    OrvexCoreUtilities::setStorageFolderOverride("");
  }

  // A new membership on the same stored configuration (as after a restart).
  void Remake() {
    membership_.reset();
    configuration_ = std::make_shared<ConfigurationManager>(configs_.system);
    configuration_->ReadConfiguration();
    membership_ = std::make_shared<IntermeshMembership>(configs_, raft_, configuration_);
    membership_->SetClock([this] { return now_; });
  }
  // The stored pending devices by name.
  std::vector<std::string> Stored() {
    ConfigurationManager reader(configs_.system);
    reader.ReadConfiguration();
    std::vector<std::string> names;
    for (const auto& device : reader.GetIntermeshDevices()) names.push_back(device.name);
    return names;
  }
  std::vector<std::string> Listed(bool members) {
    std::vector<std::string> names;
    for (const auto& device : membership_->GetSnapshot().devices)
      if (device.member == members) names.push_back(device.device.name);
    return names;
  }
  void Advance(std::chrono::milliseconds by) { now_ += by; }
  // Ticks until the condition holds, advancing the clock by the step after
  // each of the first 60 ticks; the Raft nodes run on real timers, so on a
  // busy host it goes on ticking (the clock held) for up to 20 s.
  bool TickUntil(const std::function<bool()>& condition, std::chrono::milliseconds step = std::chrono::milliseconds(500)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0;; ++i) {
      membership_->Tick();
      if (condition()) return true;
      if (i < 60)
        Advance(step);
      else if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Severity SeverityOf(const std::string& id) {
    for (const auto& event : SystemEventManager::Instance().Active(Severity::kUnspecified))
      if (event.condition_id == id) return event.severity;
    return Severity::kUnspecified;
  }
  bool Noted(const std::string& title) {
    for (const auto& event : SystemEventManager::Instance().Recent(Severity::kUnspecified, 0))
      if (event.kind == SystemEventManager::Kind::kEvent && event.title == title) return true;
    return false;
  }

  bool started_ = false;
  TempFolder data_;
  orvex::EngineConfigs configs_;
  std::shared_ptr<RaftWorker> raft_ = std::make_shared<RaftWorker>();
  RaftWorker::Options self_options_;
  std::shared_ptr<ConfigurationManager> configuration_;
  std::shared_ptr<IntermeshMembership> membership_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(10);

 private:
  static orvex::EngineConfigs Configs() { return *orvex::EngineConfigs::inMemory({}, {}, {}); }
};

TEST(MeshMembership, AddOutcomesAgainstFakePeers) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  FakePeer lone, conflicting, counting, bigger, refusing;
  lone.Answer(Identity(7, "127.0.0.1:1", {}));
  conflicting.Answer(Identity(1, "127.0.0.1:2", {1}));
  counting.Answer(Identity(5, "127.0.0.1:3", {1, 5}, 5));
  bigger.Answer(Identity(8, "127.0.0.1:4", {8, 9}, 8));
  refusing.Answer(Identity(10, "127.0.0.1:5", {10, 11}, 10));
  refusing.AddAnswer(audio_worker::AUDIO_ACTION_STATUS_FAIL);
  FakePeer silent;  // never answers its identity

  struct Case {
    const char* name;
    IntermeshDeviceConfig device;
    int outcome;
    bool pending;
  };
  const std::vector<Case> cases = {
      {"own name", Device("self", lone.endpoint()), 1, false},
      {"empty endpoint", Device("empty", ""), 1, false},
      {"empty name", Device("", lone.endpoint()), 1, false},
      {"unanswering: queued", Device("silent", silent.endpoint()), 0, true},
      {"lone device: queued with its id", Device("lone", lone.endpoint()), 0, true},
      {"has this core's id", Device("twin", conflicting.endpoint()), 1, false},
      {"already counts this core", Device("counting", counting.endpoint()), 0, false},
      {"in a bigger cluster: asked to take this core", Device("bigger", bigger.endpoint()), 0, false},
      {"in a bigger cluster that refuses", Device("refusing", refusing.endpoint()), 1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.membership_->Add({c.device}, ""), std::vector<int>{c.outcome}) << c.name;
    rig.membership_->Tick();
    const auto pending = rig.Listed(false);
    EXPECT_EQ(std::find(pending.begin(), pending.end(), c.device.name) != pending.end(), c.pending) << c.name;
  }
  // The lone device carries its Raft identity; the silent one none yet.
  for (const auto& device : rig.membership_->GetSnapshot().devices) {
    if (device.device.name == "lone") {
      EXPECT_EQ(device.device.raft_server_id, 7);
    }
    if (device.device.name == "silent") {
      EXPECT_EQ(device.device.raft_server_id, 0);
    }
  }
  EXPECT_EQ(rig.SeverityOf("intermesh/twin/id-conflict"), Severity::kAlarm);
  ASSERT_EQ(bigger.adds().size(), 1u);
  EXPECT_EQ(bigger.adds()[0].devices(0).name(), "self");
  EXPECT_EQ(bigger.adds()[0].devices(0).grpc_endpoint(), "127.0.0.1:50999");
  // Two adds of one name keep one entry, the later record.
  IntermeshDeviceConfig again = Device("silent", silent.endpoint());
  again.audio_configurations.emplace_back();
  EXPECT_EQ(rig.membership_->Add({again}, ""), std::vector<int>{0});
  EXPECT_EQ(rig.Stored(), (std::vector<std::string>{"silent", "lone"}));
  // Remove takes a conflict by name; an unknown name is refused.
  EXPECT_EQ(rig.membership_->Remove({"twin", "nobody"}), (std::vector<int>{0, 1}));
  rig.membership_->Tick();
  EXPECT_EQ(rig.SeverityOf("intermesh/twin/id-conflict"), Severity::kUnspecified);

  // The pending list survives a restart of the membership.
  rig.Remake();
  rig.membership_->Start();
  EXPECT_TRUE(WaitUntil([&] { return rig.Listed(false).size() == 2; }, std::chrono::seconds(5)));
  rig.membership_->Stop();
  EXPECT_EQ(rig.membership_->Remove({"silent"}), std::vector<int>{0});
  EXPECT_EQ(rig.Stored(), std::vector<std::string>{"lone"});
  // Own name while alone: done, and dropped at the next tick without a change.
  EXPECT_EQ(rig.membership_->Remove({"self"}), std::vector<int>{0});
  rig.membership_->Tick();
  EXPECT_TRUE(rig.raft_->IsLeader());

  // The name this core goes by, one intramesh.ini holds beyond what a new
  // name may be, is taken as it is with an add; another such name is refused.
  rig.configs_.intramesh.write()->data.device_name = std::string(300, 'n');
  std::string error;
  rig.membership_->Add({Device("empty", "")}, std::string(300, 'n'), &error);
  // The name passes; what is refused is the device, which names no endpoint.
  EXPECT_EQ(error, "device empty: it has no grpc_endpoint, the address and port where its API answers");
  error.clear();
  rig.membership_->Add({Device("empty", "")}, std::string(301, 'n'), &error);
  EXPECT_EQ(error, "device_name is 301 bytes long, longer than the 255 a device name may have");
  EXPECT_EQ(rig.configs_.intramesh.read()->data.device_name, std::string(300, 'n'));
}

// Each waiting device is looked up in turn, each named in an add on the
// caller's thread: the list and an add hold so many, the rest refused (a
// stored list's last ones kept untried), a waiting name still replaceable.
TEST(MeshMembership, TheWaitingListAndAnAddHoldAtMostSoManyDevices) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  FakePeer silent;  // never answers its identity
  constexpr std::size_t kMost = IntermeshMembership::kMostWaiting;
  const auto named = [&](std::size_t from, std::size_t count) {
    std::vector<IntermeshDeviceConfig> devices;
    for (std::size_t i = from; i < from + count; ++i) devices.push_back(Device("d" + std::to_string(i), silent.endpoint()));
    return devices;
  };
  std::string error;
  std::vector<int> expected(kMost, 0);
  expected.push_back(1);
  EXPECT_EQ(rig.membership_->Add(named(0, kMost + 1), "", &error), expected);
  EXPECT_EQ(error, "device d64: an add names at most 64 devices");
  rig.membership_->Tick();
  EXPECT_EQ(rig.Listed(false).size(), kMost);

  const std::string full = "64 devices are waiting to be added already, the most a core keeps; remove one "
                           "(RemoveIntermeshDevice) or let them join first";
  struct Case {
    const char* name;
    const char* removed_first;  // or nullptr
    std::size_t device;
    int outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one more, the list full: refused, not looked up", nullptr, 70, 1, "device d70: " + full},
      {"a waiting name replaced", nullptr, 5, 0, ""},
      {"a place freed is taken", "d0", 70, 0, ""},
      {"and the list is full again", nullptr, 71, 1, "device d71: " + full},
  };
  for (const Case& c : cases) {
    if (c.removed_first != nullptr) EXPECT_EQ(rig.membership_->Remove({c.removed_first}), std::vector<int>{0});
    error.clear();
    const int calls = silent.identity_calls();
    EXPECT_EQ(rig.membership_->Add(named(c.device, 1), "", &error), std::vector<int>{c.outcome}) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(silent.identity_calls() - calls, c.outcome == 0 ? 1 : 0) << c.name;
  }
  rig.membership_->Tick();
  EXPECT_EQ(rig.Listed(false).size(), kMost);
  EXPECT_EQ(rig.Stored().size(), kMost);

  // A stored list longer than that (written by hand): its first ones wait,
  // the rest stay stored, untried.
  std::vector<IntermeshDeviceConfig> stored = named(0, kMost + 2);
  rig.configuration_->SaveIntermeshDeviceConfigs(stored);
  ASSERT_TRUE(rig.configuration_->WriteConfiguration());
  rig.Remake();
  rig.membership_->Start();
  EXPECT_TRUE(WaitUntil([&] { return rig.Listed(false).size() == kMost; }, std::chrono::seconds(5)));
  rig.membership_->Stop();
  const auto listed = rig.Listed(false);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "d64") + std::count(listed.begin(), listed.end(), "d65"), 0);
  EXPECT_EQ(rig.Stored().size(), kMost + 2);
}

// A waiting device that never answers holds a pass for its look-up's
// deadline; the pass then goes on to the members' watch, the rest looked up
// on the next passes, the longest due first.
TEST(MeshMembership, APassLooksUpWaitingDevicesForAtMostOneUnansweredLookUp) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  FakePeer a, b, c;
  for (auto& [name, peer] : {std::pair{"a", &a}, std::pair{"b", &b}, std::pair{"c", &c}})
    ASSERT_EQ(rig.membership_->Add({Device(name, peer->endpoint())}, ""), std::vector<int>{0});
  for (FakePeer* peer : {&a, &b, &c}) peer->Stall(true);
  const auto calls = [&] {
    return std::vector<int>{a.identity_calls() - 1, b.identity_calls() - 1, c.identity_calls() - 1};
  };
  rig.Advance(std::chrono::seconds(5));  // all three due again
  rig.membership_->Tick();
  EXPECT_EQ(calls(), (std::vector<int>{1, 0, 0}));
  rig.membership_->Tick();
  EXPECT_EQ(calls(), (std::vector<int>{1, 1, 0}));
  // a and b due again, c due since before them: c goes first.
  rig.Advance(std::chrono::seconds(5));
  rig.membership_->Tick();
  EXPECT_EQ(calls(), (std::vector<int>{1, 1, 1}));
  for (FakePeer* peer : {&a, &b, &c}) peer->Stall(false);
}

// A device added again (its endpoint mended) while the membership's pass is
// looking up the record it replaces keeps the new record, listed and stored:
// the pass's answer about the old one is not written over it.
TEST(MeshMembership, AnAddWhileItsNameIsLookedUpKeepsTheNewRecord) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  FakePeer wrong, right;  // neither has an identity to give yet
  ASSERT_EQ(rig.membership_->Add({Device("mended", wrong.endpoint())}, ""), std::vector<int>{0});
  ASSERT_EQ(wrong.identity_calls(), 1);
  rig.Advance(std::chrono::seconds(6));  // its next look-up is due
  wrong.Stall(true);
  std::thread pass([&] { rig.membership_->Tick(); });
  const bool asked = WaitUntil([&] { return wrong.identity_calls() == 2; }, std::chrono::seconds(10));
  std::vector<int> outcome;
  if (asked) outcome = rig.membership_->Add({Device("mended", right.endpoint())}, "");
  wrong.Stall(false);
  pass.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(outcome, std::vector<int>{0});
  const auto devices = rig.membership_->GetSnapshot().devices;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device.grpc_endpoint, right.endpoint());
  ConfigurationManager reader(rig.configs_.system);
  reader.ReadConfiguration();
  const auto stored = reader.GetIntermeshDevices();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].grpc_endpoint, right.endpoint());
}

// A real second core: its Raft node, and its gRPC API played by a fake that
// answers its identity as a cluster of its own.
struct PeerCore {
  explicit PeerCore(const TempFolder& data) : options(RaftOptions(data, 2)) {
    raft->SetTiming(kQuickRaft);
    started = raft->Start(options);
    api.Answer(Identity(2, options.endpoint, {2}, 2));
  }
  std::shared_ptr<RaftWorker> raft = std::make_shared<RaftWorker>();
  RaftWorker::Options options;
  FakePeer api;
  bool started = false;
};

// A device removed by its name while its add is under way (the invitation
// on its way) was answered done, and joined all the same: it is taken out
// again, and nothing waits for it.
TEST(MeshMembership, ADeviceRemovedWhileItsAddIsUnderWayLeavesAgain) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  PeerCore core(rig.data_);
  ASSERT_TRUE(core.started);
  orvex::testing::GatedTcpRelay relay(core.options.port);
  ASSERT_TRUE(relay.ok());
  core.api.Answer(Identity(2, relay.endpoint(), {2}, 2));
  rig.membership_->Tick();
  ASSERT_EQ(rig.membership_->Add({Device("peer", core.api.endpoint())}, ""), std::vector<int>{0});
  // The pass proposes it; its invitation waits at the gate.
  std::thread pass([&] { rig.membership_->Tick(); });
  const bool invited = WaitUntil([&] { return relay.Accepted() > 0; }, std::chrono::seconds(10));
  std::vector<int> removed;
  if (invited) removed = rig.membership_->Remove({"peer"});
  relay.Open();
  pass.join();
  ASSERT_TRUE(invited);
  EXPECT_EQ(removed, std::vector<int>{0});
  EXPECT_TRUE(rig.TickUntil([&] { return rig.raft_->GetMembers().size() == 1; }))
      << rig.raft_->GetMembers().size() << " members";
  EXPECT_TRUE(rig.Listed(false).empty());
  EXPECT_TRUE(rig.Stored().empty());
}

TEST(MeshMembership, MembersJoinStopAnsweringLoseTheMajorityAndAreNoted) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  PeerCore core(rig.data_);
  ASSERT_TRUE(core.started);
  const auto& peer_raft = core.raft;
  const RaftWorker::Options& peer_options = core.options;
  FakePeer& peer = core.api;
  rig.membership_->Tick();  // the first pass records the members, no notes

  // Added: it joins, leaves the pending list and the stored section.
  EXPECT_EQ(rig.membership_->Add({Device("peer", peer.endpoint())}, ""), std::vector<int>{0});
  // The first list that shows it a member no longer shows it waiting.
  ASSERT_TRUE(rig.TickUntil([&] { return rig.Listed(true) == std::vector<std::string>{"peer"}; }));
  EXPECT_TRUE(rig.Listed(false).empty());
  rig.membership_->Tick();
  EXPECT_TRUE(rig.Stored().empty());
  EXPECT_TRUE(rig.Noted("peer joined the Intermesh cluster"));
  // The leader was noted as it was when the core was alone: no note.
  EXPECT_FALSE(rig.Noted("Intermesh leader is self"));
  // A cluster of two without TLS.
  EXPECT_EQ(rig.SeverityOf("intermesh/insecure"), Severity::kWarning);
  // A device of another cluster of two while this core has one: refused,
  // and the conflict stays raised until the device is removed by name.
  FakePeer other;
  other.Answer(Identity(8, "127.0.0.1:6", {8, 9}, 8));
  EXPECT_EQ(rig.membership_->Add({Device("other", other.endpoint())}, ""), std::vector<int>{1});
  rig.membership_->Tick();
  EXPECT_EQ(rig.SeverityOf("intermesh/other/merge-conflict"), Severity::kAlarm);
  EXPECT_TRUE(other.adds().empty());
  EXPECT_EQ(rig.membership_->Remove({"other"}), std::vector<int>{0});
  rig.membership_->Tick();
  EXPECT_EQ(rig.SeverityOf("intermesh/other/merge-conflict"), Severity::kUnspecified);
  // Refused again; then it leaves that cluster, as the condition asks, and
  // is added again: no conflict holds, and none is shown after the next pass.
  EXPECT_EQ(rig.membership_->Add({Device("other", other.endpoint())}, ""), std::vector<int>{1});
  rig.membership_->Tick();
  EXPECT_EQ(rig.SeverityOf("intermesh/other/merge-conflict"), Severity::kAlarm);
  other.Answer(Identity(8, "127.0.0.1:6", {8}, 8));
  EXPECT_EQ(rig.membership_->Add({Device("other", other.endpoint())}, ""), std::vector<int>{0});
  rig.membership_->Tick();
  EXPECT_EQ(rig.SeverityOf("intermesh/other/merge-conflict"), Severity::kUnspecified);
  EXPECT_EQ(rig.membership_->Remove({"other"}), std::vector<int>{0});
  // Reachable while it answers Raft; the device counts as connected.
  ASSERT_TRUE(rig.TickUntil([&] { return rig.membership_->GetSnapshot().devices.at(0).connected; }));

  struct Step {
    const char* name;
    std::chrono::milliseconds advance;
    Severity connection;
    Severity quorum;
    Severity removed;
  };
  // The peer stops: the leader's view ages out in real time (3 s of Raft
  // answers), then the injected clock runs the alarm times.
  peer_raft->Stop();
  peer.Answer(std::nullopt);
  ASSERT_TRUE(WaitUntil(
      [&] {
        rig.membership_->Tick();
        return !rig.membership_->GetSnapshot().devices.at(0).connected || !rig.raft_->IsLeader();
      },
      std::chrono::seconds(10)));
  const std::vector<Step> steps = {
      {"just unreachable", std::chrono::milliseconds(0), Severity::kUnspecified, Severity::kUnspecified,
       Severity::kUnspecified},
      {"5 s: WARNING, and no leader for 5 s: quorum ALARM", std::chrono::milliseconds(5000), Severity::kWarning,
       Severity::kAlarm, Severity::kUnspecified},
      {"29 s: still a WARNING", std::chrono::milliseconds(24000), Severity::kWarning, Severity::kAlarm,
       Severity::kUnspecified},
      {"30 s: ALARM", std::chrono::milliseconds(1000), Severity::kAlarm, Severity::kAlarm, Severity::kUnspecified},
  };
  // The lone server has lost its majority; no leader is known.
  ASSERT_TRUE(WaitUntil([&] { return rig.raft_->GetLeaderId() == 0; }, std::chrono::seconds(10)));
  for (const Step& step : steps) {
    rig.Advance(step.advance);
    rig.membership_->Tick();
    EXPECT_EQ(rig.SeverityOf("intermesh/peer/connection"), step.connection) << step.name;
    EXPECT_EQ(rig.SeverityOf("intermesh/quorum"), step.quorum) << step.name;
    EXPECT_EQ(rig.SeverityOf("intermesh/removed"), step.removed) << step.name;
  }
  // The other member reports a cluster without this core: removed while offline.
  peer.Answer(Identity(2, peer_options.endpoint, {2, 3}, 2));
  rig.Advance(std::chrono::seconds(10));
  rig.membership_->Tick();
  rig.membership_->Tick();
  EXPECT_EQ(rig.SeverityOf("intermesh/removed"), Severity::kAlarm);
  EXPECT_EQ(rig.SeverityOf("intermesh/quorum"), Severity::kUnspecified);
  // The peer answers again: the leader is back, the conditions clear.
  peer.Answer(Identity(2, peer_options.endpoint, {1, 2}, 1));
  ASSERT_TRUE(peer_raft->Start(peer_options));
  ASSERT_TRUE(rig.TickUntil([&] {
    return rig.raft_->GetLeaderId() != 0 && rig.SeverityOf("intermesh/peer/connection") == Severity::kUnspecified &&
           rig.SeverityOf("intermesh/removed") == Severity::kUnspecified;
  }));
  if (rig.raft_->GetLeaderId() == 2) {
    EXPECT_TRUE(rig.Noted("Intermesh leader is peer"));
  }
  // Reset: a cluster of its own again, noted; the peer's leave is noted.
  EXPECT_TRUE(rig.membership_->Reset());
  EXPECT_TRUE(rig.Noted("Intermesh membership reset"));
  ASSERT_TRUE(WaitUntil([&] { return rig.raft_->IsLeader(); }, std::chrono::seconds(10)));
  rig.membership_->Tick();
  EXPECT_TRUE(rig.Noted("peer left the Intermesh cluster"));
  EXPECT_EQ(rig.SeverityOf("intermesh/insecure"), Severity::kUnspecified);
  peer_raft->Stop();
}

// A core whose own node stops and starts again (as new settings restart it)
// while its peer is gone: the new run counts from its own start, as the first
// did (the connection WARNING 5 s after the member was found unreachable, the
// quorum ALARM 5 s after no leader), rather than alarm at once with what the
// last run found.
TEST(MeshMembership, ANodeStartedAgainCountsItsAlarmsFromItsOwnStart) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  PeerCore core(rig.data_);
  ASSERT_TRUE(core.started);
  rig.membership_->Tick();
  ASSERT_EQ(rig.membership_->Add({Device("peer", core.api.endpoint())}, ""), std::vector<int>{0});
  ASSERT_TRUE(rig.TickUntil([&] { return rig.raft_->GetMembers().size() == 2 && rig.Listed(false).empty(); }));
  core.raft->Stop();
  core.api.Answer(std::nullopt);
  ASSERT_TRUE(WaitUntil([&] { return rig.raft_->GetLeaderId() == 0; }, std::chrono::seconds(10)));
  // The peer as the conditions name it: its name, or its id while the
  // restarted node has yet to learn the name.
  const auto connection = [&] {
    for (const RaftMember& member : rig.raft_->GetMembers())
      if (member.id == 2) return "intermesh/" + (member.name.empty() ? std::to_string(member.id) : member.name) + "/connection";
    return std::string("intermesh/2/connection");
  };
  rig.membership_->Tick();
  rig.Advance(std::chrono::seconds(40));
  rig.membership_->Tick();
  ASSERT_EQ(rig.SeverityOf(connection()), Severity::kAlarm);
  ASSERT_EQ(rig.SeverityOf("intermesh/quorum"), Severity::kAlarm);

  rig.raft_->Stop();
  rig.membership_->Tick();
  EXPECT_EQ(rig.SeverityOf("intermesh/quorum"), Severity::kUnspecified);
  rig.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(rig.raft_->Start(rig.self_options_));
  ASSERT_TRUE(WaitUntil([&] { return rig.raft_->GetMembers().size() == 2; }, std::chrono::seconds(10)));
  struct Step {
    const char* name;
    std::chrono::milliseconds advance;
    Severity connection;
    Severity quorum;
  };
  for (const Step& step : {Step{"the first pass of the new run", std::chrono::milliseconds(0), Severity::kUnspecified,
                                Severity::kUnspecified},
                           Step{"5 s into it", std::chrono::milliseconds(5000), Severity::kWarning, Severity::kAlarm}}) {
    rig.Advance(step.advance);
    rig.membership_->Tick();
    EXPECT_EQ(rig.SeverityOf(connection()), step.connection) << step.name;
    EXPECT_EQ(rig.SeverityOf("intermesh/quorum"), step.quorum) << step.name;
  }
}

// Started where the host's task limit leaves it no thread (this test's
// process in a pids cgroup of its own), the membership does not end the
// engine's start: it says why with an ALARM, and the next change asked of it
// starts it, whose first pass clears the ALARM.
TEST(MeshMembership, AMembershipTheHostRefusesItsThreadSaysSoAndStartsAtTheNextChange) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  orvex::testing::PidsCgroup tasks("membership");
  if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
  ASSERT_TRUE(tasks.Join(getpid()));
  ASSERT_TRUE(tasks.SetLimitAbove(0));
  EXPECT_NO_THROW(rig.membership_->Start());
  ASSERT_TRUE(tasks.SetLimit(100000));
  ASSERT_TRUE(tasks.Leave(getpid()));
  EXPECT_EQ(rig.SeverityOf(IntermeshMembership::kThreadCondition), Severity::kAlarm);

  EXPECT_EQ(rig.membership_->Remove({"nobody"}), std::vector<int>{1});
  EXPECT_TRUE(WaitUntil([&] { return rig.SeverityOf(IntermeshMembership::kThreadCondition) == Severity::kUnspecified; },
                        std::chrono::seconds(10)));
}

// A core the cluster removes runs on as a cluster of its own, and says so
// until it is reset or joins again.
TEST(MeshMembership, ACoreTheClusterRemovedIsAloneAndSaysSo) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  PeerCore core(rig.data_);
  ASSERT_TRUE(core.started);
  const auto& peer_raft = core.raft;
  FakePeer& peer = core.api;
  EXPECT_EQ(rig.membership_->Add({Device("peer", peer.endpoint())}, ""), std::vector<int>{0});
  ASSERT_TRUE(rig.TickUntil([&] { return rig.Listed(true) == std::vector<std::string>{"peer"}; }));
  EXPECT_EQ(rig.SeverityOf("intermesh/alone"), Severity::kUnspecified);

  // The peer takes the lead and removes this core.
  ASSERT_TRUE(WaitUntil(
      [&] {
        rig.raft_->YieldLeadership();
        return WaitUntil([&] { return peer_raft->IsLeader(); }, std::chrono::seconds(2));
      },
      std::chrono::seconds(20)));
  ASSERT_TRUE(WaitUntil([&] { return peer_raft->RemoveServer(1) == RaftWorker::Done; }, std::chrono::seconds(20)));
  ASSERT_TRUE(rig.TickUntil([&] { return rig.SeverityOf("intermesh/alone") == Severity::kAlarm; }));
  EXPECT_TRUE(rig.Noted("Removed from the Intermesh cluster"));
  EXPECT_TRUE(WaitUntil([&] { return rig.raft_->GetMembers().size() == 1; }, std::chrono::seconds(10)));
  // Still alone on the next passes; a reset is the operator's answer.
  rig.membership_->Tick();
  EXPECT_EQ(rig.SeverityOf("intermesh/alone"), Severity::kAlarm);
  EXPECT_TRUE(rig.membership_->Reset());
  rig.membership_->Tick();
  EXPECT_EQ(rig.SeverityOf("intermesh/alone"), Severity::kUnspecified);
  peer_raft->Stop();
}

// A TCP port on loopback that takes connections in the kernel and never
// reads them, as the port of a stopped engine does; closed with the object.
class SilentPort {
 public:
  explicit SilentPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 64) == 0;
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// Without a leader's view a member counts as reachable only when it answers
// for itself: a stopped member of a cluster of two, whose Raft port and gRPC
// port still take connections, is not connected, and its connection
// condition comes beside the quorum alarm, as for one that refuses them.
TEST(MeshMembership, AMemberWhosePortsTakeConnectionsButAnswerNothingIsUnreachable) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  PeerCore core(rig.data_);
  ASSERT_TRUE(core.started);
  EXPECT_EQ(rig.membership_->Add({Device("peer", core.api.endpoint())}, ""), std::vector<int>{0});
  ASSERT_TRUE(rig.TickUntil([&] {
    const auto devices = rig.membership_->GetSnapshot().devices;
    return devices.size() == 1 && devices[0].member && devices[0].connected;
  }));
  // Stopped: its Raft port is taken by a socket that is never read, its API
  // by a server that never answers.
  core.raft->Stop();
  SilentPort raft_port(core.options.port);
  ASSERT_TRUE(raft_port.listening());
  core.api.Stall(true);
  // The lone server loses its majority on its real timers; the passes after
  // that probe the member without a leader's view.
  ASSERT_TRUE(WaitUntil(
      [&] {
        rig.membership_->Tick();
        return rig.raft_->GetLeaderId() == 0;
      },
      std::chrono::seconds(20)));
  rig.membership_->Tick();
  rig.Advance(std::chrono::seconds(5));
  rig.membership_->Tick();
  EXPECT_FALSE(rig.membership_->GetSnapshot().devices.at(0).connected);
  EXPECT_EQ(rig.SeverityOf("intermesh/peer/connection"), Severity::kWarning);
  EXPECT_EQ(rig.SeverityOf("intermesh/quorum"), Severity::kAlarm);
  core.api.Stall(false);
}

// A member's changed record (the follower hands its own to the leader)
// shows in the leader's device list at its next pass, though nothing else
// about the member changed: a moved rpc_port, then new audio configurations.
TEST(MeshMembership, AMembersChangedRecordShowsInTheDeviceList) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  PeerCore core(rig.data_);
  ASSERT_TRUE(core.started);
  EXPECT_EQ(rig.membership_->Add({Device("peer", core.api.endpoint())}, ""), std::vector<int>{0});
  ASSERT_TRUE(rig.TickUntil(
      [&] { return rig.Listed(true) == std::vector<std::string>{"peer"} && rig.Listed(false).empty(); }));
  IntermeshAudioConfigurationConfig opus;
  opus.codec = 3;
  struct Case {
    const char* what;
    std::string endpoint;
    std::vector<IntermeshAudioConfigurationConfig> audio;
  };
  const std::vector<Case> cases = {
      {"a moved rpc_port", "127.0.0.1:50161", {}},
      {"new audio configurations", "127.0.0.1:50161", {opus}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string aux = RaftMember::MakeAux("peer", c.endpoint, c.audio, false);
    ASSERT_TRUE(core.raft->UpdateAux(2, aux));
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const RaftMember& member : rig.raft_->GetMembers())
            if (member.id == 2)
              return member.grpc_endpoint == c.endpoint && member.audio_configurations.size() == c.audio.size();
          return false;
        },
        std::chrono::seconds(10)));
    rig.membership_->Tick();
    const auto devices = rig.membership_->GetSnapshot().devices;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device.grpc_endpoint, c.endpoint);
    EXPECT_EQ(devices[0].device.audio_configurations.size(), c.audio.size());
  }
  core.raft->Stop();
}

TEST(MeshMembership, IdentityAndPeerChannels) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  audio_worker::GetRaftIdentityResponse identity;
  rig.membership_->FillIdentity(identity);
  EXPECT_EQ(identity.raft_server_id(), 1);
  EXPECT_EQ(identity.device_name(), "self");
  EXPECT_EQ(identity.grpc_endpoint(), "127.0.0.1:50999");
  EXPECT_EQ(identity.leader_id(), 1);
  EXPECT_TRUE(identity.reachability_known());
  EXPECT_EQ(std::vector<int>(identity.reachable_member_ids().begin(), identity.reachable_member_ids().end()),
            std::vector<int>{1});
  EXPECT_TRUE(rig.membership_->PublishSelf());

  std::string error;
  EXPECT_TRUE(WaitUntil([&] { return rig.membership_->ActivePeerChannel(1, &error) != nullptr; }));
  EXPECT_EQ(rig.membership_->ActivePeerChannel(4, &error), nullptr);
  EXPECT_EQ(error, "core 4 isn't in this mesh");

  // Without an endpoint setting the gRPC endpoint is ":" and the port; an
  // empty name is the host name.
  rig.configs_.intramesh.write()->data.raft_endpoint.reset();
  rig.configs_.intramesh.write()->data.device_name.clear();
  EXPECT_EQ(rig.membership_->SelfGrpcEndpoint(), ":50999");
  // An IPv6 host is given in brackets, the form a gRPC channel can dial.
  rig.configs_.intramesh.write()->data.raft_endpoint = orvex::Endpoint("fd00::1", 7000);
  EXPECT_EQ(rig.membership_->SelfGrpcEndpoint(), "[fd00::1]:50999");
  rig.configs_.intramesh.write()->data.raft_endpoint.reset();
  EXPECT_FALSE(rig.membership_->SelfName().empty());
  rig.raft_->Stop();
  audio_worker::GetRaftIdentityResponse stopped;
  rig.membership_->FillIdentity(stopped);
  EXPECT_EQ(stopped.raft_server_id(), 0);
  EXPECT_EQ(stopped.raft_endpoint(), "");
  EXPECT_EQ(stopped.member_ids_size(), 0);
  EXPECT_FALSE(rig.membership_->PublishSelf());
  EXPECT_EQ(rig.membership_->ActivePeerChannel(1, &error), nullptr);
  EXPECT_EQ(error, "this core isn't part of a running mesh");
  EXPECT_EQ(rig.membership_->Add({Device("x", "127.0.0.1:1")}, "renamed"), std::vector<int>{1});
  EXPECT_EQ(rig.configs_.intramesh.read()->data.device_name, "");
}

}  // namespace

namespace {

TEST(MeshAdministration, MeshStateClearsSecretsAndAStoppedNodeAnswersPlainly) {
  MembershipRig rig;
  ASSERT_TRUE(rig.started_);
  audio_worker::GetFullConfigurationResponse configuration;
  auto& security = *configuration.add_inbound_streams()->mutable_remote_address()->mutable_security();
  security.set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
  security.set_passphrase("a long secret passphrase");
  // Account credentials, which only a caller who may configure is shown.
  auto& account = *configuration.add_sip_accounts();
  account.set_username("alice");
  account.set_password("sip-password");
  auto& profile = *configuration.add_http_auth_profiles();
  profile.set_profile_id("login");
  profile.set_login_body("user=ops&password=login-password");
  (*profile.mutable_login_headers())["X-Api-Key"] = "login-header-key";
  audio_worker::MeshEntry entry;
  auto& op = *entry.mutable_set_core_configuration();
  op.set_core_id(1);
  op.set_instance_id(1);
  op.set_configuration(configuration.SerializeAsString());
  std::string error;
  ASSERT_TRUE(rig.raft_->CommitMeshEntry(entry, &error)) << error;
  // A user with a password hash and a reset token, and a panel credential.
  audio_worker::MeshEntry create;
  auto& user = *create.mutable_web_user_create()->mutable_user();
  user.set_user_id("u1");
  user.set_password_hash("$argon2id$secret-hash");
  user.set_reset_token("reset-token-1");
  ASSERT_TRUE(rig.raft_->CommitMeshEntry(create, &error)) << error;
  audio_worker::MeshEntry credentials;
  auto& credential = (*credentials.mutable_set_panel_credentials()->mutable_credentials())["ops"];
  credential.set_password_hash("$argon2id$panel-hash");
  credential.set_changed_at_ms(5);
  ASSERT_TRUE(rig.raft_->CommitMeshEntry(credentials, &error)) << error;

  IntermeshConfigurationService service(rig.raft_, rig.membership_, nullptr, rig.configs_.intramesh);
  grpc::ServerContext context;
  audio_worker::GetMeshStateRequest request;
  request.set_user_data(9);
  audio_worker::GetMeshStateResponse answer;
  ASSERT_TRUE(service.GetMeshState(&context, &request, &answer).ok());
  EXPECT_EQ(answer.user_data(), 9);
  audio_worker::GetFullConfigurationResponse shown;
  ASSERT_TRUE(shown.ParseFromString(answer.state().cores().at(1).configuration()));
  EXPECT_TRUE(shown.inbound_streams(0).remote_address().security().passphrase().empty());
  EXPECT_TRUE(shown.inbound_streams(0).remote_address().security().key_set());
  // With access control off every caller may configure and reads the
  // accounts whole; with it required, a caller without that right (here
  // one with no key) reads them without their credentials.
  EXPECT_EQ(shown.sip_accounts(0).password(), "sip-password");
  EXPECT_EQ(shown.http_auth_profiles(0).login_body(), "user=ops&password=login-password");
  {
    orvex::GrpcAuth::Setup setup;
    setup.auth_folder = rig.data_.path() / "auth";
    setup.mode = orvex::AuthMode::Required;
    orvex::GrpcAuth::Instance().Load(setup);
    audio_worker::GetMeshStateResponse viewed;
    ASSERT_TRUE(service.GetMeshState(&context, &request, &viewed).ok());
    orvex::GrpcAuth::Setup off;
    off.auth_folder = rig.data_.path() / "auth";
    orvex::GrpcAuth::Instance().Load(off);
    audio_worker::GetFullConfigurationResponse viewer;
    ASSERT_TRUE(viewer.ParseFromString(viewed.state().cores().at(1).configuration()));
    ASSERT_EQ(viewer.sip_accounts_size(), 1);
    EXPECT_EQ(viewer.sip_accounts(0).username(), "alice");
    EXPECT_EQ(viewer.sip_accounts(0).password(), "");
    ASSERT_EQ(viewer.http_auth_profiles_size(), 1);
    EXPECT_EQ(viewer.http_auth_profiles(0).login_body(), "");
    EXPECT_TRUE(viewer.http_auth_profiles(0).login_headers().empty());
    EXPECT_TRUE(viewer.inbound_streams(0).remote_address().security().passphrase().empty());
  }
  // The replicated state itself keeps the secret.
  audio_worker::GetFullConfigurationResponse kept;
  ASSERT_TRUE(kept.ParseFromString(rig.raft_->GetMeshState().cores().at(1).configuration()));
  EXPECT_EQ(kept.inbound_streams(0).remote_address().security().passphrase(), "a long secret passphrase");
  // No sign-in secret reaches the caller either; the mesh keeps them.
  ASSERT_EQ(answer.state().web_users().users_size(), 1);
  EXPECT_EQ(answer.state().web_users().users(0).user_id(), "u1");
  EXPECT_TRUE(answer.state().web_users().users(0).password_hash().empty());
  EXPECT_TRUE(answer.state().web_users().users(0).reset_token().empty());
  ASSERT_TRUE(answer.state().panel_credentials().contains("ops"));
  EXPECT_TRUE(answer.state().panel_credentials().at("ops").password_hash().empty());
  EXPECT_EQ(answer.state().panel_credentials().at("ops").changed_at_ms(), 5);
  EXPECT_EQ(rig.raft_->GetMeshState().web_users().users(0).password_hash(), "$argon2id$secret-hash");
  EXPECT_EQ(rig.raft_->GetMeshState().panel_credentials().at("ops").password_hash(), "$argon2id$panel-hash");

  // Without an intramesh node: the fallbacks.
  audio_worker::IntermeshNodeStatus status;
  const audio_worker::GetIntermeshNodeStatusRequest status_request;
  ASSERT_TRUE(service.GetIntermeshNodeStatus(&context, &status_request, &status).ok());
  EXPECT_EQ(status.state(), audio_worker::INTERMESH_NODE_STATE_UNAVAILABLE);
  EXPECT_EQ(status.error(), "Intermesh is not part of this server");
  audio_worker::SetIntermeshEnabledRequest enable;
  audio_worker::IntermeshActionResponse action;
  ASSERT_TRUE(service.SetIntermeshEnabled(&context, &enable, &action).ok());
  EXPECT_EQ(action.status(), audio_worker::AUDIO_ACTION_STATUS_FAIL);
  const audio_worker::StreamIntermeshNodeStatusRequest stream_request;
  EXPECT_EQ(service.StreamIntermeshNodeStatus(&context, &stream_request, nullptr).error_code(),
            grpc::StatusCode::UNAVAILABLE);
  // An empty device list answers an empty status list.
  audio_worker::AddIntermeshDeviceRequest none;
  audio_worker::AddIntermeshDeviceResponse statuses;
  ASSERT_TRUE(service.AddIntermeshDevice(&context, &none, &statuses).ok());
  EXPECT_EQ(statuses.status_size(), 0);
}

}  // namespace
