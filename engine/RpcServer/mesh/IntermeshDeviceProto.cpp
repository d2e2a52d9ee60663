#include "RpcServer/mesh/IntermeshDeviceProto.h"

namespace intermesh_proto {

void ToMessage(const IntermeshAudioConfigurationConfig& configuration, audio_worker::IntermeshAudioConfiguration& out) {
  out.set_codec(static_cast<audio_worker::Codec>(configuration.codec));
  out.set_stream_allocation_size(configuration.stream_allocation_size);
  out.set_port_range_start(configuration.port_range_start);
  out.set_port_range_end(configuration.port_range_end);
  out.set_delivery_method(static_cast<audio_worker::IntermeshDeliveryMethod>(configuration.delivery_method));
  // An empty address is left unset.
  if (!configuration.multicast_address.empty()) out.set_multicast_address(configuration.multicast_address);
}

IntermeshAudioConfigurationConfig FromMessage(const audio_worker::IntermeshAudioConfiguration& message) {
  IntermeshAudioConfigurationConfig configuration;
  configuration.codec = message.codec();
  configuration.stream_allocation_size = message.stream_allocation_size();
  configuration.port_range_start = message.port_range_start();
  configuration.port_range_end = message.port_range_end();
  configuration.delivery_method = message.delivery_method();
  configuration.multicast_address = message.multicast_address();
  return configuration;
}

}  // namespace intermesh_proto
