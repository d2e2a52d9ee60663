// What a client adds over the API to the running engine, entity kind by
// entity kind, runs again after a SIGTERM and a restart on the same data
// folder; setting the running configuration again as a whole changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "audio_files.grpc.pb.h"
#include "audio_recording.grpc.pb.h"
#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "panel.grpc.pb.h"
#include "partyline.grpc.pb.h"
#include "stream_routing.grpc.pb.h"
#include "support/FreePort.h"
#include "support/RunTool.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace stored_entities_restart_test {

using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::RunningEngine;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

// An int, so it compares directly both with an entry of a repeated status list and with a single
// status field.
constexpr int kDone = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;

// The configuration without what changes while it runs (levels, activity, live status).
audio_worker::GetFullConfigurationResponse Steady(audio_worker::GetFullConfigurationResponse configuration) {
  // Works on the by-value parameter, so the message the caller passed keeps its live fields.
  ConfigChangePublisher::StripLiveFields(&configuration);
  // Cleared as well, since Equals compares each field and a differing user_data would fail the
  // comparison.
  configuration.set_user_data(0);
  return configuration;
}

// A full replacement request with every list of the running configuration, by field name.
audio_worker::FullConfigurationRequest AsRequest(const audio_worker::GetFullConfigurationResponse& configuration) {
  // Lists are copied through reflection, so a list that exists under one name in both messages is
  // carried over without being named here. The name and version are single fields, which the loop
  // skips, and so are set by hand.
  audio_worker::FullConfigurationRequest request;
  request.set_configuration_name(configuration.configuration_name());
  request.set_configuration_version(configuration.configuration_version());
  const auto* from = configuration.GetDescriptor();
  const auto* to = request.GetDescriptor();
  for (int i = 0; i < from->field_count(); ++i) {
    const auto* field = from->field(i);
    // Single fields stay out: apart from the name and version set above, the request keeps its
    // defaults for them.
    if (!field->is_repeated()) continue;
    const auto* target = to->FindFieldByName(field->name());
    // A list that the response has and the request does not is left out without an error.
    if (target == nullptr) continue;
    // Both AddMessage and GetRepeatedMessage work on lists of messages, and CopyFrom needs the
    // same message type on both sides. A list of plain numbers or strings under a shared name
    // would abort here.
    const int count = configuration.GetReflection()->FieldSize(configuration, field);
    for (int k = 0; k < count; ++k)
      request.GetReflection()
          ->AddMessage(&request, target)
          ->CopyFrom(configuration.GetReflection()->GetRepeatedMessage(configuration, field, k));
  }
  return request;
}

// Fixture that owns one engine and a stub per service. The Add helpers send one request each with
// fixed settings and check its status, Running() reads back what the engine lists, and Stored()
// reads what it wrote to disk. gtest builds a new fixture for each test, so entity ids may repeat
// between tests. An ASSERT that fails inside a helper leaves that helper, not the test that called
// it.
class StoredEntitiesRestartTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps gtest from running the test body, so no test starts without an
  // engine that came up.
  void SetUp() override { Connect(); }

  // Has to follow each start of the engine: the stubs of the run before still point at the channel
  // of the stopped process. Returns void because ASSERT needs it.
  void Connect() {
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    // A channel of its own: one shared with the stopped engine's would keep its closed connection.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = engine_.Channel(arguments);
    // All stubs share the one new channel. Assigning them drops the stubs of the run before, and
    // with the last of these their hold on the old channel.
    system_ = audio_worker::SystemService::NewStub(channel);
    inbound_ = audio_worker::InboundStreamService::NewStub(channel);
    outbound_ = audio_worker::OutboundAudioService::NewStub(channel);
    tones_ = audio_worker::ToneChannelService::NewStub(channel);
    lines_ = audio_worker::PartyLineService::NewStub(channel);
    files_ = audio_worker::AudioFileService::NewStub(channel);
    recordings_ = audio_worker::AudioRecordingService::NewStub(channel);
    panels_ = audio_worker::PanelService::NewStub(channel);
    routing_ = audio_worker::StreamRoutingService::NewStub(channel);
  }

  // SIGTERM, a start on the same folder, and the restore's end.
  void Restart() {
    // A clean exit, status 0, is part of what is tested; any other status ends the restart here,
    // before a second engine is started.
    ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
    engine_.Restart();
    Connect();
    // Audio is up before the stored entities are back, so Connect() alone is not enough: the tests
    // compare configurations only after this line is logged.
    ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  }

  // The running configuration; steady: without what changes while it runs
  // (a party line's members of the moment among it).
  audio_worker::GetFullConfigurationResponse Running(bool steady = true) {
    // Each call asks the engine anew, so two results can be compared as the states before and
    // after a step.
    audio_worker::GetFullConfigurationRequest request;
    audio_worker::GetFullConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    const grpc::Status status = system_->GetFullConfiguration(&context, request, &response);
    // EXPECT rather than ASSERT, since the function returns a value. After a failed call the test
    // goes on with an empty response, and its later comparisons fail too.
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    return steady ? Steady(response) : response;
  }

  // The talkers and listeners party line `line` (the first listed) has now.
  std::pair<int, int> Members() {
    // Needs the unstripped configuration: Steady() takes the members of the moment away.
    const auto running = Running(false);
    // No count can be -1, so a missing line fails the comparison with a plain mismatch instead of
    // indexing into an empty list.
    if (running.party_lines_size() == 0) return {-1, -1};
    return {running.party_lines(0).talkers_size(), running.party_lines(0).listeners_size()};
  }

  // Reads the file as bytes, whole, at the moment of the call. A missing file gives an empty
  // string, in which a search finds nothing and which the JSON parser rejects with an exception. A
  // caller that edits the file or needs its final state stops the engine first; one that waits for
  // a save polls this.
  std::string Stored() const {
    std::ifstream in(engine_.data().file("default.config.json"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // shared: marked shared with the mesh (intramesh_global); redundant: a
  // further leg of the session (redundant_leg).
  void AddInbound(unsigned id, int port, bool shared = false, bool redundant = false) {
    // Calling it twice with one id and two ports gives one session two legs, each listed as an
    // entry of its own with the same session_id.
    audio_worker::AddInboundAudioStreamsRequest request;
    auto* s = request.add_inbound_streams();
    s->set_session_id(id);
    s->set_intramesh_global(shared);
    s->set_redundant_leg(redundant);
    s->set_stream_name("from the desk");
    s->mutable_remote_address()->set_ip_address("127.0.0.1");
    s->mutable_remote_address()->set_port(port);
    s->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
    s->set_number_of_channels(2);
    s->set_sample_rate(48000);
    s->set_codec(audio_worker::CODEC_L24);
    s->set_packet_time(audio_worker::PACKETTIME_1MS);
    // One label per channel, in channel order: index 0 is "Desk L", index 1 is "Desk R". The route
    // and party line helpers address the channels by these indexes.
    s->add_channel_labels("Desk L");
    s->add_channel_labels("Desk R");
    audio_worker::AddInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    // Two levels of failure: the call itself may fail, or it may succeed and carry a refusal in
    // its status list.
    ASSERT_TRUE(inbound_->AddInboundAudioStreams(&context, request, &response).ok());
    // Checked before status(0) is read, as an empty list has no entry 0.
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), kDone);
  }

  // aes_key: the destination is sent with AES-256 under this key.
  void AddOutbound(unsigned id, int port, const std::string& aes_key = "") {
    // Two channels and one destination, so routes to this stream may use channel index 0 or 1.
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto* s = request.add_streams();
    s->set_session_id(id);
    s->set_stream_name("to the truck");
    s->set_number_of_channels(2);
    s->set_sample_rate(48000);
    s->set_codec(audio_worker::CODEC_L24);
    s->set_packet_time(audio_worker::PACKETTIME_1MS);
    s->set_session_version(1);
    auto* d = s->add_destination_addresses();
    d->set_ip_address("127.0.0.1");
    d->set_port(port);
    // Without a key the security message is not created at all, so the destination goes out with
    // no encryption settings rather than with empty ones.
    if (!aes_key.empty()) {
      d->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
      d->mutable_security()->set_key(aes_key);
    }
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(outbound_->AddOutboundAudioStreams(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), kDone);
  }

  // Adds a source that needs no port and no sender: the engine makes the signal itself. Routes,
  // party lines and recordings in these tests take it as channel index 0.
  void AddTone(unsigned id, int frequency, bool shared = false) {
    audio_worker::AddToneChannelsRequest request;
    auto* tone = request.add_channels();
    tone->set_session_id(id);
    tone->set_intramesh_global(shared);
    tone->set_stream_name("line-up");
    tone->set_frequency(frequency);
    tone->set_gain(-18);
    tone->set_sample_rate(48000);
    tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(tones_->AddToneChannels(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), kDone);
  }

  // Both indexes count from 0. AddRoute(ENTITYTYPE_INBOUND_CHANNEL, 11, 1, 21, 0, -6) takes the
  // second channel of inbound 11, "Desk R", to the first channel of outbound 21 with a gain of -6.
  // Source and destination are added before the route that names them.
  void AddRoute(audio_worker::EntityType source_type, unsigned source, int source_index, unsigned stream, int channel,
                float gain) {
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
    auto* a = request.add_associations();
    a->mutable_source_channel()->set_entity_type(source_type);
    a->mutable_source_channel()->set_session_id(source);
    a->mutable_source_channel()->set_channel_index(source_index);
    a->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    a->mutable_destination_channel()->set_session_id(stream);
    a->mutable_destination_channel()->set_channel_index(channel);
    a->set_gain(gain);
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound_->AddSourceChannelsToOutboundAudioStream(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), kDone);
  }

  // Page and category are the same for each line, so lines differ by id, name and share mark. Some
  // tests call this only to make the engine save its configuration, and then look for the name in
  // the stored file.
  void AddLine(unsigned id, const std::string& name, bool shared = false) {
    audio_worker::AddPartyLinesRequest request;
    auto* line = request.add_partylines();
    line->set_party_line_id(id);
    line->set_intramesh_global(shared);
    line->set_party_line_name(name);
    line->set_page("A");
    line->add_categories("production");
    audio_worker::AddPartyLinesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(lines_->AddPartyLines(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), kDone);
  }

  // Leaves core_id unset, so the channel belongs to the engine itself; a test that means another
  // core's channel sets core_id on the message directly.
  static audio_worker::AudioChannel Channel(audio_worker::EntityType type, unsigned session, int index) {
    audio_worker::AudioChannel channel;
    channel.set_entity_type(type);
    channel.set_session_id(session);
    channel.set_channel_index(index);
    return channel;
  }

  // talk or listen may be absent (entity type 0).
  void Join(unsigned line, const audio_worker::AudioChannel& talk, const audio_worker::AudioChannel& listen,
            int level) {
    audio_worker::JoinPartyLineRequest request;
    request.set_party_line_id(line);
    // A default-made channel, passed as {}, has entity type 0. It is left out of the request, not
    // sent empty, so the member joins with one side only.
    if (talk.entity_type() != 0) *request.mutable_talk_channel() = talk;
    if (listen.entity_type() != 0) *request.mutable_listen_channel() = listen;
    request.set_listen_db_level(level);
    audio_worker::JoinPartyLineResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(lines_->JoinPartyLine(&context, request, &response).ok());
    EXPECT_EQ(response.status(), kDone);
  }

  // Names the talk channel and nothing else. A member that also listens therefore stays on the
  // line as a listener, while a member that only talked is gone.
  void LeaveTalk(unsigned line, const audio_worker::AudioChannel& talk) {
    audio_worker::LeavePartyLineRequest request;
    request.set_party_line_id(line);
    *request.mutable_talk_channel() = talk;
    audio_worker::LeavePartyLineResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(lines_->LeavePartyLine(&context, request, &response).ok());
    EXPECT_EQ(response.status(), kDone);
  }

  // Repeat is on because the test's file lasts half a second: the player does not reach its end
  // while configurations are read and compared.
  void AddPlayer(unsigned id, const std::string& location) {
    audio_worker::AddAudioFilesRequest request;
    auto* file = request.add_files();
    file->set_session_id(id);
    file->set_file_location(location);
    file->set_repeat(true);
    file->set_gain(-6);
    audio_worker::AddAudioFilesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(files_->AddAudioFiles(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), kDone);
  }

  void AddRecording(std::int64_t id, unsigned tone) {
    // The recording service becomes ready on its own time, apart from the audio start that
    // Connect() waits for, so the first request waits for its log line.
    ASSERT_TRUE(engine_.WaitForLog("AudioRecordingManager enabled successfully", 20s)) << engine_.Log();
    audio_worker::AddAudioRecordingRequest request;
    auto* r = request.add_recording();
    r->set_recording_id(id);
    r->set_recording_name("Take");
    r->set_file_path("takes/{RecordingName}-{RecordingId}");
    r->set_number_of_channels(2);
    r->set_sample_rate(48000);
    r->set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAV);
    r->set_split_files(true);
    r->set_split_duration_seconds(60);
    audio_worker::AddAudioRecordingResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(recordings_->AddAudioRecording(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), kDone);
    // The recording exists by now and is named by its id; its source is a second request with a
    // status of its own.
    audio_worker::AddInboundChannelsToAudioRecordingRequest route;
    route.set_recording_id(id);
    auto* association = route.add_channel_associations();
    *association->mutable_source_channel() = Channel(audio_worker::ENTITYTYPE_TONE_CHANNEL, tone, 0);
    // The second of the recording's two channels; the first has no source. A restore that ignored
    // the index would show up as a difference in the configuration.
    association->set_recording_channel_index(1);
    association->set_gain(-3);
    audio_worker::AddInboundChannelsToAudioRecordingResponse routed;
    // A ClientContext serves one call only, so the second call needs a new one.
    grpc::ClientContext route_context;
    CallDeadline(route_context);
    ASSERT_TRUE(recordings_->AddInboundChannelsToAudioRecording(&route_context, route, &routed).ok());
    ASSERT_EQ(routed.status_size(), 1);
    EXPECT_EQ(routed.status(0), kDone);
  }

  // A panel with a talk and a listen key on the line.
  void AddPanel(std::int32_t id, unsigned line) {
    // The line must have been added already, as both keys refer to it.
    audio_worker::SetPanelConfigurationRequest request;
    auto* panel = request.mutable_panel_configuration();
    panel->set_panel_id(id);
    panel->set_panel_name("Desk " + std::to_string(id));
    panel->set_talk_channel_count(1);
    panel->set_talk_sample_rate(48000);
    panel->set_talk_codec(audio_worker::CODEC_L24);
    panel->set_talk_packet_time(audio_worker::PACKETTIME_1MS);
    panel->set_talk_port(FreePort(SOCK_DGRAM));
    panel->set_listen_channel_count(1);
    panel->set_listen_sample_rate(48000);
    panel->set_listen_codec(audio_worker::CODEC_L24);
    panel->set_listen_packet_time(audio_worker::PACKETTIME_1MS);
    panel->set_listen_port(FreePort(SOCK_DGRAM));
    // Both keys address the line as a channel of type ENTITYTYPE_PARTYLINE: the session id field
    // carries the line's id there, and the index is 0.
    auto* talk = panel->add_key_configurations();
    talk->set_key_position(1);
    talk->set_label("Talk");
    talk->set_activation(audio_worker::ACTIVATION_TALK);
    *talk->add_talk_channels() = Channel(audio_worker::ENTITYTYPE_PARTYLINE, line, 0);
    auto* listen = panel->add_key_configurations();
    listen->set_key_position(2);
    listen->set_label("Listen");
    listen->set_activation(audio_worker::ACTIVATION_LISTEN);
    *listen->add_listen_channels() = Channel(audio_worker::ENTITYTYPE_PARTYLINE, line, 0);
    audio_worker::SetPanelConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(panels_->SetPanelConfiguration(&context, request, &response).ok());
    EXPECT_EQ(response.status(), kDone);
  }

  // A call that fails outright returns UNKNOWN, which is neither SUCCESS nor FAIL. A test that
  // expects a refusal therefore does not pass because the engine was unreachable.
  audio_worker::SystemActionStatus Replace(const audio_worker::FullConfigurationRequest& request) {
    audio_worker::FullConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    if (!system_->FullConfiguration(&context, request, &response).ok()) return audio_worker::SYSTEM_ACTION_STATUS_UNKNOWN;
    return response.status();
  }

  // Declared before the stubs, so it is destroyed after them: no stub outlives the engine it talks
  // to.
  RunningEngine engine_;
  // Each of these is replaced by Connect() and is null until SetUp() has run it.
  std::unique_ptr<audio_worker::SystemService::Stub> system_;
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones_;
  std::unique_ptr<audio_worker::PartyLineService::Stub> lines_;
  std::unique_ptr<audio_worker::AudioFileService::Stub> files_;
  std::unique_ptr<audio_worker::AudioRecordingService::Stub> recordings_;
  std::unique_ptr<audio_worker::PanelService::Stub> panels_;
  std::unique_ptr<audio_worker::StreamRoutingService::Stub> routing_;
};

// Builds one entity of each kind with the links between them, then takes them through a restart, a
// replacement by the same configuration, and a party line member leaving after a restore. Each
// stage starts from the state the one before left, so the order of the steps matters.
TEST_F(StoredEntitiesRestartTest, WhatTheApiAddedRunsAgainAfterARestart) {
  const int source_port = FreePort(SOCK_DGRAM);
  const int destination_port = FreePort(SOCK_DGRAM);
  // Streams and tone come first, because the routes, the line's members and the recording below
  // name them by id.
  AddInbound(11, source_port);
  AddOutbound(21, destination_port);
  AddTone(7, 997);
  // Crossed on purpose of the indexes: inbound channel 1 goes to outbound channel 0, and the tone
  // to outbound channel 1. A restore that mixed up source and destination index would not give an
  // equal configuration.
  AddRoute(audio_worker::ENTITYTYPE_INBOUND_CHANNEL, 11, 1, 21, 0, -6);
  AddRoute(audio_worker::ENTITYTYPE_TONE_CHANNEL, 7, 0, 21, 1, -3);
  // A party line: the desk's left channel talks and listens on the truck's
  // left channel; the tone joined and left again.
  AddLine(5, "Production");
  const auto desk = Channel(audio_worker::ENTITYTYPE_INBOUND_CHANNEL, 11, 0);
  const auto truck = Channel(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL, 21, 0);
  const auto tone = Channel(audio_worker::ENTITYTYPE_TONE_CHANNEL, 7, 0);
  // One member with both sides: the desk talks, the truck listens, at a listen level of -10.
  Join(5, desk, truck, -10);
  // The empty listen channel makes the tone a talker only, so leaving with its talk channel
  // removes the whole member and the line is back to one.
  Join(5, tone, {}, 0);
  LeaveTalk(5, tone);
  AddPanel(3, 5);
  // A file player and a recording of the tone.
  std::filesystem::create_directories(engine_.data().file("audio-files"));
  // The file has to exist before the player that names it is added.
  const std::string wav = engine_.data().file("audio-files/ident.wav");
  // sox takes no input file here (-n) and synthesizes half a second of a 440 Hz sine into a 16-bit
  // stereo WAV; -D turns dithering off.
  ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-D", "-n", "-r", "48000", "-b", "16", "-c", "2", wav, "synth",
                                                       "0.5", "sine", "440"}));
  AddPlayer(31, wav);
  AddRecording(41, 7);

  // The reference for the comparison after the restart. The checks below make sure that it is
  // complete, since two configurations that both lack an entity would compare as equal too.
  const auto before = Running();
  ASSERT_EQ(before.inbound_streams_size(), 1);
  ASSERT_EQ(before.outbound_streams_size(), 1);
  ASSERT_EQ(before.tone_channels_size(), 1);
  // The party line's own routes are not among the API's.
  ASSERT_EQ(before.outbound_channel_associations_size(), 2);
  ASSERT_EQ(before.party_lines_size(), 1);
  // One talker, the desk, and one listener, the truck. The tone is not counted, as it left again.
  EXPECT_EQ(Members(), std::make_pair(1, 1));
  // A member is listed once with both of its channels, where the live lists count talker and
  // listener apart.
  ASSERT_EQ(before.party_line_members_size(), 1);
  EXPECT_EQ(before.party_line_members(0).talk_channel().session_id(), 11u);
  EXPECT_EQ(before.party_line_members(0).listen_channel().session_id(), 21u);
  EXPECT_EQ(before.party_line_members(0).listen_db_level(), -10);
  ASSERT_EQ(before.panels_size(), 1);
  EXPECT_EQ(before.panels(0).key_configurations_size(), 2);
  ASSERT_EQ(before.audio_files_size(), 1);
  EXPECT_EQ(before.audio_files(0).file_location(), wav);
  ASSERT_EQ(before.audio_recordings_size(), 1);
  ASSERT_EQ(before.add_inbound_channels_to_audio_recordings_size(), 1);
  EXPECT_EQ(before.inbound_streams(0).stream_name(), "from the desk");
  // The port was chosen at run time, so a match shows that the value sent came back and not a
  // default.
  EXPECT_EQ(before.outbound_streams(0).destination_addresses(0).port(), destination_port);

  Restart();
  const auto after = Running();
  // Equals also compares the order within lists, so the engine has to list its entities in the
  // same order after a restart.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(before, after))
      << before.DebugString() << "\n---\n" << after.DebugString();
  // Checked apart from the comparison above, which leaves live members out: a member could be
  // configured again without being on the line again.
  EXPECT_EQ(Members(), std::make_pair(1, 1));

  // The running configuration set again as a whole changes neither what runs nor what is stored.
  const std::string stored = Stored();
  ASSERT_EQ(Replace(AsRequest(after)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  const auto again = Running();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(after, again))
      << after.DebugString() << "\n---\n" << again.DebugString();
  // The file is compared after the stop, when the engine can no longer write to it.
  EXPECT_EQ(engine_.Stop(), 0);
  EXPECT_EQ(Stored(), stored);

  // A member restored from the stored configuration that leaves over the API stays gone.
  engine_.Restart();
  // The engine is stopped already, so the steps of the fixture's Restart() are written out here
  // without its stop.
  Connect();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  // The desk has to be back on the line before it leaves; otherwise the next step would say
  // nothing about a restored member.
  EXPECT_TRUE(engine_.WaitForLog("Restored 1 of 1 configured party line members (0 skipped)", 5s)) << engine_.Log();
  LeaveTalk(5, desk);
  Restart();
  const auto left = Running();
  // The entry stays because the member still listens: its talk channel is gone, its listen channel
  // is still outbound 21, and the live count goes from (1, 1) to (0, 1).
  ASSERT_EQ(left.party_line_members_size(), 1) << left.DebugString();
  EXPECT_FALSE(left.party_line_members(0).has_talk_channel());
  EXPECT_EQ(left.party_line_members(0).listen_channel().session_id(), 21u);
  ASSERT_EQ(left.party_lines_size(), 1);
  EXPECT_EQ(Members(), std::make_pair(0, 1));
}

// A route from another core's channel that waits for the mesh is part of the
// configuration the engine lists: after a restart it waits again, and that
// configuration set again as a whole is taken, the route still waiting. Another
// core's channel anywhere else (the destination of a route, a party line's
// talker) still refuses the replacement and changes nothing.
TEST_F(StoredEntitiesRestartTest, ARouteWaitingForAnotherCoreIsTakenBackByAReplacement) {
  // The route's destination belongs to this engine; only its source is another core's.
  AddOutbound(50, FreePort(SOCK_DGRAM));
  audio_worker::ApplyConfigurationChangesRequest apply;
  // The applied configuration carries the running stream along with the new route, so the route's
  // destination is among the streams it lists.
  const auto streams = Running();
  for (const auto& stream : streams.outbound_streams()) *apply.mutable_configuration()->add_outbound_streams() = stream;
  auto* waiting = apply.mutable_configuration()->add_outbound_channel_associations();
  // Core 7 is not part of this test, so tone 41 does not turn up and the route keeps waiting.
  waiting->mutable_source_channel()->set_core_id(7);
  waiting->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
  waiting->mutable_source_channel()->set_session_id(41);
  waiting->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  waiting->mutable_destination_channel()->set_session_id(50);
  waiting->set_gain(-6);
  {
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(system_->ApplyConfigurationChanges(&context, apply, &response).ok());
    // A route that has to wait is no error: the apply reports plain success.
    ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.ShortDebugString();
  }
  const auto before = Running();
  // Guards the comparison after the restart: had the route been dropped at once, both sides would
  // lack it and still be equal.
  ASSERT_EQ(before.outbound_channel_associations_size(), 1) << before.DebugString();
  EXPECT_EQ(before.outbound_channel_associations(0).source_channel().core_id(), 7);
  Restart();
  const auto after = Running();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(before, after))
      << before.DebugString() << "\n---\n" << after.DebugString();

  // Goes through the same AsRequest() as an ordinary configuration, so the waiting route is sent
  // back just as the engine listed it.
  ASSERT_EQ(Replace(AsRequest(after)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  const auto again = Running();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(after, again))
      << after.DebugString() << "\n---\n" << again.DebugString();

  // The lambdas capture nothing, which lets them convert to a plain function pointer; what they
  // change has to come in through the request.
  struct Refused {
    const char* where;
    void (*spoil)(audio_worker::FullConfigurationRequest&);
  };
  const Refused refused[] = {
      {"the destination of a route",
       [](audio_worker::FullConfigurationRequest& r) {
         // The list holds exactly one route, the waiting one. With this its destination is on core
         // 7 as well as its source.
         r.mutable_outbound_channel_associations(0)->mutable_destination_channel()->set_core_id(7);
       }},
      {"a party line's talker",
       [](audio_worker::FullConfigurationRequest& r) {
         auto* line = r.add_party_lines();
         line->set_party_line_id(3);
         line->set_party_line_name("talkback");
         auto* talker = line->add_talkers()->mutable_audio_channel();
         talker->set_core_id(7);
         talker->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
         talker->set_session_id(41);
       }},
  };
  for (const auto& [where, spoil] : refused) {
    SCOPED_TRACE(where);
    // Each case starts from a fresh copy, so the change made by one does not reach the next, and
    // each refusal has a single cause.
    auto request = AsRequest(again);
    spoil(request);
    // FAIL is asked for by name, so the UNKNOWN that Replace() returns for a failed call does not
    // count as a refusal.
    EXPECT_EQ(Replace(request), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(again, Running()));
  }
  EXPECT_EQ(engine_.Stop(), 0);
}

// Two legs of one session, the redundant one on the lower port: the stored
// configuration lists it first, and both legs come back after a restart and
// after the running configuration is set again as a whole.
TEST_F(StoredEntitiesRestartTest, BothLegsOfARedundantSessionComeBackWhicheverIsListedFirst) {
  // The system picks the ports in no set order, so max and min settle which leg gets which. With
  // 40010 and 40002 the first leg is on 40010 and the redundant one on 40002.
  const int a = FreePort(SOCK_DGRAM);
  const int b = FreePort(SOCK_DGRAM);
  AddInbound(12, std::max(a, b));
  AddInbound(12, std::min(a, b), false, true);
  const auto before = Running();
  // Two entries for the one session 12, one per leg; a second leg that replaced the first would
  // leave one.
  ASSERT_EQ(before.inbound_streams_size(), 2);
  Restart();
  const auto after = Running();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(before, after))
      << before.DebugString() << "\n---\n" << after.DebugString() << engine_.Log();
  ASSERT_EQ(Replace(AsRequest(after)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(Running().inbound_streams_size(), 2);
  EXPECT_EQ(engine_.Stop(), 0);
}

}  // namespace stored_entities_restart_test

namespace stored_entities_restart_test {

// What is shared with the mesh stays shared after a restart, kind by kind;
// what was not shared stays unshared.
TEST_F(StoredEntitiesRestartTest, TheMeshSharesComeBackWithTheirEntities) {
  // Tone 8 is the counterpart that is not shared: without it, an engine that marked everything as
  // shared would pass.
  AddTone(7, 997, /*shared=*/true);
  AddTone(8, 997);
  AddInbound(11, FreePort(SOCK_DGRAM), /*shared=*/true);
  AddLine(5, "Production", /*shared=*/true);
  // Collects by kind, tones first, then inbound streams, then lines, so the expected lists below
  // are written in that order.
  const auto shared = [](const audio_worker::GetFullConfigurationResponse& configuration) {
    std::vector<std::string> names;
    for (const auto& tone : configuration.tone_channels())
      if (tone.intramesh_global()) names.push_back("tone " + std::to_string(tone.session_id()));
    for (const auto& stream : configuration.inbound_streams())
      if (stream.intramesh_global()) names.push_back("inbound " + std::to_string(stream.session_id()));
    for (const auto& line : configuration.party_lines())
      if (line.intramesh_global()) names.push_back("line " + std::to_string(line.party_line_id()));
    return names;
  };
  const std::vector<std::string> expected{"tone 7", "inbound 11", "line 5"};
  ASSERT_EQ(shared(Running()), expected);
  Restart();
  const auto after = Running();
  // The list of shared names lacks tone 8 both when it is unshared and when it is lost, so the
  // tones are counted as well.
  EXPECT_EQ(after.tone_channels_size(), 2);
  EXPECT_EQ(shared(after), expected) << after.DebugString();
  // A whole configuration shares what it marks shared, and only that.
  {
    auto request = AsRequest(after);
    for (auto& tone : *request.mutable_tone_channels()) tone.set_intramesh_global(true);
    request.mutable_party_lines(0)->set_intramesh_global(false);
    ASSERT_EQ(Replace(request), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
    EXPECT_EQ(shared(Running()), (std::vector<std::string>{"tone 7", "tone 8", "inbound 11"}));
    ASSERT_EQ(Replace(AsRequest(after)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
    EXPECT_EQ(shared(Running()), expected);
  }
  // Unshared, it stays unshared after the next start.
  {
    audio_worker::UpdatePartyLinesRequest request;
    auto* line = request.add_partylines();
    line->set_party_line_id(5);
    line->set_party_line_name("Production");
    line->set_intramesh_global(false);
    audio_worker::UpdatePartyLinesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    // Checks the call only; whether the mark is gone is read from the running configuration below.
    ASSERT_TRUE(lines_->UpdatePartyLines(&context, request, &response).ok());
  }
  ASSERT_EQ(shared(Running()), (std::vector<std::string>{"tone 7", "inbound 11"}));
  Restart();
  // The same list as before the restart, so the update reached the stored configuration and not
  // just the running line.
  EXPECT_EQ(shared(Running()), (std::vector<std::string>{"tone 7", "inbound 11"}));
}

// A session is shared when one of its legs says so, by whichever path its
// legs arrive: a redundant leg added later without the mark leaves the
// stream shared, before and after a restart, as a whole configuration of the
// same legs shares it; a leg that carries the mark shares its session.
TEST_F(StoredEntitiesRestartTest, ARedundantLegAddedLaterKeepsItsSessionShared) {
  // Session 13 has the mark on its first leg and session 14 on its redundant one, which covers
  // both orders in which the mark can arrive.
  AddInbound(13, FreePort(SOCK_DGRAM), /*shared=*/true);
  AddInbound(13, FreePort(SOCK_DGRAM), /*shared=*/false, /*redundant=*/true);
  AddInbound(14, FreePort(SOCK_DGRAM));
  AddInbound(14, FreePort(SOCK_DGRAM), /*shared=*/true, /*redundant=*/true);
  const auto shared = [](const audio_worker::GetFullConfigurationResponse& configuration) {
    std::vector<std::string> legs;
    for (const auto& stream : configuration.inbound_streams())
      legs.push_back(std::to_string(stream.session_id()) + (stream.redundant_leg() ? " redundant" : "") +
                     (stream.intramesh_global() ? " shared" : ""));
    // The ports differ from run to run, and the order in which legs are listed may follow them;
    // sorting makes the result comparable.
    std::sort(legs.begin(), legs.end());
    return legs;
  };
  // All four legs are listed as shared, though just two of them were added with the mark: the
  // share belongs to the session and shows on each of its legs.
  const std::vector<std::string> expected{"13 redundant shared", "13 shared", "14 redundant shared", "14 shared"};
  EXPECT_EQ(shared(Running()), expected);
  Restart();
  const auto after = Running();
  EXPECT_EQ(shared(after), expected) << after.DebugString();
  ASSERT_EQ(Replace(AsRequest(after)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(shared(Running()), expected);
}

}  // namespace stored_entities_restart_test

namespace stored_entities_restart_test {

// What a routed input decrypts with and the one sender it takes, and a party
// line's transcription switched off with its model named, are listed as
// given, stored, restored and kept by the running configuration set again as
// a whole.
TEST_F(StoredEntitiesRestartTest, ARoutedInputsEncryptionAndALinesIdleTranscriptionAreKept) {
  // A text that occurs nowhere else in the configuration, so finding it in the stored file means
  // that the passphrase itself was stored.
  constexpr char kPhrase[] = "routed-input-passphrase";
  {
    audio_worker::AddIncomingStreamsRequest request;
    auto* input = request.add_streams();
    input->set_stream_id(51);
    input->set_stream_name("from the van");
    input->mutable_source_address()->set_ip_address("127.0.0.1");
    input->mutable_source_address()->set_port(FreePort(SOCK_DGRAM));
    input->mutable_source_address()->set_multicast_sender_ip("127.0.0.2");
    input->mutable_source_address()->mutable_security()->set_encryption(audio_worker::STREAM_ENCRYPTION_AES256);
    input->mutable_source_address()->mutable_security()->set_passphrase(kPhrase);
    input->set_number_of_channels(2);
    input->set_sample_rate(48000);
    input->set_codec(audio_worker::CODEC_L24);
    input->set_packet_time(audio_worker::PACKETTIME_1MS);
    audio_worker::AddIncomingStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(routing_->AddIncomingStreams(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), kDone) << engine_.Log();
  }
  {
    audio_worker::AddPartyLinesRequest request;
    auto* line = request.add_partylines();
    line->set_party_line_id(6);
    line->set_party_line_name("Commentary");
    // The enabled flag is not set, so the line has a model and a language but does not transcribe:
    // the settings have to survive without being in use.
    line->mutable_transcription()->set_model_id("commentary-model");
    line->mutable_transcription()->set_language("de");
    audio_worker::AddPartyLinesResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(lines_->AddPartyLines(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), kDone) << engine_.Log();
  }
  // Turns the settings under test into one text per entity. For the input it reads key_set, which
  // tells that there is a key and not which one; the passphrase is looked up in the stored file
  // instead.
  const auto kept = [](const audio_worker::GetFullConfigurationResponse& configuration) {
    std::vector<std::string> found;
    for (const auto& input : configuration.stream_routing_incoming_streams()) {
      const auto& security = input.source_address().security();
      found.push_back("input " + std::to_string(input.stream_id()) + " from " +
                      input.source_address().multicast_sender_ip() + " encryption " +
                      std::to_string(security.encryption()) + (security.key_set() ? " keyed" : " unkeyed"));
    }
    for (const auto& line : configuration.party_lines())
      found.push_back("line " + std::to_string(line.party_line_id()) + " model '" + line.transcription().model_id() +
                      "' " + line.transcription().language() + (line.transcription().enabled() ? " on" : " off"));
    return found;
  };
  // The 1 is the number of STREAM_ENCRYPTION_AES256, which was set above, and "off" comes from the
  // enabled flag that was left out.
  const std::vector<std::string> expected{"input 51 from 127.0.0.2 encryption 1 keyed",
                                          "line 6 model 'commentary-model' de off"};
  EXPECT_EQ(kept(Running()), expected);
  Restart();
  const auto after = Running();
  EXPECT_EQ(kept(after), expected) << after.DebugString();
  EXPECT_NE(Stored().find(kPhrase), std::string::npos);
  // The request is made from what the engine lists, so this also shows that sending the listed
  // settings back does not cost the input its stored passphrase, which the last check of the pair
  // looks for.
  ASSERT_EQ(Replace(AsRequest(after)), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine_.Log();
  EXPECT_EQ(kept(Running()), expected);
  EXPECT_NE(Stored().find(kPhrase), std::string::npos);

  // Stored copies asking for what the router does not serve (a TCP or SRT
  // transport, a clock reference, an AVB source), as an older engine kept
  // them, are not started as plain UDP inputs: the stored configuration keeps
  // them for a later fix, a later save too.
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  // Parsed and edited while the engine is stopped, so no save of its own can overwrite the edit.
  nlohmann::json stored = nlohmann::json::parse(Stored());
  ASSERT_EQ(stored["streamRoutingIncomingStreams"].size(), 1u) << stored.dump();
  // A copy, not a reference: the array it comes from grows below, which may move its elements.
  const nlohmann::json original = stored["streamRoutingIncomingStreams"][0];
  const std::pair<const char*, unsigned> unserved[] = {
      {"transport_protocol", 2}, {"transport_protocol", 6}, {"clock_reference", 2}, {"media_transport", 1}};
  // Counts up from 52, next to the real input 51, so the four copies become 52 to 55 in the order
  // of the table.
  unsigned id = 52;
  for (const auto& [key, value] : unserved) {
    // Each copy differs from the working input in its id and in one key of its source address, so
    // that key alone can be the cause of its refusal.
    nlohmann::json copy = original;
    copy["stream_id"] = id++;
    copy["source_address"][key] = value;
    stored["streamRoutingIncomingStreams"].push_back(copy);
  }
  {
    // The block closes the stream, and so writes the file out in full, before the engine is
    // started on it.
    std::ofstream out(engine_.data().file("default.config.json"), std::ios::binary | std::ios::trunc);
    out << stored.dump();
  }
  engine_.Restart();
  Connect();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  // The four refused copies are named by id in one line; input 51 is not among them.
  EXPECT_TRUE(engine_.WaitForLog("4 stored entries could not be restored (routing incoming stream 52, routing "
                                 "incoming stream 53, routing incoming stream 54, routing incoming stream 55)"))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("Stream routing input 52 not added: source_address.transport_protocol 2 is not UDP"))
      << engine_.Log();
  // Still the same two entries as before the edit: the copies do not run, and they do not disturb
  // the input they were made from.
  EXPECT_EQ(kept(Running()), expected);
  AddLine(7, "Production");  // a save
  // The file is polled because the save may come after the call has returned. The name is a usable
  // sign, as the one line stored so far is called "Commentary".
  ASSERT_TRUE(WaitUntil([&] { return Stored().find("Production") != std::string::npos; }, 10s)) << Stored();
  const nlohmann::json saved = nlohmann::json::parse(Stored());
  std::vector<unsigned> ids;
  // An entry without an id counts as 0, which would show up in the comparison instead of throwing.
  for (const auto& input : saved["streamRoutingIncomingStreams"]) ids.push_back(input.value("stream_id", 0u));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<unsigned>{51, 52, 53, 54, 55})) << saved.dump();
}

// A stored transcriber the engine refuses as written (a name longer than any
// request may give, written by hand or kept from an older engine) does not
// run, and the stored configuration keeps it through the saves that follow,
// for a later fix; the one beside it runs.
TEST_F(StoredEntitiesRestartTest, AStoredTranscriberTheEngineRefusesIsKeptForALaterFix) {
  // The engine has started once and stops again at once, which leaves a stored configuration to
  // build on.
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  nlohmann::json stored = nlohmann::json::parse(Stored());
  // Builds an entry in the form of the stored file, with enum values by name. Both entries are
  // equal but for id and name, so the name decides which one is refused.
  const auto transcriber = [](unsigned id, const std::string& name) {
    return nlohmann::json{{"session_id", id},
                          {"name", name},
                          {"source_channel", {{"entity_type", "ENTITYTYPE_INBOUND_CHANNEL"}, {"session_id", 7}}},
                          {"engine", "SPEECH_ENGINE_SHERPA_ONNX"},
                          {"model_id", "stored-model"},
                          {"language", "en"}};
  };
  // The second name is 101 characters long, the first is an ordinary one. The refused entry comes
  // last, and the sorted ids below do not depend on that order.
  stored["transcribers"] = nlohmann::json::array({transcriber(61, "Desk"), transcriber(62, std::string(101, 'n'))});
  {
    std::ofstream out(engine_.data().file("default.config.json"), std::ios::binary | std::ios::trunc);
    out << stored.dump();
  }
  engine_.Restart();
  Connect();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("1 stored entries could not be restored (transcriber 62)")) << engine_.Log();
  const auto configuration = Running();
  std::vector<unsigned> running;
  // What runs is read over the API and what is kept is read from the file: 61 alone in the first,
  // 61 and 62 in the second.
  for (const auto& t : configuration.transcribers()) running.push_back(t.session_id());
  EXPECT_EQ(running, (std::vector<unsigned>{61}));
  AddLine(7, "Production");  // a save
  // Until the new line's name is in the file, the text there is still the one written by hand,
  // which holds both transcribers and would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return Stored().find("Production") != std::string::npos; }, 10s)) << Stored();
  const nlohmann::json saved = nlohmann::json::parse(Stored());
  std::vector<unsigned> ids;
  for (const auto& t : saved["transcribers"]) ids.push_back(t.value("session_id", 0u));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<unsigned>{61, 62})) << saved.dump();
}

}  // namespace stored_entities_restart_test

namespace stored_entities_restart_test {

// An encrypted leg whose stored settings were changed by hand into ones this
// engine does not know is not restored: it does not go out unencrypted under
// its old settings, and the stored text stays as it was for a later fix.
TEST_F(StoredEntitiesRestartTest, AnEncryptedLegWithStoredSettingsItDoesNotKnowIsNotSentInTheClear) {
  // Plain letters need no escaping in JSON, so the key stands in the stored text just as it is
  // here and can be found by a text search.
  const std::string key(64, 'c');
  AddOutbound(21, FreePort(SOCK_DGRAM), key);
  // Has to match the engine's own output to the character, with its order of keys and no spaces,
  // because it is searched for as text. A change in how the engine writes these settings ends the
  // test at the search below.
  const std::string stored_settings = R"("security":{"encryption":1,"key":")" + key + R"(","trust":0})";
  struct Case {
    const char* settings;
    const char* logged;
  };
  // The first two carry the real key with an encryption number that is not known, the third an
  // unknown trust value and no key, the last a security value of the wrong JSON type. Each is
  // paired with the reason the engine has to log for it.
  const Case cases[] = {
      {R"("security":{"encryption":3,"key":"KEY","trust":0})", "unknown security.encryption 3"},
      {R"("security":{"encryption":-1,"key":"KEY","trust":0})", "unknown security.encryption -1"},
      {R"("security":{"encryption":2,"trust":9})", "unknown security.trust 9"},
      {R"("security":"aes-256")", R"("security" must be object, but is string)"},
  };
  // The text to look for in the next round. It starts as what the engine wrote and then follows
  // what the test itself put in the file.
  std::string previous = stored_settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    std::string settings = c.settings;
    // The 3 is the length of KEY. The search respects case, so it passes over the lowercase field
    // name "key"; the last two cases have no placeholder and stay as they are.
    if (const auto at = settings.find("KEY"); at != std::string::npos) settings.replace(at, 3, key);
    ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
    std::string text = Stored();
    // Finds the settings of the round before. This works only as long as the engine left them
    // untouched in the file, so it checks that once more.
    const auto at = text.find(previous);
    ASSERT_NE(at, std::string::npos) << text;
    // Edited as text and not through a JSON parser, so everything around the settings keeps its
    // exact form.
    text.replace(at, previous.size(), settings);
    {
      std::ofstream out(engine_.data().file("default.config.json"), std::ios::binary | std::ios::trunc);
      out << text;
    }
    engine_.Restart();
    Connect();
    ASSERT_TRUE(engine_.WaitForLog(c.logged, 30s)) << engine_.Log();
    ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
    // The leg is absent altogether: it runs neither under its old key nor without encryption.
    EXPECT_EQ(Running().outbound_streams_size(), 0);
    // What was read is still there to be read again (set aside when unreadable).
    const std::string kept = Stored();
    // Only the last case may be missing from the file. ASSERT_EQ compares the two pointers here,
    // which is enough, since c refers to an element of the same array.
    if (kept.find(settings) == std::string::npos) {
      ASSERT_EQ(c.settings, cases[std::size(cases) - 1].settings) << kept;
      // With the text set aside there is nothing left to replace, so the loop could not go on from
      // here.
      break;
    }
    previous = settings;
  }
}

}  // namespace stored_entities_restart_test

namespace stored_entities_restart_test {

// Line id 0 stands for every line to the members' subscribers: no path makes
// a line 0, neither an applied configuration (as a change or as a whole) nor
// a stored configuration that names one, while the other lines of each come.
TEST_F(StoredEntitiesRestartTest, NoPathMakesALineWithIdZero) {
  AddLine(7, "Production");
  // Asks the engine each time it is called, so it can be used after each attempt.
  const auto lines = [this] {
    std::vector<unsigned> ids;
    const auto running = Running();
    for (const auto& line : running.party_lines()) ids.push_back(line.party_line_id());
    return ids;
  };
  // Adds a line whose id is left unset, which reads as 0, behind the lines that run. It is built
  // anew for each call from the configuration of that moment.
  const auto with_zero = [this] {
    audio_worker::FullConfigurationRequest request = AsRequest(Running());
    auto* zero = request.add_party_lines();
    zero->set_party_line_name("Everything");
    zero->set_page("A");
    return request;
  };
  {
    audio_worker::ApplyConfigurationChangesRequest request;
    *request.mutable_configuration() = with_zero();
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    // Asserted on its own, so that the status below comes from an answer of the engine and not
    // from a failed call.
    ASSERT_TRUE(system_->ApplyConfigurationChanges(&context, request, &response).ok());
    EXPECT_NE(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.DebugString();
    EXPECT_EQ(lines(), std::vector<unsigned>{7});
  }
  {
    audio_worker::FullConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    // Called directly instead of through Replace(), which returns UNKNOWN for a failed call; the
    // comparison with SUCCESS below would then pass without an answer.
    ASSERT_TRUE(system_->FullConfiguration(&context, with_zero(), &response).ok());
    EXPECT_NE(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.DebugString();
    EXPECT_EQ(lines(), std::vector<unsigned>{7});
  }
  EXPECT_TRUE(engine_.WaitForLog("party_lines[1]: party_line_id 0 is no line's (it stands for every line)"))
      << engine_.Log();
  // A stored configuration naming line 0 (as an older engine kept one) starts with its other lines only.
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  nlohmann::json stored = nlohmann::json::parse(Stored());
  // Asked first because [] on a JSON object that is not const adds a missing key, which would hide
  // that the list was never stored.
  ASSERT_TRUE(stored.contains("partyLines")) << stored.dump();
  nlohmann::json zero = stored["partyLines"].at(0);
  zero["party_line_id"] = 0;
  zero["party_line_name"] = "Everything";
  stored["partyLines"].insert(stored["partyLines"].begin(), zero);
  {
    std::ofstream out(engine_.data().file("default.config.json"), std::ios::binary | std::ios::trunc);
    out << stored.dump();
  }
  engine_.Restart();
  Connect();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("PartyLineService::ApplyConfig: not restoring party line 0, party_line_id 0 is no "
                                 "line's"))
      << engine_.Log();
  EXPECT_EQ(lines(), std::vector<unsigned>{7});
}

}  // namespace stored_entities_restart_test
