#pragma once

// The failover watch of every member: its thread ticks every 200 ms while the
// Raft node runs and announces into the mesh which core URI this member
// presents (so other cores know its certificate); and the local-address test,
// which the identity uses to tell whether this engine holds its group's
// virtual IP. The duties towards a failover group come with their hooks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class RaftWorker;

namespace audio_worker {
class GetFullConfigurationResponse;
class MeshState;
}  // namespace audio_worker

class FailoverMonitor {
 public:
  struct Hooks {
    // "urn:orvex:core:" and this engine's core identifier; empty: nothing announced.
    std::function<std::string()> core_uri;
  };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  FailoverMonitor(std::shared_ptr<RaftWorker> raft, Hooks hooks, Clock clock = {});
  ~FailoverMonitor();
  FailoverMonitor(const FailoverMonitor&) = delete;
  FailoverMonitor& operator=(const FailoverMonitor&) = delete;

  // Starts the thread once; serving is false on an engine that starts as a standby.
  void Start(bool serving);
  // Ends and joins the thread; safe to call more than once.
  void Stop();
  // This engine's current configuration, published as its core's copy while
  // it serves the core of its failover group.
  void SetConfiguration(const audio_worker::GetFullConfigurationResponse& configuration);

  // Whether the address (an optional "/" and prefix length is ignored) is on
  // one of this host's interfaces: an IPv6 address when a socket can bind to
  // it, an IPv4 one when an interface that is up and not loopback carries it.
  static bool AddressIsLocal(const std::string& address);

 private:
  void Run();
  void Tick();
  // Proposes this member's core URI until the mesh state shows it, at most every 5 s.
  void PublishIdentity(const audio_worker::MeshState& state, std::int32_t self);
  // Proposes the configuration copy when the mesh holds another, at most every second.
  void PublishConfiguration(const audio_worker::MeshState& state, std::int32_t core, std::int32_t self);
  std::chrono::steady_clock::time_point Now() const;

  const std::shared_ptr<RaftWorker> raft_;
  const Hooks hooks_;
  const Clock clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool serving_ = true;
  std::chrono::steady_clock::time_point identity_not_before_{};
  std::chrono::steady_clock::time_point configuration_not_before_{};
  // The deterministic serialization of the last configuration given (under the mutex).
  std::string configuration_bytes_;
  std::thread thread_;
};
