#pragma once

// The DNS wire format as multicast DNS uses it (RFC 1035, RFC 6762), shared by
// the engine's mDNS responder and the NMOS DNS-SD discovery. A message is a
// plain byte vector appended to in order; offsets from its first byte are the
// targets of name compression, which callers do themselves with
// push_u16(0xC000 | offset). Every field wider than a byte is big-endian.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::dns {

// Record types in use; ANY only in questions.
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeSrv = 33;
constexpr std::uint16_t kTypeAny = 255;
// Class IN with the mDNS cache-flush bit, and class IN alone.
constexpr std::uint16_t kClassInFlush = 0x8001;
constexpr std::uint16_t kClassIn = 0x0001;
// Flags of a response: QR and AA.
constexpr std::uint16_t kFlagsResponse = 0x8400;
// The DNS-SD name under which a host lists its service types (RFC 6763 9),
// one shared PTR record for each, that a browser of every type asks for.
constexpr const char* kServiceTypesName = "_services._dns-sd._udp.local";
// The IP TTL (IPv6 hop limit) of every mDNS packet sent, whatever the
// records' TTL (RFC 6762 11): queriers that judge a packet to come from the
// link by a TTL of 255 drop any other, and the groups are link-local, so no
// router forwards them either way.
constexpr int kMdnsIpTtl = 255;
// A label is at most 63 bytes long.
constexpr std::size_t kMaxLabel = 63;
// The longest multicast DNS message (RFC 6762 17): what a receive buffer holds
// whole; the records of a longer datagram past it are lost, never misread.
constexpr std::size_t kMaxMdnsMessage = 9000;

void push_u16(std::vector<std::uint8_t>& message, std::uint16_t value);
void push_u32(std::vector<std::uint8_t>& message, std::uint32_t value);
// The text a label holds: at most 63 bytes, cut before a UTF-8 character
// that would not fit whole (DNS-SD instance names are UTF-8), so that what
// is announced is text and a querier can ask for it.
std::string_view label_text(std::string_view text);
// One label: its length and its bytes, the text as label_text cuts it.
void append_label(std::vector<std::uint8_t>& message, const char* data, std::size_t length);
// A whole name: each "."-separated piece as a label, then the zero byte. A
// trailing "." adds nothing; empty pieces (".." or a leading ".") are skipped;
// "\\." and "\\\\" are a dot and a backslash inside a label, as read_name and
// escape_label write them; the text is written as it is otherwise, without
// compression.
void append_domain(std::vector<std::uint8_t>& message, const char* name);
// The class word of a record of that type in a multicast answer: class IN,
// with the cache-flush bit on the records only this host answers for (SRV,
// TXT, A, AAAA). The PTR records are DNS-SD's shared ones (RFC 6762 10.2):
// every instance of a service type, on whatever host, has one under the same
// name, and the bit would have every cache that hears this host drop the
// other hosts' instances a second later.
std::uint16_t class_word(std::uint16_t type);
// TYPE, the class word of that type, TTL and RDLENGTH; returns the offset of
// the RDLENGTH field so that a caller who learns the length later can patch
// it (set_rdlength).
std::size_t write_rr_header(std::vector<std::uint8_t>& message, std::uint16_t type, std::uint32_t ttl,
                            std::uint16_t rdlength);
// Writes the number of bytes appended after the RDLENGTH field at `at`.
void set_rdlength(std::vector<std::uint8_t>& message, std::size_t at);

// A label's text as a piece of a name: a dot or a backslash inside it
// escaped with a backslash (RFC 6763 4.3), so that a DNS-SD instance such as
// "Studio 1.2" stays one label in the text of its full name.
std::string escape_label(std::string_view label);

// A name read out of a received message: lower-cased labels joined by "."
// (a dot or a backslash inside a label escaped, as escape_label does, so that
// the text tells one label holding a dot from two labels),
// whether it ended properly, and the offset just after the name as it stands
// in the message (after its zero byte or its first compression pointer).
struct ReadName {
  std::string name;
  bool complete = false;
  std::size_t end = 0;
};

// Reads the name at `offset`, following compression pointers, taking at most
// `step_limit` labels and pointers; never reads outside the message.
ReadName read_name(const std::uint8_t* message, std::size_t length, std::size_t offset, int step_limit);

// The 16-bit value at `at` (the caller checks that two bytes are there).
inline std::uint16_t read_u16(const std::uint8_t* message, std::size_t at) {
  return static_cast<std::uint16_t>(message[at] << 8 | message[at + 1]);
}

}  // namespace orvex::dns
