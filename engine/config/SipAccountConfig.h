#pragma once

// One SIP account of the engine's SIP user agents (section "sipAccounts").
// The password is kept as the client gave it: the SIP stack needs it in plain
// form to answer a challenge, so it lives only in memory and in the
// owner-only stored document, and is never logged.

#include <cstdint>
#include <string>
#include <vector>

#include "config/IConfig.h"

namespace audio_worker {
class SipAccount;
}

class SipAccountConfig : public IConfig {
 public:
  std::uint32_t session_id = 0;
  std::string username;
  std::string password;
  std::string display_name;
  std::string domain;
  // Kept and reported, not used for signalling: 0 (the default) or 1-65535,
  // as orvex::sip::AccountRefusal judges it. 64 bits, so that a stored number
  // past the API's 32 is judged (and kept) as written, not as its low bits.
  std::int64_t port = 0;
  std::uint32_t transport_protocol = 1;  // TransportProtocol: 1 UDP, 2 TCP, 3 TLS, 4 DTLS, 5 TURN, 6 SRT
  std::string outbound_proxy;
  bool auto_answer = false;
  std::vector<std::string> allow_list;
  bool strict_allow_list = false;
  bool skip_registration = false;

  SipAccountConfig() = default;
  // "allow_list" is an array (or null) of texts; a stored transport protocol
  // is judged as the API's is. Throws std::runtime_error for a key or an
  // element of the wrong JSON type. Quiet: the stored document is parsed by
  // every reader of the section, and what a read replaced is told once, by
  // the check of that read (TransportNote).
  explicit SipAccountConfig(nlohmann::json value);
  // The warning for a stored entry whose transport protocol the reading
  // above replaces; empty when it keeps it (or cannot read the entry).
  static std::string TransportNote(const nlohmann::json& value);
  // A transport protocol outside 2..6 is UDP (1); the mesh flag is not kept.
  explicit SipAccountConfig(const audio_worker::SipAccount& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::SipAccount* message) const;
};
