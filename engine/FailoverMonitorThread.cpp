// The monitor's thread and tick, and the configuration copy it publishes;
// the address test is in FailoverMonitor.cpp, the standby's copies in
// FailoverMonitorReplication.cpp.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <exception>

#include "FailoverMonitor.h"
#include "MeshIdentity.h"
#include "RaftWorker.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "system.pb.h"

namespace {

// A single thread ticks about every 200 ms, and each tick takes one copy of the mesh state and
// derives from it whether this instance is outside a group, a standby or the one serving the core.
// PublishIdentity and PublishConfiguration compare that copy with what it should hold and propose
// an entry through raft_ when they differ, repeating after a pause until the state agrees. mutex_
// guards running_, serving_ and the configuration bytes, and is released while a tick runs, so
// SetConfiguration needn't wait for one.
constexpr auto kTickPause = std::chrono::milliseconds(200);
constexpr auto kIdentityRetry = std::chrono::seconds(5);
constexpr auto kConfigurationPause = std::chrono::seconds(1);

}  // namespace

FailoverMonitor::FailoverMonitor(std::shared_ptr<RaftWorker> raft, Hooks hooks, Clock clock)
    : raft_(std::move(raft)), hooks_(std::move(hooks)), clock_(std::move(clock)) {}

FailoverMonitor::~FailoverMonitor() { Stop(); }

// The clock passed in governs the pauses between proposals and between copies; the wait in Run
// uses the real steady clock regardless.
std::chrono::steady_clock::time_point FailoverMonitor::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void FailoverMonitor::Start(bool serving) {
  std::lock_guard hold(mutex_);
  if (running_ || thread_.joinable()) return;
  running_ = true;
  serving_ = serving;
  thread_ = std::thread([this] { Run(); });
}

void FailoverMonitor::Stop() {
  {
    std::lock_guard hold(mutex_);
    // Changed under the mutex so that Run can't test the flag, miss the notification and then
    // sleep through its whole pause.
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // The workers stop after the monitor's thread has been joined, since a tick still running could
  // launch them again.
  recordings_.Stop();
  transcripts_.Stop();
  security_.Stop();
  files_.Stop();
}

void FailoverMonitor::Run() {
  std::unique_lock hold(mutex_);
  while (running_) {
    // The pause counts from the end of the previous tick.
    const auto until = std::chrono::steady_clock::now() + kTickPause;
    if (wake_.wait_until(hold, until, [this] { return !running_; })) break;
    hold.unlock();
    // An exception that left the thread's function would end the process, so it is logged and the
    // next tick tries again.
    try {
      Tick();
    } catch (const std::exception& error) {
      LOG(ERROR) << "FailoverMonitor: " << error.what();
    }
    hold.lock();
  }
}

void FailoverMonitor::Tick() {
  if (!raft_ || !raft_->IsRunning()) return;
  const std::int32_t self = raft_->ServerId();
  const audio_worker::MeshState state = raft_->GetMeshState();
  // Done before the role is known, so an instance outside any group makes its URI known as well.
  PublishIdentity(state, self);
  const MeshIdentity::View view = MeshIdentity::Derive(state, self, false);
  if (!view.group) {
    LeaveStandby(nullptr, 0);
    WitnessSecurity(state, self);
    return;
  }
  const std::int32_t core = view.group->core_id();
  if (view.role == MeshIdentity::Role::kStandby) {
    StandbyDuties(state, *view.group);
    return;
  }
  // This instance serves the core now: after a spell as its standby, that is a take-over.
  LeaveStandby(&state, core);
  bool serving = false;
  {
    std::lock_guard hold(mutex_);
    serving = serving_;
  }
  if (serving) {
    PublishConfiguration(state, core, self);
    PublishSecurity(state, core, self);
    PublishRuntime(state, core, self);
  }
}

void FailoverMonitor::SetConfiguration(const audio_worker::GetFullConfigurationResponse& configuration) {
  std::string bytes;
  {
    // The inner block has a purpose: the coded stream trims the unused end of its buffer when
    // destroyed, so bytes has its final length only after it.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Protobuf map fields have no fixed order otherwise. PublishConfiguration compares bytes, and
    // equal configurations written in different orders would look like changes.
    coded.SetSerializationDeterministic(true);
    configuration.SerializeToCodedStream(&coded);
  }
  std::lock_guard hold(mutex_);
  configuration_bytes_ = std::move(bytes);
}

void FailoverMonitor::PublishConfiguration(const audio_worker::MeshState& state, std::int32_t core, std::int32_t self) {
  std::string bytes;
  {
    std::lock_guard hold(mutex_);
    bytes = configuration_bytes_;
  }
  if (bytes.empty()) return;
  const auto found = state.cores().find(core);
  if (found != state.cores().end() && found->second.configuration() == bytes) return;
  const auto now = Now();
  if (now < configuration_not_before_) return;
  // A proposal takes a while to show up in the state; without the pause, each tick until then
  // would propose the same bytes again, about five times a second.
  configuration_not_before_ = now + kConfigurationPause;
  audio_worker::MeshEntry entry;
  auto& publication = *entry.mutable_set_core_configuration();
  publication.set_core_id(core);
  // The epoch comes from the same state copy the comparison used; a core with no entry yet counts
  // as epoch 0.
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
