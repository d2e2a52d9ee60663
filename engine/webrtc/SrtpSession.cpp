/*
 * Wraps a libsrtp2 session that is created once in the constructor and then used by the in-place
 * packet calls. If creation fails, session_ stays null and those calls return 0, the same result
 * as a refused packet. The library takes lengths as int and updates them, so each call converts on
 * the way in and out.
 */
#include "webrtc/SrtpSession.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

namespace orvex::rtc {

namespace {

// The static initialiser runs srtp_init once even with concurrent first callers; a failure is
// remembered, not retried.
bool LibraryReady() {
  static const bool ready = srtp_init() == srtp_err_status_ok;
  return ready;
}

}  // namespace

SrtpSession::SrtpSession(Direction direction, std::span<const std::uint8_t, 30> keyAndSalt) {
  if (!LibraryReady()) return;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  // A wildcard for the direction: one session serves whatever SSRCs appear, with no stream
  // registered beforehand.
  policy.ssrc.type = direction == Direction::Inbound ? ssrc_any_inbound : ssrc_any_outbound;
  std::uint8_t key[30];
  std::memcpy(key, keyAndSalt.data(), sizeof key);
  policy.key = key;
  // Late and resent packets (NACK answers) stay within the window.
  policy.window_size = 1024;
  // Without this the library refuses to protect a sequence number it has already sent, which a
  // resend needs.
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
  srtp_t made = nullptr;
  if (srtp_create(&made, &policy) == srtp_err_status_ok) session_ = made;
  std::memset(key, 0, sizeof key);
}

SrtpSession::~SrtpSession() {
  if (session_) srtp_dealloc(session_);
}

std::size_t SrtpSession::protectRtp(std::uint8_t* packet, std::size_t length, std::size_t capacity) {
  // The library appends its trailer without knowing the buffer's size: 1200 plain bytes need a
  // capacity of 1220.
  if (!session_ || capacity < length + kMaxTrailer) return 0;
  int size = static_cast<int>(length);
  return srtp_protect(session_, packet, &size) == srtp_err_status_ok ? static_cast<std::size_t>(size) : 0;
}

std::size_t SrtpSession::protectRtcp(std::uint8_t* packet, std::size_t length, std::size_t capacity) {
  if (!session_ || capacity < length + kMaxTrailer) return 0;
  int size = static_cast<int>(length);
  return srtp_protect_rtcp(session_, packet, &size) == srtp_err_status_ok ? static_cast<std::size_t>(size) : 0;
}

std::size_t SrtpSession::unprotectRtp(std::uint8_t* packet, std::size_t length) {
  if (!session_) return 0;
  int size = static_cast<int>(length);
  return srtp_unprotect(session_, packet, &size) == srtp_err_status_ok ? static_cast<std::size_t>(size) : 0;
}

std::size_t SrtpSession::unprotectRtcp(std::uint8_t* packet, std::size_t length) {
  if (!session_) return 0;
  int size = static_cast<int>(length);
  return srtp_unprotect_rtcp(session_, packet, &size) == srtp_err_status_ok ? static_cast<std::size_t>(size) : 0;
}

}  // namespace orvex::rtc
