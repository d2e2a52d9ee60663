/*
 * Runs one request on a client made for the call, gathers the body under a size check while a
 * BoundedExchange watches the total time, and fills the answer only once both have passed.
 */
#include "nmos/NmosHttpClient.h"

#include <httplib.h>

#include "common/BoundedExchange.h"
#include "common/HttpClientFor.h"

namespace nmos {

HttpAnswer HttpCall(const std::string& method, const std::string& base, const std::string& path,
                    const std::string& body, const std::string& content_type, const HttpLimits& limits) {
  HttpAnswer answer;
  try {
    const std::unique_ptr<httplib::Client> made = orvex::http_client::ClientFor(base);
    if (!made) return answer;
    httplib::Client& client = *made;
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(5, 0);
    httplib::Request request;
    // Any other method, a lower-case "patch" included, goes out as GET, without body or content
    // type.
    request.method = method == "PATCH" || method == "POST" ? method : "GET";
    request.path = path;
    if (request.method != "GET") {
      request.body = body;
      if (!content_type.empty()) request.set_header("Content-Type", content_type);
    }
    std::string received;
    request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t, std::uint64_t) {
      // received never exceeds the limit, so the subtraction cannot wrap: with a limit of 10 and 8
      // held, 2 more bytes pass and 3 end the request.
      if (size > limits.body_bytes - received.size()) return false;
      received.append(data, size);
      return true;
    };
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    bool sent = false;
    // The library bounds each read only: the whole request has its time, and
    // a peer answering with header lines without end is cut off at the head's
    // bound (the library reads them without a limit).
    orvex::BoundedExchange exchange(client, limits.whole);
    request.response_handler = [&exchange](const httplib::Response&) {
      exchange.HeadDone();
      return true;
    };
    // Caught here so that End() still runs after a throw.
    try {
      sent = client.send(request, response, error);
    } catch (const std::exception&) {
      sent = false;
    }
    exchange.End();
    // A partial body is dropped with received; any status, 404 included, counts as responded.
    if (!sent || exchange.overran()) return answer;
    answer.responded = true;
    answer.status = response.status;
    answer.body = std::move(received);
    answer.link = response.get_header_value("Link");
  } catch (const std::exception&) {
    answer = HttpAnswer{};
  }
  return answer;
}

}  // namespace nmos
