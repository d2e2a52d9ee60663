#pragma once

// An OpenSSL BIO over a stream socket that writes with MSG_NOSIGNAL, so that a
// TLS write (or closing alert) towards a peer that has gone away fails with
// EPIPE instead of raising SIGPIPE, which would end the process. Reads and
// writes follow the socket's own blocking mode and time-outs; EAGAIN becomes
// OpenSSL's retry (want-read or want-write). The BIO never closes the socket.

typedef struct bio_st BIO;

namespace orvex {

// A new BIO over the descriptor, or null; the SSL object it is attached to frees it.
BIO* NewNoSignalSocketBio(int socket);

}  // namespace orvex
