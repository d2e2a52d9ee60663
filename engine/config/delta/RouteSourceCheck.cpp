/*
 * Records channel counts per session id, tones and inbound streams apart, and turns a route source
 * outside them into an error text. The sources have to be added before Problem is asked, because
 * an id not yet recorded gives an empty answer, just like a valid channel.
 */
#include "config/delta/RouteSourceCheck.h"

#include <algorithm>

#include "shared.pb.h"

void RouteSourceCheck::AddTone(std::uint32_t session_id) { tones_[session_id] = 1; }

void RouteSourceCheck::AddInboundStream(std::uint32_t session_id, std::int64_t channels) {
  // Two streams under one session id: a route is refused only from a channel
  // neither has.
  std::int64_t& held = inbound_channels_[session_id];
  // A new id starts at 0, so a negative count is stored as 0 and Problem then skips that stream.
  held = std::max(held, channels);
}

std::string RouteSourceCheck::Problem(const audio_worker::AudioChannel& source) const {
  if (source.core_id() != 0) return {};
  const std::map<std::uint32_t, std::int64_t>* held = nullptr;
  const char* kind = "";
  if (source.entity_type() == audio_worker::ENTITYTYPE_TONE_CHANNEL) {
    held = &tones_;
    kind = "tone ";
  } else if (source.entity_type() == audio_worker::ENTITYTYPE_INBOUND_CHANNEL) {
    held = &inbound_channels_;
    kind = "inbound stream ";
  } else {
    return {};
  }
  const auto it = held->find(source.session_id());
  if (it == held->end() || it->second < 1) return {};
  const std::int64_t channels = it->second;
  const std::int64_t index = source.channel_index();
  // With 2 channels, indexes 0 and 1 pass and 2 is reported as outside "0 to 1".
  if (index >= 0 && index < channels) return {};
  return "its source channel_index " + std::to_string(index) + " is not one of the " + std::to_string(channels) +
         " channels of " + kind + std::to_string(source.session_id()) + " (0 to " + std::to_string(channels - 1) +
         ")";
}
