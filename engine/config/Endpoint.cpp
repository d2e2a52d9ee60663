/*
 * Turns text such as "studio:5004" or "[::1]:5004" into a host and a port, and formats the pair
 * back into text. Parsing first splits the text, then checks the port, then the host, so once the
 * split has worked, a text with both parts wrong reports BadPort.
 */
#include "config/Endpoint.h"

#include "config/HostText.h"
#include "config/IpAddr.h"
#include "config/Ipv4Addr.h"

namespace orvex {
namespace {

// Takes digits only, so a sign or a space is refused, while leading zeros pass: "0080" gives 80.
// The output is written only on success.
bool parsePort(std::string_view text, std::uint16_t& port) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stops long inputs early, so the 64-bit value can never wrap round into the valid range.
    if (value > 0xffffffffull) return false;
  }
  if (value < 1 || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::expected<Endpoint, EndpointErr> Endpoint::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(EndpointErr::Empty);
  std::string_view host;
  std::string_view portText;
  const bool bracketed = text.front() == '[';
  if (bracketed) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected(EndpointErr::BadHost);
    // "[::1]" ends right at the bracket and "[::1]5004" has no colon after it; both report
    // MissingPort.
    if (close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected(EndpointErr::MissingPort);
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const std::size_t first = text.find(':');
    // With two or more colons, the last one could belong to an address or precede a port. Only the
    // part before "%" is tested, since a zone name may hold other letters.
    if (first != std::string_view::npos && text.find(':', first + 1) != std::string_view::npos) {
      const std::size_t percent = text.find('%');
      const std::string_view before =
          (percent == std::string_view::npos || percent == 0) ? text : text.substr(0, percent);
      if (detail::isIpv6Charset(before)) return std::unexpected(EndpointErr::UnbracketedIpv6);
    }
    const std::size_t last = text.rfind(':');
    if (last == std::string_view::npos) return std::unexpected(EndpointErr::MissingPort);
    host = text.substr(0, last);
    portText = text.substr(last + 1);
  }
  std::uint16_t port = 0;
  if (!parsePort(portText, port)) return std::unexpected(EndpointErr::BadPort);
  if (bracketed) {
    auto address = IpAddr::parse(host);
    if (!address || !address->isV6()) return std::unexpected(EndpointErr::BadHost);
  } else {
    // A host of digits and dots alone must parse as IPv4 and is never tried as a name. An empty
    // host, as in ":80", takes this path too.
    const bool digitsAndDots = host.find_first_not_of("0123456789.") == std::string_view::npos;
    if (!digitsAndDots) {
      if (!isValidHostname(host)) return std::unexpected(EndpointErr::BadHost);
    } else if (!Ipv4Addr::parse(host)) {
      return std::unexpected(EndpointErr::BadHost);
    }
  }
  return Endpoint(std::string(host), port);
}

std::string Endpoint::toString() const { return formatHostPort(host_, port_); }

}  // namespace orvex
