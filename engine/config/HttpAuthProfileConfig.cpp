#include "config/HttpAuthProfileConfig.h"

#include "config/JsonRead.h"

HttpAuthProfileConfig::HttpAuthProfileConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  if (!value.is_object()) return;
  ReadText(value, "profile_id", profile_id);
  ReadText(value, "display_name", display_name);
  ReadText(value, "login_url", login_url);
  ReadNumber(value, "login_method", login_method);
  ReadTextMap(value, "login_headers", login_headers);
  ReadText(value, "login_body", login_body);
  ReadNumber(value, "login_timeout_ms", login_timeout_ms);
  ReadBoolean(value, "login_verify_ssl", login_verify_ssl);
  ReadText(value, "token_response_header", token_response_header);
  ReadNumber(value, "authorization_value_mode", authorization_value_mode);
  ReadNumber(value, "token_ttl_seconds", token_ttl_seconds);
  ReadNumber(value, "refresh_margin_seconds", refresh_margin_seconds);
}

std::int32_t HttpAuthProfileConfig::LoginMethod() const {
  return login_method >= 1 && login_method <= 4 ? login_method : 0;
}

nlohmann::json HttpAuthProfileConfig::get_json_object() const {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, text] : login_headers) headers[name] = text;
  return {{"authorization_value_mode", authorization_value_mode},
          {"display_name", display_name},
          {"login_body", login_body},
          {"login_headers", std::move(headers)},
          {"login_method", login_method},
          {"login_timeout_ms", login_timeout_ms},
          {"login_url", login_url},
          {"login_verify_ssl", login_verify_ssl},
          {"profile_id", profile_id},
          {"refresh_margin_seconds", refresh_margin_seconds},
          {"token_response_header", token_response_header},
          {"token_ttl_seconds", token_ttl_seconds}};
}
