/*
 * Parses a request head with Beast and copies it into a Request that no longer depends on the
 * input bytes. ReadRequestHead keeps no parser between calls, so after a partial result the caller
 * passes the head again from its first byte. The request is filled, through SetRequestTarget for
 * the target, only when the head is complete.
 */
#include "http/RequestHead.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace orvex::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void SetRequestTarget(Request& request, std::string_view target) {
  request.target = std::string(target);
  const auto question = request.target.find('?');
  request.path = request.target.substr(0, question);
  request.query = question == std::string::npos ? std::string() : request.target.substr(question + 1);
}

RequestHead ReadRequestHead(std::string_view bytes, std::size_t headLimit) {
  RequestHead head;
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(headLimit, std::numeric_limits<std::uint32_t>::max())));
  // Without eager parsing, put() stops at the end of the head, so used does not count body bytes.
  parser.eager(false);
  beast::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  // An unfinished head that already fills the limit can never fit: with a limit of 8192, 8191
  // unfinished bytes may still be partial, 8192 are too large.
  if (ec == bhttp::error::header_limit || (ec == bhttp::error::need_more && bytes.size() >= headLimit)) {
    head.state = RequestHead::State::kTooLarge;
    return head;
  }
  if (ec == bhttp::error::need_more || (!ec && !parser.is_header_done())) return head;
  if (ec) {
    head.state = RequestHead::State::kMalformed;
    return head;
  }
  const auto& message = parser.get();
  head.request.method = std::string(message.method_string());
  SetRequestTarget(head.request, std::string_view(message.target().data(), message.target().size()));
  for (const auto& field : message)
    head.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  head.state = RequestHead::State::kComplete;
  head.bytes = used;
  return head;
}

}  // namespace orvex::http
