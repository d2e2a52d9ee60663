#include "mesh/peer_calls/MeshRmk.h"

#include <grpcpp/grpcpp.h>

#include <future>
#include <set>

#include "mesh_state.pb.h"
#include "web_user.grpc.pb.h"
#include "logging/Log.h"
#include "logging/WiringReport.h"

namespace {

using audio_worker::DeliverPeerRmkRequest;
using audio_worker::RemoteMicKillResponse;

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
  if (!every && wanted.empty()) return {};
  return mesh_peer_call::TargetCores(self, state, request.by_core_id(), every, wanted);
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
  if (request.scope() != audio_worker::RMK_SCOPE_KIND_UNKNOWN && hooks.kill) outcome.response = hooks.kill(request);
  return outcome;
}

std::optional<RemoteMicKillResponse> MeshRmk::Call(std::int32_t core, const DeliverPeerRmkRequest& request) {
  RemoteMicKillResponse response;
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
  if (self == 0) return merged;
  const auto targets = TargetCores(self, hooks.mesh_state(), request);
  using Answer = std::optional<RemoteMicKillResponse>;
  std::vector<std::future<Answer>> tasks;
  tasks.reserve(targets.size());
  for (const std::int32_t core : targets) {
    auto answer = std::make_shared<std::promise<Answer>>();
    tasks.push_back(answer->get_future());
    const bool taken = calls_.Post(core, [&call, core, &request, answer] {
      Answer got;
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
      answer->set_value(std::nullopt);
    }
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto answer = tasks[i].get();
    if (!answer) {
      merged.add_unreachable_cores(std::to_string(targets[i]));
      continue;
    }
    merged.set_killed_users(merged.killed_users() + answer->killed_users());
    merged.set_killed_keys(merged.killed_keys() + answer->killed_keys());
    for (const auto& core : answer->unreachable_cores()) merged.add_unreachable_cores(core);
  }
  return merged;
}

std::vector<std::string> MeshRmk::Hooks::Unset() const {
  return orvex::WiringReport::Unset({{"core_id", bool(core_id)},
                                     {"running", bool(running)},
                                     {"mesh_state", bool(mesh_state)},
                                     {"channel", bool(channel)},
                                     {"mutual_tls", bool(mutual_tls)},
                                     {"kill", bool(kill)}});
}
