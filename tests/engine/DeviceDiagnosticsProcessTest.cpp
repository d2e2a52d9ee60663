// The device services and the diagnostic service of the running engine,
// driven over its local socket as a client would.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cmath>
#include <map>
#include <regex>
#include <thread>
#include <atomic>
#include <string>

#include "diagnostic_tools.grpc.pb.h"
#include "input_device_audio.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "output_device_audio.grpc.pb.h"
#include "partyline.grpc.pb.h"
#include "support/RunningEngine.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace device_diagnostics_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;

class DeviceDiagnosticsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    channel_ = engine_.Channel();
    tones_ = audio_worker::ToneChannelService::NewStub(channel_);
    diagnostics_ = audio_worker::DiagnosticService::NewStub(channel_);
  }

  void AddTones(const std::vector<audio_worker::ToneChannel>& tones) {
    audio_worker::AddToneChannelsRequest request;
    for (const auto& t : tones) *request.add_channels() = t;
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(60));
    ASSERT_TRUE(tones_->AddToneChannels(&context, request, &response).ok());
  }
  // A device stream on a device the host does not have (it runs all the
  // same, waiting for it): its one status, or UNKNOWN when the call failed.
  static audio_worker::OutputDeviceActionStatus AddDevice(audio_worker::OutputDeviceAudioService::Stub& outputs, int id,
                                                          int channels) {
    audio_worker::AddOutputDeviceAudioStreamsRequest add;
    auto* device = add.add_output_devices();
    device->set_device_id(id);
    device->set_out_channels(channels);
    device->set_sample_rate(48000);
    device->set_device_uid("no such device");
    audio_worker::AddOutputDeviceAudioStreamsResponse added;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!outputs.AddOutputDeviceAudioStreams(&context, add, &added).ok() || added.status_size() != 1) return {};
    return added.status(0);
  }
  static audio_worker::ToneChannel Tone(unsigned id, int gain, audio_worker::ToneShape shape, int rate = 48000) {
    audio_worker::ToneChannel tone;
    tone.set_session_id(id);
    tone.set_frequency(1000);
    tone.set_gain(gain);
    tone.set_sample_rate(rate);
    tone.set_shape(shape);
    return tone;
  }

  // The slow reader's case makes two statements log 20,000 lines each, far
  // past their per-statement budget and the log's bytes a minute: this
  // engine's burst and bytes hold them all.
  RunningEngine engine_{"", "", {"/usr/bin/env", "ORVEX_LOG_SITE_BURST=100000", "ORVEX_LOG_MINUTE_BYTES=1000000000"}};
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones_;
  std::unique_ptr<audio_worker::DiagnosticService::Stub> diagnostics_;
};

TEST_F(DeviceDiagnosticsProcessTest, LevelStreamReportsEachTonesLevel) {
  // A square wave's RMS is its peak; a sine's is 3.01 dB below.
  AddTones({Tone(21, -12, audio_worker::TONE_SHAPE_SQUARE_WAVE), Tone(22, -6, audio_worker::TONE_SHAPE_SINE_WAVE)});
  const std::map<std::uint32_t, float> expected{{21, -12.0f}, {22, -6.0f - 3.0103f}};
  grpc::ClientContext context;
  CallDeadline(context, std::chrono::seconds(30));
  auto reader = diagnostics_->StreamAudioDbLevels(&context, {});
  std::map<std::uint32_t, float> heard;
  audio_worker::StreamAudioDbLevelsResponse levels;
  int messages = 0;
  while (heard.size() < expected.size() && messages < 200 && reader->Read(&levels)) {
    ++messages;
    for (const auto& c : levels.channel()) {
      if (c.entity_type() != audio_worker::ENTITYTYPE_TONE_CHANNEL || c.current_volume() <= -71.0f) continue;
      heard[c.session_id()] = c.current_volume();
    }
  }
  context.TryCancel();
  ASSERT_EQ(heard.size(), expected.size()) << levels.DebugString();
  for (const auto& [id, level] : expected) EXPECT_NEAR(heard[id], level, 0.5) << "tone " << id;
}

TEST_F(DeviceDiagnosticsProcessTest, LogStreamDeliversTheEnginesLinesBySeverity) {
  grpc::ClientContext all_context;
  CallDeadline(all_context, std::chrono::seconds(30));
  audio_worker::StreamLogsRequest all_request;
  auto all = diagnostics_->StreamLogs(&all_context, all_request);
  grpc::ClientContext errors_context;
  CallDeadline(errors_context, std::chrono::seconds(30));
  audio_worker::StreamLogsRequest errors_request;
  errors_request.set_min_severity(audio_worker::LOG_SEVERITY_ERROR);
  auto errors = diagnostics_->StreamLogs(&errors_context, errors_request);
  // An INFO and an ERROR line, asked for again and again until both streams
  // have shown theirs (a stream takes lines from its registration on).
  std::atomic<bool> done{false};
  std::thread asking([&] {
    while (!done.load()) {
      AddTones({Tone(30, 0, audio_worker::TONE_SHAPE_SINE_WAVE, 1000)});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  audio_worker::StreamLogsResponse line;
  bool info_seen = false;
  while (!info_seen && all->Read(&line)) {
    if (line.message().find("ToneChannelService::AddToneChannels") == std::string::npos) continue;
    info_seen = true;
    EXPECT_EQ(line.severity(), audio_worker::LOG_SEVERITY_INFO);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_NEAR(static_cast<double>(line.timestamp_seconds()), static_cast<double>(now), 60.0);
    // The time within the second, to the microsecond.
    EXPECT_GE(line.timestamp_nanos(), 0);
    EXPECT_LT(line.timestamp_nanos(), 1'000'000'000);
    EXPECT_EQ(line.timestamp_nanos() % 1000, 0) << line.timestamp_nanos();
    EXPECT_NE(line.message().back(), '\n');
  }
  EXPECT_TRUE(info_seen);
  bool error_seen = false;
  while (!error_seen && errors->Read(&line)) {
    EXPECT_EQ(line.severity(), audio_worker::LOG_SEVERITY_ERROR) << line.message();
    error_seen = line.message().find("Tone channel 30: sample rate 1000 Hz is outside 8000-384000") != std::string::npos;
  }
  EXPECT_TRUE(error_seen);
  done.store(true);
  asking.join();
  all_context.TryCancel();
  errors_context.TryCancel();
}

TEST_F(DeviceDiagnosticsProcessTest, SlowLogReaderIsToldHowManyLinesItLost) {
  // The client reads nothing while the engine logs far more lines than the
  // stream's window and queue hold.
  // A client window that does not grow: the engine can send only a little
  // ahead of what is read.
  grpc::ChannelArguments narrow;
  narrow.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  narrow.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
  auto slow = audio_worker::DiagnosticService::NewStub(engine_.Channel(narrow));
  grpc::ClientContext context;
  CallDeadline(context, std::chrono::seconds(60));
  auto reader = slow->StreamLogs(&context, audio_worker::StreamLogsRequest());
  ASSERT_TRUE(engine_.WaitForLog("DiagnosticService::StreamLogsReactor min_severity=0", std::chrono::seconds(10)));
  // A request names at most 4096 tones.
  for (unsigned first = 1; first <= 20000; first += 4000) {
    std::vector<audio_worker::ToneChannel> refused;
    for (unsigned id = first; id < first + 4000; ++id)
      refused.push_back(Tone(1000 + id, 0, audio_worker::TONE_SHAPE_SINE_WAVE, 1));
    AddTones(refused);
  }
  ASSERT_TRUE(engine_.WaitForLog("Tone channel 21000: sample rate 1 Hz is outside", std::chrono::seconds(30)));

  const std::regex notice("StreamLogs: dropped ([0-9]+) log entries, the client could not keep up");
  audio_worker::StreamLogsResponse line;
  std::smatch match;
  bool found = false;
  int read = 0;
  while (!found && read < 30000 && reader->Read(&line)) {
    ++read;
    if (std::regex_search(line.message(), match, notice)) {
      found = true;
      EXPECT_EQ(line.severity(), audio_worker::LOG_SEVERITY_WARNING);
      EXPECT_GE(std::stoi(match[1].str()), 1);
    }
  }
  ASSERT_TRUE(found) << "read " << read;
  // The line that displaced them follows its notice, unless the reader was
  // still too slow for it: then it was dropped in turn and the next notice
  // says so. Past the notices comes a logged line.
  do {
    ASSERT_TRUE(reader->Read(&line));
  } while (std::regex_search(line.message(), match, notice));
  // Each refused tone logs the manager's reason and the service's line.
  EXPECT_TRUE(line.message().find("Tone channel") != std::string::npos ||
              line.message().find("AddToneChannels: refusing tone") != std::string::npos)
      << line.message();
  context.TryCancel();
}

TEST_F(DeviceDiagnosticsProcessTest, ALogReaderThatReadsNothingIsHeldToTheBytesOfItsQueue) {
  // Three lines of 4-8 KB a call, each naming the caller's address: 300
  // calls log about 6 MB in 900 lines, fewer lines than the queue's count
  // but more bytes than a client that reads nothing may have held for it.
  grpc::ChannelArguments narrow;
  narrow.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  narrow.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 1024);
  auto slow = audio_worker::DiagnosticService::NewStub(engine_.Channel(narrow));
  grpc::ClientContext context;
  CallDeadline(context, std::chrono::seconds(60));
  auto reader = slow->StreamLogs(&context, audio_worker::StreamLogsRequest());
  ASSERT_TRUE(engine_.WaitForLog("DiagnosticService::StreamLogsReactor min_severity=0", std::chrono::seconds(10)));
  auto system = audio_worker::SystemService::NewStub(channel_);
  audio_worker::ApplySourceRouteRequest route;
  route.set_source_address(std::string(4000, 'z'));
  for (int i = 0; i < 300; ++i) {
    grpc::ClientContext call;
    CallDeadline(call);
    audio_worker::SourceRouteResponse answer;
    ASSERT_TRUE(system->ApplySourceRoute(&call, route, &answer).ok());
  }
  AddTones({Tone(77, 0, audio_worker::TONE_SHAPE_SINE_WAVE, 1)});
  ASSERT_TRUE(engine_.WaitForLog("Tone channel 77: sample rate 1 Hz is outside", std::chrono::seconds(30)));

  audio_worker::StreamLogsResponse line;
  std::size_t bytes = 0;
  int notices = 0;
  bool marker = false;
  while (!marker && reader->Read(&line)) {
    bytes += line.message().size();
    if (line.message().find("StreamLogs: dropped ") != std::string::npos) ++notices;
    marker = line.message().find("Tone channel 77: sample rate 1 Hz is outside") != std::string::npos;
  }
  ASSERT_TRUE(marker);
  EXPECT_GE(notices, 1);
  // What the queue held (2 MiB) and what was on its way before the window
  // closed.
  EXPECT_LT(bytes, std::size_t{3} << 20);
  context.TryCancel();
}

TEST_F(DeviceDiagnosticsProcessTest, DeviceServicesAnswerThroughTheEngine) {
  auto inputs = audio_worker::InputDeviceAudioService::NewStub(channel_);
  auto outputs = audio_worker::OutputDeviceAudioService::NewStub(channel_);
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetInputAudioDevicesResponse devices;
    EXPECT_TRUE(inputs->GetInputAudioDevices(&context, {}, &devices).ok());
  }
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::AdjustInputMasterVolumeResponse volume;
    EXPECT_EQ(inputs->AdjustInputMasterVolume(&context, {}, &volume).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  {
    grpc::ClientContext context;
    CallDeadline(context);
    audio_worker::GetOutputAudioDevicesResponse devices;
    EXPECT_TRUE(outputs->GetOutputAudioDevices(&context, {}, &devices).ok());
  }
  // A device that cannot be opened is still a stream, reported unavailable or opening.
  ASSERT_EQ(AddDevice(*outputs, 6, 2), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS);
  audio_worker::GetOutputDeviceAudioStreamsResponse listed;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outputs->GetOutputDeviceAudioStreams(&context, {}, &listed).ok());
  }
  ASSERT_EQ(listed.output_device_audio_size(), 1);
  EXPECT_NE(listed.output_device_audio(0).device_status(), audio_worker::DEVICE_STATUS_OPEN);
  // A route naming another core's channel is refused whole.
  audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsRequest route;
  route.add_channel_associations()->mutable_audio_channel()->set_core_id(12345);
  audio_worker::AddRemoteChannelsToOutputDeviceAudioStreamsResponse routed;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_EQ(outputs->AddRemoteChannelsToOutputDeviceAudioStreams(&context, route, &routed).error_code(),
              grpc::StatusCode::INVALID_ARGUMENT);
  }
  // The diagnostics see the stream's two device channels.
  audio_worker::GetAudioChannelsResponse slots;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(diagnostics_->GetAudioChannels(&context, {}, &slots).ok());
  }
  EXPECT_EQ(slots.audio_channel_params_size(), 256);
  audio_worker::RemoveOutputDeviceAudioStreamsRequest remove;
  remove.add_devices()->set_device_id(6);
  remove.add_devices()->set_device_id(6);
  audio_worker::RemoveOutputDeviceAudioStreamsResponse removed;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outputs->RemoveOutputDeviceAudioStreams(&context, remove, &removed).ok());
  }
  ASSERT_EQ(removed.status_size(), 2);
  EXPECT_EQ(removed.status(0), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS);
  EXPECT_EQ(removed.status(1), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_FAIL);
}

// The sources of each device channel, with the types and levels of the
// activations holding each: "channel:level:type@level,...;" per source.
std::string DeviceSources(audio_worker::OutputDeviceAudioService::Stub& outputs, int device_id) {
  audio_worker::GetOutputDeviceAudioActivatorsResponse report;
  grpc::ClientContext context;
  CallDeadline(context);
  if (!outputs.GetOutputDeviceAudioActivators(&context, {}, &report).ok()) return "no answer";
  std::string text;
  for (const auto& device : report.activators()) {
    if (device.device_id() != device_id) continue;
    for (const auto& channel : device.channel_activators()) {
      for (const auto& source : channel.remote_sources()) {
        text += std::to_string(channel.channel_index()) + ":" + std::to_string(source.applied_db_level()) + ":";
        for (const auto& activator : source.activators())
          text += audio_worker::EntityType_Name(activator.type()) + "@" + std::to_string(activator.db_level()) + ",";
        text += ";";
      }
    }
  }
  return text;
}

// A party line's listener and a route of the outbound route service may be an
// output device channel: the device plays the route under the activation of
// whoever made it, lists it, and lets it go when its maker does.
TEST_F(DeviceDiagnosticsProcessTest, PartyLinesAndOutboundRoutesReachOutputDeviceChannels) {
  constexpr int kDevice = 6;
  constexpr unsigned kTone = 71;
  constexpr unsigned kLine = 5;
  auto outputs = audio_worker::OutputDeviceAudioService::NewStub(channel_);
  auto lines = audio_worker::PartyLineService::NewStub(channel_);
  auto routes = audio_worker::OutboundAudioService::NewStub(channel_);
  AddTones({Tone(kTone, -20, audio_worker::TONE_SHAPE_SINE_WAVE)});
  ASSERT_EQ(AddDevice(*outputs, kDevice, 3), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_SUCCESS);
  {
    audio_worker::AddPartyLinesRequest add;
    auto* line = add.add_partylines();
    line->set_party_line_id(kLine);
    line->set_party_line_name("monitor");
    audio_worker::AddPartyLinesResponse added;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(lines->AddPartyLines(&context, add, &added).ok());
  }
  audio_worker::AudioChannel tone;
  tone.set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  tone.set_session_id(kTone);
  const auto device_channel = [](int index) {
    audio_worker::AudioChannel channel;
    channel.set_entity_type(audio_worker::ENTITYTYPE_OUTPUT_DEVICE);
    channel.set_session_id(kDevice);
    channel.set_channel_index(index);
    return channel;
  };
  const auto join = [&](const audio_worker::AudioChannel* talker, const audio_worker::AudioChannel* listener) {
    audio_worker::JoinPartyLineRequest request;
    request.set_party_line_id(kLine);
    if (talker) *request.mutable_talk_channel() = *talker;
    if (listener) *request.mutable_listen_channel() = *listener;
    request.set_listen_db_level(-3);
    audio_worker::JoinPartyLineResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    return lines->JoinPartyLine(&context, request, &response).ok() ? response.status() : audio_worker::AudioActionStatus{};
  };
  const audio_worker::AudioChannel listener = device_channel(1);
  ASSERT_EQ(join(&tone, nullptr), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_EQ(join(nullptr, &listener), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  {
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest add;
    auto* association = add.add_associations();
    *association->mutable_source_channel() = tone;
    *association->mutable_destination_channel() = device_channel(2);
    association->set_gain(-4);
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse added;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(routes->AddSourceChannelsToOutboundAudioStream(&context, add, &added).ok());
    ASSERT_EQ(added.status_size(), 1);
    EXPECT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_.Log();
  }
  EXPECT_EQ(DeviceSources(*outputs, kDevice), "1:-3:ENTITYTYPE_PARTYLINE@-3,;2:-4:ENTITYTYPE_SYSTEM@-4,;");
  // Stored and started again, each route comes back held as before: the
  // line's by the line alone, which is stored as its member.
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)")) << engine_.Log();
  channel_ = engine_.Channel();
  outputs = audio_worker::OutputDeviceAudioService::NewStub(channel_);
  lines = audio_worker::PartyLineService::NewStub(channel_);
  routes = audio_worker::OutboundAudioService::NewStub(channel_);
  EXPECT_EQ(DeviceSources(*outputs, kDevice), "1:-3:ENTITYTYPE_PARTYLINE@-3,;2:-4:ENTITYTYPE_SYSTEM@-4,;");
  {
    // The line's route is the line's: this service withdraws only its own.
    audio_worker::RemoveRemoteChannelFromOutputDeviceAudioStreamsRequest remove;
    auto* entry = remove.add_channel_associations();
    *entry->mutable_audio_channel() = tone;
    entry->set_device_id(kDevice);
    entry->set_output_device_channels_index(1);
    audio_worker::RemoveRemoteChannelFromOutputDeviceAudioStreamsResponse removed;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outputs->RemoveRemoteChannelFromOutputDeviceAudioStreams(&context, remove, &removed).ok());
    ASSERT_EQ(removed.status_size(), 1);
    EXPECT_EQ(removed.status(0), audio_worker::OUTPUT_DEVICE_ACTION_STATUS_FAIL);
  }
  {
    audio_worker::LeavePartyLineRequest leave;
    leave.set_party_line_id(kLine);
    *leave.mutable_listen_channel() = listener;
    audio_worker::LeavePartyLineResponse left;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(lines->LeavePartyLine(&context, leave, &left).ok());
    EXPECT_EQ(left.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  {
    audio_worker::RemoveSourceChannelsFromOutboundAudioStreamRequest remove;
    auto* association = remove.add_associations();
    *association->mutable_source_channel() = tone;
    *association->mutable_destination_channel() = device_channel(2);
    audio_worker::RemoveSourceChannelsFromOutboundAudioStreamResponse removed;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(routes->RemoveSourceChannelsFromOutboundAudioStream(&context, remove, &removed).ok());
    ASSERT_EQ(removed.status_size(), 1);
    EXPECT_EQ(removed.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  EXPECT_EQ(DeviceSources(*outputs, kDevice), "");
}

}  // namespace device_diagnostics_process_test
