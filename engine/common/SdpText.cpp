#include "common/SdpText.h"

namespace orvex {

std::string SdpSessionName(std::string_view name, std::string_view empty_name) {
  if (name.empty()) return std::string(empty_name);
  std::string text(name);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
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

}  // namespace orvex
