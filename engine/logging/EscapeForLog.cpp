/*
 * Escapes, cuts and repairs text for logs and refusals. Both functions that shorten take their
 * length from Utf8CutPoint, and the quoting one repairs only the part it keeps.
 */
#include "logging/EscapeForLog.h"

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the backslash too keeps the output unambiguous: a real newline becomes \x0a, while
    // those four characters sent literally become \x5cx0a.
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
  // text[cut] is the first byte left out, in range because the text is longer than limit. For "aé"
  // (3 bytes) and limit 2, byte 2 is a continuation, so the cut moves back to 1.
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
  // The note comes on top of limit, so the result can be longer than limit.
  text += " [... " + std::to_string(left_out) + " more bytes]";
  return text;
}

std::string QuotedForRefusal(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return "'" + ValidUtf8Text(text) + "'";
  return "'" + ValidUtf8Text(text.substr(0, Utf8CutPoint(text, limit))) + "...' (" + std::to_string(text.size()) +
         " bytes)";
}

std::string ValidUtf8Text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // not overlong
      if (lead == 0xED) high = 0x9F;  // not a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // not overlong
      if (lead == 0xF4) high = 0x8F;  // not past U+10FFFF
    }
    bool whole = length != 0 && text.size() - at >= length;
    for (std::size_t i = 1; whole && i < length; ++i) {
      const auto byte = static_cast<unsigned char>(text[at + i]);
      whole = i == 1 ? byte >= low && byte <= high : byte >= 0x80 && byte <= 0xBF;
    }
    if (whole) {
      out.append(text, at, length);
      at += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is passed over, so those after a broken lead are judged afresh: E2 82 41
      // gives two U+FFFD, then "A".
      ++at;
    }
  }
  return out;
}
