#include "config/ServiceUtils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "config/IniConfig.h"
#include "config/InterfaceAddress.h"
#include "config/IpAddr.h"
#include "shared.pb.h"

namespace {

// Calls fn(name, address) for every IPv4 address of an interface that is up and
// not the loopback, in the system's order; false when the list cannot be read.
template <typename Fn>
bool forEachUsableIpv4(Fn&& fn) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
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

std::string ServiceUtils::interfaceAddressError(std::string_view key, std::string_view text) {
  const std::string textCopy(text);
  in_addr probe{};
  if (inet_pton(AF_INET, textCopy.c_str(), &probe) == 1) return {};
  if (!text.empty() && orvex::InterfaceAddress::createResolved(textCopy)) return {};
  std::string out = std::string(key) + " '" + orvex::config::clipped(textCopy) +
                    "' is not an IP address or the name of a network interface on this machine";
  const std::string interfaces = describeIpv4Interfaces();
  if (!interfaces.empty()) out += "; the interfaces are " + interfaces;
  return out;
}

namespace {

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
  message->set_passphrase_set(!config.passphrase.empty());
  if (config.fec.cols == 0) return;
  auto* fec = message->mutable_fec();
  fec->set_cols(config.fec.cols);
  fec->set_rows(config.fec.rows);
  fec->set_layout(static_cast<audio_worker::SrtFecLayout>(FecLayout(config.fec.layout)));
  fec->set_arq(static_cast<audio_worker::SrtFecArq>(FecArq(config.fec.arq)));
}

std::string ServiceUtils::getIpAddress(const std::string& text) {
  if (auto literal = orvex::IpAddr::parse(text)) return literal->toString();
  if (text.empty()) return "NOT FOUND";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(text.c_str(), nullptr, &hints, &found);
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) return "NOT FOUND";
  if (rc != 0) return "ERROR";
  std::string result = "NOT FOUND";
  for (addrinfo* it = found; it; it = it->ai_next) {
    if (auto address = orvex::IpAddr::fromSockaddr(it->ai_addr)) {
      result = address->toString();
      break;
    }
  }
  freeaddrinfo(found);
  return result;
}

std::string ServiceUtils::resolveDestinationInterfaceToIpv4(const std::string& text) {
  if (text.empty()) return {};
  if (orvex::Ipv4Addr::parse(text)) return text;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string result;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name || text != it->ifa_name) continue;
    if (auto address = orvex::IpAddr::fromSockaddr(it->ifa_addr); address && address->asIpv4()) {
      result = address->asIpv4()->toString();
      break;
    }
  }
  freeifaddrs(list);
  return result;
}
