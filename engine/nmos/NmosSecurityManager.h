#pragma once

// The bearer-token check ahead of every request to the node's REST server
// (BCP-003-02 in a reduced form): when tokens are required, each request
// carries "Authorization: Bearer <JWT>", whose HMAC-SHA256 signature is
// checked against the configured shared secret and whose "exp" must not lie
// in the past. Tokens required without a secret admit nothing: there is no
// way to tell a real token from a made-up one.

#include <cstdint>
#include <functional>
#include <string>

namespace orvex::http {
struct Request;
}

namespace nmos {

class NmosSecurityManager {
 public:
  // The current Unix time in whole seconds (tests give their own).
  using Clock = std::function<std::int64_t()>;

  NmosSecurityManager();
  explicit NmosSecurityManager(Clock clock);

  // Stores the two settings; called once before the server runs. A missing
  // secret while tokens are required is logged here, once. The secret is
  // never logged.
  void Configure(bool required, std::string secret);
  // True when the request may proceed; false with the refusal text.
  bool Authorize(const orvex::http::Request& request, std::string& reason) const;
  // Whether a request needs a token: what the node tells controllers of its
  // event senders' websocket, which this check guards as well.
  bool Required() const { return required_; }

 private:
  bool ExpiryValid(const std::string& payload, std::string& reason) const;

  Clock clock_;
  bool required_ = false;
  std::string secret_;
};

// RFC 4648 section 5 without padding.
std::string Base64UrlEncode(const unsigned char* bytes, std::size_t length);

}  // namespace nmos
