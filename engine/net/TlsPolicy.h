#pragma once

// The one protocol and cipher policy of every TLS and DTLS context the engine
// serves from, the same as the gRPC port's: TLS 1.2 and 1.3 (DTLS 1.2), ECDHE
// key exchange and AEAD suites only (AES-GCM, ChaCha20-Poly1305); no CBC, no
// SHA-1 MACs, no static RSA, no anonymous or PSK suites.

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace orvex {

enum class TlsTransport { kStream, kDatagram };

// The suites offered up to TLS 1.2 / DTLS 1.2, in OpenSSL's cipher-list syntax.
extern const char* const kTlsPolicyCipherList;
// The TLS 1.3 suites.
extern const char* const kTlsPolicyCipherSuites;

// Applies the policy to a new context; false with a sentence in error when
// OpenSSL refuses part of it (the context is then unusable).
bool ApplyTlsPolicy(SSL_CTX* context, TlsTransport transport, std::string& error);

// For the whole process, before its threads: OpenSSL asks no one for a pass
// phrase. A PEM read that names no pass-phrase callback (a key or a block
// written encrypted) would otherwise ask on the process's terminal, or read
// its standard input, and hold the reading thread (a TLS handshake, a gRPC
// call) until someone answered; it now fails, as a wrong pass phrase does.
void AskNoPassPhrases();

}  // namespace orvex
