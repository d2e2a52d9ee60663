#pragma once

// One received video RTP stream: every datagram of its key goes through the
// depacketizer, and each completed picture is published into the stream's
// video channel, where senders, recorders and browser panels take it. It has
// no thread of its own: the receiving transport's threads call it. Packets
// of any payload type and SSRC are accepted; on a multicast group only from
// the sender its source's multicast_sender_ip names, when it names one.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "InboundTransport/IReceiveStream.h"
#include "config/RemoteAddressConfig.h"
#include "video/core/EncodedPicture.h"
#include "video/core/VideoChannel.h"
#include "video/core/VideoDepacketizer.h"
#include "video_stream.pb.h"

namespace orvex::video {

class VideoInboundStream : public IReceiveStream {
 public:
  VideoInboundStream(const audio_worker::VideoInboundStream& config, std::shared_ptr<VideoChannel> channel);

  // One datagram, on a receiving thread of the transport; deliveries on
  // several threads at once are taken one at a time.
  void ProcessPacket(std::uint8_t* bytes, std::uint32_t length) override;
  // The one sender a multicast source takes packets from (IPv4 as an in_addr
  // value, IPv6 as text), from multicast_sender_ip; none when it names none.
  // May look a host name up: the port registry asks before it locks.
  std::uint32_t GetMulticastSenderFilter() const override;
  std::string GetMulticastSenderAddress() const override;
  // The depacketizer's counters and the channel's statistics.
  void FillStatus(audio_worker::VideoStreamLiveStatus* status) const;

  const audio_worker::VideoInboundStream& config() const { return config_; }
  const std::shared_ptr<VideoChannel>& channel() const { return channel_; }

 private:
  const audio_worker::VideoInboundStream config_;
  const std::shared_ptr<VideoChannel> channel_;
  const RemoteAddressConfig source_;
  const Format format_;  // the configured format, for pictures that carry none
  // Held by a delivery from the packet to the picture handed on: a port may
  // deliver on several threads at once (a TCP, TLS or SRT listening port
  // serves each connection on a thread of its own), and picture_ is one.
  // Status readers take only mutex_, so a picture being handed on never holds
  // them up.
  std::mutex delivery_mutex_;
  mutable std::mutex mutex_;  // guards the depacketizer
  VideoDepacketizer depacketizer_;
  // The picture being completed and handed on, under delivery_mutex_; the
  // depacketizer recycles its buffer.
  EncodedPicture picture_;
};

}  // namespace orvex::video
