#pragma once

// The Raft node's saved cluster configuration ("config.bin") and its own term
// and vote ("state.bin"), both written whole through WriteFileAtomically, and
// the log store of the same folder. Each file is sealed (SealedFile: a
// heading, the body's length and CRC-32, then the body), so that a byte the
// disk changed is found rather than read as another cluster, term or vote;
// a file of an earlier engine, the body alone, is still read and is written
// sealed at its next save.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "mesh/raft/RaftStoreTypes.h"
#include "mesh/raft/file_log_store.h"

namespace raft_store {

class file_state_mgr {
 public:
  // Headings of the two files.
  static constexpr char kConfigHeading[] = "ORVXCFG1";
  static constexpr char kStateHeading[] = "ORVXSTA1";

  // Creates the folder (0700) when missing and loads its log store.
  file_state_mgr(std::string folder, std::int32_t server_id, std::string endpoint, std::string aux);

  // The saved configuration, or one of this server alone.
  cluster_config load_config() const;
  // Whether a configuration is saved at all.
  bool has_saved_config() const;
  // Both answer whether the file now holds what was given; on failure
  // `error`, when given, says why.
  bool save_config(const cluster_config& config);
  bool save_state(const srv_state& state, std::string* error = nullptr);
  // The saved state; a 12-byte file is the older form of term and vote.
  std::optional<srv_state> read_state() const;
  std::shared_ptr<file_log_store> load_log_store() { return log_store_; }
  std::int32_t server_id() const { return server_id_; }
  const std::string& folder() const { return folder_; }

  // The bytes of each file as it is written.
  static std::string ConfigFileBytes(const cluster_config& config);
  static std::string StateFileBytes(const srv_state& state);
  // What a file's bytes hold, sealed or of the older form; nothing when they
  // do not decode or their seal is broken (RaftFolderCheck says why, and the
  // node does not start on such a file).
  static std::optional<cluster_config> ParseConfig(const std::string& bytes);
  static std::optional<srv_state> ParseState(const std::string& bytes);

 private:
  const std::string folder_;
  const std::int32_t server_id_;
  const std::string endpoint_;
  const std::string aux_;
  std::shared_ptr<file_log_store> log_store_;
};

}  // namespace raft_store
