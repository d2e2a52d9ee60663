#include "config/OutboundAudioStreamConfig.h"

#include "config/JsonRead.h"
#include "config/StreamCodes.h"
#include "config/delta/RequestCheck.h"
#include "outbound_stream.pb.h"
#include "common/AudioPayloadFormat.h"

namespace {

// How a refusal names a destination: by its address and port, an AVB one by
// its stream id (it has neither; the engine keys it under a pair made from
// the id, which its user never gave and no listing shows).
std::string DestinationName(const RemoteAddressConfig& d) {
  if (d.media_transport == 1) return "AVB stream_id " + std::to_string(d.avb_settings.stream_id);
  return d.ip_address + ":" + std::to_string(d.port);
}

}  // namespace

std::uint32_t PacketTimeFrames(std::uint32_t sample_rate, std::int32_t packet_time, std::uint32_t custom_us) {
  const std::uint64_t r = sample_rate;
  switch (packet_time) {
    case kPacketTime125us: return static_cast<std::uint32_t>(r / 8000);
    case kPacketTime250us: return static_cast<std::uint32_t>(r / 4000);
    case kPacketTime1ms: return static_cast<std::uint32_t>(r / 1000);
    case kPacketTime4ms: return static_cast<std::uint32_t>(r / 250);
    case kPacketTime10ms: return static_cast<std::uint32_t>(r / 100);
    case kPacketTime20ms: return static_cast<std::uint32_t>(r / 50);
    case kPacketTimeCustom:
      if (custom_us == 0) return 0;
      return static_cast<std::uint32_t>((std::uint64_t{custom_us} * r + 500000) / 1000000);
    default: return 0;
  }
}

float PacketTimePeriodMs(std::int32_t packet_time, std::uint32_t custom_us) {
  switch (packet_time) {
    case kPacketTime125us: return 0.125f;
    case kPacketTime250us: return 0.25f;
    case kPacketTime4ms: return 4.0f;
    case kPacketTime10ms: return 10.0f;
    case kPacketTime20ms: return 20.0f;
    case kPacketTimeCustom: return static_cast<float>(custom_us) / 1000.0f;
    default: return 1.0f;
  }
}

std::string OutboundAudioStreamConfig::validation_error(bool here) const {
  if (const char* p = packet_loss_concealment.problem(number_of_channels); *p != '\0') return p;
  const std::uint32_t rate = sample_rate;
  const std::uint32_t custom = packet_time_custom_microseconds;
  // The name is in every announcement of the stream, whichever path it came by.
  for (std::string problem : {RequestCheck::NameProblem("stream_name", stream_name),
                              StreamFormatError(rate, number_of_channels, packet_time, custom),
                              SentPacketTimeError(packet_time, custom),
                              OpusPacketTimeError(audio_format, packet_time, custom),
                              OpusFormatError(audio_format, rate, number_of_channels),
                              WavPackPacketError(audio_format, number_of_channels, rate, packet_time, custom),
                              MulticastGroupsError(remote_addresses),
                              RepeatedEndpointError(remote_addresses),
                              EncryptionError(encryption_method, remote_addresses)}) {
    if (!problem.empty()) return problem;
  }
  for (const RemoteAddressConfig& d : remote_addresses) {
    std::string problem = d.destination_error(here);
    if (problem.empty()) problem = MulticastTransportError(d, false);
    if (problem.empty()) {
      problem = d.media_transport == 1
                    ? AvbStreamError(d, audio_format, rate, number_of_channels, packet_time, custom,
                                     encryption_method != 0, false)
                    : PacketSizeError(d, audio_format, number_of_channels, rate, packet_time, custom,
                                      SealingOverhead(d, encryption_method), false);
    }
    if (!problem.empty()) return "destination " + DestinationName(d) + ": " + problem;
  }
  // A format no encoder writes never reaches the stream.
  switch (audio_format) {
    case kPayloadL16: case kPayloadL24: case kPayloadOpus: case kPayloadG711Ulaw: case kPayloadG711Alaw: case kPayloadWavPack: return {};
    default: return "codec with payload format " + std::to_string(audio_format) + " can't be sent";
  }
}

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
  ReadNumber(value, "number_of_channels", number_of_channels);
  ReadNumber(value, "sample_rate", sample_rate);
  ReadNumber(value, "packet_time", packet_time);
  ReadNumber(value, "packet_time_custom_microseconds", packet_time_custom_microseconds);
  ReadNumber(value, "audio_format", audio_format);
  ReadNumber(value, "provisioned_at", provisioned_at);
  ReadNumber(value, "encryption_method", encryption_method);
  packet_loss_concealment = PacketLossConcealmentConfig::FromJson(value);
  // A negative number or a name the API refuses is refused here as it would be sent.
  RequestCheck::ThrowOnStoredProblemOf<audio_worker::OutboundAudioStream>(*this);
}

OutboundAudioStreamConfig::OutboundAudioStreamConfig(const audio_worker::OutboundAudioStream& message) {
  session_id = message.session_id();
  session_version = static_cast<std::uint32_t>(message.session_version());
  number_of_channels = message.number_of_channels();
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
