#include "config/StreamValidation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#include "config/IpAddr.h"
#include "config/Ipv4Addr.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/RemoteAddressConfig.h"
#include "config/ServiceUtils.h"
#include "config/SrtSettingsConfig.h"
#include "common/TransportProtocol.h"
#include "common/AudioPayloadFormat.h"

namespace {

constexpr std::int32_t kMediaTransportAvb = 1;
constexpr std::uint32_t kRtpHeaderBytes = 12;
constexpr std::uint32_t kAvbHeaderBytes = 24;

std::string Fixed6(double value) { return std::to_string(value); }

std::uint32_t BytesPerSample(std::uint64_t audio_format) {
  switch (audio_format) {
    case 1: case kPayloadG711Ulaw: case kPayloadG711Alaw: return 1;
    case kPayloadL16: return 2;
    case kPayloadL24: return 3;
    case 8: case 16: return 4;
    case 32: return 8;
    default: return 0;  // compressed formats have no fixed size
  }
}

// The most bytes one packet's payload takes: PCM its samples, WavPack its
// worst-case block, Opus the least its encoder writes (2 bytes a channel, less
// one): the stream holds each Opus packet to the room its legs leave
// (OpusPacketRoom), so only a room below that minimum fails.
std::int64_t WorstPayloadBytes(std::uint64_t audio_format, std::int64_t channels, std::int64_t frames) {
  if (channels < 1 || frames < 1) return 0;
  if (audio_format == kPayloadWavPack)
    return static_cast<std::int64_t>(
        WavPackBlockBytes(static_cast<std::uint64_t>(frames), static_cast<std::uint64_t>(channels)));
  if (audio_format == kPayloadOpus) return 2 * channels - 1;
  return channels * frames * BytesPerSample(audio_format);
}

}  // namespace

bool IsMulticastText(const std::string& text) {
  if (const auto v4 = orvex::Ipv4Addr::parse(text)) {
    const std::uint32_t first = v4->value() >> 24;
    return first >= 224 && first <= 239;
  }
  std::array<std::uint8_t, 16> bytes{};
  if (!ParseIpv6Literal(text, bytes)) return false;
  if (bytes[0] == 0xFF) return true;
  // ::ffff:a.b.c.d carries an IPv4 address.
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF && bytes[12] >= 224 && bytes[12] <= 239;
}

double PacketTimeDurationMilliseconds(std::int32_t packet_time, std::uint32_t custom_us) {
  switch (packet_time) {
    case kPacketTime125us: return 0.125;
    case kPacketTime250us: return 0.25;
    case kPacketTime4ms: return 4;
    case kPacketTime10ms: return 10;
    case kPacketTime20ms: return 20;
    case kPacketTimeCustom: return custom_us / 1000.0;
    default: return 1;
  }
}

bool PacketFramesFit(std::uint32_t sample_rate, std::int32_t packet_time, std::uint32_t custom_us) {
  const std::uint32_t frames = PacketTimeFrames(sample_rate, packet_time, custom_us);
  return frames >= 1 && frames <= MaxPacketFrames(sample_rate);
}

std::string StreamFormatError(std::uint32_t sample_rate, std::int64_t channels, std::int32_t packet_time,
                              std::uint32_t custom_us) {
  std::ostringstream out;
  if (sample_rate < 8000 || sample_rate > 384000) {
    out << "sample rate " << sample_rate << " Hz is outside 8000-384000";
  } else if (channels < 0 || channels > kMaxStreamChannels) {
    out << channels << " channels is outside 0-" << kMaxStreamChannels;
  } else {
    if (!PacketFramesFit(sample_rate, packet_time, custom_us))
      out << "packet time gives " << PacketTimeFrames(sample_rate, packet_time, custom_us) << " frames per packet at " << sample_rate << " Hz";
  }
  return out.str();
}

std::string OutboundChannelsInAllError(std::int64_t channels) {
  if (channels <= kMaxOutboundChannelsInAll) return {};
  return std::to_string(channels) + " channels in all, over the " + std::to_string(kMaxOutboundChannelsInAll) +
         " that the outbound streams carry together";
}

std::string SentPacketTimeError(std::int32_t packet_time, std::uint32_t custom_us) {
  if (packet_time != kPacketTimeCustom || custom_us >= kShortestSentPacketTimeUs) return {};
  return "a custom packet time of " + std::to_string(custom_us) + " us is shorter than " +
         std::to_string(kShortestSentPacketTimeUs) + " us, the shortest packet time a stream sends";
}

std::string MulticastGroupsError(const std::vector<RemoteAddressConfig>& endpoints) {
  std::size_t groups = 0;
  for (const RemoteAddressConfig& endpoint : endpoints) {
    const auto address = orvex::IpAddr::parse(endpoint.ip_address);
    if (address && address->isMulticast()) ++groups;
  }
  if (groups <= kMaxStreamMulticastGroups) return {};
  return std::to_string(groups) + " multicast destinations, over the limit of " +
         std::to_string(kMaxStreamMulticastGroups) + " for one stream";
}

std::string RepeatedEndpointError(const std::vector<RemoteAddressConfig>& endpoints) {
  for (std::size_t later = 1; later < endpoints.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      if (!endpoints[earlier].SameEndpoint(endpoints[later])) continue;
      return "destinations " + std::to_string(earlier + 1) + " and " + std::to_string(later + 1) + " are one endpoint (" +
             endpoints[later].ip_address + ":" + std::to_string(endpoints[later].port) +
             "): every packet would reach it twice, and its status could not be told apart";
    }
  }
  return {};
}

std::string OpusPacketTimeError(std::uint64_t audio_format, std::int32_t packet_time, std::uint32_t custom_us) {
  if (audio_format != kPayloadOpus) return {};
  const double duration = PacketTimeDurationMilliseconds(packet_time, custom_us);
  if (duration == 10 || duration == 20 || duration == 40 || duration == 60) return {};
  return "Opus packet time must be 10, 20, 40 or 60 ms, not " + Fixed6(duration) + " ms";
}

std::string OpusFormatError(std::uint64_t audio_format, std::uint32_t sample_rate, std::int64_t channels) {
  if (audio_format != kPayloadOpus) return {};
  if (!IsOpusRate(sample_rate))
    return "Opus needs a sample rate of 8000, 12000, 16000, 24000 or 48000 Hz, not " + std::to_string(sample_rate) +
           " Hz";
  if (channels > kMaxOpusChannels)
    return "Opus carries at most " + std::to_string(kMaxOpusChannels) + " channels, not " + std::to_string(channels);
  return {};
}

std::string WavPackPacketError(std::uint64_t audio_format, std::int64_t channels, std::uint32_t sample_rate,
                               std::int32_t packet_time, std::uint32_t custom_us) {
  if (audio_format != kPayloadWavPack) return {};
  const std::int64_t frames = PacketTimeFrames(sample_rate, packet_time, custom_us);
  // Counts and packet times out of range are told by their own checks.
  if (channels < 1 || frames < 1) return {};
  if (frames < kWavPackShortestBlockFrames) {
    std::ostringstream out;
    out << "a WavPack packet needs at least " << kWavPackShortestBlockFrames << " frames, and this packet time gives "
        << frames << " at " << sample_rate << " Hz; use a longer packet time";
    return out.str();
  }
  const std::int64_t bytes = static_cast<std::int64_t>(
      WavPackBlockBytes(static_cast<std::uint64_t>(frames), static_cast<std::uint64_t>(channels)) + kRtpHeaderBytes);
  if (bytes <= kMaxDatagramBytes) return {};
  std::ostringstream out;
  out << "a WavPack packet of " << channels << " channels and " << frames << " frames could reach " << bytes
      << " bytes, over one " << kMaxDatagramBytes << " byte packet; use fewer channels or a shorter packet time";
  return out.str();
}

std::string EncryptionError(std::int32_t method, const std::vector<RemoteAddressConfig>& endpoints) {
  switch (method) {
    case 0:
      return {};
    case 1:
      if (endpoints.size() != 1) return "ENCRYPTION_MLKEM needs exactly one destination";
      if (IsMulticastText(endpoints.front().ip_address))
        return "ENCRYPTION_MLKEM needs a unicast destination, not multicast " + endpoints.front().ip_address;
      return {};
    case 2:
      for (const RemoteAddressConfig& e : endpoints) {
        if (e.transport_protocol != kTransportSrt || e.srt_settings.passphrase.empty())
          return "ENCRYPTION_SRT_AES needs every leg to be SRT with srt_settings.passphrase set (" + e.ip_address +
                 ":" + std::to_string(e.port) + " is not)";
      }
      return {};
    case 3:
      if (endpoints.size() != 1) return "ENCRYPTION_MLKEM_GROUP needs exactly one destination";
      return {};
    default:
      return "unknown encryption method " + std::to_string(method);
  }
}

std::string AvbStreamError(const RemoteAddressConfig& endpoint, std::uint64_t audio_format, std::uint32_t sample_rate,
                           std::int64_t channels, std::int32_t packet_time, std::uint32_t custom_us, bool encrypted,
                           bool receiving) {
  if (endpoint.media_transport != kMediaTransportAvb) return {};
  const orvex::avb::AvbSettingsConfig& avb = endpoint.avb_settings;
  if (std::string own = avb.validation_error(receiving); !own.empty()) return own;
  if (encrypted) return "AVB streams can't be encrypted";
  if (audio_format != kPayloadL16 && audio_format != kPayloadL24) return "AVB carries L16 or L24 audio only";
  const std::uint32_t interval = orvex::avb::ClassIntervalMicroseconds(avb.sr_class);
  const auto samples = orvex::avb::SamplesPerClassInterval(sample_rate, avb.sr_class);
  std::ostringstream out;
  // An AAF header names its rate by a code alone: a talker at another rate
  // would send frames with none that no listener reads, this engine's own
  // included, while both ends showed their stream running.
  if (std::string problem = orvex::avb::AafRateProblem(sample_rate); !problem.empty()) return problem;
  if (!samples) {
    out << "sample rate " << sample_rate << " is not a whole number of samples per " << interval
        << " us SR class interval";
    return out.str();
  }
  if (channels < 1 || channels > 1023) return "AVB streams carry 1-1023 channels";
  const std::int64_t bytes_per_sample = avb.container_bits != 0 ? avb.container_bits / 8 : BytesPerSample(audio_format);
  const std::int64_t frame = channels * *samples * bytes_per_sample + kAvbHeaderBytes;
  if (frame > kMaxDatagramBytes) {
    out << "an AVB frame of " << channels << " channels would be " << frame << " bytes, over the "
        << kMaxDatagramBytes << " byte Ethernet payload";
    return out.str();
  }
  const double duration = PacketTimeDurationMilliseconds(packet_time, custom_us);
  // A talker paces one frame per class interval: a packet of part of an
  // interval, or of intervals and a part, would be sent as a frame an
  // interval long each, falling behind until its queue is flushed.
  if (!receiving && std::llround(duration * 1000) % interval != 0)
    return "packet time " + Fixed6(duration) + " ms is not a whole number of " + std::to_string(interval) +
           " us SR class intervals, one AVB frame each";
  const std::uint32_t transit_us = avb.max_transit_time_us != 0
                                       ? avb.max_transit_time_us
                                       : orvex::avb::DefaultMaxTransitTimeMicroseconds(avb.sr_class);
  const double transit = transit_us / 1000.0;
  if (duration >= transit)
    return "packet time " + Fixed6(duration) + " ms must be shorter than the AVB max transit time of " +
           Fixed6(transit) + " ms";
  return {};
}

std::string DatagramSizeError(std::int32_t transport_protocol, std::uint64_t audio_format, std::int64_t channels,
                              std::uint32_t sample_rate, std::int32_t packet_time, std::uint32_t custom_us,
                              std::uint32_t extra_bytes) {
  // A TURN leg is UDP to and from the relay, and the relay's receiver takes
  // payloads of one datagram at most.
  const bool datagram = transport_protocol == kTransportUdp || transport_protocol == kTransportDtls ||
                        transport_protocol == kTransportTurn;
  if (!datagram && transport_protocol != kTransportTls && transport_protocol != kTransportTcp) return {};
  const std::int64_t total =
      kRtpHeaderBytes + WorstPayloadBytes(audio_format, channels, PacketTimeFrames(sample_rate, packet_time, custom_us)) +
      extra_bytes;
  const bool tls = transport_protocol == kTransportTls;
  const std::int64_t limit = datagram ? kMaxDatagramBytes : tls ? kMaxTlsRecordBytes : kMaxTcpFrameBytes;
  if (total <= limit) return {};
  std::ostringstream out;
  out << "packets of " << total << " bytes are over the " << limit
      << (datagram ? " byte UDP limit" : tls ? " byte TLS record limit" : " byte TCP frame limit")
      << "; use fewer channels or a shorter packet time";
  return out.str();
}

std::string MulticastTransportError(const RemoteAddressConfig& endpoint, bool receiving) {
  constexpr std::int32_t kTcpRoleListen = 2;
  const char* name = nullptr;
  switch (endpoint.transport_protocol) {
    case kTransportTcp: name = "a TCP"; break;
    case kTransportTls: name = "a TLS"; break;
    case kTransportDtls: name = "a DTLS"; break;
    case kTransportSrt: name = "an SRT"; break;
    // The relay forwards to and from one peer's address; it has no listen role.
    case kTransportTurn: name = "a TURN"; break;
    default: return {};
  }
  if (!receiving && endpoint.tcp_role == kTcpRoleListen && endpoint.transport_protocol != kTransportTurn) return {};
  if (!IsMulticastText(endpoint.ip_address)) return {};
  return std::string(name) + " stream connects two hosts and can't use the multicast address " +
         endpoint.ip_address + "; multicast needs UDP";
}

std::int64_t PacketSizeLimit(const RemoteAddressConfig& endpoint, bool receiving) {
  switch (endpoint.transport_protocol) {
    case kTransportUdp: case kTransportDtls: case kTransportTurn: return kMaxDatagramBytes;
    case kTransportTls: return kMaxTlsRecordBytes;
    case kTransportTcp: return kMaxTcpFrameBytes;
    case kTransportSrt: {
      if (!receiving) return endpoint.srt_settings.MaxPacketBytes();
      SrtSettingsConfig largest = endpoint.srt_settings;
      largest.payload_size = kSrtMaxPayloadBytes;
      return largest.MaxPacketBytes();
    }
    default: return 0;
  }
}

std::int64_t OpusPacketRoom(const std::vector<RemoteAddressConfig>& endpoints, std::int32_t method) {
  std::int64_t room = 0;
  for (const RemoteAddressConfig& endpoint : endpoints) {
    // An AVB leg carries PCM only (AvbStreamError).
    const std::int64_t limit = endpoint.media_transport == kMediaTransportAvb ? 0 : PacketSizeLimit(endpoint, false);
    if (limit == 0) continue;
    // At least 1, so that 0 still tells "no limit" (the packet-size checks
    // refuse a leg this tight before any stream is made for it).
    const std::int64_t own = std::max<std::int64_t>(limit - kRtpHeaderBytes - SealingOverhead(endpoint, method), 1);
    room = room == 0 ? own : std::min(room, own);
  }
  return room;
}

std::string PacketSizeError(const RemoteAddressConfig& endpoint, std::uint64_t audio_format, std::int64_t channels,
                            std::uint32_t sample_rate, std::int32_t packet_time, std::uint32_t custom_us,
                            std::uint32_t extra_bytes, bool receiving) {
  if (endpoint.transport_protocol != kTransportSrt)
    return DatagramSizeError(endpoint.transport_protocol, audio_format, channels, sample_rate, packet_time, custom_us,
                             extra_bytes);
  const std::int64_t most = PacketSizeLimit(endpoint, true);
  const std::int64_t limit = PacketSizeLimit(endpoint, receiving);
  const std::int64_t total =
      kRtpHeaderBytes +
      WorstPayloadBytes(audio_format, channels, PacketTimeFrames(sample_rate, packet_time, custom_us)) + extra_bytes;
  if (total <= limit) return {};
  std::ostringstream out;
  out << "packets of " << total << " bytes are over the " << limit
      << " byte SRT payload limit; use fewer channels or a shorter packet time";
  if (total <= most) out << ", or raise srt_settings.payload_size (max " << kSrtMaxPayloadBytes << ")";
  return out.str();
}

std::uint32_t SealingOverhead(const RemoteAddressConfig& endpoint, std::int32_t method) {
  return endpoint.security.method != 0 || method == 1 || method == 3 ? kSealingOverheadBytes : 0;
}
