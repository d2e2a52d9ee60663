#pragma once

// Publishes this core's share of the replicated mesh state: what it exports,
// what it imports and whether its audio between cores is encrypted. A thread
// compares what the engine wants with what the state shows for this core and
// proposes the differences through the Raft node, at most one batch a second,
// until they agree. The same thread hands each new mesh state to the state
// handler, with what changed in it since the state it handed before, and
// calls the tick handler on every pass.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/MeshStateChanges.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh_state.pb.h"

class RaftWorker;

class MeshPublisher {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit MeshPublisher(std::shared_ptr<RaftWorker> raft);
  ~MeshPublisher();
  MeshPublisher(const MeshPublisher&) = delete;
  MeshPublisher& operator=(const MeshPublisher&) = delete;

  // Throws std::system_error, left stopped, when the host refuses its thread.
  void Start();
  void Stop();

  // The exports of the source "config".
  void SetDesiredExports(std::vector<audio_worker::MeshExport> exports);
  void SetDesiredExports(const std::string& source, std::vector<audio_worker::MeshExport> exports);
  void SetDesiredImports(std::vector<audio_worker::MeshImport> imports);
  using StateHandler = std::function<void(const audio_worker::MeshState&, const MeshStateChanges&)>;
  // A new handler is handed everything first.
  void SetStateHandler(StateHandler handler);
  void SetTickHandler(std::function<void()> handler);
  void SetAudioEncryptionSource(std::function<audio_worker::MeshAudioEncryption()> source);
  // A pass at once, without the one-second hold.
  void Poke();
  void NotifyStateChanged();
  bool InSync() const;

  // One comparison and, when needed, one batch of proposals; true when this
  // core's share already matches.
  bool Reconcile(const audio_worker::MeshState& state);

  // Tests: the steady clock of the hold between proposals.
  void SetClock(Clock clock);

 private:
  // Between two batches of proposals.
  static constexpr std::chrono::seconds kProposalHold{1};
  static constexpr std::chrono::seconds kInSyncPass{10};
  static constexpr std::chrono::seconds kOutOfSyncPass{1};

  void Run();
  void WakeLocked(bool clear_hold);

  const std::shared_ptr<RaftWorker> raft_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool state_changed_ = true;
  bool poked_ = true;
  bool in_sync_ = false;
  std::map<std::string, std::vector<audio_worker::MeshExport>> desired_exports_;
  std::optional<std::vector<audio_worker::MeshImport>> desired_imports_;
  StateHandler state_handler_;
  // Where the state last handed to this handler stood.
  MeshStateStore::Mark handed_;
  std::uint64_t handler_generation_ = 0;
  std::function<void()> tick_handler_;
  std::function<audio_worker::MeshAudioEncryption()> encryption_source_;
  std::chrono::steady_clock::time_point next_attempt_{};
  // Counts the clears of the hold: one made while a pass was proposing is
  // not undone by the hold that pass then sets.
  std::uint64_t hold_clears_ = 0;
  Clock clock_;
  std::thread thread_;
};
