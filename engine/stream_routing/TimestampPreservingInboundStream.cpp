/*
 * Turns the datagrams of one RTP source into per-channel runs of integer samples, each stored
 * under the RTP timestamp of its packet. The constructor fixes the packet layout and makes one
 * buffer per channel. ProcessPacket then opens a datagram if the source is secured, and
 * ProcessPlainPacket filters, parses and splits it. Readers fetch a channel's buffer through
 * GetChannelBuffer and share its ownership, so lock_ guards the buffer list and the split scratch
 * between them and the receive thread.
 */
#include "stream_routing/TimestampPreservingInboundStream.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "InboundTransport/SecureReceiveStream.h"
#include "stream_security/LegSecurity.h"
#include "audio/RtpPayload.h"
#include "common/RtcpOnRtpPort.h"
#include "logging/Log.h"
#include "net/TcpFramer.h"

// Codes 1 to 6 divide the rate and drop the fraction: at 48000 Hz they give 6, 12, 48, 192, 480
// and 960 frames, and code 3 at 44100 Hz gives 44.
std::uint32_t TimestampPreservingInboundStream::FramesPerPacket(std::uint64_t packet_time,
                                                                std::uint32_t custom_microseconds,
                                                                std::uint32_t sample_rate) {
  const double rate = sample_rate;
  // One millisecond stands for an unknown code, and for code 7 when no custom time is set.
  double frames = rate / 1000.0;
  switch (packet_time) {
    case 1: frames = rate / 8000.0; break;
    case 2: frames = rate / 4000.0; break;
    case 3: frames = rate / 1000.0; break;
    case 4: frames = rate / 250.0; break;
    case 5: frames = rate / 100.0; break;
    case 6: frames = rate / 50.0; break;
    case 7:
      // The product is taken in 64 bits so that it cannot wrap, and half a million is added to
      // round to the nearest frame: 333 microseconds at 48000 Hz is 15,984,000, which gives 16.
      if (custom_microseconds != 0)
        frames = static_cast<double>((static_cast<std::uint64_t>(custom_microseconds) * sample_rate + 500'000) /
                                     1'000'000);
      break;
    default: break;
  }
  auto result = static_cast<std::uint32_t>(frames);
  // A rate too low for the packet time falls back to one millisecond: 4000 Hz with code 1 is half
  // a frame, cut to 0, and becomes 4.
  if (result == 0) result = static_cast<std::uint32_t>(rate / 1000.0);
  return result;
}

// A failed security setup does not throw: the object is still built, with the reason in
// security_error, and ProcessPacket then drops whatever arrives.
TimestampPreservingInboundStream::TimestampPreservingInboundStream(const IncomingStreamConfig& config,
                                                                   std::uint32_t filter,
                                                                   std::optional<Ipv6Bytes> filter_ipv6)
    : stream_id(config.stream_id),
      source_address(config.source_address.ip_address),
      source_port(config.source_address.port),
      source_destination_interface(config.source_address.destination_interface_address),
      source_transport_protocol(static_cast<std::int32_t>(config.source_address.transport_protocol)),
      number_of_channels(static_cast<std::uint8_t>(config.number_of_channels)),
      sample_rate(config.sample_rate),
      audio_format(config.audio_format),
      packet_time(config.packet_time),
      packet_time_custom_microseconds(config.packet_time_custom_microseconds),
      stream_name(config.stream_name),
      channel_labels(config.channel_labels),
      source_security(config.source_address.security),
      source_sender_ip(config.source_address.multicast_sender_ip),
      sender_filter(filter),
      sender_filter_ipv6(filter_ipv6) {
  if (config.source_address.security.method != 0) {
    const std::string description = "stream routing input " + std::to_string(stream_id) + " from " +
                                    config.source_address.ip_address + ":" + std::to_string(source_port);
    security = LegSecurity::Create(config.source_address, LegSecurity::Direction::Inbound, description,
                                   &security_error, 0);
    // The text must not stay empty here: with security null and no error, ProcessPacket would
    // treat the stream as an unsecured one.
    if (!security && security_error.empty()) security_error = "the stream security could not be set up";
  }
  // Settled before the sample width and the channel buffers below, which both depend on the
  // format.
  if (audio_format != 2 && audio_format != 4) {
    LOG(ERROR) << "Unsupported audio format for timestamp-preserving stream: " << audio_format
               << ". Only L16 and L24 are supported.";
    audio_format = 4;
  }
  frames_per_packet = FramesPerPacket(packet_time, packet_time_custom_microseconds, sample_rate);
  bytes_per_sample = audio_format == 2 ? 2 : 3;
  for (std::uint32_t c = 0; c < number_of_channels; ++c)
    channel_buffers_.push_back(std::make_shared<TimestampPreservingChannelBuffer>(sample_rate, audio_format));
  channel_scratch_.resize(kMaxDatagramBytes);
  LOG(INFO) << "Created TimestampPreservingInboundStream: " << stream_name << " (ID: " << stream_id << ", "
            << source_address << ":" << source_port << ", " << static_cast<unsigned>(number_of_channels)
            << " channels, " << sample_rate << " Hz)";
}

TimestampPreservingInboundStream::~TimestampPreservingInboundStream() {
  std::lock_guard hold(lock_);
  channel_buffers_.clear();
}

void TimestampPreservingInboundStream::ProcessPacket(const std::uint8_t* data, std::uint32_t length) {
  if (!security_error.empty()) return;
  if (security) {
    // The packet is opened in a copy because the caller's bytes are const. The array is shared by
    // the streams this thread serves, so its content holds only until ProcessPlainPacket returns.
    thread_local std::array<std::uint8_t, kMaxDatagramBytes> scratch;
    if (length > scratch.size()) return;
    std::copy(data, data + length, scratch.begin());
    const std::uint32_t plain = SecureReceiveStream::OpenPacket(*security, scratch.data(), length);
    if (plain == 0) return;
    ProcessPlainPacket(scratch.data(), plain);
    return;
  }
  ProcessPlainPacket(data, length);
}

void TimestampPreservingInboundStream::ProcessPlainPacket(const std::uint8_t* data, std::uint32_t length) {
  std::size_t body = 0;
  if (TcpFramer::IsSourceClockIdentityDatagram(data, length, body)) return;
  if (length < orvex::rtp::kRtpHeaderBytes) {
    LOG_EVERY_N_SEC(WARNING, 10) << "Packet too short: " << length << " bytes";
    return;
  }
  // RTCP a sender puts on its RTP port is never audio: read as RTP, a
  // report's SSRC is a timestamp (its pieces took the read position there,
  // and the audio queued behind them was dropped as stale).
  if (orvex::IsRtcpOnRtpPort(data, length)) return;
  // CSRCs, a header extension and padding are taken off; other RTP versions
  // are not audio of this stream.
  const auto header = orvex::rtp::ParseHeader(data, length);
  if (!header) {
    LOG_EVERY_N_SEC(WARNING, 10) << "TimestampPreservingInboundStream " << stream_id
                                 << ": a datagram that is not an RTP version 2 packet was dropped";
    return;
  }
  const std::uint8_t* payload = data + header->payload.offset;
  const std::size_t payload_length = header->payload.length;
  const std::size_t frame_bytes = static_cast<std::size_t>(number_of_channels) * bytes_per_sample;
  const std::size_t expected = static_cast<std::size_t>(frames_per_packet) * frame_bytes;
  // A mismatch is logged but not refused. Bytes beyond the expected size are ignored, and a short
  // payload yields its whole frames: with 2 channels of L24 and 48 frames, 288 bytes are expected,
  // and 200 bytes give 33 frames with 2 bytes left over.
  if (payload_length != expected)
    LOG_EVERY_N_SEC(WARNING, 10) << "Audio data size mismatch. Expected: " << expected
                                 << ", Got: " << payload_length;
  // With no channels the division below would be by zero.
  if (frame_bytes == 0) return;
  std::uint32_t frames = frames_per_packet;
  if (payload_length < expected) frames = static_cast<std::uint32_t>(payload_length / frame_bytes);
  if (frames == 0) return;
  // The manager's receive thread already holds the manager's own lock when it gets here, so code
  // holding this one must not call back into the manager.
  std::lock_guard hold(lock_);
  const std::size_t channels = std::min<std::size_t>(number_of_channels, channel_buffers_.size());
  const std::size_t channel_bytes = static_cast<std::size_t>(frames) * bytes_per_sample;
  // Payloads within kMaxDatagramBytes always fit; this stops a longer one passed in directly from
  // overrunning the scratch.
  if (channel_bytes > channel_scratch_.size()) return;
  for (std::size_t c = 0; c < channels; ++c) {
    // Gathers one channel from the interleaved frames: for stereo L24, frame 2 of channel 1 is
    // read at byte (2 * 2 + 1) * 3 = 15 and written at byte 6.
    for (std::uint32_t i = 0; i < frames; ++i)
      std::copy_n(payload + (static_cast<std::size_t>(i) * number_of_channels + c) * bytes_per_sample,
                  bytes_per_sample, channel_scratch_.data() + static_cast<std::size_t>(i) * bytes_per_sample);
    channel_buffers_[c]->AddAudioData(channel_scratch_.data(), static_cast<std::uint32_t>(channel_bytes),
                                      header->timestamp);
  }
}

// Without a filter for the sender's family the answer is false, so an input open to every sender
// has to be recognised by TakesEverySender instead. Both IPv4 values are in network byte order and
// compare directly; ports are not looked at.
bool TimestampPreservingInboundStream::IsItsSender(const sockaddr_storage& sender) const {
  if (sender.ss_family == AF_INET)
    return sender_filter != 0 && reinterpret_cast<const sockaddr_in&>(sender).sin_addr.s_addr == sender_filter;
  if (sender.ss_family == AF_INET6)
    return sender_filter_ipv6 &&
           std::memcmp(&reinterpret_cast<const sockaddr_in6&>(sender).sin6_addr, sender_filter_ipv6->data(), 16) == 0;
  return false;
}

std::shared_ptr<TimestampPreservingChannelBuffer> TimestampPreservingInboundStream::GetChannelBuffer(
    std::uint32_t channel) {
  std::lock_guard hold(lock_);
  if (channel >= channel_buffers_.size()) return nullptr;
  return channel_buffers_[channel];
}

// The buffers stay in the list, and holding the lock keeps a packet from being split while they
// are retired.
void TimestampPreservingInboundStream::RetireChannelBuffers() {
  std::lock_guard hold(lock_);
  for (const auto& buffer : channel_buffers_)
    if (buffer) buffer->Retire();
}

// Reads bytes 4 to 7, the RTP timestamp, without checking that the data is RTP. Null or short data
// gives 0, which is also a valid timestamp, so the result alone does not show a failure.
std::uint32_t TimestampPreservingInboundStream::ExtractMediaClockFromPacket(const std::uint8_t* data,
                                                                           std::uint32_t length) {
  if (data == nullptr || length < 12) return 0;
  return orvex::rtp::ReadBe32(data + 4);
}
