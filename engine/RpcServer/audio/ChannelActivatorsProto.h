#pragma once

// The channel activators of a stream's message, shared by the outbound streams
// and the output devices: per channel, every source with its applied level and
// the activators holding it. A template over the message type, so that this
// header needs no generated API.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioData.h"
#include "RpcServer/audio/AudioChannelProto.h"
#include "audio/StreamActivator.h"

namespace orvex {

template <typename Stream, typename Message>
void ExtractChannelActivators(Stream& stream, std::int64_t now_ns, Message* out) {
  const std::vector<Orvex::AudioData::MixList> mixes = stream.get_audio_channels();
  const std::vector<Orvex::AudioData::Tags> tags = stream.get_audio_activators();
  for (std::size_t c = 0; c < mixes.size(); ++c) {
    auto* channel = out->add_channel_activators();
    channel->set_channel_index(static_cast<std::int32_t>(c));
    for (const auto& [level, source] : mixes[c]) {
      if (source == nullptr) continue;
      auto* remote = channel->add_remote_sources();
      remote->set_applied_db_level(static_cast<std::int32_t>(level));
      AudioChannelToProto(*source, remote->mutable_remote_channel());
      if (c >= tags.size()) continue;
      const auto it = tags[c].find(AudioChannelKey{source->key(), source->channel_index()});
      if (it == tags[c].end()) continue;
      for (const Orvex::StreamActivator& tag : it->second) {
        auto* activator = remote->add_activators();
        activator->set_type(static_cast<decltype(activator->type())>(ApiEntityTypeOf(tag.type)));
        activator->set_db_level(static_cast<std::int32_t>(tag.db_level));  // the view lists whole dB
        activator->set_seconds_active(static_cast<std::int32_t>(tag.seconds_active(now_ns)));
      }
    }
  }
}

}  // namespace orvex
