#pragma once

// The web-user service's connection to the mesh (WebUserService::MeshHooks):
// five callbacks, each empty until the engine binds it. Without them every
// user and role change is applied to this engine's own tables.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace audio_worker {
class MeshEntry;
}  // namespace audio_worker

struct WebUserMeshHooks {
  // Whether this engine's Raft node is running.
  std::function<bool()> running;
  // Commits the entry and gives its log index, or no value with an error text.
  std::function<std::optional<std::uint64_t>(const audio_worker::MeshEntry&, std::string* error)> commit;
  // Hands the entry to the log without waiting for it.
  std::function<bool(const audio_worker::MeshEntry&)> propose;
  // This engine's core id.
  std::function<std::int32_t()> coreId;
  // The logical core this engine serves.
  std::function<std::int32_t()> logicalCoreId;
  // The members the running engine leaves empty: all five are needed by an
  // engine with a Raft node (without one, only the two identities).
  std::vector<std::string> Unset(bool with_raft) const;
};
