// The standby's copies of the active's recordings, transcript files and
// transcript journal, each on a worker thread of its own kind, and what
// becomes of them when this instance takes the core over.

#include <grpcpp/grpcpp.h>


#include "FailoverMonitor.h"
#include "MeshIdentity.h"
#include "RaftMember.h"
#include "RaftWorker.h"
#include "RecordingReplication.h"
#include "TranscriptReplication.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "system.pb.h"

namespace {

// StandbyDuties runs on the monitor's tick, looks up the active's endpoint and offers it to
// SyncRecordings and FollowTranscripts, which return at once while their last pass still runs or
// its pause lasts. Otherwise each launches one pass on its WorkerSlot, and that pass opens its own
// channel, so the calls to the peer are made off the tick's thread. LeaveStandby joins both slots
// before it drops the follow state or finalizes partial files. What a pass remembers for the next
// one therefore needs no lock, and the flags that tick and pass share are atomic.
constexpr auto kRecordingsPause = std::chrono::seconds(3);
constexpr auto kFollowPause = std::chrono::milliseconds(400);
constexpr auto kFollowPauseAfterFailure = std::chrono::seconds(2);
constexpr std::uint32_t kFollowWaitMs = 5000;
constexpr int kMostPullsPerPass = 50;

}  // namespace

// Records the call in progress so that Stop can cancel it from another thread; null clears the
// record. A call registered after Stop raised its flag is cancelled here, because Stop found no
// context to cancel.
void FailoverMonitor::WorkerSlot::OnContext(grpc::ClientContext* call) {
  std::lock_guard hold(mutex);
  context = call;
  if (call != nullptr && stop.load()) call->TryCancel();
}

// The flag goes up before the mutex is taken, so a call is cancelled either here or by its own
// registration in OnContext, whichever comes second. The join thus doesn't wait out a call nobody
// cancelled.
void FailoverMonitor::WorkerSlot::Stop() {
  stop.store(true);
  {
    // This lock must end before the join: the worker takes the same mutex in OnContext, and
    // joining while holding it could deadlock.
    std::lock_guard hold(mutex);
    if (context != nullptr) context->TryCancel();
  }
  if (thread.joinable()) thread.join();
  // Both flags are reset only after the join, which leaves the slot ready for another Launch.
  running.store(false);
  stop.store(false);
}

void FailoverMonitor::WorkerSlot::Launch(std::function<void()> work) {
  // The callers test running first, so this join only collects a thread whose work is done.
  // Assigning over a joinable std::thread would terminate the program.
  if (thread.joinable()) thread.join();
  // Set before the thread exists: set afterwards, it could overwrite the false stored by a very
  // short piece of work, and the slot would look busy from then on.
  running.store(true);
  thread = std::thread([this, work = std::move(work)] {
    work();
    running.store(false);
  });
}

void FailoverMonitor::StandbyDuties(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group) {
  standing_by_ = true;
  const std::int32_t active = MeshIdentity::ActiveInstance(state, group.core_id());
  // The last member record of the active instance counts.
  std::string endpoint;
  for (const RaftMember& member : raft_->GetMembers())
    if (member.id == active) endpoint = member.grpc_endpoint;
  SyncRecordings(state, group, endpoint);
  FollowTranscripts(group, endpoint);
}

// A null state means that this instance left its group without taking over, so partly copied files
// stay as they are. standing_by_ makes the call do nothing on the ticks that follow.
void FailoverMonitor::LeaveStandby(const audio_worker::MeshState* taken_over, std::int32_t core) {
  if (!standing_by_) return;
  standing_by_ = false;
  recordings_.Stop();
  transcripts_.Stop();
  follow_failed_.store(false);
  // A later follow starts over against whichever instance is then active.
  follow_state_.reset();
  if (taken_over == nullptr) return;
  const auto configuration = recording_replication::ConfigurationCopy(*taken_over, core);
  const auto roots = configuration ? recording_replication::AudioRoots(*configuration)
                                   : std::vector<std::filesystem::path>{};
  const std::filesystem::path video_folder =
      hooks_.video_recordings_folder ? hooks_.video_recordings_folder() : std::filesystem::path();
  const int kept = recording_replication::FinalizePartials(roots, video_folder);
  LOG(INFO) << "FailoverMonitor: took over core " << core << " keeping " << kept
            << " partly copied recording file(s)";
}

void FailoverMonitor::SyncRecordings(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group,
                                     const std::string& endpoint) {
  if (!hooks_.peer_channel || (!hooks_.video_recordings_folder && !hooks_.transcripts_root)) return;
  if (recordings_.running.load()) return;
  const auto now = Now();
  if (now < recordings_not_before_) return;
  // The pause counts from the launch, not from the end of the pass: a pass of 5 seconds may be
  // followed by another on the next tick, one of 1 second only 2 seconds later. A missing
  // configuration or endpoint uses up the pause too.
  recordings_not_before_ = now + kRecordingsPause;
  const std::int32_t core = group.core_id();
  const auto configuration = recording_replication::ConfigurationCopy(state, core);
  if (!configuration || endpoint.empty()) return;
  std::vector<std::filesystem::path> roots = recording_replication::AudioRoots(*configuration);
  std::filesystem::path video_folder =
      hooks_.video_recordings_folder ? hooks_.video_recordings_folder() : std::filesystem::path();
  std::filesystem::path transcripts_folder = hooks_.transcripts_root ? hooks_.transcripts_root() : std::filesystem::path();
  // The worker gets its own copies, since state, group and endpoint are references that may end
  // with the tick.
  recordings_.Launch([this, endpoint, core, roots = std::move(roots), video_folder = std::move(video_folder),
                      transcripts_folder = std::move(transcripts_folder)]() mutable {
    CopyRecordings(endpoint, core, std::move(roots), std::move(video_folder), std::move(transcripts_folder));
  });
}

void FailoverMonitor::CopyRecordings(const std::string& endpoint, std::int32_t core,
                                     std::vector<std::filesystem::path> roots, std::filesystem::path video_folder,
                                     std::filesystem::path transcripts_folder) {
  const auto channel = hooks_.peer_channel(endpoint);
  if (!channel) return;
  const auto stub = audio_worker::IntermeshConfigurationService::NewStub(channel);
  const auto on_context = [this](grpc::ClientContext* context) { recordings_.OnContext(context); };
  recording_replication::ReplicationReport recordings;
  if (hooks_.video_recordings_folder)
    recordings = recording_replication::Sync(*stub, core, roots, video_folder, recordings_.stop, on_context);
  if (!transcripts_folder.empty() && !recordings_.stop.load()) {
    const auto files = transcript_replication::SyncFiles(*stub, core, transcripts_folder, recordings_.stop, on_context);
    if (files.copied > 0)
      LOG(INFO) << "FailoverMonitor: copied " << files.copied << " transcript file(s) from core " << core;
    // An error is logged only when it differs from the last pass's, so ten passes failing alike
    // give one warning. A pass without error stores the empty text, and the same failure is then
    // logged anew.
    if (files.error != last_transcript_copy_error_) {
      if (!files.error.empty())
        LOG(WARNING) << "FailoverMonitor: couldn't copy every transcript file from core " << core << ": "
                     << files.error;
      last_transcript_copy_error_ = files.error;
    }
  }
  if (recordings.copied > 0) {
    std::string following;
    if (recordings.following > 0)
      following = ", and is following " + std::to_string(recordings.following) + " still being written";
    LOG(INFO) << "FailoverMonitor: copied " << recordings.copied << " finished recording file(s) from core " << core
              << following;
  }
  if (recordings.error != last_recording_error_) {
    if (!recordings.error.empty())
      LOG(WARNING) << "FailoverMonitor: couldn't copy every recording from core " << core << ": " << recordings.error;
    last_recording_error_ = recordings.error;
  }
}

void FailoverMonitor::FollowTranscripts(const audio_worker::FailoverGroup& group, const std::string& endpoint) {
  if (!hooks_.peer_channel || !hooks_.transcript_sink || !hooks_.transcript_sink->apply) return;
  if (transcripts_.running.load()) return;
  const auto now = Now();
  if (now < transcripts_not_before_) return;
  // follow_failed_ holds the outcome of the last finished pass: after a failure the next launch
  // may come 2 seconds from now, otherwise after 400 ms.
  transcripts_not_before_ =
      now + (follow_failed_.load() ? std::chrono::steady_clock::duration(kFollowPauseAfterFailure) : kFollowPause);
  if (endpoint.empty()) return;
  transcripts_.Launch([this, endpoint, core = group.core_id()] { FollowPass(endpoint, core); });
}

void FailoverMonitor::FollowPass(const std::string& endpoint, std::int32_t core) {
  const auto channel = hooks_.peer_channel(endpoint);
  if (!channel) return;
  const auto stub = audio_worker::IntermeshConfigurationService::NewStub(channel);
  const auto on_context = [this](grpc::ClientContext* context) { transcripts_.OnContext(context); };
  // Kept between passes so that each one continues from the last; it is made anew only after
  // LeaveStandby dropped it.
  if (!follow_state_) follow_state_ = std::make_shared<transcript_replication::FollowState>();
  std::string error;
  bool restarted = false;
  int applied = 0;
  for (int pull = 0; pull < kMostPullsPerPass && !transcripts_.stop.load(); ++pull) {
    // Only the first pull of a pass carries the wait of 5000 ms. The later ones are made because
    // the result before them reported more, and pass 0.
    const transcript_replication::PullResult result = transcript_replication::Pull(
        *stub, core, *follow_state_, pull == 0 ? kFollowWaitMs : 0, *hooks_.transcript_sink, on_context);
    if (!result.ok) {
      error = result.error;
      break;
    }
    restarted = restarted || result.restarted;
    applied += result.applied;
    if (!result.more) break;
  }
  if (restarted)
    LOG(INFO) << "FailoverMonitor: following core " << core << "'s transcripts from " << endpoint << " (" << applied
              << " kept event(s) copied)";
  // A stop cancels the pull in progress, and the error this may cause is neither logged nor
  // remembered.
  if (!transcripts_.stop.load() && error != last_follow_error_) {
    if (!error.empty()) LOG(WARNING) << "FailoverMonitor: couldn't follow core " << core << "'s transcripts: " << error;
    last_follow_error_ = error;
  }
  follow_failed_.store(!error.empty());
}
