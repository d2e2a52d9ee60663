/*
 * Keeps a node's cluster configuration and its term and vote in two sealed files, and owns the log
 * store of the same folder. Saving serializes, seals and replaces the file; loading reads it,
 * opens the seal and decodes the body. Neither value is cached here, so each load goes back to the
 * disk.
 */
#include "mesh/raft/file_state_mgr.h"

#include "mesh/raft/SealedFile.h"
#include "mesh/raft/WriteFileAtomically.h"

namespace raft_store {

file_state_mgr::file_state_mgr(std::string folder, std::int32_t server_id, std::string endpoint, std::string aux)
    : folder_(std::move(folder)), server_id_(server_id), endpoint_(std::move(endpoint)), aux_(std::move(aux)) {
  // The folder must exist before the log store, which loads its file on construction.
  MakeRaftFolder(folder_);
  log_store_ = std::make_shared<file_log_store>(folder_);
}

bool file_state_mgr::has_saved_config() const {
  std::string bytes;
  return ReadFile(folder_ + "/config.bin", bytes) && ParseConfig(bytes).has_value();
}

cluster_config file_state_mgr::load_config() const {
  std::string bytes;
  if (ReadFile(folder_ + "/config.bin", bytes)) {
    if (auto saved = ParseConfig(bytes)) return *saved;
  }
  // Reached when the file cannot be read or does not parse, the same cases in which
  // has_saved_config answers false. The result is returned without being saved.
  cluster_config alone;
  alone.servers.push_back(srv_config{server_id_, 0, endpoint_, aux_, false, false, 1});
  return alone;
}

bool file_state_mgr::save_config(const cluster_config& config) {
  const std::string bytes = ConfigFileBytes(config);
  return WriteFileAtomically(folder_ + "/config.bin", bytes.data(), bytes.size());
}

bool file_state_mgr::save_state(const srv_state& state, std::string* error) {
  const std::string bytes = StateFileBytes(state);
  return WriteFileAtomically(folder_ + "/state.bin", bytes.data(), bytes.size(), 0, error);
}

std::optional<srv_state> file_state_mgr::read_state() const {
  std::string bytes;
  if (!ReadFile(folder_ + "/state.bin", bytes)) return std::nullopt;
  return ParseState(bytes);
}

std::string file_state_mgr::ConfigFileBytes(const cluster_config& config) {
  return SealedFile::Seal(kConfigHeading, config.serialize());
}

std::string file_state_mgr::StateFileBytes(const srv_state& state) {
  return SealedFile::Seal(kStateHeading, state.serialize());
}

std::optional<cluster_config> file_state_mgr::ParseConfig(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  const SealedFile::Opened opened = SealedFile::Open(kConfigHeading, bytes);
  if (!opened.fault.empty()) return std::nullopt;
  return cluster_config::deserialize(std::string(opened.body));
}

std::optional<srv_state> file_state_mgr::ParseState(const std::string& file) {
  if (file.empty()) return std::nullopt;
  const SealedFile::Opened opened = SealedFile::Open(kStateHeading, file);
  if (!opened.fault.empty()) return std::nullopt;
  const std::string_view bytes = opened.body;
  srv_state state;
  // Only the older forms come without a seal: 12 bytes of term and vote, or
  // the version byte, term, vote and flags.
  if (!opened.sealed && bytes.size() <= 12) {
    if (bytes.size() < 12) return std::nullopt;
    state.term = GetLe(bytes.data(), 8);
    state.voted_for = static_cast<std::int32_t>(GetLe(bytes.data() + 8, 4));
    return state;
  }
  // A sealed body of 12 bytes or fewer also arrives here and is refused, since bytes[13] is read
  // below without a further check.
  if (bytes.size() < 14) return std::nullopt;
  const auto version = static_cast<unsigned char>(bytes[0]);
  state.term = GetLe(bytes.data() + 1, 8);
  state.voted_for = static_cast<std::int32_t>(GetLe(bytes.data() + 9, 4));
  state.election_timer_allowed = bytes[13] == 1;
  // Below version 2 these two flags keep the defaults of srv_state. From version 2 on each has its
  // own length check, so a 14-byte body reads as false for both.
  if (version >= 2) {
    state.catching_up = bytes.size() > 14 && bytes[14] == 1;
    state.receiving_snapshot = bytes.size() > 15 && bytes[15] == 1;
  }
  return state;
}

}  // namespace raft_store
