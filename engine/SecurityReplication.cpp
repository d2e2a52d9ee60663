/*
 * Collects the security settings that a core shares with its failover partner and its witnesses,
 * and decides who may have them. Authorize judges a request and finds out which kind of receiver
 * is asking; that result is what Build takes to choose between the full and the reduced bundle.
 * ShareRefusal answers beforehand whether this core can identify a peer at all. In both checks an
 * empty string means yes and any other text is the reason for a refusal.
 */
#include "SecurityReplication.h"

#include <algorithm>

#include "MeshIdentity.h"
#include "RaftMember.h"
#include "auth/CertificateStore.h"
#include "auth/GrpcAuth.h"
#include "auth/StreamPartners.h"
#include "mesh_state.pb.h"

SecurityReplication& SecurityReplication::Instance() {
  static SecurityReplication replication;
  return replication;
}

void SecurityReplication::SetHooks(Hooks hooks) {
  std::lock_guard hold(hooks_mutex_);
  hooks_ = std::move(hooks);
}

// Hands out a copy so that a hook is called without hooks_mutex_ held; a hook may then call
// SetHooks without a deadlock. A hook replaced meanwhile can still be called once more from an
// older copy.
SecurityReplication::Hooks SecurityReplication::HooksCopy() const {
  std::lock_guard hold(hooks_mutex_);
  return hooks_;
}

// Doesn't judge the receiver, and the full bundle holds private keys, so Authorize has to come
// first. Each source is read on its own, not all at one moment.
audio_worker::SecurityBundle SecurityReplication::Build(bool for_witness) const {
  audio_worker::SecurityBundle bundle;
  orvex::GrpcAuth& auth = orvex::GrpcAuth::Instance();
  bundle.set_auth_mode(static_cast<std::int32_t>(auth.mode()));
  for (const orvex::ApiKeyRecord& record : auth.Keys()) {
    audio_worker::ReplicatedApiKey& key = *bundle.add_api_keys();
    key.set_id(record.id);
    key.set_name(record.name);
    // Roles, like the mode above, travel as plain enum numbers, so both cores must give these
    // numbers the same meaning.
    key.set_role(static_cast<std::int32_t>(record.role));
    key.set_created_unix_ms(record.created_unix_ms);
    key.set_expires_unix_ms(record.expires_unix_ms);
    key.set_revoked(record.revoked);
    key.set_secret_sha256(record.secret_sha256);
  }
  for (const orvex::RevokedCertificate& record : auth.RevokedCertificates()) {
    audio_worker::ReplicatedRevokedCertificate& revoked = *bundle.add_revoked_certificates();
    revoked.set_serial(record.serial);
    revoked.set_note(record.note);
    revoked.set_revoked_unix_ms(record.revoked_unix_ms);
  }
  orvex::CertificateStore::Replicable material = orvex::CertificateStore::Instance().ReplicableMaterial();
  bundle.set_ca_certificates_pem(std::move(material.ca_certificates_pem));
  bundle.set_local_ca_certificate_pem(std::move(material.local_ca_certificate_pem));
  bundle.set_local_ca_private_key_pem(std::move(material.local_ca_private_key_pem));
  bundle.set_panel_certificate_chain_pem(std::move(material.panel_certificate_chain_pem));
  bundle.set_panel_private_key_pem(std::move(material.panel_private_key_pem));
  for (const orvex::StreamPartner& partner : orvex::StreamPartners::Instance().List())
    bundle.add_stream_partner_pems(partner.pem);
  // The field is left unset when there is no hook, the hook returns nothing or its message is
  // empty. Calling mutable_directory alone would already mark it as present.
  if (const Hooks hooks = HooksCopy(); hooks.directory)
    if (const auto directory = hooks.directory(); directory && directory->ByteSizeLong() > 0)
      *bundle.mutable_directory() = *directory;
  return for_witness ? ForWitness(std::move(bundle)) : bundle;
}

// Strips by naming fields, so a field newly added to Build reaches witnesses unless it is cleared
// here too. What stays is the mode, the API keys, the revoked certificates and the CA
// certificates.
audio_worker::SecurityBundle SecurityReplication::ForWitness(audio_worker::SecurityBundle bundle) {
  bundle.clear_local_ca_certificate_pem();
  bundle.clear_local_ca_private_key_pem();
  bundle.clear_panel_certificate_chain_pem();
  bundle.clear_panel_private_key_pem();
  bundle.clear_directory();
  bundle.clear_stream_partner_pems();
  bundle.set_for_witness(true);
  return bundle;
}

std::string SecurityReplication::ShareRefusal() const {
  const orvex::GrpcAuth& auth = orvex::GrpcAuth::Instance();
  if (auth.tls() && auth.client_certificates()) return {};
  return "its gRPC doesn't ask peer cores for client certificates (it needs a certificate and a CA bundle, then a "
         "restart), so it can't tell its standby from anyone else";
}

// The checks run in order and the first that fails gives the reason. for_witness is written only
// on success, so it means nothing when a reason is returned.
std::string SecurityReplication::Authorize(const audio_worker::MeshState& state, std::int32_t own_instance,
                                           std::int32_t served_core, const std::vector<RaftMember>& members,
                                           const audio_worker::FetchSecurityBundleRequest& request,
                                           const orvex::AuthPrincipal& caller, bool& for_witness) {
  const std::int32_t core = request.core_id();
  const auto group = state.failover_groups().find(core);
  if (group == state.failover_groups().end()) return "core " + std::to_string(core) + " has no failover group";
  // Only the active instance of the served core gives out the bundle; the mesh state must name it
  // as active, so a standby refuses.
  if (core != served_core || MeshIdentity::ActiveInstance(state, core) != own_instance)
    return "this core doesn't serve core " + std::to_string(core);
  if (caller.kind != orvex::AuthPrincipalKind::kCertificate || caller.role != orvex::AuthRole::kPeer)
    return "security settings go only to a peer core presenting its certificate over mutually authenticated TLS";
  const std::int32_t instance = request.instance_id();
  // The partner is the other half of the group, whichever half is active. With primary 1 and
  // standby 2, instance 1 has partner 2, and after a failover instance 2 has partner 1.
  const std::int32_t partner = own_instance == group->second.primary_instance_id()
                                   ? group->second.standby_instance_id()
                                   : group->second.primary_instance_id();
  const bool member = std::any_of(members.begin(), members.end(), [&](const RaftMember& m) { return m.id == instance; });
  const auto witnessed = MeshIdentity::WitnessedCore(state, instance);
  // A witness must be recorded for the served core and also be a current Raft member. The partner
  // needs no such check, as the failover group names it.
  const bool witness = witnessed && *witnessed == served_core && member;
  if (instance == own_instance || (instance != partner && !witness))
    return "instance " + std::to_string(instance) + " is neither core " + std::to_string(served_core) +
           "'s standby nor a witness";
  // The instance id is only the caller's claim; this ties it to the URI of its certificate. An
  // empty recorded URI is refused, or it would match a caller without one.
  const auto uri = state.member_core_uris().find(instance);
  if (uri == state.member_core_uris().end() || uri->second.empty() || uri->second != caller.uri)
    return "the caller's certificate doesn't belong to instance " + std::to_string(instance);
  // An instance that is both partner and witness counts as the partner and gets the full bundle.
  for_witness = instance != partner;
  return {};
}
