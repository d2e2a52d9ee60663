// Feeds arbitrary bytes to the request head reader of the engine's web
// servers (the browser panel's port and the NMOS node's), at the server's
// head limit and at a small one, then asks the read request what the routes
// ask: headers, query parameters, and the JSON depth of what follows the head.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/JsonDepth.h"
#include "http/RequestHead.h"

namespace {

void Read(std::string_view bytes, std::size_t limit) {
  const auto head = orvex::http::ReadRequestHead(bytes, limit);
  if (head.state != orvex::http::RequestHead::State::kComplete) return;
  const orvex::http::Request& request = head.request;
  (void)request.header("Origin");
  (void)request.header("content-type");
  (void)request.hasHeader("Upgrade");
  (void)request.queryParameter("a");
  (void)request.queryParameter(request.query.substr(0, request.query.find('=')));
  if (head.bytes > bytes.size()) __builtin_trap();
  (void)orvex::http::JsonDepthWithin(bytes.substr(head.bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  Read(bytes, 8192);
  Read(bytes, 64);
  return 0;
}
