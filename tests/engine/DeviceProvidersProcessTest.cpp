// The input devices the running engine lists when its settings name an audio
// provider this host lacks: a PulseAudio daemon of the test's own, and the
// back end the engine falls back to in place of the one named.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <string>

#include "input_device_audio.grpc.pb.h"
#include "output_device_audio.grpc.pb.h"
#include "support/PulseAudioServer.h"
#include "support/RunningEngine.h"

namespace device_providers_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;

// The null sink the daemon plays into and its monitor, as RtAudio names them.
constexpr const char* kSink = "Null Output";
constexpr const char* kMonitor = "Monitor of Null Output";

// WASAPI captures what an output device plays; the PulseAudio back end the
// engine takes instead on this host does not, so it offers no output device
// as an input: such an entry could never be opened.
TEST(DeviceProvidersProcessTest, AProviderThisHostLacksListsOnlyWhatItsFallbackOpens) {
  orvex::testing::PulseAudioServer pulse;
  if (const auto reason = pulse.Start()) GTEST_SKIP() << *reason;
  RunningEngine engine("audio_provider = WINDOWS_WASAPI\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto channel = engine.Channel();

  audio_worker::GetOutputAudioDevicesResponse outputs;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::OutputDeviceAudioService::NewStub(channel)->GetOutputAudioDevices(&context, {}, &outputs).ok());
  }
  bool sink = false;
  for (const auto& d : outputs.devices()) sink = sink || d.name() == kSink;
  ASSERT_TRUE(sink) << kSink << " is not among " << outputs.DebugString();

  audio_worker::GetInputAudioDevicesResponse inputs;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::InputDeviceAudioService::NewStub(channel)->GetInputAudioDevices(&context, {}, &inputs).ok());
  }
  bool monitor = false;
  for (const auto& d : inputs.devices()) {
    monitor = monitor || d.name() == kMonitor;
    EXPECT_FALSE(d.loopback()) << d.DebugString();
    EXPECT_EQ(d.name().find("(loopback)"), std::string::npos) << d.name();
  }
  EXPECT_TRUE(monitor) << kMonitor << " is not among " << inputs.DebugString();
}

}  // namespace device_providers_process_test
