#include "config/IncomingStreamConfig.h"

#include "common/TransportProtocol.h"
#include "config/JsonRead.h"
#include "config/StreamCodes.h"
#include "config/StreamValidation.h"
#include "config/delta/RequestCheck.h"
#include "stream_routing.pb.h"

#include <algorithm>
#include <climits>
#include <string>

IncomingStreamConfig::IncomingStreamConfig(nlohmann::json value) {
  if (!value.is_object()) return;
  using namespace orvex::json_read;
  ReadNumber(value, "stream_id", stream_id);
  if (const auto it = value.find("source_address"); it != value.end()) {
    if (it->is_object())
      source_address = RemoteAddressConfig(*it);
    else
      source_address.ip_address = Text(*it, "source_address");
  }
  ReadNumber(value, "source_port", source_address.port);
  ReadText(value, "source_destination_interface", source_address.destination_interface_address);
  ReadNumber(value, "source_transport_protocol", source_address.transport_protocol);
  ReadNumber(value, "number_of_channels", number_of_channels);
  ReadNumber(value, "sample_rate", sample_rate);
  ReadNumber(value, "packet_time", packet_time);
  ReadNumber(value, "packet_time_custom_microseconds", packet_time_custom_microseconds);
  ReadNumber(value, "audio_format", audio_format);
  ReadText(value, "stream_name", stream_name);
  ReadTextList(value, "channel_labels", channel_labels);
  // What the API refuses of an incoming stream is refused here as it would be sent.
  RequestCheck::ThrowOnStoredProblemOf<audio_worker::IncomingStream>(*this);
}

IncomingStreamConfig::IncomingStreamConfig(const audio_worker::IncomingStream& message)
    : stream_id(message.stream_id()),
      source_address(message.source_address()),
      number_of_channels(message.number_of_channels()),
      sample_rate(static_cast<std::uint32_t>(message.sample_rate())),
      packet_time(stream_codes::PacketTimeCode(message.packet_time())),
      packet_time_custom_microseconds(message.packet_time_custom_microseconds()),
      audio_format(stream_codes::AudioFormatFromCodec(message.codec())),
      stream_name(message.stream_name()),
      channel_labels(message.channel_labels().begin(), message.channel_labels().end()) {}

nlohmann::json IncomingStreamConfig::get_json_object() const {
  return {{"stream_id", stream_id},
          {"source_address", source_address.get_json_object()},
          {"number_of_channels", number_of_channels},
          {"sample_rate", sample_rate},
          {"packet_time", packet_time},
          {"packet_time_custom_microseconds", packet_time_custom_microseconds},
          {"audio_format", audio_format},
          {"stream_name", stream_name},
          {"channel_labels", channel_labels}};
}

void IncomingStreamConfig::ToProto(audio_worker::IncomingStream* message) const {
  message->set_stream_id(stream_id);
  source_address.ToProto(message->mutable_source_address());
  message->set_number_of_channels(number_of_channels);
  message->set_sample_rate(static_cast<std::int32_t>(sample_rate));
  message->set_codec(static_cast<audio_worker::Codec>(stream_codes::CodecFromAudioFormat(audio_format)));
  message->set_packet_time(static_cast<audio_worker::PacketTime>(stream_codes::PacketTimeOfCode(packet_time)));
  message->set_stream_name(stream_name);
  for (const auto& label : channel_labels) message->add_channel_labels(label);
  message->set_packet_time_custom_microseconds(packet_time_custom_microseconds);
}

std::string IncomingStreamConfig::ReceptionProblem() const {
  const RemoteAddressConfig& source = source_address;
  if (source.transport_protocol != 0 && source.transport_protocol != 1)
    return "source_address.transport_protocol " + std::to_string(source.transport_protocol) +
           " is not UDP (1), the only transport stream routing receives";
  if (source.media_transport != 0)
    return "source_address.media_transport " + std::to_string(source.media_transport) +
           " is not AES67 (0), the only media transport stream routing receives";
  if (source.clock_reference != 0)
    return "source_address.clock_reference " + std::to_string(source.clock_reference) +
           " is not AUTO (0): stream routing keeps the sender's timestamps and retimes nothing";
  // The socket layer keeps 16 bits of a port: 70000 would be received on 4464.
  if (std::string problem = source.port_error(); !problem.empty()) return "source_address " + problem;
  // As an inbound stream's source is judged: an IPv6 source while IPv6 is
  // switched off is refused saying so (the router's name lookup had it as an
  // address it "could not parse").
  if (std::string problem = source.ipv6_policy_error(); !problem.empty()) return "source_address " + problem;
  // The router reads one datagram of at most 1500 bytes (the sealing of an
  // encrypted source included): a longer packet, as a 60 ms packet of a
  // 48 kHz stream is, would be cut short, and all but its first frames lost.
  // Both transports it takes (unset, 1) are UDP.
  if (std::string problem = DatagramSizeError(
          kTransportUdp, audio_format, number_of_channels, sample_rate,
          static_cast<std::int32_t>(std::min<std::uint64_t>(packet_time, INT32_MAX)), packet_time_custom_microseconds,
          SealingOverhead(source, 0));
      !problem.empty())
    return "source_address " + problem;
  return {};
}
