#include "webrtc/Configuration.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

namespace orvex::rtc {

IceServer::IceServer(const std::string& url) {
  std::string_view rest(url);
  if (rest.starts_with("stun:")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("stuns:")) {
    rest.remove_prefix(6);
    secure = true;
    port = 5349;
  } else {
    throw std::invalid_argument("not a STUN URL");
  }
  if (const auto query = rest.find('?'); query != std::string_view::npos) throw std::invalid_argument("STUN URLs take no query");
  std::string_view host = rest;
  std::string_view portText;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("unclosed IPv6 address");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::invalid_argument("text after the IPv6 address");
      portText = after.substr(1);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  }
  if (host.empty()) throw std::invalid_argument("no host");
  for (const char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':'))
      throw std::invalid_argument("invalid host name");
  if (!portText.empty() || rest.ends_with(":")) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (error != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535)
      throw std::invalid_argument("invalid port");
    port = static_cast<std::uint16_t>(value);
  }
  hostname = std::string(host);
}

}  // namespace orvex::rtc
