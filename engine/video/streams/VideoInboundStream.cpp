/*
 * Runs received datagrams through the depacketizer and publishes each finished picture to the
 * channel. ProcessPacket fills size and rate gaps from the configured format before handing a
 * picture on. FillStatus merges the depacketizer's counters with the channel's statistics.
 */
#include "video/streams/VideoInboundStream.h"

#include "config/HostResolver.h"
#include "video/streams/VideoProto.h"

namespace orvex::video {

// format_ is declared before depacketizer_, so it is already converted when the depacketizer is
// built from it.
VideoInboundStream::VideoInboundStream(const audio_worker::VideoInboundStream& config,
                                       std::shared_ptr<VideoChannel> channel)
    : config_(config),
      channel_(std::move(channel)),
      source_(config.source_address()),
      format_(FromProto(config.format())),
      depacketizer_(FromProto(config.codec()), format_) {}

void VideoInboundStream::ProcessPacket(std::uint8_t* bytes, std::uint32_t length) {
  std::lock_guard delivery(delivery_mutex_);
  bool completed = false;
  {
    std::lock_guard hold(mutex_);
    completed = depacketizer_.Push(bytes, length, picture_);
  }
  // A packet that came late can complete the pictures that waited for it.
  while (completed) {
    // One missing dimension replaces both, so a picture never mixes two sizes: 1920x0 with
    // 1280x720 configured becomes 1280x720.
    if (picture_.format.width == 0 || picture_.format.height == 0) {
      picture_.format.width = format_.width;
      picture_.format.height = format_.height;
    }
    if (picture_.format.fps_num == 0) {
      picture_.format.fps_num = format_.fps_num;
      picture_.format.fps_den = format_.fps_den;
    }
    // Published without mutex_; delivery_mutex_ still keeps other threads off picture_.
    if (channel_) channel_->PublishEncoded(picture_);
    std::lock_guard hold(mutex_);
    // Runs only after the publish, because it reuses picture_.
    completed = depacketizer_.Next(picture_);
  }
}

std::uint32_t VideoInboundStream::GetMulticastSenderFilter() const {
  std::uint32_t filter = 0;
  return source_.get_multicast_sender_filter(&filter) ? filter : 0;
}

std::string VideoInboundStream::GetMulticastSenderAddress() const {
  // No named sender means no lookup at all.
  if (source_.multicast_sender_ip.empty()) return {};
  const auto address = orvex::ResolveWithinLimit(source_.multicast_sender_ip);
  return address ? address->toString() : std::string();
}

void VideoInboundStream::FillStatus(audio_worker::VideoStreamLiveStatus* status) const {
  {
    std::lock_guard hold(mutex_);
    status->set_packets(depacketizer_.packets_received());
    status->set_packets_lost(depacketizer_.packets_lost());
    status->set_pictures(depacketizer_.pictures_completed());
    status->set_pictures_dropped(depacketizer_.pictures_dropped());
  }
  if (!channel_) return;
  const VideoChannelStats stats = channel_->stats();
  // Adds to the value set above: 3 dropped by the depacketizer and 2 by the channel report 5.
  status->set_pictures_dropped(status->pictures_dropped() + stats.pictures_dropped);
  status->set_pictures_transcoded(stats.pictures_transcoded);
  status->set_decoder(stats.decoder);
  status->set_last_error(stats.last_error);
  if (stats.HasReceivedFormat()) ToProto(stats.received_format, status->mutable_received_format());
  status->set_last_picture_unix_ms(stats.last_picture_unix_ms);
}

}  // namespace orvex::video
