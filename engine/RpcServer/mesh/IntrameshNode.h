#pragma once

// Ties the mesh settings ("intramesh.ini") to the Raft node: decides when Raft
// starts, restarts and stops, refuses settings that would break a cluster or
// collide with another listening port of the engine, keeps why Raft is not
// running, reports the node's status and converts the settings to and from
// their API message. Only this object starts and stops the Raft node.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/raft/RaftWorker.h"
#include "config/EngineConfigs.h"
#include "config/IntrameshConfigData.h"

class IntermeshMembership;

namespace audio_worker {
class IntermeshNodeStatus;
class IntermeshSettings;
}  // namespace audio_worker

class IntrameshNode {
 public:
  // Raised while a file of the Raft folder is damaged and Raft is therefore
  // not started; it names the file. Not under "intermesh/", whose conditions
  // the membership clears while Raft is not running.
  static constexpr char kDamagedFilesCondition[] = "raft/damaged_file";

  struct Outcome {
    bool ok = true;
    std::string error;
    std::vector<std::string> warnings;
  };
  // The answer to a change that runs but could not be stored.
  static constexpr char kNotStored[] =
      "the settings are in use but intramesh.ini could not be saved; they are lost on restart";

  IntrameshNode(orvex::EngineConfigs configs, std::shared_ptr<RaftWorker> raft,
                std::shared_ptr<IntermeshMembership> membership);

  // Run with the node's lock held, on every successful start and every stop.
  void SetOnStarted(std::function<void()> callback);
  void SetOnStopped(std::function<void()> callback);

  orvex::IntrameshConfigData Settings() const;
  RaftWorker::Options OptionsFor(const orvex::IntrameshConfigData& settings) const;
  // At engine start and after a membership reset.
  void StartIfEnabled();
  // A change of the mesh settings: the fields it sets on the record it is
  // given, or the refusal (the record then unchanged). It is applied onto the
  // record as it is when the node takes it, and again onto the record as the
  // save finds it, so that what two callers change at once (a client each, or
  // a client and the membership naming this core) all stays. It must not
  // take the settings cell's lock.
  using Change = std::function<std::string(orvex::IntrameshConfigData&)>;
  Outcome Apply(const Change& change);
  // The whole record in place of the one held.
  Outcome Apply(const orvex::IntrameshConfigData& settings);
  Outcome SetEnabled(bool enabled);
  // The first clash of the Raft port with another port of the engine; empty when none.
  std::string PortConflict(const orvex::IntrameshConfigData& settings) const;
  void FillStatus(audio_worker::IntermeshNodeStatus& status) const;
  // Why the node does not run, in words that follow "the mesh node "; empty while it runs.
  std::string WhyNotRunning() const;
  std::uint64_t Version() const;
  void WaitForChange(std::uint64_t seen, std::uint32_t timeout_ms) const;
  // After the gRPC port moved: a warning, or empty.
  std::string RpcEndpointChanged();

  static void ToProto(const orvex::IntrameshConfigData& settings, audio_worker::IntermeshSettings& message);
  // Applies the fields present in the message; an error text (settings unchanged) or empty.
  static std::string FromProto(const audio_worker::IntermeshSettings& message, orvex::IntrameshConfigData& settings);

 private:
  Outcome StartLocked(const orvex::IntrameshConfigData& settings);
  void StopLocked();
  void ChangedLocked();
  std::string RaftFolder() const;

  orvex::EngineConfigs configs_;
  const std::shared_ptr<RaftWorker> raft_;
  const std::shared_ptr<IntermeshMembership> membership_;
  const bool not_in_safe_mode_;
  std::function<void()> on_started_;
  std::function<void()> on_stopped_;
  std::string last_error_;
  std::uint64_t version_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};
