#pragma once

// RpcPeerNames: the callers' addresses of the API connections the engine
// relays to the gRPC library itself. The library learns a connection's peer
// from its socket; for a relayed one that is the engine's end of a local
// socket pair, which the engine binds to a name of its own and records here
// with the caller's address as the library would have written it
// ("ipv4:192.0.2.7:40112", "ipv6:%5B2001:db8::1%5D:40112"). PeerOf answers a
// handler's question "who is on the other end" with the caller's address for
// those and with the library's peer for every other connection (the local
// socket's "unix:..." among them). A name is recorded only while its socket
// is bound to it, so no other socket can take it meanwhile. For a connection
// whose TLS the engine reads itself, the record also holds the client
// certificate its handshake verified (none: the client sent none), which the
// access checks read instead of the library's auth context. Thread-safe.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <optional>
#include <unordered_map>

#include "auth/GrpcAuth.h"

namespace grpc {
class ServerContextBase;
}

namespace orvex {

class RpcPeerNames {
 public:
  static RpcPeerNames& Instance();

  // Binds fd (a socket of a fresh local socket pair) to a new name and
  // records peer for it; the name, or empty when the bind failed.
  std::string Bind(int fd, const std::string& peer);
  // Records the verified client certificate of the name's connection (its
  // TLS handshake is done); an empty one when the client sent none.
  void SetCertificate(const std::string& name, PeerCertificate certificate);
  // The recorded certificate of a peer the library reports; nothing for a
  // connection whose TLS the engine does not read (the library's auth
  // context has it, if any).
  std::optional<PeerCertificate> CertificateOf(const std::string& reported) const;
  // Forgets the name (its socket is being closed).
  void Forget(const std::string& name);
  // The caller's address for a peer the library reports: the recorded one
  // for a relayed connection, else the report itself.
  std::string Resolve(const std::string& reported) const;
  std::size_t size() const;

 private:
  RpcPeerNames();

  // A prefix no other socket's name shares: the process id and a random part.
  const std::string prefix_;
  mutable std::shared_mutex mutex_;
  std::uint64_t next_ = 0;  // under mutex_ (exclusive)
  struct Record {
    std::string peer;
    std::optional<PeerCertificate> certificate;
  };
  std::unordered_map<std::string, Record> peers_;
};

// The caller's address of a call (RpcPeerNames::Resolve of the library's peer).
std::string PeerOf(const grpc::ServerContextBase& context);

}  // namespace orvex
