#pragma once

// One POST over cpp-httplib whose answer's body is read only up to a limit:
// the body is taken as it arrives and the exchange is broken off as soon as
// it passes the limit, so a server that answers with gigabytes, or with a
// body that never ends, costs neither the engine's memory nor a thread that
// waits for it. The whole exchange has a limit too, so a server trickling its
// headers or body a byte at a time cannot hold the thread past it, and the
// reply's head is bounded (BoundedExchange), since the library reads header
// lines without a limit of its own.
// Header-only: its includers link cpp-httplib themselves.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/BoundedExchange.h"
#include "common/ReplyHeadBound.h"

namespace orvex::http_client {

// The error text of an answer whose body passed the limit.
inline constexpr const char* kTooLarge = "the response was too large";

struct BoundedAnswer {
  bool ok = false;    // an answer came and its body kept within the limit
  int status = 0;     // its HTTP status
  std::string body;   // at most the limit's bytes
  std::string error;  // why there is no answer: kTooLarge or the library's text
};

// Client is httplib::Client or httplib::SSLClient, set up by the caller
// (time-outs of each phase, certificate checks, redirects); whole bounds the
// exchange from the connection to the last byte of the answer.
template <typename Client>
BoundedAnswer PostBounded(Client& client, const std::string& path, const httplib::Headers& headers,
                          const std::string& body, const std::string& content_type, std::size_t max_bytes,
                          std::chrono::milliseconds whole) {
  BoundedAnswer answer;
  bool too_large = false;
  httplib::Request request;
  request.method = "POST";
  request.path = path;
  request.headers = headers;
  request.headers.emplace("Content-Type", content_type);
  request.body = body;
  request.content_receiver = [&answer, &too_large, max_bytes](const char* data, std::size_t length, std::uint64_t,
                                                              std::uint64_t) {
    if (length > max_bytes - answer.body.size()) {
      too_large = true;
      return false;
    }
    answer.body.append(data, length);
    return true;
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  BoundedExchange exchange(client, whole);
  request.response_handler = [&exchange](const httplib::Response&) {
    exchange.HeadDone();
    return true;
  };
  const bool answered = client.send(request, response, error);
  exchange.End();
  if (exchange.overran()) {
    answer.body.clear();
    answer.error = ReplyHeadBound::OverrunText();
    return answer;
  }
  if (too_large) {
    answer.body.clear();
    answer.error = kTooLarge;
    return answer;
  }
  if (!answered) {
    answer.body.clear();
    answer.error = httplib::to_string(error == httplib::Error::Success ? httplib::Error::Unknown : error);
    return answer;
  }
  answer.ok = true;
  answer.status = response.status;
  return answer;
}

}  // namespace orvex::http_client
