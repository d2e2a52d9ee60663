/*
 * Works out two parts of the mesh's audio plan from its inputs alone, keeping no state between
 * calls. Port assignment compares new exports with the published ones so that a running stream
 * keeps its port; the transport lookup starts from each member's own configuration and then
 * redirects the cores that another instance serves.
 */
#include "mesh_plan.h"

#include <set>
#include <tuple>

#include "MeshIdentity.h"

MeshTransport MeshTransport::From(const IntermeshAudioConfigurationConfig& configuration) {
  MeshTransport transport;
  transport.codec = configuration.codec;
  transport.stream_allocation_size = configuration.stream_allocation_size;
  transport.port_range_start = configuration.port_range_start;
  transport.port_range_end = configuration.port_range_end;
  transport.multicast = configuration.delivery_method == 1;
  transport.multicast_address = configuration.multicast_address;
  return transport;
}

namespace mesh_plan {

void AssignMulticastPorts(std::vector<audio_worker::MeshExport>& exports, const audio_worker::MeshCoreState& published,
                          const MeshTransport* transport) {
  const bool usable = transport != nullptr && transport->multicast && transport->port_range_start != 0 &&
                      transport->port_range_end >= transport->port_range_start;
  if (!usable) {
    for (auto& item : exports) item.set_multicast_port(0);
    return;
  }
  const auto first = static_cast<std::uint32_t>(transport->port_range_start);
  const auto last = static_cast<std::uint32_t>(transport->port_range_end);
  using Key = std::tuple<std::int32_t, std::uint32_t, std::uint32_t>;
  // Keyed by entity type, session and part, so an export is recognised wherever it now stands in
  // the list.
  std::map<Key, std::uint32_t> before;
  for (const auto& item : published.exports())
    before[{static_cast<std::int32_t>(item.entity_type()), item.session_id(), item.part()}] = item.multicast_port();
  std::set<std::uint32_t> taken;
  std::vector<audio_worker::MeshExport*> waiting;
  for (auto& item : exports) {
    const auto found = before.find({static_cast<std::int32_t>(item.entity_type()), item.session_id(), item.part()});
    // The insert comes last so that only a port in range is marked taken. If two exports were
    // published on one port, the first keeps it and the second waits.
    if (found != before.end() && found->second >= first && found->second <= last && taken.insert(found->second).second) {
      item.set_multicast_port(found->second);
    } else {
      item.set_multicast_port(0);
      waiting.push_back(&item);
    }
  }
  // New ports are given only after all kept ones are known. In a range from 5000 to 5003 with 5001
  // kept, two waiting exports get 5000 and 5002.
  std::uint32_t next = first;
  for (audio_worker::MeshExport* item : waiting) {
    while (next <= last && taken.contains(next)) ++next;
    if (next > last) break;
    item->set_multicast_port(next);
    taken.insert(next);
  }
}

std::map<std::int32_t, MeshTransport> TransportsFor(const audio_worker::MeshState& state,
                                                    const std::vector<RaftMember>& members) {
  std::map<std::int32_t, MeshTransport> by_member;
  for (const RaftMember& member : members)
    if (!member.audio_configurations.empty())
      by_member.emplace(member.id, MeshTransport::From(member.audio_configurations.front()));
  // Redirects are written to a copy and looked up in by_member, so one core's redirect cannot
  // alter what another core finds.
  std::map<std::int32_t, MeshTransport> transports = by_member;
  for (const auto& [core_id, core] : state.cores()) {
    const std::int32_t instance = MeshIdentity::ActiveInstance(state, core_id);
    if (instance == core_id) continue;
    if (const auto found = by_member.find(instance); found != by_member.end()) transports[core_id] = found->second;
  }
  return transports;
}

}  // namespace mesh_plan
