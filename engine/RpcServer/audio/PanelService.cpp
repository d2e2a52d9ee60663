#include "RpcServer/audio/PanelService.h"
#include "config/UnrestoredRemovals.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "AES67Worker.h"
#include "auth/RpcPeerNames.h"
#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "mesh/MeshChannels.h"
#include "mesh/MeshShares.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PanelChangeNotifier.h"
#include "partylines/PanelConfiguration.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "RpcServer/audio/PanelServiceFactory.h"
#include "config/delta/RequestCheck.h"
#include "auth/RpcPeer.h"
#include "config/InboundAudioStreamConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/PanelStreamFormat.h"
#include "logging/Log.h"
#include "system/OrvexCoreUtilities.h"

namespace {

using audio_worker::AUDIO_ACTION_STATUS_FAIL;
using audio_worker::AUDIO_ACTION_STATUS_INVALID;
using audio_worker::AUDIO_ACTION_STATUS_SUCCESS;

constexpr char kFallbackPanelAddress[] = "127.0.0.1";
constexpr char kOtherCorePartyLine[] =
    "a key can't use another core's party line; a global party line is on this core under the same id";
constexpr char kOtherCoreTalk[] = "a talk key can't send to another core's channels";

std::uint64_t PanelFormatOfCodec(audio_worker::Codec codec) {
  switch (codec) {
    case audio_worker::CODEC_L16: return 2;
    case audio_worker::CODEC_L24: return 4;
    case audio_worker::CODEC_OPUS: return 256;
    case audio_worker::CODEC_G711U: return 258;
    case audio_worker::CODEC_G711A: return 259;
    case audio_worker::CODEC_WAVPACK: return 260;
    default: return 0;
  }
}

audio_worker::Codec PanelCodecOfFormat(std::uint64_t format) {
  switch (format) {
    case 2: return audio_worker::CODEC_L16;
    case 4: return audio_worker::CODEC_L24;
    case 256: return audio_worker::CODEC_OPUS;
    case 258: return audio_worker::CODEC_G711U;
    case 259: return audio_worker::CODEC_G711A;
    case 260: return audio_worker::CODEC_WAVPACK;
    default: return audio_worker::CODEC_UNKNOWN;
  }
}

std::uint64_t PanelPacketTimeCode(std::int64_t value) { return value >= 1 && value <= 7 ? value : 0; }

std::uint32_t PanelActivationOf(audio_worker::Activation activation) {
  switch (activation) {
    case audio_worker::ACTIVATION_TALK: return 1;
    case audio_worker::ACTIVATION_LISTEN: return 2;
    default: return 0;
  }
}

audio_worker::Activation PanelApiActivationOf(std::uint32_t activation) {
  switch (activation) {
    case 1: return audio_worker::ACTIVATION_TALK;
    case 2: return audio_worker::ACTIVATION_LISTEN;
    default: return audio_worker::ACTIVATION_UNKNOWN;
  }
}

// Why a key cannot carry a channel of this entity type (a duplex stream's,
// a video stream's: types the panel's records keep no number for, so the key
// would be kept aiming at no channel), or an empty text.
std::string KeyChannelTypeProblem(std::int64_t entity_type) {
  if (entity_type == 0 || EngineEntityTypeOf(entity_type) != 0) return {};
  const auto* value = audio_worker::EntityType_descriptor()->FindValueByNumber(static_cast<int>(entity_type));
  return "a key can't use a channel of " +
         (value != nullptr ? value->name() : "entity type " + std::to_string(entity_type));
}

EntityKey PanelKeyOf(std::int32_t panel_id) {
  return MakeEntityKey(static_cast<std::uint32_t>(panel_id), kEntityTypePanel);
}

// Whether a listen channel that could not be made is another core's that a
// key may hear (a line of another core never is): it waits for the mesh.
// A key's channel of another core that is not a party line's.
bool OtherCoresChannel(std::int32_t core_id, std::uint32_t engine_entity_type) {
  return core_id != 0 && core_id != MeshChannels::Instance().Self() && engine_entity_type != kEntityTypePartyLine;
}

// Whether a key's channel of another core a client names waits for the mesh:
// not one of a party line, nor one no core can ever send (error then says why).
bool WaitsForMesh(std::int32_t core_id, std::uint32_t engine_entity_type, std::int32_t channel_index,
                  std::string* error) {
  if (!OtherCoresChannel(core_id, engine_entity_type)) return false;
  const std::string never =
      MeshShares::NeverSentProblem(core_id, static_cast<std::int32_t>(engine_entity_type), channel_index);
  if (never.empty()) return true;
  *error = "its channel of core " + std::to_string(core_id) + " cannot wait for the mesh: " + never;
  return false;
}

// The keys of a stored panel as a message that carries their codes as they
// are stored (an activation, a channel's entity type), for the API's code check.
audio_worker::PanelConfiguration StoredKeysMessage(const PanelConfigurationConfig& record) {
  audio_worker::PanelConfiguration message;
  for (const auto& key : record.key_configurations) {
    auto* sent = message.add_key_configurations();
    sent->set_activation(static_cast<audio_worker::Activation>(key.activation));
    for (const auto& [channels, out] : {std::pair{&key.talk_channels, sent->mutable_talk_channels()},
                                        std::pair{&key.listen_channels, sent->mutable_listen_channels()}})
      for (const auto& channel : *channels)
        out->Add()->set_entity_type(static_cast<audio_worker::EntityType>(channel.entity_type));
  }
  return message;
}

ProtoAudioChannel PanelStoredChannel(const audio_worker::AudioChannel& channel) {
  return {EngineEntityTypeOf(channel.entity_type()), channel.session_id(), channel.channel_index(), channel.core_id()};
}

void PanelFillChannel(const AudioChannelKey& key, audio_worker::AudioChannel* out) {
  out->set_entity_type(static_cast<audio_worker::EntityType>(ApiEntityTypeOf(EntityKeyType(key.key))));
  out->set_session_id(EntityKeySession(key.key));
  out->set_channel_index(key.channel_index);
  MeshChannels::Instance().ToMesh(out);
}

// The message sent on a configuration stream: the panel's session ids and
// its configuration, or the status alone when the panel is not registered.
audio_worker::StreamPanelConfigurationResponse PanelStreamMessage(const PanelConfiguration* panel) {
  audio_worker::StreamPanelConfigurationResponse message;
  message.set_status(AUDIO_ACTION_STATUS_SUCCESS);
  if (panel != nullptr) {
    message.set_talk_session_id(panel->talk_session_id());
    message.set_listen_session_id(panel->listen_session_id());
    PanelService::ExtractAes67WorkerPanelConfiguration(*panel, message.mutable_configuration());
  }
  return message;
}

}  // namespace

std::mutex PanelService::panel_writer_locker_;
std::map<std::int32_t, std::vector<PanelService::PanelWriter*>> PanelService::panel_writers_;
std::mutex PanelService::panel_streams_mutex_;
std::mutex PanelService::key_change_writers_mutex_;
std::map<std::int32_t, std::vector<PanelService::KeyChangeWriter*>> PanelService::key_change_writers_;
std::mutex PanelService::connected_panels_writers_mutex_;
std::vector<PanelService::ConnectedPanelsWriter*> PanelService::connected_panels_writers_;
std::condition_variable PanelService::connected_panels_changed_;
std::mutex PanelService::panel_found_for_tests_mutex_;
std::function<void(std::int32_t)> PanelService::panel_found_for_tests_;

void PanelService::SetPanelFoundForTests(std::function<void(std::int32_t)> hook) {
  std::lock_guard hold(panel_found_for_tests_mutex_);
  panel_found_for_tests_ = std::move(hook);
}

void PanelService::PanelFoundForTests(std::int32_t panel_id) {
  std::function<void(std::int32_t)> hook;
  {
    std::lock_guard hold(panel_found_for_tests_mutex_);
    hook = panel_found_for_tests_;
  }
  if (hook) hook(panel_id);
}

PanelService::PanelService(std::shared_ptr<AES67Worker> worker, std::shared_ptr<InboundStreamManager> inbound,
                           std::shared_ptr<OutboundStreamManager> outbound)
    : worker_(std::move(worker)), inbound_(std::move(inbound)), outbound_(std::move(outbound)) {
  PanelChangeNotifier::Instance().Install(&PanelService::SendPanelChanges, &PanelService::SendKeyChange,
                                          &PanelService::PanelsGone);
  ticker_ = std::thread([this] { TickConnectedPanels(); });
}

PanelService::~PanelService() {
  {
    std::lock_guard hold(connected_panels_writers_mutex_);
    ticker_stop_ = true;
  }
  connected_panels_changed_.notify_all();
  ticker_.join();
}

// ------------------------------------------------------------ conversions

std::string PanelService::PeerIp(const std::string& peer) {
  const orvex::RpcPeer parsed = orvex::ParseRpcPeer(peer);
  return parsed.IsIp() ? parsed.address : std::string();
}

audio_worker::ActivationState PanelService::ActivationStateOf(std::uint32_t state) {
  const bool talking = (state & PanelEntity::kTalk) != 0;
  const bool listening = (state & PanelEntity::kListen) != 0;
  if (talking) return listening ? audio_worker::ACTIVATION_STATE_TALKING_AND_LISTENING : audio_worker::ACTIVATION_STATE_TALKING;
  return listening ? audio_worker::ACTIVATION_STATE_LISTENING : audio_worker::ACTIVATION_STATE_NONE;
}

PanelConfigurationConfig PanelService::RecordFromMessage(const audio_worker::PanelConfiguration& message) {
  PanelConfigurationConfig record;
  record.panel_id = message.panel_id();
  record.panel_name = message.panel_name();
  record.talk_channel_count = message.talk_channel_count();
  record.talk_sample_rate = static_cast<std::uint32_t>(message.talk_sample_rate());
  record.talk_codec = PanelFormatOfCodec(message.talk_codec());
  record.talk_packet_time = PanelPacketTimeCode(message.talk_packet_time());
  record.talk_packet_time_custom_microseconds = message.talk_packet_time_custom_microseconds();
  record.talk_port = message.talk_port();
  record.listen_channel_count = message.listen_channel_count();
  record.listen_sample_rate = static_cast<std::uint32_t>(message.listen_sample_rate());
  record.listen_codec = PanelFormatOfCodec(message.listen_codec());
  record.listen_packet_time = PanelPacketTimeCode(message.listen_packet_time());
  record.listen_packet_time_custom_microseconds = message.listen_packet_time_custom_microseconds();
  record.listen_port = message.listen_port();
  for (const auto& key : message.key_configurations()) {
    KeyConfiguration stored;
    stored.key_position = key.key_position();
    stored.label = key.label();
    stored.activation = PanelActivationOf(key.activation());
    for (const auto& channel : key.talk_channels()) stored.talk_channels.push_back(PanelStoredChannel(channel));
    for (const auto& channel : key.listen_channels()) stored.listen_channels.push_back(PanelStoredChannel(channel));
    record.key_configurations.push_back(std::move(stored));
  }
  return record;
}

bool PanelService::ExtractAes67WorkerPanelConfiguration(const PanelConfiguration& panel,
                                                        audio_worker::PanelConfiguration* out) {
  const PanelConfigurationConfig& r = panel.record();
  out->set_panel_id(panel.panel_id());
  out->set_panel_name(panel.panel_name());
  out->set_talk_channel_count(r.talk_channel_count);
  out->set_talk_sample_rate(static_cast<std::int32_t>(r.talk_sample_rate));
  out->set_talk_codec(PanelCodecOfFormat(r.talk_codec));
  out->set_talk_packet_time(static_cast<audio_worker::PacketTime>(PanelPacketTimeCode(static_cast<std::int64_t>(r.talk_packet_time))));
  out->set_talk_packet_time_custom_microseconds(r.talk_packet_time_custom_microseconds);
  out->set_talk_port(r.talk_port);
  out->set_listen_channel_count(r.listen_channel_count);
  out->set_listen_sample_rate(static_cast<std::int32_t>(r.listen_sample_rate));
  out->set_listen_codec(PanelCodecOfFormat(r.listen_codec));
  out->set_listen_packet_time(static_cast<audio_worker::PacketTime>(PanelPacketTimeCode(static_cast<std::int64_t>(r.listen_packet_time))));
  out->set_listen_packet_time_custom_microseconds(r.listen_packet_time_custom_microseconds);
  out->set_listen_port(r.listen_port);
  out->set_intramesh_global(false);
  for (const auto& [position, key] : panel.keys()) {
    auto* k = out->add_key_configurations();
    k->set_key_position(position);
    k->set_label(key.label);
    k->set_activation(PanelApiActivationOf(key.activation));
    k->set_activation_state(ActivationStateOf(key.state));
    for (const auto& target : key.talk_targets) PanelFillChannel(target, k->add_talk_channels());
    for (const auto& source : key.listen_sources) PanelFillChannel(source, k->add_listen_channels());
    // And those waiting for the mesh: the key is listed, and stored, as it was asked.
    for (const auto& listen : MeshChannels::Instance().PendingListensOf(panel.panel_id(), position)) {
      auto* channel = k->add_listen_channels();
      channel->set_entity_type(static_cast<audio_worker::EntityType>(listen.entity_type));
      channel->set_session_id(listen.session_id);
      channel->set_channel_index(listen.channel_index);
      channel->set_core_id(listen.core_id);
    }
  }
  return true;
}

bool PanelService::PanelKeyChannel(std::int32_t core_id, std::uint32_t entity_type, std::uint32_t session_id,
                                   std::int32_t channel_index, AudioChannelKey* key, std::string* error,
                                   bool allow_other_cores) {
  *key = {MakeEntityKey(session_id, entity_type), channel_index};
  if (core_id == 0 || core_id == MeshChannels::Instance().Self()) return true;
  if (entity_type == kEntityTypePartyLine) {
    *error = kOtherCorePartyLine;
    return false;
  }
  if (!allow_other_cores) {
    *error = kOtherCoreTalk;
    return false;
  }
  audio_worker::AudioChannel channel;
  channel.set_entity_type(static_cast<audio_worker::EntityType>(ApiEntityTypeOf(entity_type)));
  channel.set_session_id(session_id);
  channel.set_channel_index(channel_index);
  channel.set_core_id(core_id);
  return MeshChannels::Instance().ToLocal(channel, key, error);
}

// ------------------------------------------------------------ definitions

std::string PanelDefinitionProblem(const audio_worker::PanelConfiguration& message) {
  const std::string panel = "PanelConfiguration " + std::to_string(message.panel_id());
  if (const auto problem = PanelStreamFormat::Problem(PanelService::RecordFromMessage(message));
      !problem.text.empty()) {
    return (problem.names_panel ? panel + ": " : std::string("PanelConfiguration: ")) + problem.text;
  }
  for (const auto& key : message.key_configurations()) {
    const std::string where = panel + " key " + std::to_string(key.key_position()) + ": ";
    for (const auto* channels : {&key.talk_channels(), &key.listen_channels()}) {
      for (const auto& channel : *channels) {
        if (std::string problem = KeyChannelTypeProblem(channel.entity_type()); !problem.empty())
          return where + problem;
      }
    }
    for (const auto& channel : key.talk_channels()) {
      if (channel.core_id() != 0 && channel.core_id() != MeshChannels::Instance().Self())
        return where + (EngineEntityTypeOf(channel.entity_type()) == kEntityTypePartyLine ? kOtherCorePartyLine
                                                                                          : kOtherCoreTalk);
    }
  }
  return {};
}

bool PanelService::SendPanelConfigurationToAes67Worker(const audio_worker::PanelConfiguration& message,
                                                       const std::shared_ptr<AES67Worker>& worker, bool keep_pending) {
  const std::int32_t id = message.panel_id();
  const PanelConfigurationConfig record = RecordFromMessage(message);
  if (const std::string problem = PanelDefinitionProblem(message); !problem.empty()) {
    LOG(ERROR) << problem;
    return false;
  }
  std::vector<PanelEntity> entities;
  std::vector<MeshChannels::PendingListen> waiting;
  for (const auto& key : message.key_configurations()) {
    PanelEntity entity;
    entity.key_position = key.key_position();
    entity.label = key.label();
    entity.activation = static_cast<std::uint32_t>(key.activation());
    for (const auto& channel : key.talk_channels()) {
      entity.talk_targets.push_back(
          {MakeEntityKey(channel.session_id(), EngineEntityTypeOf(channel.entity_type())), channel.channel_index()});
    }
    for (const auto& channel : key.listen_channels()) {
      AudioChannelKey source;
      std::string error;
      if (!PanelKeyChannel(channel.core_id(), EngineEntityTypeOf(channel.entity_type()), channel.session_id(),
                           channel.channel_index(), &source, &error, true)) {
        if (keep_pending &&
            WaitsForMesh(channel.core_id(), EngineEntityTypeOf(channel.entity_type()), channel.channel_index(), &error)) {
          LOG(WARNING) << "PanelConfiguration " << id << " key " << key.key_position() << ": " << error
                       << "; its channel of core " << channel.core_id() << " waits for the mesh";
          waiting.push_back({id, key.key_position(), channel.core_id(), static_cast<std::uint32_t>(channel.entity_type()),
                             channel.session_id(), channel.channel_index()});
          continue;
        }
        LOG(ERROR) << "PanelConfiguration " << id << " key " << key.key_position() << ": " << error;
        return false;
      }
      entity.listen_sources.push_back(source);
    }
    entities.push_back(std::move(entity));
  }
  if (!worker) return false;
  const std::uint32_t talk_session_id = GenerateUniqueSessionId();
  const std::uint32_t listen_session_id = GenerateUniqueSessionId();
  // Added or replaced in one change of the registry: a second caller setting
  // a panel not yet registered found it missing, then registered meanwhile,
  // and was answered FAIL with its definition not taken.
  bool added = false;
  bool new_streams = false;
  if (!worker->SetPanelConfiguration(record, PanelKeyOf(id), talk_session_id, listen_session_id, entities, added,
                                     new_streams))
    return false;
  // The definition replaces what an earlier one left waiting.
  MeshChannels::Instance().DropPendingListensOf(id);
  for (const auto& listen : waiting) MeshChannels::Instance().AddPendingListen(listen);
  if (added) {
    // The key notifications of the build came before the panel was
    // registered: a panel that connected before it was configured learns it
    // here, with its streams running.
    StartStreamsOfWaitingConnections(id, worker);
    SendPanelChanges(id, worker);
  } else if (new_streams) {
    DisconnectPanel(id, grpc::Status(grpc::StatusCode::ABORTED, "the panel's audio configuration changed; reconnect"));
  } else {
    SendPanelChanges(id, worker);
  }
  return true;
}

void PanelService::ApplyConfig(const std::vector<PanelConfigurationConfig>& records,
                               const std::shared_ptr<AES67Worker>& worker) {
  LOG(INFO) << "PanelService::ApplyConfig";
  if (!worker) return;
  for (const auto& record : records) {
    // A key code no schema value names (an activation, a channel's entity
    // type) would run as some other key, be listed as none, and be saved back
    // so: judged as the API judges it, the panel is left to a later start and
    // the stored document keeps it.
    if (const std::string problem = RequestCheck::CodeProblem(StoredKeysMessage(record)); !problem.empty()) {
      LOG(WARNING) << "PanelService::ApplyConfig: skipping saved panel " << record.panel_id << ", " << problem;
      continue;
    }
    std::vector<PanelEntity> entities;
    // Listen channels of cores the mesh does not know yet (it comes up after
    // the restore): kept for the mesh router, which gives them to the key.
    std::vector<MeshChannels::PendingListen> waiting;
    for (const auto& key : record.key_configurations) {
      PanelEntity entity;
      entity.key_position = key.key_position;
      entity.label = key.label;
      entity.activation = key.activation;
      const auto convert = [&](const std::vector<ProtoAudioChannel>& channels, bool allow_other_cores,
                               std::vector<AudioChannelKey>& out) {
        for (const auto& channel : channels) {
          AudioChannelKey converted;
          std::string error;
          const std::uint32_t type = EngineEntityTypeOf(channel.entity_type);
          if (error = KeyChannelTypeProblem(channel.entity_type); !error.empty()) {
            LOG(ERROR) << "PanelService::ApplyConfig: panel " << record.panel_id << " key " << key.key_position
                       << ": " << error;
          } else if (PanelKeyChannel(channel.core_id, type, channel.session_id, channel.channel_index, &converted,
                                     &error, allow_other_cores)) {
            out.push_back(converted);
          } else if (allow_other_cores && OtherCoresChannel(channel.core_id, type)) {
            // A stored channel keeps waiting as it is stored, so that no save
            // drops it, even one no core can send; the log says so.
            const std::string never = MeshShares::NeverSentProblem(
                channel.core_id, static_cast<std::int32_t>(type), channel.channel_index);
            LOG(WARNING) << "PanelService::ApplyConfig: panel " << record.panel_id << " key " << key.key_position
                         << ": " << error << "; its channel of core " << channel.core_id << " waits for the mesh"
                         << (never.empty() ? "" : ", though no core can send it: " + never);
            waiting.push_back({record.panel_id, key.key_position, channel.core_id, channel.entity_type,
                               channel.session_id, channel.channel_index});
          } else {
            LOG(ERROR) << "PanelService::ApplyConfig: panel " << record.panel_id << " key " << key.key_position
                       << ": " << error;
          }
        }
      };
      convert(key.talk_channels, false, entity.talk_targets);
      convert(key.listen_channels, true, entity.listen_sources);
      entities.push_back(std::move(entity));
    }
    std::uint32_t talk_session_id = GenerateUniqueSessionId();
    std::uint32_t listen_session_id = GenerateUniqueSessionId();
    if (record.talk_channel_count == 0) talk_session_id = 0;
    if (record.listen_channel_count == 0) listen_session_id = 0;
    if (worker->AddPanelConfiguration(record, PanelKeyOf(record.panel_id), talk_session_id, listen_session_id,
                                      entities)) {
      MeshChannels::Instance().DropPendingListensOf(record.panel_id);
      for (const auto& listen : waiting) MeshChannels::Instance().AddPendingListen(listen);
      StartStreamsOfWaitingConnections(record.panel_id, worker);
      SendPanelChanges(record.panel_id, worker);
    }
  }
}

// ------------------------------------------------------------ unary handlers

namespace {

// The checks of a panel item over the API (PanelProblem), logged.
bool PanelPasses(const audio_worker::PanelConfiguration& panel, const char* method) {
  const std::string problem = PanelProblem(panel);
  if (problem.empty()) return true;
  LOG(ERROR) << method << ": refusing panel " << panel.panel_id() << ", " << problem;
  return false;
}

}  // namespace

grpc::ServerUnaryReactor* PanelService::SetPanelConfiguration(grpc::CallbackServerContext* context,
                                                              const audio_worker::SetPanelConfigurationRequest* request,
                                                              audio_worker::SetPanelConfigurationResponse* response) {
  LOG(INFO) << "PanelService::SetPanelConfiguration";
  response->set_user_data(request->user_data());
  const auto& configuration = request->panel_configuration();
  if (!PanelPasses(configuration, "SetPanelConfiguration"))
    response->set_status(AUDIO_ACTION_STATUS_INVALID);
  else
    response->set_status(SendPanelConfigurationToAes67Worker(configuration, worker_) ? AUDIO_ACTION_STATUS_SUCCESS
                                                                                     : AUDIO_ACTION_STATUS_FAIL);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PanelService::SetPanelConfigurations(
    grpc::CallbackServerContext* context, const audio_worker::SetPanelConfigurationsRequest* request,
    audio_worker::SetPanelConfigurationsResponse* response) {
  LOG(INFO) << "PanelService::SetPanelConfigurations";
  response->set_user_data(request->user_data());
  for (const auto& configuration : request->panel_configuration()) {
    if (!PanelPasses(configuration, "SetPanelConfigurations")) {
      response->add_status(AUDIO_ACTION_STATUS_INVALID);
      continue;
    }
    response->add_status(SendPanelConfigurationToAes67Worker(configuration, worker_) ? AUDIO_ACTION_STATUS_SUCCESS
                                                                                     : AUDIO_ACTION_STATUS_FAIL);
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PanelService::GetPanelConfiguration(grpc::CallbackServerContext* context,
                                                              const audio_worker::GetPanelConfigurationRequest* request,
                                                              audio_worker::GetPanelConfigurationResponse* response) {
  LOG(INFO) << "PanelService::GetPanelConfiguration";
  response->set_user_data(request->user_data());
  if (const auto panel = worker_ ? worker_->GetPanelConfiguration(PanelKeyOf(request->panel_id())) : nullptr) {
    ExtractAes67WorkerPanelConfiguration(*panel, response->mutable_panel_configuration());
    response->set_user_data(-1);
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PanelService::GetPanelConfigurationByName(
    grpc::CallbackServerContext* context, const audio_worker::GetPanelConfigurationByNameRequest* request,
    audio_worker::GetPanelConfigurationByNameResponse* response) {
  LOG(INFO) << "PanelService::GetPanelConfigurationByName";
  response->set_user_data(request->user_data());
  if (const auto panel = worker_ ? worker_->GetPanelConfigurationByName(request->panel_name()) : nullptr) {
    ExtractAes67WorkerPanelConfiguration(*panel, response->mutable_panel_configuration());
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PanelService::RemovePanelConfigurations(
    grpc::CallbackServerContext* context, const audio_worker::RemovePanelConfigurationsRequest* request,
    audio_worker::RemovePanelConfigurationsResponse* response) {
  LOG(INFO) << "PanelService::RemovePanelConfigurations";
  response->set_user_data(request->user_data());
  for (const std::int32_t id : request->panel_ids()) {
    if (worker_ && worker_->RemovePanelConfiguration(PanelKeyOf(id))) {
      MeshChannels::Instance().DropPendingListensOf(id);
      const grpc::Status removed(grpc::StatusCode::NOT_FOUND, "the panel was removed");
      DisconnectPanel(id, removed);
      CloseKeyChangeStreams(id, removed);
      UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kPanel, id, true);
      response->add_status(AUDIO_ACTION_STATUS_SUCCESS);
    } else {
      response->add_status(UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kPanel, id, false) ? AUDIO_ACTION_STATUS_SUCCESS
                                                                             : AUDIO_ACTION_STATUS_FAIL);
    }
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PanelService::GetPanelConfigurations(
    grpc::CallbackServerContext* context, const audio_worker::GetPanelConfigurationsRequest* request,
    audio_worker::GetPanelConfigurationsResponse* response) {
  LOG(INFO) << "PanelService::GetPanelConfigurations";
  response->set_user_data(request->user_data());
  if (worker_) {
    for (const auto& [key, panel] : worker_->GetPanelConfigurations()) {
      ExtractAes67WorkerPanelConfiguration(*panel, response->add_panel_configuration());
    }
  }
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PanelService::ChangeKeyState(grpc::CallbackServerContext* context,
                                                       const audio_worker::ChangeKeyStateRequest* request,
                                                       audio_worker::ChangeKeyStateResponse* response) {
  LOG(INFO) << "PanelService::ChangeKeyState";
  auto* reactor = context->DefaultReactor();
  response->set_user_data(request->user_data());
  std::uint32_t bits = 0;
  switch (request->activation()) {
    case audio_worker::ACTIVATION_ACTION_START_TALK: bits = PanelEntity::kTalk; break;
    case audio_worker::ACTIVATION_ACTION_STOP_TALK: bits = PanelEntity::kTalkReleased; break;
    case audio_worker::ACTIVATION_ACTION_START_LISTEN: bits = PanelEntity::kListen; break;
    case audio_worker::ACTIVATION_ACTION_STOP_LISTEN: bits = PanelEntity::kListenReleased; break;
    default:
      LOG(ERROR) << "invalid activation sent, received: " << static_cast<int>(request->activation());
      reactor->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "activation not supported"));
      return reactor;
  }
  const std::int32_t id = request->panel_id();
  const std::uint32_t position = request->key_position();
  LOG(INFO) << "ChangeKeyState: " << id << " key: " << position << " activation: " << bits;
  // The panel registry records what it applied in the replicated key states.
  const bool ok = worker_ && worker_->ChangePanelKeyActivation(PanelKeyOf(id), position, bits, request->momentary());
  response->set_status(ok ? AUDIO_ACTION_STATUS_SUCCESS : AUDIO_ACTION_STATUS_FAIL);
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PanelService::ChangeKeyVolume(grpc::CallbackServerContext* context,
                                                        const audio_worker::ChangeKeyVolumeRequest* request,
                                                        audio_worker::ChangeKeyVolumeResponse* response) {
  LOG(INFO) << "PanelService::ChangeKeyVolume";
  response->set_user_data(request->user_data());
  const std::int32_t id = request->panel_id();
  const std::uint32_t position = request->key_position();
  const std::int32_t gain = request->db_gain();
  LOG(INFO) << "ChangeKeyVolume: " << id << " key: " << position << " gain: " << gain;
  const bool ok = worker_ && worker_->ChangePanelKeyLevel(PanelKeyOf(id), position, gain);
  response->set_status(ok ? AUDIO_ACTION_STATUS_SUCCESS : AUDIO_ACTION_STATUS_FAIL);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* PanelService::GetMyPanelConfiguration(grpc::CallbackServerContext* context,
                                                                const google::protobuf::Empty* /*request*/,
                                                                audio_worker::GetPanelConfigurationResponse* response) {
  const std::string address = PeerIp(orvex::PeerOf(*context));
  std::optional<std::int32_t> found;
  if (!address.empty()) {
    std::lock_guard hold(panel_writer_locker_);
    for (const auto& [id, writers] : panel_writers_) {
      for (const PanelWriter* writer : writers) {
        if (writer->peer_address == address) found = id;
      }
    }
  }
  LOG(INFO) << "PanelService::GetMyPanelConfiguration from " << address << ": panel "
            << (found ? std::to_string(*found) : std::string("none"));
  auto* reactor = context->DefaultReactor();
  const auto panel = found && worker_ ? worker_->GetPanelConfiguration(PanelKeyOf(*found)) : nullptr;
  if (panel) {
    ExtractAes67WorkerPanelConfiguration(*panel, response->mutable_panel_configuration());
    reactor->Finish(grpc::Status::OK);
  } else {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no panel is connected from " + address));
  }
  return reactor;
}

// ------------------------------------------------------------ panel connection

grpc::ServerWriteReactor<audio_worker::StreamPanelConfigurationResponse>* PanelService::StreamPanelConfiguration(
    grpc::CallbackServerContext* context, const audio_worker::StreamPanelConfigurationRequest* request) {
  LOG(INFO) << "PanelService::StreamPanelConfiguration";
  const std::string peer = orvex::PeerOf(*context);
  LOG(INFO) << "StreamPanelConfiguration with peer context: " << orvex::RpcPeerText(peer);
  std::string address = PeerIp(peer);
  if (address.empty()) {
    LOG(ERROR) << "Failed to extract IP address from peer context: " << orvex::RpcPeerText(peer);
    address = kFallbackPanelAddress;
  }
  LOG(INFO) << "Extracted client IP: " << address;
  const std::int32_t id = request->panel_id();

  std::lock_guard streams(panel_streams_mutex_);
  const auto panel = worker_ ? worker_->GetPanelConfiguration(PanelKeyOf(id)) : nullptr;
  std::uint32_t talk_session_id = 0;
  std::uint32_t listen_session_id = 0;
  if (panel) {
    talk_session_id = panel->talk_session_id();
    listen_session_id = panel->listen_session_id();
  } else {
    LOG(ERROR) << "Panel configuration not found for panel ID: " << id;
  }
  auto* writer = new PanelWriter(id, talk_session_id, listen_session_id, worker_, inbound_, outbound_, address);
  writer->awaits_panel = !panel;
  if (panel) {
    PanelFoundForTests(id);
    PanelWriter* owner = nullptr;
    {
      std::lock_guard hold(panel_writer_locker_);
      owner = StreamsOwnerLocked(id, talk_session_id, listen_session_id);
    }
    if (owner && owner->peer_address == address) {
      LOG(INFO) << "Panel " << id << " keeps the streams of its other connection from " << address;
    } else {
      if (owner) {
        LOG(INFO) << "Panel " << id << " connects from " << address << " while connected from "
                  << owner->peer_address << ": its streams move to " << address;
        owner->StopStreams();
        owner->owns_streams = false;
      }
      StartPanelStreams(*worker_, *panel, address);
      writer->owns_streams = true;
    }
  }

  // Declared before the lock: the panel may go with this reference, and its
  // going tells of its released keys, which needs the lock.
  std::shared_ptr<PanelConfiguration> now;
  std::lock_guard hold(panel_writer_locker_);
  panel_writers_[id].push_back(writer);
  writer->Send(PanelStreamMessage(panel.get()));
  if (panel) {
    // A removal or a rebuild of the panel after the look-up ended the
    // connections it found, and this one was not among them yet: it ends as
    // they did, and its closing stops the streams started for it.
    now = worker_->GetPanelConfiguration(PanelKeyOf(id));
    if (!now)
      writer->FinishWith(grpc::Status(grpc::StatusCode::NOT_FOUND, "the panel was removed"));
    else if (now->talk_session_id() != talk_session_id || now->listen_session_id() != listen_session_id)
      writer->FinishWith(
          grpc::Status(grpc::StatusCode::ABORTED, "the panel's audio configuration changed; reconnect"));
  }
  return writer;
}

void PanelService::StartPanelStreams(AES67Worker& worker, PanelConfiguration& panel,
                                     const std::string& address) {
  const PanelConfigurationConfig& r = panel.record();
  const std::uint32_t talk_session_id = panel.talk_session_id();
  const std::uint32_t listen_session_id = panel.listen_session_id();
  if (r.talk_channel_count != 0) {
    LOG(INFO) << "Starting inbound stream for talk session " << talk_session_id << " from " << address;
    const InboundAudioStreamConfig talk = PanelStreamFormat::TalkStream(r, talk_session_id, address);
    if (worker.StartInboundStream(talk, true)) {
      LOG(INFO) << "Successfully started inbound stream for talk session " << talk_session_id;
      // The talking keys that the stream's last stop left shown talking with
      // their talk gone open it again, and so do the keys listening to it.
      panel.reopen_talk();
      for (const auto& [key, other] : worker.GetPanelConfigurations())
        if (other) other->reopen_listen_from(panel.get_panel_id());
    } else {
      LOG(ERROR) << "Failed to start inbound stream for talk session " << talk_session_id;
    }
  }
  if (r.listen_channel_count != 0) {
    LOG(INFO) << "Starting outbound stream for listen session " << listen_session_id << " to " << address;
    const OutboundAudioStreamConfig listen = PanelStreamFormat::ListenStream(r, listen_session_id, address);
    if (worker.StartOutboundStream(listen, OutboundStreamMarks{.infrastructure = true})) {
      LOG(INFO) << "Successfully started outbound stream for listen session " << listen_session_id;
      panel.reopen_listen();
    } else {
      LOG(ERROR) << "Failed to start outbound stream for listen session " << listen_session_id;
    }
  }
}

void PanelService::StartStreamsOfWaitingConnections(std::int32_t panel_id,
                                                    const std::shared_ptr<AES67Worker>& worker) {
  if (!worker) return;
  std::lock_guard streams(panel_streams_mutex_);
  const auto panel = worker->GetPanelConfiguration(PanelKeyOf(panel_id));
  if (!panel) return;
  PanelWriter* newest = nullptr;
  {
    std::lock_guard hold(panel_writer_locker_);
    const auto it = panel_writers_.find(panel_id);
    if (it == panel_writers_.end()) return;
    for (PanelWriter* writer : it->second) {
      if (!writer->awaits_panel) continue;
      writer->awaits_panel = false;
      writer->talk_session_id = panel->talk_session_id();
      writer->listen_session_id = panel->listen_session_id();
      newest = writer;
    }
  }
  if (!newest) return;
  LOG(INFO) << "Panel " << panel_id << " is configured while connected from " << newest->peer_address
            << ": its streams start";
  StartPanelStreams(*worker, *panel, newest->peer_address);
  newest->owns_streams = true;
}

PanelService::PanelWriter* PanelService::StreamsOwnerLocked(std::int32_t panel_id, std::uint32_t talk_session_id,
                                                           std::uint32_t listen_session_id) {
  const auto it = panel_writers_.find(panel_id);
  if (it == panel_writers_.end()) return nullptr;
  for (PanelWriter* writer : it->second) {
    if (writer->owns_streams && writer->talk_session_id == talk_session_id &&
        writer->listen_session_id == listen_session_id)
      return writer;
  }
  return nullptr;
}

PanelService::PanelWriter::PanelWriter(std::int32_t panel_id_, std::uint32_t talk_session_id_,
                                       std::uint32_t listen_session_id_, std::shared_ptr<AES67Worker> worker,
                                       std::shared_ptr<InboundStreamManager> inbound,
                                       std::shared_ptr<OutboundStreamManager> outbound, std::string peer_address_)
    : QueuedWriteReactor(kQueueLimit),
      panel_id(panel_id_),
      talk_session_id(talk_session_id_),
      listen_session_id(listen_session_id_),
      peer_address(std::move(peer_address_)),
      worker_(std::move(worker)),
      inbound_(std::move(inbound)),
      outbound_(std::move(outbound)) {}

void PanelService::PanelWriter::FinishWith(const grpc::Status& status) {
  std::lock_guard hold(mutex());
  FinishLocked(status);
}

void PanelService::PanelWriter::OnClosing() {
  LOG(INFO) << "PanelWriter::OnClosing";
  std::lock_guard streams(panel_streams_mutex_);
  if (closed_) return;
  closed_ = true;
  // The open connection of the panel the streams go on for: one from this
  // address, else the newest.
  PanelWriter* heir = nullptr;
  {
    std::lock_guard hold(panel_writer_locker_);
    // An id whose last connection goes leaves the table: a client naming ids
    // no panel has, one connection each, would otherwise grow it for good.
    for (auto it = panel_writers_.begin(); it != panel_writers_.end();) {
      if (std::erase(it->second, this) > 0) LOG(INFO) << "Erasing writer on done";
      it = it->second.empty() ? panel_writers_.erase(it) : std::next(it);
    }
    if (!owns_streams) return;  // they run for another connection, or were never started
    if (const auto it = panel_writers_.find(panel_id); it != panel_writers_.end()) {
      for (PanelWriter* other : it->second) {
        if (other->talk_session_id != talk_session_id || other->listen_session_id != listen_session_id) continue;
        if (!heir || heir->peer_address != peer_address) heir = other;
      }
    }
  }
  owns_streams = false;
  if (heir && heir->peer_address == peer_address) {
    LOG(INFO) << "PanelWriter::OnClosing: panel " << panel_id << " keeps its streams for its other connection";
    heir->owns_streams = true;
    return;
  }
  StopStreams();
  if (!heir || !worker_) return;
  // Unless the panel went, or was given other streams (its connections are
  // ended then, and reconnect).
  const auto panel = worker_->GetPanelConfiguration(PanelKeyOf(panel_id));
  if (!panel || panel->talk_session_id() != talk_session_id || panel->listen_session_id() != listen_session_id)
    return;
  LOG(INFO) << "PanelWriter::OnClosing: panel " << panel_id << " is still connected from " << heir->peer_address
            << ": its streams move there";
  StartPanelStreams(*worker_, *panel, heir->peer_address);
  heir->owns_streams = true;
}

void PanelService::PanelWriter::StopStreams() {
  if (talk_session_id != 0 && inbound_) {
    for (const auto& [key, stream] : inbound_->GetInboundStreams()) {
      if (stream->session_id() != talk_session_id) continue;
      inbound_->StopInboundStream(stream->source_address(), stream->port());
      break;
    }
  }
  if (listen_session_id != 0 && outbound_) outbound_->StopOutboundStream(listen_session_id);
}

bool PanelService::SendPanelChanges(std::int32_t panel_id, const std::shared_ptr<AES67Worker>& worker) {
  LOG(INFO) << "PanelService::SendPanelChanges";
  // Declared before the lock: when this is the panel's last reference, the
  // panel goes (and tells of its released keys) after the lock is released.
  std::shared_ptr<PanelConfiguration> panel;
  std::lock_guard hold(panel_writer_locker_);
  const auto it = panel_writers_.find(panel_id);
  if (it == panel_writers_.end()) return true;
  LOG(INFO) << "PanelService::SendPanelChanges contains panel_id";
  if (!it->second.empty() && worker) panel = worker->GetPanelConfiguration(PanelKeyOf(panel_id));
  for (PanelWriter* writer : it->second) {
    LOG(INFO) << "Queueing write for a listener";
    writer->Send(PanelStreamMessage(panel.get()));
  }
  return true;
}

void PanelService::DisconnectPanel(std::int32_t panel_id, const grpc::Status& status) {
  std::lock_guard hold(panel_writer_locker_);
  const auto it = panel_writers_.find(panel_id);
  if (it == panel_writers_.end()) return;
  for (PanelWriter* writer : it->second) writer->FinishWith(status);
}

void PanelService::PanelsGone() {
  std::lock_guard streams(panel_streams_mutex_);
  std::lock_guard hold(panel_writer_locker_);
  for (const auto& [id, writers] : panel_writers_) {
    for (PanelWriter* writer : writers) {
      // The streams it ran went with the audio system: none is stopped at
      // its close, and none runs for it until its panel is made again.
      writer->owns_streams = false;
      writer->awaits_panel = true;
      writer->talk_session_id = 0;
      writer->listen_session_id = 0;
      writer->Send(PanelStreamMessage(nullptr));
    }
  }
}

std::size_t PanelService::PanelIdsHeldForTests() {
  std::lock_guard hold(panel_writer_locker_);
  return panel_writers_.size();
}

std::vector<std::int32_t> PanelService::ConnectedPanelIds() {
  std::vector<std::int32_t> ids;
  std::lock_guard hold(panel_writer_locker_);
  for (const auto& [id, writers] : panel_writers_) {
    if (!writers.empty()) ids.push_back(id);
  }
  return ids;
}

// ------------------------------------------------------------ key changes

grpc::ServerWriteReactor<audio_worker::StreamPanelKeyChangeResponse>* PanelService::StreamKeyChanges(
    grpc::CallbackServerContext* /*context*/, const audio_worker::StreamPanelKeyChangeRequest* request) {
  const std::int32_t id = request->panel_id();
  LOG(INFO) << "PanelService::StreamKeyChanges panel " << id;
  auto* writer = new KeyChangeWriter(id);
  if (worker_ && worker_->GetPanelConfiguration(PanelKeyOf(id))) {
    PanelFoundForTests(id);
    // Declared before the lock: the panel may go with this reference, and its
    // going tells of its released keys, which needs the lock.
    std::shared_ptr<PanelConfiguration> now;
    std::lock_guard hold(key_change_writers_mutex_);
    key_change_writers_[id].push_back(writer);
    // A removal after the look-up closed the key-change streams it found,
    // and this one was not among them yet: it ends as they did.
    now = worker_->GetPanelConfiguration(PanelKeyOf(id));
    if (!now) writer->FinishWith(grpc::Status(grpc::StatusCode::NOT_FOUND, "the panel was removed"));
  } else {
    writer->FinishWith(grpc::Status(grpc::StatusCode::NOT_FOUND, "no panel " + std::to_string(id)));
  }
  return writer;
}

PanelService::KeyChangeWriter::KeyChangeWriter(std::int32_t panel_id_)
    : QueuedWriteReactor(kQueueLimit), panel_id(panel_id_) {}

void PanelService::KeyChangeWriter::FinishWith(const grpc::Status& status) {
  std::lock_guard hold(mutex());
  FinishLocked(status);
}

void PanelService::KeyChangeWriter::OnClosing() {
  std::lock_guard hold(key_change_writers_mutex_);
  if (closed_) return;
  closed_ = true;
  const auto it = key_change_writers_.find(panel_id);
  if (it == key_change_writers_.end()) return;
  std::erase(it->second, this);
  if (it->second.empty()) key_change_writers_.erase(it);
}

void PanelService::SendKeyChange(std::int32_t panel_id, std::uint32_t key_position, std::uint32_t state,
                                 std::int32_t level_db) {
  std::lock_guard hold(key_change_writers_mutex_);
  const auto it = key_change_writers_.find(panel_id);
  if (it == key_change_writers_.end()) return;
  audio_worker::StreamPanelKeyChangeResponse message;
  message.set_key_position(key_position);
  message.set_activation_state(ActivationStateOf(state));
  message.set_db_gain(level_db);
  for (KeyChangeWriter* writer : it->second) writer->Send(message);
}

void PanelService::CloseKeyChangeStreams(std::int32_t panel_id, const grpc::Status& status) {
  std::lock_guard hold(key_change_writers_mutex_);
  const auto it = key_change_writers_.find(panel_id);
  if (it == key_change_writers_.end()) return;
  for (KeyChangeWriter* writer : it->second) writer->FinishWith(status);
}

// ------------------------------------------------------------ connected panels

grpc::ServerUnaryReactor* PanelService::GetConnectedPanels(grpc::CallbackServerContext* context,
                                                           const audio_worker::GetConnectedPanelsRequest* request,
                                                           audio_worker::GetConnectedPanelsResponse* response) {
  LOG(INFO) << "PanelService::GetConnectedPanels";
  response->set_user_data(request->user_data());
  for (const std::int32_t id : ConnectedPanelIds()) response->add_panel_id(id);
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerWriteReactor<audio_worker::StreamConnectedPanelsResponse>* PanelService::StreamConnectedPanels(
    grpc::CallbackServerContext* /*context*/, const google::protobuf::Empty* /*request*/) {
  LOG(INFO) << "PanelService::StreamConnectedPanels";
  auto* writer = new ConnectedPanelsWriter();
  audio_worker::StreamConnectedPanelsResponse message;
  for (const std::int32_t id : ConnectedPanelIds()) message.add_panel_id(id);
  writer->Send(std::move(message));
  {
    std::lock_guard hold(connected_panels_writers_mutex_);
    writer->next_due = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    connected_panels_writers_.push_back(writer);
  }
  connected_panels_changed_.notify_all();
  return writer;
}

void PanelService::TickConnectedPanels() {
  std::unique_lock hold(connected_panels_writers_mutex_);
  while (!ticker_stop_) {
    const auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    bool due = false;
    for (const ConnectedPanelsWriter* writer : connected_panels_writers_) {
      due = due || writer->next_due <= now;
      next = std::min(next, writer->next_due);
    }
    if (!due) {
      if (next == std::chrono::steady_clock::time_point::max()) {
        connected_panels_changed_.wait(hold);
      } else {
        connected_panels_changed_.wait_until(hold, next);
      }
      continue;
    }
    // The list is read without the writers' lock (it takes the connections'),
    // then written to every stream due; one closing meanwhile is no longer
    // among them.
    hold.unlock();
    const std::vector<std::int32_t> ids = ConnectedPanelIds();
    hold.lock();
    const auto sent = std::chrono::steady_clock::now();
    for (ConnectedPanelsWriter* writer : connected_panels_writers_) {
      if (writer->next_due > sent) continue;
      audio_worker::StreamConnectedPanelsResponse message;
      for (const std::int32_t id : ids) message.add_panel_id(id);
      writer->Send(std::move(message));
      writer->next_due = std::max(writer->next_due + std::chrono::seconds(1), sent);
    }
  }
}

PanelService::ConnectedPanelsWriter::ConnectedPanelsWriter() : QueuedWriteReactor(kQueueLimit) {}

void PanelService::ConnectedPanelsWriter::OnClosing() {
  std::lock_guard hold(connected_panels_writers_mutex_);
  std::erase(connected_panels_writers_, this);
}

// ------------------------------------------------------------ factory

std::unique_ptr<grpc::Service> MakePanelService(std::shared_ptr<AES67Worker> worker,
                                                std::shared_ptr<InboundStreamManager> inbound,
                                                std::shared_ptr<OutboundStreamManager> outbound) {
  return std::make_unique<PanelService>(std::move(worker), std::move(inbound), std::move(outbound));
}

void ApplyPanelConfig(const std::shared_ptr<AES67Worker>& worker, const std::vector<PanelConfigurationConfig>& records) {
  PanelService::ApplyConfig(records, worker);
}

std::string PanelProblem(const audio_worker::PanelConfiguration& panel) {
  if (std::string problem = RequestCheck::Problem(panel); !problem.empty()) return problem;
  // A panel has one key at a position: a second was dropped while the whole
  // definition was answered as taken.
  std::map<std::uint32_t, int> positions;
  for (int i = 0; i < panel.key_configurations_size(); ++i) {
    const std::uint32_t position = panel.key_configurations(i).key_position();
    if (const auto [it, first] = positions.emplace(position, i); !first) {
      return "key_configurations[" + std::to_string(i) + "].key_position " + std::to_string(position) +
             " is key_configurations[" + std::to_string(it->second) + "]'s already; each key takes a position of its own";
    }
  }
  return PanelStreamFormat::NoStreamsError(panel.talk_channel_count(), panel.listen_channel_count());
}

bool SendPanelConfiguration(const audio_worker::PanelConfiguration& message, const std::shared_ptr<AES67Worker>& worker) {
  return PanelService::SendPanelConfigurationToAes67Worker(message, worker, true);
}

bool RemovePanel(std::int32_t panel_id, const std::shared_ptr<AES67Worker>& worker) {
  if (!worker || !worker->RemovePanelConfiguration(PanelKeyOf(panel_id))) return false;
  MeshChannels::Instance().DropPendingListensOf(panel_id);
  const grpc::Status removed(grpc::StatusCode::NOT_FOUND, "the panel was removed");
  PanelService::DisconnectPanel(panel_id, removed);
  PanelService::CloseKeyChangeStreams(panel_id, removed);
  return true;
}

bool RebuildPanel(const audio_worker::PanelConfiguration& message, const std::shared_ptr<AES67Worker>& worker) {
  if (worker) worker->RemovePanelConfiguration(PanelKeyOf(message.panel_id()));
  PanelService::DisconnectPanel(message.panel_id(),
                                grpc::Status(grpc::StatusCode::ABORTED, "the panel's audio configuration changed; reconnect"));
  return PanelService::SendPanelConfigurationToAes67Worker(message, worker, true);
}

void ExtractPanelConfiguration(const PanelConfiguration& panel, audio_worker::PanelConfiguration* out) {
  PanelService::ExtractAes67WorkerPanelConfiguration(panel, out);
}

PanelConfigurationConfig PanelRecordFromMessage(const audio_worker::PanelConfiguration& message) {
  return PanelService::RecordFromMessage(message);
}
