#include "RpcServer/listener/RpcTlsContext.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <string>

#include "auth/CertificateStore.h"
#include "logging/Log.h"
#include "net/OpenSslErrorText.h"
#include "net/TlsPolicy.h"
#include "system/BoundedFileRead.h"

namespace {

constexpr unsigned char kHttp2[] = {2, 'h', '2'};

int SelectHttp2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                unsigned int offered_length, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_length, kHttp2, sizeof kHttp2, offered, offered_length) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio MemoryBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

}  // namespace

std::string RpcTlsContext::ReadFileContents(const std::string& path) {
  if (path.empty()) return {};
  std::string text;
  if (orvex::ReadFileBounded(path, orvex::CertificateStore::kMaxFileBytes, text) != orvex::BoundedRead::kOk) return {};
  return text;
}

RpcTlsContext::RpcTlsContext(Files files, std::chrono::seconds refresh)
    : files_(std::move(files)), refresh_(refresh) {
  std::lock_guard<std::mutex> lock(mutex_);
  Contents contents{ReadFileContents(files_.certificate), ReadFileContents(files_.private_key),
                    ReadFileContents(files_.client_roots)};
  context_ = Make(contents, error_);
  contents_ = std::move(contents);
  read_at_ = std::chrono::steady_clock::now();
}

RpcTlsContext::~RpcTlsContext() {
  SSL_CTX_free(context_);
  OPENSSL_cleanse(contents_.private_key.data(), contents_.private_key.size());
}

bool RpcTlsContext::usable() const { return context_ != nullptr; }

SSL_CTX* RpcTlsContext::Make(const Contents& contents, std::string& error) const {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    error = "no TLS context: " + orvex::OpenSslErrorText();
    return nullptr;
  }
  auto fail = [&](const std::string& why) -> SSL_CTX* {
    // OpenSSL's reason where it queued one (a file with no PEM block in it
    // gives none).
    const unsigned long code = ERR_get_error();
    error = code == 0 ? why : why + ": " + orvex::OpenSslErrorText(code);
    SSL_CTX_free(context);
    return nullptr;
  };
  if (!orvex::ApplyTlsPolicy(context, orvex::TlsTransport::kStream, error)) {
    SSL_CTX_free(context);
    return nullptr;
  }
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION |
                                   SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(context, 0);
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  {
    Bio bio = MemoryBio(contents.certificate);
    X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (leaf == nullptr) return fail("the certificate file holds no certificate");
    const int used = SSL_CTX_use_certificate(context, leaf);
    X509_free(leaf);
    if (used != 1) return fail("the certificate was refused");
    std::size_t read = 1;
    while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(context, link) != 1) {
        X509_free(link);
        return fail("a chain certificate was refused");
      }
      ++read;
    }
    ERR_clear_error();
    // The reading stops at a block that does not read: the chain served
    // would end short of what clients need to verify the certificate.
    if (orvex::CertificateStore::CertificateBlockCount(contents.certificate) > read)
      return fail("certificate " + std::to_string(read + 1) + " of the chain is not a readable PEM certificate");
  }
  {
    Bio bio = MemoryBio(contents.private_key);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    if (key == nullptr) return fail("the private key file holds no key");
    const int used = SSL_CTX_use_PrivateKey(context, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(context) != 1) return fail("the private key does not match");
  }
  if (!files_.client_roots.empty()) {
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    Bio bio = MemoryBio(contents.client_roots);
    int roots = 0;
    while (X509* root = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, root) == 1) ++roots;
      if (names != nullptr) {
        if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(root))) sk_X509_NAME_push(names, name);
      }
      X509_free(root);
    }
    ERR_clear_error();
    if (names != nullptr) SSL_CTX_set_client_CA_list(context, names);
    // Roots that cannot be read (or read empty) verify nobody: a client's
    // certificate is still asked for, and refused, rather than left unasked.
    if (roots == 0 && !contents.client_roots.empty()) return fail("the client roots hold no certificate");
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    // Asked for and verified when sent; a client without one is served (the
    // access checks decide what it may do).
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  SSL_CTX_set_alpn_select_cb(context, &SelectHttp2, nullptr);
  return context;
}

void RpcTlsContext::RefreshLocked() {
  const auto now = std::chrono::steady_clock::now();
  if (now - read_at_ < refresh_) return;
  read_at_ = now;
  Contents contents{ReadFileContents(files_.certificate), ReadFileContents(files_.private_key),
                    ReadFileContents(files_.client_roots)};
  if (contents == contents_) {
    OPENSSL_cleanse(contents.private_key.data(), contents.private_key.size());
    return;
  }
  std::string error;
  SSL_CTX* made = (contents.certificate.empty() || contents.private_key.empty()) ? nullptr : Make(contents, error);
  if (made == nullptr) {
    LOG_EVERY_N_SEC(WARNING, 60) << "gRPC TLS: the changed certificate files make no usable context ("
                                 << (error.empty() ? "a file could not be read" : error)
                                 << "); the last good one serves";
    OPENSSL_cleanse(contents.private_key.data(), contents.private_key.size());
    return;
  }
  SSL_CTX_free(context_);
  context_ = made;
  OPENSSL_cleanse(contents_.private_key.data(), contents_.private_key.size());
  contents_ = std::move(contents);
}

SSL* RpcTlsContext::NewSession(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  RefreshLocked();
  if (context_ == nullptr) return nullptr;
  SSL* session = SSL_new(context_);
  if (session == nullptr) return nullptr;
  if (SSL_set_fd(session, fd) != 1) {
    SSL_free(session);
    return nullptr;
  }
  SSL_set_accept_state(session);
  return session;
}

bool RpcTlsContext::AgreedOnHttp2(SSL* session) {
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(session, &chosen, &length);
  return length == 2 && chosen[0] == 'h' && chosen[1] == '2';
}

orvex::PeerCertificate RpcTlsContext::VerifiedCertificate(SSL* session) {
  orvex::PeerCertificate certificate;
  X509* peer = SSL_get1_peer_certificate(session);
  if (peer == nullptr) return certificate;
  if (Bio bio{BIO_new(BIO_s_mem())}; bio && PEM_write_bio_X509(bio.get(), peer) == 1) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size > 0) certificate.pem.assign(data, static_cast<std::size_t>(size));
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      certificate.uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                    static_cast<std::size_t>(ASN1_STRING_length(uri)));
    }
    GENERAL_NAMES_free(names);
  }
  X509_free(peer);
  // The links the handshake verified it by, for the caller check to judge it
  // again against what is trusted at each call.
  if (STACK_OF(X509)* verified = SSL_get0_verified_chain(session)) {
    if (Bio bio{BIO_new(BIO_s_mem())}) {
      for (int i = 1; i < sk_X509_num(verified); ++i) PEM_write_bio_X509(bio.get(), sk_X509_value(verified, i));
      char* data = nullptr;
      const long size = BIO_get_mem_data(bio.get(), &data);
      if (size > 0) certificate.chain.assign(data, static_cast<std::size_t>(size));
    }
  }
  ERR_clear_error();
  return certificate;
}
