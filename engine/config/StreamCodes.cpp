#include "config/StreamCodes.h"

namespace stream_codes {

namespace {

// Codec numbers 1 to 7 (L16, L24, OPUS, CODEC2, G711U, G711A, WAVPACK).
constexpr std::uint64_t kFormatOfCodec[] = {0, 2, 4, 256, 0, 258, 259, 260};

}  // namespace

std::uint64_t AudioFormatFromCodec(std::int32_t codec) {
  return codec >= 1 && codec <= 7 ? kFormatOfCodec[codec] : 0;
}

std::int32_t CodecFromAudioFormat(std::uint64_t audio_format) {
  if (audio_format == 0) return 0;
  for (std::int32_t codec = 1; codec <= 7; ++codec)
    if (kFormatOfCodec[codec] == audio_format) return codec;
  return 0;
}

std::uint64_t PacketTimeCode(std::int64_t packet_time) {
  return packet_time >= 1 && packet_time <= 7 ? static_cast<std::uint64_t>(packet_time) : 0;
}

std::int32_t PacketTimeOfCode(std::uint64_t code) { return code <= 7 ? static_cast<std::int32_t>(code) : 0; }

std::int32_t KnownTransportProtocol(std::int32_t protocol) { return protocol >= 1 && protocol <= 6 ? protocol : 0; }

std::uint32_t SipAccountTransport(std::int64_t protocol) {
  return protocol >= 2 && protocol <= 6 ? static_cast<std::uint32_t>(protocol) : 1;
}

std::int32_t KnownTcpRole(std::int32_t role) { return role == 1 || role == 2 ? role : 0; }

std::uint32_t EntityTypeCode(std::int64_t entity_type) {
  return (entity_type >= 1 && entity_type <= 16) || entity_type == 18 ? static_cast<std::uint32_t>(entity_type) : 0;
}

}  // namespace stream_codes
