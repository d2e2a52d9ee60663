#pragma once

// TLS channel credentials that take any server certificate for any host: for
// a reachability probe of our own listener, and for servers an administrator
// chose to reach without verification.

#include <memory>

#include <grpcpp/security/credentials.h>

namespace orvex {

std::shared_ptr<grpc::ChannelCredentials> UnverifiedTlsChannelCredentials();

}  // namespace orvex
