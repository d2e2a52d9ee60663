/*
 * Builds the OpenSSL context that DTLS sessions are created from. Create applies the shared TLS
 * policy, then sets up trust for a client or a certificate and key for a server, and gives the
 * context to an owning object only when each step has worked. Until then a failing step frees it.
 */
#include "net/SrtDtlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "net/TlsPemFiles.h"
#include "net/TlsPolicy.h"

namespace orvex::srt_transport {

std::string SrtDtlsContext::OpenSslErrorText(const std::string& prefix) {
  std::string text = prefix;
  bool first = true;
  // Reading an error also removes it, and with an empty queue the prefix comes back alone.
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += first ? ": " : "; ";
    text += buffer;
    first = false;
  }
  return text;
}

std::shared_ptr<SrtDtlsContext> SrtDtlsContext::Create(Role role, const SrtOptions& options, std::string& error) {
  // Errors left on this thread by earlier calls would otherwise appear in the text of a failure
  // here.
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(role == Role::Client ? DTLS_client_method() : DTLS_server_method());
  if (!context) {
    error = OpenSslErrorText("SSL_CTX_new(DTLS) failed");
    return nullptr;
  }
  const auto fail = [&](const std::string& prefix, bool with_openssl = true) {
    error = with_openssl ? OpenSslErrorText(prefix) : prefix;
    SSL_CTX_free(context);
    return nullptr;
  };
  if (std::string policy_error; !ApplyTlsPolicy(context, TlsTransport::kDatagram, policy_error)) {
    error = policy_error;
    SSL_CTX_free(context);
    return nullptr;
  }
  if (role == Role::Client) {
    // A failed chain check ends the handshake; the peer's name is set per session, in
    // SrtDtlsSession::Handshake.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (!options.ca_cert_file.empty()) {
      if (!LoadVerifyPemFile(context, options.ca_cert_file))
        return fail("could not load ca_cert_file '" + options.ca_cert_file + "'");
    } else if (SSL_CTX_set_default_verify_paths(context) != 1) {
      return fail("could not load the system trust store");
    }
  } else {
    if (options.certificate_file.empty() || options.private_key_file.empty())
      return fail("SRT DTLS listener needs certificate_file and private_key_file ([certificates] section of config)",
                  false);
    if (!UseCertificateChainPemFile(context, options.certificate_file))
      return fail("could not load certificate_file '" + options.certificate_file + "'");
    if (!UsePrivateKeyPemFile(context, options.private_key_file))
      return fail("could not load private_key_file '" + options.private_key_file + "'");
    // Compares the two loaded above, so a mismatched pair fails here and not at the first caller.
    if (SSL_CTX_check_private_key(context) != 1) return fail("private key does not match certificate");
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  }
  return std::shared_ptr<SrtDtlsContext>(new SrtDtlsContext(role, context));
}

// OpenSSL counts references, so sessions still open keep the context alive.
SrtDtlsContext::~SrtDtlsContext() { SSL_CTX_free(context_); }

}  // namespace orvex::srt_transport
