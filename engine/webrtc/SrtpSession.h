#pragma once

// SRTP and SRTCP (libsrtp2, AES_CM_128_HMAC_SHA1_80) for one direction of
// one peer connection, keyed from the DTLS-SRTP export. Protection and
// unprotection work in place in the caller's buffer; replayed and tampered
// packets are refused by the library. Not thread-safe: each session has one
// user at a time (the sending or the receiving thread).

#include <cstddef>
#include <cstdint>
#include <span>

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace orvex::rtc {

class SrtpSession {
 public:
  enum class Direction { Inbound, Outbound };
  // Room a protected packet needs beyond its plain size: the 10-byte tag of
  // this profile, and the 4-byte index of SRTCP, with room to spare.
  static constexpr std::size_t kMaxTrailer = 16 + 4;

  // keyAndSalt: 16 bytes of master key, then 14 of master salt.
  SrtpSession(Direction direction, std::span<const std::uint8_t, 30> keyAndSalt);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  bool ok() const { return session_ != nullptr; }
  // In place; capacity is the buffer's size. The new length, or 0 on failure.
  std::size_t protectRtp(std::uint8_t* packet, std::size_t length, std::size_t capacity);
  std::size_t protectRtcp(std::uint8_t* packet, std::size_t length, std::size_t capacity);
  // In place. The plain length, or 0 for a packet the library refuses
  // (authentication failure, replay, unknown stream).
  std::size_t unprotectRtp(std::uint8_t* packet, std::size_t length);
  std::size_t unprotectRtcp(std::uint8_t* packet, std::size_t length);

 private:
  srtp_ctx_t* session_ = nullptr;
};

}  // namespace orvex::rtc
