#pragma once

// The plan of audio between the cores of a mesh: pure functions over a copy
// of the replicated state and the Raft members. Each core publishes what it
// shares (exports) and the remote entities it wants (imports, with the local
// port of a unicast receive); an owner sends each imported export once per
// importing core (unicast) or once per entity (multicast).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mesh/MeshEntity.h"
#include "mesh/raft/RaftMember.h"
#include "mesh_state.pb.h"

// The audio transport of one member as the plan uses it.
struct MeshTransport {
  std::string host;
  std::int32_t codec = 0;
  std::uint32_t port_range_start = 0;
  std::uint32_t port_range_end = 0;
  bool multicast = false;
  std::string multicast_address;
  std::string grpc_endpoint;
  bool encrypted = false;

  friend bool operator==(const MeshTransport&, const MeshTransport&) = default;
};

// One stream this core sends.
struct MeshSend {
  MeshEntity entity;
  std::int32_t target_core = 0;  // 0: multicast
  std::uint32_t channel_count = 0;
  std::string address;
  std::uint32_t port = 0;
  std::int32_t codec = 0;
  bool encrypted = false;
  std::string key_exchange_endpoint;

  friend bool operator==(const MeshSend&, const MeshSend&) = default;
};

// The stream this core receives for one remote entity.
struct MeshReceive {
  MeshEntity entity;
  std::uint32_t channel_count = 0;
  std::string address;
  std::uint32_t port = 0;
  std::string source_address;
  bool multicast = false;
  std::int32_t codec = 0;
  bool encrypted = false;
  std::string key_exchange_endpoint;

  friend bool operator==(const MeshReceive&, const MeshReceive&) = default;
};

namespace mesh_plan {

using Transports = std::map<std::int32_t, MeshTransport>;

// The host of a gRPC endpoint: between brackets, before the last colon, or whole.
std::string HostOf(const std::string& endpoint);
// Each member's transport under its Raft server id (its first audio
// configuration; without one unicast, codec unknown, ports 7800 to 7810).
Transports TransportsFrom(const std::vector<RaftMember>& members);
// As TransportsFrom, with a failover core served by another member under the
// core id, and the encryption of each core.
Transports TransportsFor(const audio_worker::MeshState& state, const std::vector<RaftMember>& members);
std::optional<audio_worker::MeshExport> FindExport(const audio_worker::MeshState& state, const MeshEntity& entity);
// The streams this core sends: multicast first, then by importing core and entity.
std::vector<MeshSend> Sends(const audio_worker::MeshState& state, const Transports& transports, std::int32_t self);
std::optional<MeshReceive> Receive(const audio_worker::MeshState& state, const Transports& transports,
                                   const MeshEntity& entity, std::uint32_t port);
// Sets every export's multicast port, keeping a published port while it
// stays in range and free; the rest take the lowest free ports (0 when none).
void AssignMulticastPorts(std::vector<audio_worker::MeshExport>& exports, const audio_worker::MeshCoreState& previous,
                          const MeshTransport* own);
// The preferred port when free and in range, else the lowest free one; 0 when none.
std::uint32_t AllocateReceivePort(const MeshTransport& transport, const std::set<std::uint32_t>& used,
                                  std::uint32_t preferred);

}  // namespace mesh_plan
