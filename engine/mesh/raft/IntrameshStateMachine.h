#pragma once

// The bridge between the Raft log and the replicated mesh state. It sees only
// committed entries, committed membership changes and snapshots: mesh entries
// go to the MeshStateStore, member records (the aux texts of the servers) to
// its own table. A snapshot carries both: its index, the member records and
// the mesh state bytes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

class MeshStateStore;

class IntrameshStateMachine {
 public:
  // The first byte of a command entry: what it carries.
  static constexpr char kMeshCommand = 1;
  static constexpr char kAuxCommand = 2;

  struct Payload {
    std::uint64_t index = 0;
    std::map<std::int32_t, std::string> aux;
    std::string state;
  };

  IntrameshStateMachine(std::shared_ptr<MeshStateStore> store, std::function<void()> changed);

  // A committed command entry at the index; answers the index.
  std::uint64_t Commit(std::uint64_t index, const std::string& data);
  // A committed configuration: its index and the ids of its servers.
  void CommitConfig(std::uint64_t index, const std::set<std::int32_t>& ids);
  // The data of a snapshot taken at the index.
  std::string Snapshot(std::uint64_t index) const;
  // Installs a snapshot's data; false when it does not parse. The mesh state
  // is restored only when the store has not applied that far already.
  bool Restore(const std::string& payload);
  // Forgets this core's own state before it joins another mesh.
  bool DiscardForJoin();
  // The store's applied index.
  std::uint64_t last_commit_index() const;

  std::map<std::int32_t, std::string> AuxRecords() const;
  std::optional<std::string> AuxOf(std::int32_t id) const;
  const std::shared_ptr<MeshStateStore>& store() const { return store_; }

  static std::string MeshCommand(const std::string& entry_bytes);
  static std::string AuxCommand(std::int32_t id, const std::string& aux);
  static std::string EncodePayload(const Payload& payload);
  static std::optional<Payload> DecodePayload(const std::string& bytes);

 private:
  void Changed() const;

  const std::shared_ptr<MeshStateStore> store_;
  const std::function<void()> changed_;
  mutable std::mutex lock_;
  std::map<std::int32_t, std::string> aux_;
};
