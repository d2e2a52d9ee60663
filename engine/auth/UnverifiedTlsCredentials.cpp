/*
 * Builds gRPC channel credentials with the server certificate check and the per-call host check
 * both off.
 */
#include "auth/UnverifiedTlsCredentials.h"

#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

namespace orvex {

std::shared_ptr<grpc::ChannelCredentials> UnverifiedTlsChannelCredentials() {
  grpc::experimental::TlsChannelCredentialsOptions options;
  options.set_verify_server_certs(false);
  options.set_check_call_host(false);
  // Without a verifier set here, gRPC falls back on its own host name verifier.
  options.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::experimental::TlsCredentials(options);
}

}  // namespace orvex
