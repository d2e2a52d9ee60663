#pragma once

// orvex::entra::HttpsTokenClient: the code redemption POST over HTTPS (port
// 443), the server's certificate and host name checked against the system's
// trusted roots, redirects not followed. A new HTTPS client per call; no
// members.

#include "signin/Entra.h"

namespace orvex::entra {

class HttpsTokenClient final : public TokenClient {
 public:
  // Connection, read and write time-outs of each POST; the three of them
  // bound the whole exchange.
  static constexpr int kTimeoutSeconds = 10;
  TokenResponse Post(std::string_view host, std::string_view path, std::string_view form) override;
};

}  // namespace orvex::entra
