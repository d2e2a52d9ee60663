/*
 * Binds one end of a socket pair to a unique abstract name and keeps a table from that name to the
 * caller's peer text and certificate. Bind adds an entry, SetCertificate completes it, and Forget
 * drops it. Resolve and CertificateOf find it again from the peer text the library reports: they
 * cut off the scheme and need the rest to equal the bound name byte for byte. The name is
 * therefore built of letters, digits, "-" and "/" only, which percent-encoding leaves alone.
 */
#include "auth/RpcPeerNames.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <random>

#include <grpcpp/server_context.h>

namespace orvex {

namespace {

// How the library writes the peer of a socket bound to an abstract name.
constexpr std::string_view kAbstractScheme = "unix-abstract:";

std::string MakePrefix() {
  std::random_device random;
  const std::uint64_t salt = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  char text[64];
  std::snprintf(text, sizeof text, "orvex-rpc/%d/%016llx/", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(salt));
  return text;
}

}  // namespace

RpcPeerNames::RpcPeerNames() : prefix_(MakePrefix()) {}

RpcPeerNames& RpcPeerNames::Instance() {
  static RpcPeerNames names;
  return names;
}

// The bind runs without the lock, and the entry is added only once it has succeeded. A failed one
// uses up its number, so no name is given out twice.
std::string RpcPeerNames::Bind(int fd, const std::string& peer) {
  std::string name;
  {
    std::unique_lock lock(mutex_);
    name = prefix_ + std::to_string(next_++);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name: a leading zero byte, no file.
  if (name.size() + 1 > sizeof address.sun_path) return {};
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length marks where the name ends. With sizeof address instead, the trailing zero bytes
  // would become part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return {};
  std::unique_lock lock(mutex_);
  peers_[name] = Record{peer, std::nullopt};
  return name;
}

void RpcPeerNames::Forget(const std::string& name) {
  if (name.empty()) return;
  std::unique_lock lock(mutex_);
  peers_.erase(name);
}

std::string RpcPeerNames::Resolve(const std::string& reported) const {
  if (reported.compare(0, kAbstractScheme.size(), kAbstractScheme) != 0) return reported;
  const std::string name = reported.substr(kAbstractScheme.size());
  std::shared_lock lock(mutex_);
  const auto found = peers_.find(name);
  return found == peers_.end() ? reported : found->second.peer;
}

// A name already forgotten is not added again.
void RpcPeerNames::SetCertificate(const std::string& name, PeerCertificate certificate) {
  std::unique_lock lock(mutex_);
  const auto found = peers_.find(name);
  if (found != peers_.end()) found->second.certificate = std::move(certificate);
}

std::optional<PeerCertificate> RpcPeerNames::CertificateOf(const std::string& reported) const {
  if (reported.compare(0, kAbstractScheme.size(), kAbstractScheme) != 0) return std::nullopt;
  const std::string name = reported.substr(kAbstractScheme.size());
  std::shared_lock lock(mutex_);
  const auto found = peers_.find(name);
  return found == peers_.end() ? std::nullopt : found->second.certificate;
}

std::size_t RpcPeerNames::size() const {
  std::shared_lock lock(mutex_);
  return peers_.size();
}

std::string PeerOf(const grpc::ServerContextBase& context) { return RpcPeerNames::Instance().Resolve(context.peer()); }

}  // namespace orvex
