#include "video/core/VideoChannelRegistry.h"

#include "video/core/CodecRegistry.h"

namespace orvex::video {

std::string InboundChannelName(std::uint32_t id) { return "inbound/" + std::to_string(id); }
std::string FileChannelName(std::uint32_t id) { return "file/" + std::to_string(id); }
std::string WebcamChannelName(std::uint32_t id) { return "webcam/" + std::to_string(id); }
std::string WebRtcChannelName(std::uint32_t id) { return "webrtc/" + std::to_string(id); }
std::string ForwardingChannelName(std::uint32_t id) { return "forwarding/" + std::to_string(id); }

VideoChannelRegistry& VideoChannelRegistry::Instance() {
  // The channels' threads make their decoders and encoders through the codec
  // registry until they are joined, at the latest when this registry goes at
  // the program's exit. Made first, the codec registry goes after it: a
  // channel still transcoding at exit never reaches one already destroyed.
  CodecRegistry::Instance();
  static VideoChannelRegistry registry;
  return registry;
}

std::shared_ptr<VideoChannel> VideoChannelRegistry::Acquire(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto& slot = channels_[name];
  if (!slot) {
    if (const auto retired = retired_.find(name); retired != retired_.end()) {
      slot = retired->second.lock();
      retired_.erase(retired);
    }
    if (!slot) slot = std::make_shared<VideoChannel>(name);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  return slot;
}

std::shared_ptr<VideoChannel> VideoChannelRegistry::Find(const std::string& name) const {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto it = channels_.find(name);
  return it == channels_.end() ? nullptr : it->second;
}

void VideoChannelRegistry::Release(const std::string& name) {
  std::shared_ptr<VideoChannel> released;  // dropped after the lock, so a channel's thread is never joined under it
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = channels_.find(name);
    if (it == channels_.end()) return;
    released = std::move(it->second);
    channels_.erase(it);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void VideoChannelRegistry::ReleaseIfUnused(const std::string& name) {
  std::shared_ptr<VideoChannel> released;  // dropped after the lock, so a channel's thread is never joined under it
  {
    std::lock_guard<std::mutex> hold(mutex_);
    const auto it = channels_.find(name);
    if (it == channels_.end() || it->second.use_count() > 1) return;
    released = std::move(it->second);
    channels_.erase(it);
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void VideoChannelRegistry::EndSource(const std::string& name) {
  if (const auto channel = Find(name)) channel->EndSource();
  ReleaseIfUnused(name);
}

void VideoChannelRegistry::Retire(const std::string& name) {
  std::shared_ptr<VideoChannel> retired;  // dropped after the lock, so a channel's thread is never joined under it
  {
    std::lock_guard<std::mutex> hold(mutex_);
    std::erase_if(retired_, [](const auto& entry) { return entry.second.expired(); });
    const auto it = channels_.find(name);
    if (it == channels_.end()) return;
    retired = std::move(it->second);
    channels_.erase(it);
    retired_[name] = retired;
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  retired->EndSource();
}

std::shared_ptr<VideoChannel> VideoChannelRegistry::Watch(const std::string& name) {
  std::shared_ptr<VideoChannel> channel;
  std::lock_guard<std::mutex> hold(mutex_);
  if (const auto it = channels_.find(name); it != channels_.end() && it->second) return it->second;
  std::erase_if(retired_, [](const auto& entry) { return entry.second.expired(); });
  if (const auto it = retired_.find(name); it != retired_.end()) channel = it->second.lock();
  if (!channel) {
    channel = std::make_shared<VideoChannel>(name);
    retired_[name] = channel;
  }
  return channel;
}

}  // namespace orvex::video
