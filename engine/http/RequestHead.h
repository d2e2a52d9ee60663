#pragma once

// The head of one HTTP/1.1 request read from the bytes a client sent, as the
// server reads every request: the request line and the header fields into a
// Request (method, target, path, query, headers; no body), or why not.

#include <cstddef>
#include <string_view>

#include "http/HttpMessage.h"

namespace orvex::http {

struct RequestHead {
  enum class State {
    kPartial,    // the head has not ended yet
    kComplete,   // request holds it; bytes is its length
    kMalformed,  // not an HTTP/1.x request head
    kTooLarge,   // longer than the head limit
  };
  State state = State::kPartial;
  Request request;
  std::size_t bytes = 0;
};

RequestHead ReadRequestHead(std::string_view bytes, std::size_t headLimit);

// The target as received, its path (up to the first "?") and its query.
void SetRequestTarget(Request& request, std::string_view target);

}  // namespace orvex::http
