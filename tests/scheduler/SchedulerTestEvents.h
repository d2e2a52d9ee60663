#pragma once

// Requests and events of the scheduler suites: a valid event of one party
// line with one peer, and its parts for tables to change one thing at a time.

#include <cstdint>
#include <string>

#include "scheduler.pb.h"

namespace orvex::testing {

inline audio_worker::EventPeerLink PeerMessage(const std::string& key, int listen_port,
                                               const std::string& address = "192.168.1.10") {
  audio_worker::EventPeerLink peer;
  peer.set_peer_key(key);
  peer.set_peer_label("Site " + key);
  peer.set_send_to_ip_address(address);
  peer.set_send_to_port(5004);
  peer.set_listen_port(listen_port);
  peer.set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  return peer;
}

inline audio_worker::EventResourceBinding BindingMessage(const std::string& key, audio_worker::EntityType type,
                                                         std::uint32_t session, int channel, bool inbound,
                                                         bool outbound) {
  audio_worker::EventResourceBinding binding;
  binding.set_resource_key(key);
  binding.set_label("Label " + key);
  binding.mutable_channel()->set_entity_type(type);
  binding.mutable_channel()->set_session_id(session);
  binding.mutable_channel()->set_channel_index(channel);
  binding.set_inbound(inbound);
  binding.set_outbound(outbound);
  return binding;
}

inline audio_worker::EventPartyLine LineMessage(const std::string& key, int listen_port = 42010) {
  audio_worker::EventPartyLine line;
  line.set_party_line_key(key);
  line.set_label("Line " + key);
  line.mutable_format()->set_number_of_channels(1);
  line.mutable_format()->set_sample_rate(48000);
  line.mutable_format()->set_codec(audio_worker::CODEC_L24);
  line.mutable_format()->set_packet_time(audio_worker::PACKETTIME_1MS);
  *line.add_peers() = PeerMessage("p1", listen_port);
  return line;
}

// An event of one line starting at admin time `start` for `duration_s`, the
// administration clock `admin_now`.
inline audio_worker::PrepareEventRequest EventRequest(const std::string& id, std::int64_t admin_now, std::int64_t start,
                                                      std::int64_t duration_s) {
  audio_worker::PrepareEventRequest request;
  request.set_user_data(7);
  request.set_event_id(id);
  request.set_event_name("Show " + id);
  request.set_admin_now_utc_ms(admin_now);
  request.set_start_utc_ms(start);
  request.set_total_duration_seconds(duration_s);
  *request.add_party_lines() = LineMessage("main");
  return request;
}

}  // namespace orvex::testing
