#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "AES67Worker.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "inbound/InboundStreamManager.h"
#include "devices/InputDeviceManager.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "devices/OutputDeviceAudioStream.h"
#include "devices/OutputDeviceManager.h"
#include "outbound/ToneChannelManager.h"
#include "audio_devices/FakeAudioBackend.h"
#include "config/EngineConfigs.h"
#include "net/LibreLoop.h"
#include "support/CapturingLogSink.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// Injected time for the lock wait: every sleep moves it on at once.
struct InjectedSyncClock {
  std::mutex lock;
  std::chrono::steady_clock::time_point now{};
  std::atomic<bool> locked{false};
  std::atomic<int> sleeps{0};
  std::atomic<bool> frozen{false};  // time stands still; each sleep yields 1 ms of real time

  AES67Worker::SyncWait Wait() {
    return {[this] {
              std::lock_guard<std::mutex> guard(lock);
              return now;
            },
            [this](std::chrono::milliseconds d) {
              if (frozen) {
                ++sleeps;
                std::this_thread::sleep_for(1ms);
                return;
              }
              {
                std::lock_guard<std::mutex> guard(lock);
                now += d;
              }
              ++sleeps;
              std::this_thread::yield();
            },
            [this] { return locked.load(); }};
  }
};

class AES67WorkerTest : public ::testing::Test {
 protected:
  AES67WorkerTest()
      : settings(*orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                 orvex::WebPanelConfigData::defaults(),
                                                 orvex::IntrameshConfigData::defaults())) {
    pool = std::make_shared<AudioChannelManager>(nullptr);
    outbound = std::make_shared<OutboundStreamManager>(settings, nullptr, pool);
    inbound = std::make_shared<InboundStreamManager>(settings, nullptr, pool);
    inputs = std::make_shared<InputDeviceManager>(settings, nullptr);
    outputs = std::make_shared<OutputDeviceManager>(settings, nullptr, pool);
    tones = std::make_shared<ToneChannelManager>(settings, nullptr, pool);
    backend.devices = {orvex::audio_devices::FakeDevice(3, "Speakers", 0, 2)};
    outputs->SetBackendsForTesting(backend.Factory());
    worker = std::make_unique<AES67Worker>(settings, nullptr, outbound, inbound, pool, outputs, inputs, nullptr, nullptr,
                                           nullptr, tones);
    worker->SetSyncWaitForTesting(sync.Wait());
  }
  ~AES67WorkerTest() override { worker.reset(); }

  bool Start() { return worker->StartSystem("LINUX_PULSE", "", "", 0, 100, true, 1000, 20, 20, 8); }

  orvex::testing::CapturingLogSink log;
  orvex::EngineConfigs settings;
  InjectedSyncClock sync;
  orvex::audio_devices::FakeAudioBackend backend;
  std::shared_ptr<AudioChannelManager> pool;
  std::shared_ptr<OutboundStreamManager> outbound;
  std::shared_ptr<InboundStreamManager> inbound;
  std::shared_ptr<InputDeviceManager> inputs;
  std::shared_ptr<OutputDeviceManager> outputs;
  std::shared_ptr<ToneChannelManager> tones;
  std::unique_ptr<AES67Worker> worker;
};

TEST_F(AES67WorkerTest, LockedPtpStartsAtOnceAndASecondStartChangesNothing) {
  sync.locked = true;
  ASSERT_TRUE(Start());
  EXPECT_EQ(sync.sleeps.load(), 0);
  EXPECT_EQ(log.matching("Aes67 worker started after ptp sync").size(), 1u);
  EXPECT_TRUE(log.any("InputDeviceManager::enable"));
  EXPECT_EQ(worker->GetAudioProvider(), "LINUX_PULSE");
  EXPECT_FALSE(Start());
  EXPECT_EQ(log.matching("AES67Worker::StartSystem").size(), 2u);
  EXPECT_EQ(log.matching("InputDeviceManager::enable").size(), 1u);
  worker->StopSystem();
  worker->StopSystem();
  EXPECT_EQ(log.matching("OutputDeviceManager::TeardownAllOutputDeviceAudioStreams").size(), 1u);
}

TEST_F(AES67WorkerTest, TheSipThreadRunsTheLibreLoopWithoutAnySipAccount) {
  sync.locked = true;
  ASSERT_TRUE(Start());
  // No SIP manager exists, yet the loop the TURN transports need runs.
  ASSERT_TRUE(orvex::testing::WaitUntil([] { return orvex::LibreLoop::Instance().Running(); }));
  std::thread::id ran_on;
  orvex::LibreLoop::Instance().Call([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_NE(ran_on, std::this_thread::get_id());
  worker->StopSystem();
  EXPECT_FALSE(orvex::LibreLoop::Instance().Running());
}

TEST_F(AES67WorkerTest, NoGrandmasterWaitsSixtySecondsOfInjectedTimeThenStartsAnyway) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(log.matching("waiting for PTP sync (").size(), 5u);
  EXPECT_TRUE(log.any("waiting for PTP sync (10s)"));
  EXPECT_TRUE(log.any("waiting for PTP sync (50s)"));
  EXPECT_TRUE(log.any("no PTP sync after 60s so starting anyway."));
  EXPECT_TRUE(worker->started());
}

TEST_F(AES67WorkerTest, StopDuringTheWaitCancelsTheStart) {
  sync.frozen = true;
  std::atomic<bool> result{true};
  std::thread starting([&] { result = Start(); });
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return sync.sleeps.load() > 3; }));
  worker->StopSystem();
  starting.join();
  EXPECT_FALSE(result.load());
  EXPECT_TRUE(log.any("PTP sync wait cancelled so AES67 worker will not start"));
  EXPECT_FALSE(worker->started());
}

TEST_F(AES67WorkerTest, ProviderSwitchLogsTheDeviceCountsOnlyOnAChange) {
  sync.locked = true;
  ASSERT_TRUE(Start());
  EXPECT_FALSE(worker->SetAudioProvider("LINUX_PULSE"));
  EXPECT_FALSE(log.any("audio provider is now"));
  EXPECT_TRUE(worker->SetAudioProvider("LINUX_ALSA"));
  EXPECT_TRUE(log.any("AES67Worker: audio provider is now LINUX_ALSA, reopening 0 input and 0 output device streams on it"));
  EXPECT_EQ(worker->provider_selection()->Generation(), 2u);
}

TEST_F(AES67WorkerTest, ListenerChannelsAndTheReleaseFanOut) {
  sync.locked = true;
  ASSERT_TRUE(Start());
  OutboundAudioStreamConfig stream;
  stream.session_id = 70;
  stream.number_of_channels = 2;
  RemoteAddressConfig destination;
  destination.ip_address = "127.0.0.1";
  destination.port = 5004;
  destination.transport_protocol = 1;
  stream.remote_addresses = {destination};
  ASSERT_TRUE(worker->StartOutboundStream(stream));
  OutputAudioDeviceConfig device;
  device.device_id = 3;
  device.device_name = "Speakers";
  device.channels = 2;
  device.sample_rate = 48000;
  ASSERT_TRUE(worker->StartOutputDeviceAudioStream(device));
  const EntityKey out = MakeEntityKey(70, kEntityTypeOutboundChannel);
  struct Case {
    AudioChannelKey key;
    bool listener;
  };
  for (const auto& c : std::vector<Case>{{{out, 1}, true},
                                         {{out, 2}, false},
                                         {{out, -1}, false},
                                         {{OutputDeviceManager::DeviceKey(3), 1}, true},
                                         {{MakeEntityKey(70, kEntityTypeInboundChannel), 0}, false}}) {
    EXPECT_EQ(worker->HasListenerChannel(c.key), c.listener) << c.key.key << ":" << c.key.channel_index;
  }
  const EntityKey source_key = MakeEntityKey(9, kEntityTypeInboundChannel);
  AudioChannel* source = pool->ClaimChannel(source_key, 0, 48000, 4, 3, 0);
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(worker->HasRemoteChannel({source_key, 0}));
  ASSERT_TRUE(worker->AddChannelToOutboundStream({source_key, 0}, {out, 1}, -6.7f));
  ASSERT_TRUE(worker->AddRemoteChannelToOutputDeviceAudioStream(source_key, 0, 3, 0, -6.7f));
  const auto device_stream = worker->GetOutputDeviceAudioStreams().at(3);
  ASSERT_EQ(device_stream->get_audio_activators()[0].at({source_key, 0}).size(), 1u);
  EXPECT_EQ(device_stream->get_audio_activators()[0].at({source_key, 0})[0].db_level, -6.7f);
  source->disable();  // the pool's release notification reaches every sink
  EXPECT_TRUE(device_stream->get_audio_channels()[0].empty());
  EXPECT_FALSE(worker->HasRemoteChannel({source_key, 0}));
  EXPECT_TRUE(worker->ReinitializeSystem());
  EXPECT_TRUE(worker->GetOutboundStreams().empty());
  EXPECT_TRUE(worker->GetOutputDeviceAudioStreams().empty());
}

}  // namespace
