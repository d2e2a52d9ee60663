/*
 * Splits a STUN URL into host, port and secure flag, or throws std::invalid_argument with the
 * parser's error.
 */
#include "webrtc/Configuration.h"

#include <stdexcept>

#include "config/StunUrl.h"

namespace orvex::rtc {

IceServer::IceServer(const std::string& url) {
  auto parsed = orvex::StunUrl::Parse(url);
  if (!parsed) throw std::invalid_argument(parsed.error());
  hostname = std::move(parsed->hostname);
  port = parsed->port;
  secure = parsed->secure;
}

}  // namespace orvex::rtc
