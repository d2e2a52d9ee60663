#include "config/OutputAudioDeviceConfig.h"

#include "config/JsonRead.h"
#include "config/OutboundAudioStreamConfig.h"
#include "config/delta/RequestCheck.h"
#include "output_device_audio.pb.h"

OutputAudioDeviceConfig::OutputAudioDeviceConfig(nlohmann::json value) {
  if (!value.is_object()) return;
  using namespace orvex::json_read;
  ReadNumber(value, "device_id", device_id);
  ReadNumber(value, "channels", channels);
  ReadNumber(value, "sample_rate", sample_rate);
  ReadText(value, "stream_name", stream_name);
  ReadNumber(value, "provisioned_at", provisioned_at);
  packet_loss_concealment = PacketLossConcealmentConfig::FromJson(value);
  ReadText(value, "device_uid", device_uid);
  ReadText(value, "device_name", device_name);
  // A negative number or a name the API refuses is refused here as it would be sent.
  RequestCheck::ThrowOnStoredProblemOf<audio_worker::OutputDeviceAudio>(*this);
}

OutputAudioDeviceConfig::OutputAudioDeviceConfig(const audio_worker::OutputDeviceAudio& message)
    : device_id(message.device_id()),
      channels(static_cast<std::uint32_t>(message.out_channels())),
      sample_rate(static_cast<std::uint32_t>(message.sample_rate())),
      stream_name(message.stream_name()),
      provisioned_at(message.provisioned_at()),
      device_uid(message.device_uid()),
      device_name(message.device_name()) {
  if (message.has_packet_loss_concealment())
    packet_loss_concealment = PacketLossConcealmentConfig::FromProto(message.packet_loss_concealment());
}

nlohmann::json OutputAudioDeviceConfig::get_json_object() const {
  return {{"device_id", device_id},
          {"channels", channels},
          {"sample_rate", sample_rate},
          {"stream_name", stream_name},
          {"provisioned_at", provisioned_at},
          {"packet_loss_concealment", packet_loss_concealment.ToJson()},
          {"device_uid", device_uid},
          {"device_name", device_name}};
}

void OutputAudioDeviceConfig::ToProto(audio_worker::OutputDeviceAudio* message) const {
  message->set_device_id(device_id);
  message->set_out_channels(static_cast<std::int32_t>(channels));
  message->set_sample_rate(static_cast<std::int32_t>(sample_rate));
  message->set_stream_name(stream_name);
  message->set_provisioned_at(provisioned_at);
  packet_loss_concealment.ToProto(message->mutable_packet_loss_concealment());
  message->set_device_uid(device_uid);
  message->set_device_name(device_name);
}

std::string OutputAudioDeviceConfig::validation_error() const {
  // The channel checks of concealment come first; a channel count of 0 is caught below.
  const std::string concealment = packet_loss_concealment.problem(channels);
  if (!concealment.empty()) return concealment;
  if (channels == 0) return "an output device needs at least one channel";
  // The stream's channel index is 8 bits wide.
  if (channels > 255) return std::to_string(channels) + " channels is outside 1-255";
  return StreamFormatError(sample_rate, channels, kPacketTime1ms, 0);
}
