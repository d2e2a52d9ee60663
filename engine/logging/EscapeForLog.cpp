#include "logging/EscapeForLog.h"

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || byte == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::size_t Utf8CutPoint(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  // Not inside a UTF-8 sequence: back to the start of its character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::string BoundLogLine(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  const std::size_t cut = Utf8CutPoint(text, limit);
  const std::size_t left_out = text.size() - cut;
  text.resize(cut);
  text += " [... " + std::to_string(left_out) + " more bytes]";
  return text;
}
