// Local sound devices of the running engine when their sound server goes away
// under them and comes back: a PulseAudio daemon of the test's own, killed
// while an output and an input device stream play on it, then started again
// on the same socket; a sink of it unplugged and plugged in again; and the
// daemon held stopped (a server that hangs) and let run on.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "input_device_audio.grpc.pb.h"
#include "output_device_audio.grpc.pb.h"
#include "support/PulseAudioServer.h"
#include "support/RunningEngine.h"

namespace device_loss_process_test {

using namespace std::chrono_literals;
using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;

// The null sink the daemon plays into and its monitor, as RtAudio names them.
constexpr const char* kSink = "Null Output";
constexpr const char* kMonitor = "Monitor of Null Output";
constexpr int kOutputId = 5;
constexpr unsigned kInputSession = 81;

// What the engine reports of one device stream.
struct Reported {
  audio_worker::DeviceStatus status = audio_worker::DEVICE_STATUS_UNKNOWN;
  std::string detail;
  // The device open now, as the listing names it (resolved_device_name, _uid).
  std::string opened_name;
  std::string opened_uid;
};

class DeviceLossProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = pulse_.Start()) GTEST_SKIP() << *reason;
    engine_.emplace("audio_provider = LINUX_PULSE\n");
    ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
    const auto channel = engine_->Channel();
    outputs_ = audio_worker::OutputDeviceAudioService::NewStub(channel);
    inputs_ = audio_worker::InputDeviceAudioService::NewStub(channel);
  }

  // The output stream on the sink and the input stream on the source of those names.
  void AddStreams(const std::string& sink, const std::string& source) {
    {
      audio_worker::AddOutputDeviceAudioStreamsRequest add;
      auto* out = add.add_output_devices();
      out->set_device_id(kOutputId);
      out->set_out_channels(2);
      out->set_sample_rate(48000);
      out->set_device_name(sink);
      audio_worker::AddOutputDeviceAudioStreamsResponse added;
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(outputs_->AddOutputDeviceAudioStreams(&context, add, &added).ok());
      ASSERT_EQ(added.status_size(), 1);
      ASSERT_EQ(added.status(0), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS) << engine_->Log();
    }
    audio_worker::AddInputDeviceAudioStreamsRequest add;
    auto* in = add.add_input_streams();
    in->set_session_id(kInputSession);
    in->set_number_of_channels(2);
    in->set_sample_rate(48000);
    in->set_device_name(source);
    audio_worker::AddInputDeviceAudioStreamsResponse added;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(inputs_->AddInputDeviceAudioStreams(&context, add, &added).ok());
    ASSERT_EQ(added.status_size(), 1);
    ASSERT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_->Log();
  }

  Reported Output() {
    audio_worker::GetOutputDeviceAudioStreamsResponse listed;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!outputs_->GetOutputDeviceAudioStreams(&context, {}, &listed).ok()) return {};
    for (const auto& d : listed.output_device_audio())
      if (d.device_id() == kOutputId)
        return {d.device_status(), d.status_detail(), d.resolved_device_name(), d.resolved_device_uid()};
    return {};
  }
  Reported Input() {
    audio_worker::GetInputDeviceAudioStreamsResponse listed;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!inputs_->GetInputDeviceAudioStreams(&context, {}, &listed).ok()) return {};
    for (const auto& s : listed.streams())
      if (s.session_id() == kInputSession)
        return {s.device_status(), s.status_detail(), s.resolved_device_name(), s.resolved_device_uid()};
    return {};
  }
  // Whether both streams name as open the devices of those names, or (empty
  // names) none at all.
  void ExpectOpened(const std::string& sink, const std::string& source) {
    const Reported output = Output(), input = Input();
    EXPECT_EQ(output.opened_name, sink) << output.detail;
    EXPECT_EQ(input.opened_name, source) << input.detail;
    EXPECT_EQ(output.opened_uid.empty(), sink.empty()) << output.opened_uid;
    EXPECT_EQ(input.opened_uid.empty(), source.empty()) << input.opened_uid;
  }
  // Whether the output devices the engine lists hold the null sink.
  bool SinkListed() {
    audio_worker::GetOutputAudioDevicesResponse listed;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(outputs_->GetOutputAudioDevices(&context, {}, &listed).ok());
    for (const auto& d : listed.devices())
      if (d.name() == kSink) return true;
    return false;
  }
  // Both streams in the status (with details beginning so, when given),
  // asked every 20 ms within a limit that a loaded host meets.
  bool Both(audio_worker::DeviceStatus status, std::chrono::milliseconds limit, const std::string& output_detail = "",
            const std::string& input_detail = "") {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const Reported output = Output(), input = Input();
      if (output.status == status && input.status == status && output.detail.rfind(output_detail, 0) == 0 &&
          input.detail.rfind(input_detail, 0) == 0)
        return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  orvex::testing::PulseAudioServer pulse_;
  std::optional<RunningEngine> engine_;
  std::unique_ptr<audio_worker::OutputDeviceAudioService::Stub> outputs_;
  std::unique_ptr<audio_worker::InputDeviceAudioService::Stub> inputs_;
};

// A device stream is shown open, naming the device it opened, only while that
// device plays, and a device listed only while its server has it: the sound server's end stops the
// streams (reported, with the library's reason) and empties the list; the
// streams open again by themselves once the server is back.
TEST_F(DeviceLossProcessTest, ASoundServerThatEndsTakesItsDevicesAndStreamsAwayUntilItReturns) {
  AddStreams(kSink, kMonitor);
  ASSERT_TRUE(Both(audio_worker::DEVICE_STATUS_OPEN, 20s)) << engine_->Log();
  ExpectOpened(kSink, kMonitor);
  EXPECT_TRUE(SinkListed());

  pulse_.Kill();
  ASSERT_TRUE(Both(audio_worker::DEVICE_STATUS_UNAVAILABLE, 15s))
      << "output " << Output().status << ", input " << Input().status << "\n" << engine_->Log();
  EXPECT_EQ(Output().detail.rfind("\"" + std::string(kSink) + "\" ", 0), 0u) << Output().detail;
  EXPECT_EQ(Input().detail.rfind("\"" + std::string(kMonitor) + "\" ", 0), 0u) << Input().detail;
  // Nothing plays: no device is named as the one open.
  ExpectOpened("", "");
  // Nor is a device of the ended server listed.
  EXPECT_FALSE(SinkListed());

  // Retried every 3 s: found again on the new daemon.
  ASSERT_FALSE(pulse_.Start());
  EXPECT_TRUE(Both(audio_worker::DEVICE_STATUS_OPEN, 20s))
      << "output " << Output().detail << ", input " << Input().detail << "\n" << engine_->Log();
  ExpectOpened(kSink, kMonitor);
  EXPECT_TRUE(SinkListed());
}

// A sink unplugged under its streams: the sound server moves them onto its
// default sink and source and tells the engine nothing, so the engine finds
// the devices gone from its listings. Both streams are shown unavailable,
// their devices not connected, and open again once the sink is back.
TEST_F(DeviceLossProcessTest, ASinkUnpluggedUnderItsStreamsShowsThemUnavailableUntilItIsBack) {
  const std::string sink = "DeskSpeakers", source = "Monitor of DeskSpeakers";
  auto module = pulse_.LoadNullSink("desk", sink);
  ASSERT_TRUE(module);
  AddStreams(sink, source);
  ASSERT_TRUE(Both(audio_worker::DEVICE_STATUS_OPEN, 20s)) << engine_->Log();

  ASSERT_TRUE(pulse_.UnloadModule(*module));
  EXPECT_TRUE(Both(audio_worker::DEVICE_STATUS_UNAVAILABLE, 15s, "\"" + sink + "\" is not connected",
                   "\"" + source + "\" is not connected"))
      << "output " << Output().status << " " << Output().detail << ", input " << Input().status << " "
      << Input().detail << "\n" << engine_->Log();
  ExpectOpened("", "");

  module = pulse_.LoadNullSink("desk", sink);
  ASSERT_TRUE(module);
  EXPECT_TRUE(Both(audio_worker::DEVICE_STATUS_OPEN, 20s))
      << "output " << Output().detail << ", input " << Input().detail << "\n" << engine_->Log();
}

// A sound server that hangs (stopped, not ended) leaves its clients' streams
// open and running with no callback: both streams stay shown open, but say
// that they hear and play nothing, until the server runs on (they were shown
// open with no word, the output playing its last block's level all along).
TEST_F(DeviceLossProcessTest, ASoundServerThatHangsLeavesItsStreamsOpenSayingTheyPlayNothing) {
  AddStreams(kSink, kMonitor);
  const auto details_are = [&](const std::string& output, const std::string& input, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const Reported out = Output(), in = Input();
      if (out.status == audio_worker::DEVICE_STATUS_OPEN && in.status == audio_worker::DEVICE_STATUS_OPEN &&
          out.detail == output && in.detail == input)
        return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  };
  // Playing (a null sink may hold its first callbacks for a while).
  ASSERT_TRUE(details_are("", "", 20s)) << Output().detail << " / " << Input().detail << "\n" << engine_->Log();
  pulse_.Freeze();
  struct Thawed {
    const orvex::testing::PulseAudioServer& pulse;
    ~Thawed() { pulse.Thaw(); }
  } thawed{pulse_};
  EXPECT_TRUE(details_are("\"" + std::string(kSink) + "\" has played nothing for more than 450 ms",
                          "\"" + std::string(kMonitor) + "\" has delivered no audio for more than 450 ms", 15s))
      << Output().status << " " << Output().detail << " / " << Input().status << " " << Input().detail;
  pulse_.Thaw();
  EXPECT_TRUE(details_are("", "", 20s)) << Output().detail << " / " << Input().detail << "\n" << engine_->Log();
}

}  // namespace device_loss_process_test
