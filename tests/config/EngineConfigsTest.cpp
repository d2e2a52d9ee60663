/*
 * Exercises the settings records, the live audio tuning values that go with them, and loading the
 * settings from a folder of ini files. The tuning tests follow two paths: a raise, which goes from
 * the tuning back into the system record through a callback, and a publish, which goes from the
 * record out to the tuning's listeners. The folder tests write files, load them, then compare the
 * returned records, the text left on disk, the captured log and the active events. The event
 * manager is shared by the whole process, so the test that reads it resets it around its cases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/EngineConfigs.h"
#include "events/SystemEventManager.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"

namespace orvex {
namespace {

using std::chrono::milliseconds;
using orvex::testing::CapturingLogSink;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

EngineConfigs memoryConfigs() {
  auto configs = EngineConfigs::inMemory(SystemConfigData::defaults(),
                                         WebPanelConfigData::defaults(),
                                         IntrameshConfigData::defaults());
  EXPECT_TRUE(configs);
  // Returning *configs alone would copy, as it is a part of the local result and not the local
  // itself; the move avoids that.
  return std::move(*configs);
}

// What the built-in raise connection does with a raise: the record keeps the higher delay.
void RecordRaise(const WeakArcRwLock& weak, milliseconds v) {
  weak.withObject<SystemConfig>([v](SystemConfig& c) {
    // Taking the larger value keeps a small raise from undoing a higher setting: with 60 ms
    // recorded, a raise to 25 leaves 60 and a raise to 80 stores 80.
    c.data.audio_tuning.playout_delay_ms = std::max(c.data.audio_tuning.playout_delay_ms, v);
  });
}

TEST(EngineConfigsTest, CopiesShareTheCells) {
  EngineConfigs a = memoryConfigs();
  // The copy refers to the same records, so a write through b has to show up in a read through a.
  EngineConfigs b = a;
  // The temporary that write() returns ends with the statement, so the lock is free again before
  // the reads below.
  b.system.write()->data.base.rpc_port = 6000;
  b.webPanel.write()->data.web_port = 9443;
  EXPECT_EQ(a.system.read()->data.base.rpc_port, 6000);
  EXPECT_EQ(a.webPanel.read()->data.web_port, 9443);
  EXPECT_EQ(a.audioTuning, b.audioTuning);
  EXPECT_TRUE(a.safeModeReason.empty());
  // In memory: saves succeed and write nothing.
  EXPECT_TRUE(a.system.write()->save());
  EXPECT_TRUE(a.intramesh.write()->save());
}

TEST(AudioTuningTest, RaiseNeverLowersOrRepeatsAndReachesTheRecord) {
  EngineConfigs configs = memoryConfigs();
  configs.system.write()->data.audio_tuning.playout_delay_ms = milliseconds(20);
  // Writing the record does not change the live tuning; the publish carries the 20 ms over. It
  // comes before the listener is added, so heard starts empty.
  configs.publishAudioTuning();
  std::vector<milliseconds> heard;
  std::vector<milliseconds> raised;
  auto sub = configs.audioTuning->onPlayoutDelayChanged([&](milliseconds v) { heard.push_back(v); });
  // The callback holds only a weak handle to the record and passes it to RecordRaise, besides
  // noting each call so that repeats can be counted.
  configs.audioTuning->setOnPlayoutDelayRaised([&, weak = configs.system.weak()](milliseconds v) {
    raised.push_back(v);
    RecordRaise(weak, v);
  });
  // From 20 ms, 40 is a raise and returns true. The second 40 is equal and 30 is lower, so both
  // return false and reach neither the listener nor the callback, which leaves one entry in each
  // list.
  EXPECT_TRUE(configs.audioTuning->raisePlayoutDelay(milliseconds(40)));
  EXPECT_FALSE(configs.audioTuning->raisePlayoutDelay(milliseconds(40)));
  EXPECT_FALSE(configs.audioTuning->raisePlayoutDelay(milliseconds(30)));
  EXPECT_EQ(heard, std::vector<milliseconds>{milliseconds(40)});
  EXPECT_EQ(raised, std::vector<milliseconds>{milliseconds(40)});
  EXPECT_EQ(configs.system.read()->data.audio_tuning.playout_delay_ms, milliseconds(40));
  EXPECT_EQ(configs.audioTuning->playoutDelay.load(), milliseconds(40));
}

TEST(AudioTuningTest, BuiltInRaiseConnectionKeepsAHigherRecordValue) {
  EngineConfigs configs = memoryConfigs();  // playout delay 18 ms
  configs.system.write()->data.audio_tuning.playout_delay_ms = milliseconds(60);
  // The 60 ms was not published, so the tuning is still at 18 and 25 counts as a raise there. The
  // record takes the larger of 60 and 25 and stays as it was.
  EXPECT_TRUE(configs.audioTuning->raisePlayoutDelay(milliseconds(25)));
  EXPECT_EQ(configs.system.read()->data.audio_tuning.playout_delay_ms, milliseconds(60));
  EXPECT_TRUE(configs.audioTuning->raisePlayoutDelay(milliseconds(80)));
  EXPECT_EQ(configs.system.read()->data.audio_tuning.playout_delay_ms, milliseconds(80));
}

// A publish of the record that comes while a raise is recording itself (a
// settings request stored just before the raise) waits for the record, so the
// streams are not told the older, lower delay.
TEST(AudioTuningTest, APublishDuringARaiseReadsTheRaisedRecord) {
  EngineConfigs configs = memoryConfigs();
  configs.system.write()->data.audio_tuning.playout_delay_ms = milliseconds(10);
  configs.publishAudioTuning();
  std::promise<void> raising;
  std::promise<void> published;
  std::shared_future<void> publishedSeen = published.get_future().share();
  configs.audioTuning->setOnPlayoutDelayRaised([&, weak = configs.system.weak()](milliseconds v) {
    raising.set_value();
    // Without the shared lock the publish finishes here, before the record.
    publishedSeen.wait_for(milliseconds(200));
    // The pause before this step needs its limit: the publish cannot finish until this callback
    // returns, so waiting for it without one would hang both threads.
    RecordRaise(weak, v);
  });
  std::thread publisher([&, started = raising.get_future()]() mutable {
    // Holds the publish back until the raise is inside its callback, so the two are sure to
    // overlap.
    started.wait();
    configs.publishAudioTuning();
    published.set_value();
  });
  EXPECT_TRUE(configs.audioTuning->raisePlayoutDelay(milliseconds(40)));
  publisher.join();
  EXPECT_EQ(configs.system.read()->data.audio_tuning.playout_delay_ms, milliseconds(40));
  // A publish that read the record too early would find 10 ms and put the tuning back to it, while
  // the record went on to 40.
  EXPECT_EQ(configs.audioTuning->playoutDelay.load(), milliseconds(40));
}

TEST(AudioTuningTest, PublishNotifiesOnlyWhatChanged) {
  SystemConfigAudioTuning values;
  AudioTuning tuning(values);
  int delayCalls = 0;
  std::vector<milliseconds> lead;
  auto a = tuning.onPlayoutDelayChanged([&](milliseconds) { ++delayCalls; });
  auto b = tuning.onForwardingLeadChanged([&](milliseconds v) { lead.push_back(v); });
  values.forwarding_lead_ms = milliseconds(25);
  values.early_window_ms = milliseconds(100);
  // The playout delay still equals the one the tuning was built with, so its listener stays
  // silent. Only the lead listener is called, once, with 25 ms.
  tuning.publish(values);
  EXPECT_EQ(delayCalls, 0);
  EXPECT_EQ(lead, std::vector<milliseconds>{milliseconds(25)});
  EXPECT_EQ(tuning.earlyWindow.load(), milliseconds(100));
  values.playout_delay_ms = milliseconds(5);  // a publish may lower the delay
  tuning.publish(values);
  EXPECT_EQ(delayCalls, 1);
  EXPECT_EQ(tuning.playoutDelay.load(), milliseconds(5));
}

TEST(AudioTuningTest, SubscriptionsResetSafely) {
  // Declared outside the block so that it is still there after the tuning has been destroyed.
  AudioTuning::Subscription outlives;
  {
    AudioTuning tuning(SystemConfigAudioTuning{});
    int calls = 0;
    auto first = tuning.onPlayoutDelayChanged([&](milliseconds) { ++calls; });
    // Ids count up from 1 within a tuning, and 0 marks a subscription that holds nothing, as after
    // a move or a reset.
    EXPECT_EQ(first.id(), 1u);
    auto second = tuning.onPlayoutDelayChanged([&](milliseconds) { calls += 10; });
    EXPECT_EQ(second.id(), 2u);
    first.reset();
    first.reset();
    AudioTuning::Subscription moved = std::move(second);
    EXPECT_EQ(second.id(), 0u);
    tuning.raisePlayoutDelay(milliseconds(30));
    // The first listener is gone and the second lives on through moved, so the one raise adds 10.
    // A first listener still attached would make it 11.
    EXPECT_EQ(calls, 10);
    // A listener may subscribe from inside a notification.
    auto inner = tuning.onForwardingLeadChanged([&](milliseconds) {
      // Subscribing here would hang if the notification held a plain lock that adding a listener
      // also needs.
      outlives = tuning.onForwardingLeadChanged([](milliseconds) {});
    });
    SystemConfigAudioTuning v;
    v.forwarding_lead_ms = milliseconds(1);
    tuning.publish(v);
    EXPECT_NE(outlives.id(), 0u);
  }
  outlives.reset();  // the tuning is gone: harmless
  EXPECT_EQ(outlives.id(), 0u);
}

// A subscription reset while a notification is calling its listener returns
// only once that call is over: the stream that goes away with its
// subscription (an outbound stream removed while a playout delay is
// published or raised) is never written to after it is gone. Its listener
// may still unsubscribe from inside a notification.
TEST(AudioTuningTest, AResetWaitsForACallOfItsListenerInProgress) {
  AudioTuning tuning(SystemConfigAudioTuning{});
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto sub = tuning.onPlayoutDelayChanged([&](milliseconds) {
    // A promise can be set only once. This listener is reset before the raises to 50 and 60 ms, so
    // it runs for the 40 ms raise alone.
    entered.set_value();
    released.wait_for(std::chrono::seconds(20));
    finished = true;
  });
  std::thread raising([&] { tuning.raisePlayoutDelay(milliseconds(40)); });
  // The reset must start while the listener is running, or there would be no call for it to wait
  // for.
  entered.get_future().wait();
  std::atomic<bool> reset_returned{false};
  // A plain bool is enough: one thread writes it, and it is read only after that thread is joined.
  bool finished_at_reset = false;
  std::thread resetting([&] {
    sub.reset();
    finished_at_reset = finished;
    reset_returned = true;
  });
  // A reset that does not wait returns at once; one that waits is let go.
  for (int i = 0; i < 200 && !reset_returned; ++i) std::this_thread::sleep_for(milliseconds(1));
  // Letting the listener go any earlier could end its call before an early return of the reset was
  // noticed.
  release.set_value();
  resetting.join();
  raising.join();
  EXPECT_TRUE(finished_at_reset) << "the reset returned while its listener was still being called";

  std::optional<AudioTuning::Subscription> self;
  int calls = 0;
  self = tuning.onPlayoutDelayChanged([&](milliseconds) {
    ++calls;
    // A reset from inside the listener's own call must not wait for that call, which could then
    // never end. The raise to 60 ms finds no listener, so calls stays at 1.
    self->reset();
  });
  tuning.raisePlayoutDelay(milliseconds(50));
  tuning.raisePlayoutDelay(milliseconds(60));
  EXPECT_EQ(calls, 1);
}

TEST(EngineConfigsTest, SafeModeReasonJoinsTheProblems) {
  EXPECT_EQ(safeModeReasonFor({}), "");
  // The problems are joined with a full stop and a space, and the advice follows once at the end,
  // however many there are. An empty list gives no advice either.
  EXPECT_EQ(safeModeReasonFor({"first problem", "second problem"}),
            "first problem. second problem. Set it to one of those names or addresses then "
            "restart Orvex Core");
}

TEST(EngineConfigsTest, FirstLoadMovesKeysOutOfTheEngineFileOnce) {
  TempFolder tmp;
  CapturingLogSink log;
  const std::string engine = tmp.file("audio_mixing_engine.ini");
  // Holds one key that stays (rpc_port), two that go to the web panel record and one that becomes
  // the port of the intramesh endpoint.
  WriteWholeFile(engine,
                 "; engine\n[system_config]\nrpc_port = 6000\nweb_port = 9443\nraft_port = 7200\n"
                 "[webrtc]\nstun_servers = stun:stun.example.org:3478\n");
  auto configs = EngineConfigs::loadFromDirectory(tmp.path());
  ASSERT_TRUE(configs);
  EXPECT_EQ(configs->webPanel.read()->data.web_port, 9443);
  EXPECT_EQ(configs->webPanel.read()->data.stun_servers, "stun:stun.example.org:3478");
  const auto endpoint = configs->intramesh.read()->data.raft_endpoint;
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->port(), 7200);
  const std::string after = ReadWholeFile(engine);
  EXPECT_EQ(after.find("web_port"), std::string::npos);
  EXPECT_EQ(after.find("raft_port"), std::string::npos);
  EXPECT_EQ(after.find("[webrtc]"), std::string::npos);
  EXPECT_NE(after.find("rpc_port = 6000"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this checks that the
  // leading comment was kept.
  EXPECT_EQ(after.rfind("; engine\n", 0), 0u);

  // A moved key written into the engine file again is neither read nor kept.
  WriteWholeFile(engine, after + "[system_config]\nweb_port = 1\n");
  auto second = EngineConfigs::loadFromDirectory(tmp.path());
  ASSERT_TRUE(second);
  // Had the key been read again, the port would now be 1.
  EXPECT_EQ(second->webPanel.read()->data.web_port, 9443);
  EXPECT_EQ(ReadWholeFile(engine).find("web_port"), std::string::npos);
}

TEST(EngineConfigsTest, EngineFileThatCannotBeRewrittenStillLoads) {
  TempFolder tmp;
  CapturingLogSink log;
  const std::string engine = tmp.file("audio_mixing_engine.ini");
  WriteWholeFile(engine, "[system_config]\nweb_port = 9443\n");
  // A folder in the way of the temporary file makes every write of it fail.
  std::filesystem::create_directories(engine + ".tmp/blocker");
  auto configs = EngineConfigs::loadFromDirectory(tmp.path());
  ASSERT_TRUE(configs);
  // The moved value takes effect although its old line could not be removed from the engine file.
  EXPECT_EQ(configs->webPanel.read()->data.web_port, 9443);
  EXPECT_TRUE(log.has(log::LogSeverity::kError,
                      "Could not remove the settings moved to web_panel.ini and intramesh.ini "
                      "from " + engine + ". They are ignored there."));
  // A failed rewrite leaves the old text whole, neither cut short nor emptied.
  EXPECT_EQ(ReadWholeFile(engine), "[system_config]\nweb_port = 9443\n");
}

// Finds an active event by its condition id, whatever its severity, and returns a copy that
// outlives the list it came from. No value means the condition is not active.
std::optional<SystemEventManager::Event> ActiveCondition(const std::string& id) {
  for (const auto& event : SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified))
    if (event.condition_id == id) return event;
  return std::nullopt;
}

TEST(EngineConfigsTest, ASettingsFileThatCannotBeReadIsAnAlarmUntilItLoadsAgain) {
  struct Case {
    const char* file;
    bool previous;  // a generation before the last save is beside it
  };
  const Case cases[] = {
      {"audio_mixing_engine.ini", true}, {"audio_mixing_engine.ini", false}, {"web_panel.ini", true},
      {"web_panel.ini", false},          {"intramesh.ini", true},            {"intramesh.ini", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.previous ? " with .prev" : " alone"));
    // An alarm left by the case before would break the check that the other files have none.
    SystemEventManager::Instance().ResetForTesting();
    TempFolder tmp;
    CapturingLogSink log;
    const std::string path = tmp.file(c.file);
    const std::string condition = "settings/unreadable/" + std::string(c.file);
    // A folder where the file belongs: there, but not readable as a file.
    std::filesystem::create_directory(path);
    if (c.previous) WriteWholeFile(path + ".prev", "; the text before the last save\n");
    ASSERT_TRUE(EngineConfigs::loadFromDirectory(tmp.path()));
    const auto alarm = ActiveCondition(condition);
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->severity, SystemEventManager::Severity::kAlarm);
    EXPECT_EQ(alarm->category, SystemEventManager::Category::kConfiguration);
    EXPECT_EQ(alarm->title, "The settings file " + std::string(c.file) + " cannot be read");
    EXPECT_EQ(alarm->detail.rfind(path + " could not be read", 0), 0u) << alarm->detail;
    // Compares two truths: the detail names the .prev file exactly when the case put one there.
    EXPECT_EQ(alarm->detail.find(path + ".prev") != std::string::npos, c.previous) << alarm->detail;
    EXPECT_NE(alarm->detail.find("restart Orvex Core"), std::string::npos) << alarm->detail;
    // Only the file that could not be read.
    for (const char* other : {"audio_mixing_engine.ini", "web_panel.ini", "intramesh.ini"})
      if (std::string(other) != c.file) {
        EXPECT_FALSE(ActiveCondition("settings/unreadable/" + std::string(other)));
      }

    // Readable again: the next load clears it.
    std::filesystem::remove(path);
    WriteWholeFile(path, "; readable again\n");
    ASSERT_TRUE(EngineConfigs::loadFromDirectory(tmp.path()));
    EXPECT_FALSE(ActiveCondition(condition));
  }
  // Leaves no events behind for tests that run later in the same process.
  SystemEventManager::Instance().ResetForTesting();
}

}  // namespace
}  // namespace orvex
