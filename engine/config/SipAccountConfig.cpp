#include "config/SipAccountConfig.h"

#include "config/JsonRead.h"
#include "config/StreamCodes.h"
#include "logging/Log.h"
#include "sip_user_agent.pb.h"

SipAccountConfig::SipAccountConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  if (!value.is_object()) return;
  ReadNumber(value, "session_id", session_id);
  ReadText(value, "username", username);
  ReadText(value, "password", password);
  ReadText(value, "display_name", display_name);
  ReadText(value, "domain", domain);
  ReadNumber(value, "port", port);
  if (const auto it = value.find("transport_protocol"); it != value.end())
    transport_protocol = stream_codes::SipAccountTransport(Number<std::int64_t>(*it, "transport_protocol"));
  ReadText(value, "outbound_proxy", outbound_proxy);
  ReadBoolean(value, "auto_answer", auto_answer);
  // The list of callers an account admits: one read shorter, or as none, would
  // admit the callers it was to keep out, so a list or an entry of another kind
  // is damage like any other wrong-typed field.
  ReadTextList(value, "allow_list", allow_list);
  ReadBoolean(value, "strict_allow_list", strict_allow_list);
  ReadBoolean(value, "skip_registration", skip_registration);
}

std::string SipAccountConfig::TransportNote(const nlohmann::json& value) {
  if (!value.is_object() || !value.contains("transport_protocol")) return {};
  try {
    const SipAccountConfig account(value);
    const auto stored = orvex::json_read::Number<std::int64_t>(value["transport_protocol"], "transport_protocol");
    if (static_cast<std::int64_t>(account.transport_protocol) == stored) return {};
    return "SIP account " + std::to_string(account.session_id) + ": transport_protocol " + std::to_string(stored) +
           " is no known transport, set to 1 (UDP)";
  } catch (const std::exception&) {
    return {};  // the read's check tells of an entry it cannot read
  }
}

SipAccountConfig::SipAccountConfig(const audio_worker::SipAccount& message)
    : session_id(message.session_id()),
      username(message.username()),
      password(message.password()),
      display_name(message.display_name()),
      domain(message.domain()),
      port(message.port()),
      transport_protocol(stream_codes::SipAccountTransport(message.transport_protocol())),
      outbound_proxy(message.outbound_proxy()),
      auto_answer(message.auto_answer()),
      allow_list(message.allow_list().begin(), message.allow_list().end()),
      strict_allow_list(message.strict_allow_list()),
      skip_registration(message.skip_registration()) {}

nlohmann::json SipAccountConfig::get_json_object() const {
  return {{"allow_list", allow_list},
          {"auto_answer", auto_answer},
          {"display_name", display_name},
          {"domain", domain},
          {"outbound_proxy", outbound_proxy},
          {"password", password},
          {"port", port},
          {"session_id", session_id},
          {"skip_registration", skip_registration},
          {"strict_allow_list", strict_allow_list},
          {"transport_protocol", transport_protocol},
          {"username", username}};
}

void SipAccountConfig::ToProto(audio_worker::SipAccount* message) const {
  message->set_session_id(session_id);
  message->set_username(username);
  message->set_password(password);
  message->set_display_name(display_name);
  message->set_domain(domain);
  message->set_port(static_cast<std::int32_t>(port));
  message->set_transport_protocol(static_cast<audio_worker::TransportProtocol>(transport_protocol));
  message->set_outbound_proxy(outbound_proxy);
  message->set_auto_answer(auto_answer);
  for (const auto& entry : allow_list) message->add_allow_list(entry);
  message->set_strict_allow_list(strict_allow_list);
  message->set_skip_registration(skip_registration);
}
