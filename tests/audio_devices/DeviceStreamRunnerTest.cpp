#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "events/SystemEventManager.h"
#include "audio_devices/DeviceAvailability.h"
#include "audio_devices/DeviceResolution.h"
#include "audio_devices/DeviceStreamRunner.h"
#include "audio_devices/FakeAudioBackend.h"
#include "audio_devices/ProviderSelection.h"
#include "support/CapturingLogSink.h"
#include "support/WaitUntil.h"

namespace orvex::audio_devices {
namespace {

using namespace std::chrono_literals;

DeviceDescriptor Entry(uint32_t number, std::string name, uint32_t in, uint32_t out, std::string uid) {
  DeviceDescriptor d;
  d.number = number;
  d.name = std::move(name);
  d.inputChannels = in;
  d.outputChannels = out;
  if (in > 0) d.inputUniqueId = uid;
  if (out > 0) d.outputUniqueId = uid;
  return d;
}

std::vector<DeviceDescriptor> Rack() {
  return {Entry(1, "Mic Pre", 8, 0, "mic"), Entry(2, "Monitors", 0, 2, "mon"), Entry(3, "Twin", 0, 2, "twin-a"),
          Entry(4, "Twin", 0, 2, "twin-b"), Entry(5, "Twin", 2, 0, "twin-in"), Entry(6, "Interface", 16, 16, "if")};
}

TEST(DeviceResolutionTest, FindsTheConfiguredDeviceOrSaysWhyNot) {
  struct Case {
    DeviceRef ref;
    Direction direction;
    uint32_t needed;
    bool found;
    uint32_t number;
    MatchedBy by;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"mic", "", 0, false}, Direction::kInput, 2, true, 1, MatchedBy::kUniqueId, ""},
      {{"gone", "Monitors", 0, false}, Direction::kOutput, 2, true, 2, MatchedBy::kName, ""},
      {{"", "", 6, true}, Direction::kOutput, 2, true, 6, MatchedBy::kNumber, ""},
      // A unique id that matches nothing: the number is never tried.
      {{"gone", "Nope", 6, true}, Direction::kOutput, 2, false, 0, MatchedBy::kNothing, "\"Nope\" is not connected"},
      {{"gone", "", 6, true}, Direction::kOutput, 2, false, 0, MatchedBy::kNothing, "device gone is not connected"},
      {{"", "", 9, true}, Direction::kOutput, 2, false, 0, MatchedBy::kNothing, "device 9 is not connected"},
      {{}, Direction::kOutput, 2, false, 0, MatchedBy::kNothing, "the configured device is not connected"},
      // Two output devices named Twin; the input-only one does not count.
      {{"", "Twin", 0, false}, Direction::kOutput, 2, false, 0, MatchedBy::kNothing,
       "2 output devices are named \"Twin\""},
      {{"", "Twin", 0, false}, Direction::kInput, 2, true, 5, MatchedBy::kName, ""},
      // A unique id present on a device with too few channels fails at once.
      {{"mon", "Interface", 0, false}, Direction::kOutput, 4, false, 0, MatchedBy::kNothing,
       "\"Monitors\" has 2 output channels, the stream needs 4"},
      {{"", "", 1, true}, Direction::kOutput, 1, false, 0, MatchedBy::kNothing, "\"Mic Pre\" has no output channels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref.uniqueId + "/" + c.ref.name + "/" + std::to_string(c.ref.number));
    const Resolution r = Resolve(c.ref, c.direction, c.needed, Rack());
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.number, c.number);
    EXPECT_EQ(r.matchedBy, c.by);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(DeviceResolutionTest, LoopbackInputWinsANumberSearchForInput) {
  const auto devices = WithLoopbackInputs({Entry(2, "Monitors", 0, 2, "mon")});
  const Resolution r = Resolve({"", "", 2, true}, Direction::kInput, 2, devices);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.uniqueId, "loopback:mon");
  EXPECT_EQ(r.name, "Monitors (loopback)");
}

TEST(ProviderSelectionTest, SameNameChangesNothing) {
  ProviderSelection selection;
  EXPECT_FALSE(selection.Set(""));
  EXPECT_TRUE(selection.Set("LINUX_PULSE"));
  EXPECT_FALSE(selection.Set("LINUX_PULSE"));
  EXPECT_EQ(selection.Get().name, "LINUX_PULSE");
  EXPECT_EQ(selection.Get().generation, 1u);
}

// Injected time: every sleep of the loop moves it forward at once. An action
// set for a moment runs in the sleep that passes it, as if it had happened
// while the loop slept; the loop sees it when that sleep ends.
class ManualLoopClock {
 public:
  DeviceLoopClock Clock() {
    return {[this] { return Now(); },
            [this](std::chrono::milliseconds d) {
              std::function<void()> due;
              {
                std::lock_guard<std::mutex> guard(lock_);
                const auto before = now_;
                now_ += d;
                if (action_ && before < at_ && at_ <= now_) due = std::exchange(action_, nullptr);
              }
              if (due) due();
              std::this_thread::yield();
            }};
  }
  void At(std::chrono::milliseconds when, std::function<void()> action) {
    std::lock_guard<std::mutex> guard(lock_);
    at_ = std::chrono::steady_clock::time_point{} + when;
    action_ = std::move(action);
  }
  std::chrono::steady_clock::time_point Now() {
    std::lock_guard<std::mutex> guard(lock_);
    return now_;
  }
  std::chrono::milliseconds Elapsed() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now() - std::chrono::steady_clock::time_point{});
  }

 private:
  std::mutex lock_;
  std::chrono::steady_clock::time_point now_{};
  std::chrono::steady_clock::time_point at_{};
  std::function<void()> action_;
};

class DeviceStreamRunnerTest : public ::testing::Test {
 protected:
  // 1 ms into a sleep of the running loop, which sleeps from 0 ms in steps.
  static constexpr std::chrono::milliseconds kEventAt{101};

  DeviceStreamRunnerTest() { backend.devices = {FakeDevice(1, "Desk", 2, 2), FakeDevice(2, "Speakers", 0, 8)}; }

  // Runs the loop on a thread for the output device "Speakers".
  void Run(DeviceStreamRequest request, const DeviceOpenFunction& open) {
    request.backends = backend.Factory();
    thread = std::thread([this, request, open] { RunDeviceStream(request, availability, stop, open); });
  }
  DeviceStreamRequest Request(uint32_t channels = 2) {
    DeviceStreamRequest r;
    r.selection = selection;
    r.ref = {"uid-2", "Speakers", 2, true};
    r.direction = Direction::kOutput;
    r.channels = channels;
    r.label = "output device 2";
    return r;
  }
  static BackendResult OpenOutput(AudioBackend& b, uint32_t number) {
    StreamSide side{number, 2, 0};
    uint32_t frames = 48;
    const auto r = b.openStream(&side, nullptr, 48000, &frames, &Silence, nullptr, 8);
    return r == BackendResult::kNoError ? b.startStream() : r;
  }
  static int Silence(void*, void*, unsigned, double, unsigned, void*) { return 0; }

  void TearDown() override {
    stop = true;
    if (thread.joinable()) thread.join();
  }

  testing::CapturingLogSink log;
  FakeAudioBackend backend;
  std::shared_ptr<ProviderSelection> selection = std::make_shared<ProviderSelection>();
  DeviceAvailability availability{"devices/output/2/unavailable", 7, 2, "Output 2"};
  std::atomic<bool> stop{false};
  std::thread thread;
};

// On injected time: the stop comes 1 ms into one of the loop's sleeps, and the
// loop's own clock says when it ended, which no scheduling delay can stretch.
TEST_F(DeviceStreamRunnerTest, OpensReportsAndStopsWithinOnePoll) {
  ManualLoopClock clock;
  auto request = Request();
  request.clock = clock.Clock();
  std::atomic<bool> opened_when_stopped{false};
  clock.At(kEventAt, [&] {
    opened_when_stopped = availability.Snapshot().state == DeviceStatus::kOpen;
    stop = true;
  });
  Run(request, &OpenOutput);
  thread.join();
  EXPECT_TRUE(opened_when_stopped);
  const auto snap = availability.Snapshot();
  EXPECT_EQ(snap.resolvedName, "Speakers");
  EXPECT_EQ(snap.resolvedUniqueId, "uid-2");
  EXPECT_TRUE(log.any("Output 2: opened \"Speakers\" (RtAudio device 2, found by its id)"));
  EXPECT_LE(clock.Elapsed() - kEventAt, 10ms);
  EXPECT_FALSE(backend.stream->Running());
}

TEST_F(DeviceStreamRunnerTest, TooFewChannelsRetriesEveryThreeSecondsAndWarnsOnce) {
  ManualLoopClock clock;
  auto request = Request(9);
  request.clock = clock.Clock();
  Run(request, &OpenOutput);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return clock.Elapsed() >= 9100ms; }, 5000ms));
  stop = true;
  thread.join();
  const auto snap = availability.Snapshot();
  EXPECT_EQ(snap.state, DeviceStatus::kUnavailable);
  EXPECT_EQ(snap.reason, "\"Speakers\" has 8 output channels, the stream needs 9");
  EXPECT_EQ(log.matching("retrying every 3 s").size(), 1u);
  EXPECT_TRUE(SystemEventManager::Instance().IsActive("devices/output/2/unavailable"));
  EXPECT_EQ(backend.stream->Opens(), 0);
}

TEST_F(DeviceStreamRunnerTest, FailedOpenIsRetriedAfterThreeSecondsOfInjectedTime) {
  ManualLoopClock clock;
  backend.stream->openResult = BackendResult::kFailure;
  backend.stream->openError = "device busy";
  auto request = Request();
  request.clock = clock.Clock();
  std::mutex lock;
  std::vector<std::chrono::milliseconds> attempts;
  Run(request, [&](AudioBackend& b, uint32_t n) {
    {
      std::lock_guard<std::mutex> guard(lock);
      attempts.push_back(clock.Elapsed());
    }
    return OpenOutput(b, n);
  });
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return clock.Elapsed() >= 6500ms; }, 5000ms));
  stop = true;
  thread.join();
  ASSERT_GE(attempts.size(), 3u);
  EXPECT_EQ(attempts[0], 0ms);
  EXPECT_EQ(attempts[1], 3000ms);
  EXPECT_EQ(attempts[2], 6000ms);
  EXPECT_EQ(availability.Snapshot().reason, "\"Speakers\" could not be opened: device busy");
}

TEST_F(DeviceStreamRunnerTest, VanishedOrFailingDeviceIsReportedAndReopened) {
  // On injected time the 3 s retry passes in a few yields, so the short spell
  // of unavailability is read from the event log, which keeps every change,
  // rather than from the current state.
  const std::string condition = "devices/output/2/unavailable";
  auto changes = [&](SystemEventManager::Kind kind, const std::string& detail) {
    int count = 0;
    for (const auto& event : SystemEventManager::Instance().Recent(SystemEventManager::Severity::kUnspecified, 0)) {
      if (event.condition_id == condition && event.kind == kind && (detail.empty() || event.detail == detail))
        ++count;
    }
    return count;
  };
  ManualLoopClock clock;
  auto request = Request();
  request.clock = clock.Clock();
  Run(request, &OpenOutput);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return availability.Snapshot().state == DeviceStatus::kOpen; }));
  const int opens = backend.stream->Opens();
  backend.stream->Vanish();
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return changes(SystemEventManager::Kind::kRaised, "\"Speakers\" stopped: the device went away") == 1; }));
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return changes(SystemEventManager::Kind::kCleared, "") >= 1; }));
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return backend.stream->Opens() > opens && availability.Snapshot().state == DeviceStatus::kOpen; }));
  backend.stream->Fail("xrun storm");
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return changes(SystemEventManager::Kind::kRaised, "\"Speakers\" stopped: xrun storm") == 1; }));
  // The loop runs on this test's clock: it ends before the clock does.
  stop = true;
  thread.join();
}

// A sound server that moves the stream of a device that went away onto
// another device tells its client nothing. The device missing from a listing
// ends the stream within one look; a listing that sees no device at all (a
// server busy or going) leaves it running.
TEST_F(DeviceStreamRunnerTest, ADeviceGoneFromTheListingsOfAServerThatMovesItsStreamsStopsItsStream) {
  ManualLoopClock clock;
  auto request = Request();
  request.clock = clock.Clock();
  backend.reportsLoss = false;
  std::mutex lock;
  std::vector<AudioDeviceInfo> listed = backend.devices;
  request.backends = [&](const std::string& name) -> std::expected<AudioBackendPtr, std::string> {
    auto made = std::make_unique<FakeAudioBackend>(backend);
    made->requestedProvider = name;
    std::lock_guard<std::mutex> guard(lock);
    made->devices = listed;
    return made;
  };
  std::atomic<int> closes{0};
  std::atomic<long long> closed_at{-1};
  request.closed = [&] {
    if (closes++ == 0) closed_at = clock.Elapsed().count();
  };
  constexpr std::chrono::milliseconds kGoneAt{3101};
  std::atomic<bool> ran_through_empty_listings{false};
  clock.At(kEventAt, [&] {
    {
      std::lock_guard<std::mutex> guard(lock);
      listed.clear();
    }
    clock.At(kGoneAt, [&] {
      ran_through_empty_listings = closes == 0 && availability.Snapshot().state == DeviceStatus::kOpen;
      std::lock_guard<std::mutex> guard(lock);
      listed = {FakeDevice(1, "Desk", 2, 2)};
    });
  });
  thread = std::thread([&] { RunDeviceStream(request, availability, stop, &OpenOutput); });
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return availability.Snapshot().reason == "\"Speakers\" is not connected"; }));
  stop = true;
  thread.join();
  EXPECT_TRUE(ran_through_empty_listings);
  EXPECT_EQ(backend.stream->Opens(), 1);
  EXPECT_GT(closed_at.load(), kGoneAt.count());
  EXPECT_LE(closed_at.load() - kGoneAt.count(), (kDeviceLookInterval + 10ms).count());
  EXPECT_TRUE(log.any("Output 2: \"Speakers\" stopped: the device went away, retrying every 3 s"));
}

// The switch comes 1 ms into one of the loop's sleeps; the reopen's time is
// read off the loop's clock as the loop opens the stream again.
TEST_F(DeviceStreamRunnerTest, ProviderSwitchReopensWithinTenMilliseconds) {
  ManualLoopClock clock;
  auto request = Request();
  request.clock = clock.Clock();
  std::mutex lock;
  std::vector<std::chrono::milliseconds> opens;
  clock.At(kEventAt, [&] { selection->Set("LINUX_PULSE"); });
  Run(request, [&](AudioBackend& b, uint32_t n) {
    {
      std::lock_guard<std::mutex> guard(lock);
      opens.push_back(clock.Elapsed());
    }
    return OpenOutput(b, n);
  });
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return backend.stream->Opens() == 2 && backend.stream->Running(); }));
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0], 0ms);
    EXPECT_GT(opens[1], kEventAt);
    EXPECT_LE(opens[1] - kEventAt, 10ms);
  }
  {
    std::lock_guard<std::mutex> guard(backend.stream->lock);
    EXPECT_EQ(backend.stream->provider, "LINUX_PULSE");
  }
  // The loop uses this case's clock and open function: it ends before they go.
  stop = true;
  thread.join();
}

}  // namespace
}  // namespace orvex::audio_devices
