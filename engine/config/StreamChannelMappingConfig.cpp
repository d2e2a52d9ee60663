#include "config/StreamChannelMappingConfig.h"

#include "config/Gain.h"
#include "config/JsonRead.h"
#include "stream_routing.pb.h"

StreamChannelMappingConfig::StreamChannelMappingConfig(nlohmann::json value) {
  if (!value.is_object()) return;
  using namespace orvex::json_read;
  ReadNumber(value, "incoming_stream_id", incoming_stream_id);
  ReadNumber(value, "incoming_channel_index", incoming_channel_index);
  ReadNumber(value, "outgoing_stream_id", outgoing_stream_id);
  ReadNumber(value, "outgoing_channel_index", outgoing_channel_index);
  if (const auto it = value.find("gain"); it != value.end()) gain = orvex::gain::clampDbJson<float>(*it, "gain");
}

StreamChannelMappingConfig::StreamChannelMappingConfig(const audio_worker::StreamChannelMapping& message)
    : incoming_stream_id(message.incoming_stream_id()),
      incoming_channel_index(message.incoming_channel_index()),
      outgoing_stream_id(message.outgoing_stream_id()),
      outgoing_channel_index(message.outgoing_channel_index()),
      gain(orvex::gain::clampDb<float>(message.gain(), "gain")) {}

nlohmann::json StreamChannelMappingConfig::get_json_object() const {
  return {{"incoming_stream_id", incoming_stream_id},
          {"incoming_channel_index", incoming_channel_index},
          {"outgoing_stream_id", outgoing_stream_id},
          {"outgoing_channel_index", outgoing_channel_index},
          {"gain", gain}};
}

void StreamChannelMappingConfig::ToProto(audio_worker::StreamChannelMapping* message) const {
  message->set_incoming_stream_id(incoming_stream_id);
  message->set_incoming_channel_index(incoming_channel_index);
  message->set_outgoing_stream_id(outgoing_stream_id);
  message->set_outgoing_channel_index(outgoing_channel_index);
  message->set_gain(gain);
}
