#include "mesh/raft/RaftFolderCheck.h"

#include <algorithm>
#include <filesystem>

#include "mesh/raft/IntrameshStateMachine.h"
#include "mesh/raft/MeshStateStore.h"
#include "mesh/raft/RaftIo.h"
#include "mesh/raft/RaftStoreTypes.h"
#include "mesh/raft/SealedFile.h"
#include "mesh/raft/WriteFileAtomically.h"
#include "mesh/raft/file_log_store.h"
#include "mesh/raft/file_state_mgr.h"
#include "mesh_state.pb.h"

namespace raft_store {

namespace {

std::string Bytes(std::size_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// What is wrong with a cluster configuration's bytes, empty when nothing.
std::string ClusterFault(const std::string& bytes) {
  const auto config = cluster_config::deserialize(bytes);
  if (!config) return "is cut short or cannot be decoded: its " + Bytes(bytes.size()) + " end inside the cluster configuration";
  if (config->servers.empty()) return "names no server";
  for (const srv_config& server : config->servers)
    if (server.id <= 0) return "names server id " + std::to_string(server.id);
  // What the file holds is the configuration's own byte form, whole.
  const std::string again = config->serialize();
  if (again.size() < bytes.size()) return "holds " + Bytes(bytes.size() - again.size()) + " after its cluster configuration";
  if (again != bytes) return "holds flags no cluster configuration is written with";
  return "";
}

}  // namespace

std::string RaftFolderCheck::ConfigFault(const std::string& bytes) {
  if (bytes.empty()) return "is empty";
  const SealedFile::Opened opened = SealedFile::Open(file_state_mgr::kConfigHeading, bytes);
  if (!opened.fault.empty()) return opened.fault;
  return ClusterFault(std::string(opened.body));
}

std::string RaftFolderCheck::StateFault(const std::string& file) {
  const SealedFile::Opened opened = file.empty() ? SealedFile::Opened{}
                                                 : SealedFile::Open(file_state_mgr::kStateHeading, file);
  if (!opened.fault.empty()) return opened.fault;
  const std::string_view bytes = opened.body;
  if (opened.sealed) {
    // What this engine writes: version 2, term, vote and the three flags.
    if (bytes.size() != 16)
      return "holds " + Bytes(bytes.size()) + " after its heading: a saved term and vote is 16 bytes";
    if (bytes[0] != 2) return "is of format version " + std::to_string(static_cast<unsigned char>(bytes[0]));
    return "";
  }
  // The older forms: 12 bytes (term, vote), or the version byte, term, vote
  // and flags: version 1 with one flag, version 2 with up to three.
  if (bytes.size() == 12) return "";
  if (bytes.size() < 14 || bytes.size() > 16)
    return "is " + Bytes(bytes.size()) + " long: a saved term and vote is sealed, or of 12 or 16 bytes";
  const int version = static_cast<unsigned char>(bytes[0]);
  if (version == 2 || (version == 1 && bytes.size() == 14)) return "";
  return "is of format version " + std::to_string(version) + " in " + Bytes(bytes.size());
}

std::string RaftFolderCheck::LogFault(const std::string& bytes) {
  // A record cut short or not wholly written at the end is an append a stop
  // interrupted, never acknowledged; the log ends before it.
  const file_log_store::Walked walked = file_log_store::Inspect(bytes);
  return walked.fault.empty() ? "" : "holds " + walked.fault;
}

std::string RaftFolderCheck::SnapshotFault(const std::string& bytes) {
  if (bytes.empty()) return "is empty";
  std::string seal;
  const auto file = RaftIo::DecodeSnapshotFile(bytes, &seal);
  if (!seal.empty()) return seal;
  if (!file) return "is cut short or cannot be decoded: its " + Bytes(bytes.size()) + " end inside the descriptor";
  if (const std::string fault = ClusterFault(file->configuration.serialize()); !fault.empty())
    return "holds a configuration that " + fault;
  const auto payload = IntrameshStateMachine::DecodePayload(file->data);
  audio_worker::MeshState state;
  if (!payload) return "is cut short: its data ends inside the member records";
  if (!state.ParseFromString(payload->state)) return "is cut short or cannot be decoded: its mesh state does not parse";
  return "";
}

std::optional<RaftFolderCheck::Damage> RaftFolderCheck::Find(const std::string& folder) {
  struct File {
    const char* name;
    std::string (*fault)(const std::string&);
  };
  static constexpr File kFiles[] = {{"config.bin", &ConfigFault},
                                    {"state.bin", &StateFault},
                                    {"log.bin", &LogFault},
                                    {"snapshot.bin", &SnapshotFault}};
  std::string held[std::size(kFiles)];
  bool present[std::size(kFiles)] = {};
  for (std::size_t i = 0; i < std::size(kFiles); ++i) {
    const std::string path = folder + "/" + kFiles[i].name;
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) continue;
    present[i] = true;
    // A link is followed; one that leads nowhere is no file the node saved.
    if (!std::filesystem::is_regular_file(std::filesystem::status(path, error)))
      return Damage{path, "is not a regular file"};
    if (!ReadFile(path, held[i])) return Damage{path, "cannot be read"};
    if (std::string reason = kFiles[i].fault(held[i]); !reason.empty()) return Damage{path, std::move(reason)};
  }
  // A saved cluster of several cores with nothing to start from: no entry,
  // no snapshot and no term. Started so, the node would make a cluster of
  // its own.
  if (present[0]) {
    const std::size_t cores = file_state_mgr::ParseConfig(held[0])->servers.size();
    const auto state = present[1] ? file_state_mgr::ParseState(held[1]) : std::nullopt;
    const bool entries = present[2] && file_log_store::Inspect(held[2]).entries > 0;
    if (cores > 1 && !entries && !present[3] && (!state || state->term == 0))
      return Damage{folder + "/log.bin", std::string(present[2] ? "holds no entry" : "is missing") +
                                            ", with no snapshot and no saved term, while config.bin names a cluster of " +
                                            std::to_string(cores) + " cores"};
  }
  // What the other files show was committed must be in the log or the
  // snapshot: a log that ends before it lost entries this node acknowledged.
  const file_log_store::Walked log = present[2] ? file_log_store::Inspect(held[2]) : file_log_store::Walked{};
  const std::uint64_t logged = log.next - 1;
  const std::uint64_t snapshot = present[3] ? RaftIo::DecodeSnapshotFile(held[3])->index : 0;
  // A log compacted after a snapshot begins past index 1: the entries before
  // it live on only in that snapshot. Without it the node would start with no
  // configuration to lead or vote with and no state, and say nothing.
  if (log.start > snapshot + 1) {
    const std::string begins = ", while log.bin begins at index " + std::to_string(log.start);
    return Damage{folder + "/snapshot.bin",
                  (present[3] ? "reaches index " + std::to_string(snapshot) + begins + ": the entries from index " +
                                    std::to_string(snapshot + 1) + " to " + std::to_string(log.start - 1)
                              : "is missing" + begins + ": the entries before it") +
                      " are in no file"};
  }
  const auto short_of = [&](std::uint64_t index, const std::string& shown) -> std::optional<Damage> {
    if (index <= std::max(logged, snapshot)) return std::nullopt;
    std::string what = !present[2]      ? "is missing"
                       : held[2].empty() ? "is empty"
                       : logged == 0     ? "holds no entry"
                                         : "holds entries up to index " + std::to_string(logged);
    if (present[3]) what += " (and the snapshot reaches index " + std::to_string(snapshot) + ")";
    return Damage{folder + "/log.bin", what + ", while " + shown + " index " + std::to_string(index) +
                                           ": entries this node acknowledged are lost"};
  };
  if (present[0]) {
    if (auto damage = short_of(file_state_mgr::ParseConfig(held[0])->log_idx, "config.bin was saved at")) return damage;
  }
  std::string mesh_bytes;
  audio_worker::MeshState mesh;
  if (ReadFile(folder + "/mesh_state.bin", mesh_bytes) && MeshStateStore::FileFault(mesh_bytes, mesh).empty()) {
    if (auto damage = short_of(mesh.applied_index(), "mesh_state.bin has applied")) return damage;
  }
  return std::nullopt;
}

}  // namespace raft_store
