// ApplyConfigurationChanges of the running engine, driven over its local
// socket as a client would: each step sends a whole desired configuration and
// the engine keeps, changes, adds and removes only what differs, answering the
// exact counts and the problems it logged.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/ActiveConditions.h"
#include "support/FreePort.h"
#include "packet_forwarding.pb.h"
#include "panel.grpc.pb.h"
#include "partyline.grpc.pb.h"
#include "support/RunTool.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"
#include "speech_to_text.grpc.pb.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"
#include "duplex_stream.pb.h"
#include "video_device.pb.h"
#include "video_file.pb.h"
#include "video_recording.pb.h"
#include "video_stream.pb.h"

namespace {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using ChangeRequest = audio_worker::ApplyConfigurationChangesRequest;
using Lines = std::vector<std::pair<unsigned, std::string>>;

constexpr int kApplySuccess = audio_worker::SYSTEM_ACTION_STATUS_SUCCESS;
constexpr int kApplyFail = audio_worker::SYSTEM_ACTION_STATUS_FAIL;
constexpr int kApplyInvalid = audio_worker::SYSTEM_ACTION_STATUS_INVALID;

audio_worker::ToneChannel ChangeTone(unsigned id, int frequency, int gain = -20, int rate = 48000) {
  audio_worker::ToneChannel tone;
  tone.set_session_id(id);
  tone.set_stream_name("tone " + std::to_string(id));
  tone.set_frequency(frequency);
  tone.set_gain(gain);
  tone.set_sample_rate(rate);
  tone.set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
  return tone;
}

// Panel 30, "Desk", with one key listening to tone channel 2.
audio_worker::PanelConfiguration& AddTonePanel(audio_worker::FullConfigurationRequest& c) {
  auto& panel = *c.add_panels();
  panel.set_panel_id(30);
  panel.set_panel_name("Desk");
  panel.set_listen_channel_count(1);
  panel.set_listen_sample_rate(48000);
  panel.set_listen_codec(audio_worker::CODEC_L24);
  panel.set_listen_packet_time(audio_worker::PACKETTIME_1MS);
  panel.set_listen_port(orvex::testing::FreePort(SOCK_DGRAM));
  auto& key = *panel.add_key_configurations();
  key.set_key_position(1);
  key.set_label("Tone");
  key.set_activation(audio_worker::ACTIVATION_LISTEN);
  key.add_listen_channels()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  key.mutable_listen_channels(0)->set_session_id(2);
  return panel;
}

audio_worker::PartyLine ChangeLine(unsigned id, const std::string& name) {
  audio_worker::PartyLine line;
  line.set_party_line_id(id);
  line.set_party_line_name(name);
  line.set_page("Main");
  line.add_categories("crew");
  return line;
}

// Tones 2 and 3 (gain clamped to 18) and line 7, as several steps leave them.
void SettledConfiguration(audio_worker::FullConfigurationRequest& c) {
  *c.add_tone_channels() = ChangeTone(2, 1000);
  *c.add_tone_channels() = ChangeTone(3, 440, 40);
  *c.add_party_lines() = ChangeLine(7, "Stage left");
}


audio_worker::OutboundAudioStream ChangeOutbound(unsigned id, int port) {
  audio_worker::OutboundAudioStream stream;
  stream.set_session_id(id);
  stream.set_stream_name("out " + std::to_string(id));
  stream.set_number_of_channels(2);
  stream.set_sample_rate(48000);
  stream.set_codec(audio_worker::CODEC_L24);
  stream.set_packet_time(audio_worker::PACKETTIME_1MS);
  stream.set_session_version(1);
  auto* destination = stream.add_destination_addresses();
  destination->set_ip_address("127.0.0.1");
  destination->set_port(port);
  destination->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  return stream;
}

audio_worker::VideoInboundStream ChangeVideoInbound(unsigned id, int port) {
  audio_worker::VideoInboundStream stream;
  stream.set_session_id(id);
  stream.set_stream_name("video in " + std::to_string(id));
  stream.set_codec(audio_worker::VIDEO_CODEC_VP8);
  stream.mutable_source_address()->set_ip_address("127.0.0.1");
  stream.mutable_source_address()->set_port(port);
  return stream;
}

// A VP8 sender of the pictures of inbound video stream `source`.
audio_worker::VideoOutboundStream ChangeVideoOutbound(unsigned id, unsigned source, int port) {
  audio_worker::VideoOutboundStream stream;
  stream.set_session_id(id);
  stream.set_stream_name("video out " + std::to_string(id));
  stream.set_codec(audio_worker::VIDEO_CODEC_VP8);
  auto* destination = stream.add_destination_addresses();
  destination->set_ip_address("127.0.0.1");
  destination->set_port(port);
  stream.mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_INBOUND_STREAM);
  stream.mutable_source()->set_session_id(source);
  return stream;
}

// The RTP packets arriving on a loopback port: sequence number and SSRC of
// each, in arrival order, read by a thread of its own into a large buffer.
class RtpSequenceCapture {
 public:
  RtpSequenceCapture() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    const int buffer = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    const timeval wake{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof wake);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      const int port = orvex::testing::FreePort(SOCK_DGRAM);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) port_ = port;
    }
    reader_ = std::thread([this] {
      std::uint8_t packet[2048];
      while (!stop_.load()) {
        const ssize_t got = ::recv(fd_, packet, sizeof packet, 0);
        if (got < 12) continue;
        const std::uint16_t sequence = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
        const std::uint32_t ssrc = (std::uint32_t{packet[8]} << 24) | (std::uint32_t{packet[9]} << 16) |
                                   (std::uint32_t{packet[10]} << 8) | packet[11];
        std::lock_guard hold(mutex_);
        packets_.emplace_back(sequence, ssrc);
      }
    });
  }
  ~RtpSequenceCapture() {
    stop_.store(true);
    reader_.join();
    ::close(fd_);
  }
  RtpSequenceCapture(const RtpSequenceCapture&) = delete;
  RtpSequenceCapture& operator=(const RtpSequenceCapture&) = delete;

  int port() const { return port_; }
  std::size_t count() {
    std::lock_guard hold(mutex_);
    return packets_.size();
  }
  bool WaitForCount(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (this->count() < count) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The packets from the index on: one SSRC and every sequence number one
  // more than the one before (modulo 2^16). Empty when so, else what broke.
  std::string BreakFrom(std::size_t first) {
    std::lock_guard hold(mutex_);
    for (std::size_t i = first + 1; i < packets_.size(); ++i) {
      const auto [sequence, ssrc] = packets_[i];
      const auto [previous_sequence, previous_ssrc] = packets_[i - 1];
      if (ssrc != previous_ssrc) return "SSRC changed at packet " + std::to_string(i);
      if (static_cast<std::uint16_t>(sequence - previous_sequence) != 1)
        return "sequence " + std::to_string(previous_sequence) + " then " + std::to_string(sequence) + " at packet " +
               std::to_string(i);
    }
    return {};
  }

 private:
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> packets_;
  std::thread reader_;
};

class ConfigurationChangesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    system_ = audio_worker::SystemService::NewStub(engine_.Channel());
  }

  audio_worker::ApplyConfigurationChangesResponse Apply(const ChangeRequest& request) {
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(30));
    const auto status = system_->ApplyConfigurationChanges(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }
  audio_worker::GetFullConfigurationResponse Running() {
    audio_worker::GetFullConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(system_->GetFullConfiguration(&context, {}, &response).ok());
    return response;
  }
  std::vector<unsigned> RunningTones() {
    std::vector<unsigned> ids;
    const auto running = Running();
    for (const auto& tone : running.tone_channels()) ids.push_back(tone.session_id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // A full replacement with tone 8 and a player of a file that is not there:
  // the tone runs, the player does not. The answer's status.
  int ReplaceWithAMissingFile() {
    audio_worker::FullConfigurationRequest request;
    *request.add_tone_channels() = ChangeTone(8, 500);
    auto& file = *request.add_audio_files();
    file.set_session_id(31);
    file.set_file_location(engine_.data().file("audio-files/missing.wav"));
    audio_worker::FullConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(30));
    const auto status = system_->FullConfiguration(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status();
  }
  Lines RunningLines() {
    Lines lines;
    const auto running = Running();
    for (const auto& line : running.party_lines()) lines.emplace_back(line.party_line_id(), line.party_line_name());
    return lines;
  }

  audio_worker::GetPartyLineMembersResponse Members(std::uint32_t line) {
    audio_worker::GetPartyLineMembersRequest request;
    request.set_party_line_id(line);
    audio_worker::GetPartyLineMembersResponse members;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(audio_worker::PartyLineService::NewStub(engine_.Channel())
                    ->GetPartyLineMembers(&context, request, &members)
                    .ok());
    return members;
  }
  // The session ids of a line's talkers.
  // Joins tone `session` to `line` as a talker over the party-line API; the answer's status.
  int JoinToneAsTalker(std::uint32_t line, unsigned session) {
    auto lines = audio_worker::PartyLineService::NewStub(engine_.Channel());
    audio_worker::JoinPartyLineRequest join;
    join.set_party_line_id(line);
    join.mutable_talk_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    join.mutable_talk_channel()->set_session_id(session);
    audio_worker::JoinPartyLineResponse joined;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(lines->JoinPartyLine(&context, join, &joined).ok());
    return joined.status();
  }
    std::vector<unsigned> Talkers(std::uint32_t line) {
    const auto members = Members(line);
    std::vector<unsigned> ids;
    for (const auto& talker : members.talkers()) ids.push_back(talker.session_id());
    return ids;
  }
  // A line's listeners as "session/channel".
  std::vector<std::string> Listeners(std::uint32_t line) {
    const auto members = Members(line);
    std::vector<std::string> listeners;
    for (const auto& listener : members.listeners())
      listeners.push_back(std::to_string(listener.session_id()) + "/" + std::to_string(listener.channel_index()));
    std::sort(listeners.begin(), listeners.end());
    return listeners;
  }

  // The engine killed and started again on its folder, once it has applied
  // what it stored; the service's stub is of the new process.
  void KillAndRestart() {
    engine_.Kill();
    RestartAndRestore();
  }
  // The engine stopped and started again on its folder, once it has applied
  // what it stored; the service's stub is of the new process.
  void RestartAndRestore() {
    engine_.Restart();
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    system_ = audio_worker::SystemService::NewStub(engine_.Channel(arguments));
    ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", std::chrono::seconds(30))) << engine_.Log();
  }

  RunningEngine engine_;
  std::unique_ptr<audio_worker::SystemService::Stub> system_;
};

// One step: the request sent, and the engine's answer and running state after
// it. Each step starts from what the step before left.
struct ChangeStep {
  const char* name;
  std::function<void(ChangeRequest&)> request;
  int status;
  unsigned kept, changed, added, removed;
  std::vector<std::string> problems;
  std::vector<unsigned> tones_after;
  Lines lines_after;
};

// The answer to joins of more than twenty party lines that are not there:
// twenty named, then the summary of the rest.
std::vector<std::string> TwentyProblemsAndSummary(const std::string& summary) {
  std::vector<std::string> problems;
  for (unsigned id = 900; id < 920; ++id) problems.push_back("No party line " + std::to_string(id) + " to join");
  problems.push_back(summary);
  return problems;
}

std::function<void(ChangeRequest&)> JoinsOfMissingPartyLines(unsigned joins) {
  return [joins](ChangeRequest& r) {
    SettledConfiguration(*r.mutable_configuration());
    for (unsigned id = 900; id < 900 + joins; ++id) r.add_party_line_members()->set_party_line_id(id);
  };
}

TEST_F(ConfigurationChangesProcessTest, EachStepChangesOnlyWhatDiffers) {
  // A routed input and output of the routing matrix, and a player that does not play.
  std::filesystem::create_directories(engine_.data().file("audio-files"));
  const std::string wav = engine_.data().file("audio-files/cue.wav");
  ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-D", "-n", "-r", "48000", "-b", "16", "-c", "1", wav, "synth",
                                                      "0.1", "sine", "440"}));
  // A player of the audio library whose file is not there: it passes every
  // check of the request and fails to start.
  const std::string missing = engine_.data().file("audio-files/missing.wav");
  const auto missing_player = [missing](ChangeRequest& r) {
    SettledConfiguration(*r.mutable_configuration());
    auto& player = *r.mutable_configuration()->add_audio_files();
    player.set_session_id(4);
    player.set_file_location(missing);
  };
  const std::vector<std::string> missing_problems = {
      "Cannot open WAV/BWF file: " + missing, "Failed to load WAV/BWF file: " + missing,
      "Failed to load WAV file: " + missing, "Failed to add audio file stream for session_id: 4"};
  const int routed_from = orvex::testing::FreePort(SOCK_DGRAM);
  const int routed_to = orvex::testing::FreePort(SOCK_DGRAM);
  const auto routed = [=](audio_worker::FullConfigurationRequest& c, const std::string& input_name) {
    SettledConfiguration(c);
    auto& in = *c.add_stream_routing_incoming_streams();
    in.set_stream_id(91);
    in.set_stream_name(input_name);
    in.set_number_of_channels(2);
    in.set_sample_rate(48000);
    in.set_codec(audio_worker::CODEC_L24);
    in.set_packet_time(audio_worker::PACKETTIME_1MS);
    in.mutable_source_address()->set_ip_address("127.0.0.1");
    in.mutable_source_address()->set_port(routed_from);
    auto& out = *c.add_stream_routing_outgoing_streams();
    out.set_stream_id(92);
    out.set_stream_name("routed out");
    out.set_number_of_channels(2);
    out.set_sample_rate(48000);
    out.set_codec(audio_worker::CODEC_L24);
    out.set_packet_time(audio_worker::PACKETTIME_1MS);
    out.set_session_version(1);
    out.add_destination_addresses()->set_ip_address("127.0.0.1");
    out.mutable_destination_addresses(0)->set_port(routed_to);
    auto& player = *c.add_audio_files();
    player.set_session_id(31);
    player.set_file_location(wav);
  };
  const auto moved_player = [=](audio_worker::FullConfigurationRequest& c) {
    routed(c, "renamed in");
    c.mutable_audio_files(0)->set_file_location(missing);
  };
  const std::vector<std::string> moved_problems = {
      "Cannot open WAV/BWF file: " + missing, "Failed to load WAV/BWF file: " + missing,
      "Failed to load WAV file: " + missing, "Failed to add audio file stream for session_id: 31",
      "The change of audio_files 31 could not be made, so it runs as it did before"};
  const std::vector<ChangeStep> steps = {
      {"an empty engine gets two tones and a line",
       [](ChangeRequest& r) {
         auto& c = *r.mutable_configuration();
         *c.add_tone_channels() = ChangeTone(1, 440);
         *c.add_tone_channels() = ChangeTone(2, 880);
         *c.add_party_lines() = ChangeLine(7, "Stage");
         auto* label = c.add_audio_channels();
         label->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
         label->mutable_audio_channel()->set_session_id(1);
         label->set_label("Reference");
       },
       kApplySuccess, 0, 0, 3, 0, {}, {1, 2}, {{7, "Stage"}}},
      {"the same configuration keeps everything",
       [](ChangeRequest& r) {
         auto& c = *r.mutable_configuration();
         *c.add_party_lines() = ChangeLine(7, "Stage");
         *c.add_tone_channels() = ChangeTone(2, 880);
         *c.add_tone_channels() = ChangeTone(1, 440);
       },
       kApplySuccess, 3, 0, 0, 0, {}, {1, 2}, {{7, "Stage"}}},
      {"a changed, a removed, an added tone and a renamed line",
       [](ChangeRequest& r) {
         auto& c = *r.mutable_configuration();
         *c.add_tone_channels() = ChangeTone(2, 1000);
         *c.add_tone_channels() = ChangeTone(3, 440);
         *c.add_party_lines() = ChangeLine(7, "Stage left");
       },
       kApplySuccess, 0, 2, 1, 1, {}, {2, 3}, {{7, "Stage left"}}},
      // The engine runs the gain clamped to +18 dB: changed once, then kept
      // although the running form still differs.
      {"a gain out of range is changed once", [](ChangeRequest& r) { SettledConfiguration(*r.mutable_configuration()); },
       kApplySuccess, 2, 1, 0, 0, {}, {2, 3}, {{7, "Stage left"}}},
      {"and then kept", [](ChangeRequest& r) { SettledConfiguration(*r.mutable_configuration()); }, kApplySuccess, 3,
       0, 0, 0, {}, {2, 3}, {{7, "Stage left"}}},
      // The share marks are handed over before the diff: only the mark
      // changes, and the tone counts as changed, shared and no longer.
      {"sharing a tone with the mesh restarts nothing",
       [](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         r.mutable_configuration()->mutable_tone_channels(0)->set_intramesh_global(true);
       },
       kApplySuccess, 2, 1, 0, 0, {}, {2, 3}, {{7, "Stage left"}}},
      {"and sharing it no longer", [](ChangeRequest& r) { SettledConfiguration(*r.mutable_configuration()); },
       kApplySuccess, 2, 1, 0, 0, {}, {2, 3}, {{7, "Stage left"}}},
      // A tone at a rate the tone manager makes none at is refused before
      // anything changes, as a changed one would otherwise be stopped first.
      {"a tone that cannot start is refused with its reason",
       [](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         *r.mutable_configuration()->add_tone_channels() = ChangeTone(4, 440, -20, 1000);
       },
       kApplyInvalid, 0, 0, 0, 0, {"Refused, tone_channels[2]: sample rate 1000 Hz is outside 8000-384000"}, {2, 3},
       {{7, "Stage left"}}},
      {"a player that cannot start fails with its reason", missing_player, kApplyFail, 3, 0, 0, 0, missing_problems,
       {2, 3}, {{7, "Stage left"}}},
      {"and is tried again next time", missing_player, kApplyFail, 3, 0, 0, 0, missing_problems, {2, 3},
       {{7, "Stage left"}}},
      {"twenty-three problems give twenty and a summary", JoinsOfMissingPartyLines(23), kApplyFail, 3, 0, 0, 0,
       TwentyProblemsAndSummary("And 3 more problems: see the core's log"), {2, 3}, {{7, "Stage left"}}},
      {"twenty-one problems give twenty and one more", JoinsOfMissingPartyLines(21), kApplyFail, 3, 0, 0, 0,
       TwentyProblemsAndSummary("And 1 more problem: see the core's log"), {2, 3}, {{7, "Stage left"}}},
      // Refused before anything changes, as AddWebcams refuses it; the webcam
      // is named by its index with its reason.
      {"a webcam the engine refuses is refused and named",
       [](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         r.mutable_configuration()->add_webcams();
       },
       kApplyInvalid, 0, 0, 0, 0, {"Refused, webcams[0]: a webcam needs a session id"}, {2, 3},
       {{7, "Stage left"}}},
      {"a request without a configuration is refused and changes nothing", [](ChangeRequest&) {}, kApplyInvalid, 0,
       0, 0, 0,
       {"Refused, the request carries no configuration (send an empty configuration to remove everything, or use "
        "ReinitializeSystem and ClearConfiguration)"},
       {2, 3}, {{7, "Stage left"}}},
      {"another core's channel outside an outbound route is refused",
       [](ChangeRequest& r) {
         auto* label = r.mutable_configuration()->add_audio_channels();
         label->mutable_audio_channel()->set_core_id(9);
         label->set_label("far away");
       },
       kApplyFail, 0, 0, 0, 0,
       {"Refused, it names another core's channel (core_id) outside an outbound route's source or a panel key's "
        "listen channel"},
       {2, 3}, {{7, "Stage left"}}},
      {"a packet forwarding stream without a kind is refused",
       [](ChangeRequest& r) { r.mutable_configuration()->add_packet_forwarding_streams()->set_session_id(5); },
       kApplyInvalid, 0, 0, 0, 0, {"Refused, a packet forwarding stream has no kind (audio, video or data)"},
       {2, 3},
       {{7, "Stage left"}}},
      // The routed streams count as the other items do.
      {"a routed input and output and a player are added",
       [&](ChangeRequest& r) { routed(*r.mutable_configuration(), "routed in"); }, kApplySuccess, 3, 0, 3, 0, {},
       {2, 3}, {{7, "Stage left"}}},
      {"a renamed routed input is changed",
       [&](ChangeRequest& r) { routed(*r.mutable_configuration(), "renamed in"); }, kApplySuccess, 5, 1, 0, 0, {},
       {2, 3}, {{7, "Stage left"}}},
      // A player stopped for a change that cannot be made plays as before,
      // counted kept; the same change sent again is tried again.
      {"a player changed to a file that is not there runs as before",
       [&](ChangeRequest& r) { moved_player(*r.mutable_configuration()); }, kApplyFail, 6, 0, 0, 0,
       moved_problems, {2, 3}, {{7, "Stage left"}}},
      {"and is tried again when sent again",
       [&](ChangeRequest& r) { moved_player(*r.mutable_configuration()); }, kApplyFail, 6, 0, 0, 0,
       moved_problems, {2, 3}, {{7, "Stage left"}}},
      // Routed streams label their channels in their own records; a label aimed at
      // one of them, or at a channel that does not run, is named, not lost.
      {"labels the engine cannot place are named",
       [&](ChangeRequest& r) {
         routed(*r.mutable_configuration(), "renamed in");
         for (const auto& [type, session] : {std::pair{audio_worker::ENTITYTYPE_STREAM_ROUTING_CHANNEL, 91u},
                                             std::pair{audio_worker::ENTITYTYPE_TONE_CHANNEL, 77u}}) {
           auto* label = r.mutable_configuration()->add_audio_channels();
           label->mutable_audio_channel()->set_entity_type(type);
           label->mutable_audio_channel()->set_session_id(session);
           label->mutable_audio_channel()->set_channel_index(1);
           label->set_label("lost");
         }
       },
       kApplySuccess, 6, 0, 0, 0,
       {"Channel 1 of routed stream 91 is not labelled: a routed stream's channels take the channel_labels of its "
        "record",
        "Channel 77/1 is not running: its label \"lost\" is not applied"},
       {2, 3}, {{7, "Stage left"}}},
      // A player that does not play is removed without a problem.
      {"the routed streams and the player are removed",
       [](ChangeRequest& r) { SettledConfiguration(*r.mutable_configuration()); }, kApplySuccess, 3, 0, 0, 3, {},
       {2, 3}, {{7, "Stage left"}}},
      // The line lets go of its routes after their stream was stopped: no problem of a removal.
      {"a line heard on a stream is added with its members",
       [=](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         *r.mutable_configuration()->add_outbound_streams() = ChangeOutbound(41, routed_to);
         *r.mutable_configuration()->add_party_lines() = ChangeLine(8, "Booth");
         auto* talker = r.add_party_line_members();
         talker->set_party_line_id(8);
         talker->mutable_talk_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
         talker->mutable_talk_channel()->set_session_id(2);
         auto* listener = r.add_party_line_members();
         listener->set_party_line_id(8);
         listener->mutable_listen_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
         listener->mutable_listen_channel()->set_session_id(41);
         r.set_replace_party_line_members(true);
       },
       kApplySuccess, 3, 0, 2, 0, {}, {2, 3}, {{7, "Stage left"}, {8, "Booth"}}},
      // A member's sides are joined as JoinPartyLine joins them: a talker
      // that does not run here would be listed while nobody hears it. Its
      // listener, which runs, joins.
      {"a member whose talker does not run fails the apply and joins its listener only",
       [=](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         *r.mutable_configuration()->add_outbound_streams() = ChangeOutbound(41, routed_to);
         *r.mutable_configuration()->add_party_lines() = ChangeLine(8, "Booth");
         auto* talker = r.add_party_line_members();
         talker->set_party_line_id(8);
         talker->mutable_talk_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
         talker->mutable_talk_channel()->set_session_id(77);
         talker->mutable_listen_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
         talker->mutable_listen_channel()->set_session_id(41);
         talker->mutable_listen_channel()->set_channel_index(1);
       },
       kApplyFail, 5, 0, 0, 0,
       {"Refusing the join to party line 8, the talker ENTITYTYPE_TONE_CHANNEL 77 channel_index 0 is not running on "
        "this core"},
       {2, 3}, {{7, "Stage left"}, {8, "Booth"}}},
      // A member no line could ever take, whatever runs, is refused as
      // JoinPartyLine refuses it, before anything changes: kept configured,
      // it was listed, stored and skipped at every start.
      {"a member no line can take is refused with the request",
       [=](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         *r.mutable_configuration()->add_outbound_streams() = ChangeOutbound(41, routed_to);
         *r.mutable_configuration()->add_party_lines() = ChangeLine(8, "Booth");
         auto* tone_listens = r.add_party_line_members();
         tone_listens->set_party_line_id(8);
         tone_listens->mutable_listen_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
         tone_listens->mutable_listen_channel()->set_session_id(2);
         auto* no_channel = r.add_party_line_members();
         no_channel->set_party_line_id(8);
         no_channel->mutable_listen_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
         no_channel->mutable_listen_channel()->set_session_id(41);
         no_channel->mutable_listen_channel()->set_channel_index(-1);
       },
       kApplyInvalid, 0, 0, 0, 0,
       {"Refused, party_line_members[0]: the listener ENTITYTYPE_TONE_CHANNEL 2 channel_index 0 is not an audio "
        "destination (a listener is an outbound stream, output device or SIP call channel)",
        "Refused, party_line_members[1]: the listener ENTITYTYPE_OUTBOUND_CHANNEL 41 channel_index -1 names no "
        "channel (channel_index counts from 0)"},
       {2, 3}, {{7, "Stage left"}, {8, "Booth"}}},
      {"the stream and the line are removed without a problem",
       [](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         r.set_replace_party_line_members(true);
       },
       kApplySuccess, 3, 0, 0, 2, {}, {2, 3}, {{7, "Stage left"}}},
      {"an explicitly empty configuration removes everything",
       [](ChangeRequest& r) { r.mutable_configuration(); }, kApplySuccess, 0, 0, 0, 3, {}, {}, {}},
  };
  int user_data = 100;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ChangeRequest request;
    request.set_user_data(++user_data);
    step.request(request);
    const auto response = Apply(request);
    EXPECT_EQ(response.user_data(), user_data);
    EXPECT_EQ(response.status(), step.status);
    EXPECT_EQ(response.kept(), step.kept);
    EXPECT_EQ(response.changed(), step.changed);
    EXPECT_EQ(response.added(), step.added);
    EXPECT_EQ(response.removed(), step.removed);
    EXPECT_EQ(std::vector<std::string>(response.problems().begin(), response.problems().end()), step.problems);
    EXPECT_EQ(RunningTones(), step.tones_after);
    EXPECT_EQ(RunningLines(), step.lines_after);
    const std::string name = step.name;
    if (name == "an empty engine gets two tones and a line") {
      const auto running = Running();
      ASSERT_EQ(running.audio_channels_size(), 1);
      EXPECT_EQ(running.audio_channels(0).label(), "Reference");
    }
    if (name == "a member whose talker does not run fails the apply and joins its listener only") {
      EXPECT_EQ(Talkers(8), std::vector<unsigned>{2});
      EXPECT_EQ(Listeners(8), (std::vector<std::string>{"41/0", "41/1"}));
    }
    if (name == "a member no line can take is refused with the request") {
      const auto running = Running();
      for (const auto& member : running.party_line_members())
        EXPECT_FALSE(member.has_listen_channel() &&
                     (member.listen_channel().entity_type() == audio_worker::ENTITYTYPE_TONE_CHANNEL ||
                      member.listen_channel().channel_index() < 0))
            << member.ShortDebugString();
    }
    if (name == "and is tried again when sent again") {
      const auto running = Running();
      ASSERT_EQ(running.audio_files_size(), 1);
      EXPECT_EQ(running.audio_files(0).file_location(), wav);
    }
    if (name == "sharing a tone with the mesh restarts nothing") {
      const auto running = Running();
      ASSERT_EQ(running.tone_channels_size(), 2);
      EXPECT_TRUE(running.tone_channels(0).intramesh_global());
    }
  }
}

// A packet forwarding stream added, kept, changed and removed by delta: it
// forwards once added, its source stays the host name the client gave, the
// running configuration sent back keeps it, and a change to a buffer longer
// than it can hold is refused and leaves it running.
TEST_F(ConfigurationChangesProcessTest, AForwardingStreamIsAddedKeptChangedAndRemovedByDelta) {
  RtpSequenceCapture destination;
  const int source_port = orvex::testing::FreePort(SOCK_DGRAM);
  const auto forwarder = [&](std::int32_t buffer_ms) {
    audio_worker::PacketForwardingStream stream;
    stream.set_session_id(5);
    stream.set_kind(audio_worker::PACKET_FORWARDING_KIND_AUDIO);
    stream.set_sample_rate(48000);
    stream.set_packet_time(audio_worker::PACKETTIME_1MS);
    stream.set_number_of_channels(2);
    stream.set_buffer_milliseconds(buffer_ms);
    stream.mutable_source_address()->set_ip_address("localhost");
    stream.mutable_source_address()->set_port(source_port);
    stream.mutable_source_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    auto* to = stream.add_destination_addresses();
    to->set_ip_address("127.0.0.1");
    to->set_port(destination.port());
    to->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    return stream;
  };
  const auto send_packets = [&](int count) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(source_port));
    for (int i = 0; i < count; ++i) {
      std::uint8_t packet[12 + 288] = {0x80, 96, 0, static_cast<std::uint8_t>(i)};
      ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
  };

  ChangeRequest add;
  *add.mutable_configuration()->add_packet_forwarding_streams() = forwarder(0);
  auto response = Apply(add);
  EXPECT_EQ(response.status(), kApplySuccess) << engine_.Log();
  EXPECT_EQ(response.added(), 1u);
  send_packets(10);
  EXPECT_TRUE(destination.WaitForCount(10, std::chrono::seconds(5))) << engine_.Log();

  const auto running = Running();
  ASSERT_EQ(running.packet_forwarding_streams_size(), 1);
  EXPECT_EQ(running.packet_forwarding_streams(0).source_address().ip_address(), "localhost");
  ChangeRequest again;
  *again.mutable_configuration()->mutable_packet_forwarding_streams() = running.packet_forwarding_streams();
  response = Apply(again);
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.kept(), 1u);
  EXPECT_EQ(response.changed() + response.added() + response.removed(), 0u);

  ChangeRequest change;
  *change.mutable_configuration()->add_packet_forwarding_streams() = forwarder(20);
  response = Apply(change);
  EXPECT_EQ(response.status(), kApplySuccess) << engine_.Log();
  EXPECT_EQ(response.changed(), 1u);
  ASSERT_EQ(Running().packet_forwarding_streams_size(), 1);
  EXPECT_EQ(Running().packet_forwarding_streams(0).buffer_milliseconds(), 20);

  // A change the stream could not be started with is refused with its reason
  // before anything stops: the stream goes on with its 20 ms. The longest
  // buffer is taken.
  const struct {
    std::function<void(audio_worker::PacketForwardingStream&)> edit;
    std::string problem;
  } refused[] = {
      {[](auto& s) { s.set_buffer_milliseconds(10001); },
       "buffer_milliseconds 10001 is beyond the longest buffer a forwarding stream holds, 10000 ms"},
      {[](auto& s) {
         s.set_buffer_milliseconds(40);
         s.mutable_packet_loss_concealment()->set_enabled(true);
       },
       "packet loss concealment needs update_media_clock_on_send"},
      {[](auto& s) { s.set_sample_rate(500000); }, "sample rate 500000 Hz is outside 8000-384000 (0 = unknown)"},
      {[](auto& s) {
         s.set_update_media_clock_on_send(true);
         s.set_packet_time(audio_worker::PACKETTIME_CUSTOM);
         s.set_packet_time_custom_microseconds(10);
       },
       "invalid frames_per_packet for custom packet time"},
  };
  int sent = 10;
  for (const auto& c : refused) {
    ChangeRequest refused_change;
    auto stream = forwarder(20);
    c.edit(stream);
    *refused_change.mutable_configuration()->add_packet_forwarding_streams() = stream;
    response = Apply(refused_change);
    EXPECT_EQ(response.status(), kApplyInvalid) << c.problem << engine_.Log();
    EXPECT_EQ(std::vector<std::string>(response.problems().begin(), response.problems().end()),
              std::vector<std::string>{"Refused, packet_forwarding_streams[0]: " + c.problem});
    ASSERT_EQ(Running().packet_forwarding_streams_size(), 1);
    EXPECT_EQ(Running().packet_forwarding_streams(0).buffer_milliseconds(), 20);
    send_packets(10);
    sent += 10;
    EXPECT_TRUE(destination.WaitForCount(sent, std::chrono::seconds(5))) << c.problem << engine_.Log();
  }
  ChangeRequest longest;
  *longest.mutable_configuration()->add_packet_forwarding_streams() = forwarder(10000);
  response = Apply(longest);
  EXPECT_EQ(response.status(), kApplySuccess) << ::testing::PrintToString(response.problems());
  EXPECT_EQ(response.changed(), 1u);
  ASSERT_EQ(Running().packet_forwarding_streams_size(), 1);
  EXPECT_EQ(Running().packet_forwarding_streams(0).buffer_milliseconds(), 10000);

  ChangeRequest empty;
  empty.mutable_configuration();
  response = Apply(empty);
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.removed(), 1u);
  EXPECT_EQ(Running().packet_forwarding_streams_size(), 0);
}

// What the engine reports for itself, sent back unchanged, keeps every item.
TEST_F(ConfigurationChangesProcessTest, TheRunningConfigurationSentBackKeepsEverything) {
  ChangeRequest first;
  SettledConfiguration(*first.mutable_configuration());
  first.mutable_configuration()->set_configuration_name("Rehearsal");
  first.mutable_configuration()->set_configuration_version(12);
  ASSERT_EQ(Apply(first).status(), kApplySuccess);
  // A successful apply is stored at once, under the requested name.
  std::ifstream stored(engine_.data().file("default.config.json"), std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_NE(document.find("\"name\":\"Rehearsal\""), std::string::npos) << document;
  EXPECT_NE(document.find("\"version\":12"), std::string::npos) << document;
  EXPECT_NE(document.find("\"toneChannels\":[{"), std::string::npos) << document;

  const auto running = Running();
  ChangeRequest again;
  auto& c = *again.mutable_configuration();
  *c.mutable_tone_channels() = running.tone_channels();
  *c.mutable_party_lines() = running.party_lines();
  *c.mutable_audio_channels() = running.audio_channels();
  const auto response = Apply(again);
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.kept(), 3u);
  EXPECT_EQ(response.changed() + response.added() + response.removed(), 0u);
  EXPECT_TRUE(response.problems().empty());
}

// A changed party line is updated in place: its talker stays joined. A
// changed talker is stopped and started again, and talks on the line again.
TEST_F(ConfigurationChangesProcessTest, ChangingAPartyLineOrItsTalkerKeepsItsMembers) {
  ChangeRequest first;
  *first.mutable_configuration()->add_tone_channels() = ChangeTone(2, 880);
  *first.mutable_configuration()->add_party_lines() = ChangeLine(7, "Stage");
  ASSERT_EQ(Apply(first).status(), kApplySuccess);

  JoinToneAsTalker(7, 2);
  ASSERT_EQ(Talkers(7), std::vector<unsigned>{2});

  ChangeRequest renamed = first;
  renamed.mutable_configuration()->mutable_party_lines(0)->set_party_line_name("Stage left");
  const auto response = Apply(renamed);
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.kept(), 1u);
  EXPECT_EQ(response.changed(), 1u);
  EXPECT_EQ(RunningLines(), (Lines{{7, "Stage left"}}));
  EXPECT_EQ(Talkers(7), std::vector<unsigned>{2});

  ChangeRequest retuned = renamed;
  retuned.mutable_configuration()->mutable_tone_channels(0)->set_frequency(440);
  const auto again = Apply(retuned);
  EXPECT_EQ(again.status(), kApplySuccess);
  EXPECT_EQ(again.changed(), 1u);
  EXPECT_EQ(Talkers(7), std::vector<unsigned>{2});
}

// A talker that left its line, made to leave by a replacement of the members
// or gone with its line's removal (by an apply, over the API or by a full
// replacement without the line), is no member
// of the line any more: when its tone is started again by a later apply,
// which joins the members of restarted channels again, it does not come back
// on the line, nor on a line made again under the same number.
TEST_F(ConfigurationChangesProcessTest, ATalkerThatLeftItsLineStaysOffItWhenItsToneRestarts) {
  auto lines = audio_worker::PartyLineService::NewStub(engine_.Channel());
  const auto join_tone = [&] {
    ASSERT_EQ(JoinToneAsTalker(7, 2), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    ASSERT_EQ(Talkers(7), std::vector<unsigned>{2});
  };
  int frequency = 880;
  const auto with_line = [&](bool line) {
    ChangeRequest request;
    *request.mutable_configuration()->add_tone_channels() = ChangeTone(2, frequency);
    if (line) *request.mutable_configuration()->add_party_lines() = ChangeLine(7, "Stage");
    return request;
  };
  ASSERT_EQ(Apply(with_line(true)).status(), kApplySuccess);

  // Made to leave by members that no longer name it.
  join_tone();
  ChangeRequest replaced = with_line(true);
  replaced.set_replace_party_line_members(true);
  ASSERT_EQ(Apply(replaced).status(), kApplySuccess);
  ASSERT_TRUE(Talkers(7).empty());
  frequency = 440;
  auto response = Apply(with_line(true));
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.changed(), 1u);
  EXPECT_TRUE(Talkers(7).empty());

  // Gone with its line, removed by an apply; the line is made again.
  join_tone();
  ASSERT_EQ(Apply(with_line(false)).removed(), 1u);
  frequency = 660;
  response = Apply(with_line(true));
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.added(), 1u);
  EXPECT_TRUE(Talkers(7).empty());

  // Gone with its line, removed over the API.
  join_tone();
  {
    audio_worker::RemovePartyLinesRequest remove;
    remove.add_party_line_id(7);
    audio_worker::RemovePartyLinesResponse removed;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(lines->RemovePartyLines(&context, remove, &removed).ok());
    ASSERT_EQ(removed.status_size(), 1);
    ASSERT_EQ(removed.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  frequency = 550;
  response = Apply(with_line(true));
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.added(), 1u);
  EXPECT_TRUE(Talkers(7).empty());
  EXPECT_EQ(Running().party_line_members_size(), 0);

  // Gone with its line, left out of a full replacement that keeps the tone.
  join_tone();
  {
    audio_worker::FullConfigurationRequest full;
    *full.add_tone_channels() = ChangeTone(2, frequency);
    audio_worker::FullConfigurationResponse replaced_all;
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(30));
    ASSERT_TRUE(system_->FullConfiguration(&context, full, &replaced_all).ok());
    ASSERT_EQ(replaced_all.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  }
  EXPECT_EQ(Running().party_line_members_size(), 0);
  frequency = 330;
  response = Apply(with_line(true));
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.added(), 1u);
  EXPECT_TRUE(Talkers(7).empty());
}

// A configured member stays configured while its line is gone, and the
// running configuration lists it again once the line is added back, by a
// change set or by AddPartyLines: it then talks on the line, as it would
// after a restart, and is not merely listed. A restart while the line is
// gone keeps it configured too.
TEST_F(ConfigurationChangesProcessTest, AConfiguredMemberOfALineAddedAgainTalksOnIt) {
  ChangeRequest with_line;
  *with_line.mutable_configuration()->add_tone_channels() = ChangeTone(2, 880);
  *with_line.mutable_configuration()->add_party_lines() = ChangeLine(7, "Stage");
  ChangeRequest members = with_line;
  auto* talker = members.add_party_line_members();
  talker->set_party_line_id(7);
  talker->mutable_talk_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  talker->mutable_talk_channel()->set_session_id(2);
  members.set_replace_party_line_members(true);
  ASSERT_EQ(Apply(members).status(), kApplySuccess);
  ASSERT_EQ(Talkers(7), std::vector<unsigned>{2});

  ChangeRequest without_line = with_line;
  without_line.mutable_configuration()->clear_party_lines();
  ASSERT_EQ(Apply(without_line).removed(), 1u);
  EXPECT_EQ(Running().party_line_members_size(), 0);

  const auto response = Apply(with_line);
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.added(), 1u);
  const auto running = Running();
  ASSERT_EQ(running.party_line_members_size(), 1);
  EXPECT_EQ(running.party_line_members(0).talk_channel().session_id(), 2u);
  EXPECT_EQ(Talkers(7), std::vector<unsigned>{2});

  ASSERT_EQ(Apply(without_line).removed(), 1u);
  {
    audio_worker::AddPartyLinesRequest add;
    *add.add_partylines() = ChangeLine(7, "Stage");
    audio_worker::AddPartyLinesResponse added;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::PartyLineService::NewStub(engine_.Channel())->AddPartyLines(&context, add, &added).ok());
    ASSERT_EQ(added.status_size(), 1);
    EXPECT_EQ(added.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine_.Log();
  }
  ASSERT_EQ(Running().party_line_members_size(), 1);
  EXPECT_EQ(Talkers(7), std::vector<unsigned>{2}) << engine_.Log();

  ASSERT_EQ(Apply(without_line).removed(), 1u);
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  system_ = audio_worker::SystemService::NewStub(engine_.Channel(arguments));
  EXPECT_EQ(Running().party_line_members_size(), 0);
  EXPECT_EQ(Apply(with_line).added(), 1u);
  const auto restarted = Running();
  ASSERT_EQ(restarted.party_line_members_size(), 1) << engine_.Log();
  EXPECT_EQ(restarted.party_line_members(0).talk_channel().session_id(), 2u);
  EXPECT_EQ(Talkers(7), std::vector<unsigned>{2});
}

// A configuration whose tone gain the engine corrects into its range (40 dB,
// run at 18) is sent again unchanged after a restart: the tone is kept, not
// stopped and started again as if its gain had changed.
TEST_F(ConfigurationChangesProcessTest, ALevelTheEngineCorrectedIsKeptWhenSentAgainAfterARestart) {
  ChangeRequest request;
  *request.mutable_configuration()->add_tone_channels() = ChangeTone(3, 440, 40);
  *request.mutable_configuration()->add_tone_channels() = ChangeTone(2, 1000);
  ASSERT_EQ(Apply(request).status(), kApplySuccess);
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  system_ = audio_worker::SystemService::NewStub(engine_.Channel(arguments));
  ASSERT_EQ(Running().tone_channels_size(), 2);
  const auto response = Apply(request);
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.kept(), 2u);
  EXPECT_EQ(response.changed(), 0u);
  // Started once, by the restore.
  EXPECT_EQ(engine_.CountInLog("Creating ToneChannel: session_id=3,"), 1u) << engine_.Log();
}

// Items the engine runs, reports or stores otherwise than a client sends
// them, sent again unchanged after a restart (which empties the fingerprints
// of the last apply that hid the difference): each is kept, not stopped and
// started again, updated or replaced (a panel replaced lets go of its pressed
// keys). Each row's configuration replaces the last row's.
TEST_F(ConfigurationChangesProcessTest, ItemsSentAgainUnchangedAfterARestartAreKept) {
  struct Row {
    const char* what;
    std::function<void(audio_worker::FullConfigurationRequest&)> build;
    unsigned kept;
    // A line the restore logs once and a second start would log again.
    const char* started_once;
  };
  const Row rows[] = {
      // The engine reports that it holds the key (key_set) and that panels
      // share nothing, which the client never sends.
      {"a stream with a key and a panel sent with a mesh share",
       [&](auto& c) {
         *c.add_tone_channels() = ChangeTone(2, 1000);
         auto& stream = *c.add_outbound_streams() = ChangeOutbound(21, orvex::testing::FreePort(SOCK_DGRAM));
         auto& security = *stream.mutable_destination_addresses(0)->mutable_security();
         security.set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
         security.set_key(std::string(64, 'a'));
         AddTonePanel(c).set_intramesh_global(true);
       },
       3, "OutboundStreamManager::StartOutboundStream session_id: 21"},
      // SRT settings on a UDP destination, a key with no encryption.
      {"streams whose endpoints carry what an endpoint does not keep",
       [](auto& c) {
         auto& out = *c.add_outbound_streams() = ChangeOutbound(21, orvex::testing::FreePort(SOCK_DGRAM));
         out.mutable_destination_addresses(0)->mutable_srt_settings()->set_latency_ms(120);
         auto& in = *c.add_inbound_streams();
         in.set_session_id(22);
         in.mutable_remote_address()->set_ip_address("127.0.0.1");
         in.mutable_remote_address()->set_port(orvex::testing::FreePort(SOCK_DGRAM));
         in.mutable_remote_address()->mutable_security()->set_key(std::string(64, 'a'));
         in.set_number_of_channels(2);
         in.set_sample_rate(48000);
         in.set_codec(audio_worker::CODEC_L24);
         in.set_packet_time(audio_worker::PACKETTIME_1MS);
       },
       2, "OutboundStreamManager::StartOutboundStream session_id: 21"},
      // A receiver's clock and sender on a destination: a stream sends to it
      // and keeps neither.
      {"streams whose destinations carry what only a receiver reads",
       [](auto& c) {
         auto& out = *c.add_outbound_streams() = ChangeOutbound(21, orvex::testing::FreePort(SOCK_DGRAM));
         out.mutable_destination_addresses(0)->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
         out.mutable_destination_addresses(0)->set_multicast_sender_ip("127.0.0.2");
         auto& device = *c.add_input_devices();
         device.set_session_id(23);
         device.set_number_of_channels(2);
         device.set_sample_rate(48000);
         auto& direct_out = *device.mutable_direct_out();
         direct_out.set_enabled(true);
         direct_out.set_session_id(24);
         direct_out.set_codec(audio_worker::CODEC_L24);
         direct_out.set_packet_time(audio_worker::PACKETTIME_1MS);
         auto& destination = *direct_out.add_destination_addresses();
         destination.set_ip_address("127.0.0.1");
         destination.set_port(orvex::testing::FreePort(SOCK_DGRAM));
         destination.set_clock_reference(audio_worker::CLOCK_REFERENCE_COMMON_PTP);
         destination.set_multicast_sender_ip("127.0.0.2");
       },
       2, "OutboundStreamManager::StartOutboundStream session_id: 21"},
      // AVB settings on endpoints that are not AVB: neither runs with them.
      {"streams whose endpoints are not AVB given AVB settings",
       [](auto& c) {
         auto& out = *c.add_outbound_streams() = ChangeOutbound(21, orvex::testing::FreePort(SOCK_DGRAM));
         out.mutable_destination_addresses(0)->mutable_avb_settings()->set_vlan_id(5);
         auto& in = *c.add_inbound_streams();
         in.set_session_id(22);
         in.mutable_remote_address()->set_ip_address("127.0.0.1");
         in.mutable_remote_address()->set_port(orvex::testing::FreePort(SOCK_DGRAM));
         in.mutable_remote_address()->mutable_avb_settings()->set_sr_class(audio_worker::AVB_SR_CLASS_B);
         in.set_number_of_channels(2);
         in.set_sample_rate(48000);
         in.set_codec(audio_worker::CODEC_L24);
         in.set_packet_time(audio_worker::PACKETTIME_1MS);
       },
       2, "OutboundStreamManager::StartOutboundStream session_id: 21"},
      // Concealment off at the defaults runs as none; a stream takes its own
      // codec and channels, a forwarder those it is given.
      {"items given concealment settings they do not keep",
       [&](auto& c) {
         auto& out = *c.add_outbound_streams() = ChangeOutbound(21, orvex::testing::FreePort(SOCK_DGRAM));
         auto& at_defaults = *out.mutable_packet_loss_concealment();
         at_defaults.set_fade_after_lost_packets(4);
         at_defaults.set_restore_after_packets(8);
         at_defaults.set_fade_milliseconds(20);
         at_defaults.set_codec(audio_worker::CODEC_L24);
         auto& other = *c.add_outbound_streams() = ChangeOutbound(25, orvex::testing::FreePort(SOCK_DGRAM));
         other.mutable_packet_loss_concealment()->set_fade_after_lost_packets(6);
         other.mutable_packet_loss_concealment()->set_number_of_channels(2);
         auto& forwarder = *c.add_packet_forwarding_streams();
         forwarder.set_session_id(26);
         forwarder.mutable_source_address()->set_ip_address("127.0.0.1");
         forwarder.mutable_source_address()->set_port(orvex::testing::FreePort(SOCK_DGRAM));
         forwarder.add_destination_addresses()->set_ip_address("127.0.0.1");
         forwarder.mutable_destination_addresses(0)->set_port(orvex::testing::FreePort(SOCK_DGRAM));
         forwarder.set_sample_rate(48000);
         forwarder.set_packet_time(audio_worker::PACKETTIME_1MS);
         forwarder.set_kind(audio_worker::PACKET_FORWARDING_KIND_AUDIO);
         forwarder.set_number_of_channels(2);
         forwarder.mutable_packet_loss_concealment()->set_fade_after_lost_packets(4);
         forwarder.mutable_packet_loss_concealment()->set_restore_after_packets(8);
         forwarder.mutable_packet_loss_concealment()->set_fade_milliseconds(20);
       },
       3, "OutboundStreamManager::StartOutboundStream session_id: 21"},
      // A newer client's fields, on an item and deep in one: the engine
      // runs, keeps and lists none of them.
      {"items carrying fields this engine does not know",
       [](auto& c) {
         auto& tone = *c.add_tone_channels() = ChangeTone(2, 1000);
         tone.GetReflection()->MutableUnknownFields(&tone)->AddVarint(1000, 1);
         auto& out = *c.add_outbound_streams() = ChangeOutbound(21, orvex::testing::FreePort(SOCK_DGRAM));
         auto& destination = *out.mutable_destination_addresses(0);
         destination.GetReflection()->MutableUnknownFields(&destination)->AddLengthDelimited(1001, "newer");
       },
       2, "OutboundStreamManager::StartOutboundStream session_id: 21"},
      // The same for video streams, a receiver's and a sender's.
      {"a video receiver carrying fields this engine does not know",
       [](auto& c) {
         auto& in = *c.add_video_inbound_streams() = ChangeVideoInbound(30, orvex::testing::FreePort(SOCK_DGRAM));
         in.GetReflection()->MutableUnknownFields(&in)->AddVarint(1000, 1);
         auto& source = *in.mutable_source_address();
         source.GetReflection()->MutableUnknownFields(&source)->AddLengthDelimited(1001, "newer");
       },
       1, "VideoStreams: receiving VP8 video 30 on"},
      {"a video sender carrying fields this engine does not know",
       [](auto& c) {
         *c.add_video_inbound_streams() = ChangeVideoInbound(30, orvex::testing::FreePort(SOCK_DGRAM));
         auto& out = *c.add_video_outbound_streams() = ChangeVideoOutbound(31, 30, orvex::testing::FreePort(SOCK_DGRAM));
         out.GetReflection()->MutableUnknownFields(&out)->AddVarint(1000, 1);
         auto& destination = *out.mutable_destination_addresses(0);
         destination.GetReflection()->MutableUnknownFields(&destination)->AddLengthDelimited(1001, "newer");
       },
       2, "VideoStreams: sending VP8 video 31 from"},
      // And for the other registries that keep an item as sent and compare
      // it with what an apply sends.
      {"a video file carrying fields this engine does not know",
       [&](auto& c) {
         std::filesystem::create_directories(engine_.data().file("video-files"));
         const std::string clip = engine_.data().file("video-files/clip.webm");
         if (!std::filesystem::exists(clip))
           ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                                   "testsrc2=size=160x120:rate=25", "-frames:v", "10",
                                                                   "-pix_fmt", "yuv420p", "-c:v", "libvpx", clip},
                                               std::chrono::seconds(120)));
         auto& file = *c.add_video_files();
         file.set_session_id(32);
         file.set_file_name("clip.webm");
         file.set_repeat(true);
         file.GetReflection()->MutableUnknownFields(&file)->AddVarint(1000, 1);
       },
       1, "VideoFiles: loaded clip.webm ("},
      {"a video recording carrying fields this engine does not know",
       [](auto& c) {
         auto& recording = *c.add_video_recordings();
         recording.set_session_id(33);
         recording.set_recording_name("Studio");
         recording.mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_INBOUND_STREAM);
         recording.mutable_source()->set_session_id(706);
         recording.set_container(audio_worker::VIDEO_RECORDING_CONTAINER_MKV);
         recording.GetReflection()->MutableUnknownFields(&recording)->AddVarint(1000, 1);
         auto& source = *recording.mutable_source();
         source.GetReflection()->MutableUnknownFields(&source)->AddLengthDelimited(1001, "newer");
       },
       1, "VideoRecordings: loaded 33 (Studio) from"},
      // A webcam runs, and is kept, whether its camera is there or not.
      {"a webcam carrying fields this engine does not know",
       [](auto& c) {
         auto& webcam = *c.add_webcams();
         webcam.set_session_id(34);
         webcam.set_name("Desk");
         webcam.set_device_name("no such camera");
         webcam.GetReflection()->MutableUnknownFields(&webcam)->AddVarint(1000, 1);
       },
       1, "Webcams: loaded 34 (Desk) on"},
      {"a duplex stream carrying fields this engine does not know",
       [](auto& c) {
         auto& duplex = *c.add_duplex_streams();
         duplex.set_session_id(35);
         duplex.set_stream_name("with the remote");
         duplex.set_number_of_channels(1);
         auto& from = *duplex.mutable_receive()->mutable_remote_address();
         from.set_ip_address("127.0.0.1");
         from.set_port(orvex::testing::FreePort(SOCK_DGRAM));
         duplex.mutable_receive()->set_sample_rate(48000);
         duplex.mutable_receive()->set_codec(audio_worker::CODEC_L24);
         duplex.mutable_receive()->set_packet_time(audio_worker::PACKETTIME_1MS);
         duplex.mutable_send()->set_sample_rate(48000);
         duplex.mutable_send()->set_codec(audio_worker::CODEC_L24);
         duplex.mutable_send()->set_packet_time(audio_worker::PACKETTIME_1MS);
         auto& to = *duplex.mutable_send()->add_destination_addresses();
         to.set_ip_address("127.0.0.1");
         to.set_port(orvex::testing::FreePort(SOCK_DGRAM));
         duplex.GetReflection()->MutableUnknownFields(&duplex)->AddVarint(1000, 1);
         to.GetReflection()->MutableUnknownFields(&to)->AddLengthDelimited(1001, "newer");
       },
       1, "Duplex stream 35 started with"},
      // A transcriber starts in a thread of its own, which here finds no
      // model and says so once each time it starts.
      {"a transcriber carrying fields this engine does not know",
       [](auto& c) {
         *c.add_tone_channels() = ChangeTone(7, 1000);
         auto& transcriber = *c.add_transcribers();
         transcriber.set_session_id(36);
         transcriber.set_name("Director");
         transcriber.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
         transcriber.mutable_source_channel()->set_session_id(7);
         transcriber.set_engine(audio_worker::SPEECH_ENGINE_WHISPER);
         transcriber.set_model_id("ggml-tiny");
         transcriber.set_language("en");
         transcriber.set_enabled(true);
         transcriber.GetReflection()->MutableUnknownFields(&transcriber)->AddVarint(1000, 1);
       },
       1, "Transcriber 36 (Director): model ggml-tiny is not installed"},
      // The line keeps each category once.
      {"a line given a category twice",
       [](auto& c) {
         auto& line = *c.add_party_lines() = ChangeLine(7, "Stage");
         line.add_categories("band");
         line.add_categories("crew");
       },
       1, nullptr},
      // Off and naming no model: the line runs, shows and stores none.
      {"a line given transcription settings it does not keep",
       [](auto& c) {
         auto& line = *c.add_party_lines() = ChangeLine(7, "Stage");
         line.mutable_transcription()->set_language("en");
         line.mutable_transcription()->set_retention_days(7);
       },
       1, nullptr},
      // A key keeps a channel's type, session, index and core, not its label.
      {"a panel whose key names a labelled channel",
       [&](auto& c) {
         *c.add_tone_channels() = ChangeTone(2, 1000);
         AddTonePanel(c).mutable_key_configurations(0)->mutable_listen_channels(0)->set_label("line-up tone");
       },
       2, nullptr},
      // Given no sample rate, it runs at the engine's.
      {"a recording at the engine's rate",
       [&](auto& c) {
         std::filesystem::create_directories(engine_.data().file("recordings"));
         auto& recording = *c.add_audio_recordings();
         recording.set_recording_id(41);
         recording.set_recording_name("Take");
         recording.set_file_path(engine_.data().file("recordings") + "/{RecordingName}-{RecordingId}");
         recording.set_number_of_channels(2);
         recording.set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAV);
       },
       1, "AudioRecordingManager::AddAudioRecording successful - ID: 41"},
      // Asked to start when the engine starts: the restore started it, and it
      // is listed as sent, so it records on (not stopped and made again).
      {"a recording that starts when the engine starts",
       [&](auto& c) {
         std::filesystem::create_directories(engine_.data().file("recordings"));
         auto& recording = *c.add_audio_recordings();
         recording.set_recording_id(42);
         recording.set_recording_name("Take");
         recording.set_file_path(engine_.data().file("recordings") + "/{RecordingName}-{RecordingId}");
         recording.set_number_of_channels(2);
         recording.set_sample_rate(48000);
         recording.set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAV);
         recording.set_auto_start(true);
       },
       1, "AudioRecordingManager::AddAudioRecording successful - ID: 42"},
      // A start that has come, or that auto_play overrides: the player starts
      // at once and runs, reports and stores no start time.
      {"players whose start has come or that start at once",
       [&](auto& c) {
         std::filesystem::create_directories(engine_.data().file("audio-files"));
         for (const auto& [session, name, auto_play] :
              {std::tuple{31u, "scheduled.wav", false}, std::tuple{32u, "at-once.wav", true}}) {
           const std::string wav = engine_.data().file(std::string("audio-files/") + name);
           if (!std::filesystem::exists(wav))
             ASSERT_TRUE(orvex::testing::RunTool(
                 "/usr/bin/sox", {"-D", "-n", "-r", "48000", "-b", "16", "-c", "1", wav, "synth", "0.5", "sine", "440"}));
           auto& player = *c.add_audio_files();
           player.set_session_id(session);
           player.set_file_location(wav);
           player.set_repeat(true);
           player.set_auto_play(auto_play);
           player.set_start_time(1000);  // ns of PTP time: long past
         }
       },
       2, "audio-files/scheduled.wav, channels: 1, sample_rate: 48000, repeat"},
  };
  // What a transcriber logs as it loads is in once none shows itself loading.
  const auto transcribers_loaded = [&] {
    const auto speech = audio_worker::SpeechToTextService::NewStub(engine_.Channel());
    return orvex::testing::WaitUntil([&] {
      grpc::ClientContext context;
      CallDeadline(context);
      audio_worker::GetTranscribersResponse listed;
      if (!speech->GetTranscribers(&context, {}, &listed).ok()) return false;
      return std::none_of(listed.status().begin(), listed.status().end(), [](const auto& status) {
        return status.state() == audio_worker::TRANSCRIBER_STATE_LOADING;
      });
    });
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ChangeRequest request;
    row.build(*request.mutable_configuration());
    const auto first = Apply(request);
    ASSERT_EQ(first.status(), kApplySuccess) << ::testing::PrintToString(first.problems());
    engine_.Restart();
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    ASSERT_TRUE(transcribers_loaded()) << engine_.Log();
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    system_ = audio_worker::SystemService::NewStub(engine_.Channel(arguments));
    const auto response = Apply(request);
    ASSERT_TRUE(transcribers_loaded()) << engine_.Log();
    EXPECT_EQ(response.status(), kApplySuccess) << ::testing::PrintToString(response.problems());
    EXPECT_EQ(response.kept(), row.kept);
    EXPECT_EQ(response.changed(), 0u);
    EXPECT_EQ(response.added() + response.removed(), 0u);
    EXPECT_EQ(engine_.CountInLog("FullConfiguration: panels keeps 0, changes 1"), 0u) << engine_.Log();
    if (row.started_once != nullptr) EXPECT_EQ(engine_.CountInLog(row.started_once), 1u) << engine_.Log();
  }
}

// A panel changed in the same apply as the tone one of its keys listens to is
// built again on the new tone, as a kept one is: its connection is told to
// reconnect and the key is no longer lit. (Replaced in place, the key stayed
// lit while its route went with the stopped tone.)
TEST_F(ConfigurationChangesProcessTest, APanelChangedWithTheToneItListensToIsBuiltAgain) {
  ChangeRequest first;
  *first.mutable_configuration()->add_tone_channels() = ChangeTone(2, 880);
  AddTonePanel(*first.mutable_configuration());
  ASSERT_EQ(Apply(first).status(), kApplySuccess);

  auto panels = audio_worker::PanelService::NewStub(engine_.Channel());
  grpc::ClientContext connection;
  CallDeadline(connection, std::chrono::seconds(30));
  audio_worker::StreamPanelConfigurationRequest connect;
  connect.set_panel_id(30);
  auto reader = panels->StreamPanelConfiguration(&connection, connect);
  audio_worker::StreamPanelConfigurationResponse message;
  ASSERT_TRUE(reader->Read(&message));
  audio_worker::ChangeKeyStateRequest press;
  press.set_panel_id(30);
  press.set_key_position(1);
  press.set_activation(audio_worker::ACTIVATION_ACTION_START_LISTEN);
  audio_worker::ChangeKeyStateResponse pressed;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(panels->ChangeKeyState(&context, press, &pressed).ok());
  }
  ASSERT_EQ(pressed.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);

  ChangeRequest changed = first;
  changed.mutable_configuration()->mutable_tone_channels(0)->set_frequency(440);
  changed.mutable_configuration()->mutable_panels(0)->mutable_key_configurations(0)->set_label("Tone 440");
  const auto response = Apply(changed);
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.changed(), 2u);

  // The connection ends with the reconnect status; no configuration with the
  // key still lit comes before that.
  bool lit = false;
  while (reader->Read(&message))
    for (const auto& shown : message.configuration().key_configurations())
      lit = lit || (shown.label() == "Tone 440" && shown.activation_state() != audio_worker::ACTIVATION_STATE_NONE);
  const grpc::Status ended = reader->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::ABORTED) << ended.error_message();
  EXPECT_EQ(ended.error_message(), "the panel's audio configuration changed; reconnect");
  EXPECT_FALSE(lit);
  audio_worker::GetPanelConfigurationRequest read;
  read.set_panel_id(30);
  audio_worker::GetPanelConfigurationResponse configured;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(panels->GetPanelConfiguration(&context, read, &configured).ok());
  }
  ASSERT_EQ(configured.panel_configuration().key_configurations_size(), 1);
  EXPECT_EQ(configured.panel_configuration().key_configurations(0).label(), "Tone 440");
  EXPECT_EQ(configured.panel_configuration().key_configurations(0).activation_state(),
            audio_worker::ACTIVATION_STATE_NONE);
}

// A full replacement and a delta apply sent at the same time run one after the
// other: the engine ends with exactly one of the two configurations, never a
// mixture, and both succeed.
TEST_F(ConfigurationChangesProcessTest, FullReplacementAndDeltaApplyRunOneAtATime) {
  std::vector<unsigned> full_ids, delta_ids;
  audio_worker::FullConfigurationRequest full;
  ChangeRequest delta;
  for (unsigned i = 0; i < 16; ++i) {
    full_ids.push_back(200 + i);
    delta_ids.push_back(300 + i);
    *full.add_tone_channels() = ChangeTone(200 + i, 440);
    *delta.mutable_configuration()->add_tone_channels() = ChangeTone(300 + i, 880);
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto replaced = std::async(std::launch::async, [&] {
      audio_worker::FullConfigurationResponse response;
      grpc::ClientContext context;
      CallDeadline(context, std::chrono::seconds(30));
      EXPECT_TRUE(system_->FullConfiguration(&context, full, &response).ok());
      return response.status();
    });
    const auto applied = Apply(delta);
    EXPECT_EQ(replaced.get(), kApplySuccess);
    EXPECT_EQ(applied.status(), kApplySuccess);
    const auto tones = RunningTones();
    EXPECT_TRUE(tones == full_ids || tones == delta_ids) << ::testing::PrintToString(tones);
  }
}

// Changing one stream's destination and adding a tone routed into an
// untouched stream restarts only the changed stream: the untouched ones keep
// sending, their RTP sequence running on without a gap under one SSRC.
// The routing matrix sent again as the client holds it (its incoming streams
// in another order than the engine lists them, the transports left unset
// where the engine reports UDP) is kept as it runs: only a change of one of
// its streams or mappings makes it again.
TEST_F(ConfigurationChangesProcessTest, TheRoutingMatrixSentAgainRunsOnUntilItChanges) {
  const int to = orvex::testing::FreePort(SOCK_DGRAM);
  ChangeRequest request;
  auto& c = *request.mutable_configuration();
  for (const unsigned id : {92u, 91u}) {
    auto& in = *c.add_stream_routing_incoming_streams();
    in.set_stream_id(id);
    in.set_stream_name("routed in " + std::to_string(id));
    in.set_number_of_channels(2);
    in.set_sample_rate(48000);
    in.set_codec(audio_worker::CODEC_L24);
    in.set_packet_time(audio_worker::PACKETTIME_1MS);
    in.mutable_source_address()->set_ip_address("127.0.0.1");
    in.mutable_source_address()->set_port(orvex::testing::FreePort(SOCK_DGRAM));
  }
  auto& out = *c.add_stream_routing_outgoing_streams();
  out.set_stream_id(95);
  out.set_stream_name("routed out");
  out.set_number_of_channels(2);
  out.set_sample_rate(48000);
  out.set_codec(audio_worker::CODEC_L24);
  out.set_packet_time(audio_worker::PACKETTIME_1MS);
  out.set_session_version(1);
  out.add_destination_addresses()->set_ip_address("127.0.0.1");
  out.mutable_destination_addresses(0)->set_port(to);
  for (const unsigned from : {92u, 91u}) {
    auto& mapping = *c.add_stream_routing_mappings();
    mapping.set_incoming_stream_id(from);
    mapping.set_outgoing_stream_id(95);
    mapping.set_outgoing_channel_index(from == 91u ? 0 : 1);
    mapping.set_gain(-3);
  }
  const char* kMadeAgain = "the routing matrix changed, making it again";
  const auto first = Apply(request);
  ASSERT_EQ(first.status(), kApplySuccess) << ::testing::PrintToString(first.problems());
  EXPECT_EQ(first.added(), 4u);
  const auto again = Apply(request);
  EXPECT_EQ(again.status(), kApplySuccess) << ::testing::PrintToString(again.problems());
  EXPECT_EQ(again.kept(), 4u);
  EXPECT_EQ(again.changed() + again.added() + again.removed(), 0u);
  EXPECT_EQ(engine_.CountInLog(kMadeAgain), 1u) << engine_.Log();
  // A changed mapping makes it again, with every desired stream and mapping.
  c.mutable_stream_routing_mappings(0)->set_gain(-6);
  const auto changed = Apply(request);
  EXPECT_EQ(changed.status(), kApplySuccess) << ::testing::PrintToString(changed.problems());
  EXPECT_EQ(changed.changed(), 1u);
  EXPECT_EQ(engine_.CountInLog(kMadeAgain), 2u) << engine_.Log();
  const auto running = Running();
  EXPECT_EQ(running.stream_routing_incoming_streams_size(), 2);
  EXPECT_EQ(running.stream_routing_outgoing_streams_size(), 1);
  EXPECT_EQ(running.stream_routing_mappings_size(), 2);
}

TEST_F(ConfigurationChangesProcessTest, UntouchedStreamsKeepSendingWithoutAGap) {
  RtpSequenceCapture first, second, moved_from, moved_to;
  ChangeRequest before;
  auto& c = *before.mutable_configuration();
  *c.add_outbound_streams() = ChangeOutbound(11, first.port());
  *c.add_outbound_streams() = ChangeOutbound(12, second.port());
  *c.add_outbound_streams() = ChangeOutbound(13, moved_from.port());
  *c.add_tone_channels() = ChangeTone(1, 440);
  auto* inbound = c.add_inbound_streams();
  inbound->set_session_id(21);
  inbound->mutable_remote_address()->set_ip_address("127.0.0.1");
  inbound->mutable_remote_address()->set_port(orvex::testing::FreePort(SOCK_DGRAM));
  inbound->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
  inbound->set_number_of_channels(2);
  inbound->set_sample_rate(48000);
  inbound->set_codec(audio_worker::CODEC_L24);
  inbound->set_packet_time(audio_worker::PACKETTIME_1MS);
  const auto started = Apply(before);
  ASSERT_EQ(started.status(), kApplySuccess) << ::testing::PrintToString(started.problems());
  EXPECT_EQ(started.added(), 5u);
  ASSERT_TRUE(first.WaitForCount(200));
  ASSERT_TRUE(second.WaitForCount(200));
  ASSERT_TRUE(moved_from.WaitForCount(200));
  const std::size_t first_mark = first.count() - 1;
  const std::size_t second_mark = second.count() - 1;

  ChangeRequest after = before;
  auto& changed = *after.mutable_configuration();
  changed.mutable_outbound_streams(2)->mutable_destination_addresses(0)->set_port(moved_to.port());
  *changed.add_tone_channels() = ChangeTone(2, 880);
  auto* route = changed.add_outbound_channel_associations();
  route->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  route->mutable_source_channel()->set_session_id(2);
  route->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  route->mutable_destination_channel()->set_session_id(11);
  route->set_gain(-6);
  // Labels given with the inbound stream alone are taken as the stream runs on.
  changed.mutable_inbound_streams(0)->add_channel_labels("Desk L");
  changed.mutable_inbound_streams(0)->add_channel_labels("Desk R");
  const auto applied = Apply(after);
  EXPECT_EQ(applied.status(), kApplySuccess) << ::testing::PrintToString(applied.problems());
  EXPECT_EQ(applied.kept(), 4u);  // streams 11, 12 and 21, tone 1
  EXPECT_EQ(applied.changed(), 1u);  // stream 13
  EXPECT_EQ(applied.added(), 1u);    // tone 2
  EXPECT_EQ(applied.removed(), 0u);

  // The moved stream now sends to its new port; the others carried on.
  ASSERT_TRUE(moved_to.WaitForCount(200));
  ASSERT_TRUE(first.WaitForCount(first_mark + 500));
  ASSERT_TRUE(second.WaitForCount(second_mark + 500));
  EXPECT_EQ(first.BreakFrom(first_mark), "");
  EXPECT_EQ(second.BreakFrom(second_mark), "");
  const auto running = Running();
  ASSERT_EQ(running.outbound_channel_associations_size(), 1);
  EXPECT_EQ(running.outbound_channel_associations(0).source_channel().session_id(), 2u);
  EXPECT_EQ(running.outbound_channel_associations(0).destination_channel().session_id(), 11u);
  ASSERT_EQ(running.inbound_streams_size(), 1);
  EXPECT_EQ(std::vector<std::string>(running.inbound_streams(0).channel_labels().begin(),
                                     running.inbound_streams(0).channel_labels().end()),
            (std::vector<std::string>{"Desk L", "Desk R"}));

  // Dropping the inbound stream and the route removes both, and nothing else.
  ChangeRequest smaller = after;
  smaller.mutable_configuration()->clear_inbound_streams();
  smaller.mutable_configuration()->clear_outbound_channel_associations();
  const std::size_t first_again = first.count() - 1;
  const auto reduced = Apply(smaller);
  EXPECT_EQ(reduced.status(), kApplySuccess) << ::testing::PrintToString(reduced.problems());
  EXPECT_EQ(reduced.kept(), 5u);
  EXPECT_EQ(reduced.removed(), 1u);
  EXPECT_EQ(reduced.changed() + reduced.added(), 0u);
  const auto last = Running();
  EXPECT_EQ(last.inbound_streams_size(), 0);
  EXPECT_EQ(last.outbound_channel_associations_size(), 0);
  ASSERT_TRUE(first.WaitForCount(first_again + 300));
  EXPECT_EQ(first.BreakFrom(first_again), "");
}

}  // namespace

namespace {

// ReinitializeSystem takes down transcription and video with the audio: no
// transcriber is left to attach to a channel that later takes the same key,
// and no video recording stays loaded, nor is stored to load at the next start.
TEST_F(ConfigurationChangesProcessTest, ReinitializeLeavesNoTranscriberOrVideoRecording) {
  ChangeRequest request;
  auto& configuration = *request.mutable_configuration();
  *configuration.add_tone_channels() = ChangeTone(7, 1000);
  auto& transcriber = *configuration.add_transcribers();
  transcriber.set_session_id(3);
  transcriber.set_name("Director");
  transcriber.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  transcriber.mutable_source_channel()->set_session_id(7);
  transcriber.set_engine(audio_worker::SPEECH_ENGINE_WHISPER);
  transcriber.set_model_id("ggml-tiny");
  transcriber.set_language("en");
  auto& recording = *configuration.add_video_recordings();
  recording.set_session_id(6);
  recording.set_recording_name("Studio");
  recording.mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_INBOUND_STREAM);
  recording.mutable_source()->set_session_id(706);
  recording.set_container(audio_worker::VIDEO_RECORDING_CONTAINER_MKV);
  Apply(request);
  const auto before = Running();
  ASSERT_EQ(before.transcribers_size(), 1) << before.ShortDebugString() << engine_.Log();
  ASSERT_EQ(before.video_recordings_size(), 1) << before.ShortDebugString();

  audio_worker::ReinitializeSystemResponse response;
  {
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(30));
    ASSERT_TRUE(system_->ReinitializeSystem(&context, {}, &response).ok());
  }
  EXPECT_EQ(response.status(), kApplySuccess);
  // What the call stored at once is what runs after it: an engine ended
  // right after the answer starts no video recording again.
  {
    std::ifstream in(engine_.data().file("default.config.json"), std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(stored.find("\"Studio\""), std::string::npos) << stored;
  }
  KillAndRestart();
  if (HasFatalFailure()) return;
  const auto after = Running();
  EXPECT_EQ(after.tone_channels_size(), 0);
  EXPECT_EQ(after.transcribers_size(), 0) << after.ShortDebugString();
  EXPECT_EQ(after.video_recordings_size(), 0) << after.ShortDebugString();

  // A tone of the same id comes back alone.
  ChangeRequest again;
  *again.mutable_configuration()->add_tone_channels() = ChangeTone(7, 1000);
  EXPECT_EQ(Apply(again).status(), kApplySuccess);
  const auto later = Running();
  EXPECT_EQ(later.tone_channels_size(), 1);
  EXPECT_EQ(later.transcribers_size(), 0) << later.ShortDebugString();
}

// A replacement that failed part-way is named while part of it runs, after a
// restart too (the start restores what it left): until a reinitialize tears
// everything down, after which a start names none.
TEST_F(ConfigurationChangesProcessTest, APartlyCreatedReplacementIsNamedUntilNothingOfItRuns) {
  ASSERT_EQ(ReplaceWithAMissingFile(), kApplyFail);
  ASSERT_EQ(RunningTones(), std::vector<unsigned>{8});
  EXPECT_TRUE(orvex::testing::ActiveCondition(engine_, "config/partial_replacement").has_value());
  RestartAndRestore();
  ASSERT_EQ(RunningTones(), std::vector<unsigned>{8});
  EXPECT_TRUE(orvex::testing::ActiveCondition(engine_, "config/partial_replacement").has_value()) << engine_.Log();

  audio_worker::ReinitializeSystemResponse reinitialized;
  {
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(30));
    ASSERT_TRUE(system_->ReinitializeSystem(&context, {}, &reinitialized).ok());
  }
  ASSERT_EQ(reinitialized.status(), kApplySuccess);
  EXPECT_TRUE(RunningTones().empty());
  EXPECT_FALSE(orvex::testing::ActiveCondition(engine_, "config/partial_replacement").has_value());
  RestartAndRestore();
  EXPECT_FALSE(orvex::testing::ActiveCondition(engine_, "config/partial_replacement").has_value());
}

// A SIP account that cannot register refuses the replacement before anything
// changes (INVALID, as AddSipAccounts answers), named in the log.
TEST_F(ConfigurationChangesProcessTest, AFullConfigurationWithAnUnusableSipAccountFails) {
  struct Case {
    const char* username;
    const char* password;
    const char* domain;
  };
  for (const Case& c : {Case{"", "", ""}, Case{"desk", "", "example.org"}, Case{"desk", "secret", ""}}) {
    audio_worker::FullConfigurationRequest request;
    auto& account = *request.add_sip_accounts();
    account.set_session_id(1);
    account.set_username(c.username);
    account.set_password(c.password);
    account.set_domain(c.domain);
    audio_worker::FullConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(30));
    const std::string line =
        "FullConfiguration: refused, sip_accounts[0]: it lacks a username, password or domain, which every account needs";
    const std::size_t logged = engine_.CountInLog(line);
    ASSERT_TRUE(system_->FullConfiguration(&context, request, &response).ok());
    EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_INVALID)
        << c.username << "/" << c.password << "/" << c.domain;
    // The engine's line reaches the test's log reader a moment after the answer: wait for this call's own line.
    EXPECT_EQ(engine_.WaitForLogCount(line, logged + 1), logged + 1);
    EXPECT_EQ(engine_.CountInLog(line), logged + 1);
    EXPECT_EQ(Running().sip_accounts_size(), 0);
  }
}

// The level of a route into an outbound stream or an output device that a
// configuration names, applied whole or as changes, is held to the range the
// API holds (-72 to +18 dB), as the API's own route calls hold it.
TEST_F(ConfigurationChangesProcessTest, RouteLevelsOfAConfigurationAreHeldToTheApisRange) {
  const auto configuration = [&](audio_worker::FullConfigurationRequest& c, float outbound_db, int device_db) {
    *c.add_tone_channels() = ChangeTone(9, 1000);
    *c.add_outbound_streams() = ChangeOutbound(81, orvex::testing::FreePort(SOCK_DGRAM));
    auto& device = *c.add_output_devices();
    device.set_device_id(3);
    device.set_out_channels(2);
    device.set_sample_rate(48000);
    for (int channel = 0; channel < 2; ++channel) {
      const float sign = channel == 0 ? 1.0f : -1.0f;
      auto& route = *c.add_outbound_channel_associations();
      route.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      route.mutable_source_channel()->set_session_id(9);
      route.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
      route.mutable_destination_channel()->set_session_id(81);
      route.mutable_destination_channel()->set_channel_index(channel);
      route.set_gain(sign * outbound_db);
      auto& to_device = *c.add_remote_to_output_channel_associations();
      to_device.mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      to_device.mutable_audio_channel()->set_session_id(9);
      to_device.set_device_id(3);
      to_device.set_output_device_channels_index(channel);
      to_device.set_gain(channel == 0 ? device_db : -device_db);
    }
  };
  // The running routes' levels, into the stream and into the device, each in ascending order.
  using Levels = std::pair<std::vector<float>, std::vector<int>>;
  const auto levels = [&] {
    Levels found;
    const auto running = Running();
    for (const auto& route : running.outbound_channel_associations()) found.first.push_back(route.gain());
    for (const auto& route : running.remote_to_output_channel_associations()) found.second.push_back(route.gain());
    std::sort(found.first.begin(), found.first.end());
    std::sort(found.second.begin(), found.second.end());
    return found;
  };
  const Levels held{{-72.0f, 18.0f}, {-72, 18}};

  audio_worker::FullConfigurationRequest whole;
  configuration(whole, 1e30f, 2000);
  {
    audio_worker::FullConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(30));
    ASSERT_TRUE(system_->FullConfiguration(&context, whole, &response).ok());
    ASSERT_EQ(response.status(), kApplySuccess) << engine_.Log();
  }
  EXPECT_EQ(levels(), held) << Running().DebugString();

  // As changes: the routes are re-levelled from within the range to past it.
  ChangeRequest within;
  configuration(*within.mutable_configuration(), 6.0f, 6);
  ASSERT_EQ(Apply(within).status(), kApplySuccess) << engine_.Log();
  EXPECT_EQ(levels(), (Levels{{-6.0f, 6.0f}, {-6, 6}}));
  ChangeRequest past;
  configuration(*past.mutable_configuration(), 500.0f, 500);
  ASSERT_EQ(Apply(past).status(), kApplySuccess) << engine_.Log();
  EXPECT_EQ(levels(), held) << Running().DebugString();
}

// A route from a client's own inbound stream is the configuration's whatever
// the stream's id: one whose id lies in the band the mesh router takes its
// receives from (0x71…) goes when a change leaves it out, as any other does,
// and is made again when the change names it.
TEST_F(ConfigurationChangesProcessTest, ARouteFromAClientsStreamInTheMeshReceiveBandGoesWhenAChangeLeavesItOut) {
  const int to = orvex::testing::FreePort(SOCK_DGRAM);
  const auto configuration = [&](audio_worker::FullConfigurationRequest& c, std::uint32_t inbound, bool routed) {
    auto& in = *c.add_inbound_streams();
    in.set_session_id(inbound);
    in.set_stream_name("from a client");
    in.set_number_of_channels(1);
    in.set_sample_rate(48000);
    in.set_codec(audio_worker::CODEC_L24);
    in.set_packet_time(audio_worker::PACKETTIME_1MS);
    in.mutable_remote_address()->set_ip_address("127.0.0.1");
    in.mutable_remote_address()->set_port(orvex::testing::FreePort(SOCK_DGRAM));
    *c.add_outbound_streams() = ChangeOutbound(81, to);
    if (!routed) return;
    auto& route = *c.add_outbound_channel_associations();
    route.mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
    route.mutable_source_channel()->set_session_id(inbound);
    route.mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    route.mutable_destination_channel()->set_session_id(81);
    route.set_gain(-6);
  };
  const auto routes_from = [&](std::uint32_t inbound) {
    int found = 0;
    const auto running = Running();
    for (const auto& route : running.outbound_channel_associations())
      if (route.source_channel().session_id() == inbound) ++found;
    return found;
  };
  for (const std::uint32_t inbound : {0x61000005u, 0x71000005u, 0x71FFFFFFu}) {
    SCOPED_TRACE(inbound);
    audio_worker::FullConfigurationRequest whole;
    configuration(whole, inbound, true);
    {
      audio_worker::FullConfigurationResponse response;
      grpc::ClientContext context;
      CallDeadline(context, std::chrono::seconds(30));
      ASSERT_TRUE(system_->FullConfiguration(&context, whole, &response).ok());
      ASSERT_EQ(response.status(), kApplySuccess) << engine_.Log();
    }
    ASSERT_EQ(routes_from(inbound), 1) << Running().DebugString();
    ChangeRequest without;
    configuration(*without.mutable_configuration(), inbound, false);
    without.mutable_configuration()->mutable_inbound_streams(0)->mutable_remote_address()->set_port(
        whole.inbound_streams(0).remote_address().port());
    ASSERT_EQ(Apply(without).status(), kApplySuccess) << engine_.Log();
    EXPECT_EQ(routes_from(inbound), 0) << Running().DebugString();
    ChangeRequest with;
    *with.mutable_configuration() = whole;
    ASSERT_EQ(Apply(with).status(), kApplySuccess) << engine_.Log();
    EXPECT_EQ(routes_from(inbound), 1) << Running().DebugString();
  }
}

// A replacement that fails part-way leaves saving as it was: what runs is
// stored, and a single change made afterwards survives a crash.
TEST_F(ConfigurationChangesProcessTest, AChangeAfterAFailedReplacementSurvivesAKill) {
  ASSERT_EQ(ReplaceWithAMissingFile(), kApplyFail);
  {
    audio_worker::AddToneChannelsRequest request;
    *request.add_channels() = ChangeTone(9, 440);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::ToneChannelService::NewStub(engine_.Channel())
                    ->AddToneChannels(&context, request, &response)
                    .ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  const auto stored_tone = [&] {
    std::ifstream in(engine_.data().file("default.config.json"), std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(in), {}};
    const std::size_t at = stored.find("\"toneChannels\":");
    return at != std::string::npos && stored.find("\"session_id\":9", at) < stored.find(']', at);
  };
  ASSERT_TRUE(orvex::testing::WaitUntil(stored_tone, std::chrono::seconds(10))) << engine_.Log();
  KillAndRestart();
  if (HasFatalFailure()) return;
  EXPECT_EQ(RunningTones(), (std::vector<unsigned>{8, 9}));
}

}  // namespace
