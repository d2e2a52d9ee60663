#include "config/RemoteAddressConfig.h"

#include <arpa/inet.h>

#include <algorithm>

#include "config/AvbSettingsJson.h"
#include "config/ConfigValueError.h"
#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "config/HostText.h"
#include "config/Ipv4Addr.h"
#include "config/JsonRead.h"
#include "config/ServiceUtils.h"
#include "config/StreamCodes.h"
#include "config/InterfaceLookup.h"
#include "common/NetworkPolicy.h"
#include "shared.pb.h"
#include "common/TransportProtocol.h"

namespace {

constexpr std::int32_t kAvb = 1;

SrtSettingsConfig SrtFromJson(const nlohmann::json& value) {
  using namespace orvex::json_read;
  SrtSettingsConfig srt;
  ReadNumber(value, "latency_ms", srt.latency_ms);
  ReadText(value, "passphrase", srt.passphrase);
  ReadNumber(value, "pbkey_len", srt.pbkey_len);
  ReadText(value, "stream_id", srt.stream_id);
  ReadBoolean(value, "dtls", srt.dtls);
  ReadNumber(value, "payload_size", srt.payload_size);
  ReadNumber(value, "connect_timeout_ms", srt.connect_timeout_ms);
  ReadNumber(value, "peer_idle_timeout_ms", srt.peer_idle_timeout_ms);
  if (const auto fec = value.find("fec"); fec != value.end() && fec->is_object()) {
    ReadNumber(*fec, "cols", srt.fec.cols);
    // Without columns FEC is off and the other fields do nothing: they are
    // not kept, as they are not written or answered.
    if (srt.fec.cols == 0) return srt;
    ReadNumber(*fec, "rows", srt.fec.rows);
    std::uint32_t layout = 0;
    std::uint32_t arq = 0;
    ReadNumber(*fec, "layout", layout);
    ReadNumber(*fec, "arq", arq);
    srt.fec.layout = layout <= 2 ? static_cast<std::int32_t>(layout) : 0;
    srt.fec.arq = arq <= 3 ? static_cast<std::int32_t>(arq) : 0;
  }
  return srt;
}

nlohmann::json SrtToJson(const SrtSettingsConfig& srt) {
  nlohmann::json object = {{"latency_ms", srt.latency_ms},
                           {"passphrase", srt.passphrase},
                           {"pbkey_len", srt.pbkey_len},
                           {"stream_id", srt.stream_id},
                           {"dtls", srt.dtls},
                           {"payload_size", srt.payload_size},
                           {"connect_timeout_ms", srt.connect_timeout_ms},
                           {"peer_idle_timeout_ms", srt.peer_idle_timeout_ms}};
  if (srt.fec.cols != 0) {
    object["fec"] = {
        {"cols", srt.fec.cols}, {"rows", srt.fec.rows}, {"layout", srt.fec.layout}, {"arq", srt.fec.arq}};
  }
  return object;
}

}  // namespace

RemoteAddressConfig::RemoteAddressConfig(nlohmann::json value) {
  if (!value.is_object()) return;
  using namespace orvex::json_read;
  ReadText(value, "address", ip_address);
  ReadText(value, "ip_address", ip_address);
  ReadNumber(value, "port", port);
  ReadText(value, "destination_interface", destination_interface_address);
  ReadText(value, "destination_interface_address", destination_interface_address);
  ReadNumber(value, "transport_protocol", transport_protocol);
  ReadNumber(value, "tcp_role", tcp_role);
  ReadText(value, "multicast_sender_ip", multicast_sender_ip);
  if (const auto it = value.find("security"); it != value.end()) security = StreamSecurityConfig::FromJson(*it);
  if (const auto it = value.find("clock_reference"); it != value.end()) {
    const auto code = Number<std::uint32_t>(*it, "clock_reference");
    clock_reference = code <= 2 ? static_cast<std::uint8_t>(code) : 0;
  }
  if (const auto it = value.find("media_transport"); it != value.end()) {
    media_transport = Number<std::int64_t>(*it, "media_transport") == kAvb ? kAvb : 0;
    if (media_transport == kAvb) {
      if (const auto avb = value.find("avb"); avb != value.end())
        avb_settings = orvex::avb::AvbSettingsFromJson(*avb);
    }
  }
  if (const auto it = value.find("srt_settings"); it != value.end() && it->is_object())
    srt_settings = SrtFromJson(*it);
  if (media_transport == kAvb) UseSyntheticEndpoint();
}

RemoteAddressConfig::RemoteAddressConfig(const audio_worker::RemoteAddress& message) {
  ip_address = message.ip_address();
  port = message.port();
  destination_interface_address = message.destination_interface_address();
  multicast_sender_ip = message.multicast_sender_ip();
  // None given (or a number the schema lacks) is UDP, an AES67 stream's own
  // transport: clients older than the field send none (docs/audio.md).
  const int protocol = message.transport_protocol();
  transport_protocol = protocol >= 2 && protocol <= 6 ? protocol : 1;
  tcp_role = stream_codes::KnownTcpRole(message.tcp_role());
  const int clock = message.clock_reference();
  clock_reference = clock == 1 || clock == 2 ? static_cast<std::uint8_t>(clock) : 0;
  srt_settings = ServiceUtils::protoSrtSettingsToSrtSettingsConfig(message.srt_settings());
  security = StreamSecurityConfig::FromProto(message.security());
  if (message.media_transport() == kAvb) {
    media_transport = kAvb;
    const auto& avb = message.avb_settings();
    avb_settings.stream_id = avb.stream_id();
    if (const auto mac = orvex::avb::MacFromBytes(avb.destination_mac())) {
      avb_settings.destination_mac = *mac;
    } else {
      avb_settings.destination_mac_problem = "AVB destination_mac has " +
                                             std::to_string(avb.destination_mac().size()) +
                                             " bytes; a MAC address has 6 (none for the default)";
    }
    avb_settings.vlan_id = avb.vlan_id();
    avb_settings.vlan_priority = avb.vlan_pcp();
    avb_settings.sr_class = static_cast<std::uint32_t>(avb.sr_class());
    avb_settings.interface_name = avb.interface_name();
    avb_settings.max_transit_time_us = avb.max_transit_time_us();
    avb_settings.reservation_enabled = avb.reservation_enabled();
    avb_settings.container_bits = avb.container_bits();
    UseSyntheticEndpoint();
  }
}

void RemoteAddressConfig::UseSyntheticEndpoint() {
  ip_address = orvex::avb::SyntheticAddress(avb_settings.stream_id);
  port = orvex::avb::SyntheticPort(avb_settings.stream_id);
  transport_protocol = 1;
  tcp_role = 0;
  multicast_sender_ip.clear();
  destination_interface_address.clear();
}

nlohmann::json RemoteAddressConfig::get_json_object() const {
  nlohmann::json object = {{"address", ip_address},
                           {"port", static_cast<std::uint32_t>(port)},
                           {"destination_interface", destination_interface_address},
                           {"destination_interface_address", destination_interface_address},
                           {"transport_protocol", static_cast<std::uint32_t>(transport_protocol)},
                           {"tcp_role", static_cast<std::uint32_t>(tcp_role)}};
  if (!multicast_sender_ip.empty()) object["multicast_sender_ip"] = multicast_sender_ip;
  if (clock_reference != 0) object["clock_reference"] = clock_reference;
  if (security.method != 0) object["security"] = security.ToJson();
  if (media_transport == kAvb) {
    object["media_transport"] = 1u;
    object["avb"] = orvex::avb::AvbSettingsToJson(avb_settings);
  }
  if (transport_protocol == kTransportSrt) object["srt_settings"] = SrtToJson(srt_settings);
  return object;
}

void RemoteAddressConfig::ToProto(audio_worker::RemoteAddress* message) const {
  message->set_ip_address(ip_address);
  message->set_port(port);
  message->set_destination_interface_address(destination_interface_address);
  message->set_transport_protocol(
      static_cast<audio_worker::TransportProtocol>(stream_codes::KnownTransportProtocol(transport_protocol)));
  message->set_tcp_role(static_cast<audio_worker::TcpRole>(stream_codes::KnownTcpRole(tcp_role)));
  if (transport_protocol == kTransportSrt)
    ServiceUtils::srtSettingsConfigToProtoSrtSettings(srt_settings, message->mutable_srt_settings());
  message->set_multicast_sender_ip(multicast_sender_ip);
  message->set_clock_reference(static_cast<audio_worker::ClockReference>(clock_reference));
  if (security.method != 0) security.ToProto(message->mutable_security());
  write_media_transport(message);
}

void RemoteAddressConfig::write_media_transport(audio_worker::RemoteAddress* message) const {
  if (media_transport != kAvb) return;
  message->set_ip_address("");
  message->set_port(0);
  message->set_destination_interface_address("");
  message->set_media_transport(static_cast<audio_worker::MediaTransport>(kAvb));
  auto* avb = message->mutable_avb_settings();
  avb->set_stream_id(avb_settings.stream_id);
  avb->set_destination_mac(orvex::avb::MacToBytes(avb_settings.destination_mac));
  avb->set_vlan_id(avb_settings.vlan_id);
  avb->set_vlan_pcp(avb_settings.vlan_priority);
  avb->set_sr_class(static_cast<audio_worker::AvbSrClass>(avb_settings.sr_class));
  avb->set_interface_name(avb_settings.interface_name);
  avb->set_max_transit_time_us(avb_settings.max_transit_time_us);
  avb->set_reservation_enabled(avb_settings.reservation_enabled);
  avb->set_container_bits(avb_settings.container_bits);
}

bool RemoteAddressConfig::SameEndpoint(const RemoteAddressConfig& other) const {
  return ip_address == other.ip_address && port == other.port &&
         transport_protocol == other.transport_protocol && tcp_role == other.tcp_role &&
         destination_interface_address == other.destination_interface_address &&
         media_transport == other.media_transport && avb_settings == other.avb_settings &&
         security == other.security;
}

std::string RemoteAddressConfig::StatisticsKey() const {
  return ip_address + ":" + std::to_string(port) + " transport " + std::to_string(transport_protocol) + " role " +
         std::to_string(tcp_role) + " interface " + destination_interface_address + " media " +
         std::to_string(media_transport) + " avb " + std::to_string(avb_settings.stream_id) + " security " +
         std::to_string(security.method);
}

bool RemoteAddressConfig::get_multicast_sender_filter(std::uint32_t* out) const {
  *out = 0;
  if (multicast_sender_ip.empty()) return true;
  const std::string resolved = ServiceUtils::getIpAddress(multicast_sender_ip);
  if (resolved.find(':') != std::string::npos) return true;
  const auto v4 = orvex::Ipv4Addr::parse(resolved);
  if (!v4) return false;
  *out = htonl(v4->value());
  return true;
}

std::string RemoteAddressConfig::multicast_sender_error(bool group_ipv6) const {
  if (multicast_sender_ip.empty()) return {};
  std::uint32_t filter = 0;
  if (!get_multicast_sender_filter(&filter))
    return "multicast_sender_ip '" + multicast_sender_ip + "' is not a valid IPv4 address";
  const auto sender = orvex::ResolveWithinLimit(multicast_sender_ip);
  if (!sender || sender->isV6() != group_ipv6)
    return "multicast_sender_ip '" + multicast_sender_ip +
           "' doesn't resolve to an address of the same family as the group " + ip_address;
  return {};
}

std::string RemoteAddressConfig::receive_interface_error(bool multicast, bool ipv6, const std::string& audio_interface,
                                                         std::string* ipv4) const {
  ipv4->clear();
  const bool named = !destination_interface_address.empty();
  const std::string& name = named ? destination_interface_address : audio_interface;
  if (name.empty() || (!named && !multicast)) return {};
  const std::string what = named ? "destination_interface_address '" + name + "'" : "the audio interface '" + name + "'";
  std::string local = ServiceUtils::resolveDestinationInterfaceToIpv4(name);
  // A group is joined on an address this host holds now; a unicast receiver
  // listens on every address, and one it holds only at times (a virtual IP)
  // is shown as not found until it is here.
  if (multicast && !local.empty() && !ServiceUtils::isLocalIpv4Address(local)) local.clear();
  // An IPv6 source is received on the interface as it is named, one without
  // IPv4 included.
  if (ipv6 && named) {
    const auto found = orvex::ResolveIpv6Interface(name, std::nullopt);
    if (!found || (found->index == 0 && !found->source)) return what + " isn't an interface with IPv6 here";
    *ipv4 = local;
    return {};
  }
  if (local.empty()) return what + " isn't an interface or IPv4 address here";
  *ipv4 = local;
  return {};
}

bool RemoteAddressConfig::IsIpv6Text(const std::string& text) {
  return !text.empty() && text.find(':') != std::string::npos;
}

std::string RemoteAddressConfig::port_error() const {
  if (port >= 1 && port <= 65535) return {};
  return "port " + std::to_string(port) + " is outside 1-65535";
}

std::string RemoteAddressConfig::ipv6_policy_error() const {
  if (!orvex::looksLikeIpv6Literal(ip_address) || orvex::NetworkPolicy::Instance().ipv6_enabled()) return {};
  return "address '" + ip_address + "' " + std::string(orvex::describe(orvex::ConfigValueError::Ipv6Disabled));
}

std::string RemoteAddressConfig::link_local_error(const std::string& address) const {
  // A link-local address is one on every link: without its interface (a
  // zone, or destination_interface_address) the routes would pick the link
  // the audio leaves by, and a TCP connect cannot be made at all.
  if (!destination_interface_address.empty()) return {};
  const auto target = orvex::IpAddr::parse(address);
  if (!target || !target->isV6() || !target->isLinkLocal() || target->isMulticast() || target->scopeId() != 0)
    return {};
  return "address '" + ip_address +
         "' is a link-local address, which needs its interface: give it as fe80::...%<interface> or set "
         "destination_interface_address";
}

std::string RemoteAddressConfig::connect_link_local_error() const {
  constexpr std::int32_t kConnect = 1;
  constexpr std::int32_t kListen = 2;
  // An SRT receiver calls out unless it listens; a TCP one only when told to.
  const bool connects_out = (transport_protocol == kTransportTcp && tcp_role == kConnect) ||
                            (transport_protocol == kTransportSrt && tcp_role != kListen);
  if (!connects_out) return {};
  // A name is judged by what it resolves to; one that does not resolve yet
  // is the receiver's to look up again. An answer at hand is taken without
  // waiting (a manager judges under its lock, having just looked the name
  // up); only a name never answered is looked up here, within the bound.
  auto target = orvex::IpAddr::parse(ip_address);
  if (!target && !ip_address.empty()) {
    const int family = orvex::NetworkPolicy::Instance().ResolveFamily();
    if (auto known = orvex::HostResolver::Instance().Cached(ip_address, family)) {
      const std::vector<orvex::IpAddr> usable = orvex::OrderByPolicy(std::move(*known));
      if (!usable.empty()) target = usable.front();
    } else {
      target = orvex::IpAddr::parse(ServiceUtils::getIpAddress(ip_address));
    }
  }
  if (!target || !target->isV6() || !target->isLinkLocal() || target->isMulticast() || target->scopeId() != 0 ||
      target->zoneMissing())
    return {};
  return "address '" + ip_address +
         "' is a link-local address, which a receiver connecting out reaches only by its zone: give it as "
         "fe80::...%<interface>";
}

std::string RemoteAddressConfig::transport_error() const {
  if (std::string problem = security.Error(); !problem.empty()) return problem;
  if (media_transport == kAvb) {
    if (security.method != 0) return "AVB streams can't use stream encryption";
    return avb_settings.validation_error(false);
  }
  if (transport_protocol == 0) return "no transport_protocol";
  // A number the API refuses may still come from a stored record (a
  // scheduled event's peer keeps its stored transport); no stream starts on it.
  if (transport_protocol < kTransportUdp || transport_protocol > kTransportSrt)
    return "transport_protocol " + std::to_string(transport_protocol) + " is not one of 1-6";
  if (std::string problem = port_error(); !problem.empty()) return problem;
  return srt_error();
}

std::string RemoteAddressConfig::srt_error() const {
  if (transport_protocol != kTransportSrt) return {};
  return srt_settings.Problem();
}

std::string RemoteAddressConfig::BroadcastProblem(const std::string& address) {
  return "address '" + address + "' is a broadcast address here; a stream is sent to a unicast or multicast address";
}

std::string RemoteAddressConfig::destination_error(bool here) const {
  if (std::string problem = transport_error(); !problem.empty() || media_transport == kAvb) return problem;
  if (std::string problem = ipv6_policy_error(); !problem.empty()) return problem;
  // Without `here`, what this host has now is judged only for an interface
  // given as an address: a stream sending from an address the core holds
  // only at times (a virtual IP) waits until it is here, while one bound to
  // an interface name that is not up yet (a VLAN, a USB interface) starts
  // and is rebuilt until it appears.
  if (!here && (destination_interface_address.empty() || !orvex::IpAddr::parse(destination_interface_address)))
    return {};
  constexpr std::int32_t kListen = 2;
  std::string resolved;
  if (!(tcp_role == kListen && ip_address.empty())) {
    resolved = ServiceUtils::getIpAddress(ip_address);
    if (resolved.empty() || resolved == "ERROR" || resolved == "NOT FOUND")
      return "address '" + ip_address + "' " + orvex::NoAddressReason(ip_address);
    if (const auto address = orvex::IpAddr::parse(resolved); address && orvex::IsIpv4BroadcastHere(*address))
      return BroadcastProblem(ip_address);
  }
  if (destination_interface_address.empty()) return link_local_error(resolved);
  if (IsIpv6Text(resolved)) {
    const auto parsed_target = orvex::IpAddr::parse(resolved);
    const std::optional<orvex::IpAddr> target =
        parsed_target ? std::optional<orvex::IpAddr>(*parsed_target) : std::nullopt;
    const auto found = orvex::ResolveIpv6Interface(destination_interface_address, target);
    // An interface given as an address is one this host holds, as for IPv4:
    // a sender could never bind one it does not.
    const bool address_not_here = orvex::IpAddr::parse(destination_interface_address) &&
                                  !orvex::AddressIsLocal(destination_interface_address);
    if (!found || (found->index == 0 && !found->source) || address_not_here)
      return "destination_interface_address '" + destination_interface_address + "' isn't an interface with IPv6 here";
    // A unicast sender binds the interface's routable IPv6 address as its
    // source (its link-local one for a link-local destination); an interface
    // with only link-local or loopback IPv6 gives none for a routable one.
    if (target && !target->isMulticast() && !found->source)
      return "destination_interface_address '" + destination_interface_address +
             "' has no routable IPv6 address here to send from";
    return {};
  }
  const std::string local = ServiceUtils::resolveDestinationInterfaceToIpv4(destination_interface_address);
  if (local.empty() || !ServiceUtils::isLocalIpv4Address(local))
    return "destination_interface_address '" + destination_interface_address +
           "' isn't an interface or IPv4 address here";
  return {};
}
