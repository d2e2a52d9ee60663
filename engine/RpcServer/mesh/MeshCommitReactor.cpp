#include "RpcServer/mesh/MeshCommitReactor.h"

#include <optional>
#include <utility>

#include "intermesh_configuration.pb.h"
#include "mesh/raft/RaftWorker.h"
#include "mesh_state.pb.h"

grpc::ServerUnaryReactor* MeshCommitReactor::Start(RaftWorker& raft, const audio_worker::MeshEntry& entry,
                                                   audio_worker::IntermeshActionResponse* response, Judge judge) {
  std::shared_ptr<MeshCommitReactor> reactor(new MeshCommitReactor(response));
  reactor->self_ = reactor;
  MeshCommitReactor* raw = reactor.get();
  // The answer may come at once, on this thread, before Start returns: gRPC
  // takes a reactor finished inside the method it returns from.
  raft.CommitMeshEntryAsync(entry, [reactor = std::move(reactor), judge = std::move(judge)](
                                       std::optional<std::uint64_t> index, const std::string& error) {
    if (index && judge) {
      if (std::string refused = judge(); !refused.empty()) return reactor->Answer(false, refused);
    }
    reactor->Answer(index.has_value(), error);
  });
  return raw;
}

grpc::ServerUnaryReactor* MeshCommitReactor::Answered() {
  std::shared_ptr<MeshCommitReactor> reactor(new MeshCommitReactor(nullptr));
  reactor->self_ = reactor;
  reactor->finished_ = true;
  reactor->Finish(grpc::Status::OK);
  return reactor.get();
}

void MeshCommitReactor::Answer(bool committed, const std::string& error) {
  if (finished_.exchange(true)) return;
  if (committed) {
    response_->set_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  } else {
    response_->set_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
    response_->set_error(error);
  }
  Finish(grpc::Status::OK);
}

void MeshCommitReactor::OnCancel() {
  // The change may still commit: the caller only learns nothing of it.
  if (!finished_.exchange(true)) Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the call was cancelled"));
}

void MeshCommitReactor::OnDone() {
  // The node's answer may still hold the reactor; it touches nothing once finished.
  std::shared_ptr<MeshCommitReactor> self = std::move(self_);
}
