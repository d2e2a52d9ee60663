// The failover monitor's copy duties on a lone Raft node, with the steady
// clock of their pacing injected: an active publishes its security digests
// and runtime only when the mesh holds others, at most every 2 s and every
// second; a standby stages each runtime revision once (again when the group
// gains a virtual IP, then with its scheduled events) and checks its
// security settings at once on a new revision, else every 2 s, raising the
// alarm when they can't be copied, which goes when its mesh node stops.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "failover/FailoverMonitor.h"
#include "mesh/LoneRaftNode.h"
#include "events/SystemEventManager.h"
#include "failover/replication/SecurityReplication.h"
#include "failover/runtime/RuntimeReplication.h"
#include "mesh_state.pb.h"
#include "system.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::WaitUntil;

constexpr auto kDeadline = 20s;

class CopyDuties : public ::testing::Test {
 protected:
  void SetUp() override { SystemEventManager::Instance().ResetForTesting(); }
  void TearDown() override {
    if (monitor_) monitor_->Stop();
    SystemEventManager::Instance().ResetForTesting();
  }

  // Core 1's group: instance 1 its primary (and, with no activation, its active), 2 its standby.
  void Group(orvex::testing::LoneRaftNode& node, const std::string& virtual_ip = "") {
    audio_worker::MeshEntry entry;
    auto& group = *entry.mutable_set_failover_group()->mutable_group();
    group.set_core_id(1);
    group.set_primary_instance_id(1);
    group.set_standby_instance_id(2);
    group.set_virtual_ip(virtual_ip);
    Commit(node, entry);
  }
  static void Commit(orvex::testing::LoneRaftNode& node, const audio_worker::MeshEntry& entry) {
    std::string error;
    ASSERT_TRUE(node.raft->CommitMeshEntry(entry, &error)) << error;
  }
  static audio_worker::MeshCoreState Core(orvex::testing::LoneRaftNode& node) {
    const auto state = node.raft->GetMeshState();
    const auto found = state.cores().find(1);
    return found != state.cores().end() ? found->second : audio_worker::MeshCoreState();
  }
  // A runtime of the active with a paused player at the position, and one scheduled event.
  static audio_worker::CoreRuntime Runtime(std::int64_t position) {
    audio_worker::CoreRuntime runtime;
    auto& event = *runtime.add_events();
    event.set_event_id("ev");
    event.set_definition(R"({"eventId":"ev"})");
    auto& player = *runtime.add_players();
    player.set_session_id(4);
    player.set_state(audio_worker::MEDIA_RUN_STATE_PAUSED);
    player.set_position_ms(position);
    player.set_at_unix_ms(runtime_replication::NowUnixMs());
    return runtime;
  }
  // Waits until the monitor ticked count more times.
  void Ticks(int count) {
    const int from = ticks_.load();
    ASSERT_TRUE(WaitUntil([&] { return ticks_.load() >= from + count; }, kDeadline));
  }
  void Advance(std::chrono::milliseconds by) { offset_ms_.fetch_add(by.count()); }
  // Stops the monitor where a case's body ends: the hooks read the case's
  // locals, and the node is one, which are gone before TearDown runs.
  struct Running {
    CopyDuties& duties;
    ~Running() {
      if (duties.monitor_) duties.monitor_->Stop();
    }
  };
  [[nodiscard]] Running Start(orvex::testing::LoneRaftNode& node, FailoverMonitor::Hooks hooks, bool serving) {
    // Every tick asks for the core URI first.
    hooks.core_uri = [this] {
      ticks_.fetch_add(1);
      return std::string();
    };
    monitor_ = std::make_unique<FailoverMonitor>(node.raft, std::move(hooks), [this] {
      return std::chrono::steady_clock::time_point(1h) + std::chrono::milliseconds(offset_ms_.load());
    });
    monitor_->Start(serving);
    return Running{*this};
  }

  std::atomic<int> ticks_{0};
  std::atomic<std::int64_t> offset_ms_{0};
  std::unique_ptr<FailoverMonitor> monitor_;
};

TEST_F(CopyDuties, TheActivePublishesOnlyWhatTheMeshLacksAtItsPace) {
  orvex::testing::LoneRaftNode node(1);
  ASSERT_TRUE(node.started);
  Group(node);
  std::mutex mutex;
  audio_worker::SetCoreSecurity publication;
  publication.set_digest("digest one");
  publication.set_witness_digest("witness one");
  std::atomic<std::int64_t> position{1000};
  std::atomic<int> captures{0};
  FailoverMonitor::Hooks hooks;
  hooks.security_publication = [&] {
    std::lock_guard hold(mutex);
    return publication;
  };
  hooks.capture_runtime = [&] {
    captures.fetch_add(1);
    return Runtime(position.load());
  };
  const auto running = Start(node, std::move(hooks), true);
  ASSERT_TRUE(WaitUntil([&] { return Core(node).security().revision() == 1 && Core(node).runtime().revision() == 1; },
                        kDeadline));
  EXPECT_EQ(Core(node).security().digest(), "digest one");
  EXPECT_EQ(Core(node).runtime().players(0).position_ms(), 1000);
  // Past both periods, the mesh holds what is published: nothing new.
  Advance(2500ms);
  Ticks(3);
  EXPECT_EQ(Core(node).security().revision(), 1u);
  EXPECT_EQ(Core(node).runtime().revision(), 1u);
  EXPECT_GE(captures.load(), 2) << "the runtime is captured every second";

  // Changes wait for their periods.
  {
    std::lock_guard hold(mutex);
    publication.set_refusal("no client certificates");
  }
  position.store(30000);
  Ticks(3);
  EXPECT_EQ(Core(node).security().revision(), 1u);
  EXPECT_EQ(Core(node).runtime().revision(), 1u);
  Advance(1000ms);
  ASSERT_TRUE(WaitUntil([&] { return Core(node).runtime().revision() == 2; }, kDeadline));
  EXPECT_EQ(Core(node).security().revision(), 1u);
  Advance(1000ms);
  ASSERT_TRUE(WaitUntil([&] { return Core(node).security().revision() == 2; }, kDeadline));
  EXPECT_EQ(Core(node).security().refusal(), "no client certificates");
  Advance(5000ms);
  Ticks(3);
  EXPECT_EQ(Core(node).security().revision(), 2u);
  EXPECT_EQ(Core(node).runtime().revision(), 2u);
}

TEST_F(CopyDuties, TheStandbyStagesEachRevisionOnceAndChecksItsSecurityAtItsPace) {
  orvex::testing::LoneRaftNode node(2);
  ASSERT_TRUE(node.started);
  Group(node);
  std::mutex mutex;
  std::vector<audio_worker::CoreRuntime> staged;
  std::vector<std::uint64_t> checked;
  std::string lag;
  std::atomic<int> fetches{0};
  FailoverMonitor::Hooks hooks;
  hooks.stage_runtime = [&](const audio_worker::CoreRuntime& runtime) {
    std::lock_guard hold(mutex);
    staged.push_back(runtime);
  };
  hooks.security_lag = [&](const audio_worker::CoreSecurity& published, bool for_witness) {
    EXPECT_FALSE(for_witness);
    std::lock_guard hold(mutex);
    checked.push_back(published.revision());
    return lag;
  };
  hooks.fetch_security = [&](const std::string&, std::int32_t, std::int32_t, const audio_worker::CoreSecurity&, bool,
                             const std::function<void(grpc::ClientContext*)>&) {
    fetches.fetch_add(1);
    return std::string();
  };
  const auto staged_count = [&] {
    std::lock_guard hold(mutex);
    return staged.size();
  };
  const auto checks = [&] {
    std::lock_guard hold(mutex);
    return checked;
  };
  const auto running = Start(node, std::move(hooks), false);
  // Nothing published yet: nothing staged; the security check runs once.
  Ticks(3);
  EXPECT_EQ(staged_count(), 0u);
  EXPECT_EQ(checks(), std::vector<std::uint64_t>{0});

  audio_worker::MeshEntry runtime;
  runtime.mutable_set_core_runtime()->set_core_id(1);
  runtime.mutable_set_core_runtime()->set_instance_id(1);
  *runtime.mutable_set_core_runtime()->mutable_runtime() = Runtime(1000);
  Commit(node, runtime);
  ASSERT_TRUE(WaitUntil([&] { return staged_count() == 1; }, kDeadline));
  Ticks(5);
  EXPECT_EQ(staged_count(), 1u) << "one staging per revision";
  {
    std::lock_guard hold(mutex);
    EXPECT_EQ(staged[0].revision(), 1u);
    EXPECT_EQ(staged[0].events_size(), 0) << "without a virtual IP no scheduled event moves";
    EXPECT_EQ(staged[0].players_size(), 1);
  }
  // The group gains a virtual IP: the same revision again, with its events.
  Group(node, "192.0.2.10/24");
  ASSERT_TRUE(WaitUntil([&] { return staged_count() == 2; }, kDeadline));
  {
    std::lock_guard hold(mutex);
    EXPECT_EQ(staged[1].revision(), 1u);
    EXPECT_EQ(staged[1].events_size(), 1);
  }
  *runtime.mutable_set_core_runtime()->mutable_runtime() = Runtime(9000);
  Commit(node, runtime);
  ASSERT_TRUE(WaitUntil([&] { return staged_count() == 3; }, kDeadline));
  Ticks(3);
  EXPECT_EQ(staged_count(), 3u);

  // The security check: every 2 s, at once on a new revision.
  EXPECT_EQ(checks().size(), 1u);
  Advance(2000ms);
  ASSERT_TRUE(WaitUntil([&] { return checks().size() == 2; }, kDeadline));
  {
    std::lock_guard hold(mutex);
    lag = "security settings can't be copied from the active: its gRPC doesn't ask for client certificates";
  }
  audio_worker::MeshEntry security;
  security.mutable_set_core_security()->set_core_id(1);
  security.mutable_set_core_security()->set_instance_id(1);
  security.mutable_set_core_security()->set_digest("published");
  Commit(node, security);
  ASSERT_TRUE(WaitUntil([&] { return checks().size() == 3; }, kDeadline));
  EXPECT_EQ(checks().back(), 1u);
  ASSERT_TRUE(WaitUntil([] { return SystemEventManager::Instance().IsActive("redundancy/security"); }, kDeadline));
  const auto alarms = SystemEventManager::Instance().Active(SystemEventManager::Severity::kAlarm);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].title, "Security settings can't be copied");
  EXPECT_EQ(alarms[0].detail,
            "This core can't take over core 1's gRPC authentication, CA, panel certificate and directory sign-in: its "
            "gRPC doesn't ask for client certificates");
  // Any other lag clears the alarm; with no endpoint for the active, nothing is fetched.
  {
    std::lock_guard hold(mutex);
    lag = "security settings not yet copied from the active";
  }
  Advance(2000ms);
  ASSERT_TRUE(WaitUntil([] { return !SystemEventManager::Instance().IsActive("redundancy/security"); }, kDeadline));
  Ticks(3);
  EXPECT_EQ(fetches.load(), 0);
}

// A witness that cannot copy the security settings it keeps raises the
// alarm; named the active of its own core's new group it serves on without a
// take-over, and the alarm about the core it no longer witnesses goes.
TEST_F(CopyDuties, AWitnessMadeTheActiveOfItsOwnGroupDropsItsSecurityAlarm) {
  orvex::testing::LoneRaftNode node(3);
  ASSERT_TRUE(node.started);
  const auto group = [&](std::int32_t core, std::int32_t primary, std::int32_t standby) {
    audio_worker::MeshEntry entry;
    auto& added = *entry.mutable_set_failover_group()->mutable_group();
    added.set_core_id(core);
    added.set_primary_instance_id(primary);
    added.set_standby_instance_id(standby);
    Commit(node, entry);
  };
  group(7, 7, 8);
  FailoverMonitor::Hooks hooks;
  hooks.security_lag = [](const audio_worker::CoreSecurity&, bool) {
    return std::string(SecurityReplication::kCantCopy) + "its gRPC doesn't ask for client certificates";
  };
  const auto running = Start(node, std::move(hooks), true);
  ASSERT_TRUE(WaitUntil([] { return SystemEventManager::Instance().IsActive("redundancy/security"); }, kDeadline));
  group(3, 3, 4);
  ASSERT_TRUE(WaitUntil([] { return !SystemEventManager::Instance().IsActive("redundancy/security"); }, kDeadline));
}

// A witness engine (one that serves no core) that a failover group still
// names witnesses no core then: the alarm about the core it checked before
// goes, as it does for an engine that serves the group.
TEST_F(CopyDuties, AWitnessThatAGroupStillNamesDropsTheAlarmOfTheCoreItWitnessed) {
  orvex::testing::LoneRaftNode node(3);
  ASSERT_TRUE(node.started);
  const auto group = [&](std::int32_t core, std::int32_t primary, std::int32_t standby) {
    audio_worker::MeshEntry entry;
    auto& added = *entry.mutable_set_failover_group()->mutable_group();
    added.set_core_id(core);
    added.set_primary_instance_id(primary);
    added.set_standby_instance_id(standby);
    Commit(node, entry);
  };
  group(7, 7, 8);
  FailoverMonitor::Hooks hooks;
  hooks.serves_no_core = "this core is a mesh witness, which runs no audio";
  hooks.security_lag = [](const audio_worker::CoreSecurity&, bool) {
    return std::string(SecurityReplication::kCantCopy) + "its gRPC doesn't ask for client certificates";
  };
  const auto running = Start(node, std::move(hooks), true);
  ASSERT_TRUE(WaitUntil([] { return SystemEventManager::Instance().IsActive("redundancy/security"); }, kDeadline));
  group(3, 3, 4);
  EXPECT_TRUE(WaitUntil([] { return !SystemEventManager::Instance().IsActive("redundancy/security"); }, kDeadline));
  EXPECT_TRUE(WaitUntil([] { return SystemEventManager::Instance().IsActive("redundancy/unserved"); }, kDeadline));
}

// A standby whose security settings can't be copied raises the alarm; once
// its mesh node stops it stands by for nothing, and the alarm goes with the
// node rather than staying shown whatever becomes of its cause.
TEST_F(CopyDuties, AStandbysSecurityAlarmGoesWhenItsMeshNodeStops) {
  orvex::testing::LoneRaftNode node(2);
  ASSERT_TRUE(node.started);
  Group(node);
  FailoverMonitor::Hooks hooks;
  hooks.security_lag = [](const audio_worker::CoreSecurity&, bool) {
    return std::string(SecurityReplication::kCantCopy) + "its gRPC doesn't ask for client certificates";
  };
  const auto running = Start(node, std::move(hooks), false);
  ASSERT_TRUE(WaitUntil([] { return SystemEventManager::Instance().IsActive("redundancy/security"); }, kDeadline));
  node.raft->Stop();
  EXPECT_TRUE(WaitUntil([] { return !SystemEventManager::Instance().IsActive("redundancy/security"); }, kDeadline));
}

TEST_F(CopyDuties, TheStandbyStagesEachConfigurationRevisionOnce) {
  orvex::testing::LoneRaftNode node(2);
  ASSERT_TRUE(node.started);
  Group(node);
  std::mutex mutex;
  std::vector<std::string> staged;
  FailoverMonitor::Hooks hooks;
  hooks.stage_configuration = [&](const audio_worker::GetFullConfigurationResponse& configuration) {
    std::lock_guard hold(mutex);
    staged.push_back(configuration.panel_audio_profile().ShortDebugString());
  };
  const auto staged_now = [&] {
    std::lock_guard hold(mutex);
    return staged;
  };
  const auto running = Start(node, std::move(hooks), false);
  const auto publish = [&](const std::string& bytes) {
    audio_worker::MeshEntry entry;
    entry.mutable_set_core_configuration()->set_core_id(1);
    entry.mutable_set_core_configuration()->set_instance_id(1);
    entry.mutable_set_core_configuration()->set_configuration(bytes);
    Commit(node, entry);
  };
  audio_worker::GetFullConfigurationResponse configuration;
  configuration.mutable_panel_audio_profile()->set_bitrate_kbps(24);
  publish(configuration.SerializeAsString());
  ASSERT_TRUE(WaitUntil([&] { return staged_now().size() == 1; }, kDeadline));
  Ticks(5);
  EXPECT_EQ(staged_now().size(), 1u) << "one staging per revision";
  // Bytes that aren't a configuration are never staged; the next good revision is.
  publish("\xff\xff\xff");
  Ticks(3);
  EXPECT_EQ(staged_now().size(), 1u);
  configuration.mutable_panel_audio_profile()->set_bitrate_kbps(64);
  publish(configuration.SerializeAsString());
  ASSERT_TRUE(WaitUntil([&] { return staged_now().size() == 2; }, kDeadline));
  EXPECT_NE(staged_now()[0], staged_now()[1]);
}

TEST_F(CopyDuties, TheActivePublishesItsKeyStatesWhenTheMeshHoldsOthers) {
  orvex::testing::LoneRaftNode node(1);
  ASSERT_TRUE(node.started);
  Group(node);
  std::mutex mutex;
  audio_worker::CoreKeyStates held;
  FailoverMonitor::Hooks hooks;
  hooks.capture_key_states = [&] {
    std::lock_guard hold(mutex);
    return held;
  };
  const auto set_key = [&](bool latched) {
    std::lock_guard hold(mutex);
    held.clear_hardware();
    auto& key = *held.add_hardware();
    key.set_panel_id(5);
    key.set_key_position(2);
    key.set_talk_latched(latched);
  };
  const auto running = Start(node, std::move(hooks), true);
  // Nothing held, nothing replicated: nothing proposed.
  Ticks(3);
  EXPECT_EQ(Core(node).key_states().revision(), 0u);
  set_key(true);
  ASSERT_TRUE(WaitUntil([&] { return Core(node).key_states().revision() == 1; }, kDeadline));
  EXPECT_TRUE(Core(node).key_states().hardware(0).talk_latched());
  // The mesh holds what is captured: no new revision, however long.
  Advance(5000ms);
  Ticks(3);
  EXPECT_EQ(Core(node).key_states().revision(), 1u);
  // A change goes out once the publisher's period has passed.
  set_key(false);
  Advance(500ms);
  ASSERT_TRUE(WaitUntil([&] { return Core(node).key_states().revision() == 2; }, kDeadline));
  EXPECT_FALSE(Core(node).key_states().hardware(0).talk_latched());
}

}  // namespace
