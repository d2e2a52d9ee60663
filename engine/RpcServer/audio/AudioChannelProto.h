#pragma once

// Engine audio channels as the API's AudioChannel message, shared by every
// service that lists channels or routes.

#include <cstdint>

#include "common/AudioChannelKey.h"

class AudioChannel;

namespace audio_worker {
class AudioChannel;
}

// Entity types 1-16 and 18 are the API's numbers both ways; 17 and every
// number outside 1-18 are ENTITYTYPE_UNKNOWN (0).
std::uint32_t EngineEntityTypeOf(std::int64_t api_entity_type);
std::int32_t ApiEntityTypeOf(std::uint32_t engine_entity_type);

// entity_type, session_id and channel_index from the channel's key;
// current_volume its reported level (-72 when not written in the last 450 ms
// or marked silent); activity NEVER_RECEIVED, ACTIVE or LOST. The label and
// core_id are left alone.
void AudioChannelToProto(const AudioChannel& channel, audio_worker::AudioChannel* out);

// entity_type, session_id and channel_index of a channel key; nothing else set.
void AudioChannelKeyToProto(AudioChannelKey key, audio_worker::AudioChannel* out);
