// The monitor's thread and tick, the role files, the serving signal, the
// virtual IP watch and the configuration copy it publishes; the address test
// is in FailoverMonitor.cpp, the changes of who serves in
// FailoverMonitorDuties.cpp, the readiness in FailoverReadiness.cpp, the
// standby's copies in FailoverMonitorReplication.cpp.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <charconv>
#include <exception>
#include <system_error>
#include <fstream>

#include "failover/FailoverMonitor.h"
#include "mesh/MeshIdentity.h"
#include "mesh/raft/RaftMember.h"
#include "mesh/raft/RaftWorker.h"
#include "events/SystemEventManager.h"
#include "mesh/raft/WriteFileAtomically.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "system.pb.h"

namespace {

constexpr auto kTickPause = std::chrono::milliseconds(200);
constexpr auto kIdentityRetry = std::chrono::seconds(5);
constexpr auto kConfigurationPause = std::chrono::seconds(1);
constexpr auto kServingAfter = std::chrono::seconds(2);
constexpr auto kVirtualIpPause = std::chrono::seconds(1);

// The monitor's view of the engine's Raft node.
class RaftNode final : public FailoverMonitor::Node {
 public:
  explicit RaftNode(std::shared_ptr<RaftWorker> raft) : raft_(std::move(raft)) {}
  bool IsRunning() const override { return raft_ && raft_->IsRunning(); }
  std::int32_t ServerId() const override { return raft_->ServerId(); }
  bool IsLeader() const override { return raft_->IsLeader(); }
  audio_worker::MeshState GetMeshState() const override { return raft_->GetMeshState(); }
  std::shared_ptr<const audio_worker::MeshState> SharedMeshState() const override { return raft_->MeshStateSnapshot(); }
  bool ProposeMeshEntry(const audio_worker::MeshEntry& entry) override { return raft_->ProposeMeshEntry(entry); }
  bool HasQuorumContact(std::uint64_t max_age_ms) const override { return raft_->HasQuorumContact(max_age_ms); }
  std::map<std::int32_t, std::uint64_t> PeerResponseAgesMs() const override { return raft_->PeerResponseAgesMs(); }
  bool AppliedLeaderCommit() const override { return raft_->AppliedLeaderCommit(); }
  std::vector<RaftMember> GetMembers() const override { return raft_->GetMembers(); }

 private:
  const std::shared_ptr<RaftWorker> raft_;
};

// Writes the text over the file through a temporary sibling; on failure
// `error` says which step failed and why.
bool WriteRoleText(const std::filesystem::path& path, const std::string& text, std::string& error) {
  return raft_store::WriteFileAtomically(path.string(), text.data(), text.size(), 0, &error);
}

// Raised while a write in the role files' folder fails.
constexpr char kRoleFilesCondition[] = "redundancy/role_files";
// Raised while the mesh names this engine, which can serve no core, a core's active.
constexpr char kUnservedCondition[] = "redundancy/unserved";

}  // namespace

std::shared_ptr<const audio_worker::MeshState> FailoverMonitor::Node::SharedMeshState() const {
  return std::make_shared<const audio_worker::MeshState>(GetMeshState());
}

FailoverMonitor::FailoverMonitor(std::shared_ptr<RaftWorker> raft, Hooks hooks, Clock clock)
    : FailoverMonitor(raft ? std::make_shared<RaftNode>(std::move(raft)) : nullptr, std::move(hooks),
                      std::move(clock), {}) {}

FailoverMonitor::FailoverMonitor(std::shared_ptr<Node> node, Hooks hooks, Clock clock, Sleep sleep)
    : raft_(std::move(node)),
      hooks_(std::move(hooks)),
      clock_(std::move(clock)),
      sleep_(sleep ? std::move(sleep) : Sleep([](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); })) {}

FailoverMonitor::~FailoverMonitor() { Stop(); }

std::chrono::steady_clock::time_point FailoverMonitor::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void FailoverMonitor::Start(bool serving) {
  std::string refused;
  {
    std::lock_guard stopping(stop_mutex_);
    std::lock_guard hold(mutex_);
    if (running_ || thread_.joinable()) return;
    running_ = true;
    stopping_.store(false);
    // Written before the thread starts, read by it alone afterwards.
    serving_ = serving;
    refused = LaunchLocked();
  }
  // Outside the lock: the hooks that stop the core may hand the monitor a configuration.
  if (!refused.empty()) Unwatched(refused, false);
}

std::string FailoverMonitor::LaunchLocked() {
  try {
    thread_ = std::thread([this] { Run(); });
    return {};
  } catch (const std::system_error& error) {
    running_ = false;
    return error.what();
  }
}

void FailoverMonitor::Unwatched(const std::string& refusal, bool held_back) {
  // Nothing else would see the mesh give this engine's core to its standby,
  // nor fence it when cut off from the majority: an active serving on would
  // be a second one, a standby would never take over what the mesh hands it.
  // So it serves nothing, as a fenced engine, and says it can't be ready.
  std::string detail =
      "The host refused this core's failover monitor a thread (" + refusal +
      "), so nothing watches the mesh for it: it serves nothing, so that its core is never served twice, and can't "
      "stand by for one. Restart it where the host allows it more tasks";
  LOG(ERROR) << "FailoverMonitor: " << detail;
  const MeshIdentity::View identity = MeshIdentity::Instance().Current();
  const std::optional<std::int32_t> marked =
      hooks_.role_file_folder.empty() ? std::nullopt : MarkedGroupCore(hooks_.role_file_folder);
  const std::int32_t core = identity.group ? identity.group->core_id() : marked.value_or(0);
  const bool standby = identity.role == MeshIdentity::Role::kStandby;
  if (!held_back) {
    NoteServing(false);
    if (serving_) {
      // Saving goes off first: the stored configuration is kept for the next start.
      if (hooks_.set_configuration_saving) hooks_.set_configuration_saving(false);
      if (hooks_.teardown_running && !hooks_.teardown_running(false)) {
        detail += ". Its running configuration could not be torn down whole: what still runs is unwatched";
        LOG(ERROR) << "FailoverMonitor: the running configuration could not be torn down whole";
      }
    }
    fenced_ = true;
    if (!standby) {
      // Shown fenced in its group or by itself (as a member held back is).
      MeshIdentity::Instance().SetFenced(true);
      MeshIdentity::Instance().SetHeldBack(true);
    }
    WriteRoleFile(standby ? MeshIdentity::Role::kStandby : MeshIdentity::Role::kFenced, core);
  }
  // A standby serves nothing anyway; what it can't do is stand by.
  if (standby) {
    SystemEventManager::Instance().Raise("redundancy/standby", SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kIntermesh, "Standby not ready", detail);
  } else {
    SystemEventManager::Instance().Raise("redundancy/fenced", SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kIntermesh, "Fenced", detail);
  }
  // Its last verdict in the mesh may say ready: the leader would hand it a
  // core it never takes.
  if (standby && raft_ && raft_->IsRunning()) {
    audio_worker::MeshEntry entry;
    auto& readiness = *entry.mutable_report_standby()->mutable_readiness();
    readiness.set_instance_id(raft_->ServerId());
    readiness.set_ready(false);
    readiness.set_reason("its failover monitor can't run: the host refused it a thread");
    if (identity.group) {
      const auto state = raft_->GetMeshState();
      const auto found = state.cores().find(identity.group->core_id());
      if (found != state.cores().end()) {
        readiness.set_configuration_revision(found->second.configuration_revision());
        readiness.set_epoch(found->second.failover_epoch());
      }
    }
    raft_->ProposeMeshEntry(entry);
  }
}

void FailoverMonitor::StartHeldBack(const HoldBack& hold) {
  std::string refused;
  StartHeldBackLocked(hold, refused);
  if (!refused.empty()) Unwatched(refused, true);
}

void FailoverMonitor::StartHeldBackLocked(const HoldBack& hold, std::string& refused) {
  std::lock_guard stopping(stop_mutex_);
  std::lock_guard hold_running(mutex_);
  if (running_ || thread_.joinable()) return;
  stopping_.store(false);
  // As fenced: nothing of the core runs, nothing is saved over its stored
  // configuration, the VRRP daemon is told to give the address up.
  serving_ = true;
  fenced_ = true;
  held_back_ = true;
  MeshIdentity::Instance().SetHeldBack(true);
  NoteServing(false);
  WriteRoleFile(MeshIdentity::Role::kFenced, hold.core);
  const std::string core = hold.core != 0 ? "core " + std::to_string(hold.core) + "'s" : "a";
  const std::string detail = "This core was an instance of " + core + " failover group, but " + hold.why +
                             ", so it started nothing of the core: its standby may serve it. It starts as the mesh "
                             "says once its mesh node runs and has heard the mesh's leader";
  LOG(ERROR) << "FailoverMonitor: " << detail;
  SystemEventManager::Instance().Raise("redundancy/fenced", SystemEventManager::Severity::kAlarm,
                                       SystemEventManager::Category::kIntermesh, "Fenced", detail);
  running_ = true;
  refused = LaunchLocked();
}

std::optional<std::int32_t> FailoverMonitor::MarkedGroupCore(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kGroupMarkFile;
  std::error_code error;
  if (!std::filesystem::exists(path, error) && !error) return std::nullopt;
  // A marker that is there but cannot be read still says a group: core 0.
  // Only a short regular file is read (a folder in its place would throw).
  if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) > 16 || error) return 0;
  std::ifstream in(path, std::ios::binary);
  char bytes[17] = {};
  in.read(bytes, 16);
  std::string text(bytes, static_cast<std::size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::int32_t core = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), core);
  if (problem != std::errc() || end != text.data() + text.size() || core < 1) return 0;
  return core;
}

void FailoverMonitor::Stop() {
  bool on_monitor_thread = false;
  stopping_.store(true);
  {
    std::lock_guard hold(mutex_);
    running_ = false;
    on_monitor_thread = std::this_thread::get_id() == run_thread_;
  }
  if (on_monitor_thread) {
    // Called by a hook on the monitor's own thread, which ends after this
    // tick: the next Stop (the destructor's at the latest) joins it. The
    // copies' workers are the monitor thread's to start, so it may stop them.
    StopCopies();
    return;
  }
  wake_.notify_all();
  // One Stop at a time joins: two at once joined one thread twice. A Stop on
  // the monitor's thread never waits here, so this never waits for itself.
  std::lock_guard stopping(stop_mutex_);
  if (thread_.joinable()) thread_.join();
  StopCopies();
}

void FailoverMonitor::StopCopies() {
  recordings_.Stop();
  transcripts_.Stop();
  security_.Stop();
  files_.Stop();
}

void FailoverMonitor::Run() {
  std::unique_lock hold(mutex_);
  run_thread_ = std::this_thread::get_id();
  while (running_) {
    // The pause counts from the end of the previous tick.
    const auto until = std::chrono::steady_clock::now() + kTickPause;
    if (wake_.wait_until(hold, until, [this] { return !running_; })) break;
    hold.unlock();
    try {
      Tick();
    } catch (const std::exception& error) {
      LOG(ERROR) << "FailoverMonitor: " << error.what();
    }
    hold.lock();
  }
  run_thread_ = {};
}

bool FailoverMonitor::IsLocal(const std::string& address) const {
  return hooks_.address_is_local ? hooks_.address_is_local(address) : AddressIsLocal(address);
}

void FailoverMonitor::Tick() {
  if (!raft_ || !raft_->IsRunning()) {
    // Without its mesh node this engine makes no verdict on taking its core
    // over, and the mesh that hands cores over hears none: the last one,
    // whose obstacle may be gone meanwhile, is no longer shown.
    SystemEventManager::Instance().Clear("redundancy/standby");
    // Nor is its check of the security settings it would take over: the
    // alarm that they can't be copied, and the lag, go with the node, and
    // the check runs anew once the node is back.
    ForgetSecurityCheck();
    // An active whose node stopped is as far out of the mesh's touch as one
    // cut off from its majority, and the mesh hands its core to the standby
    // the same way: it stops sending once the same window has passed.
    if (served_core_ != 0 && serving_ && !fenced_) {
      const auto now = Now();
      if (!quorum_lost_) {
        quorum_lost_ = true;
        quorum_lost_since_ = now;
      }
      if (now - quorum_lost_since_ >= std::chrono::milliseconds(served_window_ms_)) {
        audio_worker::FailoverGroup served;
        served.set_core_id(served_core_);
        Fence(served);
      }
    }
    return;
  }
  if (held_back_) {
    // Held back at the start, this engine waits for the mesh state as the
    // mesh committed it (what it saved may predate a take-over or the
    // group's removal), which then says whether it serves its core, stands
    // by or is a core by itself.
    if (!raft_->AppliedLeaderCommit()) return;
    held_back_ = false;
    MeshIdentity::Instance().SetHeldBack(false);
  }
  const std::int32_t self = raft_->ServerId();
  // Asked before the state is read, so that the state holds what was committed then.
  const bool caught_up = raft_->AppliedLeaderCommit();
  const std::shared_ptr<const audio_worker::MeshState> shared = raft_->SharedMeshState();
  const audio_worker::MeshState& state = *shared;
  const MeshIdentity::View view = MeshIdentity::Derive(state, self, fenced_);
  PublishIdentity(state, self);
  const auto now = Now();
  if (raft_->IsLeader()) {
    if (!leader_since_) leader_since_ = now;
  } else {
    leader_since_.reset();
  }
  if (!view.group) {
    served_core_ = 0;
    quorum_lost_ = false;
    // A standby whose group no longer names it holds its active's scheduled
    // events unrun (they replaced its own when it staged them): serving by
    // itself, it would run them beside the active. They go before it serves.
    if (in_group_ && !serving_ && staged_runtime_ && hooks_.stage_runtime) {
      LOG(WARNING) << "FailoverMonitor: core " << staged_runtime_->core
                   << "'s failover group no longer names this engine; the scheduled events it held for the core go";
      hooks_.stage_runtime(audio_worker::CoreRuntime());
    }
    LeaveStandby();
    if (in_group_) {
      // Out of its group, this engine is neither a standby that could be
      // unready nor an active that waits for the group's virtual IP.
      in_group_ = false;
      SystemEventManager::Instance().Clear("redundancy/standby");
      SystemEventManager::Instance().Clear(kUnservedCondition);
      StopWatchingVirtualIp();
    }
    if (fenced_) {
      // The group went away while this engine was fenced: it is a core by itself again.
      fenced_ = false;
      MeshIdentity::Instance().SetFenced(false);
      SystemEventManager::Instance().Clear("redundancy/fenced");
      WhileRestoring("the start again alone", [this] {
        if (!hooks_.restore_configuration) throw std::runtime_error("no hook restores the stored configuration");
        hooks_.restore_configuration();
        if (!hooks_.set_configuration_saving) throw std::runtime_error("no hook switches the configuration saving");
        hooks_.set_configuration_saving(true);
      });
    }
    serving_ = true;
    quorum_contact_ = false;
    if (last_serving_signal_ != true) NoteServing(true);
    MeshIdentity::Instance().Update(state, self);
    WriteRoleFile(MeshIdentity::Role::kAlone, 0);
    WitnessDuties(state, self);
    if (raft_->IsLeader()) LeaderDuties(state, self);
    return;
  }
  in_group_ = true;
  const audio_worker::FailoverGroup& group = *view.group;
  const std::int32_t core = group.core_id();
  const std::uint32_t hold = HoldOf(group);
  const std::uint32_t window = hold / 2;
  const std::int32_t active = MeshIdentity::ActiveInstance(state, core);
  if (!hooks_.serves_no_core.empty()) {
    // Nothing of a core runs here to stop, fence or start.
    served_core_ = 0;
    ServeNoCore(state, group, active == self);
    // In a group, it witnesses no other core: the check of the core it
    // witnessed before goes, with its alarm.
    WitnessSecurity(state, self);
    MeshIdentity::Instance().Update(state, self);
    if (raft_->IsLeader()) LeaderDuties(state, self);
    return;
  }
  served_core_ = active == self ? core : 0;
  served_window_ms_ = window;
  if (active != self) {
    if (fenced_) Unfence(group, false);
    if (serving_) Demote(group);
  } else {
    if (raft_->HasQuorumContact(window)) {
      quorum_lost_ = false;
    } else if (!quorum_lost_) {
      quorum_lost_ = true;
      quorum_lost_since_ = now;
    }
    if (fenced_) {
      // Back in touch, this engine starts again as the active only once the
      // state it reads holds what the mesh committed meanwhile: a core that
      // moved is seen as moved first.
      if (!quorum_lost_ && caught_up) Unfence(group, true);
    } else if (quorum_lost_ && serving_ && now - quorum_lost_since_ >= std::chrono::milliseconds(window)) {
      Fence(group);
    }
    if (!serving_ && !fenced_) {
      const auto found = state.cores().find(core);
      const bool planned = found != state.cores().end() && found->second.activation_planned();
      const std::int32_t previous = found != state.cores().end() ? found->second.previous_instance_id() : 0;
      TakeOver(group, state, planned, previous);
    }
  }
  MeshIdentity::Instance().Update(state, self);
  WriteRoleFile(MeshIdentity::Derive(state, self, fenced_).role, core);
  if (raft_->HasQuorumContact(window)) {
    if (!quorum_contact_) {
      quorum_contact_ = true;
      quorum_contact_since_ = Now();
    }
  } else {
    quorum_contact_ = false;
  }
  if (active != self || !serving_ || fenced_) {
    NoteServing(false);
  } else if (quorum_contact_ && Now() - quorum_contact_since_ >= kServingAfter) {
    NoteServing(true);
  }
  if (active != self) {
    if (hooks_.stage_key_states) StageKeyStates(state, core, false);
    StandbyDuties(state, group);
    ReportReadiness(state, group, self);
  } else if (serving_ && !fenced_) {
    // What was staged as standby is forgotten, and so is what it checked as
    // a witness: an engine serving alone that its core's new group names the
    // active serves on without a take-over, which would have cleared it.
    LeaveStandby();
    ForgetSecurityCheck();
    PublishConfiguration(state, core, self);
    PublishSecurity(state, core, self);
    PublishRuntime(state, core, self);
    PublishKeyStates(state, core, self);
    WatchVirtualIp(group);
  }
  if (raft_->IsLeader()) LeaderDuties(state, self);
}

void FailoverMonitor::ServeNoCore(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group,
                                  bool named_active) {
  // Its group was set while it could serve, or it was started so since: as
  // the standby it says it can't take the core over, so that the leader never
  // hands it the core; named the active, it says that no one serves the core.
  serving_ = false;
  NoteServing(false);
  auto& events = SystemEventManager::Instance();
  if (!named_active) {
    events.Clear(kUnservedCondition);
    ReportReadiness(state, group, raft_->ServerId());
    return;
  }
  events.Clear("redundancy/standby");
  const std::string core = std::to_string(group.core_id());
  events.Raise(kUnservedCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kIntermesh,
               "Named the active, but can't serve",
               "The mesh names this engine core " + core + "'s active instance, but " + hooks_.serves_no_core +
                   ": no one serves core " + core + ". Switch core " + core +
                   " to its other instance, or start this engine so that it can serve");
}

void FailoverMonitor::NoteServing(bool on) {
  if (last_serving_signal_ == on) return;
  last_serving_signal_ = on;
  if (hooks_.set_serving) hooks_.set_serving(on);
}

void FailoverMonitor::WriteRoleFile(MeshIdentity::Role role, std::int32_t group_core) {
  if ((last_role_ == role && last_group_core_ == group_core) || hooks_.role_file_folder.empty()) return;
  const std::filesystem::path folder = hooks_.role_file_folder;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  // The group is marked before this engine acts as its member and unmarked
  // once it is by itself: an engine restarted without its mesh node reads the
  // marker to know that its core may be served by its standby meanwhile.
  // A marker that could not be written is tried again on the next call; the
  // role files are written whatever it did.
  const std::filesystem::path mark = folder / kGroupMarkFile;
  bool marked = true;
  std::string error;
  if (group_core != 0 && last_group_core_ != group_core &&
      !(marked = WriteRoleText(mark, std::to_string(group_core) + "\n", error)))
    RoleFilesFailed("could not write " + mark.string() + ": " + error);
  const bool may_serve = role == MeshIdentity::Role::kAlone || role == MeshIdentity::Role::kActive;
  const std::string name = may_serve ? "ACTIVE" : MeshIdentity::RoleName(role);
  // Giving the address up goes first, taking it goes last.
  const bool written =
      may_serve ? WriteRoleText(folder / "state", name + "\n", error) && WriteRoleText(folder / "state.vrrp", "0\n", error)
                : WriteRoleText(folder / "state.vrrp", "1\n", error) && WriteRoleText(folder / "state", name + "\n", error);
  if (!written) {
    RoleFilesFailed("could not write the role file in " + folder.string() + " for the role " + name + ": " + error);
    // One of the two may have been written: the files say neither the old
    // role nor this one, so whichever role comes next writes them both.
    last_role_.reset();
    return;
  }
  if (group_core == 0) {
    std::error_code removal;
    std::filesystem::remove(mark, removal);
    if (removal) {
      RoleFilesFailed("could not remove " + mark.string() + ": " + removal.message());
      marked = false;
    }
  }
  if (marked) RoleFilesWritten();
  if (last_role_ != role) LOG(INFO) << "FailoverMonitor: role " << name;
  last_role_ = role;
  if (marked) last_group_core_ = group_core;
}

void FailoverMonitor::RoleFilesFailed(const std::string& what) {
  // Tried again on every tick: told once, when the writes start failing, and
  // shown by the condition for as long as they do.
  if (!role_files_fault_.empty()) return;
  role_files_fault_ = what;
  LOG(ERROR) << "FailoverMonitor: " << what << "; a VRRP daemon beside this core reads what they held before";
  SystemEventManager::Instance().Raise(kRoleFilesCondition, SystemEventManager::Severity::kAlarm,
                                       SystemEventManager::Category::kIntermesh, "The role files can't be written",
                                       "FailoverMonitor " + what +
                                           "; a VRRP daemon beside this core (keepalived) reads what they held before");
}

void FailoverMonitor::RoleFilesWritten() {
  if (role_files_fault_.empty()) return;
  role_files_fault_.clear();
  LOG(WARNING) << "FailoverMonitor: the role files in " << hooks_.role_file_folder << " are written again";
  SystemEventManager::Instance().Clear(kRoleFilesCondition);
}

void FailoverMonitor::WatchVirtualIp(const audio_worker::FailoverGroup& group) {
  const std::string& address = group.virtual_ip();
  auto& events = SystemEventManager::Instance();
  // The last answer and the alarm are of the address looked for then: a
  // group given another address, or none, is watched afresh, and an alarm
  // that named the old one goes.
  if (address != vip_watched_) {
    vip_watched_ = address;
    vip_watch_.Reset();
    vip_not_before_ = {};
    events.Clear("redundancy/vip");
  }
  if (address.empty()) return;
  const auto now = Now();
  if (now < vip_not_before_) return;
  vip_not_before_ = now + kVirtualIpPause;
  const VirtualIpWatch::Transition transition = vip_watch_.Observe(IsLocal(address));
  switch (transition) {
    case VirtualIpWatch::Transition::kArrived:
    case VirtualIpWatch::Transition::kFound: {
      const std::string bare = address.substr(0, address.find('/'));
      const int started = hooks_.start_streams_from ? hooks_.start_streams_from(bare) : 0;
      events.Clear("redundancy/vip");
      // Here at the first look: it came after the restore only when streams
      // sending from it were still to start.
      if (transition == VirtualIpWatch::Transition::kFound && started == 0) return;
      LOG(WARNING) << "FailoverMonitor: the virtual IP " << address << " arrived; started " << started
                   << " streams that send from it";
      std::string detail = address + " is on this core now";
      if (started >= 1) detail += ", so " + std::to_string(started) + " streams sending from it were started";
      events.Note(SystemEventManager::Severity::kInfo, SystemEventManager::Category::kIntermesh,
                  "The virtual IP arrived", detail);
      return;
    }
    case VirtualIpWatch::Transition::kMissing:
      events.Raise("redundancy/vip", SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kIntermesh,
                   "The virtual IP isn't here",
                   address + " isn't on any interface of this active core; streams sending from it can't start until "
                             "it arrives (is keepalived running beside this core?)");
      return;
    case VirtualIpWatch::Transition::kNothing:
      return;
  }
}

void FailoverMonitor::StopWatchingVirtualIp() {
  vip_watch_.Reset();
  SystemEventManager::Instance().Clear("redundancy/vip");
}

void FailoverMonitor::SetConfiguration(std::shared_ptr<const audio_worker::GetFullConfigurationResponse> configuration) {
  std::lock_guard hold(mutex_);
  configuration_unserialized_ = std::move(configuration);
  if (!configuration_unserialized_) configuration_bytes_.clear();
}

void FailoverMonitor::SetConfiguration(const audio_worker::GetFullConfigurationResponse& configuration) {
  SetConfiguration(std::make_shared<const audio_worker::GetFullConfigurationResponse>(configuration));
}

void FailoverMonitor::PublishConfiguration(const audio_worker::MeshState& state, std::int32_t core, std::int32_t self) {
  std::string bytes;
  std::shared_ptr<const audio_worker::GetFullConfigurationResponse> given;
  {
    std::lock_guard hold(mutex_);
    given = configuration_unserialized_;
    if (!given) bytes = configuration_bytes_;
  }
  if (given) {
    // Serialized outside the lock; kept unless a newer configuration came meanwhile.
    {
      google::protobuf::io::StringOutputStream stream(&bytes);
      google::protobuf::io::CodedOutputStream coded(&stream);
      coded.SetSerializationDeterministic(true);
      given->SerializeToCodedStream(&coded);
    }
    std::lock_guard hold(mutex_);
    if (configuration_unserialized_ == given) {
      configuration_bytes_ = bytes;
      configuration_unserialized_.reset();
    }
  }
  if (bytes.empty()) return;
  const auto found = state.cores().find(core);
  if (found != state.cores().end() && found->second.configuration() == bytes) return;
  const auto now = Now();
  if (now < configuration_not_before_) return;
  configuration_not_before_ = now + kConfigurationPause;
  audio_worker::MeshEntry entry;
  auto& publication = *entry.mutable_set_core_configuration();
  publication.set_core_id(core);
  publication.set_epoch(found != state.cores().end() ? found->second.failover_epoch() : 0);
  publication.set_instance_id(self);
  publication.set_configuration(std::move(bytes));
  raft_->ProposeMeshEntry(entry);
}

void FailoverMonitor::PublishIdentity(const audio_worker::MeshState& state, std::int32_t self) {
  if (!hooks_.core_uri) return;
  const std::string uri = hooks_.core_uri();
  if (uri.empty()) return;
  const auto known = state.member_core_uris().find(self);
  if (known != state.member_core_uris().end() && known->second == uri) return;
  const auto now = Now();
  if (now < identity_not_before_) return;
  identity_not_before_ = now + kIdentityRetry;
  audio_worker::MeshEntry entry;
  entry.mutable_set_member_identity()->set_instance_id(self);
  entry.mutable_set_member_identity()->set_core_uri(uri);
  raft_->ProposeMeshEntry(entry);
}
