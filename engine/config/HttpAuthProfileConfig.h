#pragma once

// How an automation HTTP or gRPC call logs in for a token and sends it
// (section "httpAuthProfiles"). The login URL, headers and body may carry
// credentials: they live only in memory and in the owner-only stored document.
// The token a login returns is never stored.

#include <cstdint>
#include <map>
#include <string>

#include "config/IConfig.h"

namespace audio_worker {
class HttpAuthProfile;
}  // namespace audio_worker

class HttpAuthProfileConfig : public IConfig {
 public:
  std::string profile_id;
  std::string display_name;
  std::string login_url;
  std::int32_t login_method = 1;  // HttpMethod: 0 GET, 1 POST, 2 PUT, 3 DELETE, 4 PATCH
  std::map<std::string, std::string> login_headers;
  std::string login_body;
  std::int32_t login_timeout_ms = 5000;
  bool login_verify_ssl = true;
  std::string token_response_header;
  std::int32_t authorization_value_mode = 0;  // 0 as it is, 1 with "Bearer " in front
  std::int32_t token_ttl_seconds = 0;
  std::int32_t refresh_margin_seconds = 60;

  HttpAuthProfileConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit HttpAuthProfileConfig(nlohmann::json value);
  // From the API: a method outside 1..4 gives GET, a time-out below 1 ms
  // 5000 and a margin below 1 s 60.
  explicit HttpAuthProfileConfig(const audio_worker::HttpAuthProfile& message);
  void to_proto(audio_worker::HttpAuthProfile* message) const;
  nlohmann::json get_json_object() const override;

  // The login's HttpMethod as the API shows it and the login sends it: 1..4
  // as they are, any other number (a hand-edited document's) GET.
  std::int32_t LoginMethod() const;

  // Why a profile the API brings can't be kept, or an empty text: one without
  // a profile_id could be named by no rule and replaced by no later call.
  // FullConfiguration and ApplyConfigurationChanges refuse such a profile; a
  // stored one (a hand-edited document's) is kept in the stored document, left
  // out of the running profiles and the listing, with a warning at start.
  static std::string Problem(const audio_worker::HttpAuthProfile& message);
};
