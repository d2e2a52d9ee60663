/*
 * Sets and lists the text labels of the channels that the shared channel manager holds. A set
 * request is first turned away whole if it names a remote mesh channel; after that, its entries
 * are checked, looked up and answered one by one, in request order. Listing walks the manager's
 * slots through a static helper that needs only a manager and an output list, so it can be filled
 * without a service object.
 */
#include "RpcServer/audio/ChannelService.h"

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "mesh/MeshChannels.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "RpcServer/audio/ChannelServiceFactory.h"
#include "RpcServer/audio/RemoteChannelRefusal.h"
#include "config/delta/RequestCheck.h"
#include "logging/Log.h"

ChannelService::ChannelService(std::shared_ptr<AudioChannelManager> manager) : manager_(std::move(manager)) {}

grpc::Status ChannelService::SetChannelLabels(grpc::ServerContext* /*context*/,
                                              const audio_worker::SetChannelLabelsRequest* request,
                                              audio_worker::SetChannelLabelsResponse* response) {
  // Tested before the loop, so a refused request has changed no label and carries no per-entry
  // status.
  if (MeshChannels::Instance().ContainsRemote(*request)) return RemoteChannelRefusal("SetChannelLabels", *request);
  LOG(INFO) << "ChannelService::SetChannelLabels";
  for (const audio_worker::LabeledAudioChannel& entry : request->channels()) {
    const audio_worker::AudioChannel& wanted = entry.audio_channel();
    if (!RequestCheck::Passes(entry, "SetChannelLabels",
                              "the label of " + std::to_string(wanted.session_id()) + "/" +
                                  std::to_string(wanted.channel_index()))) {
      // Each entry adds exactly one status, here too, so that status i answers channel i of the
      // request. One bad entry does not stop those after it.
      response->add_status(audio_worker::CHANNEL_ACTION_STATUS_INVALID);
      continue;
    }
    const EntityKey key = MakeEntityKey(wanted.session_id(), EngineEntityTypeOf(wanted.entity_type()));
    // The pointer is used only after the lookup has returned true. Without a manager the condition
    // ends at its first test, and the entry is answered with FAIL.
    AudioChannel* channel = nullptr;
    // Type 0 (a number outside the entity table) names no channel.
    if (manager_ && EntityKeyType(key) != 0 && manager_->FindRemoteChannel(key, wanted.channel_index(), &channel)) {
      channel->set_label(entry.label());
      response->add_status(audio_worker::CHANNEL_ACTION_STATUS_SUCCESS);
    } else {
      LOG(ERROR) << "SetChannelLabels: there is no channel " << wanted.session_id() << "/" << wanted.channel_index()
                 << " of entity type " << wanted.entity_type() << " to label";
      response->add_status(audio_worker::CHANNEL_ACTION_STATUS_FAIL);
    }
  }
  return grpc::Status::OK;
}

grpc::Status ChannelService::GetChannelLabels(grpc::ServerContext* /*context*/,
                                              const audio_worker::GetChannelLabelsRequest* request,
                                              audio_worker::GetChannelLabelsResponse* response) {
  LOG(INFO) << "ChannelService::GetChannelLabels";
  response->set_user_data(request->user_data());
  // The result is ignored: without a manager the caller gets OK and an empty list.
  ExtractAes67WorkerLabeledAudioChannels(manager_, response->mutable_channels());
  return grpc::Status::OK;
}

bool ChannelService::ExtractAes67WorkerLabeledAudioChannels(
    const std::shared_ptr<AudioChannelManager>& manager,
    google::protobuf::RepeatedPtrField<audio_worker::LabeledAudioChannel>* out) {
  if (!manager) return false;
  for (std::size_t i = 0; i < AudioChannelManager::kChannelCount; ++i) {
    const AudioChannel& channel = manager->channel(i);
    if (channel.channel_state() != AudioChannel::kEnabled) continue;
    std::string label = channel.label();
    if (label.empty()) continue;
    // The entry is added after both tests, so a skipped slot leaves no blank one behind.
    audio_worker::LabeledAudioChannel* entry = out->Add();
    AudioChannelToProto(channel, entry->mutable_audio_channel());
    entry->set_label(std::move(label));
  }
  return true;
}

std::unique_ptr<grpc::Service> MakeChannelService(std::shared_ptr<AudioChannelManager> channels) {
  return std::make_unique<ChannelService>(std::move(channels));
}
