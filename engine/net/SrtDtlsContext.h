#pragma once

// The DTLS configuration of one SRT transport and role, shared by all its
// sessions. The side that called is always the DTLS client, the side that
// listened the server, whatever way the media flows. Read-only once made.

#include <memory>
#include <string>

#include "net/SrtOptions.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvex::srt_transport {

class SrtDtlsContext {
 public:
  enum class Role { Server = 0, Client = 1 };

  // Empty with the error filled on failure. A server needs certificate_file and
  // private_key_file; a client verifies the server against ca_cert_file, or the
  // system's trust store when none is set.
  static std::shared_ptr<SrtDtlsContext> Create(Role role, const SrtOptions& options, std::string& error);

  ~SrtDtlsContext();
  SrtDtlsContext(const SrtDtlsContext&) = delete;
  SrtDtlsContext& operator=(const SrtDtlsContext&) = delete;

  Role role() const { return role_; }
  SSL_CTX* context() const { return context_; }

  // The prefix, then ": " and the first queued OpenSSL error and "; " and each
  // further one; empties the queue.
  static std::string OpenSslErrorText(const std::string& prefix);

 private:
  SrtDtlsContext(Role role, SSL_CTX* context) : role_(role), context_(context) {}

  Role role_;
  SSL_CTX* context_;
};

}  // namespace orvex::srt_transport
