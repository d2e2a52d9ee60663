/*
 * Builds https locations for clients that arrived over plain HTTP, along two paths.
 * ServeHttpsRedirect answers parsed requests through HttpsRedirectLocation, which drops the port
 * of the Host value and applies the https one. SamePortHttpsRedirectResponse works on the raw
 * bytes of a head and keeps the port the client named. Both paths filter the host through
 * AcceptableHost and the target through CleanTarget, since these client-supplied texts end up
 * inside a response header.
 */
#include "http/HttpsRedirect.h"

#include <algorithm>
#include <cctype>

#include "http/HttpServer.h"

namespace orvex {

namespace {

// An allowlist of characters, so that CR, LF, '/', '@' and blanks cannot reach the Location
// header; it does not check that the host is well formed.
bool AcceptableHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' ||
           c == '_';
  });
}

// The result views either the argument's text or a literal, so it must not outlive the argument.
std::string_view CleanTarget(std::string_view target) {
  const bool clean = !target.empty() && target.front() == '/' && target.find_first_of("\r\n") == std::string_view::npos;
  return clean ? target : std::string_view("/");
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string RedirectHostOnly(std::string_view host) {
  if (host.empty()) return {};
  if (host.front() == '[') {
    const auto close = host.find(']');
    return close == std::string_view::npos ? std::string() : std::string(host.substr(0, close + 1));
  }
  // A single colon starts a port ("panel:8080" gives "panel"); two or more mean a bare IPv6
  // address ("::1" gives "[::1]").
  const auto colons = std::count(host.begin(), host.end(), ':');
  if (colons >= 2) return "[" + std::string(host) + "]";
  if (colons == 1) return std::string(host.substr(0, host.find(':')));
  return std::string(host);
}

std::string HttpsRedirectLocation(std::string_view hostHeader, std::string_view localAddress, std::uint16_t httpsPort,
                                  std::string_view target) {
  std::string host = RedirectHostOnly(hostHeader);
  // An empty host fails the check as well, so an empty or unclosed "[" Host value also falls back
  // to the local address.
  if (!AcceptableHost(host)) host = RedirectHostOnly(localAddress);
  if (!AcceptableHost(host)) host = "localhost";
  std::string location = "https://" + host;
  if (httpsPort != 443) location += ":" + std::to_string(httpsPort);
  location += CleanTarget(target);
  return location;
}

std::string SamePortHttpsLocation(std::string_view head, std::uint16_t port) {
  const auto lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  std::string_view target;
  if (const auto space = requestLine.find(' '); space != std::string_view::npos) {
    target = requestLine.substr(space + 1);
    target = target.substr(0, target.find(' '));
  }
  std::string_view hostValue;
  bool haveHost = false;
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (line.empty()) break;
    // A first colon at index 4 guarantees five characters, which keeps both the four-character
    // compare and substr(5) in range.
    if (line.find(':') == 4 && std::equal(line.begin(), line.begin() + 4, "host", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      hostValue = TrimBlanks(line.substr(5));
      haveHost = true;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  const std::string host =
      haveHost && AcceptableHost(hostValue) ? std::string(hostValue) : "localhost:" + std::to_string(port);
  return "https://" + host + std::string(CleanTarget(target));
}

std::string SamePortHttpsRedirectResponse(std::string_view head, std::uint16_t port) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + SamePortHttpsLocation(head, port) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

void ServeHttpsRedirect(http::Server& server, std::uint16_t httpsPort) {
  // The port is captured by value because the handler runs after this call has returned.
  server.setPreRouting([httpsPort](const http::Request& request, http::Response& response) {
    response.status = 301;
    response.setHeader("Location",
                       HttpsRedirectLocation(request.header("Host"), request.localAddress, httpsPort, request.target));
    response.setHeader("Connection", "close");
    return true;
  });
}

}  // namespace orvex
