#pragma once

// The Raft node's saved cluster configuration ("config.bin") and its own term
// and vote ("state.bin"), both written whole through WriteFileAtomically, and
// the log store of the same folder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mesh/raft/RaftStoreTypes.h"
#include "mesh/raft/file_log_store.h"

namespace raft_store {

class file_state_mgr {
 public:
  // Creates the folder (0700) when missing and loads its log store.
  file_state_mgr(std::string folder, std::int32_t server_id, std::string endpoint, std::string aux);

  // The saved configuration, or one of this server alone.
  cluster_config load_config() const;
  // Whether a configuration is saved at all.
  bool has_saved_config() const;
  void save_config(const cluster_config& config);
  void save_state(const srv_state& state);
  // The saved state; a 12-byte file is the older form of term and vote.
  std::optional<srv_state> read_state() const;
  std::shared_ptr<file_log_store> load_log_store() { return log_store_; }
  std::int32_t server_id() const { return server_id_; }
  const std::string& folder() const { return folder_; }

  static std::optional<srv_state> ParseState(const std::string& bytes);

 private:
  const std::string folder_;
  const std::int32_t server_id_;
  const std::string endpoint_;
  const std::string aux_;
  std::shared_ptr<file_log_store> log_store_;
};

}  // namespace raft_store
