#include "stream_security/LegSecurity.h"

#include <openssl/crypto.h>

#include "stream_security/LegSecurityRegistry.h"
#include "config/IpAddr.h"
#include "crypto/KeyRingCipher.h"
#include "crypto/PskCipher.h"
#include "crypto/StreamKeys.h"
#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "common/NetworkPolicy.h"

namespace {

// The address a leg names: a literal as it is; a host name through the
// process-wide resolver's cache (never waiting on DNS: legs are made under the
// port registry's lock and on sending threads), else the name itself.
std::string ResolvedPeerAddress(const std::string& host) {
  if (host.empty()) return host;
  if (orvex::IsIpLiteral(host)) return host;
  auto& resolver = orvex::HostResolver::Instance();
  const auto address = orvex::ResolveHost(host, resolver.NonBlockingLookup());
  return address ? address->toString() : host;
}

}  // namespace

bool LegSecurity::IsMulticastText(const std::string& address) {
  const auto parsed = orvex::IpAddr::parse(address);  // IPv4-mapped IPv6 becomes IPv4
  return parsed && parsed->isMulticast();
}

std::shared_ptr<LegSecurity> LegSecurity::Create(const RemoteAddressConfig& address, Direction direction,
                                                 std::string label, std::string* error, std::uint32_t session_id,
                                                 Owner owner) {
  const StreamSecurityConfig& settings = address.security;
  if (settings.method == 0) return nullptr;
  if (const std::string problem = settings.Error(); !problem.empty()) {
    if (error) *error = problem;
    return nullptr;
  }
  std::shared_ptr<LegSecurity> leg(new LegSecurity());
  leg->leg_id_ = LegSecurityRegistry::NextLegId();
  leg->direction_ = direction;
  leg->owner_ = owner;
  leg->settings_ = settings;
  leg->label_ = std::move(label);
  leg->session_id_.store(session_id, std::memory_order_relaxed);
  leg->peer_address_ = ResolvedPeerAddress(address.ip_address);
  leg->port_ = address.port;
  leg->multicast_ = IsMulticastText(leg->peer_address_);

  if (settings.method == 1) {
    std::optional<stream_keys::Key> key;
    if (!settings.key.empty())
      key = stream_keys::ParseKey(settings.key);
    else if (!settings.passphrase.empty())
      key = stream_keys::FromPassphrase(settings.passphrase);
    if (!key) {
      if (error) *error = "the AES-256 key could not be derived";
      return nullptr;
    }
    leg->cipher_ = std::make_unique<stream_keys::PskCipher>(*key);
    OPENSSL_cleanse(key->data(), key->size());
  } else {
    leg->cipher_ = std::make_unique<stream_keys::KeyRingCipher>(&leg->key_ring_);
  }
  LegSecurityRegistry::Instance().Add(leg);
  return leg;
}

std::string LegSecurity::MethodName() const { return settings_.method == 1 ? "AES-256" : "ML-KEM"; }

void LegSecurity::ApplyStatus(orvex::ConnectionLiveStatus& status) const {
  status.encryption = settings_.method;
  status.encryption_keyed = cipher_->Ready();
  status.packets_unkeyed = packets_unkeyed.load(std::memory_order_relaxed);
  status.packets_undecryptable = packets_undecryptable.load(std::memory_order_relaxed);
}
