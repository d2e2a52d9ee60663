#include "config/InboundAudioStreamConfig.h"

#include "config/JsonRead.h"
#include "config/StreamCodes.h"
#include "config/StreamValidation.h"
#include "config/delta/ConfigDelta.h"
#include "config/delta/RequestCheck.h"
#include "inbound_stream.pb.h"

namespace {

constexpr std::uint64_t kCustomPacketTime = 7;

// The delta of a configuration apply compares an unnamed stream under this name too.
constexpr std::string_view kNameNotSet = config_delta::kUnnamedInboundStream;
bool KnownFormat(std::uint64_t format) {
  return format == 2 || format == 4 || format == 256 || format == 258 || format == 259 || format == 260;
}

}  // namespace

InboundAudioStreamConfig::InboundAudioStreamConfig(nlohmann::json value) : stream_name(std::string(kNameNotSet)) {
  if (value.is_object()) {
    using namespace orvex::json_read;
    ReadNumber(value, "session_id", session_id);
    const auto source = value.find("source_address");
    if (source != value.end() && source->is_object()) {
      source_address = RemoteAddressConfig(*source);
    } else {
      ReadText(value, "remote_address", source_address.ip_address);
      ReadText(value, "destination_interface", source_address.destination_interface_address);
      ReadNumber(value, "transport_protocol", source_address.transport_protocol);
      ReadNumber(value, "port", source_address.port);
    }
    ReadNumber(value, "session_version", session_version);
    ReadNumber(value, "number_of_channels", number_of_channels);
    ReadNumber(value, "sample_rate", sample_rate);
    ReadNumber(value, "packet_time", packet_time);
    ReadNumber(value, "packet_time_custom_microseconds", packet_time_custom_microseconds);
    ReadNumber(value, "audio_format", audio_format);
    ReadTextList(value, "labels", labels);
    ReadText(value, "stream_name", stream_name);
    ReadNumber(value, "provisioned_at", provisioned_at);
    ReadBoolean(value, "redundant_leg", redundant_leg);
    ReadNumber(value, "encryption_method", encryption_method);
    // A negative number or a name the API refuses is refused here as it would be sent.
    RequestCheck::ThrowOnStoredProblemOf<audio_worker::InboundAudioStream>(*this);
  }
  UpdateValidity();
}

InboundAudioStreamConfig::InboundAudioStreamConfig(const audio_worker::InboundAudioStream& message)
    : source_address(message.remote_address()), stream_name(std::string(kNameNotSet)) {
  session_id = message.session_id();
  number_of_channels = message.number_of_channels();
  sample_rate = static_cast<std::uint32_t>(message.sample_rate());
  packet_time_custom_microseconds = message.packet_time_custom_microseconds();
  provisioned_at = message.provisioned_at();
  redundant_leg = message.redundant_leg();
  encryption_method = message.encryption();
  labels.assign(message.channel_labels().begin(), message.channel_labels().end());
  session_version = message.stream_version();
  packet_time = stream_codes::PacketTimeCode(message.packet_time());
  audio_format = stream_codes::AudioFormatFromCodec(message.codec());
  if (!message.stream_name().empty()) stream_name = message.stream_name();
  UpdateValidity();
}

void InboundAudioStreamConfig::UpdateValidity() { valid_ = invalid_reason().empty(); }

std::string InboundAudioStreamConfig::invalid_reason() const {
  if (sample_rate != 0) {
    if (packet_time == 0) return "no packet_time";
    if (packet_time == kCustomPacketTime) {
      if (packet_time_custom_microseconds == 0) return "PACKETTIME_CUSTOM needs packet_time_custom_microseconds";
      const std::uint64_t samples =
          (static_cast<std::uint64_t>(sample_rate) * packet_time_custom_microseconds + 500000) / 1000000;
      // The bound of every packet time (StreamFormatError's): a custom one
      // is how an Opus stream of 40 or 60 ms is given.
      if (samples < 1 || samples > MaxPacketFrames(sample_rate))
        return "a custom packet time of " + std::to_string(packet_time_custom_microseconds) + " us gives " +
               std::to_string(samples) + " samples per packet, outside 1-" +
               std::to_string(MaxPacketFrames(sample_rate));
    }
  } else if (packet_time == 0 || packet_time == kCustomPacketTime) {
    return "no sample_rate";
  }
  if (audio_format == 0) return "no codec";
  if (source_address.port < 1 || source_address.port > 65535)
    return "port " + std::to_string(source_address.port) + " is outside 1-65535";
  // A host name or an IPv6 address is kept as given, as every path that
  // starts a stream takes it (the stream resolves it when it starts); whether
  // IPv6 may be used now is validation_error()'s to say.
  if (source_address.ip_address.empty()) return "no remote_address.ip_address";
  return {};
}

nlohmann::json InboundAudioStreamConfig::get_json_object() const {
  return {{"session_id", session_id},
          {"source_address", source_address.get_json_object()},
          {"session_version", session_version},
          {"number_of_channels", number_of_channels},
          {"sample_rate", sample_rate},
          {"packet_time", packet_time},
          {"packet_time_custom_microseconds", packet_time_custom_microseconds},
          {"audio_format", audio_format},
          {"labels", labels},
          {"stream_name", stream_name},
          {"provisioned_at", provisioned_at},
          {"redundant_leg", redundant_leg},
          {"encryption_method", encryption_method}};
}

void InboundAudioStreamConfig::ToProto(audio_worker::InboundAudioStream* message) const {
  message->set_session_id(static_cast<std::uint32_t>(session_id));
  source_address.ToProto(message->mutable_remote_address());
  message->set_stream_version(session_version);
  message->set_number_of_channels(number_of_channels);
  message->set_sample_rate(static_cast<std::int32_t>(sample_rate));
  message->set_codec(static_cast<audio_worker::Codec>(stream_codes::CodecFromAudioFormat(audio_format)));
  message->set_packet_time(static_cast<audio_worker::PacketTime>(stream_codes::PacketTimeOfCode(packet_time)));
  for (const auto& label : labels) message->add_channel_labels(label);
  message->set_stream_name(stream_name);
  message->set_packet_time_custom_microseconds(packet_time_custom_microseconds);
  message->set_provisioned_at(provisioned_at);
  message->set_redundant_leg(redundant_leg);
  message->set_encryption(static_cast<audio_worker::EncryptionMethod>(encryption_method));
}

std::string InboundAudioStreamConfig::validation_error() const {
  const std::uint32_t rate = sample_rate;
  const std::uint32_t custom = packet_time_custom_microseconds;
  for (std::string problem : {StreamFormatError(rate, number_of_channels, packet_time, custom),
                              // A stream of no channels would play nothing and be shown running,
                              // healthy, with its packets dropped unseen.
                              std::string(number_of_channels == 0 ? kNoChannelsProblem : ""),
                              OpusPacketTimeError(audio_format, packet_time, custom),
                              OpusFormatError(audio_format, rate, number_of_channels),
                              WavPackPacketError(audio_format, number_of_channels, rate, packet_time, custom),
                              EncryptionError(encryption_method, {source_address})}) {
    if (!problem.empty()) return problem;
  }
  if (std::string problem = source_address.ipv6_policy_error(); !problem.empty()) return "source " + problem;
  if (std::string problem = source_address.connect_link_local_error(); !problem.empty()) return "source " + problem;
  if (std::string problem = source_address.security.Error(); !problem.empty()) return "source " + problem;
  if (std::string problem = source_address.srt_error(); !problem.empty()) return problem;
  if (std::string problem = MulticastTransportError(source_address, true); !problem.empty()) return problem;
  if (source_address.media_transport == 1) {
    if (source_address.security.method != 0) return "AVB streams can't use stream encryption";
    if (std::string problem = AvbStreamError(source_address, audio_format, rate, number_of_channels, packet_time,
                                             custom, encryption_method != 0, true);
        !problem.empty())
      return problem;
  } else if (std::string problem = PacketSizeError(source_address, audio_format, number_of_channels, rate,
                                                   packet_time, custom,
                                                   SealingOverhead(source_address, encryption_method), true);
             !problem.empty()) {
    return problem;
  }
  // A format no decoder reads never reaches the stream.
  if (!KnownFormat(audio_format))
    return "audio format " + std::to_string(audio_format) + " is not one of L16, L24, Opus, G.711 or WavPack";
  return {};
}
