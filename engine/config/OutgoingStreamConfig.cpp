#include "config/OutgoingStreamConfig.h"

#include "config/JsonRead.h"
#include "config/StreamCodes.h"
#include "config/delta/RequestCheck.h"
#include "stream_routing.pb.h"

OutgoingStreamConfig::OutgoingStreamConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  if (!value.is_object()) WrongType("outgoing stream", "object", value);
  ReadNumber(value, "stream_id", stream_id);
  if (const auto it = value.find("destination_addresses"); it != value.end()) {
    ForEachArrayElement(*it, "destination_addresses",
                        [this](const nlohmann::json& element) { destination_addresses.emplace_back(element); });
  }
  ReadNumber(value, "number_of_channels", number_of_channels);
  ReadNumber(value, "sample_rate", sample_rate);
  ReadNumber(value, "packet_time", packet_time);
  ReadNumber(value, "packet_time_custom_microseconds", packet_time_custom_microseconds);
  ReadNumber(value, "audio_format", audio_format);
  ReadNumber(value, "session_version", session_version);
  ReadText(value, "stream_name", stream_name);
  ReadTextList(value, "channel_labels", channel_labels);
  // What the API refuses of an outgoing stream is refused here as it would be sent.
  RequestCheck::ThrowOnStoredProblemOf<audio_worker::OutgoingStream>(*this);
}

OutgoingStreamConfig::OutgoingStreamConfig(const audio_worker::OutgoingStream& message)
    : stream_id(message.stream_id()),
      number_of_channels(message.number_of_channels()),
      sample_rate(static_cast<std::uint32_t>(message.sample_rate())),
      packet_time(stream_codes::PacketTimeCode(message.packet_time())),
      packet_time_custom_microseconds(message.packet_time_custom_microseconds()),
      audio_format(stream_codes::AudioFormatFromCodec(message.codec())),
      session_version(message.session_version()),
      stream_name(message.stream_name()),
      channel_labels(message.channel_labels().begin(), message.channel_labels().end()) {
  for (const auto& destination : message.destination_addresses()) destination_addresses.emplace_back(destination);
}

nlohmann::json OutgoingStreamConfig::get_json_object() const {
  nlohmann::json destinations = nlohmann::json::array();
  for (const auto& destination : destination_addresses) destinations.push_back(destination.get_json_object());
  return {{"stream_id", stream_id},
          {"destination_addresses", destinations},
          {"number_of_channels", number_of_channels},
          {"sample_rate", sample_rate},
          {"packet_time", packet_time},
          {"packet_time_custom_microseconds", packet_time_custom_microseconds},
          {"audio_format", audio_format},
          {"session_version", session_version},
          {"stream_name", stream_name},
          {"channel_labels", channel_labels}};
}

void OutgoingStreamConfig::ToProto(audio_worker::OutgoingStream* message) const {
  message->set_stream_id(stream_id);
  for (const auto& destination : destination_addresses) destination.ToProto(message->add_destination_addresses());
  message->set_number_of_channels(number_of_channels);
  message->set_sample_rate(static_cast<std::int32_t>(sample_rate));
  message->set_codec(static_cast<audio_worker::Codec>(stream_codes::CodecFromAudioFormat(audio_format)));
  message->set_packet_time(static_cast<audio_worker::PacketTime>(stream_codes::PacketTimeOfCode(packet_time)));
  message->set_session_version(session_version);
  message->set_stream_name(stream_name);
  for (const auto& label : channel_labels) message->add_channel_labels(label);
  message->set_packet_time_custom_microseconds(packet_time_custom_microseconds);
}
