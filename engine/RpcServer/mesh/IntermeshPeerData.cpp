/*
 * Answers the mesh's peer data calls, turning each failed check into a gRPC status before any data
 * is gathered. The calls share one order: Raft present, caller allowed, core served here, and only
 * then the data itself, which the replication modules list, read or build. FetchMeshFile goes one
 * step further and lets Select turn the request into a single path or a refusal.
 * FetchSecurityBundle differs in leaving the judgement of caller and core to
 * SecurityReplication::Authorize. Nothing is kept here between calls: mesh state, membership and
 * identity are read anew each time.
 */
#include "RpcServer/mesh/IntermeshPeerData.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <system_error>

#include "auth/RpcPeerNames.h"
#include "mesh/MeshIdentity.h"
#include "mesh/peer_calls/MeshPeerCall.h"
#include "mesh/raft/RaftMember.h"
#include "mesh/raft/RaftWorker.h"
#include "failover/replication/RecordingReplication.h"
#include "files/library/AudioLibrary.h"
#include "failover/replication/SecurityReplication.h"
#include "failover/replication/TranscriptReplication.h"
#include "auth/GrpcAuth.h"
#include "auth/GrpcAuthCredentials.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "SpeechToText/TranscriptWriter.h"
#include "system.pb.h"
#include "video/files/VideoLibrary.h"
#include "video/recordings/RecordingFiles.h"
#include "video/recordings/VideoRecordings.h"
#include "auth/RpcPeer.h"

namespace intermesh_peer_data {
namespace {

namespace fs = std::filesystem;

// Upper bound passed to Journal::Since for one answer; a caller further behind asks again with a
// later after_sequence.
constexpr std::size_t kMostTranscripts = 1000;
// Caps the wait a client may ask for, since the handler stays blocked inside Journal::Wait for
// that long.
constexpr std::uint32_t kLongestWaitMs = 10000;
constexpr char kNotRunning[] = "the intramesh is not running";

grpc::Status Refuse(grpc::StatusCode code, std::string text) { return {code, std::move(text)}; }

// FAILED_PRECONDITION keeps a call sent to the wrong engine apart from NOT_FOUND, which here means
// a missing configuration copy or an unreadable file.
grpc::Status NotServing(std::int32_t core) {
  return Refuse(grpc::StatusCode::FAILED_PRECONDITION, "this core doesn't serve core " + std::to_string(core));
}

bool Serves(std::int32_t core) { return core == MeshIdentity::Instance().CoreId(); }

// The refusal of a caller that may not read peer data, logged as the method's.
std::optional<grpc::Status> RefusedCaller(RaftWorker& raft, const audio_worker::MeshState& state,
                                          grpc::ServerContext& context, const char* method) {
  // The caller gets only the reason; its name and address go to the log alone. An empty optional
  // means the call may go on, so handlers return early just when a value is present.
  const orvex::AuthPrincipal caller = orvex::CallerOf(context);
  const std::string refusal = CallerRefusal(state, raft.GetMembers(), caller);
  if (refusal.empty()) return std::nullopt;
  LOG(WARNING) << "IntermeshConfigurationService::" << method << ": refused " << caller.name << " from "
               << orvex::RpcPeerText(orvex::PeerOf(context)) << ": " << refusal;
  return Refuse(grpc::StatusCode::PERMISSION_DENIED, refusal);
}

grpc::Status NoConfiguration(std::int32_t core) {
  return Refuse(grpc::StatusCode::NOT_FOUND, "core " + std::to_string(core) + " has no configuration copy");
}

// Echoes the text the request sent, not the resolved path, and gives the same answer for a missing
// file as for one that resolves outside its root.
grpc::Status CantRead(const std::string& field) { return Refuse(grpc::StatusCode::NOT_FOUND, "can't read " + field); }

// Compares resolved locations, so neither ".." nor a linked folder along the way can make an
// outside file look inside. With root /rec, /rec/a.wav becomes "a.wav" and passes, while
// /rec/../etc/x becomes "../etc/x" and fails. Working by path component also turns down
// /rec2/a.wav, which a plain prefix test would accept. The root itself yields "." and passes, so
// callers pair this with PlainFile. A path that can't be resolved counts as outside.
bool LiesWithin(const fs::path& path, const fs::path& root) {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(path, error);
  if (error) return false;
  const fs::path canonical_root = fs::weakly_canonical(root, error);
  if (error) return false;
  const fs::path relative = canonical.lexically_relative(canonical_root);
  // An empty result means no relative path exists, as between two Windows drives; it must be
  // tested first, because begin() of an empty path can't be dereferenced.
  return !relative.empty() && *relative.begin() != "..";
}

// Looks at the entry itself without following it, so a symbolic link fails even when it points to
// a regular file, as do folders, pipes and missing entries.
bool PlainFile(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular && !error;
}

// The file a request selects, or the refusal; `field` is the selecting text.
struct Selected {
  fs::path path;
  std::string field;
  // Test this before using path: some refusals leave path empty, others leave it filled in.
  std::optional<grpc::Status> refusal;
};

// The first non-empty selector wins, in the order transcript, recording, video recording, video
// file, and the rest are ignored; with none of them set, path is looked up among the configured
// audio files. Each branch has its own proof that the file may be read, so a new selector needs
// one too.
Selected Select(const audio_worker::FetchMeshFileRequest& request,
                const audio_worker::GetFullConfigurationResponse& configuration) {
  const std::string core = std::to_string(request.core_id());
  const auto not_named = [&] {
    return Refuse(grpc::StatusCode::PERMISSION_DENIED, "core " + core + "'s configuration doesn't name that file");
  };
  Selected selected;
  if (!request.transcript_path().empty()) {
    selected.field = request.transcript_path();
    const fs::path folder = orvex::stt::TranscriptWriter::TranscriptsRoot();
    std::string refusal;
    selected.path = transcript_replication::Resolve(folder, request.transcript_path(), &refusal);
    // An empty path is Resolve's sign of refusal, with the reason in refusal, so it has to be
    // ruled out before the disk checks.
    if (selected.path.empty())
      selected.refusal = Refuse(grpc::StatusCode::PERMISSION_DENIED, refusal);
    else if (!LiesWithin(selected.path, folder) || !PlainFile(selected.path))
      selected.refusal = CantRead(selected.field);
  } else if (!request.recording_path().empty()) {
    selected.field = request.recording_path();
    // The allowed folders come from the mesh's configuration copy for the requested core, the same
    // source ListMeshRecordings lists from.
    const auto roots = recording_replication::AudioRoots(configuration);
    if (std::string refusal = recording_replication::PathRefusal(request.recording_path(), roots); !refusal.empty()) {
      selected.refusal = Refuse(grpc::StatusCode::PERMISSION_DENIED, std::move(refusal));
      return selected;
    }
    selected.path = orvex::audiolibrary::FromUtf8(request.recording_path());
    // One matching root is enough, and with no roots at all any_of is false, so nothing is served.
    // LiesWithin catches a linked folder midway in the path; PlainFile catches a link at its end.
    const bool within =
        std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) { return LiesWithin(selected.path, root); });
    if (!within || !PlainFile(selected.path)) selected.refusal = CantRead(selected.field);
  } else if (!request.video_recording_name().empty()) {
    selected.field = request.video_recording_name();
    // Has to come before the join below: appending an absolute path with operator/ would replace
    // the folder instead of extending it.
    if (!orvex::video::recordings::NameRefusal(selected.field).empty()) {
      selected.refusal = Refuse(grpc::StatusCode::INVALID_ARGUMENT, "that isn't a video recording file name");
      return selected;
    }
    selected.path = orvex::video::VideoRecordings::Instance().folder() / orvex::audiolibrary::FromUtf8(selected.field);
    if (!PlainFile(selected.path)) selected.refusal = CantRead(selected.field);
  } else if (!request.video_file_name().empty()) {
    selected.field = request.video_file_name();
    if (!orvex::video::library::NameRefusal(selected.field).empty()) {
      selected.refusal = Refuse(grpc::StatusCode::INVALID_ARGUMENT, "that isn't a video library file name");
      return selected;
    }
    const auto& files = configuration.video_files();
    // A file has to be named in the configuration, not merely be present on disk: an unlisted name
    // gets PERMISSION_DENIED, a listed one that can't be read gets NOT_FOUND.
    if (std::none_of(files.begin(), files.end(), [&](const auto& file) { return file.file_name() == selected.field; })) {
      selected.refusal = not_named();
      return selected;
    }
    selected.path = orvex::video::library::PathOf(selected.field);
    // A link that leads out of the library is none of its files, here as in its listing.
    if (!orvex::video::library::IsLibraryFile(selected.path)) selected.refusal = CantRead(selected.field);
  } else {
    selected.field = request.path();
    const auto& files = configuration.audio_files();
    // Compares the location text exactly as configured, before it becomes a local path. If the
    // configuration says "music/a.wav", a request for "./music/a.wav" is refused although both
    // would lead to the same file.
    if (std::none_of(files.begin(), files.end(), [&](const auto& file) { return file.file_location() == request.path(); })) {
      selected.refusal = not_named();
      return selected;
    }
    // Where this core's players read it: a relative location lies in the
    // audio library, and nothing outside the library is played or served.
    selected.path = orvex::audiolibrary::LocationPath(request.path());
    // Passed only to select the overload that doesn't throw; on an error is_regular_file returns
    // false, which already leads to the refusal.
    std::error_code error;
    if (!orvex::audiolibrary::InsideFolder(selected.path))
      selected.refusal = Refuse(grpc::StatusCode::PERMISSION_DENIED, "that file lies outside the audio library");
    // Opened, a folder at the file's name reads as empty with a size near
    // 2^63, and a pipe waits for a writer: only a file (a link followed) is read.
    else if (!fs::is_regular_file(selected.path, error))
      selected.refusal = CantRead(selected.field);
  }
  return selected;
}

}  // namespace

std::string CallerRefusal(const audio_worker::MeshState& state, const std::vector<RaftMember>& members,
                          const orvex::AuthPrincipal& caller) {
  if (caller.kind == orvex::AuthPrincipalKind::kLocalSocket) return {};
  if (caller.kind != orvex::AuthPrincipalKind::kCertificate || caller.role != orvex::AuthRole::kPeer)
    return "this core's files go only to a peer core presenting its certificate over mutually authenticated TLS";
  if (std::string refusal = mesh_peer_call::Refusal(state, caller, true, "peer data"); !refusal.empty())
    return refusal;
  // Both halves must hold for the same entry: the URI is the caller's, and its instance is in the
  // current member list. If the state still maps instance 3 to a URI but the members are 1 and 2,
  // that certificate is refused. The search runs on past such an entry, so a URI also listed under
  // a current member is accepted.
  for (const auto& [instance, uri] : state.member_core_uris())
    if (uri == caller.uri &&
        std::any_of(members.begin(), members.end(), [&](const RaftMember& member) { return member.id == instance; }))
      return {};
  return "the caller's certificate doesn't belong to a member of this mesh";
}

grpc::Status FetchMeshFile(RaftWorker* raft, grpc::ServerContext* context,
                           const audio_worker::FetchMeshFileRequest& request,
                           grpc::ServerWriter<audio_worker::FetchMeshFileResponse>* writer) {
  if (raft == nullptr) return Refuse(grpc::StatusCode::UNAVAILABLE, kNotRunning);
  // One copy serves both the caller check and the configuration lookup, so the two can't see
  // different states.
  const audio_worker::MeshState state = raft->GetMeshState();
  if (auto refused = RefusedCaller(*raft, state, *context, "FetchMeshFile")) return *refused;
  // Comes after the caller check, so a refused caller isn't told which core this engine serves.
  if (!Serves(request.core_id())) return NotServing(request.core_id());
  const auto configuration = recording_replication::ConfigurationCopy(state, request.core_id());
  if (!configuration) return NoConfiguration(request.core_id());
  // The writer is first used by ServeRange, after this selection, so a request refused up to here
  // ends with a status and no file data.
  const Selected selected = Select(request, *configuration);
  if (selected.refusal) return *selected.refusal;

  return recording_replication::ServeRange(selected.path, request.offset(), request.length(), selected.field,
                                          *context, *writer);
}

// List is given no page bounds; ListingPage does the cutting from the request. No listing is held
// here from one page to the next.
grpc::Status ListMeshRecordings(RaftWorker* raft, grpc::ServerContext* context,
                                const audio_worker::ListMeshRecordingsRequest& request,
                                audio_worker::ListMeshRecordingsResponse* response) {
  if (raft == nullptr) return Refuse(grpc::StatusCode::UNAVAILABLE, kNotRunning);
  const audio_worker::MeshState state = raft->GetMeshState();
  if (auto refused = RefusedCaller(*raft, state, *context, "ListMeshRecordings")) return *refused;
  if (!Serves(request.core_id())) return NotServing(request.core_id());
  const auto configuration = recording_replication::ConfigurationCopy(state, request.core_id());
  if (!configuration) return NoConfiguration(request.core_id());
  *response = recording_replication::ListingPage(
      recording_replication::List(recording_replication::AudioRoots(*configuration),
                                  orvex::video::VideoRecordings::Instance().folder()),
      request);
  return grpc::Status::OK;
}

// Needs no configuration copy, because the transcripts root comes from TranscriptWriter. Fetching
// a listed file through FetchMeshFile does need one, and answers NOT_FOUND without it.
grpc::Status ListMeshTranscripts(RaftWorker* raft, grpc::ServerContext* context,
                                 const audio_worker::ListMeshTranscriptsRequest& request,
                                 audio_worker::ListMeshTranscriptsResponse* response) {
  if (raft == nullptr) return Refuse(grpc::StatusCode::UNAVAILABLE, kNotRunning);
  if (auto refused = RefusedCaller(*raft, raft->GetMeshState(), *context, "ListMeshTranscripts")) return *refused;
  if (!Serves(request.core_id())) return NotServing(request.core_id());
  *response = transcript_replication::ListingPage(
      transcript_replication::ListFiles(orvex::stt::TranscriptWriter::TranscriptsRoot()), request.after_path());
  return grpc::Status::OK;
}

grpc::Status FetchMeshTranscripts(RaftWorker* raft, grpc::ServerContext* context,
                                  const audio_worker::FetchMeshTranscriptsRequest& request,
                                  audio_worker::FetchMeshTranscriptsResponse* response) {
  if (raft == nullptr || !raft->IsRunning()) return Refuse(grpc::StatusCode::UNAVAILABLE, kNotRunning);
  if (auto refused = RefusedCaller(*raft, raft->GetMeshState(), *context, "FetchMeshTranscripts")) return *refused;
  // Core id and role are taken from a single view, so a change of identity between two reads can't
  // pair the old id with the new role; that is why Serves isn't used here.
  const MeshIdentity::View view = MeshIdentity::Instance().Current();
  const std::string core = std::to_string(request.core_id());
  if (view.core_id != request.core_id()) return NotServing(request.core_id());
  if (view.role != MeshIdentity::Role::kActive)
    return Refuse(grpc::StatusCode::FAILED_PRECONDITION, "this instance isn't core " + core + "'s active one");
  transcript_replication::Journal& journal = transcript_replication::Journal::Instance();
  // Zero answers at once, 250 waits up to 250 ms, and 60000 is cut to 10000. The callback lets the
  // wait end when the client cancels. However the wait ends, Since builds the answer, so a timeout
  // is an OK reply and not an error.
  if (request.wait_ms() != 0)
    journal.Wait(request.origin(), request.after_sequence(), std::min(request.wait_ms(), kLongestWaitMs),
                 [context] { return context->IsCancelled(); });
  *response = journal.Since(request.origin(), request.after_sequence(), kMostTranscripts);
  return grpc::Status::OK;
}

grpc::Status FetchSecurityBundle(RaftWorker* raft, grpc::ServerContext* context,
                                 const audio_worker::FetchSecurityBundleRequest& request,
                                 audio_worker::SecurityBundle* response) {
  if (raft == nullptr || !raft->IsRunning()) return Refuse(grpc::StatusCode::UNAVAILABLE, kNotRunning);
  const audio_worker::MeshState state = raft->GetMeshState();
  const orvex::AuthPrincipal caller = orvex::CallerOf(*context);
  // Filled in by Authorize; it decides which form of the bundle Build makes, so it means something
  // only once the refusal has proved empty.
  bool for_witness = false;
  const std::string refusal =
      SecurityReplication::Authorize(state, raft->ServerId(), MeshIdentity::Instance().CoreId(), raft->GetMembers(),
                                     request, caller, for_witness);
  if (!refusal.empty()) {
    LOG(WARNING) << "IntermeshConfigurationService::FetchSecurityBundle: refused instance " << request.instance_id()
                 << " from " << orvex::RpcPeerText(orvex::PeerOf(*context)) << ": " << refusal;
    return Refuse(grpc::StatusCode::PERMISSION_DENIED, refusal);
  }
  SecurityReplication& replication = SecurityReplication::Instance();
  // Asked only after the caller is accepted, and reported as FAILED_PRECONDITION because the
  // obstacle lies in this core's own settings, not in the caller's rights.
  if (const std::string share = replication.ShareRefusal(); !share.empty())
    return Refuse(grpc::StatusCode::FAILED_PRECONDITION, "this core can't share its security settings: " + share);
  *response = replication.Build(for_witness);
  LOG(INFO) << "IntermeshConfigurationService::FetchSecurityBundle: sent core " << request.core_id()
            << "'s security settings to " << (for_witness ? "witness " : "standby ") << request.instance_id();
  return grpc::Status::OK;
}

}  // namespace intermesh_peer_data
