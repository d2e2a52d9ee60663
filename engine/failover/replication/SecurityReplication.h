#pragma once

// The security settings of a core as its failover standby or witness copies
// them: the gRPC authentication mode, API keys (their secrets' digests only)
// and revoked certificates, the trusted CA bundle, the local CA with its key,
// the browser panel's certificate and key, the directory sign-in
// configuration and the stream partners. On the serving engine it packs them
// into a bundle and decides who may fetch it. The bundle holds private keys:
// it never enters the mesh state or a log.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intermesh_configuration.grpc.pb.h"
#include "intermesh_configuration.pb.h"
#include "mesh_state.pb.h"
#include "web_user.pb.h"

struct RaftMember;

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace orvex {
struct AuthPrincipal;
}  // namespace orvex

class SecurityReplication {
 public:
  // The collaborators the RPC thread installs; an unset hook leaves its step out.
  struct Hooks {
    // The panel service's directory sign-in configuration; none when it is gone.
    std::function<std::optional<audio_worker::DirectoryConfig>()> directory;
    // Installs a directory configuration; an error text, empty on success.
    std::function<std::string(const audio_worker::DirectoryConfig&)> replace_directory;
    // Why this engine can't present itself over mutual TLS; empty when it can.
    std::function<std::string()> local_refusal;

    // The members a running engine must set (all, in every mode) left empty.
    std::vector<std::string> Unset() const;
  };

  // How a lag that no fetch can end begins.
  static constexpr std::string_view kCantCopy = "security settings can't be copied from the active: ";

  static SecurityReplication& Instance();

  void SetHooks(Hooks hooks);
  Hooks HooksCopy() const;

  // The full bundle, or its witness part.
  audio_worker::SecurityBundle Build(bool for_witness) const;
  static audio_worker::SecurityBundle ForWitness(audio_worker::SecurityBundle bundle);
  // 64 lower-case hexadecimal digits of SHA-256 over the bundle's
  // deterministic bytes.
  static std::string Digest(const audio_worker::SecurityBundle& bundle);
  // Whether the bundle holds anything that only a mutually authenticated
  // peer may have (the certificates alone don't count).
  static bool NeedsSecureChannel(const audio_worker::SecurityBundle& bundle);
  // Empty when this engine's gRPC port asks callers for client certificates.
  std::string ShareRefusal() const;
  // The record the active publishes for its core (revision left 0).
  audio_worker::CoreSecurity Publication() const;
  // Empty when the settings this engine holds (the part for_witness names)
  // are those the active published, else why not.
  std::string Lag(const audio_worker::CoreSecurity& published, bool for_witness) const;
  static std::string LagReason(const audio_worker::CoreSecurity& published, bool for_witness,
                               const std::string& held_digest, const std::string& detail);
  // Fetches the part from the active and applies it; an error text, empty on
  // success. on_context sees the call's context while it runs.
  std::string Fetch(audio_worker::IntermeshConfigurationService::StubInterface& stub, std::int32_t core_id,
                    std::int32_t instance_id, const audio_worker::CoreSecurity& published, bool for_witness,
                    const std::function<void(grpc::ClientContext*)>& on_context = {});
  // Installs the bundle's settings; every replacement is tried, and the
  // errors come back joined by "; " (empty when all succeeded).
  std::string Apply(const audio_worker::SecurityBundle& bundle);
  static std::string ApplyStreamPartners(const audio_worker::SecurityBundle& bundle);
  // Empty when the caller may fetch the bundle of the core this engine
  // serves; for_witness then says which part it gets.
  static std::string Authorize(const audio_worker::MeshState& state, std::int32_t own_instance,
                               std::int32_t served_core, const std::vector<RaftMember>& members,
                               const audio_worker::FetchSecurityBundleRequest& request,
                               const orvex::AuthPrincipal& caller, bool& for_witness);

 private:
  SecurityReplication() = default;

  mutable std::mutex hooks_mutex_;
  Hooks hooks_;
  // Two applies never overlap.
  std::mutex apply_mutex_;
};
