#pragma once

// Who is on the other cores' copies of this core's shared party lines. For
// every other core that exports a line this core shares (same mesh line
// uuid), one long-lived call to that core's StreamPeerPartyLineMembers keeps
// the latest member list of (core, line); a change of who sits on which slot
// is told through the changed hook, so the party-line relay rebinds its slot
// channels at once. Also holds, process-wide, the current instance and the
// source of this core's own members that the peer stream serves.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mesh/relays/MeshPullSet.h"

namespace audio_worker {
class MeshLineMember;
class MeshState;
class PeerPartyLineMembers;
}  // namespace audio_worker

class MeshLineMembers {
 public:
  using Members = std::vector<audio_worker::MeshLineMember>;
  using Source = std::function<Members(std::uint32_t line)>;
  struct Hooks : MeshPullSet::Mesh {
    std::function<std::string(std::int32_t core)> core_name;  // the mesh member's name, or empty
    std::function<void()> changed;
    // The members the running engine leaves empty: all seven are needed.
    std::vector<std::string> Unset() const;
  };

  // Starts the worker thread (one tick per period, the same pause between
  // the calls of a pull); a call that hears nothing for silence is made again.
  explicit MeshLineMembers(Hooks hooks, std::chrono::milliseconds period = MeshPullSet::kPeriod,
                           std::chrono::milliseconds silence = MeshPullSet::Silence());
  ~MeshLineMembers();
  MeshLineMembers(const MeshLineMembers&) = delete;
  MeshLineMembers& operator=(const MeshLineMembers&) = delete;

  static void SetCurrent(std::shared_ptr<MeshLineMembers> instance);
  static std::shared_ptr<MeshLineMembers> Current();
  static void SetLocalSource(Source source);
  // This core's members of a line; empty without a source.
  static Members LocalMembers(std::uint32_t line);

  // The members other cores reported for a local line, lower core ids first.
  Members Remote(std::uint32_t line) const;
  // Keeps one received message of (core, line): core id and name set here.
  void Store(std::int32_t core, std::uint32_t line, const audio_worker::PeerPartyLineMembers& message);
  void Drop(std::int32_t core, std::uint32_t line);
  // One pass of the worker: the pulls in line with the mesh.
  void Tick();

 private:
  using Key = MeshPullSet::Key;

  void PullLoop(MeshPullSet::Pull& pull, std::int32_t core, std::uint32_t line, const std::string& uuid);
  // Removes the stored list; true when there was one.
  bool Forget(const Key& key);

  const Hooks hooks_;
  const std::chrono::milliseconds silence_;
  mutable std::mutex members_mutex_;
  std::map<Key, Members> stored_;
  MeshPullSet pulls_;
};
