#include "webrtc/DtlsTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "logging/Log.h"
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

// A DTLS record header: type, version, epoch, sequence number, length.
constexpr std::size_t kRecordHeader = 13;
// The largest protected record body DTLS 1.2 allows (2^14 + 2048).
constexpr std::size_t kMaxProtectedBody = 16384 + 2048;

// The fewest body bytes a record protected with the session's cipher can
// hold: OpenSSL treats a shorter one as an internal error and fails the whole
// session, so such records are dropped before it sees them.
std::size_t SmallestProtectedBody(const SSL* ssl) {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!cipher) return 0;
  const int nid = SSL_CIPHER_get_cipher_nid(cipher);
  if (SSL_CIPHER_is_aead(cipher)) {
    if (nid == NID_chacha20_poly1305) return 16;           // the tag
    const std::string_view name = SSL_CIPHER_get_name(cipher);
    const std::size_t tag = name.find("CCM8") != std::string_view::npos ? 8 : 16;
    return 8 + tag;                                          // explicit nonce and tag
  }
  const EVP_CIPHER* evp = EVP_get_cipherbynid(nid);
  const EVP_MD* digest = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  if (!evp || !digest) return 0;
  const std::size_t block = static_cast<std::size_t>(std::max(1, EVP_CIPHER_get_block_size(evp)));
  const std::size_t mac = static_cast<std::size_t>(std::max(0, EVP_MD_get_size(digest)));
  // The explicit IV, then the MAC and at least one padding byte in whole blocks.
  return block + (mac + 1 + block - 1) / block * block;
}

// True when every record of the datagram is whole and, when protected (any
// epoch after the first), long enough for the cipher. Anyone who knows the
// peer's address can send such records; DTLS drops what it cannot
// authenticate, and so does the engine, before it reaches the session.
bool PlausibleRecords(std::span<const std::uint8_t> datagram, std::size_t smallestProtected) {
  std::size_t at = 0;
  while (at < datagram.size()) {
    if (datagram.size() - at < kRecordHeader) return false;
    const std::uint8_t* header = datagram.data() + at;
    if (header[0] < 20 || header[0] > 25 || header[1] != 0xFE) return false;
    const unsigned epoch = (static_cast<unsigned>(header[3]) << 8) | header[4];
    const std::size_t length = (static_cast<std::size_t>(header[11]) << 8) | header[12];
    if (length > datagram.size() - at - kRecordHeader) return false;
    if (epoch != 0 && (length < smallestProtected || length > kMaxProtectedBody)) return false;
    at += kRecordHeader + length;
  }
  return true;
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
  if (state_ == State::Connected && !PlausibleRecords(datagram, smallestProtected_)) {
    // Forged or broken: dropped, as DTLS drops what it cannot authenticate.
    // Told for a session's first such datagram, at most every 10 s in all.
    if (++discarded_ == 1) {
      LOG_EVERY_N_SEC(INFO, 10) << "DTLS: dropped a datagram whose records cannot be genuine";
    }
    return state_;
  }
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
    if (finishHandshake()) {
      smallestProtected_ = SmallestProtectedBody(ssl_);
      state_ = State::Connected;
    }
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
