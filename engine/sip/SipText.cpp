#include "sip/SipText.h"

#include "config/SipAccountConfig.h"

namespace orvex::sip {

namespace {

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Why a text that becomes part of a SIP URI cannot, or empty.
std::string UriPartRefusal(std::string_view what, std::string_view text) {
  for (const char c : text) {
    if (IsControl(c)) return std::string(what) + " holds a control character such as a line break";
    if (c == ' ' || c == '<' || c == '>' || c == '"')
      return std::string(what) + " holds a blank, '<', '>' or '\"', which would end the SIP address";
  }
  return {};
}

std::string TextRefusal(std::string_view what, std::string_view text) {
  for (const char c : text)
    if (IsControl(c)) return std::string(what) + " holds a control character such as a line break";
  return {};
}

}  // namespace

std::string AccountRefusal(const SipAccountConfig& account) {
  for (std::string refusal : {UriPartRefusal("the username", account.username),
                              UriPartRefusal("the domain", account.domain),
                              UriPartRefusal("the outbound proxy", account.outbound_proxy),
                              TextRefusal("the display name", account.display_name)}) {
    if (!refusal.empty()) return refusal;
  }
  return {};
}

std::string UriRefusal(std::string_view uri) { return UriPartRefusal("the address", uri); }

std::string QuotedText(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted;
}

}  // namespace orvex::sip
