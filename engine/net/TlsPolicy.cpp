/*
 * Puts the version limits and cipher lists on an SSL_CTX one step at a time, stopping with an
 * error text at the first step OpenSSL refuses, and can turn off OpenSSL's pass-phrase prompts.
 */
#include "net/TlsPolicy.h"

#include <openssl/ssl.h>
#include <openssl/ui.h>

#include "net/OpenSslErrorText.h"

namespace orvex {

const char* const kTlsPolicyCipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:!PSK:!aNULL";
const char* const kTlsPolicyCipherSuites = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

bool ApplyTlsPolicy(SSL_CTX* context, TlsTransport transport, std::string& error) {
  const bool datagram = transport == TlsTransport::kDatagram;
  if (SSL_CTX_set_min_proto_version(context, datagram ? DTLS1_2_VERSION : TLS1_2_VERSION) != 1) {
    error = std::string("Could not require ") + (datagram ? "DTLS 1.2: " : "TLS 1.2: ") + OpenSslErrorText();
    return false;
  }
  if (!datagram && SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1) {
    error = "Could not limit TLS to 1.3: " + OpenSslErrorText();
    return false;
  }
  if (SSL_CTX_set_cipher_list(context, kTlsPolicyCipherList) != 1) {
    error = "No usable AEAD cipher suites: " + OpenSslErrorText();
    return false;
  }
  // OpenSSL keeps the TLS 1.3 suites in a list of their own, which SSL_CTX_set_cipher_list does
  // not touch, so a stream context needs both calls.
  if (!datagram && SSL_CTX_set_ciphersuites(context, kTlsPolicyCipherSuites) != 1) {
    error = "No usable TLS 1.3 cipher suites: " + OpenSslErrorText();
    return false;
  }
  return true;
}

void AskNoPassPhrases() { UI_set_default_method(UI_null()); }

}  // namespace orvex
