#pragma once

// The numeric codes that stored records hold instead of the API's enumerations.

#include <cstdint>

namespace stream_codes {

// Audio format codes of the audio engine: 2 L16, 4 L24, 256 Opus, 258 G.711
// mu-law, 259 G.711 A-law, 260 WavPack, 0 unknown.
std::uint64_t AudioFormatFromCodec(std::int32_t codec);
// The API's Codec number of an audio format code; 0 for unknown codes.
std::int32_t CodecFromAudioFormat(std::uint64_t audio_format);
// A PacketTime number 1 to 7, else 0.
std::uint64_t PacketTimeCode(std::int64_t packet_time);
// The PacketTime number of a stored packet time code; 0 above 7.
std::int32_t PacketTimeOfCode(std::uint64_t code);
// A TransportProtocol number 1 to 6 (UDP, TCP, TLS, DTLS, TURN, SRT), else 0.
std::int32_t KnownTransportProtocol(std::int32_t protocol);
// The transport of a SIP account: 2 to 6 (TCP, TLS, DTLS, TURN, SRT) kept,
// every other number UDP (1), whether it comes from the API, a configuration
// apply or the stored document.
std::uint32_t SipAccountTransport(std::int64_t protocol);
// A TcpRole number 1 or 2 (connect, listen), else 0.
std::int32_t KnownTcpRole(std::int32_t role);
// Entity types 1 to 16 and 18 pass unchanged; every other number becomes 0.
std::uint32_t EntityTypeCode(std::int64_t entity_type);

}  // namespace stream_codes
