/*
 * Translates engine channel keys and channel state into the API's message. Both entity type
 * conversions go through the same stream_codes table, and AudioChannelToProto fills the identity
 * through AudioChannelKeyToProto before adding level and activity.
 */
#include "RpcServer/audio/AudioChannelProto.h"

#include "audio/AudioChannel.h"
#include "config/StreamCodes.h"
#include "shared.pb.h"

std::uint32_t EngineEntityTypeOf(std::int64_t api_entity_type) { return stream_codes::EntityTypeCode(api_entity_type); }

std::int32_t ApiEntityTypeOf(std::uint32_t engine_entity_type) {
  return static_cast<std::int32_t>(stream_codes::EntityTypeCode(engine_entity_type));
}

void AudioChannelKeyToProto(AudioChannelKey key, audio_worker::AudioChannel* out) {
  // The packed key holds both entity type and session id; each is taken out by its own helper.
  out->set_entity_type(static_cast<audio_worker::EntityType>(ApiEntityTypeOf(EntityKeyType(key.key))));
  out->set_session_id(EntityKeySession(key.key));
  out->set_channel_index(key.channel_index);
}

void AudioChannelToProto(const AudioChannel& channel, audio_worker::AudioChannel* out) {
  AudioChannelKeyToProto({channel.key(), channel.channel_index()}, out);
  out->set_current_volume(channel.get_reported_volume());
  // An activity other than 0 or 1 is reported as LOST.
  switch (channel.get_activity()) {
    case 0: out->set_activity(audio_worker::CHANNEL_ACTIVITY_NEVER_RECEIVED); break;
    case 1: out->set_activity(audio_worker::CHANNEL_ACTIVITY_ACTIVE); break;
    default: out->set_activity(audio_worker::CHANNEL_ACTIVITY_LOST); break;
  }
}
