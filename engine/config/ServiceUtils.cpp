/*
 * Helpers that stand between the configuration, the host's network interfaces and the API
 * messages. One group answers questions about addresses: which local IPv4 address to show, whether
 * a text names a usable interface, what a host name resolves to. Another converts SRT settings,
 * packet times and entity codes. The largest, liveStatusToProto, joins the two: it checks the
 * endpoint's interface against the host first, corrects the status by what it finds, and then
 * writes the message. Several functions query the system or resolve names on each call, so their
 * answers can change between calls.
 */
#include "config/ServiceUtils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/AddressErrors.h"
#include "config/IniConfig.h"
#include "config/InterfaceAddress.h"
#include "config/IpAddr.h"
#include "config/OutboundAudioStreamConfig.h"
#include "common/ConnectionLiveStatus.h"
#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "config/InterfaceLookup.h"
#include "common/NetworkPolicy.h"
#include "shared.pb.h"
#include "tone_channel.pb.h"

namespace {

// Calls fn(name, address) for every IPv4 address of an interface that is up and
// not the loopback, in the system's order; false when the list cannot be read.
template <typename Fn>
bool forEachUsableIpv4(Fn&& fn) {
  // The list belongs to this function until freeifaddrs. A callback that returns false leaves the
  // loop by break, not by return, so the list is still freed.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // getifaddrs gives one entry per address, so an interface with two IPv4 addresses is seen
    // twice, and an entry may have no address at all.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    auto address = orvex::IpAddr::fromSockaddr(it->ifa_addr);
    if (!address || !address->asIpv4()) continue;
    if (!fn(std::string(it->ifa_name), *address->asIpv4())) break;
  }
  freeifaddrs(list);
  return true;
}

}  // namespace

std::string ServiceUtils::getPreferredLocalIpv4() {
  std::string routable;
  std::string linkLocal;
  const bool listed = forEachUsableIpv4([&](const std::string&, orvex::Ipv4Addr a) {
    const std::uint32_t v = a.value();
    if ((v >> 24) == 127) return true;
    if ((v >> 16) == 0xa9fe) {
      if (linkLocal.empty()) linkLocal = a.toString();
      return true;
    }
    routable = a.toString();
    return false;
  });
  if (!listed) return "127.0.0.1";
  if (!routable.empty()) return routable;
  if (!linkLocal.empty()) return linkLocal;
  return "127.0.0.1";
}

std::string ServiceUtils::describeIpv4Interfaces() {
  std::string out;
  const bool listed = forEachUsableIpv4([&](const std::string& name, orvex::Ipv4Addr a) {
    if (!out.empty()) out += ", ";
    out += name + " (" + a.toString() + ")";
    return true;
  });
  return listed ? out : std::string();
}

// An empty result means the text is acceptable. Otherwise the message names the key, quotes the
// clipped text, gives the reason and ends with the interfaces the user could choose from.
std::string ServiceUtils::interfaceAddressError(std::string_view key, std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string textCopy(text);
  in_addr probe{};
  // An IPv4 literal passes on its form alone; whether this host holds the address is not asked
  // here.
  if (inet_pton(AF_INET, textCopy.c_str(), &probe) == 1) return {};
  std::string out = std::string(key) + " '" + orvex::config::clipped(textCopy) + "' ";
  if (!text.empty()) {
    const auto resolved = orvex::InterfaceAddress::createResolved(textCopy);
    if (resolved) return {};
    // An interface of this host without an IPv4 address yet (its DHCP lease
    // still to come), an IPv6 address or a listing that failed is told as
    // such: "not the name of a network interface" sent the user to rename
    // an interface that was there.
    switch (resolved.error()) {
      case orvex::InterfaceAddressErr::Ipv6NotSupported:
      case orvex::InterfaceAddressErr::NoIpv4Address:
      case orvex::InterfaceAddressErr::LookupFailed:
        out += orvex::describeInterfaceAddressErr(resolved.error());
        break;
      default:
        out += "is not an IP address or the name of a network interface on this machine";
        break;
    }
  } else {
    out += "is not an IP address or the name of a network interface on this machine";
  }
  const std::string interfaces = describeIpv4Interfaces();
  if (!interfaces.empty()) out += "; the interfaces are " + interfaces;
  return out;
}

namespace {

// Codes outside the known range become 0, in both directions of the conversion: layout 3 gives 0,
// and so does arq 4.
std::int32_t FecLayout(int layout) { return layout == 1 || layout == 2 ? layout : 0; }
std::int32_t FecArq(int arq) { return arq >= 1 && arq <= 3 ? arq : 0; }

}  // namespace

SrtSettingsConfig ServiceUtils::protoSrtSettingsToSrtSettingsConfig(const audio_worker::SrtSettings& message) {
  SrtSettingsConfig config;
  config.latency_ms = message.latency_ms();
  config.passphrase = message.passphrase();
  config.pbkey_len = message.pbkey_len();
  config.stream_id = message.stream_id();
  config.dtls = message.dtls();
  config.payload_size = message.payload_size();
  config.connect_timeout_ms = message.connect_timeout_ms();
  config.peer_idle_timeout_ms = message.peer_idle_timeout_ms();
  config.fec.cols = message.fec().cols();
  // Without columns FEC is off and the other fields do nothing: they are not
  // kept, as they are not stored or answered.
  if (config.fec.cols == 0) return config;
  config.fec.rows = message.fec().rows();
  config.fec.layout = FecLayout(message.fec().layout());
  config.fec.arq = FecArq(message.fec().arq());
  return config;
}

void ServiceUtils::srtSettingsConfigToProtoSrtSettings(const SrtSettingsConfig& config,
                                                       audio_worker::SrtSettings* message) {
  message->set_latency_ms(config.latency_ms);
  message->set_passphrase(config.passphrase);
  message->set_pbkey_len(config.pbkey_len);
  message->set_stream_id(config.stream_id);
  message->set_dtls(config.dtls);
  message->set_payload_size(config.payload_size);
  message->set_connect_timeout_ms(config.connect_timeout_ms);
  message->set_peer_idle_timeout_ms(config.peer_idle_timeout_ms);
  // Tells a client that a passphrase exists without it having to look at the text itself.
  message->set_passphrase_set(!config.passphrase.empty());
  // Returning before mutable_fec matters: that call would create the sub-message, and FEC would
  // then appear as present though it is off.
  if (config.fec.cols == 0) return;
  auto* fec = message->mutable_fec();
  fec->set_cols(config.fec.cols);
  fec->set_rows(config.fec.rows);
  fec->set_layout(static_cast<audio_worker::SrtFecLayout>(FecLayout(config.fec.layout)));
  fec->set_arq(static_cast<audio_worker::SrtFecArq>(FecArq(config.fec.arq)));
}

// Gives the packet time in milliseconds as text. A code not listed here yields "-1", which a
// caller has to tell apart from a real time.
std::string ServiceUtils::packetTimeToPtime(unsigned long packet_time, unsigned custom_microseconds) {
  switch (packet_time) {
    case kPacketTime125us: return "0.125";
    case kPacketTime250us: return "0.25";
    case kPacketTime1ms: return "1";
    case kPacketTime4ms: return "4";
    case kPacketTime10ms: return "10";
    case kPacketTime20ms: return "20";
    case kPacketTimeCustom: {
      char text[32];
      // The division by 1000.0 keeps the fraction, and %.9g drops trailing zeros: 333 microseconds
      // give "0.333" and 5000 give "5".
      std::snprintf(text, sizeof text, "%.9g", custom_microseconds / 1000.0);
      return text;
    }
    default: return "-1";
  }
}

// Failure comes back as text, not as an empty string: "ERROR" for empty input and "NOT FOUND" for
// a name that does not resolve. Callers must compare with both before using the result as an
// address.
std::string ServiceUtils::getIpAddress(const std::string& text) {
  if (text.empty()) return "ERROR";
  // With IPv6 off, an IPv4 literal needs no lookup and is returned unchanged. With IPv6 on, even a
  // literal goes through the resolver.
  if (!orvex::NetworkPolicy::Instance().ipv6_enabled() && orvex::Ipv4Addr::parse(text)) return text;
  // The address-family policy picks the family; a name not answered within
  // the lookup limit does not resolve (for now).
  const auto resolved = orvex::ResolveWithinLimit(text);
  return resolved ? resolved->toString() : "NOT FOUND";
}

// An IPv4 literal is returned without checking that the host has it, so callers that care must ask
// isLocalIpv4Address as well. A name gives the first IPv4 address listed for it, and an empty
// result covers an unknown name, one without IPv4 and an unreadable list.
std::string ServiceUtils::resolveDestinationInterfaceToIpv4(const std::string& text) {
  if (text.empty()) return {};
  if (orvex::Ipv4Addr::parse(text)) return text;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string result;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Unlike forEachUsableIpv4, this walk does not filter on flags, so an interface that is down
    // or the loopback can still be matched by name.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name || text != it->ifa_name) continue;
    if (auto address = orvex::IpAddr::fromSockaddr(it->ifa_addr); address && address->asIpv4()) {
      result = address->asIpv4()->toString();
      break;
    }
  }
  freeifaddrs(list);
  return result;
}

// Asks the kernel by binding a throwaway UDP socket to the address. The port stays 0, so the
// system picks a free one and a port already in use cannot spoil the answer.
bool ServiceUtils::isLocalIpv4Address(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  if (address.s_addr == htonl(INADDR_ANY)) return true;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Without a socket the question cannot be answered, and the address counts as local, so a
  // shortage of descriptors is not reported as a missing interface.
  if (fd < 0) return true;
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr = address;
  // EADDRNOTAVAIL alone means the host lacks the address; other bind failures still count as
  // local. errno is read before close, which could overwrite it.
  const bool unavailable = ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 &&
                           errno == EADDRNOTAVAIL;
  ::close(fd);
  return !unavailable;
}

// Session ids win when the request has any; tone indices are then ignored. Otherwise each index is
// taken as a session id, and a request with neither gives an empty list.
std::vector<std::uint32_t> ServiceUtils::toneSessionIds(const audio_worker::RemoveToneChannelsRequest& request) {
  if (request.session_ids_size() > 0) return {request.session_ids().begin(), request.session_ids().end()};
  std::vector<std::uint32_t> ids;
  for (const std::int32_t index : request.tone_indices()) ids.push_back(static_cast<std::uint32_t>(index));
  return ids;
}

// Accepts the bracketed and zoned forms too and writes the 16 bytes in network order. On failure
// out is left untouched. The zone is dropped, so a caller that needs the link must take it from
// the text.
bool ParseIpv6Literal(const std::string& text, std::array<std::uint8_t, 16>& out) {
  // inet_pton reads up to a NUL byte; a text going on past one is no address.
  if (text.find('\0') != std::string::npos) return false;
  std::string copy = text;
  // Brackets come off before the zone: "[fe80::1%eth0]" becomes "fe80::1%eth0", then "fe80::1".
  // Cutting at '%' first would lose the closing bracket and leave the opening one in the text.
  if (copy.size() >= 3 && copy.front() == '[' && copy.back() == ']') copy = copy.substr(1, copy.size() - 2);
  if (const auto zone = copy.find('%'); zone != std::string::npos) copy.resize(zone);
  in6_addr parsed{};
  if (inet_pton(AF_INET6, copy.c_str(), &parsed) != 1) return false;
  std::memcpy(out.data(), parsed.s6_addr, out.size());
  return true;
}

namespace {

// Serves both the endpoint's own statistics and those of each peer, so a new field has to be added
// just once.
void SrtStatisticsToProto(const orvex::SrtStatisticsSnapshot& in, audio_worker::SrtStatistics* out) {
  out->set_rtt_ms(in.rtt_ms);
  out->set_bandwidth_mbps(in.bandwidth_mbps);
  out->set_send_rate_mbps(in.send_rate_mbps);
  out->set_receive_rate_mbps(in.receive_rate_mbps);
  out->set_latency_ms(in.latency_ms);
  out->set_receive_buffer_ms(in.receive_buffer_ms);
  out->set_packets_in_flight(in.packets_in_flight);
  out->set_packets_sent(in.packets_sent);
  out->set_packets_received(in.packets_received);
  out->set_packets_retransmitted(in.packets_retransmitted);
  out->set_packets_send_lost(in.packets_send_lost);
  out->set_packets_receive_lost(in.packets_receive_lost);
  out->set_packets_send_dropped(in.packets_send_dropped);
  out->set_packets_receive_dropped(in.packets_receive_dropped);
  out->set_packets_fec_recovered(in.packets_fec_recovered);
  out->set_packets_fec_unrecoverable(in.packets_fec_unrecoverable);
  out->set_packets_undecrypted(in.packets_undecrypted);
  out->set_bytes_sent(in.bytes_sent);
  out->set_bytes_received(in.bytes_received);
  out->set_connection_age_ms(in.connection_age_ms);
}

audio_worker::RemoteConnectionError ErrorToProto(orvex::ConnectionError error) {
  // The cases are the numeric values of orvex::ConnectionError, so renumbering that enumeration
  // would change the reported errors without a compile error here. A value outside 0 to 8 is
  // reported as unknown.
  switch (static_cast<int>(error)) {
    case 0: return audio_worker::REMOTE_CONNECTION_ERROR_PORT_IN_USE;
    case 1: return audio_worker::REMOTE_CONNECTION_ERROR_INTERFACE_NOT_FOUND;
    case 2: return audio_worker::REMOTE_CONNECTION_ERROR_MULTICAST_JOIN_FAILED;
    case 3: return audio_worker::REMOTE_CONNECTION_ERROR_ADDRESS_UNRESOLVED;
    case 4: return audio_worker::REMOTE_CONNECTION_ERROR_CONNECT_FAILED;
    case 5: return audio_worker::REMOTE_CONNECTION_ERROR_HANDSHAKE_FAILED;
    case 6: return audio_worker::REMOTE_CONNECTION_ERROR_SOCKET_ERROR;
    case 7: return audio_worker::REMOTE_CONNECTION_ERROR_HANDSHAKE_INCOMPLETE;
    case 8: return audio_worker::REMOTE_CONNECTION_ERROR_RETURN_ROUTE_MISMATCH;
    default: return audio_worker::REMOTE_CONNECTION_ERROR_UNKNOWN;
  }
}

}  // namespace

namespace {

// The IPv6 side of an interface that has no IPv4 address here: given as one
// of its IPv6 addresses, while the host holds it; given by name, for an IPv6
// endpoint, when its sender finds the interface and a source there (a
// multicast group needs the interface alone). The address shown, or nothing
// when the interface is not here for IPv6.
std::optional<std::string> Ipv6InterfaceHere(const std::string& interface_address, const std::string& endpoint_address) {
  // An address literal is settled in this branch; an IPv4 one gives nothing, since the caller has
  // already tried that family.
  if (const auto given = orvex::IpAddr::parse(interface_address)) {
    if (given->isV6() && orvex::AddressIsLocal(interface_address)) return given->toString();
    return std::nullopt;
  }
  // A name can be judged only against an IPv6 literal endpoint; an endpoint given as a host name
  // is not looked up here and gives nothing.
  const auto endpoint = orvex::IpAddr::parse(endpoint_address);
  if (!endpoint || !endpoint->isV6()) return std::nullopt;
  const auto found = orvex::ResolveIpv6Interface(interface_address, *endpoint);
  if (!found || found->index == 0 || (!found->source && !endpoint->isMulticast())) return std::nullopt;
  // A multicast endpoint may have an interface but no source. The result is then an empty string,
  // which still counts as found and differs from nullopt.
  return found->source ? found->source->toString() : std::string();
}

}  // namespace

// Takes the status by value because the interface check may add an error and change the state
// before anything is written. With an empty interface address the check is skipped and the status
// goes out as reported.
void ServiceUtils::liveStatusToProto(orvex::ConnectionLiveStatus status, const std::string& interface_address,
                                     audio_worker::RemoteConnectionLiveStatus* out,
                                     const std::string& endpoint_address) {
  if (!interface_address.empty()) {
    const std::string ipv4 = resolveDestinationInterfaceToIpv4(interface_address);
    std::optional<std::string> ipv6;
    // IPv6 is tried only when no IPv4 address was found, so an interface with both is shown by its
    // IPv4 address.
    if (ipv4.empty()) ipv6 = Ipv6InterfaceHere(interface_address, endpoint_address);
    if (ipv6) {
      out->set_resolved_interface_address(*ipv6);
    } else if (ipv4.empty() || !orvex::Ipv4Addr::parse(ipv4) || !isLocalIpv4Address(ipv4)) {
      status.AddError(orvex::ConnectionError::InterfaceNotFound);
      // Nothing is sent or received on an interface the host does not have:
      // an endpoint bound to one is in error, whatever its socket reports
      // (a receiver's socket may well be open on every address).
      if (status.status != orvex::kStatusNotRunning) status.status = orvex::kStatusError;
    } else {
      out->set_resolved_interface_address(ipv4);
    }
  }
  // Values outside 1 to 6 are sent as unknown, not cast to a number the API enumeration may lack.
  // This has to follow the interface check, which can set the error state.
  out->set_status(status.status >= 1 && status.status <= 6
                      ? static_cast<audio_worker::RemoteConnectionStatus>(status.status)
                      : audio_worker::REMOTE_CONNECTION_STATUS_UNKNOWN);
  for (const orvex::ConnectionError error : status.errors) out->add_errors(ErrorToProto(error));
  out->set_last_error(status.last_error);
  out->set_sampled_at_unix_ms(orvex::UnixNowMs());
  out->set_connected(status.connected);
  out->set_connected_since_unix_ms(status.connected_since_unix_ms);
  out->set_connect_count(status.connect_count);
  out->set_last_packet_received_unix_ms(status.last_packet_received_unix_ms);
  out->set_last_packet_sent_unix_ms(status.last_packet_sent_unix_ms);
  out->set_packets_received(status.packets_received);
  out->set_bytes_received(status.bytes_received);
  out->set_packets_sent(status.packets_sent);
  out->set_bytes_sent(status.bytes_sent);
  out->set_packets_dropped(status.packets_dropped);
  out->set_send_errors(status.send_errors);
  out->set_unmatched_packets(status.unmatched_packets);
  out->set_rejected_connection_count(status.rejected_connection_count);
  out->set_multicast(status.multicast);
  out->set_multicast_joined(status.multicast_joined);
  out->set_streams_sharing_port(status.streams_sharing_port);
  out->set_filtered_sender_packets(status.filtered_sender_packets);
  out->set_turn_relay_address(status.turn_relay_address);
  out->set_turn_relay_port(status.turn_relay_port);
  out->set_encryption(static_cast<audio_worker::StreamEncryption>(status.encryption));
  out->set_encryption_keyed(status.encryption_keyed);
  out->set_packets_unkeyed(status.packets_unkeyed);
  out->set_packets_undecryptable(status.packets_undecryptable);
  // Counts the peers with a connection time, which may be fewer than the peers listed: three peers
  // of which one has 0 give a count of 2.
  std::uint32_t connected_peers = 0;
  for (const orvex::PeerStatus& peer : status.peers) {
    auto* p = out->add_peers();
    p->set_ip_address(peer.address);
    p->set_port(peer.port);
    p->set_connected_since_unix_ms(peer.connected_since_unix_ms);
    p->set_last_packet_received_unix_ms(peer.last_packet_received_unix_ms);
    p->set_last_packet_sent_unix_ms(peer.last_packet_sent_unix_ms);
    p->set_packets_received(peer.packets_received);
    p->set_bytes_received(peer.bytes_received);
    p->set_packets_sent(peer.packets_sent);
    p->set_bytes_sent(peer.bytes_sent);
    p->set_security(peer.security);
    // The mutable_ accessor creates the sub-message, so it is called only when there are
    // statistics; a peer without them leaves the field unset.
    if (peer.srt_statistics) SrtStatisticsToProto(*peer.srt_statistics, p->mutable_srt_statistics());
    if (peer.connected_since_unix_ms != 0) ++connected_peers;
  }
  out->set_connected_peer_count(connected_peers);
  if (status.srt_statistics) SrtStatisticsToProto(*status.srt_statistics, out->mutable_srt_statistics());
  if (status.avb_status) {
    const orvex::AvbStatusSnapshot& avb = *status.avb_status;
    auto* a = out->mutable_avb_status();
    a->set_reservation_state(static_cast<audio_worker::AvbReservationState>(avb.reservation_state));
    a->set_failure_code(avb.failure_code);
    // An id of 0 stands for no failing bridge, and the field is then left unset instead of holding
    // eight zero bytes.
    if (avb.failure_bridge_id != 0) {
      std::string id(8, '\0');
      // Writes the most significant byte first: i = 0 shifts by 56 and i = 7 by 0, so
      // 0x0011223344556677 becomes the bytes 00 11 22 and so on to 77, whatever the host's byte
      // order.
      for (int i = 0; i < 8; ++i) id[i] = static_cast<char>(avb.failure_bridge_id >> (8 * (7 - i)));
      a->set_failure_bridge_id(id);
    }
    a->set_frames_sent(avb.frames_sent);
    a->set_frames_received(avb.frames_received);
    a->set_frames_late(avb.frames_late);
    a->set_sequence_errors(avb.sequence_errors);
  }
}

std::uint32_t ServiceUtils::protoEntityTypeToEntityType(std::int64_t type) {
  // Codes 17, 0, negative ones and those above 18 become 0. The range is tested on the 64-bit
  // value before narrowing, so 4294967297 gives 0 and does not wrap to 1.
  return (type >= 1 && type <= 16) || type == 18 ? static_cast<std::uint32_t>(type) : 0;
}
