#pragma once

// Puts the decision of orvex::GrpcAuth in front of every gRPC call: server
// credentials whose auth metadata processor runs before any handler, refuses
// calls with a status and a sentence, and in safe mode refuses all but the
// methods needed to repair the engine. Handlers name or test their caller with
// CallerOf and CallerHolds.

#include <functional>
#include <memory>
#include <string>

#include "auth/GrpcAuth.h"

namespace grpc {
class AuthContext;
class ServerContextBase;
class ServerCredentials;
}  // namespace grpc

namespace orvex {

// The peer address of the connections a credentials object serves, asked at
// each check (gRPC tells the check no address; a listener that hands each
// address's connections to credentials of their own knows it); empty or
// unset: unknown, and wrong credentials count per connection only.
using PeerAddressSource = std::function<std::string()>;

// The caller of the connections a credentials object serves when the engine
// reads their TLS itself: the address and the verified client certificate
// (empty when the client sent none).
struct PeerIdentity {
  std::string address;
  PeerCertificate certificate;
};
using PeerIdentitySource = std::function<PeerIdentity()>;

// Insecure server credentials (TCP without TLS, or the local socket) with the
// engine's processor installed through the gRPC core.
std::shared_ptr<grpc::ServerCredentials> AuthenticatedInsecureCredentials(bool local,
                                                                          const std::string& safe_mode_reason,
                                                                          PeerAddressSource peer_address = {});
// Server credentials for connections whose TLS the engine has read itself:
// the library sees plain bytes, and the check takes the caller's address and
// certificate from the source, as a TLS port's check takes them from its
// connection.
std::shared_ptr<grpc::ServerCredentials> RelayedTlsCredentials(const std::string& safe_mode_reason,
                                                               PeerIdentitySource identity);
// Installs the engine's processor on TLS server credentials.
void AttachGrpcAuth(const std::shared_ptr<grpc::ServerCredentials>& tls_credentials,
                    const std::string& safe_mode_reason, PeerAddressSource peer_address = {});

PeerCertificate PeerCertificateOf(const grpc::AuthContext& context);
// The client certificate of a call's connection: the one the engine's TLS
// verified for a connection it relays, else the library's auth context's.
PeerCertificate PeerCertificateOf(const grpc::ServerContextBase& context);
// Who called this call; independent of the mode.
AuthPrincipal CallerOf(const grpc::ServerContextBase& context);
// True when the mode is not required, else whether the caller holds the permission.
bool CallerHolds(const grpc::ServerContextBase& context, Permission permission);

}  // namespace orvex
