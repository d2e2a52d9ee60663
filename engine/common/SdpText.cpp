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

}  // namespace orvex
