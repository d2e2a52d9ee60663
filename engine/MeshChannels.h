#pragma once

// Channels of other cores of the mesh. An AudioChannel message names another
// core's channel when its core_id is neither 0 nor this core's id. Until the
// mesh router exists this core's id is 0 (no mesh) unless set, and no other
// core's channel can be mapped onto a local session; services that do not
// route such channels refuse requests that name one.

#include <atomic>
#include <cstdint>
#include <string>

#include "AudioChannelKey.h"

namespace google::protobuf {
class Message;
}

namespace audio_worker {
class AudioChannel;
}

class MeshChannels {
 public:
  static MeshChannels& Instance();

  // This core's id in the mesh; 0 without a mesh.
  std::int32_t Self() const { return self_.load(std::memory_order_acquire); }
  void SetSelf(std::int32_t core_id) { self_.store(core_id, std::memory_order_release); }

  bool IsRemote(const audio_worker::AudioChannel& channel) const;
  // The engine key of a channel: a local one at once (its entity type through
  // the entity table); another core's only through a mesh route, which needs
  // the mesh: false with the reason until it runs.
  bool ToLocal(const audio_worker::AudioChannel& channel, AudioChannelKey* key, std::string* error) const;
  // As ToLocal, but never opens a route.
  bool FindLocal(const audio_worker::AudioChannel& channel, AudioChannelKey* key) const;
  // A local session carrying another core's channel shown as that channel;
  // without a mesh no session does, and the channel is left as it is.
  void ToMesh(audio_worker::AudioChannel* channel) const;
  // True when any AudioChannel anywhere in the message (nested and repeated
  // fields included) names another core.
  bool ContainsRemote(const google::protobuf::Message& message) const;

 private:
  std::atomic<std::int32_t> self_{0};
};
