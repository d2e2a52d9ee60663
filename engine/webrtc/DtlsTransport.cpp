#include "webrtc/DtlsTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "webrtc/DtlsIdentity.h"

namespace orvex::rtc {

namespace {

// The one SRTP profile both Chromium and the engine's SRTP sessions use.
constexpr const char* kSrtpProfiles = "SRTP_AES128_CM_SHA1_80";
constexpr long kMtu = 1200;

std::string OpenSslError(const char* what) {
  std::string text = what;
  char buffer[256];
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

int WriteDatagram(BIO* bio, const char* data, int length) {
  auto* output = static_cast<DtlsTransport::Output*>(BIO_get_data(bio));
  if (!output || length < 0) return -1;
  (*output)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)));
  return length;
}

long ControlDatagram(BIO*, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return kMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

int CreateDatagram(BIO* bio) {
  BIO_set_init(bio, 1);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* WriteMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "webrtc-dtls-write");
    if (made) {
      BIO_meth_set_write(made, &WriteDatagram);
      BIO_meth_set_ctrl(made, &ControlDatagram);
      BIO_meth_set_create(made, &CreateDatagram);
    }
    return made;
  }();
  return method;
}

// The peer's certificate is self-signed by design: it is judged by its
// fingerprint once the handshake is done.
int AcceptAnyChain(int, X509_STORE_CTX*) { return 1; }

}  // namespace

DtlsTransport::DtlsTransport(std::shared_ptr<const DtlsIdentity> identity, Role role,
                             std::string remoteFingerprintAlgorithm, std::string remoteFingerprint, Output output)
    : identity_(std::move(identity)),
      role_(role),
      remoteAlgorithm_(std::move(remoteFingerprintAlgorithm)),
      remoteFingerprint_(std::move(remoteFingerprint)),
      output_(std::move(output)) {
  ERR_clear_error();
  context_ = SSL_CTX_new(DTLS_method());
  if (!context_ || !identity_) { fail(OpenSslError("SSL_CTX_new failed")); return; }
  SSL_CTX_set_min_proto_version(context_, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(context_, identity_->certificate()) != 1 ||
      SSL_CTX_use_PrivateKey(context_, identity_->key()) != 1)
    { fail(OpenSslError("the DTLS certificate was refused")); return; }
  // 0 means success for this call.
  if (SSL_CTX_set_tlsext_use_srtp(context_, kSrtpProfiles) != 0) { fail(OpenSslError("use_srtp failed")); return; }
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &AcceptAnyChain);
  SSL_CTX_set_cipher_list(context_, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_read_ahead(context_, 1);
  ssl_ = SSL_new(context_);
  readBio_ = BIO_new(BIO_s_mem());
  BIO* writeBio = WriteMethod() ? BIO_new(WriteMethod()) : nullptr;
  if (!ssl_ || !readBio_ || !writeBio) {
    if (writeBio) BIO_free(writeBio);
    if (readBio_ && !ssl_) BIO_free(readBio_);
    readBio_ = nullptr;
    { fail(OpenSslError("SSL_new failed")); return; }
  }
  BIO_set_mem_eof_return(readBio_, -1);
  BIO_set_data(writeBio, &output_);
  SSL_set_bio(ssl_, readBio_, writeBio);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_, kMtu);
  if (role_ == Role::Client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

DtlsTransport::~DtlsTransport() {
  if (ssl_) SSL_free(ssl_);
  if (context_) SSL_CTX_free(context_);
}

void DtlsTransport::fail(std::string why) {
  state_ = State::Failed;
  if (error_.empty()) error_ = std::move(why);
}

void DtlsTransport::start() {
  if (state_ == State::Handshaking && role_ == Role::Client) advance();
}

DtlsTransport::State DtlsTransport::receive(std::span<const std::uint8_t> datagram) {
  if (!ssl_ || state_ == State::Failed || state_ == State::Closed) return state_;
  BIO_write(readBio_, datagram.data(), static_cast<int>(datagram.size()));
  if (state_ == State::Handshaking) return advance();
  // Connected: only alerts and a close notification are expected.
  std::uint8_t sink[256];
  const int read = SSL_read(ssl_, sink, sizeof sink);
  if (read <= 0) {
    const int status = SSL_get_error(ssl_, read);
    if (status == SSL_ERROR_ZERO_RETURN) {
      state_ = State::Closed;
    } else if (status != SSL_ERROR_WANT_READ) {
      fail(OpenSslError("DTLS read failed"));
    }
  }
  ERR_clear_error();
  return state_;
}

DtlsTransport::State DtlsTransport::advance() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    if (finishHandshake()) state_ = State::Connected;
    return state_;
  }
  const int status = SSL_get_error(ssl_, result);
  if (status != SSL_ERROR_WANT_READ && status != SSL_ERROR_WANT_WRITE) fail(OpenSslError("DTLS handshake failed"));
  return state_;
}

bool DtlsTransport::finishHandshake() {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  if (!peer) {
    fail("the peer showed no certificate");
    return false;
  }
  const std::string seen = DtlsIdentity::Fingerprint(peer, remoteAlgorithm_);
  X509_free(peer);
  if (seen.empty() || seen.size() != remoteFingerprint_.size() ||
      strncasecmp(seen.c_str(), remoteFingerprint_.c_str(), seen.size()) != 0) {
    fail("the peer's certificate does not match the fingerprint of its description");
    return false;
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_);
  if (!profile || profile->id != SRTP_AES128_CM_SHA1_80) {
    fail("the peer agreed no SRTP profile");
    return false;
  }
  std::uint8_t material[2 * (kKeyLength + kSaltLength)];
  static const char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl_, material, sizeof material, kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
    fail(OpenSslError("exporting the SRTP keys failed"));
    return false;
  }
  // client key, server key, client salt, server salt
  std::array<std::uint8_t, kKeyLength + kSaltLength> client{};
  std::array<std::uint8_t, kKeyLength + kSaltLength> server{};
  std::memcpy(client.data(), material, kKeyLength);
  std::memcpy(server.data(), material + kKeyLength, kKeyLength);
  std::memcpy(client.data() + kKeyLength, material + 2 * kKeyLength, kSaltLength);
  std::memcpy(server.data() + kKeyLength, material + 2 * kKeyLength + kSaltLength, kSaltLength);
  keys_.local = role_ == Role::Client ? client : server;
  keys_.remote = role_ == Role::Client ? server : client;
  OPENSSL_cleanse(material, sizeof material);
  return true;
}

std::optional<std::chrono::steady_clock::duration> DtlsTransport::timeout() const {
  if (!ssl_ || state_ != State::Handshaking) return std::nullopt;
  timeval left{};
  if (DTLSv1_get_timeout(ssl_, &left) != 1) return std::nullopt;
  return std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
}

DtlsTransport::State DtlsTransport::handleTimeout() {
  if (ssl_ && state_ == State::Handshaking && DTLSv1_handle_timeout(ssl_) < 0)
    fail(OpenSslError("DTLS retransmission failed"));
  return state_;
}

void DtlsTransport::close() {
  if (ssl_ && state_ == State::Connected) {
    SSL_shutdown(ssl_);
    state_ = State::Closed;
  }
  ERR_clear_error();
}

}  // namespace orvex::rtc
