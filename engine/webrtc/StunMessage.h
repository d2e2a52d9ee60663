#pragma once

// STUN messages (RFC 8489) as ICE uses them: reading a datagram into a view
// of its attributes, checking MESSAGE-INTEGRITY (HMAC-SHA1 with a short-term
// password) and FINGERPRINT (CRC-32 xor 0x5354554e), and writing binding
// requests and answers into a caller's buffer. Nothing here allocates: the
// view points into the datagram and holds at most kMaxAttributes attributes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

namespace orvex::rtc {

namespace stun {
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kHeaderSize = 20;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kBindingError = 0x0111;
constexpr std::uint16_t kBindingIndication = 0x0011;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint16_t kPriority = 0x0024;
constexpr std::uint16_t kUseCandidate = 0x0025;
constexpr std::uint16_t kSoftware = 0x8022;
constexpr std::uint16_t kFingerprint = 0x8028;
constexpr std::uint16_t kIceControlled = 0x8029;
constexpr std::uint16_t kIceControlling = 0x802A;
constexpr std::uint32_t kFingerprintXor = 0x5354554e;
}  // namespace stun

// CRC-32 (ISO 3309, as zlib) of the bytes.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

struct StunAttribute {
  std::uint16_t type = 0;
  std::span<const std::uint8_t> value;
  std::size_t offset = 0;  // of the attribute's header within the message
};

class StunMessage {
 public:
  static constexpr std::size_t kMaxAttributes = 24;

  // The datagram as a STUN message: the first two bits zero, the magic
  // cookie, a length that is a multiple of 4 and matches the datagram, and
  // attributes that fill it exactly. Nothing for anything else.
  static std::optional<StunMessage> Parse(std::span<const std::uint8_t> datagram);
  // Whether the first bytes could start a STUN message (RFC 7983: 0..3).
  static bool LooksLikeStun(std::span<const std::uint8_t> datagram);

  std::uint16_t type() const { return type_; }
  std::span<const std::uint8_t, 12> transactionId() const {
    return std::span<const std::uint8_t, 12>(bytes_.data() + 8, 12);
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  const StunAttribute* find(std::uint16_t type) const;
  std::string_view username() const;

  // MESSAGE-INTEGRITY present and right for this short-term password; any
  // attribute after it other than FINGERPRINT makes it wrong.
  bool integrityMatches(std::span<const std::uint8_t> key) const;
  // FINGERPRINT present, last and right.
  bool fingerprintMatches() const;
  // XOR-MAPPED-ADDRESS (or MAPPED-ADDRESS) as an address; family 0 when absent or bad.
  sockaddr_storage mappedAddress() const;

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint16_t type_ = 0;
  std::array<StunAttribute, kMaxAttributes> attributes_{};
  std::size_t count_ = 0;
};

// Writes one message into a buffer: header, attributes, then the closing
// MESSAGE-INTEGRITY and FINGERPRINT. Running past the buffer marks it failed.
class StunWriter {
 public:
  StunWriter(std::span<std::uint8_t> buffer, std::uint16_t type, std::span<const std::uint8_t, 12> transactionId);
  void add(std::uint16_t type, std::span<const std::uint8_t> value);
  void addText(std::uint16_t type, std::string_view text);
  void addUint32(std::uint16_t type, std::uint32_t value);
  void addUint64(std::uint16_t type, std::uint64_t value);
  void addXorAddress(const sockaddr_storage& address);
  void addErrorCode(unsigned code, std::string_view reason);
  void addIntegrity(std::span<const std::uint8_t> key);
  void addFingerprint();
  // The finished message; empty when the buffer was too small.
  std::span<const std::uint8_t> finish() const;

 private:
  std::uint8_t* reserve(std::uint16_t type, std::size_t length);
  void setLength(std::size_t bodyLength);
  std::span<std::uint8_t> buffer_;
  std::size_t size_ = stun::kHeaderSize;
  bool failed_ = false;
};

}  // namespace orvex::rtc
