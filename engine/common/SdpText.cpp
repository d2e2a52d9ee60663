/*
 * Builds single SDP values, with a fallback text for each empty input.
 */
#include "common/SdpText.h"

#include <string>

namespace orvex {

std::string SdpSessionName(std::string_view name, std::string_view empty_name) {
  // Tested before the replacement, so a name of control characters alone yields spaces, not
  // empty_name.
  if (name.empty()) return std::string(empty_name);
  std::string text(name);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 names intact.
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return text;
}

std::string SdpLocalClockReference(std::string_view mac) {
  if (mac.empty()) return "local";
  std::string text = "localmac=";
  for (const char c : mac) text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  return text;
}

std::string SdpPtpClockReference(std::string_view grandmaster, int domain) {
  std::string text = "ptp=IEEE1588-2008:";
  if (grandmaster.empty()) return text + "traceable";
  text += grandmaster;
  // A ':' means the text already carries its domain, which then wins over the argument.
  if (grandmaster.find(':') == std::string_view::npos) text += ":" + std::to_string(domain);
  return text;
}

}  // namespace orvex
