#pragma once

// The answer to a call that commits one mesh change, without a thread waiting
// for it: the change is handed to the Raft node and the call is finished from
// the node's answer (on the Raft loop once the change is committed and
// applied), or as cancelled when the caller goes first. Exactly one of the two
// writes the response and finishes the call; the reactor lives until gRPC is
// done with the call and the node has answered.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/support/server_callback.h>

namespace audio_worker {
class IntermeshActionResponse;
class MeshEntry;
}  // namespace audio_worker

class RaftWorker;

class MeshCommitReactor final : public grpc::ServerUnaryReactor {
 public:
  // Why a committed change did not take hold in the state this core applied
  // (the state's rules refused it); empty when it did.
  using Judge = std::function<std::string()>;
  // Commits entry through raft and answers response with its outcome: a
  // change committed but refused by the state's rules, as judge (when given)
  // says on the Raft loop once it is applied, is answered as failed.
  static grpc::ServerUnaryReactor* Start(RaftWorker& raft, const audio_worker::MeshEntry& entry,
                                         audio_worker::IntermeshActionResponse* response, Judge judge = {});
  // A call answered at once (a refusal before anything was proposed).
  static grpc::ServerUnaryReactor* Answered();

  void OnCancel() override;
  void OnDone() override;

 private:
  explicit MeshCommitReactor(audio_worker::IntermeshActionResponse* response) : response_(response) {}
  // Writes the outcome and finishes the call, unless it was finished already.
  void Answer(bool committed, const std::string& error);

  audio_worker::IntermeshActionResponse* response_;
  std::atomic<bool> finished_{false};
  // Held by the reactor until OnDone and by the node's answer until it ran.
  std::shared_ptr<MeshCommitReactor> self_;
};
