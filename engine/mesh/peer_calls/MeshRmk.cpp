/*
 * Spreads a remote mic kill over the mesh and runs one that another core sends. FanOut gives Call
 * to FanOutWith, which picks the targets, posts one job per core and waits for the answers,
 * merging them with AddCounts. On the far side Receive checks the caller, then the origin it
 * names, and only then runs the kill hook. FanOutWith and Receive each keep one copy of the hooks
 * throughout, while Call takes a fresh one, so a Reset during a fan-out reaches the calls not yet
 * begun.
 */
#include "mesh/peer_calls/MeshRmk.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <limits>
#include <set>
#include <string>

#include "mesh_state.pb.h"
#include "web_user.grpc.pb.h"
#include "logging/Log.h"
#include "logging/WiringReport.h"

namespace {

using audio_worker::DeliverPeerRmkRequest;
using audio_worker::RemoteMicKillResponse;

// Counts of several cores' answers add up without wrapping.
std::uint32_t SaturatingSum(std::uint32_t a, std::uint32_t b) {
  // Compares against the room left above a, since a + b itself could wrap. With a = 4294967290 the
  // room is 5, so b = 10 gives the maximum and b = 5 gives the exact sum.
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// A core id as the answers write it: a positive decimal number without sign
// or leading zeros that fits 32 bits.
bool IsCoreId(const std::string& text) {
  // The largest 32-bit id, 2147483647, has ten digits. The length limit also keeps std::stoll
  // below from throwing on a long string, and the test for a leading zero refuses "0" itself.
  if (text.empty() || text.size() > 10 || text.front() == '0') return false;
  // std::isdigit is undefined for negative values, hence the unsigned char parameter.
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) return false;
  return std::stoll(text) <= std::numeric_limits<std::int32_t>::max();
}

// The cores the mesh knows, by their records or their members' names.
std::size_t MeshCoreCount(const audio_worker::MeshState& state) {
  // A set, because a core usually stands in both maps and must count once.
  std::set<std::int32_t> cores;
  for (const auto& [core, record] : state.cores()) cores.insert(core);
  for (const auto& [core, uri] : state.member_core_uris()) cores.insert(core);
  return cores.size();
}

}  // namespace

MeshRmk& MeshRmk::Instance() {
  static MeshRmk relay;
  return relay;
}

void MeshRmk::Configure(Hooks hooks) {
  std::lock_guard hold(mutex_);
  hooks_ = std::move(hooks);
}

void MeshRmk::Reset() {
  std::lock_guard hold(mutex_);
  hooks_ = {};
}

MeshRmk::Hooks MeshRmk::HooksCopy() const {
  std::lock_guard hold(mutex_);
  return hooks_;
}

bool MeshRmk::EveryCore(audio_worker::RmkScopeKind scope) {
  return scope == audio_worker::RMK_SCOPE_KIND_ALL || scope == audio_worker::RMK_SCOPE_KIND_USER;
}

std::vector<std::int32_t> MeshRmk::TargetCores(std::int32_t self, const audio_worker::MeshState& state,
                                               const DeliverPeerRmkRequest& request) {
  if (request.scope() == audio_worker::RMK_SCOPE_KIND_UNKNOWN) return {};
  const std::set<std::string> wanted(request.line_uuids().begin(), request.line_uuids().end());
  const bool every = EveryCore(request.scope());
  // A scope limited to party lines concerns nobody when it names none.
  if (!every && wanted.empty()) return {};
  return mesh_peer_call::TargetCores(self, state, request.by_core_id(), every, wanted);
}

void MeshRmk::AddCounts(RemoteMicKillResponse& into, const RemoteMicKillResponse& answer) {
  const auto unnamed = [](const RemoteMicKillResponse& response) {
    const auto named = static_cast<std::uint32_t>(response.killed_user_ids_size());
    return response.killed_users() > named ? response.killed_users() - named : 0u;
  };
  // Taken before the loop adds ids to into, which would shrink the unnamed rest of into. Example:
  // into has 3 users with ids a and b, answer has 2 with ids b and c. The rests are 1 and 0, the
  // ids become a, b, c, and the total is 3 + 1 = 4.
  const std::uint32_t counted_only = SaturatingSum(unnamed(into), unnamed(answer));
  std::set<std::string> ids(into.killed_user_ids().begin(), into.killed_user_ids().end());
  for (const std::string& id : answer.killed_user_ids())
    if (!id.empty() && ids.insert(id).second) into.add_killed_user_ids(id);
  into.set_killed_users(SaturatingSum(static_cast<std::uint32_t>(ids.size()), counted_only));
  into.set_killed_keys(SaturatingSum(into.killed_keys(), answer.killed_keys()));
}

std::string MeshRmk::Refusal(const audio_worker::MeshState& state, const orvex::AuthPrincipal& caller,
                             bool mutual_tls) {
  return mesh_peer_call::Refusal(state, caller, mutual_tls, "a remote mic kill");
}

MeshRmk::Outcome MeshRmk::Receive(const orvex::AuthPrincipal& caller, const DeliverPeerRmkRequest& request) {
  const Hooks hooks = HooksCopy();
  const audio_worker::MeshState state = hooks.mesh_state ? hooks.mesh_state() : audio_worker::MeshState();
  Outcome outcome;
  std::string refusal = Refusal(state, caller, hooks.mutual_tls && hooks.mutual_tls());
  if (refusal.empty()) refusal = mesh_peer_call::OriginRefusal(state, caller, request.by_core_id());
  if (!refusal.empty()) {
    outcome.refusal = std::move(refusal);
    return outcome;
  }
  // An unknown scope or a missing kill hook gives an empty response without a refusal, so the
  // caller sees a core that answered with no kills.
  if (request.scope() != audio_worker::RMK_SCOPE_KIND_UNKNOWN && hooks.kill) outcome.response = hooks.kill(request);
  return outcome;
}

std::optional<RemoteMicKillResponse> MeshRmk::Call(std::int32_t core, const DeliverPeerRmkRequest& request) {
  RemoteMicKillResponse response;
  // The temporary copy of the hooks lives until this whole statement ends, so the reference to its
  // channel factory holds for the length of the call.
  const bool answered = mesh_peer_call::Call(
      HooksCopy().channel, core, "MeshRmk", "remote mic kill " + request.request_id(),
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context) {
        return audio_worker::WebUserService::NewStub(channel)->DeliverPeerRmk(&context, request, &response);
      });
  if (!answered) return std::nullopt;
  return response;
}

RemoteMicKillResponse MeshRmk::FanOut(const DeliverPeerRmkRequest& request) {
  return FanOutWith(request, [this](std::int32_t core, const DeliverPeerRmkRequest& sent) { return Call(core, sent); });
}

RemoteMicKillResponse MeshRmk::FanOutWith(const DeliverPeerRmkRequest& request, const CallFunction& call) {
  RemoteMicKillResponse merged;
  const Hooks hooks = HooksCopy();
  if (!hooks.running || !hooks.running() || !hooks.mesh_state || !hooks.core_id) return merged;
  const std::int32_t self = hooks.core_id();
  // With core id 0 there is no self to leave out of the targets, so nothing is sent and the empty
  // total goes back.
  if (self == 0) return merged;
  const audio_worker::MeshState state = hooks.mesh_state();
  const auto targets = TargetCores(self, state, request);
  using Answer = std::optional<RemoteMicKillResponse>;
  std::vector<std::future<Answer>> tasks;
  tasks.reserve(targets.size());
  for (const std::int32_t core : targets) {
    // Shared, so that either the job or the branch for a full queue can fulfil the promise.
    auto answer = std::make_shared<std::promise<Answer>>();
    tasks.push_back(answer->get_future());
    // call and request are captured by reference. They outlive the job's use of them because the
    // loop below takes each future's answer before this method returns; a return before that loop
    // would leave running jobs with dangling references.
    const bool taken = calls_.Post(core, [&call, core, &request, answer] {
      Answer got;
      // A std::exception leaves got empty, so the core is reported as unreachable and the waiting
      // get still receives a value.
      try {
        if (call) got = call(core, request);
      } catch (const std::exception& error) {
        LOG(ERROR) << "MeshRmk: remote mic kill " << request.request_id() << " to core " << core
                   << " failed: " << error.what();
      }
      answer->set_value(std::move(got));
    });
    if (!taken) {
      LOG(INFO) << "MeshRmk: core " << core << " already holds " << calls_.Held(core)
                << " calls; remote mic kill " << request.request_id() << " isn't sent to it";
      // The job will never run, so the promise is fulfilled here; otherwise get below would wait
      // on a value nobody sets.
      answer->set_value(std::nullopt);
    }
  }
  // Each core is named once. What the peers pass on is held to core ids,
  // at most as many as the mesh has cores, so one answer cannot swell the
  // panel's reply; the cores this call could not reach are always named.
  std::set<std::string> named;
  const std::size_t most_passed_on = MeshCoreCount(state);
  std::size_t passed_on = 0;
  // Read in target order and not in order of arrival, so the merged lists don't depend on which
  // peer is quickest.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto answer = tasks[i].get();
    if (!answer) {
      if (named.insert(std::to_string(targets[i])).second) merged.add_unreachable_cores(std::to_string(targets[i]));
      continue;
    }
    AddCounts(merged, *answer);
    for (const auto& core : answer->unreachable_cores()) {
      // The insert comes last on purpose: a name dropped by the limit or by IsCoreId must not
      // enter named, or a target of that name that fails later would go unreported. "07" fails
      // IsCoreId, and a second "7" fails the insert.
      if (passed_on >= most_passed_on || !IsCoreId(core) || !named.insert(core).second) continue;
      merged.add_unreachable_cores(core);
      ++passed_on;
    }
  }
  return merged;
}

std::vector<std::string> MeshRmk::Hooks::Unset() const {
  // Each row pairs a hook's name with whether it holds a callable; a hook added to the struct
  // needs a row here to be reported.
  return orvex::WiringReport::Unset({{"core_id", bool(core_id)},
                                     {"running", bool(running)},
                                     {"mesh_state", bool(mesh_state)},
                                     {"channel", bool(channel)},
                                     {"mutual_tls", bool(mutual_tls)},
                                     {"kill", bool(kill)}});
}
