/*
 * Works out which audio streams this core sends and receives, down to address, port, codec and key
 * exchange endpoint. The transports are built first, one per core, and the later steps read that
 * map or one entry of it. Sender and receiver each derive a stream on their own from the same
 * export and the same exporter transport, so a rule changed on one side has to change on the other
 * as well. Nothing is kept between calls; a port stays stable only because the caller hands in
 * what was published or used before.
 */
#include "mesh/raft/mesh_plan.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "mesh/MeshIdentity.h"

namespace mesh_plan {

namespace {

constexpr std::uint32_t kDefaultRangeStart = 7800;
constexpr std::uint32_t kDefaultRangeEnd = 7810;
constexpr int kMulticastDelivery = 1;

constexpr std::int32_t kLastUdpPort = 65535;

// Clamps before the cast, since -1 cast directly would turn into 4294967295.
std::uint32_t NotNegative(std::int32_t value) { return value < 0 ? 0 : static_cast<std::uint32_t>(value); }

// A member's receive range as UDP ports: an end past the last port stops at
// it, and a range that starts past it is none (0 to 0), so no port outside
// 1-65535 is ever handed out, tried or sent to.
std::pair<std::uint32_t, std::uint32_t> UdpRange(std::int32_t start, std::int32_t end) {
  // Without this test 70000 to 70010 would become 70000 to 65535, an inverted range.
  if (start > kLastUdpPort) return {0, 0};
  // For example 65530 to 65540 becomes 65530 to 65535, and -5 to 100 becomes 0 to 100. A start of
  // 0 later keeps both allocators from searching the range.
  return {NotNegative(start), NotNegative(std::min(end, kLastUdpPort))};
}

// The core is not compared, because callers only pass exports that belong to one known core.
bool SameEntity(const audio_worker::MeshExport& item, std::int32_t type, std::uint32_t session, std::uint32_t part) {
  return static_cast<std::int32_t>(item.entity_type()) == type && item.session_id() == session && item.part() == part;
}

// The group port of a multicast exporter's export: the port it published
// when that lies in the exporter's range, where it assigns its exports'
// ports; else 0 (none). A port published under another range (an earlier
// one, the former active's of a failover core, past the last UDP port) is no
// group to send to nor to join, for the sender and every receiver alike.
std::uint32_t GroupPort(const MeshTransport& exporter, const audio_worker::MeshExport& item) {
  const std::uint32_t port = item.multicast_port();
  // Both ends belong to the range. An export that has no port yet carries 0 and gives 0 either
  // way.
  return port >= exporter.port_range_start && port <= exporter.port_range_end ? port : 0;
}

}  // namespace

std::string HostOf(const std::string& endpoint) {
  if (!endpoint.empty() && endpoint.front() == '[') {
    const auto close = endpoint.find(']');
    // The opening bracket is skipped, so the length is one less than the index of the closing one:
    // in [::1]:7000 that index is 4 and the three characters ::1 are taken.
    if (close != std::string::npos) return endpoint.substr(1, close - 1);
    return endpoint;
  }
  const auto colon = endpoint.rfind(':');
  return colon == std::string::npos ? endpoint : endpoint.substr(0, colon);
}

Transports TransportsFrom(const std::vector<RaftMember>& members) {
  Transports transports;
  for (const RaftMember& member : members) {
    MeshTransport transport;
    transport.host = HostOf(member.grpc_endpoint);
    transport.grpc_endpoint = member.grpc_endpoint;
    if (member.audio_configurations.empty()) {
      transport.port_range_start = kDefaultRangeStart;
      transport.port_range_end = kDefaultRangeEnd;
    } else {
      const IntermeshAudioConfigurationConfig& audio = member.audio_configurations.front();
      transport.codec = audio.codec;
      std::tie(transport.port_range_start, transport.port_range_end) =
          UdpRange(audio.port_range_start, audio.port_range_end);
      transport.multicast_address = audio.multicast_address;
      // Multicast without a group address counts as unicast, since there would be no address for
      // the shared stream.
      transport.multicast = audio.delivery_method == kMulticastDelivery && !audio.multicast_address.empty();
    }
    transports[member.id] = std::move(transport);
  }
  return transports;
}

Transports TransportsFor(const audio_worker::MeshState& state, const std::vector<RaftMember>& members) {
  // Lookups go to this untouched map while the copy is overwritten. If core 1 is served by member
  // 2 and core 2 by member 3, core 1 must get member 2's own transport, whatever order the cores
  // come in.
  const Transports by_member = TransportsFrom(members);
  Transports transports = by_member;
  for (const auto& [core_id, core] : state.cores()) {
    if (core.active_instance_id() == 0 || core.active_instance_id() == core_id) continue;
    // A core whose active instance is not a member loses its entry, so no stream is planned to or
    // from the host of a member that isn't serving it.
    if (const auto found = by_member.find(core.active_instance_id()); found != by_member.end())
      transports[core_id] = found->second;
    else
      transports.erase(core_id);
  }
  // Runs after the replacement above because encryption belongs to the core, not to the member
  // serving it. A core without state counts as unencrypted.
  for (auto& [id, transport] : transports) {
    const auto core = state.cores().find(id);
    transport.encrypted =
        core != state.cores().end() && core->second.audio_encryption() == audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM;
  }
  return transports;
}

// An export with no channels is treated as absent. The result is a copy, so it outlives the state
// it was found in.
std::optional<audio_worker::MeshExport> FindExport(const audio_worker::MeshState& state, const MeshEntity& entity) {
  const auto core = state.cores().find(entity.core_id);
  if (core == state.cores().end()) return std::nullopt;
  for (const auto& item : core->second.exports())
    if (SameEntity(item, entity.entity_type, entity.session_id, entity.part) && item.channel_count() != 0) return item;
  return std::nullopt;
}

// Walks the other cores' imports rather than this core's exports, so an export nobody asks for is
// not sent. Without a transport of its own the core sends nothing.
std::vector<MeshSend> Sends(const audio_worker::MeshState& state, const Transports& transports, std::int32_t self) {
  std::vector<MeshSend> sends;
  const auto own_found = transports.find(self);
  if (own_found == transports.end()) return sends;
  const MeshTransport& own = own_found->second;
  // Keyed by entity to merge importers: three cores importing one entity give one multicast send,
  // but three unicast ones.
  std::map<MeshEntity, audio_worker::MeshExport> multicast;
  for (const auto& [core_id, core] : state.cores()) {
    if (core_id == self) continue;
    for (const auto& import : core.imports()) {
      if (import.owner_core_id() != self) continue;
      const MeshEntity entity{self, static_cast<std::int32_t>(import.entity_type()), import.session_id(), import.part()};
      const auto exported = FindExport(state, entity);
      if (!exported) continue;
      if (own.multicast) {
        if (GroupPort(own, *exported) != 0) multicast.emplace(entity, *exported);
        continue;
      }
      const auto importer = transports.find(core_id);
      if (importer == transports.end() || importer->second.host.empty()) continue;
      const std::uint32_t port = import.receive_port();
      // The importer published this port itself, and it must still lie in the importer's present
      // range. With 7800 to 7810, a leftover 7900 gets no stream until a new port is published.
      if (port == 0 || port < importer->second.port_range_start || port > importer->second.port_range_end) continue;
      // Host and port are the importer's, codec and encryption the sender's. For an encrypted
      // unicast stream the sender holds the key exchange endpoint; for multicast Receive gives it
      // to the receiver.
      sends.push_back({entity, core_id, exported->channel_count(), importer->second.host, port, own.codec,
                       own.encrypted, own.encrypted ? importer->second.grpc_endpoint : std::string()});
    }
  }
  for (const auto& [entity, exported] : multicast)
    sends.push_back({entity, 0, exported.channel_count(), own.multicast_address, exported.multicast_port(), own.codec,
                     own.encrypted, {}});
  // The cores come in no defined order, so sorting makes equal states give equal lists that can be
  // compared.
  std::stable_sort(sends.begin(), sends.end(), [](const MeshSend& a, const MeshSend& b) {
    return std::tie(a.target_core, a.entity) < std::tie(b.target_core, b.entity);
  });
  return sends;
}

// The port argument is the local one for unicast and is ignored for multicast, where the export
// names the port.
std::optional<MeshReceive> Receive(const audio_worker::MeshState& state, const Transports& transports,
                                   const MeshEntity& entity, std::uint32_t port) {
  const auto exported = FindExport(state, entity);
  const auto exporter = transports.find(entity.core_id);
  if (!exported || exporter == transports.end() || exporter->second.host.empty()) return std::nullopt;
  const MeshTransport& from = exporter->second;
  MeshReceive receive;
  receive.entity = entity;
  receive.channel_count = exported->channel_count();
  receive.codec = from.codec;
  receive.encrypted = from.encrypted;
  if (from.multicast) {
    const std::uint32_t group_port = GroupPort(from, *exported);
    if (group_port == 0) return std::nullopt;
    receive.multicast = true;
    receive.address = from.multicast_address;
    receive.port = group_port;
    // Only multicast sets the source, as the address there is the group's and doesn't tell who
    // sends.
    receive.source_address = from.host;
    if (from.encrypted) receive.key_exchange_endpoint = from.grpc_endpoint;
    return receive;
  }
  if (port == 0) return std::nullopt;
  receive.address = from.host;
  receive.port = port;
  return receive;
}

void AssignMulticastPorts(std::vector<audio_worker::MeshExport>& exports, const audio_worker::MeshCoreState& previous,
                          const MeshTransport* own) {
  if (own == nullptr || !own->multicast || own->port_range_start == 0 ||
      own->port_range_end < own->port_range_start) {
    for (auto& item : exports) item.set_multicast_port(0);
    return;
  }
  const std::uint32_t first = own->port_range_start;
  const std::uint32_t last = own->port_range_end;
  std::set<std::uint32_t> taken;
  // Kept ports are settled for all exports before new ones are given out. With B on 7800 and a new
  // A listed ahead of it, B keeps 7800 and A gets 7801; in a single pass A would take B's port.
  for (auto& item : exports) {
    item.set_multicast_port(0);
    for (const auto& before : previous.exports()) {
      if (!SameEntity(before, static_cast<std::int32_t>(item.entity_type()), item.session_id(), item.part())) continue;
      const std::uint32_t port = before.multicast_port();
      // The range is tested before the insert, so a port outside it never enters the set. When two
      // exports published the same port, the first keeps it and the other gets a new one below.
      if (port >= first && port <= last && taken.insert(port).second) item.set_multicast_port(port);
      break;
    }
  }
  std::uint32_t next = first;
  for (auto& item : exports) {
    if (item.multicast_port() != 0) continue;
    while (next <= last && taken.contains(next)) ++next;
    // The range is used up: the remaining exports stay at 0, which GroupPort reads as no group.
    if (next > last) break;
    item.set_multicast_port(next);
    taken.insert(next);
  }
}

std::uint32_t AllocateReceivePort(const MeshTransport& transport, const std::set<std::uint32_t>& used,
                                  std::uint32_t preferred) {
  const std::uint32_t first = transport.port_range_start;
  const std::uint32_t last = transport.port_range_end;
  if (preferred != 0 && preferred >= first && preferred <= last && !used.contains(preferred)) return preferred;
  if (first == 0 || first > last) return 0;
  // The counter is 64 bits wide so that it can pass the end: with an end of 4294967295 a 32-bit
  // one would wrap to 0 and never stop.
  for (std::uint64_t port = first; port <= last; ++port)
    if (!used.contains(static_cast<std::uint32_t>(port))) return static_cast<std::uint32_t>(port);
  return 0;
}

}  // namespace mesh_plan
