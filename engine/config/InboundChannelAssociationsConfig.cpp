#include "config/InboundChannelAssociationsConfig.h"

#include "config/Gain.h"
#include "config/JsonRead.h"
#include "config/delta/LastRecordPerId.h"
#include "outbound_stream.pb.h"

InboundChannelAssociationsConfig::InboundChannelAssociationsConfig(nlohmann::json value) {
  if (!value.is_object()) return;
  source_channel = StoredChannelKey::FromJsonAt(value, "source_channel");
  if (const nlohmann::json* source = orvex::json_read::ObjectAt(value, "source_channel"))
    orvex::json_read::ReadNumber(*source, "core_id", source_core_id);
  destination_channel = StoredChannelKey::FromJsonAt(value, "destination_channel");
  if (const auto it = value.find("gain"); it != value.end()) gain = orvex::gain::clampDbJson<float>(*it, "gain");
}

InboundChannelAssociationsConfig::InboundChannelAssociationsConfig(
    const audio_worker::AudioStreamChannelAssociation& message)
    : source_channel(StoredChannelKey::FromProto(message.source_channel())),
      source_core_id(message.source_channel().core_id()),
      destination_channel(StoredChannelKey::FromProto(message.destination_channel())),
      gain(orvex::gain::clampDb<float>(message.gain(), "gain")) {}

nlohmann::json InboundChannelAssociationsConfig::get_json_object() const {
  nlohmann::json source = source_channel.ToJson();
  if (source_core_id != 0) source["core_id"] = source_core_id;
  return {{"destination_channel", destination_channel.ToJson()}, {"gain", gain}, {"source_channel", source}};
}

void InboundChannelAssociationsConfig::ToProto(audio_worker::AudioStreamChannelAssociation* message) const {
  source_channel.ToProto(message->mutable_source_channel());
  message->mutable_source_channel()->set_core_id(source_core_id);
  destination_channel.ToProto(message->mutable_destination_channel());
  message->set_gain(gain);
}

std::string InboundChannelAssociationsConfig::RouteKey() const {
  audio_worker::AudioStreamChannelAssociation message;
  ToProto(&message);
  return config_delta::RouteKey("outbound_channel_associations", message);
}
