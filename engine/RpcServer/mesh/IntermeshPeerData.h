#pragma once

// The peer data methods of audio_worker.IntermeshConfigurationService: what
// another engine of the mesh copies from the engine serving a core (its
// configured audio and video files, audio and video recordings, transcript
// files and journal, and security settings). Unlike the administration
// methods they refuse with gRPC status codes. Only peer cores that are
// current members of the mesh (by their certificate) and callers on the
// local socket are served.

#include <string>
#include <vector>

#include "intermesh_configuration.grpc.pb.h"

struct RaftMember;
class RaftWorker;

namespace orvex {
struct AuthPrincipal;
}  // namespace orvex

namespace intermesh_peer_data {

// Empty when the caller may read this engine's files and recordings: the
// local socket, or a peer certificate of an instance that is a member now.
std::string CallerRefusal(const audio_worker::MeshState& state, const std::vector<RaftMember>& members,
                          const orvex::AuthPrincipal& caller);

grpc::Status FetchMeshFile(RaftWorker* raft, grpc::ServerContext* context,
                           const audio_worker::FetchMeshFileRequest& request,
                           grpc::ServerWriter<audio_worker::FetchMeshFileResponse>* writer);
grpc::Status ListMeshRecordings(RaftWorker* raft, grpc::ServerContext* context,
                                const audio_worker::ListMeshRecordingsRequest& request,
                                audio_worker::ListMeshRecordingsResponse* response);
grpc::Status ListMeshTranscripts(RaftWorker* raft, grpc::ServerContext* context,
                                 const audio_worker::ListMeshTranscriptsRequest& request,
                                 audio_worker::ListMeshTranscriptsResponse* response);
grpc::Status FetchMeshTranscripts(RaftWorker* raft, grpc::ServerContext* context,
                                  const audio_worker::FetchMeshTranscriptsRequest& request,
                                  audio_worker::FetchMeshTranscriptsResponse* response);
grpc::Status FetchSecurityBundle(RaftWorker* raft, grpc::ServerContext* context,
                                 const audio_worker::FetchSecurityBundleRequest& request,
                                 audio_worker::SecurityBundle* response);

}  // namespace intermesh_peer_data
