/*
 * Packs this engine's security settings into one protobuf bundle and, on a standby or witness,
 * installs the bundle fetched from the active. Digests drive the flow: the active publishes one
 * for the full bundle and one for its witness part, and a follower rebuilds its own bundle,
 * compares, and fetches when they differ. The answer is applied only if it hashes to the published
 * digest. Building and applying therefore have to mirror each other, since a setting installed in
 * a form that packs differently would leave the follower lagging for good. Hooks and applies have
 * separate mutexes.
 */
#include "failover/replication/SecurityReplication.h"

#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "mesh/MeshIdentity.h"
#include "mesh/raft/RaftMember.h"
#include "failover/replication/RecordingReplication.h"
#include "logging/WiringReport.h"
#include "common/LowerHex.h"
#include "config/delta/ProtoEquals.h"
#include "auth/CertificateStore.h"
#include "auth/GrpcAuth.h"
#include "auth/StreamPartners.h"
#include "logging/Log.h"

namespace {

constexpr auto kFetchDeadline = std::chrono::seconds(30);

// The flag is set because it is hashed with the rest: for an engine without settings, ForWitness
// leaves exactly this flag, so EmptyBundle(true) gives the same digest.
audio_worker::SecurityBundle EmptyBundle(bool for_witness) {
  audio_worker::SecurityBundle bundle;
  bundle.set_for_witness(for_witness);
  return bundle;
}

// Gives a reference into the record, so the record has to outlive its use.
const std::string& PublishedDigest(const audio_worker::CoreSecurity& published, bool for_witness) {
  return for_witness ? published.witness_digest() : published.digest();
}

}  // namespace

SecurityReplication& SecurityReplication::Instance() {
  static SecurityReplication replication;
  return replication;
}

// A hook added to the struct has to be listed here too, or nothing reports it as left empty.
std::vector<std::string> SecurityReplication::Hooks::Unset() const {
  return orvex::WiringReport::Unset({{"directory", bool(directory)},
                                     {"replace_directory", bool(replace_directory)},
                                     {"local_refusal", bool(local_refusal)}});
}

void SecurityReplication::SetHooks(Hooks hooks) {
  std::lock_guard hold(hooks_mutex_);
  hooks_ = std::move(hooks);
}

// Callers run the hooks from this copy, after the mutex is released: a hook may take its time or
// even call SetHooks without a deadlock, and replacing the hooks doesn't destroy one that is
// running.
SecurityReplication::Hooks SecurityReplication::HooksCopy() const {
  std::lock_guard hold(hooks_mutex_);
  return hooks_;
}

// Reads each store in turn and always packs the full bundle first. The order of keys, revocations
// and partners goes into the digest, so the same entries in another order count as a difference.
audio_worker::SecurityBundle SecurityReplication::Build(bool for_witness) const {
  audio_worker::SecurityBundle bundle;
  orvex::GrpcAuth& auth = orvex::GrpcAuth::Instance();
  bundle.set_auth_mode(static_cast<std::int32_t>(auth.mode()));
  for (const orvex::ApiKeyRecord& record : auth.Keys()) {
    audio_worker::ReplicatedApiKey& key = *bundle.add_api_keys();
    key.set_id(record.id);
    key.set_name(record.name);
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
  // A directory configuration that encodes to no bytes is left out, so it hashes the same as none
  // at all. Apply relies on this: it installs a default configuration when the bundle has none,
  // and the next Build here must then match the active's digest.
  if (const Hooks hooks = HooksCopy(); hooks.directory)
    if (const auto directory = hooks.directory(); directory && directory->ByteSizeLong() > 0)
      *bundle.mutable_directory() = *directory;
  return for_witness ? ForWitness(std::move(bundle)) : bundle;
}

// Takes a copy, so the caller's full bundle stays whole. Fields are removed by name, leaving the
// authentication mode, API keys, revoked certificates and trusted CA bundle: a new field that a
// witness must not get has to be cleared here, or it is sent along.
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

// Gives an empty string when hashing fails. SHA-256 fills 32 of the buffer's bytes, hence 64
// digits.
std::string SecurityReplication::Digest(const audio_worker::SecurityBundle& bundle) {
  const std::string bytes = proto_equals::DeterministicBytes(bundle);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) return {};
  return orvex::LowerHex(std::span<const unsigned char>(digest.data(), length));
}

// For the local CA and the panel only the private keys are tested, so a bundle holding just a
// panel certificate chain gives false.
bool SecurityReplication::NeedsSecureChannel(const audio_worker::SecurityBundle& bundle) {
  return bundle.auth_mode() != 0 || bundle.api_keys_size() > 0 || bundle.revoked_certificates_size() > 0 ||
         bundle.stream_partner_pems_size() > 0 || !bundle.ca_certificates_pem().empty() ||
         !bundle.local_ca_private_key_pem().empty() || !bundle.panel_private_key_pem().empty() ||
         bundle.has_directory();
}

// Both digests come from one Build, so they describe the same moment. The refusal is set only when
// there is something to protect: an active without TLS and without settings publishes none, and
// its followers see no obstacle.
audio_worker::CoreSecurity SecurityReplication::Publication() const {
  const audio_worker::SecurityBundle bundle = Build(false);
  audio_worker::CoreSecurity record;
  record.set_digest(Digest(bundle));
  record.set_witness_digest(Digest(ForWitness(bundle)));
  if (NeedsSecureChannel(bundle)) record.set_refusal(ShareRefusal());
  return record;
}

// Rebuilds and hashes all held settings on each call.
std::string SecurityReplication::Lag(const audio_worker::CoreSecurity& published, bool for_witness) const {
  const std::string held = Digest(Build(for_witness));
  std::string detail;
  // An active with nothing to copy needs no channel that could be refused.
  if (PublishedDigest(published, for_witness) != Digest(EmptyBundle(for_witness)))
    if (const Hooks hooks = HooksCopy(); hooks.local_refusal) detail = hooks.local_refusal();
  return LagReason(published, for_witness, held, detail);
}

// The order decides the answer: a record still at revision 0, or equal digests, means no lag, even
// if a refusal is present. Then the active's own refusal goes before the local one. With revision
// 3, differing digests, no refusal and the detail "no certificate", the result is kCantCopy
// followed by "no certificate". Only the last text lacks that prefix, as a fetch can end that lag.
std::string SecurityReplication::LagReason(const audio_worker::CoreSecurity& published, bool for_witness,
                                           const std::string& held_digest, const std::string& detail) {
  if (published.revision() == 0 || held_digest == PublishedDigest(published, for_witness)) return {};
  if (!published.refusal().empty()) return std::string(kCantCopy) + published.refusal();
  if (!detail.empty()) return std::string(kCantCopy) + detail;
  return "security settings not yet copied from the active";
}

// Nothing is installed until the call succeeded and the answer passed both checks, so a failed
// fetch leaves the held settings as they were.
std::string SecurityReplication::Fetch(audio_worker::IntermeshConfigurationService::StubInterface& stub,
                                       std::int32_t core_id, std::int32_t instance_id,
                                       const audio_worker::CoreSecurity& published, bool for_witness,
                                       const std::function<void(grpc::ClientContext*)>& on_context) {
  const std::string& wanted = PublishedDigest(published, for_witness);
  const audio_worker::SecurityBundle empty = EmptyBundle(for_witness);
  // An active with nothing to copy: this engine drops what it holds.
  if (wanted == Digest(empty)) return Apply(empty);
  audio_worker::FetchSecurityBundleRequest request;
  request.set_core_id(core_id);
  request.set_instance_id(instance_id);
  audio_worker::SecurityBundle answer;
  const grpc::Status status = recording_replication::UnaryCall(
      std::chrono::duration_cast<std::chrono::milliseconds>(kFetchDeadline), on_context,
      [&](grpc::ClientContext& context) { return stub.FetchSecurityBundle(&context, request, &answer); });
  if (!status.ok()) return "the active refused: " + status.error_message();
  // The flag is part of the digest, so without this check a wrong part would be reported below as
  // changed settings.
  if (answer.for_witness() != for_witness) return "the active sent the wrong part of its security settings";
  if (Digest(answer) != wanted) return "the active's security settings changed while they were copied";
  return Apply(answer);
}

// The mutex is held to the end, also while the replace_directory hook runs, so that hook must not
// call Apply or Fetch. A failed step doesn't undo the earlier ones: a non-empty result can mean
// that part of the bundle is installed.
std::string SecurityReplication::Apply(const audio_worker::SecurityBundle& bundle) {
  std::lock_guard hold(apply_mutex_);
  std::vector<std::string> errors;
  const auto note = [&errors](std::string error) {
    if (!error.empty()) errors.push_back(std::move(error));
  };
  std::vector<orvex::ApiKeyRecord> keys;
  // The 0 fills a field of the key record that the bundle doesn't carry.
  for (const audio_worker::ReplicatedApiKey& key : bundle.api_keys())
    keys.push_back({key.id(), key.name(), static_cast<orvex::AuthRole>(key.role()), key.created_unix_ms(),
                    key.expires_unix_ms(), 0, key.revoked(), key.secret_sha256()});
  std::vector<orvex::RevokedCertificate> revoked;
  for (const audio_worker::ReplicatedRevokedCertificate& record : bundle.revoked_certificates())
    revoked.push_back({record.serial(), record.note(), record.revoked_unix_ms()});
  note(orvex::GrpcAuth::Instance().Replicate(static_cast<orvex::AuthMode>(bundle.auth_mode()), keys, revoked));
  orvex::CertificateStore& store = orvex::CertificateStore::Instance();
  note(store.ReplaceTrust(bundle.ca_certificates_pem()));
  // The TLS port takes client roots from the trust bundle with the stream
  // partners' CAs added: written again, it holds the copied CAs too.
  orvex::StreamPartners::Instance().RefreshClientRoots();
  // A witness bundle has these fields cleared. Without this condition their blank values would be
  // handed on as replacements for the witness's own local CA, panel certificate, directory and
  // stream partners.
  if (!bundle.for_witness()) {
    note(store.ReplaceLocalCa(bundle.local_ca_certificate_pem(), bundle.local_ca_private_key_pem()));
    // Comes after ReplaceLocalCa, so that the CA just copied is the one in place, and is skipped
    // when the bundle brought no key to sign with.
    if (!bundle.local_ca_private_key_pem().empty()) note(store.IssueFromLocalCaIfNeeded());
    note(store.ReplaceWebPanel(bundle.panel_certificate_chain_pem(), bundle.panel_private_key_pem()));
    if (const Hooks hooks = HooksCopy(); hooks.replace_directory)
      note(hooks.replace_directory(bundle.has_directory() ? bundle.directory() : audio_worker::DirectoryConfig()));
    note(ApplyStreamPartners(bundle));
  }
  std::string joined;
  for (const std::string& error : errors) joined += (joined.empty() ? "" : "; ") + error;
  if (!joined.empty())
    LOG(WARNING) << "SecurityReplication: couldn't take all of the active core's security settings: " << joined;
  else
    LOG(INFO) << "SecurityReplication: holds the active core's security settings now";
  return joined;
}

// Compares the lists in order, as the digest does, and calls Set only on a difference. The restart
// note is returned even when nothing changed, and Apply counts it among its errors while it isn't
// empty.
std::string SecurityReplication::ApplyStreamPartners(const audio_worker::SecurityBundle& bundle) {
  orvex::StreamPartners& partners = orvex::StreamPartners::Instance();
  const std::vector<std::string> wanted(bundle.stream_partner_pems().begin(), bundle.stream_partner_pems().end());
  std::vector<std::string> held;
  for (const orvex::StreamPartner& partner : partners.List()) held.push_back(partner.pem);
  if (held != wanted)
    if (const std::string error = partners.Set(wanted); !error.empty()) return "stream partners: " + error;
  return partners.RestartNote();
}

// The text is read on the follower, after kCantCopy, so "its" means the active.
std::string SecurityReplication::ShareRefusal() const {
  const orvex::GrpcAuth& auth = orvex::GrpcAuth::Instance();
  if (auth.tls() && auth.client_certificates()) return {};
  return "its gRPC doesn't ask peer cores for client certificates (it needs a certificate and a CA bundle, then a "
         "restart), so it can't tell its standby from anyone else";
}

// Each check returns at the first failure, and for_witness is written only on success, so the
// caller must not read it after a refusal.
std::string SecurityReplication::Authorize(const audio_worker::MeshState& state, std::int32_t own_instance,
                                           std::int32_t served_core, const std::vector<RaftMember>& members,
                                           const audio_worker::FetchSecurityBundleRequest& request,
                                           const orvex::AuthPrincipal& caller, bool& for_witness) {
  const std::int32_t core = request.core_id();
  const auto group = state.failover_groups().find(core);
  if (group == state.failover_groups().end()) return "core " + std::to_string(core) + " has no failover group";
  if (core != served_core || MeshIdentity::ActiveInstance(state, core) != own_instance)
    return "this core doesn't serve core " + std::to_string(core);
  if (caller.kind != orvex::AuthPrincipalKind::kCertificate || caller.role != orvex::AuthRole::kPeer)
    return "security settings go only to a peer core presenting its certificate over mutually authenticated TLS";
  const std::int32_t instance = request.instance_id();
  // The partner is whichever of the pair this engine isn't, so it also holds once the roles have
  // swapped: with primary 1 and standby 2, an active 2 has partner 1.
  const std::int32_t partner = own_instance == group->second.primary_instance_id()
                                   ? group->second.standby_instance_id()
                                   : group->second.primary_instance_id();
  // A witness has to be both a current Raft member and assigned to this very core in the mesh
  // state.
  const bool member = std::any_of(members.begin(), members.end(), [&](const RaftMember& m) { return m.id == instance; });
  const auto witnessed = MeshIdentity::WitnessedCore(state, instance);
  const bool witness = witnessed && *witnessed == served_core && member;
  if (instance == own_instance || (instance != partner && !witness))
    return "instance " + std::to_string(instance) + " is neither core " + std::to_string(served_core) +
           "'s standby nor a witness";
  // The instance id is only a number in the request; this ties it to the certificate presented. An
  // empty registered URI is refused by itself, or it would match a caller whose certificate
  // carries none.
  const auto uri = state.member_core_uris().find(instance);
  if (uri == state.member_core_uris().end() || uri->second.empty() || uri->second != caller.uri)
    return "the caller's certificate doesn't belong to instance " + std::to_string(instance);
  // An instance that is both partner and witness gets the full bundle.
  for_witness = instance != partner;
  return {};
}
