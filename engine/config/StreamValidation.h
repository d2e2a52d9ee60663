#pragma once

// The building blocks of every stream definition check. Each returns the text
// of the first problem found, or an empty text when the definition is fine;
// texts are whole phrases without a final full stop, the caller adds a prefix.
// Pure functions: nothing is logged, resolved or probed here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class RemoteAddressConfig;

// Frames per packet at most 60 ms, UDP and DTLS datagrams at most 1500 bytes.
// 60 ms is Opus's longest packet, which the outbound streams send; a custom
// packet time is held to it as the fixed ones are, so that the inbound streams
// take what the outbound ones send (it was once 480 frames, 10 ms at 48 kHz).
inline constexpr std::uint32_t kMaxPacketMilliseconds = 60;
// The most frames one packet holds at the rate: 2880 at 48 kHz, 2646 at 44.1 kHz.
constexpr std::uint32_t MaxPacketFrames(std::uint32_t sample_rate) {
  return static_cast<std::uint32_t>(std::uint64_t{sample_rate} * kMaxPacketMilliseconds / 1000);
}
inline constexpr std::uint32_t kMaxDatagramBytes = 1500;
// A TLS stream carries each packet as the payload of one TLS record, at most
// this long: a longer packet would reach the receiver cut into pieces.
inline constexpr std::uint32_t kMaxTlsRecordBytes = 16384;
// A TCP stream carries each packet as the payload of one frame, at most this
// long: the receiver takes a longer length for garbage and never finds the
// packet (TcpFramer's kMaxPayloadLength).
inline constexpr std::uint32_t kMaxTcpFrameBytes = 131072;
// What sealing a packet adds to it.
inline constexpr std::uint32_t kSealingOverheadBytes = 28;
// The most channels one stream carries.
inline constexpr std::int64_t kMaxStreamChannels = 256;
// The most channels the engine's outbound streams carry together.
inline constexpr std::int64_t kMaxOutboundChannelsInAll = 256;
// Outbound streams of this many channels together cannot all run: the one
// judgment of the bound, for a stream started beside the running ones and
// for a configuration's streams together before any of them is made.
std::string OutboundChannelsInAllError(std::int64_t channels);
// The most multicast groups one stream is sent to. Each is announced (one
// description of about 300 bytes, sent every second and listed to clients),
// so a stream's announcements stay a few KiB; a plant sends a stream to one
// group, or two for redundant networks.
inline constexpr std::size_t kMaxStreamMulticastGroups = 16;

// The duration of one packet in ms: 0.125, 0.25, 1, 4, 10, 20, custom µs / 1000;
// 1 for an unknown code.
double PacketTimeDurationMilliseconds(std::int32_t packet_time, std::uint32_t custom_us);

// The packet time gives 1 frame to MaxPacketFrames at the rate: the one
// judgment of every packet time, fixed or custom, whichever service or stored
// record it comes by (StreamFormatError, stream routing, retimed forwarding).
bool PacketFramesFit(std::uint32_t sample_rate, std::int32_t packet_time, std::uint32_t custom_us);

// Sample rate 8000-384000 Hz, 0-256 channels, 1 frame to 60 ms per packet.
std::string StreamFormatError(std::uint32_t sample_rate, std::int64_t channels, std::int32_t packet_time,
                              std::uint32_t custom_us);
// A stream this engine sends: a custom packet time no shorter than the
// shortest fixed one, 125 µs. Shorter, every packet is sent on its own
// period: 3 µs at 384 kHz was a packet of one frame, 384,000 packets a
// second, a whole processor for one stream that still fell behind.
inline constexpr std::uint32_t kShortestSentPacketTimeUs = 125;
std::string SentPacketTimeError(std::int32_t packet_time, std::uint32_t custom_us);
// Opus (format 256) only: a packet of exactly 10, 20, 40 or 60 ms.
std::string OpusPacketTimeError(std::uint64_t audio_format, std::int32_t packet_time, std::uint32_t custom_us);
// Opus (format 256) only: one of the rates libopus codes at and at most 255
// channels, which every stream's converter can then code (it refuses others).
std::string OpusFormatError(std::uint64_t audio_format, std::uint32_t sample_rate, std::int64_t channels);
// WavPack (format 260) only: the worst-case packet fits 1500 bytes (the
// packet-size checks below hold it to each transport's limit too).
std::string WavPackPacketError(std::uint64_t audio_format, std::int64_t channels, std::uint32_t sample_rate,
                               std::int32_t packet_time, std::uint32_t custom_us);
// At most kMaxStreamMulticastGroups endpoints whose address is a multicast
// literal; unicast endpoints and host names are not counted.
// True for an IPv4 group (224-239), an IPv6 one (ff00::/8) or an IPv4 group
// written as ::ffff:a.b.c.d.
bool IsMulticastText(const std::string& text);

std::string MulticastGroupsError(const std::vector<RemoteAddressConfig>& endpoints);
// No two endpoints of one stream's list are the same endpoint
// (RemoteAddressConfig::SameEndpoint): a sender would send each packet to it
// once per entry, and a live-status query names a destination by that
// comparison, so the second entry's status would be the first's.
std::string RepeatedEndpointError(const std::vector<RemoteAddressConfig>& endpoints);
// The stream's EncryptionMethod against its endpoints.
std::string EncryptionError(std::int32_t method, const std::vector<RemoteAddressConfig>& endpoints);
// An AVB endpoint's settings against the stream format; other endpoints pass.
std::string AvbStreamError(const RemoteAddressConfig& endpoint, std::uint64_t audio_format, std::uint32_t sample_rate,
                           std::int64_t channels, std::int32_t packet_time, std::uint32_t custom_us, bool encrypted,
                           bool receiving);
// UDP, DTLS and TURN: 12 + the payload's most bytes (PCM channels x frames x
// bytes per sample, WavPack its worst-case block, Opus 2 x channels - 1, the
// least its encoder writes, since OpusPacketRoom holds it), plus extra, fits
// 1500 bytes; TLS: fits one TLS record (16384 bytes); TCP: fits one
// frame (131072 bytes). Other transports pass.
std::string DatagramSizeError(std::int32_t transport_protocol, std::uint64_t audio_format, std::int64_t channels,
                              std::uint32_t sample_rate, std::int32_t packet_time, std::uint32_t custom_us,
                              std::uint32_t extra_bytes);
// TCP, TLS, DTLS, SRT and TURN connect two hosts: an endpoint of those whose
// address is a multicast group never meets its peer (a connection from a
// group never comes, one to it never opens, a relay forwards to no group). A
// sending TCP, TLS, DTLS or SRT endpoint that listens takes whichever peer
// calls and uses no address; it and other endpoints pass.
std::string MulticastTransportError(const RemoteAddressConfig& endpoint, bool receiving);
// The most bytes one packet (RTP header and extra bytes included) may take on
// an endpoint's transport: 1500 for UDP, DTLS and TURN, one TLS record, one
// TCP frame, one SRT message (the sending leg's payload, the largest any
// sender sets when receiving); 0 for a transport that sets none.
std::int64_t PacketSizeLimit(const RemoteAddressConfig& endpoint, bool receiving);
// The most bytes an Opus payload may take so that every leg carries the
// packet: the least of each leg's limit less the RTP header and its sealing;
// 0 when no leg sets a limit. The stream gives it to its encoder as the most
// it may write, so a packet never outgrows its transport at any bitrate.
std::int64_t OpusPacketRoom(const std::vector<RemoteAddressConfig>& endpoints, std::int32_t method);
// The packet size of one endpoint judged by its transport: DatagramSizeError,
// and for SRT one packet in one SRT message. A sending leg's own settings give
// that message's payload; a receiving leg takes what the largest payload any
// sender sets can carry (the FEC and DTLS it shares with its sender still
// take their bytes).
std::string PacketSizeError(const RemoteAddressConfig& endpoint, std::uint64_t audio_format, std::int64_t channels,
                            std::uint32_t sample_rate, std::int32_t packet_time, std::uint32_t custom_us,
                            std::uint32_t extra_bytes, bool receiving);
// The extra bytes a leg's packets carry: 28 when the leg's own security seals
// it or the stream's method is ML-KEM (1) or ML-KEM group (3), else 0.
std::uint32_t SealingOverhead(const RemoteAddressConfig& endpoint, std::int32_t method);
