#pragma once

// The process-wide names of video channels, so that a sender configured
// with a source name finds the source's channel whichever starts first.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "video/core/VideoChannel.h"

namespace orvex::video {

// Channel names of the engine's video sources.
std::string InboundChannelName(std::uint32_t id);     // RTP video receivers
std::string FileChannelName(std::uint32_t id);        // video file players
std::string WebcamChannelName(std::uint32_t id);      // cameras
std::string WebRtcChannelName(std::uint32_t id);      // browser panels publishing their camera
std::string ForwardingChannelName(std::uint32_t id);  // video packet-forwarding streams

class VideoChannelRegistry {
 public:
  static VideoChannelRegistry& Instance();

  // The channel of that name, created (with its thread) when there is none.
  std::shared_ptr<VideoChannel> Acquire(const std::string& name);
  // The channel or null; never creates.
  std::shared_ptr<VideoChannel> Find(const std::string& name) const;
  // Forgets the name; the channel lives on for its other holders, and a
  // later Acquire makes a new one.
  void Release(const std::string& name);
  // Takes the name out of the registry as Release does (Find answers null:
  // its source has gone), but while other holders keep the channel a later
  // Acquire of the name hands back that same channel, so that subscribers
  // of a source removed and added again under its id go on receiving. The
  // channel is told its source ended (VideoChannel::EndSource).
  void Retire(const std::string& name);
  // Forgets the name when nothing but the registry holds its channel (the
  // source gone and nobody watching): the channel ends with its thread. A
  // channel still held keeps its name, so those watching a source that is
  // reloaded stay attached and the source publishes into it again.
  void ReleaseIfUnused(const std::string& name);
  // What a source calls when it stops: the channel, kept by those watching,
  // is told its source ended (VideoChannel::EndSource), then released as
  // ReleaseIfUnused does.
  void EndSource(const std::string& name);
  // The channel of that name for a subscriber of the source (an outbound
  // stream, a recording): the source's when it runs or its retired channel
  // still lives, else a new one that only its holders keep. The name stays out
  // of the registry (Find answers null: the source is not running) until a
  // source Acquires it and publishes into that same channel; a channel whose
  // source never came ends with its last subscriber.
  std::shared_ptr<VideoChannel> Watch(const std::string& name);
  // Counts the names added and removed, so that a watcher sees the set change.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<VideoChannel>> channels_;
  // Channels no source holds (retired, or watched before their source
  // started): kept by their holders only; expired links pruned on each
  // Retire and Watch.
  std::map<std::string, std::weak_ptr<VideoChannel>> retired_;
};

}  // namespace orvex::video
