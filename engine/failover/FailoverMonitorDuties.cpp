// The changes of who serves a core: the Raft leader's hand-over of a silent
// active's core, the witness's duties, fencing and unfencing, the take-over
// by the instance the mesh has just named and the demotion of the one it
// moved away from.

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "failover/FailoverMonitor.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/MeshIdentity.h"
#include "failover/replication/RecordingReplication.h"
#include "events/SystemEventManager.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "system.pb.h"

namespace {

using Severity = SystemEventManager::Severity;
constexpr auto kIntermesh = SystemEventManager::Category::kIntermesh;
constexpr std::uint32_t kSilenceMargin = 2000;
constexpr auto kWaitPause = std::chrono::milliseconds(100);

template <typename Hook>
const Hook& Required(const Hook& hook, const char* what) {
  if (!hook) throw std::runtime_error(std::string("no hook ") + what);
  return hook;
}

}  // namespace

std::uint32_t FailoverMonitor::HoldOf(const audio_worker::FailoverGroup& group) {
  if (group.hold_ms() == 0) return 2000;
  return std::max(group.hold_ms(), MeshStateStore::kShortestHoldMs);
}

void FailoverMonitor::LeaderDuties(const audio_worker::MeshState& state, std::int32_t self) {
  const auto ages = raft_->PeerResponseAgesMs();
  const auto now = Now();
  // A member's silence counts at most from this engine's election: what it
  // heard before (or never) says nothing about the time since.
  const auto led_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - leader_since_.value_or(now)).count());
  const auto silence = [&](std::int32_t member) {
    const auto found = ages.find(member);
    return found != ages.end() ? std::min(found->second, led_ms) : led_ms;
  };
  for (const auto& [core, group] : state.failover_groups()) {
    const std::uint32_t hold = HoldOf(group);
    const std::int32_t active = MeshIdentity::ActiveInstance(state, core);
    const std::int32_t candidate =
        group.primary_instance_id() == active ? group.standby_instance_id() : group.primary_instance_id();
    if (active == self) continue;
    const std::uint64_t active_silence = silence(active);
    if (active_silence <= std::uint64_t{hold} + kSilenceMargin) continue;  // the largest hold does not wrap
    if (candidate != self) {
      const auto heard = ages.find(candidate);
      if (heard == ages.end() || heard->second > hold) continue;
    }
    const auto readiness = MeshIdentity::ReadinessOf(state, core, candidate);
    if (!readiness || !readiness->ready()) continue;
    if (const auto next = next_activation_.find(core); next != next_activation_.end() && now < next->second) continue;
    next_activation_[core] = now + std::chrono::milliseconds(hold);
    audio_worker::MeshEntry entry;
    auto& activation = *entry.mutable_failover_activate();
    activation.set_core_id(core);
    activation.set_instance_id(candidate);
    const auto found = state.cores().find(core);
    activation.set_epoch((found != state.cores().end() ? found->second.failover_epoch() : 0) + 1);
    LOG(WARNING) << "FailoverMonitor: core " << core << "'s instance " << active << " has been silent for "
                 << active_silence << " ms; handing the core to instance " << candidate;
    raft_->ProposeMeshEntry(entry);
  }
}

void FailoverMonitor::WitnessDuties(const audio_worker::MeshState& state, std::int32_t self) {
  const auto witnessed = MeshIdentity::WitnessedCore(state, self);
  if (witnessed && state.failover_groups().contains(*witnessed)) PublishIdentity(state, self);
  WitnessSecurity(state, self);
}

void FailoverMonitor::Fence(const audio_worker::FailoverGroup& group) {
  LOG(WARNING) << "FailoverMonitor: lost touch with the mesh majority; fencing core " << group.core_id();
  NoteServing(false);
  Required(hooks_.set_configuration_saving, "switches the configuration saving")(false);
  const bool torn_down = Required(hooks_.teardown_running, "tears the running configuration down")(false);
  fenced_ = true;
  MeshIdentity::Instance().SetFenced(true);
  WriteRoleFile(MeshIdentity::Role::kFenced, group.core_id());
  // A teardown that failed part-way (a recording that could not be closed on
  // a full disk) leaves some entities running: the alarm says so rather than
  // that this core stopped sending while its standby takes over.
  std::string detail = "This core lost touch with the mesh majority, so it stopped sending: its standby may take over";
  if (!torn_down) {
    LOG(ERROR) << "FailoverMonitor: core " << group.core_id()
               << "'s running configuration could not be torn down whole at the fence";
    detail = "This core lost touch with the mesh majority, but its running configuration could not be torn down "
             "whole: what still runs here may send beside its standby, which may take over";
  }
  SystemEventManager::Instance().Raise("redundancy/fenced", Severity::kAlarm, kIntermesh, "Fenced", detail);
}

void FailoverMonitor::Unfence(const audio_worker::FailoverGroup& group, bool still_active) {
  const std::int32_t core = group.core_id();
  fenced_ = false;
  MeshIdentity::Instance().SetFenced(false);
  SystemEventManager::Instance().Clear("redundancy/fenced");
  if (still_active) {
    LOG(WARNING) << "FailoverMonitor: back in touch and still core " << core << "'s active instance; starting again";
    WhileRestoring("the start again of core " + std::to_string(core), [&] {
      Required(hooks_.restore_configuration, "restores the stored configuration")();
      // The fence stopped the players and the members joined at run time: they
      // go on from the runtime this engine published before it, as after a
      // take-over (a restore alone would start the players from their start).
      if (hooks_.resume_runtime) {
        const auto state = raft_->GetMeshState();
        const auto found = state.cores().find(core);
        if (found != state.cores().end() && found->second.runtime().revision() != 0)
          hooks_.resume_runtime(found->second.runtime());
      }
      AdoptKeyStates(core);
      Required(hooks_.set_configuration_saving, "switches the configuration saving")(true);
    });
    return;
  }
  LOG(WARNING) << "FailoverMonitor: back in touch; core " << core << " moved to the other instance meanwhile";
  Required(hooks_.clear_stored_configuration, "clears the stored configuration")();
  Required(hooks_.set_configuration_saving, "switches the configuration saving")(true);
  serving_ = false;
  StageKeyStates(raft_->GetMeshState(), core, true);
  // Fenced while its virtual IP was missing, it is the standby now: the
  // alarm that an active waits for the address is no longer true.
  StopWatchingVirtualIp();
}

void FailoverMonitor::TakeOver(const audio_worker::FailoverGroup& group, const audio_worker::MeshState& state,
                               bool planned, std::int32_t previous) {
  const std::int32_t core = group.core_id();
  // From here until the core runs here, restored and resumed, a client that
  // waits for SERVING waits on.
  WhileRestoring("the take-over of core " + std::to_string(core), [&] {
    const auto deadline = Now() + std::chrono::milliseconds(HoldOf(group));
    WriteRoleFile(MeshIdentity::Role::kActive, core);
    const auto entry = state.cores().find(core);
    if (planned && previous != 0) {
      // The old active reports its readiness at the new epoch once it stepped down.
      const std::uint64_t epoch = entry != state.cores().end() ? entry->second.failover_epoch() : 0;
      while (Now() < deadline && !stopping_.load()) {
        const auto now_state = raft_->GetMeshState();
        const auto report = now_state.standby_readiness().find(previous);
        if (report != now_state.standby_readiness().end() && report->second.epoch() >= epoch) break;
        sleep_(kWaitPause);
      }
    }
    auto& events = SystemEventManager::Instance();
    if (const std::string& address = group.virtual_ip(); !address.empty()) {
      while (Now() < deadline && !stopping_.load() && !IsLocal(address)) sleep_(kWaitPause);
    }
    // A stop ends the waits: the engine's stop does not wait out the hold.
    // Nothing of the core has started; the next start takes it over.
    if (stopping_.load()) {
      LOG(INFO) << "FailoverMonitor: stopping; the take-over of core " << core << " is left to the next start";
      return;
    }
    if (const std::string& address = group.virtual_ip(); !address.empty()) {
      if (IsLocal(address)) {
        events.Clear("redundancy/vip");
      } else {
        events.Raise("redundancy/vip", Severity::kAlarm, kIntermesh, "The virtual IP didn't arrive",
                     address + " isn't on any interface; streams sending from it will fail (is keepalived running "
                               "beside this core?)");
      }
    }
    audio_worker::GetFullConfigurationResponse configuration;
    const bool copied = entry != state.cores().end() && configuration.ParseFromString(entry->second.configuration());
    if (!copied) {
      configuration.Clear();
      LOG(ERROR) << "FailoverMonitor: core " << core << " has no configuration in the mesh to take over";
    }
    LOG(WARNING) << "FailoverMonitor: taking over core " << core << (planned ? " (switch by hand)" : "");
    vip_watch_.Reset();
    vip_watched_ = group.virtual_ip();
    vip_not_before_ = {};
    if (hooks_.suspend_automation) hooks_.suspend_automation();
    Required(hooks_.set_configuration_saving, "switches the configuration saving")(false);
    LeaveStandby();
    Required(hooks_.teardown_running, "tears the running configuration down")(true);
    FinishRecordings(configuration);
    Required(hooks_.adopt_configuration, "adopts a configuration")(configuration);
    {
      // The configuration last given to this monitor is the one it had as the
      // standby, emptied; the revision of the adopted one reaches it only
      // after the configuration is saved again. Published meanwhile, the
      // empty one would be what the next take-over starts: until then this
      // engine publishes the copy it took over, which the mesh already holds.
      std::lock_guard hold(mutex_);
      configuration_bytes_ = copied ? entry->second.configuration() : std::string();
      configuration_unserialized_.reset();
    }
    Required(hooks_.restore_configuration, "restores the stored configuration")();
    TakeOverRuntime(group);
    AdoptKeyStates(core);
    staged_runtime_.reset();
    Required(hooks_.set_configuration_saving, "switches the configuration saving")(true);
    if (hooks_.resume_automation) hooks_.resume_automation();
    serving_ = true;
    security_checked_.reset();
    security_lag_.clear();
    events.Clear("redundancy/standby");
    events.Clear("redundancy/security");
    events.Note(Severity::kWarning, kIntermesh, planned ? "Switched to this core" : "Took over",
                "This core now runs core " + std::to_string(core) + "'s configuration");

  });
}

void FailoverMonitor::TakeOverRuntime(const audio_worker::FailoverGroup& group) {
  const std::int32_t core = group.core_id();
  const auto state = raft_->GetMeshState();
  const auto found = state.cores().find(core);
  if (found == state.cores().end() || found->second.runtime().revision() == 0) return;
  const audio_worker::CoreRuntime& runtime = found->second.runtime();
  const audio_worker::CoreRuntime taken = RuntimeToStage(runtime, group);
  if (hooks_.stage_runtime) hooks_.stage_runtime(taken);
  if (hooks_.resume_runtime) hooks_.resume_runtime(taken);
  const int dropped = runtime.events_size() - taken.events_size();
  if (dropped <= 0) return;
  LOG(WARNING) << "FailoverMonitor: core " << core << "'s failover group has no virtual IP; " << dropped
               << " scheduled event(s) not resumed";
  SystemEventManager::Instance().Note(
      Severity::kWarning, kIntermesh, "Scheduled events not resumed",
      "Core " + std::to_string(core) + "'s failover group has no virtual IP, so the other sites in its " +
          std::to_string(dropped) +
          " scheduled event(s) can't reach this instance. Scheduled events don't fail over without a virtual IP");
}

void FailoverMonitor::Demote(const audio_worker::FailoverGroup& group) {
  const std::int32_t core = group.core_id();
  LOG(WARNING) << "FailoverMonitor: the mesh moved core " << core << " to the other instance; this one is now the standby";
  NoteServing(false);
  if (hooks_.suspend_automation) hooks_.suspend_automation();
  const bool torn_down = Required(hooks_.teardown_running, "tears the running configuration down")(false);
  Required(hooks_.clear_stored_configuration, "clears the stored configuration")();
  if (hooks_.resume_automation) hooks_.resume_automation();
  serving_ = false;
  StageKeyStates(raft_->GetMeshState(), core, true);
  StopWatchingVirtualIp();
  std::string detail = "Core " + std::to_string(core) + " runs on the other instance; this one stopped and waits";
  if (!torn_down) {
    LOG(ERROR) << "FailoverMonitor: core " << core << "'s running configuration could not be torn down whole at the "
               << "demotion";
    detail = "Core " + std::to_string(core) +
             " runs on the other instance; this one could not stop everything it ran, and what still runs here may "
             "send beside it";
  }
  SystemEventManager::Instance().Note(Severity::kWarning, kIntermesh, "Now the standby", detail);
}

void FailoverMonitor::WhileRestoring(const std::string& what, const std::function<void()>& work) {
  if (hooks_.set_restoring) hooks_.set_restoring(true);
  try {
    work();
  } catch (...) {
    // The engine goes on with what was restored; the next tick may try again.
    if (hooks_.set_restoring) hooks_.set_restoring(false);
    LOG(ERROR) << "FailoverMonitor: " << what << " stopped before it was done; the health service answers SERVING "
                  "again, with what was restored";
    throw;
  }
  if (hooks_.set_restoring) hooks_.set_restoring(false);
}

void FailoverMonitor::FinishRecordings(const audio_worker::GetFullConfigurationResponse& configuration) {
  if (!hooks_.video_recordings_folder) return;
  const int kept = recording_replication::FinalizePartials(recording_replication::AudioRoots(configuration),
                                                           hooks_.video_recordings_folder());
  if (kept > 0)
    LOG(WARNING) << "FailoverMonitor: kept " << kept << " recording(s) the old active was writing, as far as they were copied";
}

void FailoverMonitor::AdoptKeyStates(std::int32_t core) {
  key_state_follower_.Reset();
  // What this engine proposed before it stood by says nothing of what the
  // mesh holds now: its first capture as the active goes out at once.
  key_state_publisher_.Reset();
  if (!hooks_.take_over_key_states) return;
  const auto state = raft_->GetMeshState();
  const auto found = state.cores().find(core);
  hooks_.take_over_key_states(found != state.cores().end() ? found->second.key_states()
                                                           : audio_worker::CoreKeyStates());
}

void FailoverMonitor::StageKeyStates(const audio_worker::MeshState& state, std::int32_t core, bool force) {
  if (!hooks_.stage_key_states) return;
  if (const auto states = key_state_follower_.Next(state, core, force)) hooks_.stage_key_states(*states);
}
