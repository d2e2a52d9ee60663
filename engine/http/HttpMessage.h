#pragma once

// One HTTP request as the server hands it to a route, and the answer the
// route fills in. Plain value types: no library type shows through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // the request target as received, query included
  std::string path;    // the target up to "?"
  std::string query;   // the text after the first "?", without it
  HeaderList headers;  // in the order received
  std::string body;
  std::string remoteAddress;  // the peer's address text
  std::string localAddress;   // the address the connection arrived at

  // The first header of that name (case does not matter), empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The first query parameter of that name, percent-decoded; none when absent.
  std::optional<std::string> queryParameter(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::string contentType;

  void setContent(std::string text, std::string type) {
    body = std::move(text);
    contentType = std::move(type);
  }
  // Replaces every header of that name.
  void setHeader(std::string_view name, std::string value);
  // Adds one more header of that name (Set-Cookie).
  void addHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::string header(std::string_view name) const;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace orvex::http
