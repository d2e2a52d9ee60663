// The failover monitor driven tick by tick over a fake Raft node with an
// injected clock and sleep: fencing, the serving signal, the role files, the
// leader's hand-over, take-over and demotion, and the standby's readiness.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "failover/FailoverMonitor.h"
#include "mesh/MeshIdentity.h"
#include "mesh/raft/RaftMember.h"
#include "events/SystemEventManager.h"
#include "intermesh_configuration.grpc.pb.h"
#include "mesh_state.pb.h"
#include "support/CapturingLogSink.h"
#include "support/InProcessServer.h"
#include "support/PidsCgroup.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "system.pb.h"
#include "system/OrvexCoreUtilities.h"
#include "video/files/VideoLibrary.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::TempFolder;
using TimePoint = std::chrono::steady_clock::time_point;

class FakeNode final : public FailoverMonitor::Node {
 public:
  bool IsRunning() const override { return running; }
  std::int32_t ServerId() const override { return self; }
  bool IsLeader() const override { return leader; }
  audio_worker::MeshState GetMeshState() const override { return state; }
  bool ProposeMeshEntry(const audio_worker::MeshEntry& entry) override {
    proposals.push_back(entry);
    return true;
  }
  bool HasQuorumContact(std::uint64_t max_age_ms) const override {
    asked_age_ms = max_age_ms;
    return contact;
  }
  std::map<std::int32_t, std::uint64_t> PeerResponseAgesMs() const override { return ages; }
  bool AppliedLeaderCommit() const override { return caught_up; }
  std::vector<RaftMember> GetMembers() const override { return members; }

  std::int32_t self = 1;
  bool running = true;
  bool leader = false;
  bool contact = true;
  bool caught_up = true;
  std::map<std::int32_t, std::uint64_t> ages;
  std::vector<RaftMember> members;
  audio_worker::MeshState state;
  std::vector<audio_worker::MeshEntry> proposals;
  mutable std::uint64_t asked_age_ms = 0;
};

audio_worker::FailoverGroup Group(std::uint32_t hold_ms, std::string virtual_ip = {}) {
  audio_worker::FailoverGroup group;
  group.set_core_id(1);
  group.set_primary_instance_id(1);
  group.set_standby_instance_id(2);
  group.set_hold_ms(hold_ms);
  group.set_virtual_ip(std::move(virtual_ip));
  return group;
}

// Core 1 served by the instance at the epoch, with a configuration of one party line.
void MoveCore(audio_worker::MeshState& state, std::int32_t active, std::uint64_t epoch, bool planned = false,
              std::int32_t previous = 0) {
  auto& core = (*state.mutable_cores())[1];
  core.set_core_id(1);
  core.set_active_instance_id(active);
  core.set_failover_epoch(epoch);
  core.set_activation_planned(planned);
  core.set_previous_instance_id(previous);
  audio_worker::GetFullConfigurationResponse configuration;
  configuration.add_party_lines()->set_party_line_id(5);
  core.set_configuration(configuration.SerializeAsString());
}

std::string Read(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) return {};
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class FailoverMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemEventManager::Instance().ResetForTesting();
    MeshIdentity::Instance().SetFenced(false);
    hooks.role_file_folder = (folder.path() / "redundancy").string();
    hooks.adopt_configuration = [this](const audio_worker::GetFullConfigurationResponse& configuration) {
      calls.push_back("adopt " + std::to_string(configuration.party_lines_size()));
      adopted_at = now;
    };
    hooks.restore_configuration = [this] { calls.push_back("restore"); };
    hooks.teardown_running = [this](bool another_follows) {
      calls.push_back(another_follows ? "teardown+" : "teardown");
      return true;
    };
    hooks.set_configuration_saving = [this](bool on) { calls.push_back(on ? "saving on" : "saving off"); };
    hooks.clear_stored_configuration = [this] { calls.push_back("clear"); };
    hooks.running_configuration_is_empty = [] { return true; };
    hooks.suspend_automation = [this] { calls.push_back("suspend"); };
    hooks.resume_automation = [this] { calls.push_back("resume"); };
    hooks.take_over_key_states = [this](const audio_worker::CoreKeyStates&) { calls.push_back("take keys"); };
    hooks.stage_key_states = [this](const audio_worker::CoreKeyStates&) { calls.push_back("stage keys"); };
    hooks.set_serving = [this](bool on) { calls.push_back(on ? "serving" : "not serving"); };
    hooks.address_is_local = [this](const std::string&) { return vip_here; };
  }

  FailoverMonitor& Monitor() {
    if (!monitor)
      monitor = std::make_unique<FailoverMonitor>(
          node, hooks, [this] { return now; },
          [this](std::chrono::milliseconds pause) {
            now += pause;
            if (on_sleep) on_sleep();
          });
    return *monitor;
  }
  void Tick() { Monitor().TickForTesting(); }
  // Engine 2 as the demoted standby of core 1, its calls forgotten.
  void StandBy() {
    node->self = 2;
    MoveCore(node->state, 1, 0);
    Tick();
    calls.clear();
  }
  void SetGroup(audio_worker::FailoverGroup group) {
    (*node->state.mutable_failover_groups())[group.core_id()] = std::move(group);
  }
  std::string Role() const { return Read(folder.path() / "redundancy" / "state"); }
  std::string Vrrp() const { return Read(folder.path() / "redundancy" / "state.vrrp"); }
  int Count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }

  TempFolder folder;
  std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
  FailoverMonitor::Hooks hooks;
  TimePoint now{std::chrono::hours(1)};
  std::optional<TimePoint> adopted_at;
  std::function<void()> on_sleep;
  bool vip_here = true;
  std::vector<std::string> calls;
  std::unique_ptr<FailoverMonitor> monitor;
};

// Contact pattern per 200 ms tick ('n' no majority, 'y' majority); the tick that fences.
// The monitor's hooks name the members an engine left empty: a witness needs
// the mesh identity, peer channels and security copy, an engine that can take
// a core over everything of a take-over as well.
TEST(FailoverMonitorHooks, NameTheMembersTheModeNeedsAndLeftEmpty) {
  FailoverMonitor::Hooks hooks;
  const std::vector<std::string> witness = {"core_uri",     "peer_channel",  "security_publication",
                                            "security_lag", "fetch_security", "renew_certificate"};
  EXPECT_EQ(hooks.Unset(false), witness);
  EXPECT_EQ(hooks.Unset(true).size(), witness.size() + 25);
  hooks.core_uri = [] { return std::string("urn:orvex:core:a"); };
  hooks.restore_configuration = [] {};
  hooks.role_file_folder = "/tmp";
  const auto unset = hooks.Unset(true);
  for (const char* set : {"core_uri", "restore_configuration", "role_file_folder"})
    EXPECT_EQ(std::count(unset.begin(), unset.end(), set), 0) << set;
  EXPECT_EQ(std::count(unset.begin(), unset.end(), "adopt_configuration"), 1);
  EXPECT_EQ(unset.size(), witness.size() + 25 - 3);
}

TEST_F(FailoverMonitorTest, FencesOnceTheWindowWithoutMajorityHasPassed) {
  struct Row {
    std::uint32_t hold_ms;
    std::uint64_t window_ms;
    std::string contact;
    int fencing_tick;
  };
  const std::vector<Row> rows = {
      {0, 1000, "nnnnnnnn", 5},
      {600, 300, "nnnnn", 2},
      // A shorter hold (of a group an older core committed) counts as the shortest a group may have.
      {1, 300, "nnnnn", 2},
      {0, 1000, "nnnynnnnnnn", 9},  // one answered test starts the count again
      {2000, 1000, "yyyyyy", -1},
      // The mesh node stopped ('s'): no majority is heard either.
      {0, 1000, "ysssssss", 6},
      {0, 1000, "nnsssss", 5},
      {0, 1000, "ysssysssssss", 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.contact + " hold " + std::to_string(row.hold_ms));
    SetUp();
    monitor.reset();
    calls.clear();
    node->state.Clear();
    SetGroup(Group(row.hold_ms));
    int fenced_at = -1;
    for (std::size_t i = 0; i < row.contact.size(); ++i) {
      node->contact = row.contact[i] == 'y';
      node->running = row.contact[i] != 's';
      Tick();
      if (fenced_at < 0 && Count("teardown") == 1) fenced_at = static_cast<int>(i);
      now += 200ms;
    }
    EXPECT_EQ(node->asked_age_ms, row.window_ms);
    EXPECT_EQ(fenced_at, row.fencing_tick);
    if (row.fencing_tick < 0) continue;
    EXPECT_EQ(Role(), "FENCED\n");
    EXPECT_EQ(Vrrp(), "1\n");
    EXPECT_TRUE(SystemEventManager::Instance().IsActive("redundancy/fenced"));
  }
}

TEST_F(FailoverMonitorTest, AnnouncesServingAfterTwoSecondsOfMajorityContact) {
  SetGroup(Group(0));
  const TimePoint start = now;
  for (; now - start < 1900ms; now += 100ms) Tick();
  Tick();  // 1.9 s
  EXPECT_EQ(Count("serving"), 0);
  now = start + 2000ms;
  Tick();
  Tick();
  EXPECT_EQ(Count("serving"), 1);
}

// The file written first goes; when it can't be written the other isn't touched.
TEST_F(FailoverMonitorTest, WritesRoleFilesInTheOrderThatGivesTheAddressUpFirst) {
  struct Row {
    std::int32_t self;
    const char* blocked;  // made a folder, so it can't be written
    std::string state;
    std::string vrrp;
    std::optional<std::int32_t> marked;  // the group core the marker beside them names
  };
  const std::vector<Row> rows = {
      {1, "", "ACTIVE\n", "0\n", 1},
      {2, "", "STANDBY\n", "1\n", 1},
      {3, "", "ACTIVE\n", "0\n", std::nullopt},  // in no group
      {1, "state", "", "", 1},
      {2, "state.vrrp", "", "", 1},
      {2, "group", "STANDBY\n", "1\n", 0},  // a folder in its place reads as a group of no known core
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.self) + " " + row.blocked);
    SetUp();
    monitor.reset();
    std::filesystem::remove_all(folder.path() / "redundancy");
    node->state.Clear();
    node->self = row.self;
    SetGroup(Group(0));
    MoveCore(node->state, 1, 0);
    if (*row.blocked) std::filesystem::create_directories(folder.path() / "redundancy" / row.blocked / "x");
    orvex::testing::CapturingLogSink logged;
    Tick();
    EXPECT_EQ(Role(), row.state);
    EXPECT_EQ(Vrrp(), row.vrrp);
    EXPECT_EQ(FailoverMonitor::MarkedGroupCore(folder.path() / "redundancy"), row.marked);
    EXPECT_EQ(SystemEventManager::Instance().IsActive("redundancy/role_files"), *row.blocked != '\0');
    if (!*row.blocked) continue;
    // Tried again on every tick, told once: the condition shows it meanwhile.
    for (int tick = 0; tick < 5; ++tick) {
      now += 200ms;
      Tick();
    }
    EXPECT_EQ(logged.matching("FailoverMonitor: could not ").size(), 1u);
    EXPECT_TRUE(SystemEventManager::Instance().IsActive("redundancy/role_files"));
    // Written as soon as it can be.
    std::filesystem::remove_all(folder.path() / "redundancy" / row.blocked);
    now += 200ms;
    Tick();
    EXPECT_FALSE(Role().empty());
    EXPECT_FALSE(Vrrp().empty());
    EXPECT_EQ(FailoverMonitor::MarkedGroupCore(folder.path() / "redundancy"), 1);
    EXPECT_FALSE(SystemEventManager::Instance().IsActive("redundancy/role_files"));
    EXPECT_EQ(logged.matching("FailoverMonitor: the role files in ").size(), 1u);
  }
  // Out of the group, the marker goes.
  node->state.clear_failover_groups();
  now += 200ms;
  Tick();
  EXPECT_EQ(Role(), "ACTIVE\n");
  EXPECT_EQ(FailoverMonitor::MarkedGroupCore(folder.path() / "redundancy"), std::nullopt);
}

TEST(FailoverGroupMark, AMarkerThatIsThereButUnreadableStillSaysAGroup) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("orvex-group-mark-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct Row {
    const char* text;
    std::optional<std::int32_t> core;
  };
  const std::vector<Row> rows = {
      {"7\n", 7}, {"2147483647", 2147483647}, {"", 0}, {"\n", 0}, {"0\n", 0}, {"-3\n", 0},
      {"2147483648\n", 0}, {"7x\n", 0}, {" 7\n", 0},
  };
  for (const Row& row : rows) {
    std::ofstream(folder / FailoverMonitor::kGroupMarkFile, std::ios::trunc) << row.text;
    EXPECT_EQ(FailoverMonitor::MarkedGroupCore(folder), row.core) << '"' << row.text << '"';
  }
  std::ofstream(folder / FailoverMonitor::kGroupMarkFile, std::ios::trunc) << std::string(4096, '1');
  EXPECT_EQ(FailoverMonitor::MarkedGroupCore(folder), 0) << "a long marker";
  std::filesystem::remove(folder / FailoverMonitor::kGroupMarkFile);
  EXPECT_EQ(FailoverMonitor::MarkedGroupCore(folder), std::nullopt);
  std::filesystem::create_directories(folder / FailoverMonitor::kGroupMarkFile);
  EXPECT_EQ(FailoverMonitor::MarkedGroupCore(folder), 0) << "a folder in its place";
  std::filesystem::remove_all(folder);
}

TEST_F(FailoverMonitorTest, LeaderHandsASilentCoreToItsReadyStandby) {
  struct Row {
    const char* name;
    std::int32_t self;
    std::map<std::int32_t, std::uint64_t> ages;
    std::optional<bool> ready;
    std::chrono::milliseconds led;  // how long this engine leads
    std::int32_t handed_to;         // 0: no activation
    std::uint64_t reported_at = 4;  // the epoch of the standby's report; the core's is 4
    std::uint32_t hold_ms = 0;      // the group's; 0: 2 s
  };
  const std::vector<Row> rows = {
      {"active alive", 3, {{1, 3900}, {2, 1900}}, true, 10s, 0},
      {"active silent", 3, {{1, 4100}, {2, 1900}}, true, 10s, 2},
      {"standby not heard within hold", 3, {{1, 4100}, {2, 2100}}, true, 10s, 0},
      {"standby not reported", 3, {{1, 4100}, {2, 100}}, std::nullopt, 10s, 0},
      {"standby not ready", 3, {{1, 4100}, {2, 100}}, false, 10s, 0},
      {"leader is the standby", 2, {{1, 4100}}, true, 10s, 2},
      {"leader is the active", 1, {{2, 100}}, true, 10s, 0},
      // Silence is counted from the election, whatever was heard before it.
      {"active never heard, just elected", 3, {{2, 100}}, true, 3s, 0},
      {"active never heard, long elected", 3, {{2, 100}}, true, 5s, 2},
      {"old age from before the election", 3, {{1, 90000}, {2, 100}}, true, 3s, 0},
      // A report from before the core last moved says nothing of the instance now.
      {"standby ready before the core last moved", 3, {{1, 4100}, {2, 100}}, true, 10s, 0, 3},
      // The largest hold the group holds: a few seconds of silence are far within it.
      {"silent within the largest hold", 3, {{1, 4100}, {2, 100}}, true, 10s, 0, 4,
       std::numeric_limits<std::uint32_t>::max()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    monitor.reset();
    node->state.Clear();
    node->proposals.clear();
    node->self = row.self;
    node->leader = true;
    SetGroup(Group(row.hold_ms));
    MoveCore(node->state, 1, 4);
    if (row.ready) {
      auto& readiness = (*node->state.mutable_standby_readiness())[2];
      readiness.set_instance_id(2);
      readiness.set_ready(*row.ready);
      readiness.set_epoch(row.reported_at);
    }
    node->ages = {};
    Tick();  // elected now
    node->ages = row.ages;
    now += row.led;
    Tick();
    std::vector<audio_worker::FailoverActivate> activations;
    for (const auto& entry : node->proposals)
      if (entry.has_failover_activate()) activations.push_back(entry.failover_activate());
    if (row.handed_to == 0) {
      EXPECT_TRUE(activations.empty());
      continue;
    }
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(activations[0].core_id(), 1);
    EXPECT_EQ(activations[0].instance_id(), row.handed_to);
    EXPECT_EQ(activations[0].epoch(), 5u);
    EXPECT_FALSE(activations[0].planned());
  }
}

TEST_F(FailoverMonitorTest, LeaderProposesAgainOnlyAfterTheHold) {
  node->self = 3;
  node->leader = true;
  SetGroup(Group(0));
  auto& readiness = (*node->state.mutable_standby_readiness())[2];
  readiness.set_ready(true);
  Tick();
  node->ages = {{1, 10000}, {2, 100}};
  std::vector<int> proposed;
  for (int i = 0; i < 6; ++i) {
    now += (i == 0 ? 10s : 500ms);
    node->proposals.clear();
    Tick();
    if (!node->proposals.empty() && node->proposals.back().has_failover_activate()) proposed.push_back(i);
  }
  EXPECT_EQ(proposed, (std::vector<int>{0, 4}));
}

// A new active publishes the configuration it took over until its own
// configuration publisher gives it the adopted revision, never the emptied
// one it had as the standby: the next take-over would start that.
TEST_F(FailoverMonitorTest, TakeOverPublishesTheAdoptedConfigurationNotTheStandbysEmptyOne) {
  SetGroup(Group(0));
  StandBy();
  audio_worker::GetFullConfigurationResponse emptied;  // what the demotion left: a name, a version, no entities
  emptied.set_configuration_name("default");
  emptied.set_configuration_version(7);
  Monitor().SetConfiguration(emptied);
  MoveCore(node->state, 2, 1, false, 1);
  const std::string taken = node->state.cores().at(1).configuration();
  node->proposals.clear();
  for (int i = 0; i < 10; ++i) {
    now += 200ms;
    Tick();
  }
  EXPECT_EQ(Count("adopt 1"), 1);
  for (const auto& entry : node->proposals)
    if (entry.has_set_core_configuration()) EXPECT_EQ(entry.set_core_configuration().configuration(), taken);
  // The engine's own revision of it, once saved, is published as usual.
  audio_worker::GetFullConfigurationResponse own;
  own.add_party_lines()->set_party_line_id(5);
  own.add_party_lines()->set_party_line_id(6);
  Monitor().SetConfiguration(own);
  now += 2s;
  Tick();
  ASSERT_FALSE(node->proposals.empty());
  ASSERT_TRUE(node->proposals.back().has_set_core_configuration());
  audio_worker::GetFullConfigurationResponse published;
  ASSERT_TRUE(published.ParseFromString(node->proposals.back().set_core_configuration().configuration()));
  EXPECT_EQ(published.party_lines_size(), 2);
}

// An engine that takes its core back proposes its key states at once, even
// when they are what it proposed, as the active, moments before it stood by:
// the mesh holds the other instance's since.
TEST_F(FailoverMonitorTest, TakeOverProposesTheKeyStatesAtOnce) {
  audio_worker::CoreKeyStates own;
  auto& key = *own.add_hardware();
  key.set_panel_id(3);
  key.set_key_position(1);
  key.set_talk_latched(true);
  hooks.capture_key_states = [&] { return own; };
  const auto key_proposals = [&] {
    int count = 0;
    for (const auto& entry : node->proposals) count += entry.has_set_core_key_states() ? 1 : 0;
    return count;
  };
  SetGroup(Group(0));
  MoveCore(node->state, 1, 0);
  Tick();
  ASSERT_EQ(key_proposals(), 1);
  now += 200ms;
  MoveCore(node->state, 2, 1);
  Tick();  // demoted
  now += 200ms;
  MoveCore(node->state, 1, 2, false, 2);
  audio_worker::CoreKeyStates others = own;
  others.mutable_hardware(0)->set_talk_latched(false);
  others.mutable_hardware(0)->set_listening(true);
  others.set_revision(5);
  *(*node->state.mutable_cores())[1].mutable_key_states() = others;
  node->proposals.clear();
  Tick();  // taken over
  EXPECT_EQ(Count("take keys"), 1);
  EXPECT_EQ(key_proposals(), 1);
}

// A take-over after the demotion of the same engine: which hooks run, in which order.
TEST_F(FailoverMonitorTest, DemotesAndTakesOverInHookOrder) {
  node->self = 2;
  SetGroup(Group(0));
  MoveCore(node->state, 1, 0);
  Tick();
  EXPECT_EQ(calls, (std::vector<std::string>{"not serving", "suspend", "teardown", "clear", "resume", "stage keys"}));
  EXPECT_EQ(Role(), "STANDBY\n");
  calls.clear();
  MoveCore(node->state, 2, 1, false, 1);
  Tick();
  EXPECT_EQ(calls, (std::vector<std::string>{"suspend", "saving off", "teardown+", "adopt 1", "restore", "take keys",
                                             "saving on", "resume"}));
  EXPECT_EQ(Role(), "ACTIVE\n");
  EXPECT_EQ(Vrrp(), "0\n");
  const auto recent = SystemEventManager::Instance().Recent(SystemEventManager::Severity::kUnspecified, 0);
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.back().title, "Took over");
}

// The fence's alarm and the demotion's note say that this engine stopped
// only when the teardown stopped everything it ran.
TEST_F(FailoverMonitorTest, SaysStoppedOnlyWhenTheTeardownStoppedEverything) {
  struct Row {
    bool torn_down;
    bool fence;
    std::string detail;
  };
  const std::vector<Row> rows = {
      {true, true, "This core lost touch with the mesh majority, so it stopped sending: its standby may take over"},
      {false, true,
       "This core lost touch with the mesh majority, but its running configuration could not be torn down whole: what "
       "still runs here may send beside its standby, which may take over"},
      {true, false, "Core 1 runs on the other instance; this one stopped and waits"},
      {false, false,
       "Core 1 runs on the other instance; this one could not stop everything it ran, and what still runs here may "
       "send beside it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.detail);
    SetUp();
    monitor.reset();
    node = std::make_shared<FakeNode>();
    hooks.teardown_running = [&row](bool) { return row.torn_down; };
    SetGroup(Group(0));
    std::string detail;
    if (row.fence) {
      node->contact = false;
      for (int i = 0; i < 6; ++i, now += 200ms) Tick();
      for (const auto& event : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified))
        if (event.condition_id == "redundancy/fenced") detail = event.detail;
      EXPECT_EQ(Vrrp(), "1\n");
    } else {
      node->self = 2;
      MoveCore(node->state, 1, 0);
      Tick();
      for (const auto& event : SystemEventManager::Instance().Recent(SystemEventManager::Severity::kUnspecified, 0))
        if (event.title == "Now the standby") detail = event.detail;
      EXPECT_EQ(Role(), "STANDBY\n");
    }
    EXPECT_EQ(detail, row.detail);
  }
}

// The replicated scheduled events move only with a virtual IP.
TEST_F(FailoverMonitorTest, TakeOverStagesTheRuntimeAndNotesEventsLeftBehind) {
  for (const std::string vip : {"", "192.0.2.10/24"}) {
    SCOPED_TRACE(vip.empty() ? "no virtual IP" : "virtual IP");
    SetUp();
    monitor.reset();
    node->state.Clear();
    int staged_events = -1;
    int resumed_events = -1;
    hooks.stage_runtime = [&](const audio_worker::CoreRuntime& runtime) { staged_events = runtime.events_size(); };
    // The same copy is resumed once staged.
    hooks.resume_runtime = [&](const audio_worker::CoreRuntime& runtime) {
      EXPECT_EQ(staged_events, runtime.events_size());
      EXPECT_EQ(runtime.revision(), 4u);
      resumed_events = runtime.events_size();
    };
    SetGroup(Group(0, vip));
    StandBy();
    MoveCore(node->state, 2, 1, false, 1);
    auto& runtime = *(*node->state.mutable_cores())[1].mutable_runtime();
    runtime.set_revision(4);
    for (int i = 0; i < 3; ++i) runtime.add_events();
    Tick();
    EXPECT_EQ(staged_events, vip.empty() ? 0 : 3);
    EXPECT_EQ(resumed_events, staged_events);
    const auto notes = SystemEventManager::Instance().Recent(SystemEventManager::Severity::kUnspecified, 0);
    const auto left = std::find_if(notes.begin(), notes.end(),
                                   [](const auto& note) { return note.title == "Scheduled events not resumed"; });
    ASSERT_EQ(left != notes.end(), vip.empty());
    if (left != notes.end()) {
      EXPECT_EQ(left->detail, "Core 1's failover group has no virtual IP, so the other sites in its 3 scheduled "
                              "event(s) can't reach this instance. Scheduled events don't fail over without a "
                              "virtual IP");
    }
    EXPECT_EQ(notes.back().title, "Took over");
  }
}

TEST_F(FailoverMonitorTest, TakeOverWithoutARequiredHookStopsAndIsRunAgain) {
  hooks.adopt_configuration = nullptr;
  node->self = 2;
  SetGroup(Group(0));
  StandBy();
  MoveCore(node->state, 2, 1, false, 1);
  EXPECT_THROW(Tick(), std::runtime_error);
  EXPECT_EQ(calls, (std::vector<std::string>{"suspend", "saving off", "teardown+"}));
  calls.clear();
  EXPECT_THROW(Tick(), std::runtime_error);  // not serving yet: tried again
  EXPECT_EQ(calls, (std::vector<std::string>{"suspend", "saving off", "teardown+"}));
}

// Every restore of the monitor is held from before its first step until
// after its last one (the health service answers NOT_SERVING meanwhile), and
// let go when a step throws too.
TEST_F(FailoverMonitorTest, HoldsTheHealthFromTheFirstStepOfARestoreToItsLast) {
  struct Row {
    const char* what;
    bool restore_throws;
    // Brings the monitor to the tick that restores.
    std::function<void()> before;
    std::vector<std::string> calls;
  };
  const auto fence = [this] {
    SetGroup(Group(0));
    node->contact = false;
    for (int i = 0; i < 6; ++i, now += 200ms) Tick();
    node->contact = true;
  };
  const std::vector<Row> rows = {
      {"a take-over", false,
       [this] {
         SetGroup(Group(0));
         StandBy();
         MoveCore(node->state, 2, 1, false, 1);
       },
       {"hold", "suspend", "saving off", "teardown+", "adopt 1", "restore", "take keys", "saving on", "resume",
        "let go"}},
      {"a take-over whose restore throws", true,
       [this] {
         SetGroup(Group(0));
         StandBy();
         MoveCore(node->state, 2, 1, false, 1);
       },
       {"hold", "suspend", "saving off", "teardown+", "adopt 1", "restore", "let go"}},
      {"an active started again after its fence", false, fence, {"hold", "restore", "take keys", "saving on", "let go"}},
      {"an active started again after its fence, the restore throwing", true, fence, {"hold", "restore", "let go"}},
      {"a fenced engine whose group went away", false,
       [&] {
         fence();
         node->state.clear_failover_groups();
       },
       {"hold", "restore", "saving on", "let go", "serving"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    monitor.reset();
    node->state.Clear();
    node->self = 1;
    node->contact = true;
    hooks.set_restoring = [this](bool restoring) { calls.push_back(restoring ? "hold" : "let go"); };
    hooks.restore_configuration = [this, &row] {
      calls.push_back("restore");
      if (row.restore_throws) throw std::runtime_error("the document could not be applied");
    };
    row.before();
    calls.clear();
    if (row.restore_throws) {
      EXPECT_THROW(Tick(), std::runtime_error);
    } else {
      Tick();
    }
    EXPECT_EQ(calls, row.calls);
  }
}

// A switch by hand waits for the old active's report at the new epoch.
TEST_F(FailoverMonitorTest, PlannedTakeOverWaitsForTheOldActive) {
  for (const std::optional<std::chrono::milliseconds> report : {std::optional(300ms), std::optional<std::chrono::milliseconds>()}) {
    SCOPED_TRACE(report ? "reported" : "silent");
    SetUp();
    monitor.reset();
    node->state.Clear();
    node->self = 2;
    SetGroup(Group(0));
    StandBy();
    MoveCore(node->state, 2, 3, true, 1);
    const TimePoint start = now;
    on_sleep = [&] {
      if (report && now - start >= *report) {
        auto& readiness = (*node->state.mutable_standby_readiness())[1];
        readiness.set_instance_id(1);
        readiness.set_epoch(3);
      }
    };
    Tick();
    ASSERT_TRUE(adopted_at);
    EXPECT_EQ(*adopted_at - start, report ? 300ms : 2000ms);
  }
}

// The take-over waits up to the hold for the virtual IP, then goes on either way.
TEST_F(FailoverMonitorTest, TakeOverWaitsForTheVirtualIp) {
  struct Row {
    std::optional<std::chrono::milliseconds> arrives;
    std::chrono::milliseconds started_after;
    bool alarm;
  };
  for (const Row& row : {Row{500ms, 500ms, false}, Row{std::nullopt, 2000ms, true}}) {
    SCOPED_TRACE(row.alarm ? "never arrives" : "arrives");
    SetUp();
    monitor.reset();
    node->state.Clear();
    node->self = 2;
    SetGroup(Group(0, "192.0.2.10/24"));
    StandBy();
    MoveCore(node->state, 2, 1, false, 1);
    vip_here = false;
    const TimePoint start = now;
    on_sleep = [&] { vip_here = row.arrives && now - start >= *row.arrives; };
    Tick();
    ASSERT_TRUE(adopted_at);
    EXPECT_EQ(*adopted_at - start, row.started_after);
    EXPECT_EQ(SystemEventManager::Instance().IsActive("redundancy/vip"), row.alarm);
  }
}

// A stop while a take-over waits (for the old active's report, for the
// virtual IP) ends the wait at once, however long the hold: the engine's stop
// does not wait it out. The take-over is left to the engine's next start.
TEST_F(FailoverMonitorTest, AStopEndsATakeOversWait) {
  for (const bool planned : {true, false}) {
    SCOPED_TRACE(planned ? "waiting for the old active's report" : "waiting for the virtual IP");
    SetUp();
    monitor.reset();
    node->state.Clear();
    node->self = 2;
    SetGroup(Group(std::numeric_limits<std::uint32_t>::max(), planned ? "" : "192.0.2.10/24"));
    StandBy();
    MoveCore(node->state, 2, 3, planned, 1);
    vip_here = false;
    std::mutex lock;
    std::condition_variable waited;
    int waits = 0;
    int waits_after_stop = 0;
    on_sleep = [&] {
      std::lock_guard hold(lock);
      ++waits;
      // Counted from the moment the stop is asked, not from when this case
      // decides to ask it: a busy host may hold the case's thread between the
      // two while the wait goes round.
      if (monitor->StoppingForTesting()) ++waits_after_stop;
      // Past this the wait would go on for weeks: here it ends, so that the
      // case ends either way.
      if (waits_after_stop >= 100) {
        vip_here = true;
        auto& readiness = (*node->state.mutable_standby_readiness())[1];
        readiness.set_instance_id(1);
        readiness.set_epoch(3);
      }
      waited.notify_all();
    };
    Monitor().Start(false);
    {
      std::unique_lock hold(lock);
      ASSERT_TRUE(waited.wait_for(hold, 10s, [&] { return waits >= 3; })) << "the take-over's wait";
    }
    monitor->Stop();
    // The pause under way when the stop came may end; no other follows.
    EXPECT_LE(waits_after_stop, 1);
    EXPECT_FALSE(adopted_at);
  }
}

TEST_F(FailoverMonitorTest, UnfencesAsActiveOnlyOnceCaughtUpWithTheLeader) {
  SetGroup(Group(0));
  node->contact = false;
  for (int i = 0; i < 6; ++i, now += 200ms) Tick();
  ASSERT_EQ(Role(), "FENCED\n");
  calls.clear();
  node->contact = true;
  node->caught_up = false;  // the activation that moved the core may not be applied yet
  Tick();
  EXPECT_EQ(Count("restore"), 0);
  EXPECT_EQ(Role(), "FENCED\n");
  node->caught_up = true;
  now += 200ms;
  Tick();
  EXPECT_EQ(Count("restore"), 1);
  EXPECT_EQ(Role(), "ACTIVE\n");
  EXPECT_FALSE(SystemEventManager::Instance().IsActive("redundancy/fenced"));
}

// The fence stopped the players and run-time members: starting again, the
// engine resumes them from the runtime it published before, after the restore.
TEST_F(FailoverMonitorTest, UnfencedActiveResumesTheRuntimeItPublished) {
  hooks.resume_runtime = [this](const audio_worker::CoreRuntime& runtime) {
    calls.push_back("resume runtime " + std::to_string(runtime.revision()));
  };
  SetGroup(Group(0));
  (*node->state.mutable_cores())[1].mutable_runtime()->set_revision(7);
  node->contact = false;
  for (int i = 0; i < 6; ++i, now += 200ms) Tick();
  ASSERT_EQ(Role(), "FENCED\n");
  EXPECT_EQ(Count("resume runtime 7"), 0);
  calls.clear();
  node->contact = true;
  Tick();
  const auto restore = std::find(calls.begin(), calls.end(), "restore");
  const auto resume = std::find(calls.begin(), calls.end(), "resume runtime 7");
  ASSERT_NE(restore, calls.end()) << testing::PrintToString(calls);
  ASSERT_NE(resume, calls.end()) << testing::PrintToString(calls);
  EXPECT_LT(restore, resume);
  EXPECT_EQ(Count("resume runtime 7"), 1);
  EXPECT_EQ(Role(), "ACTIVE\n");
}

// As the active it missed the group's virtual IP: a standby now, it no
// longer says so.
TEST_F(FailoverMonitorTest, FencedEngineWhoseCoreMovedBecomesTheStandby) {
  SetGroup(Group(0, "192.0.2.10/24"));
  vip_here = false;
  auto& events = SystemEventManager::Instance();
  Tick();
  ASSERT_TRUE(events.IsActive("redundancy/vip"));
  node->contact = false;
  for (int i = 0; i < 6; ++i, now += 200ms) Tick();
  ASSERT_EQ(Role(), "FENCED\n");
  calls.clear();
  node->contact = true;
  MoveCore(node->state, 2, 1, false, 1);
  Tick();
  EXPECT_EQ(Count("clear"), 1);
  EXPECT_EQ(Count("restore"), 0);
  EXPECT_EQ(Count("teardown"), 0);  // torn down when it fenced
  EXPECT_EQ(Role(), "STANDBY\n");
  EXPECT_FALSE(events.IsActive("redundancy/vip"));
}

TEST_F(FailoverMonitorTest, FencedEngineWhoseGroupWentAwayServesAlone) {
  SetGroup(Group(0));
  node->contact = false;
  for (int i = 0; i < 6; ++i, now += 200ms) Tick();
  ASSERT_EQ(Role(), "FENCED\n");
  calls.clear();
  node->state.clear_failover_groups();
  Tick();
  EXPECT_EQ(calls, (std::vector<std::string>{"restore", "saving on", "serving"}));
  EXPECT_EQ(Role(), "ACTIVE\n");
  EXPECT_EQ(Vrrp(), "0\n");
  EXPECT_FALSE(SystemEventManager::Instance().IsActive("redundancy/fenced"));
  calls.clear();
  Tick();
  EXPECT_TRUE(calls.empty());
}

// The conditions of a group member go when the engine leaves the group (or,
// for the standby's verdict, when its mesh node stops), and come back when it
// rejoins and they hold again.
TEST_F(FailoverMonitorTest, AnEngineThatLeftItsGroupShowsNoneOfItsConditions) {
  struct Row {
    const char* condition;
    std::int32_t self;  // 1 the active, 2 the standby
    bool node_stops;    // the mesh node stops, the group stays
  };
  for (const Row& row : {Row{"redundancy/standby", 2, false}, Row{"redundancy/vip", 1, false},
                         Row{"redundancy/standby", 2, true}}) {
    SCOPED_TRACE(std::string(row.condition) + (row.node_stops ? ", the node stopped" : ", the group removed"));
    SetUp();
    monitor.reset();
    node->state.Clear();
    node->self = row.self;
    hooks.running_configuration_is_empty = [] { return false; };  // a standby with entities of its own
    vip_here = false;
    const auto group = Group(0, "192.0.2.10/24");
    SetGroup(group);
    MoveCore(node->state, 1, 0);
    auto& events = SystemEventManager::Instance();
    Tick();
    ASSERT_TRUE(events.IsActive(row.condition));
    if (row.node_stops) {
      node->running = false;
    } else {
      node->state.clear_failover_groups();
    }
    now += 1s;
    Tick();
    EXPECT_FALSE(events.IsActive(row.condition));
    node->running = true;
    SetGroup(group);
    now += 1s;
    Tick();
    EXPECT_TRUE(events.IsActive(row.condition));
  }
}

TEST_F(FailoverMonitorTest, WatchesTheVirtualIp) {
  SetGroup(Group(0, "192.0.2.10/24"));
  int started = 0;
  hooks.start_streams_from = [&](const std::string& address) {
    EXPECT_EQ(address, "192.0.2.10");
    return ++started;
  };
  auto& events = SystemEventManager::Instance();
  vip_here = false;
  Tick();
  EXPECT_TRUE(events.IsActive("redundancy/vip"));
  vip_here = true;
  now += 500ms;
  Tick();  // within the second: not looked at
  EXPECT_EQ(started, 0);
  now += 600ms;
  Tick();
  EXPECT_EQ(started, 1);
  EXPECT_FALSE(events.IsActive("redundancy/vip"));
  EXPECT_EQ(events.Recent(SystemEventManager::Severity::kUnspecified, 0).back().detail,
            "192.0.2.10/24 is on this core now, so 1 streams sending from it were started");
  vip_here = false;
  now += 1s;
  Tick();
  EXPECT_TRUE(events.IsActive("redundancy/vip"));
}

// The address may come after the restore tried the streams that send from it
// but before the first look (the take-over gave up waiting, or the engine
// restored at start-up): at that look those that don't run start, and the
// take-over's alarm goes. When they all run, nothing is said.
TEST_F(FailoverMonitorTest, StartsTheStreamsOfAnAddressThatCameBeforeTheFirstLook) {
  struct Row {
    const char* what;
    bool take_over;
    int not_running;
  };
  for (const Row& row : {Row{"taken over, the address came during the restore", true, 1},
                         Row{"started with the address here, every stream running", false, 0}}) {
    SCOPED_TRACE(row.what);
    SetUp();
    monitor.reset();
    node->state.Clear();
    SetGroup(Group(0, "192.0.2.10/24"));
    std::vector<std::string> asked;
    hooks.start_streams_from = [&](const std::string& address) {
      asked.push_back(address);
      return row.not_running;
    };
    hooks.restore_configuration = [&] { vip_here = true; };
    node->self = 1;
    if (row.take_over) {
      StandBy();
      MoveCore(node->state, 2, 1, false, 1);
      vip_here = false;
    }
    Tick();
    auto& events = SystemEventManager::Instance();
    EXPECT_EQ(asked, std::vector<std::string>{"192.0.2.10"});
    EXPECT_FALSE(events.IsActive("redundancy/vip"));
    const auto notes = events.Recent(SystemEventManager::Severity::kUnspecified, 0);
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(), [](const auto& note) { return note.title == "The virtual IP arrived"; }),
              row.not_running);
    now += 1s;
    Tick();  // present again: nothing more
    EXPECT_EQ(asked.size(), 1u);
  }
}

// The monitor's thread held inside a hook of its first tick while others stop
// it: two Stops from two threads at once (which joined the thread twice), and
// a Stop from the hook itself while another thread's Stop waits for the
// thread. Every Stop returns without an error, and the monitor starts again.
TEST_F(FailoverMonitorTest, StopsFromTwoThreadsAtOnceAndFromItsOwnHook) {
  for (const bool from_hook : {false, true}) {
    SCOPED_TRACE(from_hook ? "a Stop from the hook" : "two Stops at once");
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::vector<std::string> errors;
    auto stop = [&] {
      try {
        monitor->Stop();
      } catch (const std::exception& error) {
        std::lock_guard hold(lock);
        errors.push_back(error.what());
      }
    };
    hooks.set_serving = [&](bool) {
      std::unique_lock hold(lock);
      entered = true;
      changed.notify_all();
      changed.wait_for(hold, 10s, [&] { return released; });
      hold.unlock();
      if (from_hook) stop();
    };
    monitor.reset();
    Monitor().Start(true);
    {
      std::unique_lock hold(lock);
      ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return entered; })) << "the first tick";
    }
    std::vector<std::thread> stoppers;
    for (int i = 0; i < (from_hook ? 1 : 2); ++i) stoppers.emplace_back(stop);
    // Gives the stoppers the time to reach the join; they wait there however long.
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard hold(lock);
      released = true;
    }
    changed.notify_all();
    for (std::thread& stopper : stoppers) stopper.join();
    EXPECT_EQ(errors, std::vector<std::string>{});
    // Stopped and joined, it starts again and stops.
    Monitor().Start(true);
    monitor->Stop();
  }
}

// Where the host refuses the monitor its thread, nothing would watch the mesh
// for the engine: whatever it was to be, it is left fenced, serving nothing,
// with its stored configuration kept, and a standby tells the mesh it can't
// be ready (its last verdict said it was).
TEST_F(FailoverMonitorTest, AnEngineWhoseMonitorTheHostRefusesAThreadServesNothing) {
  struct Row {
    std::string name;
    std::int32_t self;
    bool serving;
    bool held_back;
    std::vector<std::string> calls;
    bool torn_down = true;
  };
  const std::vector<Row> rows = {
      {"the group's active", 1, true, false, {"not serving", "saving off", "teardown"}},
      {"an engine by itself", 1, true, false, {"not serving", "saving off", "teardown"}},
      // What it could not stop is told, not hidden behind "serves nothing".
      {"an active whose teardown fails", 1, true, false, {"not serving", "saving off", "teardown"}, false},
      {"the group's standby", 2, false, false, {"not serving"}},
      {"a member held back", 1, true, true, {"not serving"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    monitor.reset();
    calls.clear();
    node->state.Clear();
    node->proposals.clear();
    node->self = row.self;
    hooks.teardown_running = [this, &row](bool) {
      calls.push_back("teardown");
      return row.torn_down;
    };
    if (row.name != "an engine by itself") {
      SetGroup(Group(0));
      MoveCore(node->state, 1, 0);
      audio_worker::StandbyReadiness ready;
      ready.set_instance_id(2);
      ready.set_ready(true);
      (*node->state.mutable_standby_readiness())[2] = ready;
    }
    MeshIdentity::Instance().Update(node->state, row.self);
    orvex::testing::PidsCgroup tasks("failover-monitor");
    if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
    ASSERT_TRUE(tasks.Join(getpid()));
    ASSERT_TRUE(tasks.SetLimitAbove(0));
    if (row.held_back) {
      EXPECT_NO_THROW(Monitor().StartHeldBack({1, "its mesh node is not running"}));
    } else {
      EXPECT_NO_THROW(Monitor().Start(row.serving));
    }
    ASSERT_TRUE(tasks.SetLimit(100000));
    ASSERT_TRUE(tasks.Leave(getpid()));
    const bool standby = row.self == 2;
    EXPECT_EQ(calls, row.calls);
    EXPECT_EQ(Role(), standby ? "STANDBY\n" : "FENCED\n");
    EXPECT_EQ(Vrrp(), "1\n");
    const std::string condition = standby ? "redundancy/standby" : "redundancy/fenced";
    const auto active = SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified);
    EXPECT_TRUE(std::any_of(active.begin(), active.end(), [&](const auto& event) {
      return event.condition_id == condition && event.severity == SystemEventManager::Severity::kAlarm &&
             (event.detail.find("could not be torn down whole") != std::string::npos) == !row.torn_down;
    })) << condition;
    if (!row.held_back)
      EXPECT_EQ(MeshIdentity::Instance().Current().role,
                standby ? MeshIdentity::Role::kStandby : MeshIdentity::Role::kFenced);
    const bool told = std::any_of(node->proposals.begin(), node->proposals.end(), [](const auto& entry) {
      return entry.has_report_standby() && entry.report_standby().readiness().instance_id() == 2 &&
             !entry.report_standby().readiness().ready();
    });
    EXPECT_EQ(told, standby) << "the standby tells the mesh it is not ready";
    monitor->Stop();
    MeshIdentity::Instance().SetFenced(false);
    MeshIdentity::Instance().SetHeldBack(false);
  }
}

TEST(VirtualIpWatchTest, OnlyChangesAct) {
  using T = VirtualIpWatch::Transition;
  struct Row {
    std::vector<bool> looks;
    std::vector<T> transitions;
  };
  const std::vector<Row> rows = {
      {{true, true, false, false, true}, {T::kFound, T::kNothing, T::kMissing, T::kNothing, T::kArrived}},
      {{false, true}, {T::kMissing, T::kArrived}},
  };
  for (const Row& row : rows) {
    VirtualIpWatch watch;
    std::vector<T> seen;
    for (bool present : row.looks) seen.push_back(watch.Observe(present));
    EXPECT_EQ(seen, row.transitions);
    watch.Reset();  // a first look again
    EXPECT_EQ(watch.Observe(row.looks.front()), row.transitions.front());
  }
}

TEST(FailoverReadinessTest, ReportsTheFirstObstacle) {
  TempFolder folder;
  const std::string present = (folder.path() / "present.wav").string();
  std::ofstream(present) << "x";
  const std::string missing = (folder.path() / "missing.wav").string();
  audio_worker::GetFullConfigurationResponse full;
  full.add_audio_files()->set_file_location(present);
  full.add_audio_files()->set_file_location(missing);
  full.add_audio_files()->set_file_location("https://example.invalid/a.wav");
  full.add_audio_files()->set_file_location(folder.path().string());  // a folder counts as present
  // A link counts as what it names: the player reads through it.
  const std::string linked = (folder.path() / "linked.wav").string();
  std::filesystem::create_symlink(present, linked);
  full.add_audio_files()->set_file_location(linked);
  const std::string dangling = (folder.path() / "dangling.wav").string();
  std::filesystem::create_symlink(folder.path() / "unmounted" / "take.wav", dangling);
  full.add_audio_files()->set_file_location(dangling);
  full.add_audio_files()->set_file_location(missing);
  auto* line = full.add_party_lines();
  line->mutable_transcription()->set_enabled(true);
  line->mutable_transcription()->set_model_id("model-a");
  line->mutable_transcription()->set_punctuation_model_id("punct-b");
  auto* quiet = full.add_party_lines();
  quiet->mutable_transcription()->set_model_id("model-off");
  audio_worker::GetFullConfigurationResponse no_audio = full;
  no_audio.clear_audio_files();
  // Video files live in the library folder and must be regular files; each missing one is named once.
  OrvexCoreUtilities::setStorageFolderOverride(folder.path().string());
  std::filesystem::create_directories(orvex::video::library::PathOf("folder.mp4"));
  std::ofstream(orvex::video::library::PathOf("present.mp4")) << "x";
  audio_worker::GetFullConfigurationResponse videos = no_audio;
  for (const char* name : {"clip.mp4", "present.mp4", "folder.mp4", "clip.mp4", "../escape.mp4"})
    videos.add_video_files()->set_file_name(name);

  const auto state_with = [](std::string bytes, audio_worker::MeshAudioEncryption encryption) {
    audio_worker::MeshState state;
    auto& core = (*state.mutable_cores())[1];
    core.set_configuration(std::move(bytes));
    core.set_audio_encryption(encryption);
    return state;
  };
  const auto none = audio_worker::MESH_AUDIO_ENCRYPTION_NONE;
  const auto mlkem = audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM;
  const std::function<bool(const std::string&)> no_models = [](const std::string&) { return false; };
  struct Row {
    audio_worker::MeshState state;
    bool empty;
    std::function<bool(const std::string&)> models;
    std::string lag;
    std::optional<audio_worker::MeshAudioEncryption> encryption;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {state_with("", none), false, {}, "", {}, "this core runs a configuration of its own; a standby must be dedicated (empty)"},
      {audio_worker::MeshState(), true, {}, "", {}, "the primary's configuration hasn't reached the mesh yet"},
      {state_with("", none), true, {}, "", {}, "the primary's configuration hasn't reached the mesh yet"},
      {state_with("\xff\xff\xff", none), true, {}, "", {}, "the primary's configuration in the mesh can't be read"},
      {state_with(full.SerializeAsString(), none), true, {}, "the security copy lags", {}, "the security copy lags"},
      {state_with(full.SerializeAsString(), none), true, no_models, "", mlkem,
       "missing audio files: " + missing + ", " + dangling + ", " + missing},
      {state_with(videos.SerializeAsString(), none), true, no_models, "", {}, "missing video files: clip.mp4, folder.mp4"},
      {state_with(no_audio.SerializeAsString(), none), true, no_models, "", {}, "missing speech models: model-a, punct-b"},
      {state_with(no_audio.SerializeAsString(), none), true, {}, "", {}, ""},
      {state_with(no_audio.SerializeAsString(), mlkem), true, {}, "", none,
       "the primary encrypts its intramesh audio with ML-KEM but this core would not; set the same intramesh audio "
       "encryption on both"},
      {state_with(no_audio.SerializeAsString(), none), true, {}, "", mlkem,
       "this core would encrypt its intramesh audio with ML-KEM but the primary does not; set the same intramesh audio "
       "encryption on both"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const Row& row = rows[i];
    EXPECT_EQ(FailoverMonitor::NotReadyReason(row.state, 1, row.empty, row.models, row.lag, row.encryption), row.reason);
  }
  OrvexCoreUtilities::setStorageFolderOverride("");
}

TEST_F(FailoverMonitorTest, StandbyReportsAChangedVerdictAtMostOnceASecond) {
  node->self = 2;
  SetGroup(Group(0));
  MoveCore(node->state, 1, 7);
  const auto reports = [&] {
    std::vector<audio_worker::StandbyReadiness> found;
    for (const auto& entry : node->proposals)
      if (entry.has_report_standby()) found.push_back(entry.report_standby().readiness());
    return found;
  };
  Tick();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_TRUE(reports()[0].ready());
  EXPECT_EQ(reports()[0].epoch(), 7u);
  bool empty = false;
  hooks.running_configuration_is_empty = [&] { return empty; };
  monitor.reset();
  node->proposals.clear();
  Tick();
  now += 200ms;
  Tick();  // the same verdict, the mesh not holding it yet: within the second
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_TRUE(SystemEventManager::Instance().IsActive("redundancy/standby"));
  (*node->state.mutable_standby_readiness())[2] = reports()[0];
  now += 1s;
  Tick();  // the mesh holds it
  EXPECT_EQ(reports().size(), 1u);
}

// The standby copies the speech models its core's configuration needs and
// it lacks, at most every 10 s, and only while it knows the active's endpoint.
TEST_F(FailoverMonitorTest, StandbyCopiesTheSpeechModelsItLacks) {
  node->self = 2;
  SetGroup(Group(0));
  MoveCore(node->state, 1, 0);
  audio_worker::GetFullConfigurationResponse configuration;
  for (const auto& [model, enabled] : std::vector<std::pair<std::string, bool>>{
           {"model-a", true}, {"model-a", true}, {"model-off", false}}) {
    auto& transcription = *configuration.add_party_lines()->mutable_transcription();
    transcription.set_enabled(enabled);
    transcription.set_model_id(model);
    transcription.set_punctuation_model_id("punct-b");
  }
  (*node->state.mutable_cores())[1].set_configuration(configuration.SerializeAsString());
  std::mutex mutex;
  std::set<std::string> present{"punct-b"};
  std::vector<std::string> fetched;
  hooks.speech_model_present = [&](const std::string& model) {
    std::lock_guard hold(mutex);
    return present.contains(model);
  };
  hooks.fetch_speech_model = [&](std::int32_t core, const std::string& model) {
    std::lock_guard hold(mutex);
    fetched.push_back(std::to_string(core) + " " + model);
    return fetched.size() == 2 ? std::string("core 1 couldn't describe model-a") : std::string();
  };
  const auto fetches = [&] {
    std::lock_guard hold(mutex);
    return fetched.size();
  };
  const auto tick_after = [&](std::chrono::milliseconds pause) {
    now += pause;
    Tick();
  };
  // Ticks without moving the clock until the copies asked for reach count;
  // a tick that finds the previous worker still running starts none.
  const auto ticks_until = [&](std::size_t count) {
    return orvex::testing::WaitUntil([&] {
      Tick();
      return fetches() == count;
    }, 20s);
  };
  tick_after(0ms);  // no endpoint for the active: nothing starts, the next fetch still waits
  RaftMember active;
  active.id = 1;
  active.grpc_endpoint = "127.0.0.1:1";
  node->members = {active};
  tick_after(9s);
  tick_after(1s);
  ASSERT_TRUE(ticks_until(1));
  tick_after(5s);  // within the 10 s
  tick_after(5s);  // the copy failed to start: asked for again
  ASSERT_TRUE(ticks_until(2));
  {
    std::lock_guard hold(mutex);
    present.insert("model-a");
  }
  for (int period = 0; period < 3; ++period) tick_after(10s);  // every model present: nothing to copy
  {
    std::lock_guard hold(mutex);
    present.erase("punct-b");
  }
  tick_after(10s);
  ASSERT_TRUE(ticks_until(3));
  monitor.reset();  // joins the copy worker
  EXPECT_EQ(fetched, (std::vector<std::string>{"1 model-a", "1 model-a", "1 punct-b"}));
}

// A copy the host refuses a thread, or whose transfer fails with an
// exception, ends there: the engine goes on, and the next period copies again.
TEST_F(FailoverMonitorTest, AStandbyCopiesAgainAfterACopyThatCouldNotRunOrFailed) {
  struct Row {
    std::string name;
    bool refuse_thread;
    bool throw_first;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"the host refuses the copy a thread", true, false, "the host refused the file copy a thread"},
      {"the first transfer throws", false, true, "the file copy failed: no room for the model"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    monitor.reset();
    node->state.Clear();
    node->self = 2;
    SetGroup(Group(0));
    MoveCore(node->state, 1, 0);
    audio_worker::GetFullConfigurationResponse configuration;
    auto& transcription = *configuration.add_party_lines()->mutable_transcription();
    transcription.set_enabled(true);
    transcription.set_model_id("model-a");
    (*node->state.mutable_cores())[1].set_configuration(configuration.SerializeAsString());
    RaftMember active;
    active.id = 1;
    active.grpc_endpoint = "127.0.0.1:1";
    node->members = {active};
    std::mutex mutex;
    int asked = 0;
    hooks.speech_model_present = [](const std::string&) { return false; };
    hooks.fetch_speech_model = [&](std::int32_t, const std::string&) {
      std::lock_guard hold(mutex);
      if (++asked == 1 && row.throw_first) throw std::runtime_error("no room for the model");
      return std::string();
    };
    const auto asks = [&] {
      std::lock_guard hold(mutex);
      return asked;
    };
    orvex::testing::CapturingLogSink log;
    if (row.refuse_thread) {
      orvex::testing::PidsCgroup tasks("failover-copy");
      if (!tasks.Available()) GTEST_SKIP() << tasks.WhyNot();
      ASSERT_TRUE(tasks.Join(getpid()));
      ASSERT_TRUE(tasks.SetLimitAbove(0));
      EXPECT_NO_THROW(Tick());
      ASSERT_TRUE(tasks.SetLimit(100000));
      ASSERT_TRUE(tasks.Leave(getpid()));
      EXPECT_EQ(asks(), 0);
    } else {
      Tick();
      ASSERT_TRUE(orvex::testing::WaitUntil([&] { return asks() == 1; }, 20s));
    }
    EXPECT_TRUE(orvex::testing::WaitUntil([&] { return log.has(orvex::log::LogSeverity::kError, row.logged); }, 20s)) << row.logged;
    const int before = asks();
    // The next period starts the copy again.
    now += 10s;
    EXPECT_TRUE(orvex::testing::WaitUntil([&] {
      Tick();
      return asks() > before;
    }, 20s));
    monitor.reset();
  }
}

// An active that answers no file, and notes how long each fetch was given.
class SilentFileSource final : public audio_worker::IntermeshConfigurationService::Service {
 public:
  grpc::Status FetchMeshFile(grpc::ServerContext* context, const audio_worker::FetchMeshFileRequest* request,
                             grpc::ServerWriter<audio_worker::FetchMeshFileResponse>*) override {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(context->deadline() -
                                                                         std::chrono::system_clock::now());
    std::lock_guard hold(mutex);
    asked.push_back(request->video_file_name().empty() ? request->path() : request->video_file_name());
    given[asked.back()] = left.count();
    return {grpc::StatusCode::NOT_FOUND, "not here"};
  }
  std::map<std::string, std::int64_t> Given() {
    std::lock_guard hold(mutex);
    return given;
  }

  std::mutex mutex;
  std::vector<std::string> asked;
  std::map<std::string, std::int64_t> given;
  orvex::testing::InProcessServer<audio_worker::IntermeshConfigurationService> served{this};
};

// A missing audio file is given ten minutes, a video file an hour; two
// players of one file fetch it once.
TEST_F(FailoverMonitorTest, StandbyGivesAMissingAudioFileTenMinutesAndAVideoFileAnHour) {
  OrvexCoreUtilities::setStorageFolderOverride(folder.path().string());
  SilentFileSource active_files;
  node->self = 2;
  SetGroup(Group(0));
  MoveCore(node->state, 1, 0);
  audio_worker::GetFullConfigurationResponse configuration;
  configuration.add_audio_files()->set_file_location("take.wav");
  configuration.add_video_files()->set_file_name("clip.mp4");
  configuration.add_audio_files()->set_file_location("take.wav");
  (*node->state.mutable_cores())[1].set_configuration(configuration.SerializeAsString());
  RaftMember active;
  active.id = 1;
  active.grpc_endpoint = "127.0.0.1:1";
  node->members = {active};
  hooks.peer_channel = [&](const std::string&) { return active_files.served.channel(); };
  Tick();
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return active_files.Given().size() == 2; }, 20s));
  monitor.reset();  // joins the fetch worker
  OrvexCoreUtilities::setStorageFolderOverride("");
  const auto given = active_files.Given();
  ASSERT_EQ(given.size(), 2u);
  {
    std::lock_guard hold(active_files.mutex);
    EXPECT_EQ(active_files.asked, (std::vector<std::string>{"take.wav", "clip.mp4"}));
  }
  // Whole seconds left when the call arrived: a moment less than it was given.
  EXPECT_GE(given.at("take.wav"), 590);
  EXPECT_LE(given.at("take.wav"), 600);
  EXPECT_GE(given.at("clip.mp4"), 3590);
  EXPECT_LE(given.at("clip.mp4"), 3600);
}

}  // namespace
