#include "config/InputAudioDeviceConfig.h"

#include "config/JsonRead.h"
#include "config/ServiceUtils.h"
#include "config/StreamCodes.h"
#include "config/delta/RequestCheck.h"
#include "input_device_audio.pb.h"
#include "outbound_stream.pb.h"
#include "common/TransportProtocol.h"

namespace {


}  // namespace

InputDirectOutConfig::InputDirectOutConfig(const nlohmann::json& value) {
  if (!value.is_object()) return;
  using namespace orvex::json_read;
  ReadBoolean(value, "enabled", enabled);
  ReadNumber(value, "session_id", session_id);
  if (const auto it = value.find("destinations"); it != value.end())
    ForEachArrayElement(*it, "destinations",
                        [this](const nlohmann::json& element) { destinations.emplace_back(element); });
  ReadNumber(value, "codec", codec);
  ReadNumber(value, "packet_time", packet_time);
  ReadNumber(value, "packet_time_custom_microseconds", packet_time_custom_microseconds);
  ReadNumber(value, "encryption", encryption);
}

InputDirectOutConfig::InputDirectOutConfig(const audio_worker::InputDirectOut& message)
    : enabled(message.enabled()),
      session_id(message.session_id()),
      codec(message.codec()),
      packet_time(message.packet_time()),
      packet_time_custom_microseconds(message.packet_time_custom_microseconds()),
      encryption(message.encryption()) {
  for (const auto& destination : message.destination_addresses()) destinations.emplace_back(destination);
}

nlohmann::json InputDirectOutConfig::get_json_object() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& destination : destinations) list.push_back(destination.get_json_object());
  return {{"enabled", enabled},
          {"session_id", session_id},
          {"destinations", list},
          {"codec", codec},
          {"packet_time", packet_time},
          {"packet_time_custom_microseconds", packet_time_custom_microseconds},
          {"encryption", encryption}};
}

void InputDirectOutConfig::ToProto(audio_worker::InputDirectOut* message) const {
  message->set_enabled(enabled);
  message->set_session_id(session_id);
  for (const auto& destination : destinations) DestinationToProto(destination, message->add_destination_addresses());
  message->set_codec(static_cast<audio_worker::Codec>(codec));
  message->set_packet_time(static_cast<audio_worker::PacketTime>(packet_time));
  message->set_packet_time_custom_microseconds(packet_time_custom_microseconds);
  message->set_encryption(static_cast<audio_worker::EncryptionMethod>(encryption));
}

void InputDirectOutConfig::DestinationToProto(const RemoteAddressConfig& destination,
                                              audio_worker::RemoteAddress* message) {
  const std::int32_t protocol = stream_codes::KnownTransportProtocol(destination.transport_protocol);
  message->set_ip_address(destination.ip_address);
  message->set_port(destination.port);
  message->set_destination_interface_address(destination.destination_interface_address);
  message->set_transport_protocol(static_cast<audio_worker::TransportProtocol>(protocol));
  message->set_tcp_role(static_cast<audio_worker::TcpRole>(stream_codes::KnownTcpRole(destination.tcp_role)));
  if (protocol == kTransportSrt)
    ServiceUtils::srtSettingsConfigToProtoSrtSettings(destination.srt_settings, message->mutable_srt_settings());
  if (destination.security.method != 0) destination.security.ToProto(message->mutable_security());
}

InputAudioDeviceConfig::InputAudioDeviceConfig(nlohmann::json value) {
  if (!value.is_object()) return;
  using namespace orvex::json_read;
  ReadNumber(value, "session_id", session_id);
  ReadNumber(value, "device_id", device_id);
  ReadNumber(value, "number_of_channels", number_of_channels);
  ReadNumber(value, "sample_rate", sample_rate);
  ReadText(value, "stream_name", stream_name);
  ReadNumber(value, "provisioned_at", provisioned_at);
  ReadText(value, "device_uid", device_uid);
  ReadText(value, "device_name", device_name);
  if (const nlohmann::json* out = ObjectAt(value, "direct_out")) direct_out = InputDirectOutConfig(*out);
  // A negative number or a name the API refuses is refused here as it would be sent.
  RequestCheck::ThrowOnStoredProblemOf<audio_worker::InputDeviceAudioStream>(*this);
}

InputAudioDeviceConfig::InputAudioDeviceConfig(const audio_worker::InputDeviceAudioStream& message)
    : session_id(message.session_id()),
      device_id(static_cast<std::uint32_t>(message.device_id())),
      number_of_channels(static_cast<std::uint32_t>(message.number_of_channels())),
      sample_rate(static_cast<std::uint32_t>(message.sample_rate())),
      stream_name(message.stream_name()),
      provisioned_at(message.provisioned_at()),
      device_uid(message.device_uid()),
      device_name(message.device_name()),
      direct_out(message.direct_out()) {}

nlohmann::json InputAudioDeviceConfig::get_json_object() const {
  return {{"session_id", session_id},
          {"device_id", device_id},
          {"number_of_channels", number_of_channels},
          {"sample_rate", sample_rate},
          {"stream_name", stream_name},
          {"provisioned_at", provisioned_at},
          {"device_uid", device_uid},
          {"device_name", device_name},
          {"direct_out", direct_out.get_json_object()}};
}

void InputAudioDeviceConfig::ToProto(audio_worker::InputDeviceAudioStream* message) const {
  message->set_session_id(session_id);
  message->set_device_id(static_cast<std::int32_t>(device_id));
  message->set_number_of_channels(static_cast<std::int32_t>(number_of_channels));
  message->set_sample_rate(static_cast<std::int32_t>(sample_rate));
  message->set_stream_name(stream_name);
  message->set_provisioned_at(provisioned_at);
  message->set_device_uid(device_uid);
  message->set_device_name(device_name);
  direct_out.ToProto(message->mutable_direct_out());
}

std::string InputDirectOutConfig::validation_error(std::uint32_t channels, std::uint32_t sample_rate) const {
  // A direct out is sent over IP: an AVB destination's settings reach neither
  // its stream nor its listing, so it would be sent as UDP to the address that
  // stands in for the AVB endpoint, and be kept so (on or off) once saved.
  for (std::size_t i = 0; i < destinations.size(); ++i)
    if (destinations[i].media_transport != 0)
      return "direct out destination " + std::to_string(i) + " is AVB; a direct out is sent over IP only";
  if (!enabled) return {};
  if (session_id == 0) return "direct out needs a session id";
  // Its stream is an outbound stream, and takes an id as AddOutboundAudioStreams gives one.
  if (std::string problem = RequestCheck::EventSessionProblem(session_id); !problem.empty())
    return "direct out " + problem;
  if (destinations.empty()) return "direct out needs at least one destination";
  return ToOutboundConfig(channels, sample_rate, {}, 0).validation_error();
}

OutboundAudioStreamConfig InputDirectOutConfig::ToOutboundConfig(std::uint32_t channels, std::uint32_t sample_rate,
                                                                 const std::string& stream_name,
                                                                 std::int64_t provisioned_at) const {
  audio_worker::OutboundAudioStream message;
  message.set_session_id(session_id);
  for (const auto& destination : destinations) DestinationToProto(destination, message.add_destination_addresses());
  message.set_number_of_channels(static_cast<std::int32_t>(channels));
  message.set_sample_rate(static_cast<std::int32_t>(sample_rate));
  message.set_codec(static_cast<audio_worker::Codec>(codec));
  message.set_packet_time(static_cast<audio_worker::PacketTime>(packet_time));
  message.set_packet_time_custom_microseconds(packet_time_custom_microseconds);
  message.set_encryption(static_cast<audio_worker::EncryptionMethod>(encryption));
  message.set_stream_name(stream_name);
  message.set_provisioned_at(provisioned_at);
  message.set_session_version(0);
  OutboundAudioStreamConfig config(message);
  config.push = true;  // fed with the device's captured audio instead of mixed routed channels
  return config;
}

std::string InputAudioDeviceConfig::validation_error() const {
  if (number_of_channels < 1 || number_of_channels > 255) {
    return std::to_string(number_of_channels) + " channels is outside 1-255";
  }
  std::string format = StreamFormatError(sample_rate, number_of_channels, kPacketTime1ms, 0);
  if (!format.empty()) return format;
  return direct_out.validation_error(number_of_channels, sample_rate);
}
