#pragma once

// One incoming stream of the timestamp-preserving routing matrix: its RTP
// packets (opened first when the source asks for stream security) are split
// into channels whose integer samples go, with the packet's RTP timestamp, to
// each channel's buffer. Runs on the receive thread of its port.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stream_routing/TimestampPreservingChannelBuffer.h"
#include "config/IncomingStreamConfig.h"

class LegSecurity;

class TimestampPreservingInboundStream {
 public:
  // The largest datagram the receive threads hand over.
  static constexpr std::size_t kMaxDatagramBytes = 1500;

  using Ipv6Bytes = std::array<std::uint8_t, 16>;

  // `filter` is the configured sender's IPv4 address in network byte
  // order (0 for every sender), `filter_ipv6` its IPv6 address (none for
  // every sender), looked up by the caller before any lock the receive
  // threads take.
  TimestampPreservingInboundStream(const IncomingStreamConfig& config, std::uint32_t filter,
                                   std::optional<Ipv6Bytes> filter_ipv6 = std::nullopt);
  ~TimestampPreservingInboundStream();
  TimestampPreservingInboundStream(const TimestampPreservingInboundStream&) = delete;
  TimestampPreservingInboundStream& operator=(const TimestampPreservingInboundStream&) = delete;

  void ProcessPacket(const std::uint8_t* data, std::uint32_t length);
  void ProcessPlainPacket(const std::uint8_t* data, std::uint32_t length);
  std::shared_ptr<TimestampPreservingChannelBuffer> GetChannelBuffer(std::uint32_t channel);
  // Retires every channel buffer (TimestampPreservingChannelBuffer::Retire).
  void RetireChannelBuffers();
  static std::uint32_t ExtractMediaClockFromPacket(const std::uint8_t* data, std::uint32_t length);
  // Samples per channel in one packet of this packet time code and rate.
  static std::uint32_t FramesPerPacket(std::uint64_t packet_time, std::uint32_t custom_microseconds,
                                       std::uint32_t sample_rate);

  std::uint32_t stream_id = 0;
  std::string source_address;
  std::int32_t source_port = 0;
  std::string source_destination_interface;
  std::int32_t source_transport_protocol = 0;
  std::uint8_t number_of_channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t audio_format = 4;
  std::uint64_t packet_time = 0;
  std::uint32_t packet_time_custom_microseconds = 0;
  std::string stream_name;
  std::vector<std::string> channel_labels;
  std::uint8_t bytes_per_sample = 3;
  std::uint32_t frames_per_packet = 0;
  // The source's encryption settings as configured: what the stream is
  // listed, saved and restored with (`security` is what they set up).
  StreamSecurityConfig source_security;
  // The only sender taken (source-specific multicast), as configured, and
  // its IPv4 address in network byte order; 0 takes every sender.
  std::string source_sender_ip;
  std::uint32_t sender_filter = 0;
  std::optional<Ipv6Bytes> sender_filter_ipv6;
  // No sender named: the input takes what every sender sends.
  bool TakesEverySender() const { return sender_filter == 0 && !sender_filter_ipv6; }
  // The sender of a datagram is the one this input names.
  bool IsItsSender(const sockaddr_storage& sender) const;
  std::shared_ptr<LegSecurity> security;
  std::string security_error;

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<TimestampPreservingChannelBuffer>> channel_buffers_;
  // One channel's samples of the packet being split; sized for the largest
  // packet a datagram holds, so the receive path never allocates.
  std::vector<std::uint8_t> channel_scratch_;
};
