#include "config/StunUrl.h"

#include <cctype>
#include <charconv>

#include "config/HostText.h"
#include "config/WebPanelConfigData.h"

namespace orvex {

std::expected<StunUrl, std::string> StunUrl::Parse(std::string_view url) {
  StunUrl parsed;
  std::string_view rest(url);
  if (rest.starts_with("stun:")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("stuns:")) {
    rest.remove_prefix(6);
    parsed.secure = true;
    parsed.port = 5349;
  } else {
    return std::unexpected("not a STUN URL");
  }
  if (rest.find('?') != std::string_view::npos) return std::unexpected("STUN URLs take no query");
  std::string_view host = rest;
  std::string_view portText;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("unclosed IPv6 address");
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("text after the IPv6 address");
      portText = after.substr(1);
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    // A second ':' is an IPv6 address without its brackets, which browsers refuse.
    if (rest.find(':', colon + 1) != std::string_view::npos) return std::unexpected("an IPv6 address goes in brackets");
    host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("no host");
  for (const char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':'))
      return std::unexpected("invalid host name");
  if (!portText.empty() || rest.ends_with(":")) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    if (error != std::errc() || end != portText.data() + portText.size() || value == 0 || value > 65535)
      return std::unexpected("invalid port");
    parsed.port = static_cast<std::uint16_t>(value);
  }
  parsed.hostname = std::string(host);
  return parsed;
}

std::vector<std::string> StunUrl::ListUrls(std::string_view list) {
  std::vector<std::string> urls;
  for (const std::string& piece : SplitAddressList(list)) {
    // The word the settings file keeps an empty list as, by whatever path it came.
    if (piece == WebPanelConfigData::kNoStunServers) continue;
    if (piece.starts_with("stun:") || piece.starts_with("stuns:"))
      urls.push_back(piece);
    else
      urls.push_back("stun:" + piece);
  }
  return urls;
}

std::string StunUrl::ListProblem(std::string_view list) {
  for (const std::string& url : ListUrls(list))
    if (auto parsed = Parse(url); !parsed)
      return "'" + url + "' is not a STUN server (stun:host[:port] or stuns:host[:port]): " + parsed.error();
  return {};
}

}  // namespace orvex
