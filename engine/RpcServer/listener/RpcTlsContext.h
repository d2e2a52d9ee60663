#pragma once

// RpcTlsContext: the TLS of a gRPC port whose connections the engine reads
// itself (RpcFrameGate): the server certificate chain and key, and, when the
// port verifies clients, their roots (the CA file and the partners' CAs).
// The files are read again when a handshake starts and the refresh interval
// has passed since they were last read; changed contents that make a usable
// context serve every later handshake, and unreadable or unusable ones leave
// the last good context serving (with a line saying why). Handshakes offer
// "h2" only by ALPN, as the library's own TLS does, and follow the engine's
// TLS policy. Thread-safe.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "auth/GrpcAuth.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class RpcTlsContext {
 public:
  struct Files {
    std::string certificate;
    std::string private_key;
    // Empty: client certificates are not requested. A file that cannot be
    // read (or reads empty) has them requested and every one refused.
    std::string client_roots;
  };

  RpcTlsContext(Files files, std::chrono::seconds refresh);
  ~RpcTlsContext();
  RpcTlsContext(const RpcTlsContext&) = delete;
  RpcTlsContext& operator=(const RpcTlsContext&) = delete;

  // False when the first reading of the files made no usable context
  // (error says why).
  bool usable() const;
  const std::string& error() const { return error_; }
  bool verifies_clients() const { return !files_.client_roots.empty(); }

  // A new server session for an accepted socket; null when there is no
  // usable context.
  SSL* NewSession(int fd);

  // The client certificate a finished handshake verified, as the library's
  // TLS writes it (the leaf's PEM, its URI names); empty when none was sent.
  static orvex::PeerCertificate VerifiedCertificate(SSL* session);
  // Whether the finished handshake agreed on HTTP/2.
  static bool AgreedOnHttp2(SSL* session);
  // A file's whole content; empty when it has no path, cannot be read, is
  // not a regular file (a pipe, a device) or holds more than the certificate
  // store's kMaxFileBytes.
  static std::string ReadFileContents(const std::string& path);

 private:
  struct Contents {
    std::string certificate;
    std::string private_key;
    std::string client_roots;
    bool operator==(const Contents&) const = default;
  };
  // A context of the contents; null with error set when they make none.
  SSL_CTX* Make(const Contents& contents, std::string& error) const;
  void RefreshLocked();

  const Files files_;
  const std::chrono::seconds refresh_;
  std::string error_;
  std::mutex mutex_;
  SSL_CTX* context_ = nullptr;  // under mutex_
  Contents contents_;           // under mutex_
  std::chrono::steady_clock::time_point read_at_{};
};
