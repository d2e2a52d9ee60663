/*
 * Builds DNS messages by appending to a byte vector and reads names back out of received ones. On
 * the writing side names pass through append_domain, which splits them into labels that
 * append_label cuts and length-prefixes; a record header is written first and its RDLENGTH patched
 * once the data stands behind it. On the reading side read_name follows compression pointers and
 * escapes dots and backslashes the way append_domain expects them.
 */
#include "net/DnsMessage.h"

#include <cstring>

namespace orvex::dns {

void push_u16(std::vector<std::uint8_t>& message, std::uint16_t value) {
  message.push_back(static_cast<std::uint8_t>(value >> 8));
  message.push_back(static_cast<std::uint8_t>(value));
}

void push_u32(std::vector<std::uint8_t>& message, std::uint32_t value) {
  push_u16(message, static_cast<std::uint16_t>(value >> 16));
  push_u16(message, static_cast<std::uint16_t>(value));
}

std::string_view label_text(std::string_view text) {
  if (text.size() <= kMaxLabel) return text;
  // text[n] is the first byte left out. If a three-byte character fills bytes 62 to 64, text[63]
  // is a continuation byte, n steps back to its lead byte at 62, and 62 bytes are kept.
  std::size_t n = kMaxLabel;
  // The first byte left out continues a character: that character goes
  // whole (a character is at most four bytes; text that is not UTF-8 is cut
  // at 63 as it is).
  const std::size_t shortest = kMaxLabel - 3;
  while (n > shortest && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  if ((static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n = kMaxLabel;
  return text.substr(0, n);
}

std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (const char c : label) {
    if (c == '.' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void append_label(std::vector<std::uint8_t>& message, const char* data, std::size_t length) {
  const std::string_view label = label_text(std::string_view(data, length));
  message.push_back(static_cast<std::uint8_t>(label.size()));
  message.insert(message.end(), label.begin(), label.end());
}

void append_domain(std::vector<std::uint8_t>& message, const char* name) {
  std::string label;
  for (const char* p = name;; ++p) {
    // Reading p[1] stays inside the string, since at worst it is the terminator. An escaped dot
    // skips the separator test below, so "a\\.b.local" gives the labels "a.b" and "local".
    if (*p == '\\' && (p[1] == '.' || p[1] == '\\')) {
      label.push_back(*++p);
      continue;
    }
    if (*p == '.' || *p == '\0') {
      // A label of length zero would be read as the end of the name, which is why empty pieces
      // must not be written.
      if (!label.empty()) append_label(message, label.data(), label.size());
      label.clear();
      if (*p == '\0') break;
      continue;
    }
    label.push_back(*p);
  }
  message.push_back(0);
}

std::uint16_t class_word(std::uint16_t type) { return type == kTypePtr ? kClassIn : kClassInFlush; }

std::size_t write_rr_header(std::vector<std::uint8_t>& message, std::uint16_t type, std::uint32_t ttl,
                            std::uint16_t rdlength) {
  push_u16(message, type);
  push_u16(message, class_word(type));
  push_u32(message, ttl);
  const std::size_t at = message.size();
  push_u16(message, rdlength);
  return at;
}

// Call this before anything of the next record is appended, as everything behind the field counts.
// With the field at 20 and a message of 26 bytes the length is 26 - 20 - 2 = 4, an IPv4 address.
void set_rdlength(std::vector<std::uint8_t>& message, std::size_t at) {
  const std::size_t length = message.size() - at - 2;
  message[at] = static_cast<std::uint8_t>(length >> 8);
  message[at + 1] = static_cast<std::uint8_t>(length);
}

// Check complete before using the result: on a failure name holds the labels read so far, and end
// is 0 unless a pointer was met.
ReadName read_name(const std::uint8_t* message, std::size_t length, std::size_t offset, int step_limit) {
  ReadName out;
  bool have_end = false;
  std::size_t p = offset;
  int steps = 0;
  while (p < length) {
    const std::uint8_t b = message[p];
    std::size_t next;
    if (b >= 0xC0) {
      if (p + 1 >= length) return out;
      // Only the first pointer fixes end, because what follows is read elsewhere in the message.
      // The bytes C0 0C continue at offset 12.
      if (!have_end) {
        out.end = p + 2;
        have_end = true;
      }
      next = static_cast<std::size_t>(b & 0x3F) * 256 + message[p + 1];
    } else if (b == 0) {
      if (!have_end) out.end = p + 1;
      out.complete = true;
      return out;
    } else {
      if (p + 1 + b > length) return out;
      if (!out.name.empty()) out.name.push_back('.');
      for (std::size_t i = 0; i < b; ++i) {
        const char c = static_cast<char>(message[p + 1 + i]);
        if (c == '.' || c == '\\') out.name.push_back('\\');
        out.name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
      next = p + 1 + b;
    }
    // Pointers count as steps too, so two that point at each other stop at the limit instead of
    // looping forever.
    ++steps;
    // Past the limit only the name's closing zero byte may follow.
    if (next >= length || (steps >= step_limit && message[next] != 0)) return out;
    p = next;
  }
  return out;
}

}  // namespace orvex::dns
