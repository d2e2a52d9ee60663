/*
 * Reads and writes STUN messages without copying the datagram. Parse checks the framing once and
 * records where each attribute lies, and the lookups and checks then work from that table and the
 * original bytes. The writer grows a message attribute by attribute through reserve, which also
 * keeps the header's length field current. Both sides share the HMAC and CRC helpers, and both
 * depend on order: integrity covers what precedes it, and the fingerprint comes last because it
 * covers everything else.
 */
#include "webrtc/StunMessage.h"

#include <arpa/inet.h>

#include <cstring>

// The one-shot HMAC of OpenSSL 3 allocates a context per call; the packet
// thread checks every binding request, so the HMAC is built on the plain
// SHA-1 functions, which work on a context on the stack.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "audio/RtpPayload.h"

namespace orvex::rtc {

namespace {

// The size of a SHA-1 digest, which is the whole value of MESSAGE-INTEGRITY.
constexpr std::size_t kIntegritySize = 20;

using orvex::rtp::ReadBe16;
using orvex::rtp::ReadBe32;
using orvex::rtp::WriteBe16;
using orvex::rtp::WriteBe32;

// Each entry is the effect of eight shift steps on one byte, so Crc32 can take a byte at a time.
// Entry 128 shifts down to 1 in seven steps, and the eighth turns it into 0xEDB88320.
struct CrcTable {
  std::array<std::uint32_t, 256> entries{};
  constexpr CrcTable() {
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
  }
};
constexpr CrcTable kCrcTable;

// HMAC-SHA1 (RFC 2104) of a message whose header length field is replaced.
void HmacSha1(std::span<const std::uint8_t> key, const std::uint8_t* header, std::uint16_t lengthField,
              std::span<const std::uint8_t> rest, std::uint8_t out[kIntegritySize]) {
  // HMAC wants a key of exactly one 64-byte block: a longer key is replaced by its 20-byte digest,
  // and a shorter one is filled up with the zeros set here.
  std::uint8_t block[64] = {};
  if (key.size() > sizeof block) {
    SHA1(key.data(), key.size(), block);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[64];
  SHA_CTX context;
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
  SHA1_Init(&context);
  SHA1_Update(&context, pad, sizeof pad);
  // The header is copied so that its length field can be replaced for the hash while the caller's
  // message stays as it is.
  std::uint8_t first[stun::kHeaderSize];
  std::memcpy(first, header, stun::kHeaderSize);
  WriteBe16(first + 2, lengthField);
  SHA1_Update(&context, first, sizeof first);
  SHA1_Update(&context, rest.data(), rest.size());
  std::uint8_t inner[SHA_DIGEST_LENGTH];
  SHA1_Final(inner, &context);
  // The outer pass hashes the key block under a second pad, followed by the inner digest.
  for (std::size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
  SHA1_Init(&context);
  SHA1_Update(&context, pad, sizeof pad);
  SHA1_Update(&context, inner, sizeof inner);
  SHA1_Final(out, &context);
  // Both arrays reveal the key. OPENSSL_cleanse is used because a plain memset of a dying local
  // may be optimised away.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
}

}  // namespace

// The register starts and ends inverted, so leading zero bytes still affect the result; an empty
// span gives 0.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const std::uint8_t byte : bytes) c = kCrcTable.entries[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool StunMessage::LooksLikeStun(std::span<const std::uint8_t> datagram) {
  // The size test must come first, since the cookie is read from bytes 4 to 7.
  return datagram.size() >= stun::kHeaderSize && datagram[0] < 4 && ReadBe32(datagram.data() + 4) == stun::kMagicCookie;
}

std::optional<StunMessage> StunMessage::Parse(std::span<const std::uint8_t> datagram) {
  if (!LooksLikeStun(datagram)) return std::nullopt;
  const std::size_t length = ReadBe16(datagram.data() + 2);
  if (length % 4 != 0 || length + stun::kHeaderSize != datagram.size()) return std::nullopt;
  StunMessage message;
  // Only a view is kept: the datagram's memory must outlive the message and the attributes found
  // in it.
  message.bytes_ = datagram;
  message.type_ = ReadBe16(datagram.data());
  std::size_t at = stun::kHeaderSize;
  while (at < datagram.size()) {
    // Comparing against the bytes that remain, rather than adding to the position, leaves nothing
    // to overflow. A message with more than kMaxAttributes attributes is rejected as a whole, not
    // cut short.
    if (datagram.size() - at < 4 || message.count_ == kMaxAttributes) return std::nullopt;
    const std::uint16_t type = ReadBe16(datagram.data() + at);
    const std::size_t valueLength = ReadBe16(datagram.data() + at + 2);
    // Values are padded to a multiple of 4, but the length field excludes the padding: a 5-byte
    // value occupies 8 bytes, and its span still shows 5.
    const std::size_t padded = (valueLength + 3) & ~std::size_t{3};
    if (datagram.size() - at - 4 < padded) return std::nullopt;
    message.attributes_[message.count_++] = StunAttribute{type, datagram.subspan(at + 4, valueLength), at};
    at += 4 + padded;
  }
  return message;
}

// With duplicates the first in message order is returned. The pointer leads into this object and
// is valid only as long as it is.
const StunAttribute* StunMessage::find(std::uint16_t type) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (attributes_[i].type == type) return &attributes_[i];
  return nullptr;
}

std::string_view StunMessage::username() const {
  const StunAttribute* attribute = find(stun::kUsername);
  if (!attribute) return {};
  return {reinterpret_cast<const char*>(attribute->value.data()), attribute->value.size()};
}

bool StunMessage::integrityMatches(std::span<const std::uint8_t> key) const {
  std::size_t index = 0;
  while (index < count_ && attributes_[index].type != stun::kMessageIntegrity) ++index;
  if (index == count_) return false;
  const StunAttribute& integrity = attributes_[index];
  if (integrity.value.size() != kIntegritySize) return false;
  for (std::size_t later = index + 1; later < count_; ++later)
    if (attributes_[later].type != stun::kFingerprint) return false;
  // The length covers the message up to and including MESSAGE-INTEGRITY.
  const auto lengthField = static_cast<std::uint16_t>(integrity.offset + 4 + kIntegritySize - stun::kHeaderSize);
  std::uint8_t expected[kIntegritySize];
  // With the integrity header at offset 32, the 12 bytes from 20 to 31 are hashed under a length
  // of 36. A FINGERPRINT behind it makes the received length 44, which is why the field has to be
  // replaced.
  HmacSha1(key, bytes_.data(), lengthField, bytes_.subspan(stun::kHeaderSize, integrity.offset - stun::kHeaderSize),
           expected);
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  return CRYPTO_memcmp(expected, integrity.value.data(), kIntegritySize) == 0;
}

bool StunMessage::fingerprintMatches() const {
  if (count_ == 0) return false;
  const StunAttribute& last = attributes_[count_ - 1];
  if (last.type != stun::kFingerprint || last.value.size() != 4) return false;
  // The CRC covers everything before this attribute, with the header's length as received, which
  // already counts the fingerprint.
  return (Crc32(bytes_.first(last.offset)) ^ stun::kFingerprintXor) == ReadBe32(last.value.data());
}

sockaddr_storage StunMessage::mappedAddress() const {
  sockaddr_storage address{};
  bool xored = true;
  const StunAttribute* attribute = find(stun::kXorMappedAddress);
  if (!attribute) {
    attribute = find(stun::kMappedAddress);
    xored = false;
  }
  if (!attribute || attribute->value.size() < 4) return address;
  const std::uint8_t* value = attribute->value.data();
  // The port is masked with the cookie's upper half: 5000 (0x1388) travels as 0x329A, and the same
  // xor with 0x2112 restores it.
  const std::uint16_t port = ReadBe16(value + 2) ^ (xored ? static_cast<std::uint16_t>(stun::kMagicCookie >> 16) : 0);
  // Family byte and value size must agree; otherwise the zeroed address, family 0, is returned.
  if (value[1] == 0x01 && attribute->value.size() == 8) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    const std::uint32_t raw = ReadBe32(value + 4) ^ (xored ? stun::kMagicCookie : 0);
    v4->sin_addr.s_addr = htonl(raw);
  } else if (value[1] == 0x02 && attribute->value.size() == 20) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::uint8_t mask[16];
    WriteBe32(mask, stun::kMagicCookie);
    // The IPv6 mask is the cookie followed by the 12-byte transaction ID, which starts at byte 8
    // of the header.
    std::memcpy(mask + 4, bytes_.data() + 8, 12);
    for (int i = 0; i < 16; ++i) v6->sin6_addr.s6_addr[i] = value[4 + i] ^ (xored ? mask[i] : 0);
  }
  return address;
}

StunWriter::StunWriter(std::span<std::uint8_t> buffer, std::uint16_t type,
                       std::span<const std::uint8_t, 12> transactionId)
    : buffer_(buffer) {
  if (buffer_.size() < stun::kHeaderSize) {
    failed_ = true;
    return;
  }
  WriteBe16(buffer_.data(), type);
  WriteBe16(buffer_.data() + 2, 0);
  WriteBe32(buffer_.data() + 4, stun::kMagicCookie);
  std::memcpy(buffer_.data() + 8, transactionId.data(), 12);
}

// Every attribute passes through here. A failure sticks, so callers can chain adds and look only
// at finish(). Testing failed_ first also protects the subtraction, because size_ starts at 20
// even for a smaller buffer. A 5-byte value advances size_ by 12: the header, the value and 3
// zeroed padding bytes.
std::uint8_t* StunWriter::reserve(std::uint16_t type, std::size_t length) {
  const std::size_t padded = (length + 3) & ~std::size_t{3};
  if (failed_ || length > 0xFFFF || buffer_.size() - size_ < 4 + padded) {
    failed_ = true;
    return nullptr;
  }
  std::uint8_t* at = buffer_.data() + size_;
  WriteBe16(at, type);
  WriteBe16(at + 2, static_cast<std::uint16_t>(length));
  std::memset(at + 4, 0, padded);
  size_ += 4 + padded;
  setLength(size_ - stun::kHeaderSize);
  return at + 4;
}

void StunWriter::setLength(std::size_t bodyLength) {
  WriteBe16(buffer_.data() + 2, static_cast<std::uint16_t>(bodyLength));
}

void StunWriter::add(std::uint16_t type, std::span<const std::uint8_t> value) {
  if (std::uint8_t* at = reserve(type, value.size()); at && !value.empty()) std::memcpy(at, value.data(), value.size());
}

void StunWriter::addText(std::uint16_t type, std::string_view text) {
  add(type, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void StunWriter::addUint32(std::uint16_t type, std::uint32_t value) {
  if (std::uint8_t* at = reserve(type, 4)) WriteBe32(at, value);
}

void StunWriter::addUint64(std::uint16_t type, std::uint64_t value) {
  if (std::uint8_t* at = reserve(type, 8)) {
    WriteBe32(at, static_cast<std::uint32_t>(value >> 32));
    WriteBe32(at + 4, static_cast<std::uint32_t>(value));
  }
}

void StunWriter::addXorAddress(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (std::uint8_t* at = reserve(stun::kXorMappedAddress, 8)) {
      at[1] = 0x01;
      WriteBe16(at + 2, ntohs(v4.sin_port) ^ static_cast<std::uint16_t>(stun::kMagicCookie >> 16));
      WriteBe32(at + 4, ntohl(v4.sin_addr.s_addr) ^ stun::kMagicCookie);
    }
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (std::uint8_t* at = reserve(stun::kXorMappedAddress, 20)) {
      at[1] = 0x02;
      WriteBe16(at + 2, ntohs(v6.sin6_port) ^ static_cast<std::uint16_t>(stun::kMagicCookie >> 16));
      std::uint8_t mask[16];
      WriteBe32(mask, stun::kMagicCookie);
      // Reads back the transaction ID the constructor stored, so the mask matches the one the
      // reader derives.
      std::memcpy(mask + 4, buffer_.data() + 8, 12);
      for (int i = 0; i < 16; ++i) at[4 + i] = v6.sin6_addr.s6_addr[i] ^ mask[i];
    }
  } else {
    failed_ = true;
  }
}

void StunWriter::addErrorCode(unsigned code, std::string_view reason) {
  // The code is split into hundreds and remainder: 487 becomes 4 and 87. The two bytes before them
  // keep the zeros from reserve.
  if (std::uint8_t* at = reserve(stun::kErrorCode, 4 + reason.size())) {
    at[2] = static_cast<std::uint8_t>(code / 100);
    at[3] = static_cast<std::uint8_t>(code % 100);
    std::memcpy(at + 4, reason.data(), reason.size());
  }
}

// Reserving first makes the header's length include this attribute, as the hash requires, while
// before limits the hashed body to what was already there. Attributes other than the fingerprint
// must be added earlier, or integrityMatches refuses the message.
void StunWriter::addIntegrity(std::span<const std::uint8_t> key) {
  const std::size_t before = size_;
  std::uint8_t* at = reserve(stun::kMessageIntegrity, kIntegritySize);
  if (!at) return;
  HmacSha1(key, buffer_.data(), static_cast<std::uint16_t>(size_ - stun::kHeaderSize),
           std::span<const std::uint8_t>(buffer_.data() + stun::kHeaderSize, before - stun::kHeaderSize), at);
}

void StunWriter::addFingerprint() {
  std::uint8_t* at = reserve(stun::kFingerprint, 4);
  if (!at) return;
  // The 8 bytes left out are this attribute itself, yet the length field already counts it.
  // Anything added afterwards would make the checksum wrong.
  WriteBe32(at, Crc32(std::span<const std::uint8_t>(buffer_.data(), size_ - 8)) ^ stun::kFingerprintXor);
}

std::span<const std::uint8_t> StunWriter::finish() const {
  if (failed_) return {};
  return std::span<const std::uint8_t>(buffer_.data(), size_);
}

}  // namespace orvex::rtc
