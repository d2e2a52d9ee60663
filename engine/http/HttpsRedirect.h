#pragma once

// Sending a browser that came over plain HTTP to https: the location rules of
// the redirect server (a plain port of its own) and of the answer to plain
// HTTP arriving at the TLS port itself. A Host value that is not a plain
// host name or address never makes it into a location.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::http {
class Server;
}  // namespace orvex::http

namespace orvex {

// The host of a Host value without its port; a bare IPv6 address gets its brackets.
std::string RedirectHostOnly(std::string_view host);
// "https://" + host (the Host value's, else the local address, else
// "localhost") + ":port" unless 443 + the target ("/" unless it is a clean path).
std::string HttpsRedirectLocation(std::string_view hostHeader, std::string_view localAddress, std::uint16_t httpsPort,
                                  std::string_view target);
// The location for a raw request head that arrived on the TLS port: the last
// Host line's value with its port, else "localhost:" + port.
std::string SamePortHttpsLocation(std::string_view head, std::uint16_t port);
// The whole 301 answer to such a head.
std::string SamePortHttpsRedirectResponse(std::string_view head, std::uint16_t port);
// Every request to server becomes a 301 to the https location.
void ServeHttpsRedirect(http::Server& server, std::uint16_t httpsPort);

}  // namespace orvex
