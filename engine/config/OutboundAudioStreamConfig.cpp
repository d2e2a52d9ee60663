#include "config/OutboundAudioStreamConfig.h"

#include "config/JsonRead.h"
#include "config/StreamCodes.h"
#include "outbound_stream.pb.h"

OutboundAudioStreamConfig::OutboundAudioStreamConfig(nlohmann::json value) {
  if (!value.is_object()) return;
  using namespace orvex::json_read;
  ReadNumber(value, "session_id", session_id);
  ReadText(value, "stream_name", stream_name);
  if (const auto it = value.find("remote_addresses"); it != value.end()) {
    ForEachArrayElement(*it, "remote_addresses",
                        [this](const nlohmann::json& element) { remote_addresses.emplace_back(element); });
  }
  ReadNumber(value, "session_version", session_version);
  if (const auto it = value.find("number_of_channels"); it != value.end())
    number_of_channels = static_cast<std::uint8_t>(Number<std::uint64_t>(*it, "number_of_channels") & 0xff);
  ReadNumber(value, "sample_rate", sample_rate);
  ReadNumber(value, "packet_time", packet_time);
  ReadNumber(value, "packet_time_custom_microseconds", packet_time_custom_microseconds);
  ReadNumber(value, "audio_format", audio_format);
  ReadNumber(value, "provisioned_at", provisioned_at);
  ReadNumber(value, "encryption_method", encryption_method);
  packet_loss_concealment = PacketLossConcealmentConfig::FromJson(value);
}

OutboundAudioStreamConfig::OutboundAudioStreamConfig(const audio_worker::OutboundAudioStream& message) {
  session_id = message.session_id();
  session_version = static_cast<std::uint32_t>(message.session_version());
  number_of_channels = static_cast<std::uint8_t>(message.number_of_channels() & 0xff);
  sample_rate = static_cast<std::uint32_t>(message.sample_rate());
  stream_name = message.stream_name();
  packet_time_custom_microseconds = message.packet_time_custom_microseconds();
  encryption_method = message.encryption();
  provisioned_at = message.provisioned_at();
  packet_time = stream_codes::PacketTimeCode(message.packet_time());
  audio_format = stream_codes::AudioFormatFromCodec(message.codec());
  for (const auto& destination : message.destination_addresses()) remote_addresses.emplace_back(destination);
  if (message.has_packet_loss_concealment())
    packet_loss_concealment = PacketLossConcealmentConfig::FromProto(message.packet_loss_concealment());
}

nlohmann::json OutboundAudioStreamConfig::get_json_object() const {
  nlohmann::json destinations;  // null when there is none
  for (const auto& destination : remote_addresses) destinations.push_back(destination.get_json_object());
  return {{"session_id", session_id},
          {"stream_name", stream_name},
          {"remote_addresses", destinations},
          {"session_version", session_version},
          {"number_of_channels", number_of_channels},
          {"sample_rate", sample_rate},
          {"packet_time", packet_time},
          {"packet_time_custom_microseconds", packet_time_custom_microseconds},
          {"audio_format", audio_format},
          {"provisioned_at", provisioned_at},
          {"encryption_method", encryption_method},
          {"packet_loss_concealment", packet_loss_concealment.ToJson()}};
}

void OutboundAudioStreamConfig::ToProto(audio_worker::OutboundAudioStream* message) const {
  message->set_session_id(session_id);
  for (const auto& destination : remote_addresses) destination.ToProto(message->add_destination_addresses());
  message->set_number_of_channels(number_of_channels);
  message->set_session_version(static_cast<std::int32_t>(session_version));
  message->set_sample_rate(static_cast<std::int32_t>(sample_rate));
  message->set_codec(static_cast<audio_worker::Codec>(stream_codes::CodecFromAudioFormat(audio_format)));
  message->set_packet_time(static_cast<audio_worker::PacketTime>(stream_codes::PacketTimeOfCode(packet_time)));
  message->set_stream_name(stream_name);
  message->set_packet_time_custom_microseconds(packet_time_custom_microseconds);
  message->set_provisioned_at(provisioned_at);
  message->set_encryption(static_cast<audio_worker::EncryptionMethod>(encryption_method));
  packet_loss_concealment.ToProto(message->mutable_packet_loss_concealment());
}
