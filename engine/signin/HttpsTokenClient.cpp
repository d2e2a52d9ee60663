#include "signin/HttpsTokenClient.h"

#include <httplib.h>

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
  const auto result = client.Post(std::string(path), headers, std::string(form), "application/x-www-form-urlencoded");
  if (!result) {
    response.error = httplib::to_string(result.error());
    return response;
  }
  if (result->body.size() > kMaxTokenResponseBytes) {
    response.error = "the response was too large";
    return response;
  }
  response.ok = true;
  response.status = result->status;
  response.body = result->body;
  return response;
}

}  // namespace orvex::entra
