#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "devices/InputDeviceAudioStream.h"
#include "devices/InputDeviceManager.h"
#include "devices/OutputDeviceAudioStream.h"
#include "devices/OutputDeviceManager.h"
#include "audio/StreamActivator.h"
#include "audio_devices/FakeAudioBackend.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"

namespace {

namespace devices = orvex::audio_devices;

orvex::EngineConfigs Settings() {
  return *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(),
                                         orvex::IntrameshConfigData::defaults());
}

TEST(DeviceConfigValidationTest, FirstProblemWins) {
  struct Case {
    InputAudioDeviceConfig config;
    std::string problem;
  };
  InputAudioDeviceConfig ok;
  ok.number_of_channels = 2;
  ok.sample_rate = 48000;
  InputAudioDeviceConfig none = ok;
  none.number_of_channels = 0;
  InputAudioDeviceConfig many = ok;
  many.number_of_channels = 256;
  InputAudioDeviceConfig no_session = ok;
  no_session.direct_out.enabled = true;
  InputAudioDeviceConfig no_destination = no_session;
  no_destination.direct_out.session_id = 5;
  for (const auto& c : std::vector<Case>{{ok, ""},
                                         {none, "0 channels is outside 1-255"},
                                         {many, "256 channels is outside 1-255"},
                                         {no_session, "direct out needs a session id"},
                                         {no_destination, "direct out needs at least one destination"}}) {
    EXPECT_EQ(c.config.validation_error(), c.problem);
  }
  OutputAudioDeviceConfig out;
  out.channels = 2;
  out.sample_rate = 48000;
  EXPECT_EQ(out.validation_error(), "");
  out.channels = 0;
  EXPECT_EQ(out.validation_error(), "an output device needs at least one channel");
  out.channels = 2;
  out.packet_loss_concealment.enabled = true;
  out.packet_loss_concealment.fade_after_lost_packets = 0;
  EXPECT_EQ(out.validation_error(), "packet loss concealment needs at least 1 lost packet before fading");
}

class DeviceManagersTest : public ::testing::Test {
 protected:
  DeviceManagersTest() {
    backend.devices = {devices::FakeDevice(1, "Desk", 2, 2), devices::FakeDevice(3, "Speakers", 0, 2)};
    inputs.SetBackendsForTesting(backend.Factory());
    outputs.SetBackendsForTesting(backend.Factory());
  }
  void Enable() {
    EXPECT_TRUE(inputs.enable(selection, 100, 10, pool));
    EXPECT_TRUE(outputs.enable(selection, 100, 20));
  }
  static OutputAudioDeviceConfig Output(std::int32_t id) {
    OutputAudioDeviceConfig c;
    c.device_id = id;
    c.channels = 2;
    c.sample_rate = 48000;
    c.device_name = "Speakers";
    return c;
  }
  static InputAudioDeviceConfig Input(std::uint32_t session) {
    InputAudioDeviceConfig c;
    c.session_id = session;
    c.number_of_channels = 2;
    c.sample_rate = 48000;
    c.device_id = 1;
    c.device_name = "Desk";
    return c;
  }

  orvex::testing::CapturingLogSink log;
  devices::FakeAudioBackend backend;
  std::shared_ptr<devices::ProviderSelection> selection = std::make_shared<devices::ProviderSelection>();
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  InputDeviceManager inputs{Settings(), nullptr};
  OutputDeviceManager outputs{Settings(), nullptr, pool};
};

TEST_F(DeviceManagersTest, RefusesBeforeEnablingAndEnablesOnce) {
  EXPECT_FALSE(inputs.StartInputDeviceAudioStream(Input(1)));
  EXPECT_TRUE(log.any("calling InputDeviceManager::StartInputDeviceAudioStream() before enabling the manager"));
  EXPECT_FALSE(outputs.StartOutputDeviceAudioStream(Output(3)));
  EXPECT_TRUE(log.any("calling OutputDeviceManager::StartOutputDeviceAudioStream() before enabling the manager"));
  Enable();
  EXPECT_FALSE(inputs.enable(selection, 1, 1, pool));
  EXPECT_FALSE(outputs.enable(selection, 1, 1));
}

TEST_F(DeviceManagersTest, InputStreamsBySessionClaimTheirChannels) {
  Enable();
  ASSERT_TRUE(inputs.StartInputDeviceAudioStream(Input(4)));
  EXPECT_FALSE(inputs.StartInputDeviceAudioStream(Input(4)));
  EXPECT_TRUE(log.any("stream with session id already exists"));
  auto bad = Input(5);
  bad.number_of_channels = 0;
  EXPECT_FALSE(inputs.StartInputDeviceAudioStream(bad));
  EXPECT_TRUE(log.any("refusing input device stream 5, 0 channels is outside 1-255"));
  EXPECT_EQ(pool->GetUsedRemoteChannelCount(), 2u);
  EXPECT_FALSE(inputs.StopInputDeviceAudioStream(9));
  EXPECT_TRUE(inputs.StopInputDeviceAudioStream(4));
  EXPECT_EQ(pool->GetUsedRemoteChannelCount(), 0u);
  EXPECT_TRUE(inputs.GetInputDeviceAudioStreams().empty());
}

TEST_F(DeviceManagersTest, OutputRoutesChannelsAndForgetsReleasedSources) {
  Enable();
  ASSERT_TRUE(outputs.StartOutputDeviceAudioStream(Output(3)));
  EXPECT_FALSE(outputs.StartOutputDeviceAudioStream(Output(3)));
  const EntityKey source_key = MakeEntityKey(12, kEntityTypeInboundChannel);
  AudioChannel* source = pool->ClaimChannel(source_key, 0, 48000, 4, 3, 0);
  ASSERT_NE(source, nullptr);
  const auto tag = Orvex::StreamActivator::System(-6, 0);
  EXPECT_TRUE(outputs.AddRemoteChannelToOutputDeviceAudioStream(source_key, 0, 3, 1, -6, tag));
  EXPECT_FALSE(outputs.AddRemoteChannelToOutputDeviceAudioStream(source_key, 0, 3, 2, -6, tag));
  EXPECT_FALSE(outputs.AddRemoteChannelToOutputDeviceAudioStream(source_key, 0, 3, -1, -6, tag));
  EXPECT_FALSE(outputs.AddRemoteChannelToOutputDeviceAudioStream(source_key, 0, 8, 0, -6, tag));
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kWarning,
                      "AddRemoteChannelToOutputDeviceAudioStream could not find device with id 8"));
  struct HasCase {
    std::int32_t device, index;
    bool has;
  };
  for (const auto& c : std::vector<HasCase>{{3, 0, true}, {3, 1, true}, {3, 2, false}, {3, -1, false}, {4, 0, false}}) {
    EXPECT_EQ(outputs.HasChannel({OutputDeviceManager::DeviceKey(c.device), c.index}), c.has)
        << c.device << ":" << c.index;
  }
  EXPECT_FALSE(outputs.HasChannel({MakeEntityKey(3, kEntityTypeInboundChannel), 0}));
  const auto stream = outputs.GetOutputDeviceAudioStreams().at(3);
  EXPECT_EQ(stream->get_audio_channels()[1].size(), 1u);
  pool->NotifyChannelReleased(*source);  // the facade's fan-out calls RemoveSourceChannel
  outputs.RemoveSourceChannel(*source);
  EXPECT_TRUE(stream->get_audio_channels()[1].empty());
  source->disable();
  EXPECT_FALSE(outputs.StopOutputDeviceAudioStream(5));
  EXPECT_TRUE(log.any("StopOutputDeviceAudioStream: no output device stream with id 5"));
  EXPECT_TRUE(outputs.StopOutputDeviceAudioStream(3));
  EXPECT_FALSE(outputs.HasChannel({OutputDeviceManager::DeviceKey(3), 0}));
}

}  // namespace
