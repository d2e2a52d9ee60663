/*
 * Turns one channel route between its stored JSON object, its fields and its protobuf message.
 * Gain is clamped on both ways in, from JSON and from a message, while both ways out write the
 * fields as they stand. The message type also serves the checks: the JSON constructor has the
 * finished record judged against it, and RouteKey fills one to have the route named.
 */
#include "config/RemoteChannelToOutputDeviceConfig.h"

#include "config/Gain.h"
#include "config/JsonRead.h"
#include "config/StreamCodes.h"
#include "config/delta/LastRecordPerId.h"
#include "config/delta/RequestCheck.h"
#include "output_device_audio.pb.h"

RemoteChannelToOutputDeviceConfig::RemoteChannelToOutputDeviceConfig(nlohmann::json value) {
  // A value that is no object leaves the member defaults and returns before the check at the end.
  if (!value.is_object()) return;
  using namespace orvex::json_read;
  ReadNumber(value, "entity_type", entity_type);
  ReadNumber(value, "session_id", session_id);
  ReadNumber(value, "channels_index", channels_index);
  ReadNumber(value, "device_id", device_id);
  ReadNumber(value, "output_device_channels_index", output_device_channels_index);
  // Looked up by hand because the value goes through the clamp; without the key, gain stays at 0
  // dB.
  if (const auto it = value.find("gain"); it != value.end()) gain = orvex::gain::clampDbJson<int>(*it, "gain");
  // A negative number or a name the API refuses is refused here as it would be sent.
  RequestCheck::ThrowOnStoredProblemOf<audio_worker::RemoteChannelToOutputDeviceAudio>(*this);
}

// The source's three fields sit in the nested audio_channel message; if that is unset, protobuf
// hands back its default instance, so the reads are still valid.
RemoteChannelToOutputDeviceConfig::RemoteChannelToOutputDeviceConfig(
    const audio_worker::RemoteChannelToOutputDeviceAudio& message)
    : entity_type(stream_codes::EntityTypeCode(message.audio_channel().entity_type())),
      session_id(message.audio_channel().session_id()),
      channels_index(message.audio_channel().channel_index()),
      device_id(message.device_id()),
      output_device_channels_index(message.output_device_channels_index()),
      gain(orvex::gain::clampDb<int>(message.gain(), "gain")) {}

nlohmann::json RemoteChannelToOutputDeviceConfig::get_json_object() const {
  return {{"entity_type", entity_type},
          {"session_id", session_id},
          {"channels_index", channels_index},
          {"device_id", device_id},
          {"output_device_channels_index", output_device_channels_index},
          {"gain", gain}};
}

void RemoteChannelToOutputDeviceConfig::ToProto(audio_worker::RemoteChannelToOutputDeviceAudio* message) const {
  auto* channel = message->mutable_audio_channel();
  channel->set_entity_type(static_cast<audio_worker::EntityType>(entity_type));
  channel->set_session_id(session_id);
  channel->set_channel_index(channels_index);
  message->set_device_id(device_id);
  message->set_output_device_channels_index(output_device_channels_index);
  message->set_gain(gain);
}

std::string RemoteChannelToOutputDeviceConfig::RouteKey() const {
  audio_worker::RemoteChannelToOutputDeviceAudio message;
  ToProto(&message);
  return config_delta::RouteKey("remote_to_output_channel_associations", message);
}
