// Routes of every kind (into an outbound stream, an output device and a
// recording whose id needs more than 32 bits) from every kind of source
// (inbound stream, tone, file player, input device whose direct out is off),
// made by a python3-grpcio client, run again after two restarts; a start at which a source cannot come
// back keeps the stored entries of that source and its routes, so the next
// start restores them. A stored route whose destination names another type
// than the outbound channel is the route that runs, and takes the API's changes.
// A stored route from another core waits as pending while no mesh runs, takes
// a new level over gRPC as it waits, and its removal cancels it for good.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "RpcServer/configuration/ConfigChangePublisher.h"
#include "support/FreePort.h"
#include "support/HeldPort.h"
#include "support/PythonClient.h"
#include "support/RunTool.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"
#include "audio_files.grpc.pb.h"
#include "inbound_stream.grpc.pb.h"
#include "input_device_audio.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "packet_forwarding.grpc.pb.h"
#include "speech_to_text.grpc.pb.h"
#include "system.grpc.pb.h"
#include "system.pb.h"

namespace stored_routes_restart_test {

using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

class StoredRoutesRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PythonClient::Prepare(), "");
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  }

  // What the client printed.
  std::string Client(const std::vector<std::string>& args) {
    std::vector<std::string> all{args.front(), engine_.data().file("grpc.sock")};
    all.insert(all.end(), args.begin() + 1, args.end());
    const auto result = PythonClient::Run("engine/stored_routes_client.py", all);
    EXPECT_EQ(result.code, 0) << result.out << result.err << engine_.Log();
    return result.out;
  }

  // The running configuration without what changes while it runs.
  audio_worker::GetFullConfigurationResponse Running() {
    const std::string file = engine_.data().file("running.bin");
    Client({"read", file});
    audio_worker::GetFullConfigurationResponse configuration;
    std::ifstream in(file, std::ios::binary);
    EXPECT_TRUE(configuration.ParseFromIstream(&in));
    ConfigChangePublisher::StripLiveFields(&configuration);
    return configuration;
  }

  nlohmann::json Stored() const {
    std::ifstream in(engine_.data().file("default.config.json"));
    return nlohmann::json::parse(in, nullptr, false);
  }

  void Restart() {
    ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
    engine_.Restart();
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  }

  RunningEngine engine_;
};

// How many stored routes name the source session in their source.
int RoutesFrom(const nlohmann::json& list, const char* source, unsigned session) {
  int count = 0;
  for (const auto& entry : list) {
    const auto& from = source[0] != '\0' ? entry.value(source, nlohmann::json::object()) : entry;
    if (from.value("session_id", 0u) == session) ++count;
  }
  return count;
}

TEST_F(StoredRoutesRestartTest, EveryRouteKindSurvivesTwoRestartsAndAFailedRestoreKeepsItsEntries) {
  // Players read from the audio library and recordings land in the recordings folder.
  std::filesystem::create_directories(engine_.data().file("audio-files"));
  const std::string wav = engine_.data().file("audio-files/ident.wav");
  ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-D", "-n", "-r", "48000", "-b", "16", "-c", "2", wav, "synth",
                                                       "0.5", "sine", "440"}));
  Client({"add", wav, engine_.data().file("recordings/takes"), std::to_string(FreePort(SOCK_DGRAM)),
          std::to_string(FreePort(SOCK_DGRAM))});
  const auto before = Running();
  ASSERT_EQ(before.outbound_channel_associations_size(), 4) << before.DebugString();
  ASSERT_EQ(before.remote_to_output_channel_associations_size(), 4) << before.DebugString();
  ASSERT_EQ(before.add_inbound_channels_to_audio_recordings_size(), 1);
  ASSERT_EQ(before.add_inbound_channels_to_audio_recordings(0).channel_associations_size(), 4);
  // The input device's direct out is off and keeps what it was given.
  ASSERT_EQ(before.input_devices_size(), 1);
  const auto& direct_out = before.input_devices(0).direct_out();
  EXPECT_FALSE(direct_out.enabled());
  EXPECT_EQ(direct_out.session_id(), 52u);
  EXPECT_EQ(direct_out.codec(), audio_worker::CODEC_L16);
  EXPECT_EQ(direct_out.packet_time(), audio_worker::PACKETTIME_4MS);
  ASSERT_EQ(direct_out.destination_addresses_size(), 1);
  EXPECT_EQ(direct_out.destination_addresses(0).ip_address(), "239.69.1.2");

  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE(restart);
    Restart();
    EXPECT_EQ(engine_.CountInLog("could not restore"), 0u) << engine_.Log();
    const auto after = Running();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(before, after))
        << before.DebugString() << "\n---\n" << after.DebugString();
  }
  const auto stored = Stored();
  EXPECT_EQ(stored["inboundChannelAssociations"].size(), 4u) << stored.dump(1);
  EXPECT_EQ(stored["remoteChannelsToOutputDevices"].size(), 4u) << stored.dump(1);
  EXPECT_EQ(stored["recordingChannels"].size(), 4u) << stored.dump(1);

  // The player's file is gone at the next start: the player and its three
  // routes do not run, and a save of a later change keeps them stored.
  const std::string aside = engine_.data().file("aside.wav");
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  std::filesystem::rename(wav, aside);
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 60s)) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("4 stored entries could not be restored", 5s)) << engine_.Log();
  const auto without = Running();
  EXPECT_EQ(without.audio_files_size(), 0);
  EXPECT_EQ(without.outbound_channel_associations_size(), 3);
  Client({"touch"});
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        const auto now = Stored();
        std::this_thread::sleep_for(20ms);
        return now.is_object() && now["toneChannels"].size() == 2;
      },
      20s))
      << Stored().dump(1);
  const auto kept = Stored();
  EXPECT_EQ(kept["audioFiles"].size(), 1u) << kept.dump(1);
  EXPECT_EQ(RoutesFrom(kept["inboundChannelAssociations"], "source_channel", 31), 1) << kept.dump(1);
  EXPECT_EQ(RoutesFrom(kept["remoteChannelsToOutputDevices"], "", 31), 1) << kept.dump(1);
  EXPECT_EQ(RoutesFrom(kept["recordingChannels"], "", 31), 1) << kept.dump(1);

  // With the file back, the next start runs the player and its routes again.
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  std::filesystem::rename(aside, wav);
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 60s)) << engine_.Log();
  const auto back = Running();
  EXPECT_EQ(back.audio_files_size(), 1);
  EXPECT_EQ(back.outbound_channel_associations_size(), 4) << back.DebugString();
  EXPECT_EQ(back.remote_to_output_channel_associations_size(), 4);
  EXPECT_EQ(back.tone_channels_size(), 2);
  ASSERT_EQ(back.add_inbound_channels_to_audio_recordings_size(), 1) << back.DebugString();
  EXPECT_EQ(back.add_inbound_channels_to_audio_recordings(0).channel_associations_size(), 4);
}

// A player whose file is missing at the start is kept stored beside what runs;
// a reinitialization tears down the configuration it belongs to, so it is
// gone from the stored configuration and the next start does not try it.
// A route that the API made at -20 dB while a party line holds the same
// crosspoint at 0 dB is heard at 0 dB, but is stored at the API's -20 dB: once
// the line lets go after a restart, the route is at the level the API set.
// So for a route into an outbound stream and one into an output device; the
// API's re-levelling of a route that only the line holds fails.
TEST_F(StoredRoutesRestartTest, ARouteAlsoHeldByAPartyLineIsStoredAtTheLevelTheApiSet) {
  Client({"shared", std::to_string(FreePort(SOCK_DGRAM))});
  // The stored gain of the route from tone 61 in the list, or none.
  const auto stored_gain = [&](const char* list, const char* source) -> std::optional<double> {
    const auto stored = Stored();
    if (!stored.is_object()) return std::nullopt;
    for (const auto& route : stored.value(list, nlohmann::json::array())) {
      const auto& from = source[0] != '\0' ? route.value(source, nlohmann::json::object()) : route;
      if (from.value("session_id", 0u) == 61u && from.value("entity_type", 0) == 11) return route.value("gain", 1.0);
    }
    return std::nullopt;
  };
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        return stored_gain("inboundChannelAssociations", "source_channel") &&
               stored_gain("remoteChannelsToOutputDevices", "");
      },
      20s))
      << Stored().dump(1);
  EXPECT_EQ(stored_gain("inboundChannelAssociations", "source_channel"), -20.0) << Stored().dump(1);
  EXPECT_EQ(stored_gain("remoteChannelsToOutputDevices", ""), -20.0) << Stored().dump(1);
  // The API cannot re-level a route that only the line holds: told so.
  EXPECT_EQ(Client({"adjust"}), "AUDIO_ACTION_STATUS_FAIL OUTPUT_DEVICE_ACTION_STATUS_FAIL\n") << engine_.Log();
  Restart();
  EXPECT_EQ(Client({"leave"}), "-20 -20\n") << engine_.Log();
}

TEST_F(StoredRoutesRestartTest, AReinitializationForgetsWhatTheRestoreLeftOver) {
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  std::ofstream(engine_.data().file("default.config.json"))
      << R"({"audioFiles":[{"session_id":4,"file_location":")" << engine_.data().file("audio-files/gone.wav")
      << R"("}]})";
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("1 stored entries could not be restored (audio file 4)", 5s)) << engine_.Log();

  grpc::ClientContext context;
  CallDeadline(context);
  audio_worker::ReinitializeSystemResponse reinitialized;
  ASSERT_TRUE(audio_worker::SystemService::NewStub(engine_.Channel())
                  ->ReinitializeSystem(&context, google::protobuf::Empty(), &reinitialized)
                  .ok());
  EXPECT_EQ(reinitialized.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS);
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return Stored().is_object() && Stored()["audioFiles"].empty(); }, 10s))
      << Stored().dump(1);

  Restart();
  EXPECT_EQ(engine_.CountInLog("could not be restored"), 0u) << engine_.Log();
  EXPECT_EQ(Running().audio_files_size(), 0);
}

// An entry the restore could not bring back is removed by its kind's remove
// call as a running one is: the call answers success, the stored document
// drops it (and the route kept from it) at once, and the next start does not
// try it again. An id that is neither running nor kept still fails.
TEST_F(StoredRoutesRestartTest, ARemoveCallTakesAwayWhatTheRestoreLeftOver) {
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  // The port of a stored inbound stream, taken while the engine starts.
  const int taken = FreePort(SOCK_DGRAM);
  orvex::testing::HeldPort held(taken, SOCK_DGRAM);
  ASSERT_TRUE(held.held());
  const auto forwarder = [](int id, const std::string& settings) {
    return R"({"session_id":)" + std::to_string(id) +
           R"(,"kind":1,"source_address":{"address":"127.0.0.1","port":)" + std::to_string(FreePort(SOCK_DGRAM)) +
           R"(},"destination_addresses":[{"address":"127.0.0.1","port":)" + std::to_string(FreePort(SOCK_DGRAM)) +
           "}]" + settings + "}";
  };
  std::ofstream(engine_.data().file("default.config.json"))
      << R"({"audioFiles":[{"session_id":4,"file_location":")" << engine_.data().file("audio-files/gone.wav")
      << R"("}],"toneChannels":[{"frequency":1000,"gain":-20,"sample_rate":48000,"session_id":7,"shape":1}],)"
      << R"("outboundAudioStreams":[{"audio_format":4,"number_of_channels":2,"packet_time":3,"sample_rate":48000,)"
      << R"("session_id":2,"destination_addresses":[{"address":"127.0.0.1","port":)" << FreePort(SOCK_DGRAM)
      << R"(}]}],"inboundChannelAssociations":[{"source_channel":{"entity_type":10,"session_id":4,"channel_index":0},)"
      << R"("destination_channel":{"entity_type":8,"session_id":2,"channel_index":0},"gain":0}],)"
      << R"("packetForwarders":[)"
      << forwarder(40, R"(,"packet_loss_concealment":{"enabled":true,"codec":2,"number_of_channels":2})") << "],"
      << R"("inputAudioDevices":[{"session_id":9,"number_of_channels":2,"sample_rate":48000,)"
      << R"("direct_out":{"enabled":false,"codec":99}}],"transcribers":[{"session_id":62,"name":")"
      << std::string(101, 'n') << R"(","source_channel":{"entity_type":"ENTITYTYPE_INBOUND_CHANNEL","session_id":7},)"
      << R"("engine":"SPEECH_ENGINE_SHERPA_ONNX","model_id":"stored-model","language":"en"}],)"
      << R"("inboundAudioStreams":[{"session_id":3,"source_address":{"address":"127.0.0.1","port":)" << taken
      << R"(},"number_of_channels":2,"sample_rate":48000,"audio_format":4,"packet_time":3}]})";
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("6 stored entries could not be restored", 5s)) << engine_.Log();

  const auto channel = engine_.Channel();
  const auto files = audio_worker::AudioFileService::NewStub(channel);
  const auto forwarding = audio_worker::PacketForwardingService::NewStub(channel);
  const auto devices = audio_worker::InputDeviceAudioService::NewStub(channel);
  const auto transcribers = audio_worker::SpeechToTextService::NewStub(channel);
  const auto inbound = audio_worker::InboundStreamService::NewStub(channel);
  const int elsewhere = FreePort(SOCK_DGRAM);
  struct RemoveCase {
    const char* kind;
    unsigned id;
    // Calls the kind's remove for the id; its one status, as a number.
    std::function<int(unsigned)> remove;
    const char* section;
  };
  const RemoveCase cases[] = {
      {"audio file", 4,
       [&](unsigned id) {
         audio_worker::RemoveAudioFilesRequest request;
         request.add_session_ids(id);
         audio_worker::RemoveAudioFilesResponse response;
         grpc::ClientContext context;
         CallDeadline(context);
         EXPECT_TRUE(files->RemoveAudioFiles(&context, request, &response).ok());
         return response.status_size() == 1 ? static_cast<int>(response.status(0)) : -1;
       },
       "audioFiles"},
      {"packet forwarder", 40,
       [&](unsigned id) {
         audio_worker::RemovePacketForwardingStreamsRequest request;
         request.add_session_ids(id);
         audio_worker::RemovePacketForwardingStreamsResponse response;
         grpc::ClientContext context;
         CallDeadline(context);
         EXPECT_TRUE(forwarding->RemovePacketForwardingStream(&context, request, &response).ok());
         return response.status_size() == 1 ? static_cast<int>(response.status(0)) : -1;
       },
       "packetForwarders"},
      {"input device", 9,
       [&](unsigned id) {
         audio_worker::RemoveInputDeviceAudioStreamsRequest request;
         request.add_session_ids(id);
         audio_worker::RemoveInputDeviceAudioStreamsResponse response;
         grpc::ClientContext context;
         CallDeadline(context);
         EXPECT_TRUE(devices->RemoveInputDeviceAudioStreams(&context, request, &response).ok());
         return response.status_size() == 1 ? static_cast<int>(response.status(0)) : -1;
       },
       "inputAudioDevices"},
      {"transcriber", 62,
       [&](unsigned id) {
         audio_worker::RemoveTranscribersRequest request;
         request.add_session_ids(id);
         audio_worker::RemoveTranscribersResponse response;
         grpc::ClientContext context;
         CallDeadline(context);
         EXPECT_TRUE(transcribers->RemoveTranscribers(&context, request, &response).ok());
         return response.status_size() == 1 ? static_cast<int>(response.status(0)) : -1;
       },
       "transcribers"},
      // Named by its source address and port.
      {"inbound stream", 3,
       [&](unsigned id) {
         audio_worker::RemoveInboundAudioStreamsRequest request;
         auto* address = request.add_remote_addresses();
         address->set_ip_address("127.0.0.1");
         address->set_port(id == 3 ? taken : elsewhere);
         audio_worker::RemoveInboundAudioStreamsResponse response;
         grpc::ClientContext context;
         CallDeadline(context);
         EXPECT_TRUE(inbound->RemoveInboundAudioStream(&context, request, &response).ok());
         return response.status_size() == 1 ? static_cast<int>(response.status(0)) : -1;
       },
       "inboundAudioStreams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Neither running nor kept: refused as before.
    EXPECT_NE(c.remove(c.id + 1000), 1) << engine_.Log();
    EXPECT_EQ(c.remove(c.id), 1) << engine_.Log();
    const auto stored = Stored();
    ASSERT_TRUE(stored.is_object());
    EXPECT_TRUE(stored.value(c.section, nlohmann::json::array()).empty()) << stored.dump(1);
  }
  // The route kept from the player went with it; the running stream and tone stay.
  const auto stored = Stored();
  EXPECT_EQ(RoutesFrom(stored["inboundChannelAssociations"], "source_channel", 4), 0) << stored.dump(1);
  EXPECT_EQ(stored["outboundAudioStreams"].size(), 1u) << stored.dump(1);
  EXPECT_EQ(stored["toneChannels"].size(), 1u) << stored.dump(1);

  Restart();
  EXPECT_EQ(engine_.CountInLog("could not be restored"), 0u) << engine_.Log();
}

// A stored route into an outbound stream whose destination names another
// entity type than the outbound channel (a hand-written document that leaves
// the type out, or names a panel) runs into the stream of that session, and is
// that running route: it is not also kept as one the restore could not bring
// back, so a level set and a remove over the API survive the next start. A
// route kept from a source that did not come goes with its stream's removal
// whatever type its destination names.
TEST_F(StoredRoutesRestartTest, AStoredRouteNamingItsStreamChannelByAnotherTypeTakesTheApisChanges) {
  const auto write_document = [&](const std::string& player, const std::string& routes) {
    ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
    std::ofstream(engine_.data().file("default.config.json"))
        << R"({"toneChannels":[{"frequency":1000,"gain":-20,"sample_rate":48000,"session_id":7,"shape":1}],)" << player
        << R"("outboundAudioStreams":[{"audio_format":4,"number_of_channels":2,"packet_time":3,"sample_rate":48000,)"
        << R"("session_id":2,"destination_addresses":[{"address":"127.0.0.1","port":)" << FreePort(SOCK_DGRAM)
        << R"(}]}],"inboundChannelAssociations":[)" << routes << "]}";
    engine_.Restart();
    ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  };
  write_document("",
                 R"({"source_channel":{"entity_type":11,"session_id":7,"channel_index":0},)"
                 R"("destination_channel":{"session_id":2,"channel_index":0},"gain":-20},)"
                 R"({"source_channel":{"entity_type":11,"session_id":7,"channel_index":0},)"
                 R"("destination_channel":{"entity_type":2,"session_id":2,"channel_index":1},"gain":-20})");
  EXPECT_EQ(engine_.CountInLog("could not be restored"), 0u) << engine_.Log();
  ASSERT_EQ(Running().outbound_channel_associations_size(), 2) << engine_.Log();

  const auto outbound = audio_worker::OutboundAudioService::NewStub(engine_.Channel());
  const auto route = [](audio_worker::AudioStreamChannelAssociation* association, int channel, float gain) {
    association->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    association->mutable_source_channel()->set_session_id(7);
    association->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
    association->mutable_destination_channel()->set_session_id(2);
    association->mutable_destination_channel()->set_channel_index(channel);
    association->set_gain(gain);
  };
  {
    audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamRequest request;
    route(request.add_associations(), 0, -6);
    audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound->AdjustLevelOfSourceChannelsToOutboundAudioStream(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  {
    audio_worker::RemoveSourceChannelsFromOutboundAudioStreamRequest request;
    route(request.add_associations(), 1, 0);
    audio_worker::RemoveSourceChannelsFromOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound->RemoveSourceChannelsFromOutboundAudioStream(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  // One stored route, at the level set.
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        const auto stored = Stored();
        return stored.is_object() && stored["inboundChannelAssociations"].size() == 1 &&
               stored["inboundChannelAssociations"][0].value("gain", 0.0) == -6.0;
      },
      10s))
      << Stored().dump(1);
  Restart();
  const auto after = Running();
  ASSERT_EQ(after.outbound_channel_associations_size(), 1) << after.DebugString();
  EXPECT_EQ(after.outbound_channel_associations(0).destination_channel().channel_index(), 0);
  EXPECT_EQ(after.outbound_channel_associations(0).gain(), -6.0f);

  // The player's file is missing: its route, into a destination of no type, is kept ...
  write_document(R"("audioFiles":[{"session_id":4,"file_location":")" + engine_.data().file("audio-files/gone.wav") +
                     R"("}],)",
                 R"({"source_channel":{"entity_type":10,"session_id":4,"channel_index":0},)"
                 R"("destination_channel":{"session_id":2,"channel_index":0},"gain":-20})");
  ASSERT_TRUE(engine_.WaitForLog("2 stored entries could not be restored (route 10/4/0/0>2/0, audio file 4)", 5s))
      << engine_.Log();
  // ... until its stream is removed.
  {
    audio_worker::RemoveOutboundAudioStreamsRequest request;
    request.add_session_ids(2);
    audio_worker::RemoveOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    // A connection of this start's own.
    ASSERT_TRUE(audio_worker::OutboundAudioService::NewStub(engine_.Channel())
                    ->RemoveOutboundAudioStreams(&context, request, &response)
                    .ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        const auto stored = Stored();
        return stored.is_object() && stored["outboundAudioStreams"].empty() &&
               stored["inboundChannelAssociations"].empty();
      },
      10s))
      << Stored().dump(1);
}

// A configuration applied as changes that runs only in part still removed
// what it left out: a kept player it does not name is no longer stored (nor
// the route kept from it), and the next start does not try it.
TEST_F(StoredRoutesRestartTest, AChangeApplyThatFailsInPartStillTakesAwayTheLeftoversItLeavesOut) {
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  std::ofstream(engine_.data().file("default.config.json"))
      << R"({"audioFiles":[{"session_id":4,"file_location":")" << engine_.data().file("audio-files/gone.wav")
      << R"("}],"toneChannels":[{"frequency":1000,"gain":-20,"sample_rate":48000,"session_id":7,"shape":1}],)"
      << R"("inboundChannelAssociations":[{"source_channel":{"entity_type":10,"session_id":4,"channel_index":0},)"
      << R"("destination_channel":{"entity_type":7,"session_id":2,"channel_index":0},"gain":0}]})";
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("2 stored entries could not be restored", 5s)) << engine_.Log();

  audio_worker::ApplyConfigurationChangesRequest request;
  const auto running = Running();
  for (const auto& tone : running.tone_channels()) *request.mutable_configuration()->add_tone_channels() = tone;
  ASSERT_EQ(request.configuration().tone_channels_size(), 1);
  // Another player whose file is missing: its add fails, and so the apply.
  auto* file = request.mutable_configuration()->add_audio_files();
  file->set_session_id(5);
  file->set_file_location(engine_.data().file("audio-files/also-gone.wav"));
  audio_worker::ApplyConfigurationChangesResponse response;
  grpc::ClientContext context;
  CallDeadline(context, 30s);
  ASSERT_TRUE(audio_worker::SystemService::NewStub(engine_.Channel())
                  ->ApplyConfigurationChanges(&context, request, &response)
                  .ok());
  EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  const auto stored = Stored();
  ASSERT_TRUE(stored.is_object());
  EXPECT_TRUE(stored.value("audioFiles", nlohmann::json::array()).empty()) << stored.dump(1);
  EXPECT_EQ(RoutesFrom(stored.value("inboundChannelAssociations", nlohmann::json::array()), "source_channel", 4), 0)
      << stored.dump(1);
  EXPECT_EQ(stored["toneChannels"].size(), 1u) << stored.dump(1);

  Restart();
  EXPECT_EQ(engine_.CountInLog("could not be restored"), 0u) << engine_.Log();
}

// The stored routes of core 5 (no mesh runs here) and of this engine's own tone.
constexpr const char* kPendingDocument = R"({
  "toneChannels":[{"frequency":1000,"gain":-20,"sample_rate":48000,"session_id":7,"shape":1,"stream_name":"line-up"}],
  "outboundAudioStreams":[{"audio_format":4,"number_of_channels":2,"packet_time":3,"sample_rate":48000,
    "session_id":40,"session_version":1,"stream_name":"to core 5"}],
  "inboundChannelAssociations":[
    {"destination_channel":{"channel_index":0,"entity_type":8,"session_id":40},"gain":-6.0,
     "source_channel":{"channel_index":0,"entity_type":11,"session_id":7}},
    {"destination_channel":{"channel_index":1,"entity_type":8,"session_id":40},"gain":-3.0,
     "source_channel":{"channel_index":1,"core_id":5,"entity_type":9,"session_id":900}}]})";

TEST_F(StoredRoutesRestartTest, APendingRouteFromAnotherCoreTakesALevelAndIsCancelledByItsRemoval) {
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  {
    std::ofstream(engine_.data().file("default.config.json")) << kPendingDocument;
  }
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  const std::string restored = engine_.LogThroughMarker();
  EXPECT_NE(restored.find("ApplyConfig: route from core 5 kept pending: "), std::string::npos) << restored;
  EXPECT_NE(restored.find("ApplyConfig: InboundChannelAssociations source_address: 0, dest address: 40, gain: -6"),
            std::string::npos)
      << restored;
  const auto remote_routes = [](const audio_worker::GetFullConfigurationResponse& configuration) {
    int count = 0;
    for (const auto& route : configuration.outbound_channel_associations())
      count += route.source_channel().core_id() == 5;
    return count;
  };
  ASSERT_EQ(remote_routes(Running()), 1);

  // The route named as stored: its removal cancels it; a second finds nothing.
  audio_worker::RemoveSourceChannelsFromOutboundAudioStreamRequest request;
  auto* route = request.add_associations();
  route->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
  route->mutable_source_channel()->set_session_id(900);
  route->mutable_source_channel()->set_channel_index(1);
  route->mutable_source_channel()->set_core_id(5);
  route->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  route->mutable_destination_channel()->set_session_id(40);
  route->mutable_destination_channel()->set_channel_index(1);
  const auto outbound = audio_worker::OutboundAudioService::NewStub(engine_.Channel());

  // Its level set as it waits: listed and stored at it, as it will be made.
  {
    audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamRequest adjust;
    *adjust.add_associations() = *route;
    adjust.mutable_associations(0)->set_gain(-12.0f);
    audio_worker::AdjustLevelOfSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound->AdjustLevelOfSourceChannelsToOutboundAudioStream(&context, adjust, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  const auto waiting = Running();
  for (const auto& listed : waiting.outbound_channel_associations())
    if (listed.source_channel().core_id() == 5) EXPECT_EQ(listed.gain(), -12.0f);
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        const auto now = Stored();
        std::this_thread::sleep_for(20ms);
        if (!now.is_object()) return false;
        for (const auto& entry : now["inboundChannelAssociations"])
          if (entry["source_channel"].value("core_id", 0) == 5) return entry.value("gain", 0.0) == -12.0;
        return false;
      },
      20s))
      << Stored().dump(1);

  for (const auto wanted : {audio_worker::AUDIO_ACTION_STATUS_SUCCESS, audio_worker::AUDIO_ACTION_STATUS_FAIL}) {
    audio_worker::RemoveSourceChannelsFromOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound->RemoveSourceChannelsFromOutboundAudioStream(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), wanted);
  }
  EXPECT_EQ(remote_routes(Running()), 0);
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        const auto now = Stored();
        std::this_thread::sleep_for(20ms);
        return now.is_object() && now["inboundChannelAssociations"].size() == 1;
      },
      20s))
      << Stored().dump(1);

  // Gone after a restart too; the engine's own route comes back.
  Restart();
  const std::string again = engine_.LogThroughMarker();
  EXPECT_EQ(again.find("kept pending"), std::string::npos) << again;
  const auto after = Running();
  EXPECT_EQ(remote_routes(after), 0);
  EXPECT_EQ(after.outbound_channel_associations_size(), 1) << after.DebugString();
}

// The same route left out of an applied configuration is dropped as well: it
// neither stays listed nor waits for core 5.
TEST_F(StoredRoutesRestartTest, APendingRouteLeftOutOfAnAppliedConfigurationIsDropped) {
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  {
    std::ofstream(engine_.data().file("default.config.json")) << kPendingDocument;
  }
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  const auto remote_routes = [](const audio_worker::GetFullConfigurationResponse& configuration) {
    int count = 0;
    for (const auto& route : configuration.outbound_channel_associations())
      count += route.source_channel().core_id() == 5;
    return count;
  };
  const audio_worker::GetFullConfigurationResponse running = Running();
  ASSERT_EQ(remote_routes(running), 1);

  audio_worker::ApplyConfigurationChangesRequest request;
  ASSERT_TRUE(request.mutable_configuration()->ParseFromString(running.SerializeAsString()));
  auto* routes = request.mutable_configuration()->mutable_outbound_channel_associations();
  routes->erase(std::remove_if(routes->begin(), routes->end(),
                               [](const auto& route) { return route.source_channel().core_id() == 5; }),
                routes->end());
  ASSERT_EQ(routes->size(), 1);
  audio_worker::ApplyConfigurationChangesResponse answer;
  grpc::ClientContext context;
  CallDeadline(context, 30s);
  ASSERT_TRUE(audio_worker::SystemService::NewStub(engine_.Channel())->ApplyConfigurationChanges(&context, request,
                                                                                                 &answer)
                  .ok());
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.DebugString();
  const auto after = Running();
  EXPECT_EQ(remote_routes(after), 0) << after.DebugString();
  EXPECT_EQ(after.outbound_channel_associations_size(), 1) << after.DebugString();
}

// A whole configuration put in place: the one read back, naming core 5's
// channel as a route's source, is taken with the route still waiting; one
// without it drops the waiting route.
TEST_F(StoredRoutesRestartTest, AFullReplacementWithoutAPendingRouteDropsIt) {
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  {
    std::ofstream(engine_.data().file("default.config.json")) << kPendingDocument;
  }
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  ASSERT_TRUE(engine_.WaitForLog("(config apply completed)", 30s)) << engine_.Log();
  const audio_worker::GetFullConfigurationResponse running = Running();
  ASSERT_EQ(running.outbound_channel_associations_size(), 2) << running.DebugString();
  for (const bool with_remote : {true, false}) {
    SCOPED_TRACE(with_remote ? "read back" : "without the route from core 5");
    audio_worker::FullConfigurationRequest request;
    ASSERT_TRUE(request.ParseFromString(running.SerializeAsString()));
    auto* routes = request.mutable_outbound_channel_associations();
    if (!with_remote)
      routes->erase(std::remove_if(routes->begin(), routes->end(),
                                   [](const auto& route) { return route.source_channel().core_id() == 5; }),
                    routes->end());
    audio_worker::FullConfigurationResponse answer;
    grpc::ClientContext context;
    CallDeadline(context, 30s);
    ASSERT_TRUE(
        audio_worker::SystemService::NewStub(engine_.Channel())->FullConfiguration(&context, request, &answer).ok());
    EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << answer.DebugString();
    const auto after = Running();
    EXPECT_EQ(after.outbound_channel_associations_size(), with_remote ? 2 : 1) << after.DebugString();
  }
}

}  // namespace stored_routes_restart_test
