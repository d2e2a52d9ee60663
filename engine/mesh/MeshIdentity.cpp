/*
 * Works out which core an engine instance serves and in which role, and keeps the answer for this
 * process. The static functions compute purely from the state they are handed. Update stores a
 * trimmed copy of the state and derives view_ from it; SetFenced and SetHeldBack derive it again
 * from that same copy, so a changed flag takes effect without a new state. The readers work from
 * view_ as it was at their last lock of mutex_.
 */
#include "mesh/MeshIdentity.h"

#include <utility>

#include "config/HostResolution.h"

// The object is never deleted, so threads still running at process exit can go on using it.
MeshIdentity& MeshIdentity::Instance() {
  static MeshIdentity* const identity = new MeshIdentity;
  return *identity;
}

std::int32_t MeshIdentity::ActiveInstance(const audio_worker::MeshState& state, std::int32_t core_id) {
  const auto found = state.cores().find(core_id);
  // An id of 0 means that no active instance is named, and falls back like a core missing from the
  // map.
  if (found != state.cores().end() && found->second.active_instance_id() != 0) return found->second.active_instance_id();
  return core_id;
}

std::optional<audio_worker::StandbyReadiness> MeshIdentity::ReadinessOf(const audio_worker::MeshState& state,
                                                                        std::int32_t core_id,
                                                                        std::int32_t instance_id) {
  const auto found = state.standby_readiness().find(instance_id);
  if (found == state.standby_readiness().end()) return std::nullopt;
  audio_worker::StandbyReadiness readiness = found->second;
  const auto core = state.cores().find(core_id);
  // A core the state doesn't list counts as epoch 0, which no report can be older than, so its
  // report comes back unchanged.
  const std::uint64_t epoch = core != state.cores().end() ? core->second.failover_epoch() : 0;
  // With the core at epoch 4, a report of epoch 3 is turned to not ready, while one of epoch 4
  // stands. The change is made to the copy, so the state keeps the report as it was sent.
  if (readiness.epoch() < epoch) {
    readiness.set_ready(false);
    readiness.set_reason(kReadinessOutdated);
  }
  return readiness;
}

std::optional<std::int32_t> MeshIdentity::WitnessedCore(const audio_worker::MeshState& state,
                                                        std::int32_t instance_id) {
  bool in_group = false;
  std::optional<std::int32_t> named;
  std::optional<std::int32_t> unwitnessed;
  std::optional<std::int32_t> lowest;
  // Map iteration has no fixed order, so one pass keeps the lowest core of each kind instead of
  // stopping at the first match.
  for (const auto& [core, group] : state.failover_groups()) {
    if (group.primary_instance_id() == instance_id || group.standby_instance_id() == instance_id) in_group = true;
    if (group.witness_instance_id() == instance_id && (!named || core < *named)) named = core;
    if (group.witness_instance_id() == 0 && (!unwitnessed || core < *unwitnessed)) unwitnessed = core;
    if (!lowest || core < *lowest) lowest = core;
  }
  // Being named as witness wins, even for an instance that is itself in a group. After the next
  // line unwitnessed is set, and so is lowest, which makes both safe to dereference.
  if (named) return named;
  if (in_group || !unwitnessed) return std::nullopt;
  // An outsider fills in for the lowest group alone. If core 3 names a witness and core 5 doesn't,
  // it witnesses nothing; if core 3 names none, it gets 3.
  if (*lowest < *unwitnessed) return std::nullopt;
  return unwitnessed;
}

// Take a group of core 1 with primary 1 and standby 2. While no active instance is named, instance
// 1 is active for core 1 and instance 2 is standby with core 0; once 2 is named, they swap. An
// instance in no group keeps its own id as core and stays kAlone, even when fenced is true.
MeshIdentity::View MeshIdentity::Derive(const audio_worker::MeshState& state, std::int32_t instance_id, bool fenced) {
  View view;
  view.instance_id = instance_id;
  view.core_id = instance_id;
  for (const auto& [core, group] : state.failover_groups()) {
    if (group.primary_instance_id() != instance_id && group.standby_instance_id() != instance_id) continue;
    view.group = group;
    if (ActiveInstance(state, core) == instance_id) {
      view.core_id = core;
      // The fence shows on the serving instance; a standby stays kStandby whatever the flag says.
      view.role = fenced ? Role::kFenced : Role::kActive;
    } else {
      view.core_id = 0;
      view.role = Role::kStandby;
    }
    break;
  }
  return view;
}

std::int32_t MeshIdentity::LogicalCoreOf(const View& view) {
  // A standby's core_id is 0, so the group has to name the core it stands by for.
  if (view.group) return view.group->core_id();
  return view.core_id != 0 ? view.core_id : view.instance_id;
}

bool MeshIdentity::ActsForVirtualIp(const audio_worker::MeshState& state, const std::string& address,
                                    const std::string& caller_uri) {
  // Without this check an empty address would match each group that has no virtual IP.
  if (address.empty() || caller_uri.empty()) return false;
  // A protobuf map has no order of its own: of the groups that name the
  // address, the lowest core decides.
  const audio_worker::FailoverGroup* first = nullptr;
  for (const auto& [core_id, group] : state.failover_groups()) {
    const std::string& text = group.virtual_ip();
    // Without a slash find gives npos, and substr then takes the whole text.
    if (text.substr(0, text.find('/')) != address) continue;
    if (first == nullptr || group.core_id() < first->core_id()) first = &group;
  }
  if (first != nullptr) {
    // The active instance is looked up on each call, so after a fail-over the new instance's URI
    // matches and the old one's no longer does.
    const auto uri = state.member_core_uris().find(ActiveInstance(state, first->core_id()));
    return uri != state.member_core_uris().end() && uri->second == caller_uri;
  }
  return false;
}

const char* MeshIdentity::RoleName(Role role) {
  switch (role) {
    case Role::kAlone:
      return "ALONE";
    case Role::kActive:
      return "ACTIVE";
    case Role::kStandby:
      return "STANDBY";
    case Role::kFenced:
      return "FENCED";
  }
  return "UNKNOWN";
}

void MeshIdentity::Update(const audio_worker::MeshState& state, std::int32_t instance_id) {
  // The cores are filled in one by one below, so without the Clear a core gone from the new state
  // would linger. The view comes last because DeriveLocked reads state_.
  std::lock_guard hold(mutex_);
  // A view is derived from the failover groups and each core's active
  // instance alone; the rest of the state (the panel's users and sessions
  // above all, which grow with the mesh) is not copied.
  state_.Clear();
  *state_.mutable_failover_groups() = state.failover_groups();
  for (const auto& [id, core] : state.cores())
    (*state_.mutable_cores())[id].set_active_instance_id(core.active_instance_id());
  view_ = DeriveLocked(instance_id);
}

// The caller must hold mutex_, which can't be locked twice by one thread.
MeshIdentity::View MeshIdentity::DeriveLocked(std::int32_t instance_id) const {
  View view = Derive(state_, instance_id, fenced_.load());
  // Holding back matters while the state names no group for this instance; once it does, the role
  // from Derive stands. The core id is left as it is.
  if (!view.group && held_back_.load()) view.role = Role::kFenced;
  return view;
}

void MeshIdentity::SetFenced(bool fenced) {
  // The flag is stored before the lock is taken, so whichever call derives last, this one or an
  // Update running alongside, sees the new value.
  fenced_.store(fenced);
  std::lock_guard hold(mutex_);
  view_ = DeriveLocked(view_.instance_id);
}

void MeshIdentity::SetHeldBack(bool held_back) {
  held_back_.store(held_back);
  std::lock_guard hold(mutex_);
  view_ = DeriveLocked(view_.instance_id);
}

MeshIdentity::View MeshIdentity::Current() const {
  std::lock_guard hold(mutex_);
  return view_;
}

std::int32_t MeshIdentity::CoreId() const {
  std::lock_guard hold(mutex_);
  return view_.core_id;
}

std::int32_t MeshIdentity::LogicalCoreId() const {
  std::lock_guard hold(mutex_);
  return LogicalCoreOf(view_);
}

std::optional<std::string> MeshIdentity::HeldVirtualIp() const {
  // Working on a copy keeps mutex_ free while the interfaces are probed.
  const View view = Current();
  if (view.role != Role::kActive || !view.group || view.group->virtual_ip().empty()) return std::nullopt;
  const std::string& text = view.group->virtual_ip();
  std::string address = text.substr(0, text.find('/'));
  if (!orvex::AddressIsLocal(address)) return std::nullopt;
  return address;
}

std::string MeshIdentity::AdvertisedAddress(const std::string& fallback) const {
  if (auto held = HeldVirtualIp()) return std::move(*held);
  return fallback;
}
