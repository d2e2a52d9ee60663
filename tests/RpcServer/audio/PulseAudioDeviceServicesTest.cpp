// The device services on a real sound server: a PulseAudio daemon of the
// test's own with a null sink, listed and played through RtAudio.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "AES67Worker.h"
#include "audio/AudioChannelManager.h"
#include "inbound/InboundStreamManager.h"
#include "devices/InputDeviceManager.h"
#include "outbound/OutboundStreamManager.h"
#include "devices/OutputDeviceManager.h"
#include "RpcServer/audio/InputDeviceAudioService.h"
#include "RpcServer/audio/OutputDeviceAudioService.h"
#include "outbound/ToneChannelManager.h"
#include "audio_devices/RtAudioBackend.h"
#include "config/EngineConfigs.h"
#include "support/PulseAudioServer.h"
#include "support/WaitUntil.h"

namespace pulse_device_services_test {

using namespace std::chrono_literals;

// Output calls take the full gRPC path through a stub and an in-process server, while input calls
// go straight to the service object. Both services share one worker, so a tone started on the
// worker can be routed to a device opened over RPC.
class PulseAudioDeviceServicesTest : public ::testing::Test {
 protected:
  PulseAudioDeviceServicesTest()
      : settings_(*orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                  orvex::WebPanelConfigData::defaults(),
                                                  orvex::IntrameshConfigData::defaults())) {}
  // GTEST_SKIP and a failed ASSERT return from here at once and the test body does not run, but
  // TearDown still does. Members set further down may then be null.
  void SetUp() override {
    if (const auto reason = pulse_.Start()) GTEST_SKIP() << *reason;
    // Creating a back end is not enough proof: the provider name is compared too, so a back end of
    // another kind also skips the test.
    auto probe = orvex::audio_devices::CreateRtAudio("LINUX_PULSE");
    if (!probe || (*probe)->providerName() != "LINUX_PULSE") GTEST_SKIP() << "this RtAudio has no PulseAudio back end";
    // One pool goes to the output, outbound, inbound and tone managers.
    pool_ = std::make_shared<AudioChannelManager>(nullptr);
    outputs_ = std::make_shared<OutputDeviceManager>(settings_, nullptr, pool_);
    worker_ = std::make_shared<AES67Worker>(
        settings_, nullptr, std::make_shared<OutboundStreamManager>(settings_, nullptr, pool_),
        std::make_shared<InboundStreamManager>(settings_, nullptr, pool_), pool_, outputs_,
        std::make_shared<InputDeviceManager>(settings_, nullptr), nullptr, nullptr, nullptr,
        std::make_shared<ToneChannelManager>(settings_, nullptr, pool_));
    // The sleep handed over returns at once, so a wait built on these three functions costs no
    // real time.
    worker_->SetSyncWaitForTesting({[] { return std::chrono::steady_clock::now(); },
                                    [](std::chrono::milliseconds) {}, [] { return true; }});
    ASSERT_TRUE(worker_->StartSystem("LINUX_PULSE", "", "", 0, 100, true, 1000, 200, 20, 8));
    input_ = std::make_unique<InputDeviceAudioService>("LINUX_ALSA", worker_);
    output_ = std::make_unique<OutputDeviceAudioService>(worker_, "LINUX_ALSA");
    // No listening port is added, so the server is reachable only through the in-process channel.
    // The builder keeps a raw pointer to the service, which must outlive the server.
    grpc::ServerBuilder builder;
    builder.RegisterService(output_.get());
    server_ = builder.BuildAndStart();
    devices_ = audio_worker::OutputDeviceAudioService::NewStub(server_->InProcessChannel({}));
  }
  void TearDown() override {
    // The server goes first, so that no RPC is still using the worker when it stops. Calls still
    // running after two seconds are cancelled.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 2s);
    if (worker_) worker_->StopSystem();
  }

  // Declared first and so destroyed last, after the worker and everything that may hold a device
  // of this sound server.
  orvex::testing::PulseAudioServer pulse_;
  orvex::EngineConfigs settings_;
  std::shared_ptr<AudioChannelManager> pool_;
  // Kept beside the worker because the test reads the output levels directly from it.
  std::shared_ptr<OutputDeviceManager> outputs_;
  std::shared_ptr<AES67Worker> worker_;
  std::unique_ptr<InputDeviceAudioService> input_;
  std::unique_ptr<OutputDeviceAudioService> output_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<audio_worker::OutputDeviceAudioService::Stub> devices_;
};

TEST_F(PulseAudioDeviceServicesTest, TheNullSinkIsListedOpenedAndPlaysARoutedTone) {
  audio_worker::GetOutputAudioDevicesResponse outputs;
  grpc::ClientContext list_context;
  ASSERT_TRUE(devices_->GetOutputAudioDevices(&list_context, {}, &outputs).ok());
  // Points into the outputs message, which must stay alive and unchanged while the sink is used
  // below.
  const audio_worker::OutputAudioDevice* sink = nullptr;
  for (const auto& d : outputs.devices())
    if (sink == nullptr && d.output_channels() >= 2) sink = &d;
  ASSERT_NE(sink, nullptr) << outputs.DebugString();
  EXPECT_FALSE(sink->uid().empty());

  audio_worker::GetInputAudioDevicesResponse inputs;
  // Called as a plain method, with null for the context and the request.
  ASSERT_TRUE(input_->GetInputAudioDevices(nullptr, nullptr, &inputs).ok());
  const audio_worker::InputAudioDevice* monitor = nullptr;
  for (const auto& d : inputs.devices()) {
    EXPECT_GE(d.input_channels(), 1);
    EXPECT_FALSE(d.loopback());
    if (monitor == nullptr) monitor = &d;
  }
  ASSERT_NE(monitor, nullptr) << inputs.DebugString();

  audio_worker::AddOutputDeviceAudioStreamsRequest add;
  auto* device = add.add_output_devices();
  device->set_device_id(sink->id());
  device->set_out_channels(2);
  device->set_sample_rate(48000);
  device->set_device_uid(sink->uid());
  device->set_device_name(sink->name());
  audio_worker::AddOutputDeviceAudioStreamsResponse added;
  grpc::ClientContext add_context;
  ASSERT_TRUE(devices_->AddOutputDeviceAudioStreams(&add_context, add, &added).ok());
  // The count is asserted first because reading status 0 of an empty list is invalid.
  ASSERT_EQ(added.status_size(), 1);
  EXPECT_EQ(added.status(0), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS);

  audio_worker::AddInputDeviceAudioStreamsRequest capture;
  auto* mic = capture.add_input_streams();
  mic->set_session_id(70);
  mic->set_device_id(monitor->id());
  mic->set_number_of_channels(1);
  mic->set_sample_rate(48000);
  mic->set_device_uid(monitor->uid());
  audio_worker::AddInputDeviceAudioStreamsResponse captured;
  ASSERT_TRUE(input_->AddInputDeviceAudioStreams(nullptr, &capture, &captured).ok());
  EXPECT_EQ(captured.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);

  // Polls until both devices report open before anything is routed. A gRPC client context serves a
  // single call, hence a new one each round. A failed listing leaves its message empty, so the
  // size check fails and the poll goes on.
  ASSERT_TRUE(orvex::testing::WaitUntil([&] {
    audio_worker::GetOutputDeviceAudioStreamsResponse listed;
    grpc::ClientContext context;
    devices_->GetOutputDeviceAudioStreams(&context, {}, &listed);
    audio_worker::GetInputDeviceAudioStreamsResponse inputs_listed;
    input_->GetInputDeviceAudioStreams(nullptr, nullptr, &inputs_listed);
    return listed.output_device_audio_size() == 1 &&
           listed.output_device_audio(0).device_status() == audio_worker::DEVICE_STATUS_OPEN &&
           inputs_listed.streams_size() == 1 &&
           inputs_listed.streams(0).device_status() == audio_worker::DEVICE_STATUS_OPEN;
  }, 10000ms));

  ToneChannelConfig tone;
  tone.session_id = 71;
  tone.frequency = 1000;
  tone.gain = -12;
  tone.sample_rate = 48000;
  // The tone must exist before the route below, which names it by session 71.
  ASSERT_TRUE(worker_->StartToneGeneratorChannel(tone));
  audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsRequest route;
  auto* r = route.add_channel_associations();
  // The channel index is left unset and so reads as 0.
  r->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  r->mutable_audio_channel()->set_session_id(71);
  r->set_device_id(sink->id());
  r->set_output_device_channels_index(0);
  audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsResponse routed;
  grpc::ClientContext route_context;
  ASSERT_TRUE(devices_->AddRemoteChannelsToOutputDeviceAudioStreams(&route_context, route, &routed).ok());
  EXPECT_EQ(routed.status(0), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS);
  // The device callback meters the tone on channel 0 only (a sine at -12 dB peak: -15 dB RMS).
  float level = -72;
  EXPECT_TRUE(orvex::testing::WaitUntil([&] {
    const auto levels = outputs_->GetOutputLevels();
    // Kept outside the lambda so that a timeout prints the last level read. With no levels yet it
    // falls back to -72, and the size check below then stops before indexing.
    level = levels.empty() ? -72.0f : levels[0].levels[0];
    // Channel 0 passes between -16.05 and -14.05 dB: -12 peak less about 3 for a sine's RMS gives
    // -15. Channel 1 must stay at the floor, which shows the tone reached only the routed channel.
    return levels.size() == 1 && std::abs(level + 15.05f) < 1.0f && levels[0].levels[1] <= -72.0f;
  }, 10000ms)) << level;
}

}  // namespace pulse_device_services_test
