#pragma once

// The certificate the engine shows in every DTLS-SRTP handshake: a fresh
// self-signed ECDSA P-256 certificate made once, and its SHA-256 fingerprint
// as the SDP "a=fingerprint" line writes it ("AB:CD:...").

#include <memory>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace orvex::rtc {

class DtlsIdentity {
 public:
  // Nothing when OpenSSL cannot make the key or the certificate.
  static std::shared_ptr<const DtlsIdentity> Generate();
  ~DtlsIdentity();
  DtlsIdentity(const DtlsIdentity&) = delete;
  DtlsIdentity& operator=(const DtlsIdentity&) = delete;

  X509* certificate() const { return certificate_; }
  EVP_PKEY* key() const { return key_; }
  const std::string& fingerprint() const { return fingerprint_; }

  // The fingerprint of a certificate with the named hash ("sha-256", "sha-1",
  // "sha-384", "sha-512"), upper-case hex pairs joined by ':'; empty for another name.
  static std::string Fingerprint(X509* certificate, const std::string& algorithm);

 private:
  DtlsIdentity() = default;
  X509* certificate_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string fingerprint_;
};

}  // namespace orvex::rtc
