/*
 * Turns one raw datagram into a Message in a single forward pass. ParseMessage reads the
 * twelve-byte header, then the questions and the three record sections in wire order, with one
 * cursor that Name and the fixed-size fields move along. The first problem stops the pass with
 * error set and ok still false; what was read before it stays in the Message, so callers check ok
 * before they trust the lists.
 */
#pragma once

// An independent reader of DNS messages (RFC 1035 4.1, with compression) for
// judging what the engine's responder writes: every name decoded in full
// (case kept), PTR and SRV targets and the SRV port decoded from RDATA.

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::testing::dns {

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;
  std::string target;  // PTR and SRV
  std::uint16_t port = 0;  // SRV
};

struct Message {
  bool ok = false;
  std::string error;
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

namespace detail {

// Appends the labels to out joined by dots, so out must come in empty; the root name leaves it
// empty. On success at is just past the name as stored at its original place, wherever pointers
// led.
inline bool Name(const std::vector<std::uint8_t>& m, std::size_t& at, std::string& out) {
  std::size_t p = at;
  bool jumped = false;
  // Labels and pointers both use up hops, so a pointer to itself ends in false instead of looping
  // forever.
  for (int hops = 0; hops < 64; ++hops) {
    if (p >= m.size()) return false;
    const std::uint8_t length = m[p];
    if ((length & 0xC0) == 0xC0) {
      if (p + 1 >= m.size()) return false;
      // Only the first pointer sets the resume position: the name's stored form ends with those
      // two bytes.
      if (!jumped) at = p + 2;
      jumped = true;
      // The low 14 bits are an offset from the message's start: C0 0C gives 12, the first byte
      // after the header.
      p = static_cast<std::size_t>(length & 0x3F) << 8 | m[p + 1];
      continue;
    }
    if (length == 0) {
      if (!jumped) at = p + 1;
      return true;
    }
    if (p + 1 + length > m.size()) return false;
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(&m[p + 1]), length);
    p += 1 + length;
  }
  return false;
}

// Big-endian, without a bounds check of its own.
inline std::uint16_t U16(const std::vector<std::uint8_t>& m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
}

}  // namespace detail

inline Message ParseMessage(const std::vector<std::uint8_t>& m) {
  Message out;
  if (m.size() < 12) {
    out.error = "shorter than a header";
    return out;
  }
  out.id = detail::U16(m, 0);
  out.flags = detail::U16(m, 2);
  const std::uint16_t counts[4] = {detail::U16(m, 4), detail::U16(m, 6), detail::U16(m, 8), detail::U16(m, 10)};
  std::size_t at = 12;
  for (int i = 0; i < counts[0]; ++i) {
    Question q;
    if (!detail::Name(m, at, q.name) || at + 4 > m.size()) {
      out.error = "bad question";
      return out;
    }
    q.type = detail::U16(m, at);
    q.klass = detail::U16(m, at + 2);
    at += 4;
    out.questions.push_back(q);
  }
  std::vector<Record>* sections[3] = {&out.answers, &out.authorities, &out.additionals};
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < counts[s + 1]; ++i) {
      Record r;
      if (!detail::Name(m, at, r.name) || at + 10 > m.size()) {
        out.error = "bad record header";
        return out;
      }
      r.type = detail::U16(m, at);
      r.klass = detail::U16(m, at + 2);
      r.ttl = static_cast<std::uint32_t>(detail::U16(m, at + 4)) << 16 | detail::U16(m, at + 6);
      const std::uint16_t length = detail::U16(m, at + 8);
      at += 10;
      if (at + length > m.size()) {
        out.error = "RDATA past the end";
        return out;
      }
      r.rdata.assign(m.begin() + static_cast<long>(at), m.begin() + static_cast<long>(at + length));
      // Targets are decoded from the whole message, not the rdata copy, because their pointers
      // count from its start. The separate cursor leaves at to advance by the stated length.
      std::size_t rd = at;
      if (r.type == 12 && !detail::Name(m, rd, r.target)) out.error = "bad PTR target";
      if (r.type == 33) {
        r.port = detail::U16(m, at + 4);
        rd = at + 6;
        if (!detail::Name(m, rd, r.target)) out.error = "bad SRV target";
      }
      if (!out.error.empty()) return out;
      at += length;
      sections[s]->push_back(r);
    }
  }
  if (at != m.size()) {
    out.error = "bytes after the last record";
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace orvex::testing::dns
