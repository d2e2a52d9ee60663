#pragma once

// A TLS or DTLS context's certificate chain, private key and trusted CAs from
// the PEM files the settings name, read as the certificate store reads them
// (regular files only, of a certificate's size at most) and loaded from
// memory: a named pipe or a device in a file's place holds no thread. Each
// returns false when the file cannot be read or holds nothing usable, with
// OpenSSL's reason queued where it gave one (the system's, when the file
// could not be read).

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace orvex {

// The leaf first, then its chain, as SSL_CTX_use_certificate_chain_file takes them.
bool UseCertificateChainPemFile(SSL_CTX* context, const std::string& path);
// Decrypted, when it must be, with the context's pass-phrase callback.
bool UsePrivateKeyPemFile(SSL_CTX* context, const std::string& path);
// Every certificate in the file is trusted; none in it is a failure.
bool LoadVerifyPemFile(SSL_CTX* context, const std::string& path);

}  // namespace orvex
