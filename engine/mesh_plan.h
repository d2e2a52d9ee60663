#pragma once

// What the publisher needs of the mesh's audio plan: the audio transport that
// serves each core, and the multicast ports of this core's exports.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "RaftMember.h"
#include "mesh_state.pb.h"

// The audio transport of one member: how its streams reach the other cores.
struct MeshTransport {
  std::int32_t codec = 0;
  std::int32_t stream_allocation_size = 0;
  std::int32_t port_range_start = 0;
  std::int32_t port_range_end = 0;
  bool multicast = false;
  std::string multicast_address;

  static MeshTransport From(const IntermeshAudioConfigurationConfig& configuration);
};

namespace mesh_plan {

// Sets every export's multicast port. With a multicast transport of a valid
// range, an export keeps the published port of the same entity, session and
// part while it lies in the range and is free; every other one takes the
// lowest free port of the range (0 when none is left). Otherwise every port is 0.
void AssignMulticastPorts(std::vector<audio_worker::MeshExport>& exports, const audio_worker::MeshCoreState& published,
                          const MeshTransport* transport);

// The transport serving each core: a member's own (its first audio
// configuration) for the core of its id, the active instance's for a core
// that another instance serves. Cores without a known transport are absent.
std::map<std::int32_t, MeshTransport> TransportsFor(const audio_worker::MeshState& state,
                                                    const std::vector<RaftMember>& members);

}  // namespace mesh_plan
