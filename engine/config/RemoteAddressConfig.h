#pragma once

// The stored record of one stream endpoint: the far end of every network leg
// (inbound and outbound streams, forwarders, direct outs, stream routing).
// Copied by value into every transport that keeps it. Codes are the API's
// enumeration numbers, stored as numbers.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/AvbSettingsConfig.h"
#include "config/IConfig.h"
#include "config/SrtSettingsConfig.h"
#include "config/StreamSecurityConfig.h"

namespace audio_worker {
class RemoteAddress;
}

class RemoteAddressConfig : public IConfig {
 public:
  std::string ip_address;  // an IPv4 or IPv6 literal, a host name or a multicast group ("address")
  std::int32_t port = 0;
  std::string destination_interface_address;  // interface name or address; empty for none
  std::int32_t transport_protocol = 1;         // TransportProtocol: 1 UDP, 2 TCP, 3 TLS, 4 DTLS, 5 TURN, 6 SRT
  std::int32_t tcp_role = 0;                   // TcpRole: 0 none, 1 connect, 2 listen
  SrtSettingsConfig srt_settings;
  // Source-specific multicast: the only sender accepted on a multicast group
  // (address or host name); empty for any.
  std::string multicast_sender_ip;
  // ClockReference: 0 AUTO, 1 COMMON_PTP (the sender's timestamps are on our PTP
  // media clock), 2 INDEPENDENT (the offset is measured).
  std::uint8_t clock_reference = 0;
  std::int32_t media_transport = 0;  // 0 AES67 (IP), 1 AVB
  orvex::avb::AvbSettingsConfig avb_settings;
  StreamSecurityConfig security;
  // Run time only, never stored: the destination wants the source clock identity message.
  bool send_clock_identity = false;
  // Run time only, never stored: `security` is what the stream's encryption
  // method (ML-KEM) gave an endpoint defined without any, so that a listing
  // shows the endpoint as it was defined and the method alone decides.
  bool security_of_stream = false;

  RemoteAddressConfig() = default;
  // Any value but an object gives the defaults. Throws std::runtime_error for
  // a key of the wrong JSON type.
  explicit RemoteAddressConfig(nlohmann::json value);
  explicit RemoteAddressConfig(const audio_worker::RemoteAddress& message);

  nlohmann::json get_json_object() const override;
  // The whole endpoint as its message (AVB endpoints through write_media_transport).
  void ToProto(audio_worker::RemoteAddress* message) const;
  // For an AVB endpoint: empties the IP part of the message and writes the AVB settings.
  void write_media_transport(audio_worker::RemoteAddress* message) const;

  // The first problem of the endpoint as a destination of a stream, empty when
  // it can be used: its security, AVB settings, transport, port, IPv6 policy,
  // then the address (resolved: BLOCKS on a name lookup, control threads only;
  // never a broadcast address of this host)
  // and the interface. With `here` false the address and an interface given
  // by name are not looked up: what the definition says, not what this host
  // has now (a stored stream whose interface is not up yet still starts,
  // shows its interface as not found and is rebuilt until it appears); an
  // interface given as an address (a virtual IP) is still judged here.
  std::string destination_error(bool here = true) const;
  // Why a destination that is a broadcast address of this host cannot be sent
  // to (orvex::IsIpv4BroadcastHere); the sender says the same of one it meets.
  static std::string BroadcastProblem(const std::string& address);
  // A sending endpoint to a link-local IPv6 address (the address text, as
  // resolved) that names neither a zone nor an interface: the link would be
  // the routes' choice. Empty otherwise.
  std::string link_local_error(const std::string& address) const;
  // A receive endpoint that connects out (TCP in the connect role, SRT in
  // any role but listen) to a link-local IPv6 address without a zone: the
  // receiver's connect names no interface, so the zone is the only way to
  // its link. A name is judged by the address it resolves to: the answer at
  // hand without waiting, else a lookup that BLOCKS within its bound (only a
  // name never answered). Empty otherwise.
  std::string connect_link_local_error() const;
  // The part of that judgement which holds for any endpoint, one that names
  // no address of its own too (a receiver on every address, a TCP listener):
  // its security, AVB settings, transport and port. Never looks anything up.
  std::string transport_error() const;
  // Why the port cannot be a socket's (outside 1-65535), empty when it can.
  std::string port_error() const;
  // Why the address cannot be used while IPv6 is off (it is an IPv6
  // literal), empty when it can. Judges every stream's source and destination.
  std::string ipv6_policy_error() const;
  // Why the SRT settings of an SRT endpoint cannot be set up (its transport
  // would never be made), empty when they can or the endpoint is not SRT.
  std::string srt_error() const;
  // Not empty and holding ':'.
  static bool IsIpv6Text(const std::string& text);

  // Same address text (no resolution), port, protocol, TCP role, interface, media
  // transport, AVB and security settings; SRT settings are not compared.
  bool SameEndpoint(const RemoteAddressConfig& other) const;
  // The name a stream gives this endpoint's statistics baseline: its address
  // text and port with the protocol, TCP role, interface, media transport,
  // AVB stream and security method, so that two destinations of one stream
  // that SameEndpoint tells apart (one address and port over UDP and TCP, or
  // from two interfaces) never share one baseline.
  std::string StatisticsKey() const;

  // *out = the IPv4 sender to accept (in_addr value), 0 for none; true with 0
  // when no sender is set or it is IPv6. False when the sender does not resolve.
  // May look a host name up: control threads only.
  bool get_multicast_sender_filter(std::uint32_t* out) const;
  // Why multicast_sender_ip cannot be the one sender of a group of the given
  // family, empty when it can or names none: every receiver that honours it
  // judges it here. May look a host name up: control threads only.
  std::string multicast_sender_error(bool group_ipv6) const;
  // Where this source is received, judged alike by every receiver that joins
  // groups (inbound streams, packet forwarders, video inbound streams): the
  // interface it names, else for a multicast group the audio interface given
  // (audio_interface, IPv4 text, empty when none is set). *ipv4 is that
  // interface's IPv4 address, empty where neither names one (a group is then
  // joined on the system's choice). A named interface this host lacks, or one
  // without an IPv4 address for an IPv4 source (without IPv6 for an IPv6 one),
  // gives why: its group would never be joined, and a stream shown ready
  // would hear nothing. Reads the host's interfaces: control threads only.
  std::string receive_interface_error(bool multicast, bool ipv6, const std::string& audio_interface,
                                      std::string* ipv4) const;

 private:
  // An AVB endpoint is known by the synthetic address and port of its stream id.
  void UseSyntheticEndpoint();
};
