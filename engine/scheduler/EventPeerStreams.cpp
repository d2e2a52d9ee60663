/*
 * Turns a party line and one of its peer links into an inbound and an outbound stream record.
 * Problem builds its records through the same Inbound and Outbound functions, so a field added
 * there is checked as well. No state is kept between calls. The session ids are copied from the
 * link, so they must be assigned before records meant for running streams are built.
 */
#include "scheduler/EventPeerStreams.h"

#include "config/delta/RequestCheck.h"

namespace orvex {

namespace {

// The inbound peer streams measure the offset of the peer's clock.
constexpr std::uint8_t kClockReferenceIndependent = 2;

// For event e1, line main and peer paris, the inbound text handed to FitName is "Event e1 main
// from paris".
std::string StreamName(const std::string& event_id, const EventPartyLine& line, const char* direction,
                       const EventPeerLink& peer) {
  return RequestCheck::FitName("Event " + event_id + " " + line.partyLineKey + " " + direction + " " + peer.peerKey);
}

// Both directions share the interface and the transport and differ in address and port: Inbound
// passes the expected source with the local listen port, Outbound the peer's own address and port.
RemoteAddressConfig PeerAddress(const std::string& address, std::uint32_t port, const std::string& interface_address,
                                const EventPeerLink& peer) {
  RemoteAddressConfig remote;
  remote.ip_address = address;
  remote.port = static_cast<std::int32_t>(port);
  remote.destination_interface_address = interface_address;
  remote.transport_protocol = static_cast<std::int32_t>(peer.transportProtocol);
  return remote;
}

// The line's peer format on an inbound or outbound stream record.
template <typename StreamRecord>
void UseFormat(const EventStreamFormat& format, StreamRecord& record) {
  // Filled from the line and not from the peer, so both directions and all peers of a line get the
  // same format.
  record.number_of_channels = format.numberOfChannels;
  record.sample_rate = format.sampleRate;
  record.packet_time = static_cast<std::int32_t>(format.packetTime);
  record.packet_time_custom_microseconds = format.packetTimeCustomMicroseconds;
  record.audio_format = format.audioFormat;
}

}  // namespace

InboundAudioStreamConfig EventPeerStreams::Inbound(const std::string& event_id, const std::string& interface_address,
                                                   const EventPartyLine& line, const EventPeerLink& peer) {
  InboundAudioStreamConfig record;
  record.session_id = peer.inboundStreamSessionId;
  record.source_address = PeerAddress(peer.expectSourceIpAddress, peer.listenPort, interface_address, peer);
  // Set after PeerAddress, which serves both directions, so that the outbound address keeps its
  // default clock reference.
  record.source_address.clock_reference = kClockReferenceIndependent;
  UseFormat(line.format, record);
  record.stream_name = StreamName(event_id, line, "from", peer);
  // Has to stay last: a field changed after this call would not be seen by it.
  record.UpdateValidity();
  return record;
}

OutboundAudioStreamConfig EventPeerStreams::Outbound(const std::string& event_id,
                                                     const std::string& interface_address,
                                                     const EventPartyLine& line, const EventPeerLink& peer) {
  OutboundAudioStreamConfig record;
  record.session_id = peer.outboundStreamSessionId;
  // The record takes a list of destinations, and a peer link gives exactly one.
  record.remote_addresses = {PeerAddress(peer.sendToIpAddress, peer.sendToPort, interface_address, peer)};
  UseFormat(line.format, record);
  record.stream_name = StreamName(event_id, line, "to", peer);
  return record;
}

// Event id and interface address are passed empty, so the answer depends on the line and the peer
// alone. The inbound record is judged first; when both have a problem, only the inbound one is
// told.
std::string EventPeerStreams::Problem(const EventPartyLine& line, const EventPeerLink& peer) {
  // The checks the stream managers make before they start a stream.
  if (const std::string problem = Inbound({}, {}, line, peer).validation_error(); !problem.empty())
    return "inbound stream: " + problem;
  if (const std::string problem = Outbound({}, {}, line, peer).validation_error(false); !problem.empty())
    return "outbound stream: " + problem;
  return {};
}

}  // namespace orvex
