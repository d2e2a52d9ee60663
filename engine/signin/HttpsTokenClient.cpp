#include "signin/HttpsTokenClient.h"

#include <httplib.h>

#include <string>
#include <utility>

#include "common/BoundedHttpPost.h"

namespace orvex::entra {

TokenResponse HttpsTokenClient::Post(std::string_view host, std::string_view path, std::string_view form) {
  TokenResponse response;
  httplib::SSLClient client(std::string(host), 443);
  client.set_connection_timeout(kTimeoutSeconds, 0);
  client.set_read_timeout(kTimeoutSeconds, 0);
  client.set_write_timeout(kTimeoutSeconds, 0);
  client.enable_server_certificate_verification(true);
  client.set_follow_location(false);
  const httplib::Headers headers{{"Accept", "application/json"}, {"User-Agent", "OrvexCore"}};
  http_client::BoundedAnswer answer =
      http_client::PostBounded(client, std::string(path), headers, std::string(form),
                               "application/x-www-form-urlencoded", kMaxTokenResponseBytes,
                               std::chrono::seconds(3 * kTimeoutSeconds));
  response.ok = answer.ok;
  response.status = answer.status;
  response.body = std::move(answer.body);
  response.error = std::move(answer.error);
  return response;
}

}  // namespace orvex::entra
