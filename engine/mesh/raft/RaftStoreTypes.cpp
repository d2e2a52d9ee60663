/*
 * Turns the Raft folder's records into bytes and back. Writers append fields in a fixed order
 * through PutLe, and readers take them in the same order through GetLe, so a change to one side
 * must be matched in the other. Neither helper checks bounds: readers test the remaining length
 * first and return nothing when bytes are cut short.
 */
#include "mesh/raft/RaftStoreTypes.h"

#include <cstring>

namespace raft_store {

void PutLe(std::string& out, std::uint64_t value, int width) {
  // Lowest byte first, and bits above width bytes are dropped: 0x0102 with width 4 gives 02 01 00
  // 00.
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t GetLe(const char* bytes, int width) {
  std::uint64_t value = 0;
  // Without the unsigned char cast, a byte of 0x80 or more could sign-extend and set all the
  // higher bits.
  for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

std::string log_entry::serialize() const {
  std::string out;
  out.reserve(9 + data.size());
  PutLe(out, term, 8);
  out.push_back(static_cast<char>(type));
  out += data;
  return out;
}

std::optional<log_entry> log_entry::deserialize(const char* bytes, std::size_t length) {
  // Nine bytes make a valid entry with empty data; the data stores no length, so the caller's
  // length must end exactly at the entry.
  if (length < 9) return std::nullopt;
  log_entry entry;
  entry.term = GetLe(bytes, 8);
  entry.type = static_cast<std::uint8_t>(bytes[8]);
  entry.data.assign(bytes + 9, length - 9);
  return entry;
}

std::string cluster_config::serialize() const {
  std::string out;
  PutLe(out, log_idx, 8);
  PutLe(out, prev_log_idx, 8);
  out.push_back(async_replication ? 1 : 0);
  PutLe(out, user_ctx.size(), 4);
  out += user_ctx;
  PutLe(out, static_cast<std::uint32_t>(servers.size()), 4);
  for (const srv_config& server : servers) {
    PutLe(out, static_cast<std::uint32_t>(server.id), 4);
    PutLe(out, static_cast<std::uint32_t>(server.dc_id), 4);
    out += server.endpoint;
    out.push_back('\0');
    out += server.aux;
    out.push_back('\0');
    out.push_back(static_cast<char>((server.learner ? 1 : 0) | (server.new_joiner ? 2 : 0)));
    PutLe(out, static_cast<std::uint32_t>(server.priority), 4);
  }
  return out;
}

std::optional<cluster_config> cluster_config::deserialize(const std::string& bytes) {
  std::size_t at = 0;
  // The subtraction can't wrap, because at never passes the end.
  const auto need = [&](std::size_t n) { return bytes.size() - at >= n; };
  const auto take = [&](int width) {
    const std::uint64_t value = GetLe(bytes.data() + at, width);
    at += static_cast<std::size_t>(width);
    return value;
  };
  const auto text = [&](std::string& out) {
    const std::size_t end = bytes.find('\0', at);
    if (end == std::string::npos) return false;
    out.assign(bytes, at, end - at);
    at = end + 1;
    return true;
  };
  cluster_config config;
  // The fixed head: 8 + 8 + 1 for the flag + 4 for the context length.
  if (!need(21)) return std::nullopt;
  config.log_idx = take(8);
  config.prev_log_idx = take(8);
  config.async_replication = bytes[at++] == 1;
  const std::uint64_t context = take(4);
  if (!need(context)) return std::nullopt;
  config.user_ctx.assign(bytes, at, context);
  at += context;
  if (!need(4)) return std::nullopt;
  const auto count = static_cast<std::int32_t>(take(4));
  if (count < 0) return std::nullopt;
  for (std::int32_t i = 0; i < count; ++i) {
    srv_config server;
    if (!need(8)) return std::nullopt;
    server.id = static_cast<std::int32_t>(take(4));
    server.dc_id = static_cast<std::int32_t>(take(4));
    // Order matters: each text moves at past its zero byte, and the 5 bytes are then flags and
    // priority.
    if (!text(server.endpoint) || !text(server.aux) || !need(5)) return std::nullopt;
    const auto flags = static_cast<unsigned char>(bytes[at++]);
    server.learner = (flags & 1) != 0;
    server.new_joiner = (flags & 2) != 0;
    server.priority = static_cast<std::int32_t>(take(4));
    config.servers.push_back(std::move(server));
  }
  return config;
}

std::string srv_state::serialize() const {
  std::string out;
  out.push_back(2);
  PutLe(out, term, 8);
  // No vote, -1, is stored as four 0xff bytes.
  PutLe(out, static_cast<std::uint32_t>(voted_for), 4);
  out.push_back(election_timer_allowed ? 1 : 0);
  out.push_back(catching_up ? 1 : 0);
  out.push_back(receiving_snapshot ? 1 : 0);
  return out;
}

}  // namespace raft_store
