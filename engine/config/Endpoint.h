#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/AddressErrors.h"

namespace orvex {

// A host (name, dotted IPv4, or IPv6 without brackets, maybe with "%zone") and
// a port 1-65535, as given in settings.
class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

  // "host:port" or "[ipv6]:port".
  static std::expected<Endpoint, EndpointErr> parse(std::string_view text);

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  Endpoint withPort(std::uint16_t port) const { return Endpoint(host_, port); }
  std::string toString() const;

  friend auto operator<=>(const Endpoint&, const Endpoint&) = default;

 private:
  std::string host_;
  std::uint16_t port_ = 0;
};

}  // namespace orvex
