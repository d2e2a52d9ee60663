#pragma once

// The name a TLS or DTLS client holds the server's certificate to: the
// address text the user configured for the peer. An IP address, in any
// spelling the engine reads ("::ffff:192.0.2.1", "[2001:db8::1]", a zone),
// must be the certificate's IP address entry, compared as the address's
// bytes; anything else is a host name, sent as server name indication and
// matched against the certificate's names.

#include <string>

typedef struct ssl_st SSL;

namespace orvex {

// Sets the check on a client's SSL before its handshake. An empty name leaves
// only the chain to be verified. False with a sentence in error when OpenSSL
// cannot take the name: the peer must then not be called, as it would go
// unchecked.
bool ExpectTlsPeerName(SSL* ssl, const std::string& name, std::string& error);

}  // namespace orvex
