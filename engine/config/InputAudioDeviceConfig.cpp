#include "config/InputAudioDeviceConfig.h"

std::string InputDirectOutConfig::validation_error(std::uint32_t channels, std::uint32_t sample_rate) const {
  if (!enabled) return {};
  if (session_id == 0) return "direct out needs a session id";
  if (destinations.empty()) return "direct out needs at least one destination";
  return ToOutboundConfig(channels, sample_rate, {}, 0).validation_error();
}

OutboundAudioStreamConfig InputDirectOutConfig::ToOutboundConfig(std::uint32_t channels, std::uint32_t sample_rate,
                                                                 const std::string& stream_name,
                                                                 std::int64_t provisioned_at) const {
  OutboundAudioStreamConfig c;
  c.session_id = session_id;
  c.remote_addresses = destinations;
  c.number_of_channels = static_cast<std::uint8_t>(channels);
  c.sample_rate = sample_rate;
  c.audio_format = codec;
  c.packet_time = packet_time;
  c.packet_time_custom_microseconds = packet_time_custom_microseconds;
  c.encryption_method = encryption;
  c.stream_name = stream_name;
  c.provisioned_at = static_cast<std::uint64_t>(provisioned_at);
  c.push = true;
  return c;
}

std::string InputAudioDeviceConfig::validation_error() const {
  if (number_of_channels < 1 || number_of_channels > 255) {
    return std::to_string(number_of_channels) + " channels is outside 1-255";
  }
  std::string format = StreamFormatError(sample_rate, number_of_channels, kPacketTime1ms, 0);
  if (!format.empty()) return format;
  return direct_out.validation_error(number_of_channels, sample_rate);
}
