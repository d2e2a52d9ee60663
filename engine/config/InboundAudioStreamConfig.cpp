#include "config/InboundAudioStreamConfig.h"

#include <arpa/inet.h>

#include <sstream>

#include "config/JsonRead.h"
#include "config/StreamCodes.h"
#include "inbound_stream.pb.h"

namespace {

constexpr std::uint64_t kCustomPacketTime = 7;
constexpr std::uint64_t kMaxSamplesPerPacket = 480;

bool IsIpv4Literal(const std::string& text) {
  in_addr address{};
  return !text.empty() && ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

constexpr const char* kNameNotSet = "Not Set";
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 384000;

// Frames of one packet for the packet time codes of the API (0 when none applies).
std::uint64_t FramesPerPacket(std::uint32_t rate, std::int32_t code, std::uint32_t custom_us) {
  switch (code) {
    case 1: return rate / 8000;
    case 2: return rate / 4000;
    case 3: return rate / 1000;
    case 4: return rate / 250;
    case 5: return rate / 100;
    case 6: return rate / 50;
    case 7: return (static_cast<std::uint64_t>(rate) * custom_us + 500000) / 1000000;
    default: return 0;
  }
}

bool KnownFormat(std::uint64_t format) {
  return format == 2 || format == 4 || format == 256 || format == 258 || format == 259 || format == 260;
}

}  // namespace

InboundAudioStreamConfig::InboundAudioStreamConfig(nlohmann::json value) : stream_name(kNameNotSet) {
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
    if (const auto it = value.find("number_of_channels"); it != value.end())
      number_of_channels = static_cast<std::uint8_t>(Number<std::uint64_t>(*it, "number_of_channels") & 0xff);
    ReadNumber(value, "sample_rate", sample_rate);
    ReadNumber(value, "packet_time", packet_time);
    ReadNumber(value, "packet_time_custom_microseconds", packet_time_custom_microseconds);
    ReadNumber(value, "audio_format", audio_format);
    ReadTextList(value, "labels", labels);
    ReadText(value, "stream_name", stream_name);
    ReadNumber(value, "provisioned_at", provisioned_at);
    ReadBoolean(value, "redundant_leg", redundant_leg);
    ReadNumber(value, "encryption_method", encryption_method);
  }
  UpdateValidity();
}

InboundAudioStreamConfig::InboundAudioStreamConfig(const audio_worker::InboundAudioStream& message)
    : source_address(message.remote_address()), stream_name(kNameNotSet) {
  session_id = message.session_id();
  number_of_channels = static_cast<std::uint8_t>(message.number_of_channels() & 0xff);
  sample_rate = static_cast<std::uint32_t>(message.sample_rate());
  packet_time_custom_microseconds = message.packet_time_custom_microseconds();
  provisioned_at = message.provisioned_at();
  redundant_leg = message.redundant_leg();
  encryption_method = message.encryption();
  labels.assign(message.channel_labels().begin(), message.channel_labels().end());
  session_version = static_cast<std::uint32_t>(message.stream_version());
  packet_time = stream_codes::PacketTimeCode(message.packet_time());
  audio_format = stream_codes::AudioFormatFromCodec(message.codec());
  if (!message.stream_name().empty()) stream_name = message.stream_name();
  UpdateValidity();
}

void InboundAudioStreamConfig::UpdateValidity() {
  valid_ = false;
  if (sample_rate != 0) {
    if (packet_time == 0) return;
    if (packet_time == kCustomPacketTime) {
      if (packet_time_custom_microseconds == 0) return;
      const std::uint64_t samples =
          (static_cast<std::uint64_t>(sample_rate) * packet_time_custom_microseconds + 500000) / 1000000;
      if (samples < 1 || samples > kMaxSamplesPerPacket) return;
    }
  } else if (packet_time == 0 || packet_time == kCustomPacketTime) {
    return;
  }
  if (audio_format == 0) return;
  if (source_address.port < 1 || source_address.port > 65535) return;
  valid_ = IsIpv4Literal(source_address.ip_address);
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
  std::ostringstream out;
  if (source_address.ip_address.empty()) return "the source address is empty";
  if (source_address.port < 1 || source_address.port > 65535) {
    out << "port " << source_address.port << " is outside 1-65535";
    return out.str();
  }
  if (sample_rate < kMinRate || sample_rate > kMaxRate) {
    out << "sample rate " << sample_rate << " Hz is outside 8000-384000";
    return out.str();
  }
  if (!KnownFormat(audio_format)) {
    out << "audio format " << audio_format << " is not one of L16, L24, Opus, G.711 or WavPack";
    return out.str();
  }
  const std::uint64_t frames = FramesPerPacket(sample_rate, packet_time, packet_time_custom_microseconds);
  if (frames == 0 || frames > static_cast<std::uint64_t>(sample_rate) * 60 / 1000) {
    out << "packet time gives " << frames << " frames per packet at " << sample_rate << " Hz";
    return out.str();
  }
  return {};
}
