#pragma once

// A stream the timestamp-preserving stream router receives (section
// "streamRoutingIncomingStreams").

#include <cstdint>
#include <string>
#include <vector>

#include "config/IConfig.h"
#include "config/RemoteAddressConfig.h"

namespace audio_worker {
class IncomingStream;
}

class IncomingStreamConfig : public IConfig {
 public:
  std::uint32_t stream_id = 0;
  RemoteAddressConfig source_address;
  std::int32_t number_of_channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t packet_time = 0;  // PacketTime 1..7
  std::uint32_t packet_time_custom_microseconds = 0;
  std::uint64_t audio_format = 0;  // audio format code
  std::string stream_name;
  std::vector<std::string> channel_labels;

  IncomingStreamConfig() = default;
  // Reads the object form of "source_address" and the older flat source keys,
  // which win. Throws std::runtime_error for a key of the wrong JSON type.
  explicit IncomingStreamConfig(nlohmann::json value);
  explicit IncomingStreamConfig(const audio_worker::IncomingStream& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::IncomingStream* message) const;

  // What of the source the router would take and not serve, empty when it
  // serves all of it. The router receives RTP over UDP (opened first when the
  // source is encrypted) and keeps the sender's timestamps: a TCP, TLS, DTLS,
  // TURN or SRT transport, an AVB source or a clock reference other than AUTO
  // would be answered as made and then received as plain UDP, and a port
  // outside 1-65535 received on another port or none, and a packet over the
  // 1500 bytes of the datagram it reads cut short; an IPv6 source while IPv6
  // is switched off is refused as an inbound stream's is. Every path that
  // makes a routed input judges it by this: the API and a configuration
  // applied before anything changes, and the router itself, which refuses a
  // stored one at start (the stored configuration keeps it, with a WARNING).
  std::string ReceptionProblem() const;
};
