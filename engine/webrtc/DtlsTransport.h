#pragma once

// DTLS-SRTP (RFC 5764) of one peer connection over OpenSSL: the handshake in
// the role the SDP negotiated, the peer's certificate checked against the
// fingerprint its SDP announced, and the SRTP keys exported from the session.
// Datagrams come in through receive() and go out through the output
// function, each write of OpenSSL one datagram. Used by one thread at a time
// (the port's packet thread).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace orvex::rtc {

class DtlsIdentity;

class DtlsTransport {
 public:
  enum class Role { Server, Client };
  enum class State { Handshaking, Connected, Failed, Closed };
  // AES_CM_128_HMAC_SHA1_80: 16 bytes of key, then 14 of salt.
  static constexpr std::size_t kKeyLength = 16;
  static constexpr std::size_t kSaltLength = 14;
  struct SrtpKeys {
    std::array<std::uint8_t, kKeyLength + kSaltLength> local{};   // what this side sends with
    std::array<std::uint8_t, kKeyLength + kSaltLength> remote{};  // what the peer sends with
  };
  using Output = std::function<void(std::span<const std::uint8_t>)>;

  DtlsTransport(std::shared_ptr<const DtlsIdentity> identity, Role role, std::string remoteFingerprintAlgorithm,
                std::string remoteFingerprint, Output output);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The client sends its first flight; a server waits for it.
  void start();
  // One DTLS datagram from the peer. Once connected, a datagram holding a
  // record that is cut short, or protected yet too short for the cipher, is
  // dropped whole: only an authenticated alert ends the session.
  State receive(std::span<const std::uint8_t> datagram);
  // When the handshake's retransmission is due; nothing when none is pending.
  std::optional<std::chrono::steady_clock::duration> timeout() const;
  State handleTimeout();
  // Sends the close notification once connected.
  void close();

  State state() const { return state_; }
  Role role() const { return role_; }
  const SrtpKeys& keys() const { return keys_; }
  const std::string& error() const { return error_; }
  // Datagrams dropped as not plausibly the peer's since the handshake.
  std::uint64_t discarded() const { return discarded_; }

 private:
  State advance();
  void fail(std::string why);
  bool finishHandshake();

  std::shared_ptr<const DtlsIdentity> identity_;
  const Role role_;
  const std::string remoteAlgorithm_;
  const std::string remoteFingerprint_;
  Output output_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* readBio_ = nullptr;
  State state_ = State::Handshaking;
  SrtpKeys keys_{};
  std::string error_;
  std::size_t smallestProtected_ = 0;
  std::uint64_t discarded_ = 0;
};

}  // namespace orvex::rtc
