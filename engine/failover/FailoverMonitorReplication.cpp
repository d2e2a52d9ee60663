// The standby's copies of the active's recordings, transcript files,
// transcript journal and security settings, each on a worker thread of its
// own kind, its staging of the active's runtime, and what becomes of them
// when this instance takes the core over; the active's publication of its
// security digests and runtime.

#include <grpcpp/grpcpp.h>


#include <algorithm>
#include <exception>
#include <string_view>
#include <system_error>

#include "failover/FailoverMonitor.h"
#include "mesh/MeshIdentity.h"
#include "system/OrvexCoreUtilities.h"
#include "mesh/raft/RaftMember.h"
#include "mesh/raft/RaftWorker.h"
#include "failover/replication/RecordingReplication.h"
#include "events/SystemEventManager.h"
#include "failover/runtime/RuntimeReplication.h"
#include "failover/replication/SecurityReplication.h"
#include "failover/replication/TranscriptReplication.h"
#include "auth/GrpcAuth.h"
#include "files/library/AudioLibrary.h"
#include "video/files/VideoLibrary.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "system.pb.h"

namespace {

// SyncRecordings counts this from the start of a pass. A pass of one second leaves two seconds of
// rest; one of twenty seconds is followed by the next at the first tick after it ends.
constexpr auto kRecordingsPause = std::chrono::seconds(3);
constexpr auto kFilesPause = std::chrono::seconds(10);
// A missing library file is fetched whole, one at a time: an audio file is
// given ten minutes, a video file an hour, so that an active that stalls
// holds the one fetch (and every file queued behind it) no longer than that.
constexpr auto kAudioFileFetchDeadline = std::chrono::seconds(600);
constexpr auto kVideoFileFetchDeadline = std::chrono::seconds(3600);
constexpr auto kFollowPause = std::chrono::milliseconds(400);
constexpr auto kFollowPauseAfterFailure = std::chrono::seconds(2);
// Given to the first pull of a follow pass; the pulls after it in the same pass are given 0.
constexpr std::uint32_t kFollowWaitMs = 5000;
// Bounds one pass over a long backlog. What is left after fifty pulls is taken up by the next
// pass, which goes on from the same follow state.
constexpr int kMostPullsPerPass = 50;
constexpr auto kSecurityPublicationPause = std::chrono::seconds(2);
constexpr auto kRuntimePublicationPause = std::chrono::seconds(1);
constexpr auto kSecurityCheckPause = std::chrono::seconds(2);
constexpr auto kSecurityFetchPause = std::chrono::seconds(5);
constexpr auto kRenewalPause = std::chrono::seconds(600);
constexpr char kSecurityCondition[] = "redundancy/security";

// The gRPC endpoint of the instance; when several member records carry its
// id the last one counts.
std::string EndpointOf(const std::vector<RaftMember>& members, std::int32_t instance) {
  // Stays empty when no member carries the id. The callers take an empty endpoint as nothing to
  // copy from yet and try again at a later period.
  std::string endpoint;
  for (const RaftMember& member : members)
    if (member.id == instance) endpoint = member.grpc_endpoint;
  return endpoint;
}

// Whether a duty paced at most every pause is due now; when it is, its next
// time moves on.
bool Due(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& not_before,
         std::chrono::steady_clock::duration pause) {
  if (now < not_before) return false;
  // Counted from now and not from the time that was due, so missed periods don't pile up: with a
  // pause of 10 s and a due time of 100 s, a first call at 125 s is due and moves the next to 135
  // s.
  not_before = now + pause;
  return true;
}

// A publication of the core by this instance at the core's current epoch (0 without state).
template <typename Publication>
void Stamp(Publication& publication, const audio_worker::MeshState& state, std::int32_t core, std::int32_t self) {
  // The epoch comes from the same state the caller compared its publication with, so both speak of
  // one view of the mesh.
  const auto found = state.cores().find(core);
  publication.set_core_id(core);
  publication.set_epoch(found != state.cores().end() ? found->second.failover_epoch() : 0);
  publication.set_instance_id(self);
}

}  // namespace

// The worker's calls report their context here, so that Stop can cancel a call that is blocking.
// The mutex keeps Stop from cancelling through a pointer that is being replaced.
void FailoverMonitor::WorkerSlot::OnContext(grpc::ClientContext* call) {
  std::lock_guard hold(mutex);
  context = call;
  // Covers a Stop that came between two calls: it found no context to cancel, so the call that
  // registers afterwards is cancelled here. Without this, Stop would wait in its join for the
  // whole of that call.
  if (call != nullptr && stop.load()) call->TryCancel();
}

// Ends the slot's work and waits for it, leaving the slot ready for another Launch. The flag is
// set before the context is looked at, so a call is cancelled either here or in OnContext,
// whichever comes second.
void FailoverMonitor::WorkerSlot::Stop() {
  stop.store(true);
  {
    std::lock_guard hold(mutex);
    if (context != nullptr) context->TryCancel();
  }
  // Joined with the mutex released: the worker may still need it in OnContext, and joining under
  // it would lock both threads up.
  if (thread.joinable()) thread.join();
  running.store(false);
  // Cleared only after the join. Cleared earlier, a worker between two steps could miss the
  // request and carry on.
  stop.store(false);
}

// Callers look at running first and launch only when it is false; the slot holds one thread at a
// time. The work must own what it uses, since it outlives the tick that started it.
void FailoverMonitor::WorkerSlot::Launch(const char* kind, std::function<void()> work) {
  // A worker that has finished still leaves a joinable thread, and assigning a new std::thread
  // over a joinable one terminates the process.
  if (thread.joinable()) thread.join();
  // Set before the thread exists: set afterwards, it could overwrite the false of a worker that
  // had already finished, and the slot would look busy for good.
  running.store(true);
  try {
    thread = std::thread([this, kind, work = std::move(work)] {
      // An exception that leaves a thread's function ends the whole process, so a failed copy is
      // logged here and the slot is freed as after a good one.
      try {
        work();
      } catch (const std::exception& failure) {
        LOG(ERROR) << "FailoverMonitor: the " << kind << " failed: " << failure.what();
      } catch (...) {
        LOG(ERROR) << "FailoverMonitor: the " << kind << " failed";
      }
      running.store(false);
    });
  } catch (const std::system_error& failure) {
    // Not started: the next period starts it again.
    running.store(false);
    // Told at the first refusal only, since the duties ask again at each period. The flag is
    // lowered by the next launch that succeeds, which logs that the work runs again.
    if (!refused)
      LOG(ERROR) << "FailoverMonitor: the host refused the " << kind << " a thread (" << failure.what()
                 << "); it is tried again at its next period";
    refused = true;
    return;
  }
  if (refused) LOG(WARNING) << "FailoverMonitor: the " << kind << " runs again";
  refused = false;
}

// Tick calls this on each pass while another instance is the core's active. The duties pace
// themselves, so calling them every tick is cheap. The two staging steps work from the mesh state
// alone and go ahead even when the endpoint is empty.
void FailoverMonitor::StandbyDuties(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group) {
  standing_by_ = true;
  const std::string endpoint = EndpointOf(raft_->GetMembers(), MeshIdentity::ActiveInstance(state, group.core_id()));
  FetchMissingFiles(state, group, endpoint);
  StageStandby(state, group);
  StageRuntime(state, group);
  SyncRecordings(state, group, endpoint);
  FollowTranscripts(group, endpoint);
  SyncSecurity(state, group, raft_->ServerId(), false);
}

// Called on every tick of an engine that serves or is by itself, so all but the first call after a
// spell as standby return at the standing_by_ test.
void FailoverMonitor::LeaveStandby() {
  // A later spell as standby stages the runtime anew.
  staged_runtime_.reset();
  if (!standing_by_) return;
  standing_by_ = false;
  // Both workers are stopped and joined before anything below is reset: the transcript worker
  // reads and writes the follow state and the failure flag until it ends.
  recordings_.Stop();
  transcripts_.Stop();
  // A file fetch in flight goes on: the files are wanted as much once serving.
  staged_configuration_.reset();
  // After the Stop, because a cancelled pass may store its failure here as it ends, and the next
  // spell would then begin with the longer pause.
  follow_failed_.store(false);
  // A later follow starts over against whichever instance is then active.
  follow_state_.reset();
}

// The publisher weighs the captured key states against the mesh state and the time, and hands back
// an entry only when there is something to propose.
void FailoverMonitor::PublishKeyStates(const audio_worker::MeshState& state, std::int32_t core, std::int32_t self) {
  if (!hooks_.capture_key_states) return;
  if (auto entry = key_state_publisher_.Next(state, core, self, hooks_.capture_key_states(), Now()))
    raft_->ProposeMeshEntry(*entry);
}

// Hands the hook the active's configuration as the mesh holds it, once for each core and revision.
// An empty configuration counts as none published yet.
void FailoverMonitor::StageStandby(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group) {
  if (!hooks_.stage_configuration) return;
  const auto found = state.cores().find(group.core_id());
  if (found == state.cores().end() || found->second.configuration().empty()) return;
  const std::uint64_t revision = found->second.configuration_revision();
  // The core is compared as well as the revision, as two cores can stand at the same revision
  // number.
  if (staged_configuration_ && staged_configuration_->core == group.core_id() &&
      staged_configuration_->revision == revision)
    return;
  // A copy that can't be read is tried again on the next tick.
  audio_worker::GetFullConfigurationResponse configuration;
  if (!configuration.ParseFromString(found->second.configuration())) return;
  // Marked only once the bytes have parsed; marked earlier, an unreadable copy would be taken as
  // staged and passed over until the next revision.
  staged_configuration_ = StagedConfiguration{group.core_id(), revision};
  hooks_.stage_configuration(configuration);
}

// Works out on the monitor's thread which files and models the core's configuration names and this
// host lacks, then leaves the transfers to the files_ worker. A file that fails is still missing
// at the next look, so it is listed again without any record of failures.
void FailoverMonitor::FetchMissingFiles(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group,
                                        const std::string& endpoint) {
  const bool fetches_models = hooks_.speech_model_present && hooks_.fetch_speech_model;
  if ((!hooks_.peer_channel && !fetches_models) || files_.running.load()) return;
  // Asked after the running test, so that ticks during a long transfer don't move the time on: the
  // next look can then follow soon after the transfer ends.
  if (!Due(Now(), files_not_before_, kFilesPause)) return;
  const auto configuration = recording_replication::ConfigurationCopy(state, group.core_id());
  if (!configuration) return;
  std::vector<WantedFile> wanted;
  // Files come over a peer channel; models through their own transfers.
  if (hooks_.peer_channel) {
    for (const auto& file : configuration->audio_files()) {
      const std::string& location = file.file_location();
      if (location.empty() || location.find("://") != std::string::npos) continue;
      // The players' own rule: a relative location lies in this engine's
      // audio library, and a file outside the library isn't played.
      const std::filesystem::path local = orvex::audiolibrary::LocationPath(location);
      if (!orvex::audiolibrary::InsideFolder(local) || AudioFilePresent(local)) continue;
      // Players of one file (a jingle on two buttons) want it fetched once.
      if (std::any_of(wanted.begin(), wanted.end(), [&](const WantedFile& want) { return want.local_path == local; }))
        continue;
      // Both forms are kept: the location as configured is what the active is asked for, the
      // resolved path is where the copy is written here.
      wanted.push_back({location, {}, local});
    }
    for (const std::string& name : MissingVideoFiles(*configuration))
      wanted.push_back({{}, name, orvex::video::library::PathOf(name)});
  }
  std::vector<std::string> models;
  if (fetches_models)
    for (const std::string& model : SpeechModelsNeeded(*configuration))
      if (!hooks_.speech_model_present(model)) models.push_back(model);
  // Without an endpoint nothing is launched, models included. The pause has been used by then, so
  // the next look comes ten seconds later.
  if ((wanted.empty() && models.empty()) || endpoint.empty()) return;
  files_.Launch("file copy", [this, endpoint, core = group.core_id(), wanted = std::move(wanted), models = std::move(models)] {
    // Without a peer channel hook only models can be wanted. The list of files is then empty, and
    // the test below keeps FetchFiles from calling the unset hook.
    FetchModels(core, models);
    if (!wanted.empty()) FetchFiles(endpoint, core, wanted);
  });
}

void FailoverMonitor::FetchModels(std::int32_t core, const std::vector<std::string>& models) {
  for (const std::string& model : models) {
    // An empty string means success. An error is logged and the loop goes on, so one model that
    // fails doesn't hold back the others.
    const std::string error = hooks_.fetch_speech_model(core, model);
    if (error.empty())
      LOG(INFO) << "FailoverMonitor: copying speech model " << model << " from core " << core;
    else
      LOG(WARNING) << "FailoverMonitor: couldn't copy speech model " << model << " from core " << core << ": " << error;
  }
}

// Fetches the files one after another over a single channel. Each is written beside its final name
// and moved there when complete; a failed one is logged and the next is tried.
void FailoverMonitor::FetchFiles(const std::string& endpoint, std::int32_t core, const std::vector<WantedFile>& wanted) {
  const auto channel = hooks_.peer_channel(endpoint);
  if (!channel) return;
  const auto stub = audio_worker::IntermeshConfigurationService::NewStub(channel);
  const auto on_context = [this](grpc::ClientContext* context) { files_.OnContext(context); };
  for (const WantedFile& file : wanted) {
    if (files_.stop.load()) return;
    // One of the two names is set in each entry. The video name, when present, also picks the
    // request's field and the longer deadline below.
    const std::string name = file.video_file_name.empty() ? file.path : file.video_file_name;
    audio_worker::FetchMeshFileRequest request;
    request.set_core_id(core);
    if (file.video_file_name.empty())
      request.set_path(file.path);
    else
      request.set_video_file_name(file.video_file_name);
    std::filesystem::path fetching = file.local_path;
    // Appended to the file name itself, so jingle.wav is fetched as jingle.wav.fetching in the
    // same folder, and the final move stays within one folder.
    fetching += ".fetching";
    std::error_code error;
    std::filesystem::create_directories(file.local_path.parent_path(), error);
    // What an earlier attempt left, for instance when the process ended midway, is dropped, as
    // this fetch starts from the first byte.
    std::filesystem::remove(fetching, error);
    std::uint64_t written = 0;
    std::string fetch_error;
    // Final only when every byte of the file arrived: a stream cut short
    // (a read error on the active ends it with OK) leaves nothing behind.
    bool fetched = recording_replication::FetchRange(
        *stub, request, 0, 0, fetching, 0, files_.stop, on_context, written, fetch_error, nullptr,
        file.video_file_name.empty() ? kAudioFileFetchDeadline : kVideoFileFetchDeadline);
    if (fetched) {
      // Flushed before it is published: a crash leaves no short file under the final name.
      std::string move_error;
      if (!OrvexCoreUtilities::moveIntoPlaceDurably(fetching.string(), file.local_path.string(), &move_error)) {
        fetched = false;
        fetch_error = "can't move it into place: " + move_error;
      }
    }
    if (fetched) {
      LOG(INFO) << "FailoverMonitor: fetched " << name << " from " << endpoint;
    } else {
      // Reached when the fetch failed or when only the move did. A fetch that was told to stop
      // clears its partial file too, but isn't logged as a failure.
      std::filesystem::remove(fetching, error);
      if (!files_.stop.load())
        LOG(WARNING) << "FailoverMonitor: couldn't fetch " << name << " from " << endpoint << ": " << fetch_error;
    }
  }
}

void FailoverMonitor::SyncRecordings(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group,
                                     const std::string& endpoint) {
  if (!hooks_.peer_channel || (!hooks_.video_recordings_folder && !hooks_.transcripts_root)) return;
  if (recordings_.running.load()) return;
  const auto now = Now();
  if (now < recordings_not_before_) return;
  recordings_not_before_ = now + kRecordingsPause;
  const std::int32_t core = group.core_id();
  const auto configuration = recording_replication::ConfigurationCopy(state, core);
  // The pause has already been taken, so a standby that knows no active yet looks again after
  // three seconds and not on every tick.
  if (!configuration || endpoint.empty()) return;
  std::vector<std::filesystem::path> roots = recording_replication::AudioRoots(*configuration);
  std::filesystem::path video_folder =
      hooks_.video_recordings_folder ? hooks_.video_recordings_folder() : std::filesystem::path();
  std::filesystem::path transcripts_folder = hooks_.transcripts_root ? hooks_.transcripts_root() : std::filesystem::path();
  // The folders are asked for on the monitor's thread and moved into the work, which then needs
  // neither the mesh state nor the tick's locals.
  recordings_.Launch("recording copy", [this, endpoint, core, roots = std::move(roots), video_folder = std::move(video_folder),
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
  // Without this hook the report stays as constructed and only the transcript files are copied.
  if (hooks_.video_recordings_folder)
    recordings = recording_replication::Sync(*stub, core, roots, video_folder, recordings_.stop, on_context);
  if (!transcripts_folder.empty() && !recordings_.stop.load()) {
    const auto files = transcript_replication::SyncFiles(*stub, core, transcripts_folder, recordings_.stop, on_context);
    if (files.copied > 0)
      LOG(INFO) << "FailoverMonitor: copied " << files.copied << " transcript file(s) from core " << core;
    // Only a change is logged: the same error on pass after pass is told once. A clean pass stores
    // the empty text, so the same error coming back later is told again.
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
  // The pause is chosen by how the last pass ended: 400 ms after a good one, two seconds after a
  // failed one, so an active that can't be reached isn't asked several times a second.
  transcripts_not_before_ =
      now + (follow_failed_.load() ? std::chrono::steady_clock::duration(kFollowPauseAfterFailure) : kFollowPause);
  if (endpoint.empty()) return;
  transcripts_.Launch("transcript follow", [this, endpoint, core = group.core_id()] { FollowPass(endpoint, core); });
}

void FailoverMonitor::FollowPass(const std::string& endpoint, std::int32_t core) {
  const auto channel = hooks_.peer_channel(endpoint);
  if (!channel) return;
  const auto stub = audio_worker::IntermeshConfigurationService::NewStub(channel);
  const auto on_context = [this](grpc::ClientContext* context) { transcripts_.OnContext(context); };
  // Kept between passes, so that each goes on where the last one stopped. LeaveStandby drops it,
  // after joining this worker.
  if (!follow_state_) follow_state_ = std::make_shared<transcript_replication::FollowState>();
  std::string error;
  bool restarted = false;
  int applied = 0;
  // Pulls until the active has no more, a pull fails, the slot is stopped or the bound is reached.
  // With three batches waiting, the first two results say more, the third doesn't, and the pass
  // ends after three pulls.
  for (int pull = 0; pull < kMostPullsPerPass && !transcripts_.stop.load(); ++pull) {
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
  // A stopped pass fails because its call was cancelled; that is neither logged nor remembered as
  // the last error.
  if (!transcripts_.stop.load() && error != last_follow_error_) {
    if (!error.empty()) LOG(WARNING) << "FailoverMonitor: couldn't follow core " << core << "'s transcripts: " << error;
    last_follow_error_ = error;
  }
  follow_failed_.store(!error.empty());
}

void FailoverMonitor::PublishSecurity(const audio_worker::MeshState& state, std::int32_t core, std::int32_t self) {
  if (!hooks_.security_publication || !Due(Now(), security_publication_not_before_, kSecurityPublicationPause)) return;
  audio_worker::MeshEntry entry;
  audio_worker::SetCoreSecurity& publication = *entry.mutable_set_core_security();
  // This replaces the whole message, so the core, epoch and instance must be stamped after it.
  publication = hooks_.security_publication();
  if (const auto found = state.cores().find(core); found != state.cores().end()) {
    const audio_worker::CoreSecurity& held = found->second.security();
    // Revision 0 means the mesh holds no settings of this core yet, so they are published even if
    // the digests happen to match.
    if (held.revision() != 0 && held.digest() == publication.digest() &&
        held.witness_digest() == publication.witness_digest() && held.refusal() == publication.refusal())
      return;
  }
  Stamp(publication, state, core, self);
  // Nothing is noted here about the outcome. If the entry doesn't reach the state, the comparison
  // above still finds a difference at the next due time and it is proposed again.
  if (raft_->ProposeMeshEntry(entry))
    LOG(INFO) << "FailoverMonitor: published core " << core << "'s security settings revision";
}

void FailoverMonitor::PublishRuntime(const audio_worker::MeshState& state, std::int32_t core, std::int32_t self) {
  if (!hooks_.capture_runtime || !Due(Now(), runtime_publication_not_before_, kRuntimePublicationPause)) return;
  audio_worker::MeshEntry entry;
  audio_worker::SetCoreRuntime& publication = *entry.mutable_set_core_runtime();
  *publication.mutable_runtime() = hooks_.capture_runtime();
  const auto found = state.cores().find(core);
  const audio_worker::CoreRuntime stored =
      found != state.cores().end() ? found->second.runtime() : audio_worker::CoreRuntime();
  // The captured runtime is stamped and proposed only when it differs from what the mesh holds, so
  // an unchanged one adds no entry each second.
  if (!runtime_replication::Differs(stored, publication.runtime(), runtime_replication::NowUnixMs())) return;
  Stamp(publication, state, core, self);
  raft_->ProposeMeshEntry(entry);
}

audio_worker::CoreRuntime FailoverMonitor::RuntimeToStage(const audio_worker::CoreRuntime& runtime,
                                                          const audio_worker::FailoverGroup& group) {
  // Works on a copy, because the argument belongs to the shared mesh state, which must keep the
  // events.
  audio_worker::CoreRuntime staged = runtime;
  // Scheduled events run on whichever instance holds the virtual IP; without one they don't move.
  if (group.virtual_ip().empty()) staged.clear_events();
  return staged;
}

void FailoverMonitor::StageRuntime(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group) {
  if (!hooks_.stage_runtime) return;
  const std::int32_t core = group.core_id();
  const auto found = state.cores().find(core);
  if (found == state.cores().end() || !found->second.has_runtime() || found->second.runtime().revision() == 0) return;
  const std::uint64_t revision = found->second.runtime().revision();
  const bool virtual_ip = !group.virtual_ip().empty();
  // The virtual IP counts too, as it decides whether events are staged. If revision 7 was staged
  // without one and the group is then given an address, revision 7 is staged again, now with its
  // events.
  if (staged_runtime_ && staged_runtime_->core == core && staged_runtime_->revision == revision &&
      staged_runtime_->virtual_ip == virtual_ip)
    return;
  // Tick reads this mark as well: when the group no longer names this engine, it has the hook
  // stage an empty runtime before LeaveStandby resets the mark.
  staged_runtime_ = StagedRuntime{core, revision, virtual_ip};
  hooks_.stage_runtime(RuntimeToStage(found->second.runtime(), group));
}

// A witness checks and copies the settings of a core whose group it isn't part of, through the
// same steps as a standby but with for_witness set.
void FailoverMonitor::WitnessSecurity(const audio_worker::MeshState& state, std::int32_t self) {
  const auto witnessed = MeshIdentity::WitnessedCore(state, self);
  if (witnessed)
    if (const auto group = state.failover_groups().find(*witnessed); group != state.failover_groups().end()) {
      SyncSecurity(state, group->second, self, true);
      return;
    }
  // No longer a witness: what it was checking is forgotten.
  ForgetSecurityCheck();
}

void FailoverMonitor::ForgetSecurityCheck() {
  // Its own settings again: changes made here stand.
  orvex::GrpcAuth::Instance().SetCopiedFrom(0);
  // The alarm is raised only after a check has been marked, so with no mark there is nothing to
  // clear. This keeps the calls made on every tick cheap.
  if (!security_checked_) return;
  security_checked_.reset();
  security_lag_.clear();
  SystemEventManager::Instance().Clear(kSecurityCondition);
}

void FailoverMonitor::SyncSecurity(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group,
                                   std::int32_t self, bool for_witness) {
  if (!hooks_.security_lag) return;
  const std::int32_t core = group.core_id();
  // From here on the settings are the active's copy.
  orvex::GrpcAuth::Instance().SetCopiedFrom(core);
  audio_worker::CoreSecurity security;
  if (const auto found = state.cores().find(core); found != state.cores().end() && found->second.has_security())
    security = found->second.security();
  const auto now = Now();
  // Placed before the running test, so a copy in progress doesn't put the renewal off.
  if (hooks_.renew_certificate && Due(now, renewal_not_before_, kRenewalPause)) hooks_.renew_certificate(for_witness);
  if (security_.running.load()) return;
  // The two-second pause holds only for the same core and revision. With revision 4 just checked,
  // the next tick returns; if that tick sees revision 5, it checks at once.
  const bool checked = security_checked_ && security_checked_->core == core &&
                       security_checked_->revision == security.revision();
  if (checked && now < security_check_not_before_) return;
  security_checked_ = SecurityChecked{core, security.revision()};
  security_check_not_before_ = now + kSecurityCheckPause;
  security_lag_ = hooks_.security_lag(security, for_witness);
  SystemEventManager& events = SystemEventManager::Instance();
  // The answer has three forms: this prefix means the settings can't be copied and raises the
  // alarm, an empty text means nothing is behind, and any other text means a copy is wanted.
  if (security_lag_.starts_with(SecurityReplication::kCantCopy)) {
    events.Raise(kSecurityCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kIntermesh,
                 "Security settings can't be copied",
                 "This core can't take over core " + std::to_string(core) +
                     "'s gRPC authentication, CA, panel certificate and directory sign-in: " +
                     security_lag_.substr(SecurityReplication::kCantCopy.size()));
    return;
  }
  events.Clear(kSecurityCondition);
  // Due stands last, so the five seconds between fetches are used up only when there is something
  // to fetch and a hook to do it.
  if (security_lag_.empty() || !hooks_.fetch_security || !Due(now, security_fetch_not_before_, kSecurityFetchPause))
    return;
  const std::string endpoint = EndpointOf(raft_->GetMembers(), MeshIdentity::ActiveInstance(state, core));
  if (endpoint.empty()) return;
  security_.Launch("security copy", [this, endpoint, core, self, security, for_witness] {
    const auto on_context = [this](grpc::ClientContext* context) { security_.OnContext(context); };
    std::string error;
    // Caught here and not left to Launch, so that the warning names the core and the endpoint.
    try {
      error = hooks_.fetch_security(endpoint, core, self, security, for_witness, on_context);
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    if (error.empty())
      LOG(INFO) << "FailoverMonitor: copied core " << core << "'s security settings from " << endpoint;
    else
      LOG(WARNING) << "FailoverMonitor: couldn't copy core " << core << "'s security settings from " << endpoint
                   << ": " << error;
  });
}
