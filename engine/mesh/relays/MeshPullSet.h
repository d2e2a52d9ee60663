#pragma once

// The long-lived peer streams of one mesh relay: one pull per (other core,
// local line), each a thread that keeps one server-streaming call open to
// the core's active instance and calls again after a pause when it ends, and
// the relay's worker thread that brings the pulls in line with what is wanted
// every few seconds. A pull is restarted when another instance serves its
// core. The pulls map is touched only by the worker thread (and Stop, after
// it has been joined); each pull's call context is guarded by the pull's
// mutex so another thread can cancel it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>
#include <utility>

#include <grpcpp/support/status.h>

namespace audio_worker {
class MeshState;
}  // namespace audio_worker

namespace grpc {
class Channel;
class ClientContext;
}  // namespace grpc

class MeshPullSet {
 public:
  using Key = std::pair<std::int32_t, std::uint32_t>;  // (core id, local line id)

  using ChannelSource = std::function<std::shared_ptr<grpc::Channel>(std::int32_t core, std::string* error)>;
  using Call = std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&, grpc::ClientContext*)>;
  // What a relay reads of the mesh to know what to pull and from where.
  struct Mesh {
    std::function<std::int32_t()> core_id;  // the core this engine serves, 0 while standby
    std::function<bool()> running;          // the Raft node runs
    // Shared, never null: read on every tick, however large the state.
    std::function<std::shared_ptr<const audio_worker::MeshState>()> mesh_state;
    ChannelSource channel;  // to the active instance of a core
    std::function<std::map<std::uint32_t, std::string>()> shared_lines;
    // The members the running engine leaves empty: all five are needed.
    std::vector<std::string> Unset() const;
  };

  class Pull {
   public:
    explicit Pull(std::chrono::milliseconds pause) : pause_(pause) {}
    // One call to the core over the channel the source gives (none: nothing
    // happens); a call that ends with an error while the pull runs is logged
    // at INFO as `ended` followed by its message. False when the pull was
    // stopped before the call could begin.
    bool Once(const ChannelSource& source, std::int32_t core, const Call& call, const std::string& ended);
    // A fresh context for the next call, kept so Cancel can reach it; none
    // once the pull is stopping.
    std::shared_ptr<grpc::ClientContext> Begin();
    // The call is over: its context is dropped.
    void End();
    // A message of the call in progress arrived.
    void Heard();
    bool stopping() const { return stop_; }
    // Waits the pause between two calls in steps of a thirtieth; false when
    // the pull was stopped meanwhile.
    bool Pause() const;

   private:
    friend class MeshPullSet;
    void Cancel();

    const std::chrono::milliseconds pause_;
    std::atomic<bool> stop_{false};
    std::int32_t instance_ = 0;
    // Steady-clock time of the call's start or of its last message.
    std::atomic<std::int64_t> heard_ns_{0};
    std::mutex mutex_;
    std::shared_ptr<grpc::ClientContext> context_;
    // The call in progress was cancelled for its silence.
    bool silenced_ = false;
    // A silence was told since the pull last heard its core: a core cut off
    // for long is told of once, not at every call made to it.
    std::atomic<bool> silence_told_{false};
    std::thread thread_;
  };
  // What a pull thread runs until its pull stops.
  using Loop = std::function<void(Pull&, std::int32_t core, std::uint32_t line, const std::string& uuid)>;

  static constexpr std::chrono::milliseconds kPeriod{3000};
  // How often a core's peer stream sends something at the latest, by
  // default: its member list again, or an empty transcript event while its
  // line is quiet.
  static constexpr std::chrono::milliseconds kPeerRefresh{10000};
  // The longest refresh the environment may set: three of them, in
  // nanoseconds, stay far inside the steady clock's range.
  static constexpr std::chrono::milliseconds kLongestPeerRefresh{3'600'000};
  // The refresh that text sets (ORVEX_MESH_PEER_REFRESH_MS: a whole number of
  // milliseconds from 1 to kLongestPeerRefresh), else none; null is none.
  static std::optional<std::chrono::milliseconds> PeerRefreshFrom(const char* text);
  // The refresh of this process: kPeerRefresh, or what the environment sets
  // (so that a test of the running engine need not wait half a minute for a
  // silence); read and logged once, at the first call.
  static std::chrono::milliseconds PeerRefresh();
  // A call that has heard nothing for three refreshes is given up and made
  // again: its core went off the network (cut off, its host down) without a
  // close, and what it last told is no longer known to hold.
  static std::chrono::milliseconds Silence() { return 3 * PeerRefresh(); }

  // name prefixes the log line of a failed tick ("MeshLineMembers").
  MeshPullSet(std::string name, std::chrono::milliseconds period = kPeriod);
  ~MeshPullSet();
  MeshPullSet(const MeshPullSet&) = delete;
  MeshPullSet& operator=(const MeshPullSet&) = delete;

  // Starts the worker thread, which runs tick every period until Stop.
  void Start(std::function<void()> tick);
  // Ends the worker thread, then every pull.
  void Stop();

  // Worker thread: keeps the pulls whose key is wanted and whose instance is
  // still the core's (instance_of), stops the others (then calls stopped
  // with the key) and starts a pull running loop for every new wanted key.
  void Keep(const std::map<Key, std::string>& wanted, const std::function<std::int32_t(std::int32_t)>& instance_of,
            const Loop& loop, const std::function<void(const Key&)>& stopped = {});
  // Worker thread: stops every pull.
  void StopPulls();
  // Worker thread: cancels every call that has heard nothing for longer than
  // limit, and calls silent with its key (once until the pull hears again). A core cut off the network ends no
  // stream and sends no close: a call waiting on it would wait for good, and
  // what it last told would stay. The pull calls again after its pause.
  void CancelSilent(std::chrono::milliseconds limit, const std::function<void(const Key&)>& silent);
  std::chrono::milliseconds period() const { return period_; }

 private:
  void Run(const std::function<void()>& tick);

  const std::string name_;
  const std::chrono::milliseconds period_;
  std::map<Key, std::unique_ptr<Pull>> pulls_;
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread worker_;
};
