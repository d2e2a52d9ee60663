#include "config/HostText.h"

#include <algorithm>
#include <sstream>

namespace orvex {
namespace detail {

std::string_view stripBrackets(std::string_view text) {
  if (text.size() >= 3 && text.front() == '[' && text.back() == ']')
    return text.substr(1, text.size() - 2);
  return text;
}

bool isIpv6Charset(std::string_view text) {
  if (text.empty() || text.find(':') == std::string_view::npos) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

}  // namespace detail

std::string formatHostPort(std::string_view host, std::uint16_t port) {
  const std::string_view bare = detail::stripBrackets(host);
  std::string out;
  if (bare.find(':') != std::string_view::npos) {
    out.reserve(bare.size() + 8);
    out += '[';
    out += bare;
    out += "]:";
  } else {
    out.reserve(bare.size() + 6);
    out += bare;
    out += ':';
  }
  out += std::to_string(port);
  return out;
}

bool looksLikeIpv6Literal(std::string_view text) {
  std::string_view bare = detail::stripBrackets(text);
  bare = bare.substr(0, bare.find('%'));
  // Every IPv6 address has two colons at least; one is an IPv4 address or a
  // name with a port typed after it ("10.0.0.5:5004"), which is no IPv6.
  return detail::isIpv6Charset(bare) && std::count(bare.begin(), bare.end(), ':') >= 2;
}

bool isValidHostname(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string MdnsHostName(std::string_view setting) {
  if (setting.empty()) return "orvexcore.local";
  if (setting.find('.') == std::string_view::npos) return std::string(setting) + ".local";
  return std::string(setting);
}

std::vector<std::string> SplitAddressList(std::string_view text) {
  std::string spaced(text);
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::vector<std::string> entries;
  std::istringstream in(spaced);
  for (std::string entry; in >> entry;) entries.push_back(entry);
  return entries;
}

}  // namespace orvex
