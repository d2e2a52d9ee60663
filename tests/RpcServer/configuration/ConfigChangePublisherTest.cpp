// The configuration-change publisher: bursts settle into one rebuild, live
// values (levels, statuses, key states, a party line's members of the moment)
// never make a revision, saving and subscribing follow their rules, a
// save never holds up marking dirty, a change made during a slow save is
// saved right after it when its settle time has passed, the periodic wake
// builds only when the generation moved or the full interval has passed,
// callbacks may call the publisher, and which calls mark the configuration dirty.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "RpcServer/configuration/ConfigChangeInterceptor.h"
#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "common/ConfigurationGeneration.h"
#include "support/WaitUntil.h"
#include "input_device_audio.pb.h"
#include "output_device_audio.pb.h"
#include "packet_forwarding.pb.h"
#include "panel.pb.h"
#include "partyline.pb.h"
#include "system.pb.h"

namespace {

using namespace std::chrono_literals;
using Snapshot = ConfigChangePublisher::Snapshot;
using orvex::testing::WaitUntil;

// A running configuration the test changes: a tone whose frequency is the
// configuration and whose name stands for a live value when asked to.
struct FakeEngine {
  std::mutex mutex;
  int frequency = 1000;
  float volume = -20;

  ConfigChangePublisher::Builder Builder() {
    return [this](audio_worker::GetFullConfigurationResponse* response) {
      std::lock_guard hold(mutex);
      response->add_tone_channels()->set_frequency(frequency);
      auto* label = response->add_audio_channels()->mutable_audio_channel();
      label->set_current_volume(volume);
    };
  }
  void Set(int f) {
    std::lock_guard hold(mutex);
    frequency = f;
  }
  void SetVolume(float v) {
    std::lock_guard hold(mutex);
    volume = v;
  }
};

struct Revisions {
  std::mutex mutex;
  std::vector<std::uint64_t> seen;
  ConfigChangePublisher::Callback Callback() {
    return [this](const Snapshot& snapshot) {
      std::lock_guard hold(mutex);
      seen.push_back(snapshot->revision());
    };
  }
  std::size_t count() {
    std::lock_guard hold(mutex);
    return seen.size();
  }
  std::vector<std::uint64_t> all() {
    std::lock_guard hold(mutex);
    return seen;
  }
};

constexpr ConfigChangePublisher::Timing kFast{20ms, 300ms};

TEST(ConfigChangePublisherTest, RevisionsFollowChangesNotLiveValues) {
  FakeEngine engine;
  ConfigChangePublisher publisher(kFast);
  publisher.Start(engine.Builder());
  Revisions revisions;
  const Snapshot first = publisher.Subscribe(1, revisions.Callback());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->revision(), 1u);
  // Live values are stripped from what is published.
  EXPECT_EQ(first->configuration().audio_channels(0).audio_channel().current_volume(), 0.f);

  // A burst of marks: one rebuild, one revision, the callback's first is 2.
  const auto builds = publisher.builds();
  engine.Set(440);
  for (int i = 0; i < 10; ++i) publisher.MarkDirty();
  ASSERT_TRUE(WaitUntil([&] { return revisions.count() == 1; }));
  EXPECT_EQ(revisions.all(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(publisher.builds(), builds + 1);

  // A change of only a level: rebuilt, not published.
  engine.SetVolume(-3);
  publisher.MarkDirty();
  ASSERT_TRUE(WaitUntil([&] { return publisher.builds() >= builds + 2; }));
  // A change made off the API moves the generation: the periodic wake while
  // someone listens rebuilds, and finds nothing new.
  orvex::ConfigurationGeneration::Bump();
  ASSERT_TRUE(WaitUntil([&] { return publisher.builds() >= builds + 3; }));
  EXPECT_EQ(revisions.count(), 1u);

  publisher.Unsubscribe(1);
  engine.Set(480);
  publisher.MarkDirty();
  const auto after = publisher.builds();
  // With no subscriber and no saver nothing is rebuilt.
  EXPECT_FALSE(WaitUntil([&] { return publisher.builds() > after; }, 400ms));
  EXPECT_EQ(revisions.count(), 1u);
  publisher.Stop();
}

TEST(ConfigChangePublisherTest, SavingStartsStopsAndRebaselines) {
  FakeEngine engine;
  ConfigChangePublisher publisher(kFast);
  publisher.Start(engine.Builder());
  Revisions revisions;
  ASSERT_EQ(publisher.Subscribe(1, revisions.Callback())->revision(), 1u);

  std::atomic<int> saves{0};
  std::atomic<int> saved_frequency{0};
  publisher.StartSaving([&](const audio_worker::GetFullConfigurationResponse& configuration) {
    saved_frequency = configuration.tone_channels(0).frequency();
    ++saves;
  });
  // Unchanged: saved once, without a new revision.
  ASSERT_TRUE(WaitUntil([&] { return saves == 1; }));
  EXPECT_EQ(saved_frequency, 1000);
  EXPECT_EQ(revisions.count(), 0u);

  // Stopping with a change pending saves it first.
  engine.Set(600);
  publisher.MarkDirty();
  publisher.StopSaving();
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(saved_frequency, 600);
  engine.Set(700);
  publisher.MarkDirty();
  ASSERT_TRUE(WaitUntil([&] { return revisions.count() == 2; }));
  EXPECT_EQ(saves, 2);

  // Rebaseline: a revision when something changed, and no save afterwards until a real change.
  publisher.StartSaving([&](const audio_worker::GetFullConfigurationResponse&) { ++saves; });
  publisher.Rebaseline();
  const int before = saves;
  EXPECT_FALSE(WaitUntil([&] { return saves > before; }, 400ms));
  engine.Set(800);
  publisher.MarkDirty();
  ASSERT_TRUE(WaitUntil([&] { return saves == before + 1; }));
  publisher.Stop();
}

TEST(ConfigChangePublisherTest, HeldRevisionsComeAsOneOfTheResult) {
  FakeEngine engine;
  ConfigChangePublisher publisher(kFast);
  publisher.Start(engine.Builder());
  Revisions revisions;
  ASSERT_EQ(publisher.Subscribe(1, revisions.Callback())->revision(), 1u);
  std::atomic<int> saves{0};
  publisher.StartSaving([&](const audio_worker::GetFullConfigurationResponse&) { ++saves; });
  ASSERT_TRUE(WaitUntil([&] { return saves == 1; }));

  // A replacement in steps, each marked: nothing is built, published or saved meanwhile.
  publisher.Hold();
  publisher.Hold();
  const auto builds = publisher.builds();
  for (const int step : {0, 300, 310, 320}) {
    engine.Set(step);
    publisher.MarkDirty();
  }
  // A new subscriber gets the revision of before the replacement.
  Revisions late;
  EXPECT_EQ(publisher.Subscribe(2, late.Callback())->configuration().tone_channels(0).frequency(), 1000);
  publisher.Release();
  EXPECT_FALSE(WaitUntil([&] { return publisher.builds() > builds || revisions.count() > 0; }, 400ms));
  EXPECT_EQ(saves, 1);

  // The last release brings one revision, of the result, and its save.
  publisher.Release();
  ASSERT_TRUE(WaitUntil([&] { return revisions.count() == 1 && saves == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return late.count() == 1; }));
  EXPECT_FALSE(WaitUntil([&] { return revisions.count() > 1; }, 400ms));
  EXPECT_EQ(revisions.all(), std::vector<std::uint64_t>{2});
  publisher.Stop();
}

TEST(ConfigChangePublisherTest, MarkingDirtyNeverWaitsForASave) {
  FakeEngine engine;
  ConfigChangePublisher publisher(kFast);
  publisher.Start(engine.Builder());
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool open = false;
  std::atomic<bool> saving{false};
  publisher.StartSaving([&](const audio_worker::GetFullConfigurationResponse&) {
    saving = true;
    std::unique_lock hold(gate_mutex);
    gate_changed.wait(hold, [&] { return open; });
    saving = false;
  });
  ASSERT_TRUE(WaitUntil([&] { return saving.load(); }));
  // While the save hangs, every API call's mark returns at once.
  std::atomic<int> marked{0};
  std::thread caller([&] {
    for (int i = 0; i < 100; ++i) {
      publisher.MarkDirty();
      ++marked;
    }
  });
  EXPECT_TRUE(WaitUntil([&] { return marked == 100; }, 1000ms));
  EXPECT_TRUE(saving);
  {
    std::lock_guard hold(gate_mutex);
    open = true;
  }
  gate_changed.notify_all();
  caller.join();
  publisher.Stop();
}

// A change marked while a save takes longer than the settle time has settled
// by the time that save ends: the next save follows at once, not a whole
// settle time later, so a change waits the save under way and its own.
TEST(ConfigChangePublisherTest, AChangeMadeDuringASlowSaveIsSavedRightAfterIt) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kSettle = 400ms;
  FakeEngine engine;
  ConfigChangePublisher publisher({kSettle, 5000ms});
  publisher.Start(engine.Builder());
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::pair<int, Clock::time_point>> saves;  // frequency, when the save began
  publisher.StartSaving([&](const audio_worker::GetFullConfigurationResponse& configuration) {
    std::unique_lock hold(mutex);
    saves.emplace_back(configuration.tone_channels(0).frequency(), Clock::now());
    changed.notify_all();
    changed.wait(hold, [&] { return open; });
  });
  const auto saves_made = [&] {
    std::lock_guard hold(mutex);
    return saves.size();
  };
  ASSERT_TRUE(WaitUntil([&] { return saves_made() == 1; }));
  engine.Set(1500);
  publisher.MarkDirty();
  // The first save holds on until the change has settled.
  std::this_thread::sleep_for(kSettle + 100ms);
  const auto released = Clock::now();
  {
    std::lock_guard hold(mutex);
    open = true;
  }
  changed.notify_all();
  ASSERT_TRUE(WaitUntil([&] { return saves_made() == 2; }, 5000ms));
  {
    std::lock_guard hold(mutex);
    EXPECT_EQ(saves[1].first, 1500);
    EXPECT_LT(saves[1].second - released, kSettle / 2)
        << std::chrono::duration_cast<std::chrono::milliseconds>(saves[1].second - released).count()
        << " ms after the slow save ended";
  }
  publisher.StopSaving();
  publisher.Stop();
}

// At rest the periodic wake builds nothing; a change that moves the
// generation without a mark is published at the next wake, and one that does
// neither (a change site that forgot to bump) at the full interval: late, not lost.
// The full interval is measured on a clock the test moves, so that a test
// thread held up by a loaded host can neither let it pass by mistake nor
// miss it; the saver and the subscribers are told of a revision one after
// the other, so each is waited for.
TEST(ConfigChangePublisherTest, ThePeriodicWakeBuildsWhenTheGenerationMovedOrTheFullIntervalPassed) {
  using Clock = std::chrono::steady_clock;
  constexpr ConfigChangePublisher::Timing kTiming{20ms, 100ms, 1500ms};
  std::mutex clock_mutex;
  Clock::time_point now = Clock::now();
  const auto advance = [&](std::chrono::milliseconds by) {
    std::lock_guard hold(clock_mutex);
    now += by;
  };
  FakeEngine engine;
  ConfigChangePublisher publisher(kTiming, [&] {
    std::lock_guard hold(clock_mutex);
    return now;
  });
  publisher.Start(engine.Builder());
  Revisions revisions;
  std::atomic<int> saved_frequency{0};
  publisher.StartSaving([&](const audio_worker::GetFullConfigurationResponse& configuration) {
    saved_frequency = configuration.tone_channels(0).frequency();
  });
  ASSERT_TRUE(WaitUntil([&] { return saved_frequency == 1000; }));
  ASSERT_EQ(publisher.Subscribe(1, revisions.Callback())->revision(), 1u);
  const auto builds = publisher.builds();
  // Several wakes at rest: nothing built.
  EXPECT_FALSE(WaitUntil([&] { return publisher.builds() > builds; }, 450ms));

  // Moved without a mark: built at the next wake, published and saved.
  engine.Set(600);
  orvex::ConfigurationGeneration::Bump();
  ASSERT_TRUE(WaitUntil([&] { return saved_frequency == 600 && revisions.count() == 1; }, 2s));
  EXPECT_EQ(revisions.all(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(publisher.builds(), builds + 1);

  // Neither marked nor moved: the wakes pass it by until the full interval has.
  engine.Set(700);
  advance(kTiming.full - 1ms);
  EXPECT_FALSE(WaitUntil([&] { return publisher.builds() > builds + 1; }, 450ms));
  advance(1ms);
  ASSERT_TRUE(WaitUntil([&] { return saved_frequency == 700 && revisions.count() == 2; }, 2s));
  EXPECT_EQ(revisions.all(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(publisher.builds(), builds + 2);
  publisher.StopSaving();
  publisher.Stop();
}

TEST(ConfigChangePublisherTest, CallbacksMayCallThePublisher) {
  FakeEngine engine;
  ConfigChangePublisher publisher(kFast);
  publisher.Start(engine.Builder());
  Revisions late;
  std::atomic<int> calls{0};
  publisher.StartSaving([](const audio_worker::GetFullConfigurationResponse&) {});
  publisher.Subscribe(1, [&](const Snapshot&) {
    // Subscribing, unsubscribing itself and stopping the saver from inside a
    // callback. Counted once they are done: a change made before the later
    // subscription is in reaches it as Subscribe's answer, not its callback.
    publisher.Subscribe(2, late.Callback());
    publisher.StopSaving();
    publisher.Unsubscribe(1);
    ++calls;
  });
  // Each wait is for a delivery that comes: its bound only ends a case that failed.
  constexpr auto kDelivered = 30s;
  engine.Set(500);
  publisher.MarkDirty();
  ASSERT_TRUE(WaitUntil([&] { return calls == 1; }, kDelivered));
  engine.Set(510);
  publisher.MarkDirty();
  ASSERT_TRUE(WaitUntil([&] { return late.count() == 1; }, kDelivered));
  EXPECT_EQ(calls, 1);
  // Revisions reach the later subscriber in increasing order.
  engine.Set(520);
  publisher.MarkDirty();
  ASSERT_TRUE(WaitUntil([&] { return late.count() == 2; }, kDelivered));
  const auto seen = late.all();
  EXPECT_LT(seen[0], seen[1]);
  publisher.Stop();
}

TEST(ConfigChangePublisherTest, WhichCallsMarkTheConfigurationDirty) {
  struct Case {
    const char* method;
    bool marks;
  };
  const Case cases[] = {
      {"/audio_worker.SystemService/SetSystemSettings", true},
      {"/audio_worker.SystemService/FullConfiguration", true},
      {"/audio_worker.ToneChannelService/AddToneChannels", true},
      {"/audio_worker.SystemService/GetFullConfiguration", false},
      {"/audio_worker.SystemEventService/StreamSystemEvents", false},
      {"/audio_worker.SipService/ListenForDtmf", false},
      {"/audio_worker.AuthService/ListApiKeys", false},
      {"/audio_worker.Any/Watch", false},
      {"/grpc.health.v1.Health/Check", false},
      {"/grpc.health.v1.Health/Watch", false},
      {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", false},
      {"/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", false},
      // The web-user service marks its users' and roles' changes itself, and
      // only while they are part of the configuration.
      {"/audio_worker.WebUserService/CreateUser", false},
      {"/audio_worker.WebUserService/UpdateUser", false},
      {"/audio_worker.WebUserService/SetRoles", false},
      {"/audio_worker.WebUserService/RemoveRoles", false},
      {"/audio_worker.WebUserService/SetDirectoryConfig", true},
      {"/audio_worker.OtherService/CreateUser", true},
      {"", false},
      {"Ab", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ConfigChangeInterceptor::Marks(c.method), c.marks) << c.method;
}

TEST(ConfigChangePublisherTest, LiveFieldsAreClearedAtAnyDepth) {
  audio_worker::GetFullConfigurationResponse configuration;
  auto* stream = configuration.add_inbound_streams();
  stream->set_session_id(7);
  stream->add_audio_channels()->set_current_volume(-6);
  configuration.add_audio_recordings()->set_recording_id(3);
  ConfigChangePublisher::StripLiveFields(&configuration);
  EXPECT_EQ(configuration.inbound_streams(0).session_id(), 7u);
  EXPECT_EQ(configuration.inbound_streams(0).audio_channels(0).current_volume(), 0.f);
}

// What a running engine shows of the moment beside its configuration makes no
// revision (a key pressed on a panel, a party line's talker joining, a device
// gone away); what it fills in that is stored stays.
TEST(ConfigChangePublisherTest, ValuesOfTheMomentMakeNoRevisionAndStoredOnesStay) {
  using Configuration = audio_worker::GetFullConfigurationResponse;
  const auto base = [] {
    Configuration configuration;
    auto* panel = configuration.add_panels();
    panel->set_panel_id(5);
    panel->add_key_configurations()->set_key_position(1);
    configuration.add_party_lines()->set_party_line_id(7);
    configuration.add_input_devices()->set_session_id(8);
    configuration.add_output_devices()->set_device_id(9);
    configuration.add_inbound_streams()->set_session_id(10);
    configuration.add_automation_rules()->set_rule_id(11);
    return configuration;
  };
  struct Case {
    const char* what;
    std::function<void(Configuration&)> change;
    bool live;
  };
  const std::vector<Case> cases = {
      {"a panel key pressed",
       [](Configuration& c) {
         c.mutable_panels(0)->mutable_key_configurations(0)->set_activation_state(audio_worker::ACTIVATION_STATE_TALKING);
       },
       true},
      {"a talker on a party line",
       [](Configuration& c) { c.mutable_party_lines(0)->add_talkers()->mutable_audio_channel()->set_session_id(5); },
       true},
      {"a listener on a party line",
       [](Configuration& c) { c.mutable_party_lines(0)->add_listeners()->mutable_audio_channel()->set_session_id(5); },
       true},
      {"an input device's status",
       [](Configuration& c) {
         auto* device = c.mutable_input_devices(0);
         device->set_device_status(static_cast<audio_worker::DeviceStatus>(2));
         device->set_status_detail("gone");
         device->set_resolved_device_name("USB");
         device->set_resolved_device_uid("usb-1");
       },
       true},
      {"an output device's status",
       [](Configuration& c) {
         auto* device = c.mutable_output_devices(0);
         device->set_device_status(static_cast<audio_worker::DeviceStatus>(2));
         device->set_status_detail("gone");
         device->set_resolved_device_name("USB");
         device->set_resolved_device_uid("usb-1");
       },
       true},
      {"an inbound stream's channel labels",
       [](Configuration& c) { c.mutable_inbound_streams(0)->add_channel_labels("Stage"); }, false},
      {"when a rule was made", [](Configuration& c) { c.mutable_automation_rules(0)->set_created_timestamp(5); },
       false},
  };
  for (const auto& c : cases) {
    Configuration changed = base();
    c.change(changed);
    ConfigChangePublisher::StripLiveFields(&changed);
    Configuration unchanged = base();
    ConfigChangePublisher::StripLiveFields(&unchanged);
    EXPECT_EQ(changed.SerializeAsString() == unchanged.SerializeAsString(), c.live) << c.what;
  }
  // A forwarder is configuration; only its video status goes.
  Configuration forwarded = base();
  forwarded.add_packet_forwarding_streams()->mutable_video_status()->set_pictures_dropped(3);
  ConfigChangePublisher::StripLiveFields(&forwarded);
  ASSERT_EQ(forwarded.packet_forwarding_streams_size(), 1);
  EXPECT_FALSE(forwarded.packet_forwarding_streams(0).has_video_status());
}

}  // namespace
