/*
 * Builds the key and self-signed certificate, and hashes certificates into the text that SDP
 * carries. Generate() hashes its own certificate once signed; DtlsTransport passes the peer's to
 * the same Fingerprint(), so both sides' values share one format. An identity is handed out const
 * and owns both OpenSSL objects until destroyed.
 */
#include "webrtc/DtlsIdentity.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>

namespace orvex::rtc {

std::shared_ptr<const DtlsIdentity> DtlsIdentity::Generate() {
  std::shared_ptr<DtlsIdentity> identity(new DtlsIdentity());
  identity->key_ = EVP_EC_gen("P-256");
  if (!identity->key_) return nullptr;
  X509* certificate = X509_new();
  if (!certificate) return nullptr;
  // Stored at once, so the destructor frees it on every early return below.
  identity->certificate_ = certificate;
  std::uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the serial positive and within eight bytes: a first byte of 0xFF
  // becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!number) return nullptr;
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
  BN_free(number);
  // Versions count from zero, so 2 means X.509 v3.
  X509_set_version(certificate, 2);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("orvex-core"), -1, -1,
                             0);
  X509_set_issuer_name(certificate, name);
  if (X509_set_pubkey(certificate, identity->key_) != 1) return nullptr;
  // Signing comes after every field is set, since the signature covers them, and before the
  // fingerprint, which covers the signature too.
  if (X509_sign(certificate, identity->key_, EVP_sha256()) == 0) return nullptr;
  identity->fingerprint_ = Fingerprint(certificate, "sha-256");
  return identity;
}

DtlsIdentity::~DtlsIdentity() {
  if (certificate_) X509_free(certificate_);
  if (key_) EVP_PKEY_free(key_);
}

std::string DtlsIdentity::Fingerprint(X509* certificate, const std::string& algorithm) {
  std::string lower;
  for (const char c : algorithm) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const EVP_MD* digest = lower == "sha-256"   ? EVP_sha256()
                         : lower == "sha-1"   ? EVP_sha1()
                         : lower == "sha-384" ? EVP_sha384()
                         : lower == "sha-512" ? EVP_sha512()
                                              : nullptr;
  // An empty result makes DtlsTransport::finishHandshake() fail the connection.
  if (!digest || !certificate) return {};
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, digest, bytes, &length) != 1) return {};
  static const char* const kHex = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // No colon leads or trails: 32 SHA-256 bytes give 64 digits and 31 colons, 95 characters.
    if (i) text.push_back(':');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

}  // namespace orvex::rtc
