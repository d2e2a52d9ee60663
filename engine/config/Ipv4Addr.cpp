#include "config/Ipv4Addr.h"

#include "config/HostText.h"

namespace orvex {

std::expected<Ipv4Addr, Ipv4AddrErr> Ipv4Addr::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(Ipv4AddrErr::Empty);
  {
    // An IPv6 literal (with an optional zone) is refused with its own reason.
    const std::size_t percent = text.find('%');
    const std::string_view before =
        (percent == std::string_view::npos || percent == 0) ? text : text.substr(0, percent);
    if (detail::isIpv6Charset(before)) return std::unexpected(Ipv4AddrErr::Ipv6NotSupported);
  }
  std::uint32_t result = 0;
  std::size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::unexpected(Ipv4AddrErr::Invalid);
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0) return std::unexpected(Ipv4AddrErr::Invalid);
    if (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      return std::unexpected(Ipv4AddrErr::Invalid);  // a fourth digit
    if (digits > 1 && text[start] == '0') return std::unexpected(Ipv4AddrErr::Invalid);
    if (value > 255) return std::unexpected(Ipv4AddrErr::Invalid);
    result = (result << 8) | value;
  }
  if (pos != text.size()) return std::unexpected(Ipv4AddrErr::Invalid);
  return Ipv4Addr(result);
}

std::string Ipv4Addr::toString() const {
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((value_ >> shift) & 0xff);
    if (shift) out += '.';
  }
  return out;
}

}  // namespace orvex
