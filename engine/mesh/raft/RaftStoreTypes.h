#pragma once

// The records of the Raft data folder: a log entry, one server of a cluster
// configuration, the configuration and the server's own term and vote, with
// their byte forms (every integer little-endian).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace raft_store {

// Entry types as the consensus library numbers them.
inline constexpr std::uint8_t kCommandEntry = 1;
inline constexpr std::uint8_t kBarrierEntry = 2;
inline constexpr std::uint8_t kChangeEntry = 3;

struct log_entry {
  std::uint64_t term = 0;
  std::uint8_t type = kCommandEntry;
  std::string data;

  // 8-byte term, 1-byte type, the data.
  std::string serialize() const;
  static std::optional<log_entry> deserialize(const char* bytes, std::size_t length);
  bool operator==(const log_entry&) const = default;
};

struct srv_config {
  std::int32_t id = 0;
  std::int32_t dc_id = 0;
  std::string endpoint;
  std::string aux;
  bool learner = false;
  bool new_joiner = false;
  std::int32_t priority = 1;
  bool operator==(const srv_config&) const = default;
};

struct cluster_config {
  std::uint64_t log_idx = 0;
  std::uint64_t prev_log_idx = 0;
  bool async_replication = false;
  std::string user_ctx;
  std::vector<srv_config> servers;

  std::string serialize() const;
  // Nothing when the bytes are cut short.
  static std::optional<cluster_config> deserialize(const std::string& bytes);
  bool operator==(const cluster_config&) const = default;
};

struct srv_state {
  std::uint64_t term = 0;
  std::int32_t voted_for = -1;  // -1: no vote in this term
  bool election_timer_allowed = true;
  bool catching_up = false;
  bool receiving_snapshot = false;

  // 16 bytes: version 2, term, vote, the three flags.
  std::string serialize() const;
  bool operator==(const srv_state&) const = default;
};

// Little-endian integer helpers shared by the folder's byte forms.
void PutLe(std::string& out, std::uint64_t value, int width);
std::uint64_t GetLe(const char* bytes, int width);

}  // namespace raft_store
