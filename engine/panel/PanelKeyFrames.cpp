/*
 * Resolves a key's channel to a local key and shapes the error frames, levels and meter values
 * that key operations use. Resolution tests for a remote channel first, then a duplex stream, then
 * the talk or listen direction, and an earlier match settles the result.
 */
#include "panel/PanelKeyFrames.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "mesh/MeshChannels.h"
#include "web_users/BrowserSocket.h"
#include "duplex/DuplexStreams.h"
#include "panel/PanelKeys.h"
#include "shared.pb.h"

namespace {
constexpr std::int32_t kEntityTypeDuplexStream = 19;

audio_worker::AudioChannel ChannelMessage(const KeyChannel& channel) {
  audio_worker::AudioChannel message;
  message.set_entity_type(static_cast<audio_worker::EntityType>(channel.entityType));
  message.set_session_id(channel.sessionId);
  message.set_channel_index(channel.channelIndex);
  message.set_core_id(channel.coreId);
  message.set_label(channel.label);
  return message;
}

}  // namespace

bool ResolveKeyChannel(const KeyChannel& channel, bool isTalk, bool open, AudioChannelKey* key, std::string* error) {
  const audio_worker::AudioChannel message = ChannelMessage(channel);
  MeshChannels& mesh = MeshChannels::Instance();
  if (mesh.IsRemote(message)) {
    if (channel.entityType == kEntityTypeDuplexStream) {
      *error = "the duplex stream does not exist";
      return false;
    }
    if (isTalk) {
      *error = "talking into another core's channel is not supported";
      return false;
    }
    return open ? mesh.ToLocal(message, key, error) : mesh.FindLocal(message, key);
  }
  const bool duplex = channel.entityType == kEntityTypeDuplexStream ||
                      ((channel.entityType == kEntityTypeOutboundChannel || channel.entityType == kEntityTypeInboundChannel) &&
                       DuplexStreams::Instance().IsMember(channel.sessionId));
  // Either half of a duplex stream, or the stream itself, leads to the same session; the direction
  // alone picks the half, whatever half the key named. No session has to be opened, so open plays
  // no part.
  if (duplex) {
    *key = {MakeEntityKey(channel.sessionId, isTalk ? kEntityTypeOutboundChannel : kEntityTypeInboundChannel),
            channel.channelIndex};
    return true;
  }
  if (isTalk) {
    const bool accepted = (channel.entityType >= 1 && channel.entityType <= 16) || channel.entityType == 18;
    // Refused without touching *error, so the caller must set it beforehand. Type 17 fails here,
    // while 18 passes.
    if (!accepted) return false;
    *key = {MakeEntityKey(channel.sessionId, static_cast<std::uint32_t>(channel.entityType)), channel.channelIndex};
    return true;
  }
  // A local channel to listen to also goes through the mesh; only open lets that call report a
  // reason.
  return open ? mesh.ToLocal(message, key, error) : mesh.FindLocal(message, key);
}

void SendKeyError(const std::shared_ptr<BrowserSocket>& socket, const std::string& type,
                  std::optional<std::uint32_t> keyId, const std::string& message) {
  if (!socket) return;
  nlohmann::json frame{{"type", type}, {"status", "error"}, {"error", message}};
  // Presence is tested, not value, so key 0 is still named in the frame.
  if (keyId) frame["keyId"] = *keyId;
  socket->send(frame.dump());
}

std::int32_t KeyListenLevelDb(double volume) {
  // NaN would pass through clamp and make the integer cast undefined, so any non-finite volume
  // counts as full. As an example, 0.75 gives 84 * log10(7.75) - 72 = 2.7, rounded to 3 dB.
  const double v = std::isfinite(volume) ? std::clamp(volume, 0.0, 1.0) : 1.0;
  return static_cast<std::int32_t>(std::round(84.0 * std::log10(1.0 + 9.0 * v) - 72.0));
}

float KeyMeterLevel(float db) {
  // Written as a negated comparison so that NaN also reads as 0. A level of -20 dB gives 52 / 72 =
  // 0.722, shown as 0.72.
  if (!(db > -72.0f)) return 0.0f;
  const float level = std::clamp((db + 72.0f) / 72.0f, 0.0f, 1.0f);
  return std::round(level * 100.0f) / 100.0f;
}
