/*
 * Answers the gRPC calls that configure and watch the mesh of cores: its devices, node, settings,
 * failover groups, client routing and the data cores fetch from each other. Reads are filled from
 * snapshots of the membership, the node and the Raft worker's mesh state. Changes to failover and
 * routing are checked against that state, committed as a mesh entry and judged again on the state
 * this core has applied. A refusal by those checks travels in the response's status and error,
 * while the RPC itself ends OK. The status streams repeat snapshot, comparison, write and a
 * bounded wait until the stream ends.
 */
#include "RpcServer/mesh/IntermeshConfigurationService.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "auth/GrpcAuthCredentials.h"
#include "auth/RpcPeerNames.h"
#include "config/HostResolution.h"
#include "mesh/ClientRouteAddress.h"
#include "mesh/MeshIdentity.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftWorker.h"
#include "RpcServer/system/secret_redaction/AccountCredentials.h"
#include "RpcServer/mesh/FailoverStatusStreamer.h"
#include "RpcServer/mesh/IntermeshDeviceProto.h"
#include "RpcServer/mesh/IntermeshMembership.h"
#include "RpcServer/mesh/IntermeshPeerData.h"
#include "RpcServer/mesh/MeshCommitReactor.h"
#include "RpcServer/mesh/IntrameshNode.h"
#include "RpcServer/reactors/SyncStreamEnd.h"
#include "RpcServer/system/secret_redaction/SecretRedaction.h"
#include "mesh/raft/RaftMember.h"
#include "logging/Log.h"
#include "system.pb.h"
#include "mesh_state.pb.h"
#include "auth/RpcPeer.h"

namespace {

// The longest a status stream waits before it looks afresh without having seen a change, so that a
// value that moved without its watched version moving is still written by a later pass.
constexpr std::uint32_t kStreamWaitMs = 500;
// A status stream waits for a change in slices of this, so that the engine's
// stop ends it at once rather than after the whole wait.
constexpr std::uint32_t kStreamStopCheckMs = 50;

// Waits until changed() or kStreamWaitMs have passed, or the stream ended.
// wait blocks for a change at most the slice it is given, and may return at
// once (a membership that does not run): the rest of the slice is slept then,
// so the stream never spins.
template <typename Wait, typename Changed>
void WaitForStreamChange(const SyncStreamEnd& end, grpc::ServerContext* context, Wait wait, Changed changed) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStreamWaitMs);
  while (!end.Ended(context)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // The last slice is cut to what is left: 480 ms into the wait it is 20 ms, not 50.
    const auto slice_end = std::min(until, now + std::chrono::milliseconds(kStreamStopCheckMs));
    // The cast drops the fraction of a millisecond, so one is added: 0.4 ms left asks for 1 ms
    // rather than 0, and a full slice of 50 ms asks for 51.
    wait(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(slice_end - now).count() + 1));
    // Asked before the sleep, so that a change ends the wait at once. When wait has used its whole
    // slice, slice_end has passed and the sleep returns immediately.
    if (changed()) return;
    std::this_thread::sleep_until(slice_end);
  }
}
// The error of the calls that need the node when there is none. The enabling, settings and node
// status calls put it in their response; the node status stream, which has no response to fill
// before it starts, ends with UNAVAILABLE instead.
constexpr char kNoNode[] = "Intermesh is not part of this server";

// Sets status and error and leaves the rest, user_data included, as it is. The callers still end
// the RPC with OK, so a client has to read the response to see the refusal.
void Fail(audio_worker::IntermeshActionResponse* response, const std::string& text) {
  response->set_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
  response->set_error(text);
}

// The mesh state when the Raft node runs and holds a failover group for the
// core; otherwise none, and the refusal is in the response.
std::optional<audio_worker::MeshState> StateWithGroup(const std::shared_ptr<RaftWorker>& raft, std::int32_t core,
                                                      audio_worker::IntermeshActionResponse* response) {
  // An absent worker and a stopped one get the same refusal, so a caller that got a state back may
  // dereference raft.
  if (!raft || !raft->IsRunning()) {
    Fail(response, "the intramesh is not running on this core");
    return std::nullopt;
  }
  // A copy: what the mesh commits later does not show in it, which is why the callers read the
  // state again after CommitAndApply.
  audio_worker::MeshState state = raft->GetMeshState();
  if (!state.failover_groups().contains(core)) {
    Fail(response, "core " + std::to_string(core) + " has no failover group");
    return std::nullopt;
  }
  return state;
}

// How long a failover change's answer waits for this core to apply what the
// mesh committed, so that it can say whether the mesh kept the change.
constexpr auto kAppliedWait = std::chrono::seconds(2);

// A failover change is judged again by every member as it applies it: another
// change committed between the service's look at the state and this one (a
// group set, removed or handed over from another core, a take-over by the
// leader) can make the mesh ignore it. So the answer commits, waits, bounded,
// for this core to apply the entry and lets the caller judge the state that
// follows. False when the answer is already given: the commit failed, or it
// was not applied in time and the answer is a success with what (the change's
// name) in its warning.
bool CommitAndApply(RaftWorker& raft, const audio_worker::MeshEntry& entry, const std::string& what,
                    audio_worker::IntermeshActionResponse* response) {
  std::string error;
  // The wait below is for this very entry: a state that merely became newer could still lack the
  // change.
  const auto index = raft.CommitMeshEntry(entry, &error);
  if (!index) {
    Fail(response, error);
    return false;
  }
  // Running out of time is no failure: the entry is committed and an error could not take it back,
  // while a client that read FAIL might send the change again. The warning carries the doubt
  // instead.
  if (!raft.WaitForApplied(*index, kAppliedWait)) {
    response->set_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    response->add_warnings("the mesh committed " + what +
                           ", but this core has not applied it yet: GetFailoverStatus shows whether the mesh keeps it");
    return false;
  }
  return true;
}

// The node's status is filled in after the action, so that the answer shows the node as it stands
// then. A null node leaves node_status unset.
void Respond(const IntrameshNode::Outcome& outcome, const IntrameshNode* node,
             audio_worker::IntermeshActionResponse* response) {
  response->set_status(outcome.ok ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  response->set_error(outcome.error);
  for (const std::string& warning : outcome.warnings) response->add_warnings(warning);
  if (node != nullptr) node->FillStatus(*response->mutable_node_status());
}

// Only 0 is a success. The code itself is dropped, so a client learns that an item failed, but not
// its code.
audio_worker::AudioActionStatus StatusOf(int code) {
  return code == 0 ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL;
}

}  // namespace

// Shares ownership of the worker, the membership and the node, so each lives at least as long as
// the service. raft and node may be null, and a handler must test them before it dereferences
// them.
IntermeshConfigurationService::IntermeshConfigurationService(std::shared_ptr<RaftWorker> raft,
                                                             std::shared_ptr<IntermeshMembership> membership,
                                                             std::shared_ptr<IntrameshNode> node,
                                                             orvex::ArcRwLock<orvex::IntrameshConfig> settings)
    : raft_(std::move(raft)), membership_(std::move(membership)), node_(std::move(node)), settings_(std::move(settings)) {}

grpc::Status IntermeshConfigurationService::AddIntermeshDevice(grpc::ServerContext* context,
                                                               const audio_worker::AddIntermeshDeviceRequest* request,
                                                               audio_worker::AddIntermeshDeviceResponse* response) {
  LOG(INFO) << "IntermeshConfigurationService::AddIntermeshDevice from " << orvex::RpcPeerText(orvex::PeerOf(*context));
  response->set_user_data(request->user_data());
  std::vector<IntermeshDeviceConfig> records;
  // Only the name, the gRPC endpoint and the audio configurations are taken over. raft_endpoint
  // and raft_server_id keep the record's defaults: a caller cannot set them through this call.
  for (const auto& device : request->devices()) {
    IntermeshDeviceConfig record;
    record.name = device.name();
    record.grpc_endpoint = device.grpc_endpoint();
    for (const auto& audio : device.audio_configurations())
      record.audio_configurations.push_back(intermesh_proto::FromMessage(audio));
    records.push_back(std::move(record));
  }
  std::string error;
  // The whole batch goes to one Add, and its codes become one status each, in the order it returns
  // them. The error is a single text for the batch.
  for (const int code : membership_->Add(records, request->local_device_name(), &error))
    response->add_status(StatusOf(code));
  response->set_error(error);
  return grpc::Status::OK;
}

grpc::Status IntermeshConfigurationService::RemoveIntermeshDevice(
    grpc::ServerContext* context, const audio_worker::RemoveIntermeshDeviceRequest* request,
    audio_worker::RemoveIntermeshDeviceResponse* response) {
  LOG(INFO) << "IntermeshConfigurationService::RemoveIntermeshDevice from " << orvex::RpcPeerText(orvex::PeerOf(*context));
  response->set_user_data(request->user_data());
  const std::vector<std::string> names(request->device_names().begin(), request->device_names().end());
  // One status for each code, in Remove's order. Unlike adding, the answer has no error text.
  for (const int code : membership_->Remove(names)) response->add_status(StatusOf(code));
  return grpc::Status::OK;
}

grpc::Status IntermeshConfigurationService::GetIntermeshDevices(grpc::ServerContext*,
                                                                const audio_worker::GetIntermeshDevicesRequest* request,
                                                                audio_worker::GetIntermeshDevicesResponse* response) {
  response->set_user_data(request->user_data());
  // One snapshot feeds the whole answer, so the list cannot change between two devices.
  for (const auto& status : membership_->GetSnapshot().devices) {
    auto& device = *response->add_devices();
    device.set_name(status.device.name);
    device.set_raft_endpoint(status.device.raft_endpoint);
    device.set_grpc_endpoint(status.device.grpc_endpoint);
    device.set_raft_server_id(status.device.raft_server_id);
    device.set_member(status.member);
    for (const auto& audio : status.device.audio_configurations)
      intermesh_proto::ToMessage(audio, *device.add_audio_configurations());
  }
  return grpc::Status::OK;
}

// Tells the client about a device when its values differ from those last written on this stream,
// so the first pass writes every device. Each message also carries the leader and term, so a
// change of either repeats all devices. Devices are told apart by name.
grpc::Status IntermeshConfigurationService::StreamIntermeshStatus(
    grpc::ServerContext* context, const audio_worker::StreamIntermeshStatusRequest* request,
    grpc::ServerWriter<audio_worker::StreamIntermeshStatusResponse>* writer) {
  const SyncStreamEnd end;
  // What these start with does not matter to the first pass: written is empty then, and a device
  // not found there is written in any case.
  std::int64_t last_leader = -1;
  std::uint64_t last_term = 0;
  using Written = std::tuple<std::int32_t, bool, bool, std::string, std::int32_t>;
  // What this client was last told of each device, by name: server id, member, connected, role and
  // core id. Leader and term are left out, as they are compared once for the whole pass.
  std::map<std::string, Written> written;
  while (!end.Ended(context)) {
    const IntermeshMembership::Snapshot snapshot = membership_->GetSnapshot();
    const bool same_leader = snapshot.leader_id == last_leader && snapshot.term == last_term;
    // Read apart from the snapshot, so a role can be newer than the member flag beside it; a later
    // pass writes whatever differs by then. Without a worker, roles are derived from an empty
    // state.
    const audio_worker::MeshState state = raft_ ? raft_->GetMeshState() : audio_worker::MeshState{};
    for (const auto& device : snapshot.devices) {
      const MeshIdentity::View identity = MeshIdentity::Derive(state, device.device.raft_server_id, false);
      const std::string role = MeshIdentity::RoleName(identity.role);
      const std::int32_t core_id = identity.core_id;
      const Written values{device.device.raft_server_id, device.member, device.connected, role, core_id};
      const auto found = written.find(device.device.name);
      // With leader and term unchanged, a device that lost its connection is written alone. When
      // the leader moves from 1 to 2, devices with equal values are written again too.
      if (same_leader && found != written.end() && found->second == values) continue;
      audio_worker::StreamIntermeshStatusResponse message;
      message.set_user_data(request->user_data());
      message.set_device_name(device.device.name);
      message.set_connected(device.connected);
      message.set_member(device.member);
      message.set_raft_server_id(device.device.raft_server_id);
      message.set_leader_id(snapshot.leader_id);
      message.set_term(snapshot.term);
      message.set_role(role);
      message.set_core_id(core_id);
      // Write returns false once the stream is broken. Nobody is left to read a status then, so
      // the call just ends.
      if (!writer->Write(message)) return grpc::Status::OK;
      written[device.device.name] = values;
    }
    // A device that left the list would stay shown as last written (connected,
    // a member): it is told gone once, and forgotten.
    for (auto it = written.begin(); it != written.end();) {
      const bool listed = std::any_of(snapshot.devices.begin(), snapshot.devices.end(),
                                      [&](const auto& device) { return device.device.name == it->first; });
      // Only a listed device advances the iterator here. For one that left, erase hands back the
      // next position, and a further step would skip a device.
      if (listed) {
        ++it;
        continue;
      }
      // The snapshot no longer holds the device, so its server id comes from what was last
      // written. connected, member and core_id stay at their defaults, false and 0.
      audio_worker::StreamIntermeshStatusResponse message;
      message.set_user_data(request->user_data());
      message.set_device_name(it->first);
      message.set_raft_server_id(std::get<0>(it->second));
      message.set_leader_id(snapshot.leader_id);
      message.set_term(snapshot.term);
      message.set_role("UNKNOWN");
      message.set_removed(true);
      if (!writer->Write(message)) return grpc::Status::OK;
      // Forgotten, so that a device added later under the same name counts as new and is written
      // whatever its values.
      it = written.erase(it);
    }
    // Moved on only after all devices were compared, as same_leader has to mean the same thing for
    // the whole pass.
    last_leader = snapshot.leader_id;
    last_term = snapshot.term;
    // Compares with the version of the snapshot that was written, not with the newest one: a
    // change made while the messages were going out ends the wait at once instead of being slept
    // through.
    WaitForStreamChange(
        end, context, [&](std::uint32_t ms) { membership_->WaitForChange(snapshot.version, ms); },
        [&] { return membership_->GetSnapshot().version != snapshot.version; });
  }
  return end.Status();
}

grpc::Status IntermeshConfigurationService::GetLeader(grpc::ServerContext*, const audio_worker::GetLeaderRequest* request,
                                                      audio_worker::GetLeaderResponse* response) {
  response->set_user_data(request->user_data());
  // Without a worker the answer is OK with leader_id 0 and empty texts. It gives no error, so a
  // client has to take 0 as no known leader.
  if (!raft_) return grpc::Status::OK;
  int id = 0;
  std::string endpoint;
  std::string name;
  raft_->GetLeader(id, endpoint, name);
  response->set_leader_id(id);
  response->set_leader_grpc_endpoint(endpoint);
  response->set_leader_device_name(name);
  return grpc::Status::OK;
}

grpc::Status IntermeshConfigurationService::GetRaftIdentity(grpc::ServerContext*,
                                                            const audio_worker::GetRaftIdentityRequest* request,
                                                            audio_worker::GetRaftIdentityResponse* response) {
  membership_->FillIdentity(*response);
  // After FillIdentity, which is given the whole message: the caller's user_data has to be what
  // stands in the end. GetIntermeshNodeStatus keeps the same order.
  response->set_user_data(request->user_data());
  return grpc::Status::OK;
}

grpc::Status IntermeshConfigurationService::ResetIntermeshMembership(
    grpc::ServerContext* context, const audio_worker::ResetIntermeshMembershipRequest* request,
    audio_worker::ResetIntermeshMembershipResponse* response) {
  LOG(INFO) << "IntermeshConfigurationService::ResetIntermeshMembership from " << orvex::RpcPeerText(orvex::PeerOf(*context));
  response->set_user_data(request->user_data());
  const bool reset = membership_->Reset();
  // The node is started only after a reset that succeeded. What comes of the start is not in the
  // answer: status speaks for the reset alone.
  if (reset && node_) node_->StartIfEnabled();
  response->set_status(reset ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  return grpc::Status::OK;
}

grpc::Status IntermeshConfigurationService::SetIntermeshEnabled(grpc::ServerContext* context,
                                                                const audio_worker::SetIntermeshEnabledRequest* request,
                                                                audio_worker::IntermeshActionResponse* response) {
  LOG(INFO) << "IntermeshConfigurationService::SetIntermeshEnabled " << (request->enabled() ? "true" : "false")
            << " from " << orvex::RpcPeerText(orvex::PeerOf(*context));
  response->set_user_data(request->user_data());
  // This refusal is the answer when there is no node; otherwise the node's own outcome replaces
  // it.
  IntrameshNode::Outcome outcome{false, kNoNode, {}};
  if (node_) outcome = node_->SetEnabled(request->enabled());
  Respond(outcome, node_.get(), response);
  return grpc::Status::OK;
}

grpc::Status IntermeshConfigurationService::GetIntermeshSettings(
    grpc::ServerContext*, const audio_worker::GetIntermeshSettingsRequest* request,
    audio_worker::GetIntermeshSettingsResponse* response) {
  response->set_user_data(request->user_data());
  // What read() returns lives until the end of this statement, so the settings are copied out
  // within it. No reference to data may be kept beyond.
  IntrameshNode::ToProto(settings_.read()->data, *response->mutable_settings());
  return grpc::Status::OK;
}

grpc::Status IntermeshConfigurationService::SetIntermeshSettings(
    grpc::ServerContext* context, const audio_worker::SetIntermeshSettingsRequest* request,
    audio_worker::IntermeshActionResponse* response) {
  LOG(INFO) << "IntermeshConfigurationService::SetIntermeshSettings from " << orvex::RpcPeerText(orvex::PeerOf(*context));
  response->set_user_data(request->user_data());
  IntrameshNode::Outcome outcome{false, kNoNode, {}};
  // Onto the record as the node holds it when it takes the change: another
  // call's change meanwhile stays.
  if (node_)
    outcome = node_->Apply([&request](orvex::IntrameshConfigData& settings) {
      // Changes the record that Apply hands in rather than a copy read earlier. The request is
      // captured by reference, so the function must not be kept beyond this call.
      return IntrameshNode::FromProto(request->settings(), settings);
    });
  if (!outcome.ok) LOG(WARNING) << "SetIntermeshSettings: " << outcome.error;
  Respond(outcome, node_.get(), response);
  return grpc::Status::OK;
}

grpc::Status IntermeshConfigurationService::GetIntermeshNodeStatus(
    grpc::ServerContext*, const audio_worker::GetIntermeshNodeStatusRequest* request,
    audio_worker::IntermeshNodeStatus* response) {
  if (node_) {
    node_->FillStatus(*response);
  } else {
    // The enabled setting is shown even without a node, so a client can tell a mesh that is
    // switched off from one that this server cannot run.
    response->set_state(audio_worker::INTERMESH_NODE_STATE_UNAVAILABLE);
    response->set_enabled(settings_.read()->data.enabled);
    response->set_error(kNoNode);
  }
  response->set_user_data(request->user_data());
  return grpc::Status::OK;
}

// Writes the node's status at once and then again when its serialized bytes differ, so a change in
// whichever field FillStatus sets counts. The node's version only ends the wait early and does not
// decide whether to write.
grpc::Status IntermeshConfigurationService::StreamIntermeshNodeStatus(
    grpc::ServerContext* context, const audio_worker::StreamIntermeshNodeStatusRequest* request,
    grpc::ServerWriter<audio_worker::IntermeshNodeStatus>* writer) {
  if (!node_) return {grpc::StatusCode::UNAVAILABLE, kNoNode};
  const SyncStreamEnd end;
  std::string last;
  bool wrote = false;
  while (!end.Ended(context)) {
    // Read before the status is filled. A change in between then costs at most one more look; a
    // version read afterwards would already include that change, and the wait would not end for
    // it.
    const std::uint64_t version = node_->Version();
    audio_worker::IntermeshNodeStatus status;
    node_->FillStatus(status);
    status.set_user_data(request->user_data());
    std::string bytes;
    status.SerializeToString(&bytes);
    // wrote is needed for the first pass: a status with all fields at their defaults serializes to
    // no bytes, which would equal the empty last and never be sent.
    if (!wrote || bytes != last) {
      if (!writer->Write(status)) return grpc::Status::OK;
      last = std::move(bytes);
      wrote = true;
    }
    WaitForStreamChange(
        end, context, [&](std::uint32_t ms) { node_->WaitForChange(version, ms); },
        [&] { return node_->Version() != version; });
  }
  return end.Status();
}

grpc::Status IntermeshConfigurationService::GetMeshState(grpc::ServerContext* context,
                                                         const audio_worker::GetMeshStateRequest* request,
                                                         audio_worker::GetMeshStateResponse* response) {
  response->set_user_data(request->user_data());
  // Without a worker the state stays empty and core_id stays 0.
  if (!raft_) return grpc::Status::OK;
  *response->mutable_state() = raft_->GetMeshState();
  // A core's configuration is published whole, for its standby to take over
  // with; a viewer reads it as the configuration stream shows it to one,
  // without the account credentials.
  const bool without_credentials = !orvex::CallerHolds(*context, orvex::Permission::kConfigure);
  // A core's configuration is a serialized message inside the state, so its secrets can be reached
  // only by parsing it, changing it and serializing it again. The changes are made to the copy in
  // the response, not to what the mesh holds.
  for (auto& [core_id, core] : *response->mutable_state()->mutable_cores()) {
    if (core.configuration().empty()) continue;
    audio_worker::GetFullConfigurationResponse configuration;
    if (!configuration.ParseFromString(core.configuration())) continue;
    // Stays false for a caller that holds kConfigure, without looking through the configuration:
    // such a caller gets the account credentials, but still no other secrets.
    const bool credentials = without_credentials && orvex::HoldsAccountCredentials(configuration);
    // With nothing to take out, the bytes stay exactly as they were published.
    if (!credentials && !orvex::ContainsSecrets(configuration)) continue;
    // The credentials are removed only for callers without kConfigure; the redaction that follows
    // is for every caller.
    if (credentials) orvex::RemoveAccountCredentials(&configuration);
    orvex::RedactSecrets(&configuration);
    std::string bytes;
    configuration.SerializeToString(&bytes);
    core.set_configuration(std::move(bytes));
  }
  // Sign-in secrets stay with the mesh: no VIEW caller reads a hash or token.
  audio_worker::MeshState& state = *response->mutable_state();
  // Asked first because mutable_web_users would create the message, and a state without web users
  // would then be answered as one with an empty list.
  if (state.has_web_users())
    for (auto& user : *state.mutable_web_users()->mutable_users()) {
      user.clear_password_hash();
      user.clear_reset_token();
    }
  for (auto& [key, credential] : *state.mutable_panel_credentials()) credential.clear_password_hash();
  response->set_core_id(MeshIdentity::Instance().CoreId());
  return grpc::Status::OK;
}

// What is known here without asking the core: its member record (which the
// core that added it writes from what the core said of itself), or this
// engine's own setting.
bool IntermeshConfigurationService::RecordedWitness(const RaftMember& member) const {
  // The own setting counts only for this core's own record. For another member, false means that
  // no witness setting is recorded, not that it has none: SetFailoverGroup therefore asks further,
  // while SetClientRouting settles for the record.
  return member.witness || (member.is_self && settings_.read()->data.witness);
}

// Checks the whole routing and commits it as one entry, so a single bad route refuses them all and
// the routing held before stays. The routing replaces nothing until the mesh has applied that
// entry.
grpc::ServerUnaryReactor* IntermeshConfigurationService::SetClientRouting(
    grpc::CallbackServerContext*, const audio_worker::SetClientRoutingRequest* request,
    audio_worker::IntermeshActionResponse* response) {
  response->set_user_data(request->user_data());
  // The response is filled before the reactor is made, since the call may finish as soon as the
  // reactor exists.
  const auto refuse = [response](const std::string& text) {
    Fail(response, text);
    return MeshCommitReactor::Answered();
  };
  if (!raft_ || !raft_->IsRunning()) return refuse("the intramesh is not running on this core");
  // Shared, not parsed per call: the records are read once per change of the members.
  const auto members = raft_->Members();
  // The running check above does not vouch for this later read, so a null list is refused in the
  // same words before the loop dereferences it.
  if (!members) return refuse("the intramesh is not running on this core");
  const audio_worker::ClientRouting& routing = request->routing();
  // The order of a protobuf map is not fixed: with two bad routes, which one the refusal names can
  // differ from call to call.
  for (const auto& [core, route] : routing.routes()) {
    const auto member =
        std::find_if(members->begin(), members->end(), [&](const RaftMember& m) { return m.id == core; });
    const std::string label = "core " + std::to_string(core);
    if (member == members->end()) return refuse(label + " is not a member of the mesh");
    if (RecordedWitness(*member)) return refuse(label + " is a witness: it runs no browser panel");
    // The fault is worded to follow the label, as in "core 3's address ..."; an empty text means
    // that the address has none.
    if (const std::string fault = mesh_client_route::AddressFault(route.public_web_url()); !fault.empty())
      return refuse(label + "'s address " + fault);
  }
  // 0 stands for no preferred core and skips the check. With routes for cores 1 and 2, a preferred
  // core 3 is refused, and so is core 2 when its route has an empty address.
  if (routing.preferred_core_id() != 0) {
    const auto preferred = routing.routes().find(routing.preferred_core_id());
    if (preferred == routing.routes().end() || preferred->second.public_web_url().empty()) {
      return refuse("the preferred core needs a route with an address");
    }
  }
  // Browsers' routing may change many times a second: the line is for debugging only.
  VLOG(1) << "IntermeshConfigurationService::SetClientRouting revision " << routing.revision()
          << ", new users to core " << routing.preferred_core_id();
  audio_worker::MeshEntry entry;
  *entry.mutable_set_client_routing()->mutable_routing() = routing;
  // Every member refuses a revision below the one the state holds, as it
  // applies the entry: judged once this core applied it, so that a routing
  // the mesh did not take is not answered as taken.
  const std::uint64_t revision = routing.revision();
  // The worker and the revision are captured by value: the judgement can come after this method
  // has returned, when its locals are gone. The shared pointer also keeps the worker alive until
  // then.
  return MeshCommitReactor::Start(*raft_, entry, response, [raft = raft_, revision]() -> std::string {
    const std::uint64_t held = raft->MeshStateSnapshot()->client_routing().revision();
    // With revision 5 sent, a held 5 passes, while a held 7 is refused with the advice to send at
    // least 7: an equal revision is not below the held one, so the members take it.
    if (held <= revision) return {};
    return "the mesh holds client routing revision " + std::to_string(held) + ", newer than " +
           std::to_string(revision) + ", and keeps it; send a revision of at least " + std::to_string(held);
  });
}

// The first check that fails gives the answer. The group is judged by itself, then against the
// members, then against the mesh state, where a clash with another group is looked for before the
// commit and once more after this core applied it.
grpc::Status IntermeshConfigurationService::SetFailoverGroup(grpc::ServerContext* context,
                                                             const audio_worker::SetFailoverGroupRequest* request,
                                                             audio_worker::IntermeshActionResponse* response) {
  response->set_user_data(request->user_data());
  if (!raft_ || !raft_->IsRunning()) {
    Fail(response, "the intramesh is not running on this core");
    return grpc::Status::OK;
  }
  const audio_worker::FailoverGroup& group = request->group();
  const std::int32_t core = group.core_id();
  if (const std::string fault = MeshStateStore::FailoverGroupFault(group); !fault.empty()) {
    Fail(response, fault);
    return grpc::Status::OK;
  }
  // One copy of the members serves all the checks below, so they judge the same list even when a
  // core joins or leaves meanwhile.
  const auto members = raft_->GetMembers();
  const auto is_member = [&](std::int32_t id) {
    return std::any_of(members.begin(), members.end(), [&](const RaftMember& m) { return m.id == id; });
  };
  // The core id doubles as the primary's instance id, as it does in RemoveFailoverGroup, so
  // testing core tests the primary.
  if (!is_member(core) || !is_member(group.standby_instance_id())) {
    Fail(response, "both the primary and the standby must be members of the mesh");
    return grpc::Status::OK;
  }
  // A member record written before the adding core recorded the witness
  // setting says nothing of it, so the primary and the standby are also asked.
  const auto is_witness = [&](const RaftMember& member) {
    if (RecordedWitness(member)) return true;
    // The own setting was already read by RecordedWitness, so there is nobody further to ask.
    if (member.is_self) return false;
    // A member without an address cannot be asked and counts as no witness, and so does one whose
    // LookUp brings nothing. A group can thus be set while its standby is out of reach.
    if (!membership_ || member.grpc_endpoint.empty()) return false;
    const auto identity = membership_->LookUp(member.grpc_endpoint);
    // The id has to match too: if another core now answers at the recorded address, its witness
    // setting says nothing about this member.
    return identity && identity->raft_server_id == member.id && identity->witness;
  };
  // The id is compared first, so that is_witness, which may have to ask another core, runs only
  // for the primary and the standby.
  for (const RaftMember& member : members)
    if ((member.id == core || member.id == group.standby_instance_id()) && is_witness(member)) {
      Fail(response, "core " + std::to_string(member.id) + " is a witness: it votes, but runs no audio");
      return grpc::Status::OK;
    }
  // Raft commits by majority. Of two cores both are needed, so the loss of the primary would leave
  // the standby unable to commit anything; of three, the remaining two still are a majority.
  if (members.size() < 3) {
    Fail(response, "failover needs at least three cores in the mesh (a third core or a witness)");
    return grpc::Status::OK;
  }
  // 0 means that the group names no witness, which is allowed. A named one must be a third member;
  // whether it is set up as a witness is not asked.
  if (const std::int32_t witness = group.witness_instance_id(); witness != 0) {
    if (witness == core || witness == group.standby_instance_id()) {
      Fail(response, "the witness must be another core than the primary and the standby");
      return grpc::Status::OK;
    }
    if (!is_member(witness)) {
      Fail(response, "the witness must be a member of the mesh");
      return grpc::Status::OK;
    }
  }
  // A clash that already shows is refused here, before an entry that the members would ignore goes
  // into the log.
  if (const std::string clash = MeshStateStore::FailoverGroupClash(raft_->GetMeshState(), group); !clash.empty()) {
    Fail(response, clash);
    return grpc::Status::OK;
  }
  LOG(INFO) << "IntermeshConfigurationService::SetFailoverGroup core " << core << " from " << orvex::RpcPeerText(orvex::PeerOf(*context));
  audio_worker::MeshEntry entry;
  *entry.mutable_set_failover_group()->mutable_group() = group;
  // False means that the response is already filled, as a failure or as a success with a warning,
  // so nothing may be set after it. The other callers of CommitAndApply return at once for the
  // same reason.
  if (!CommitAndApply(*raft_, entry, "the group", response)) return grpc::Status::OK;
  // Another core's group committed between the look above and this commit
  // may hold one of these instances: every member then refuses this group
  // as it applies it, and so does the answer.
  if (const std::string clash = MeshStateStore::FailoverGroupClash(raft_->GetMeshState(), group); !clash.empty()) {
    Fail(response, clash);
    return grpc::Status::OK;
  }
  response->set_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  return grpc::Status::OK;
}

// Removes a group only while its primary serves the core. This is tested on the state before the
// commit, to refuse early, and on the one after it, since a hand-over may have been committed in
// between.
grpc::Status IntermeshConfigurationService::RemoveFailoverGroup(grpc::ServerContext* context,
                                                                const audio_worker::RemoveFailoverGroupRequest* request,
                                                                audio_worker::IntermeshActionResponse* response) {
  response->set_user_data(request->user_data());
  const std::int32_t core = request->core_id();
  const auto found = StateWithGroup(raft_, core, response);
  if (!found) return grpc::Status::OK;
  const audio_worker::MeshState& state = *found;
  // The primary's instance id is the core id. For core 1 served by its standby 4, the active
  // instance is 4, and the removal is refused until 1 serves again.
  if (MeshIdentity::ActiveInstance(state, core) != core) {
    Fail(response, "the standby serves core " + std::to_string(core) + " now; switch back to the primary first");
    return grpc::Status::OK;
  }
  LOG(INFO) << "IntermeshConfigurationService::RemoveFailoverGroup core " << core << " from " << orvex::RpcPeerText(orvex::PeerOf(*context));
  audio_worker::MeshEntry entry;
  entry.mutable_remove_failover_group()->set_core_id(core);
  if (!CommitAndApply(*raft_, entry, "the group's removal", response)) return grpc::Status::OK;
  // A hand-over committed first leaves the group where it is: the mesh
  // removes no group while its standby serves the core.
  const audio_worker::MeshState after = raft_->GetMeshState();
  // Both parts are needed: a group that is gone means the removal took effect, and a group that is
  // there with its primary active may have been set anew since.
  if (after.failover_groups().contains(core) && MeshIdentity::ActiveInstance(after, core) != core) {
    Fail(response, "the standby serves core " + std::to_string(core) + " now; switch back to the primary first");
    return grpc::Status::OK;
  }
  response->set_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  return grpc::Status::OK;
}

// Serves both the single answer and the watch. It appends groups and keeps the first
// virtual_ip_here it finds, so the message has to come without either; user_data is left to the
// caller.
void IntermeshConfigurationService::FillFailoverStatus(audio_worker::GetFailoverStatusResponse* response) const {
  const MeshIdentity::View view = MeshIdentity::Instance().Current();
  response->set_instance_id(raft_ ? raft_->ServerId() : 0);
  response->set_core_id(view.core_id);
  response->set_role(MeshIdentity::RoleName(view.role));
  // Without a worker the answer ends here, with instance 0, this core's identity and no groups.
  if (!raft_) return;
  // One copy for all groups, so that the active instance, epoch and readiness shown together
  // belong to the same moment.
  const audio_worker::MeshState state = raft_->GetMeshState();
  // By core id: a protobuf map's order differs from one copy of the state to
  // the next, and a watch that compares the bytes of its answers would write
  // the same groups again in another order every pass.
  const std::map<std::int32_t, audio_worker::FailoverGroup> groups(state.failover_groups().begin(),
                                                                   state.failover_groups().end());
  for (const auto& [core, group] : groups) {
    auto& status = *response->add_groups();
    *status.mutable_group() = group;
    const std::string& address = group.virtual_ip();
    // The first group, by core id, whose virtual address is on this machine gives the value, and
    // later ones do not replace it. The prefix length is cut off: a trailing /24 goes, and an
    // address without a slash stays whole, as substr then takes everything.
    if (response->virtual_ip_here().empty() && !address.empty() && orvex::AddressIsLocal(address))
      response->set_virtual_ip_here(address.substr(0, address.find('/')));
    const std::int32_t active = MeshIdentity::ActiveInstance(state, core);
    status.set_active_instance_id(active);
    // A core that has no record in the state leaves the epoch and the configuration revision at 0.
    if (const auto found = state.cores().find(core); found != state.cores().end()) {
      status.set_epoch(found->second.failover_epoch());
      status.set_configuration_revision(found->second.configuration_revision());
    }
    // The instance that does not serve the core now. With primary 1 and standby 4 it is 4 while 1
    // is active, and 1 after a hand-over to 4: the standby field then describes the primary, as
    // the one that could take over.
    const std::int32_t other =
        group.primary_instance_id() == active ? group.standby_instance_id() : group.primary_instance_id();
    if (const auto readiness = MeshIdentity::ReadinessOf(state, core, other)) {
      *status.mutable_standby() = *readiness;
    } else {
      // ready keeps its default, false, so an instance that has not reported is shown as not
      // ready, with the reason beside it.
      status.mutable_standby()->set_instance_id(other);
      status.mutable_standby()->set_reason("it hasn't reported yet");
    }
  }
}

grpc::Status IntermeshConfigurationService::GetFailoverStatus(grpc::ServerContext*,
                                                              const audio_worker::GetFailoverStatusRequest* request,
                                                              audio_worker::GetFailoverStatusResponse* response) {
  response->set_user_data(request->user_data());
  FillFailoverStatus(response);
  return grpc::Status::OK;
}

grpc::ServerWriteReactor<audio_worker::GetFailoverStatusResponse>* IntermeshConfigurationService::WatchFailoverStatus(
    grpc::CallbackServerContext*, const audio_worker::GetFailoverStatusRequest* request) {
  // The reactor goes to gRPC and the service keeps no pointer to it. Its callback holds this, so
  // the service must outlive every open watch.
  return new FailoverStatusStreamer(request->user_data(), [this](audio_worker::GetFailoverStatusResponse& message) {
    FillFailoverStatus(&message);
  });
}

// Moves a core to the standby or back to the primary: both directions take the same path. The
// target must belong to the group and have reported itself ready, and the answer is a success only
// when the applied state shows it serving.
grpc::Status IntermeshConfigurationService::SwitchActive(grpc::ServerContext* context,
                                                         const audio_worker::SwitchActiveRequest* request,
                                                         audio_worker::IntermeshActionResponse* response) {
  response->set_user_data(request->user_data());
  const std::int32_t core = request->core_id();
  const std::int32_t instance = request->instance_id();
  const auto found_state = StateWithGroup(raft_, core, response);
  if (!found_state) return grpc::Status::OK;
  const audio_worker::MeshState& state = *found_state;
  // Refers into the copy held by found_state, which lives to the end of the method. at() finds the
  // key because StateWithGroup returns no state without the group.
  const audio_worker::FailoverGroup& group = state.failover_groups().at(core);
  if (instance != group.primary_instance_id() && instance != group.standby_instance_id()) {
    Fail(response, "instance " + std::to_string(instance) + " isn't in core " + std::to_string(core) + "'s group");
    return grpc::Status::OK;
  }
  // Already serving: a success without an entry, so repeating the call does not raise the epoch.
  if (MeshIdentity::ActiveInstance(state, core) == instance) {
    response->set_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
    return grpc::Status::OK;
  }
  const auto readiness = MeshIdentity::ReadinessOf(state, core, instance);
  // A missing report refuses just like one that says not ready. The test for a missing one comes
  // first here and in the text below, because ready() and reason() can be read only from a report.
  if (!readiness || !readiness->ready()) {
    Fail(response, "instance " + std::to_string(instance) + " isn't ready to take over: " +
                       (!readiness ? std::string("it hasn't reported") : readiness->reason()));
    return grpc::Status::OK;
  }
  LOG(INFO) << "IntermeshConfigurationService::SwitchActive core " << core << " to instance " << instance << " from "
            << orvex::RpcPeerText(orvex::PeerOf(*context));
  const auto found = state.cores().find(core);
  audio_worker::MeshEntry entry;
  auto& activation = *entry.mutable_failover_activate();
  activation.set_core_id(core);
  activation.set_instance_id(instance);
  // One above the epoch in the state looked at: 7 when it holds 6, and 1 when the core has no
  // record. If another move takes 7 first, this entry comes too late and the checks after the
  // commit find that out.
  activation.set_epoch((found != state.cores().end() ? found->second.failover_epoch() : 0) + 1);
  activation.set_planned(true);
  if (!CommitAndApply(*raft_, entry, "the hand-over", response)) return grpc::Status::OK;
  // The mesh ignores a hand-over when the group went or changed first, or
  // another move of the core (a take-over by the leader) took the epoch it
  // was made at.
  const audio_worker::MeshState after = raft_->GetMeshState();
  // Looked up again in the new state: the group checked above belongs to the older copy and may
  // have been removed or replaced since.
  const auto kept = after.failover_groups().find(core);
  if (kept == after.failover_groups().end()) {
    Fail(response, "core " + std::to_string(core) + " has no failover group");
    return grpc::Status::OK;
  }
  // A group set anew for the core may name other instances, so belonging to it is tested again
  // before asking who serves.
  if (instance != kept->second.primary_instance_id() && instance != kept->second.standby_instance_id()) {
    Fail(response, "instance " + std::to_string(instance) + " isn't in core " + std::to_string(core) + "'s group");
    return grpc::Status::OK;
  }
  // Asks who serves now, not whether this entry made it so: another move that ended on the same
  // instance is a success as well. The refusal names the instance that did get the core.
  if (const std::int32_t active = MeshIdentity::ActiveInstance(after, core); active != instance) {
    Fail(response, "instance " + std::to_string(active) + " serves core " + std::to_string(core) +
                       " now: another move of the core was committed first");
    return grpc::Status::OK;
  }
  response->set_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  return grpc::Status::OK;
}

grpc::Status IntermeshConfigurationService::FetchMeshFile(grpc::ServerContext* context,
                                                          const audio_worker::FetchMeshFileRequest* request,
                                                          grpc::ServerWriter<audio_worker::FetchMeshFileResponse>* writer) {
  // The worker is lent as a plain pointer for the length of the call, with raft_ keeping it alive.
  // It may be null, and the callee learns of that only from the pointer; the same goes for the
  // calls below.
  return intermesh_peer_data::FetchMeshFile(raft_.get(), context, *request, writer);
}

grpc::Status IntermeshConfigurationService::ListMeshRecordings(grpc::ServerContext* context,
                                                               const audio_worker::ListMeshRecordingsRequest* request,
                                                               audio_worker::ListMeshRecordingsResponse* response) {
  // The RPC's status is the helper's own here, not a fixed OK with the refusal in the response.
  return intermesh_peer_data::ListMeshRecordings(raft_.get(), context, *request, response);
}

grpc::Status IntermeshConfigurationService::ListMeshTranscripts(grpc::ServerContext* context,
                                                                const audio_worker::ListMeshTranscriptsRequest* request,
                                                                audio_worker::ListMeshTranscriptsResponse* response) {
  return intermesh_peer_data::ListMeshTranscripts(raft_.get(), context, *request, response);
}

grpc::Status IntermeshConfigurationService::FetchMeshTranscripts(
    grpc::ServerContext* context, const audio_worker::FetchMeshTranscriptsRequest* request,
    audio_worker::FetchMeshTranscriptsResponse* response) {
  // Nothing of the response is set here, so everything a client finds in it, on success or
  // failure, was written by the helper.
  return intermesh_peer_data::FetchMeshTranscripts(raft_.get(), context, *request, response);
}

grpc::Status IntermeshConfigurationService::FetchSecurityBundle(grpc::ServerContext* context,
                                                                const audio_worker::FetchSecurityBundleRequest* request,
                                                                audio_worker::SecurityBundle* response) {
  return intermesh_peer_data::FetchSecurityBundle(raft_.get(), context, *request, response);
}
