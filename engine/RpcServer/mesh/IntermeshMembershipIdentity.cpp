// This core as the Intermesh cluster sees it, other cores' identities, and
// gRPC channels to other cores. None of this takes the membership's lock.

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "auth/CertificateStore.h"
#include "auth/GrpcAuth.h"
#include "config/HostText.h"
#include "mesh/MeshIdentity.h"
#include "stream_security/key_exchange/MlkemKeyExchangeManager.h"
#include "mesh/raft/PeerEndpoint.h"
#include "mesh/raft/RaftWorker.h"
#include "RpcServer/mesh/IntermeshMembership.h"
#include "intermesh_configuration.grpc.pb.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"

namespace {

// Peer answers the leader counts as contact.
constexpr std::int64_t kReachableAnswerAgeMs = 3000;

const std::string& HostName() {
  static std::once_flag once;
  static std::string name;
  std::call_once(once, [] {
    char buffer[256] = {};
    if (gethostname(buffer, 255) == 0) name = buffer;
  });
  return name;
}

}  // namespace

std::string IntermeshMembership::SelfName() const {
  std::string name = configs_.intramesh.read()->data.device_name;
  return name.empty() ? HostName() : name;
}

std::string IntermeshMembership::SelfGrpcEndpoint() const {
  std::string host;
  {
    const auto settings = configs_.intramesh.read();
    if (settings->data.raft_endpoint) host = settings->data.raft_endpoint->host();
  }
  // An IPv6 host in brackets: without them gRPC's own resolver, which the key
  // exchange of the mesh's encrypted audio dials with this text, reads
  // "fd00::1:50051" as an address without a port.
  return orvex::formatHostPort(host, configs_.system.read()->data.base.rpc_port);
}

std::string IntermeshMembership::HeldName() const {
  if (!raft_) return {};
  const std::string name = SelfName();
  const auto members = raft_->GetMembers();
  const auto own = std::find_if(members.begin(), members.end(), [](const RaftMember& m) { return m.is_self; });
  if (own == members.end() || own->name == name) return {};
  const bool taken =
      std::any_of(members.begin(), members.end(), [&](const RaftMember& m) { return !m.is_self && m.name == name; });
  return taken ? own->name : std::string();
}

std::string IntermeshMembership::SelfAux() const {
  std::vector<IntermeshAudioConfigurationConfig> configurations;
  // A name from the settings file is judged as the API judges a rename: one
  // another member goes by is not written (devices are found by their
  // names), and the record keeps the name the cluster holds.
  std::string name = HeldName();
  if (name.empty()) name = SelfName();
  if (raft_) {
    const auto members = raft_->GetMembers();
    const auto own = std::find_if(members.begin(), members.end(), [](const RaftMember& m) { return m.is_self; });
    if (own != members.end() && !own->audio_configurations.empty()) {
      configurations = own->audio_configurations;
    } else {
      for (const RaftMember& member : members) {
        if (!member.is_self && !member.audio_configurations.empty()) {
          configurations = member.audio_configurations;
          break;
        }
      }
    }
  }
  // Read on its own: a guard in the call below would be held while
  // SelfGrpcEndpoint takes the system settings' lock, against their order.
  const bool witness = configs_.intramesh.read()->data.witness;
  return RaftMember::MakeAux(name, SelfGrpcEndpoint(), configurations, witness);
}

bool IntermeshMembership::PublishSelf() {
  if (!raft_ || !raft_->IsRunning()) return false;
  std::lock_guard hold(own_record_mutex_);
  const std::string record = SelfAux();
  const bool taken = raft_->UpdateAux(OwnId(), record);
  // Pending until this core's applied state holds the record: the membership
  // thread sends it again meanwhile, and the newer one where the record
  // changed while this one was on its way. A leader's UpdateAux only hands the
  // record to its loop, and a leader that loses its term before the commit
  // (an election under load) loses the record with the term's other entries.
  own_record_pending_.store(!taken || !raft_->HoldsAux(OwnId(), SelfAux()));
  return taken;
}

void IntermeshMembership::FillIdentity(audio_worker::GetRaftIdentityResponse& response) const {
  const bool running = raft_ && raft_->IsRunning();
  response.set_raft_server_id(running ? OwnId() : 0);
  {
    const auto settings = configs_.intramesh.read();
    response.set_raft_endpoint(settings->data.raft_endpoint ? settings->data.raft_endpoint->toString() : "");
    response.set_witness(settings->data.witness);
  }
  response.set_grpc_endpoint(SelfGrpcEndpoint());
  response.set_device_name(SelfName());
  if (!running) return;
  response.set_leader_id(raft_->GetLeaderId());
  for (const RaftMember& member : raft_->GetMembers()) response.add_member_ids(member.id);
  if (raft_->IsLeader()) {
    response.set_reachability_known(true);
    response.add_reachable_member_ids(OwnId());
    for (const auto& [id, age] : raft_->PeerResponseAges())
      if (id != OwnId() && age >= 0 && age <= kReachableAnswerAgeMs) response.add_reachable_member_ids(id);
  }
}

namespace {

std::optional<IntermeshMembership::Identity> IdentityOf(const grpc::Status& status,
                                                        const audio_worker::GetRaftIdentityResponse& response,
                                                        const std::string& endpoint, bool quiet) {
  if (!status.ok() || response.raft_server_id() <= 0 || response.raft_endpoint().empty()) {
    if (!quiet)
      LOG(INFO) << "IntermeshMembership: no Raft identity from " << endpoint << " yet: " << status.error_message();
    return std::nullopt;
  }
  IntermeshMembership::Identity identity;
  identity.raft_server_id = response.raft_server_id();
  identity.raft_endpoint = response.raft_endpoint();
  identity.leader_id = response.leader_id();
  identity.member_ids.assign(response.member_ids().begin(), response.member_ids().end());
  identity.reachability_known = response.reachability_known();
  identity.reachable_member_ids.insert(response.reachable_member_ids().begin(), response.reachable_member_ids().end());
  identity.witness = response.witness();
  return identity;
}

}  // namespace

std::optional<IntermeshMembership::Identity> IntermeshMembership::LookUp(const std::string& endpoint,
                                                                    std::chrono::milliseconds deadline,
                                                                    bool quiet) const {
  audio_worker::GetRaftIdentityRequest request;
  audio_worker::GetRaftIdentityResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  const auto peer = audio_worker::IntermeshConfigurationService::NewStub(PeerChannel(endpoint));
  const grpc::Status status = peer->GetRaftIdentity(&context, request, &response);
  return IdentityOf(status, response, endpoint, quiet);
}

std::map<std::string, std::optional<IntermeshMembership::Identity>> IntermeshMembership::LookUpAll(
    const std::vector<std::string>& endpoints, std::chrono::milliseconds deadline) const {
  // Asked together on one queue, on the caller's thread: each call ends by its
  // deadline, so the whole takes one deadline however many do not answer.
  struct Asked {
    std::string endpoint;
    std::unique_ptr<audio_worker::IntermeshConfigurationService::Stub> stub;
    grpc::ClientContext context;
    audio_worker::GetRaftIdentityResponse response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<audio_worker::GetRaftIdentityResponse>> reader;
  };
  grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<Asked>> asked;
  const auto until = std::chrono::system_clock::now() + deadline;
  const audio_worker::GetRaftIdentityRequest request;
  for (const std::string& endpoint : endpoints) {
    if (std::any_of(asked.begin(), asked.end(), [&](const auto& call) { return call->endpoint == endpoint; }))
      continue;
    auto& call = *asked.emplace_back(std::make_unique<Asked>());
    call.endpoint = endpoint;
    call.stub = audio_worker::IntermeshConfigurationService::NewStub(PeerChannel(endpoint));
    call.context.set_deadline(until);
    call.reader = call.stub->AsyncGetRaftIdentity(&call.context, request, &queue);
    call.reader->Finish(&call.response, &call.status, &call);
  }
  for (std::size_t done = 0; done < asked.size(); ++done) {
    void* tag = nullptr;
    bool ok = false;
    if (!queue.Next(&tag, &ok)) break;
  }
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
  std::map<std::string, std::optional<Identity>> found;
  for (const auto& call : asked) found[call->endpoint] = IdentityOf(call->status, call->response, call->endpoint, false);
  return found;
}

std::shared_ptr<grpc::Channel> IntermeshMembership::PeerChannel(const std::string& endpoint) const {
  const auto settings = configs_.system.read();
  return grpc::CreateChannel(ChannelTarget(endpoint),
                             MlkemKeyExchangeManager::PeerChannelCredentials(settings->data.certificates));
}

std::string IntermeshMembership::ActiveEndpoint(const audio_worker::MeshState& state,
                                                const std::vector<RaftMember>& members, std::int32_t core_id) {
  const std::int32_t id = MeshIdentity::ActiveInstance(state, core_id);
  for (const RaftMember& member : members)
    if (member.id == id && !member.grpc_endpoint.empty()) return member.grpc_endpoint;
  return "";
}

std::shared_ptr<grpc::Channel> IntermeshMembership::ActivePeerChannel(std::int32_t core_id, std::string* error) const {
  if (!raft_ || !raft_->IsRunning()) {
    if (error != nullptr) *error = "this core isn't part of a running mesh";
    return nullptr;
  }
  const std::string endpoint = ActiveEndpoint(raft_->GetMeshState(), raft_->GetMembers(), core_id);
  if (endpoint.empty()) {
    if (error != nullptr) *error = "core " + std::to_string(core_id) + " isn't in this mesh";
    return nullptr;
  }
  return PeerChannel(endpoint);
}

std::string IntermeshMembership::CertificateRefusal() const {
  if (!raft_ || !raft_->tls()) return {};
  std::string path;
  {
    const auto system = configs_.system.read();
    if (system->data.certificates.tls) path = system->data.certificates.tls->certificate_file.string();
  }
  const std::string& core_id = orvex::GrpcAuth::Instance().core_id();
  const std::string core_uri = core_id.empty() ? std::string() : "urn:orvex:core:" + core_id;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  const auto changed = std::filesystem::last_write_time(path, error);
  const std::int64_t changed_ns =
      error ? -1 : std::chrono::duration_cast<std::chrono::nanoseconds>(changed.time_since_epoch()).count();
  std::lock_guard hold(certificate_mutex_);
  CertificateVerdict& last = certificate_verdict_;
  if (last.path == path && last.core_uri == core_uri && last.size == size && last.changed_ns == changed_ns &&
      changed_ns != -1)
    return last.refusal;
  last = CertificateVerdict{path, core_uri, size, changed_ns, {}};
  // Read as the certificate store reads it: a pipe put at the path would hold
  // the membership's thread (and this core's stop) for good, a device without
  // end would fill the memory.
  const std::optional<orvex::CertificateInfo> info =
      orvex::CertificateStore::Describe(orvex::CertificateStore::ReadFile(path));
  const std::string need = core_uri.empty() ? std::string("urn:orvex:core:<core id>") : core_uri;
  if (!info) {
    last.refusal = "this core's certificate " + path + " cannot be read, so peer cores cannot admit it to the mesh";
  } else if (core_uri.empty() || std::find(info->uris.begin(), info->uris.end(), core_uri) == info->uris.end()) {
    std::string named;
    for (const std::string& uri : info->uris) named += (named.empty() ? "" : ", ") + uri;
    last.refusal = "this core's certificate " + path + " names no core: over mutual TLS peer cores admit a core "
                   "only by the URI " + need + " among its subject alternative names, and it holds " +
                   (named.empty() ? std::string("no URI") : named) +
                   "; install a certificate that names it (the certificate service's signing request or the local "
                   "CA issue one)";
  }
  return last.refusal;
}
