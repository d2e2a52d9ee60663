#include "auth/RpcPeer.h"

#include "config/IpAddr.h"

namespace orvex {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes the URI's percent-encoding once. An escape that would give a control
// character or a byte above ASCII stays as written, so that what is shown or
// logged stays printable text (an abstract socket's name may hold any byte).
std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexDigit(text[i + 1]);
      const int low = HexDigit(text[i + 2]);
      const int value = high * 16 + low;
      if (high >= 0 && low >= 0 && value >= 0x20 && value < 0x7f) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// 1 to 5 decimal digits below 65536; else 0.
uint32_t PortOf(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value < 65536 ? value : 0;
}

// The canonical text of an IP literal, its zone kept as written (the library
// writes the numeric scope; a name is not looked up, so the text does not
// depend on this machine's interfaces). Not an IP literal: as it is.
std::string CanonicalIp(const std::string& address) {
  const auto zone = address.find('%');
  const std::string bare = address.substr(0, zone);
  const auto parsed = IpAddr::parse(bare);
  if (!parsed) return address;
  std::string text = parsed->toString();
  if (zone != std::string::npos && parsed->isV6()) text += address.substr(zone);
  return text;
}

bool IsIpTransport(const std::string& transport) { return transport == "ipv4" || transport == "ipv6"; }

}  // namespace

bool RpcPeer::IsIp() const {
  if (!IsIpTransport(transport) || address.empty()) return false;
  return IpAddr::parse(address.substr(0, address.find('%'))).has_value();
}

std::string RpcPeer::Endpoint() const {
  if (!IsIpTransport(transport)) return transport.empty() ? address : transport + ":" + address;
  const bool bracketed = IsIp() && address.find(':') != std::string::npos;
  const std::string host = bracketed ? "[" + address + "]" : address;
  return port == 0 ? host : host + ":" + std::to_string(port);
}

std::string RpcPeer::Text() const {
  if (!IsIpTransport(transport)) return Endpoint();
  return transport + ":" + Endpoint();
}

RpcPeer ParseRpcPeer(std::string_view peer) {
  RpcPeer result;
  if (peer.empty()) return result;
  const auto colon = peer.find(':');
  if (colon == std::string_view::npos) {
    result.address = PercentDecoded(peer);
    return result;
  }
  result.transport = std::string(peer.substr(0, colon));
  const std::string rest = PercentDecoded(peer.substr(colon + 1));
  if (result.transport == "unix" || result.transport == "unix-abstract") {
    result.address = rest;
    return result;
  }
  std::string_view port_text;
  const std::string_view view(rest);
  if (!view.empty() && view.front() == '[') {
    const auto close = view.find(']');
    if (close == std::string_view::npos) {
      result.address = rest;
    } else {
      result.address = std::string(view.substr(1, close - 1));
      if (close + 1 < view.size() && view[close + 1] == ':') port_text = view.substr(close + 2);
    }
  } else {
    const auto last = view.rfind(':');
    if (last == std::string_view::npos) {
      result.address = rest;
    } else {
      result.address = std::string(view.substr(0, last));
      port_text = view.substr(last + 1);
    }
  }
  if (IsIpTransport(result.transport)) result.address = CanonicalIp(result.address);
  result.port = PortOf(port_text);
  return result;
}

std::string RpcPeerText(std::string_view peer) { return ParseRpcPeer(peer).Text(); }

}  // namespace orvex
