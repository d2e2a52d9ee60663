/*
 * Keeps this core's audio streams from and to other cores in step with the shared mesh state.
 * Receives are opened on demand by Open and kept in receives_; sends follow from the state alone
 * and are kept in sends_. Apply compares both maps with the plans of mesh_plan, restarts what
 * differs and starts what is missing, while Tick expires unused receives, follows party line slots
 * and repeats failed starts. A route or panel listen whose remote source cannot be heard waits in
 * MeshChannels until RetryPendingRoutes makes it. mutex_ guards the maps, and methods ending in
 * Locked expect it to be held.
 */
#include "mesh/router/MeshRouter.h"

#include "logging/Log.h"

#include "AES67Worker.h"
#include "audio/AudioChannel.h"
#include "common/EntityKey.h"
#include "mesh/MeshChannels.h"
#include "mesh/MeshIdentity.h"
#include "mesh/MeshLineSlots.h"
#include "inbound/InboundStream.h"
#include "outbound/OutboundStream.h"
#include "partylines/PanelConfiguration.h"
#include "partylines/PartyLineManager.h"
#include "mesh/raft/RaftWorker.h"
#include "config/StreamCodes.h"
#include "system.pb.h"
#include "mesh_state.pb.h"

namespace {

constexpr std::int32_t kTransportUdp = 1;
constexpr std::int32_t kEncryptionMlkem = 1;
// Chosen for multicast on both sides, by plan.multicast for a receive and by target_core 0 for a
// send; the two choices must stay in agreement or the ends of a stream differ in method.
constexpr std::int32_t kEncryptionMlkemGroup = 3;
constexpr std::uint8_t kClockReferenceIndependent = 2;

// The mesh carries L24 for a codec it has no format for (unknown, Codec2).
std::uint64_t FormatOf(std::int32_t codec) {
  // Receives and sends both take their format from here, so the two ends of a mesh stream settle
  // on the same one for the same codec.
  const std::uint64_t format = stream_codes::AudioFormatFromCodec(codec);
  return format == 0 ? 4 : format;
}

AudioChannelKey OutboundKey(std::uint32_t session, std::int32_t channel) {
  return {MakeEntityKey(session, kEntityTypeOutboundChannel), channel};
}

// A configured route from a channel of a mesh receive, named by the remote
// channel, as a route waiting for its source is kept: listed and saved with
// the configuration, made once its source can be routed.
audio_worker::AudioStreamChannelAssociation WaitingRoute(const MeshEntity& entity, const MeshRouter::Route& route) {
  // The source is named by the entity and not by route.source.key: that key holds the local
  // receive session, which means nothing once the receive is closed. Only the channel index
  // carries over.
  audio_worker::AudioStreamChannelAssociation association;
  auto* source = association.mutable_source_channel();
  source->set_core_id(entity.core_id);
  source->set_entity_type(static_cast<audio_worker::EntityType>(entity.entity_type));
  source->set_session_id(entity.session_id);
  source->set_channel_index(route.source.channel_index);
  auto* destination = association.mutable_destination_channel();
  destination->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  destination->set_session_id(route.outbound_session);
  destination->set_channel_index(route.destination_channel);
  association.set_gain(route.gain);
  return association;
}

// The lambdas share ownership of the worker, so it lives as long as the source does. A null worker
// reads as a mesh that is not running, with an empty state and no members.
MeshRouter::MeshSource SourceOf(std::shared_ptr<RaftWorker> raft) {
  MeshRouter::MeshSource source;
  source.running = [raft] { return raft && raft->IsRunning(); };
  source.state = [raft] { return raft ? raft->GetMeshState() : audio_worker::MeshState{}; };
  source.members = [raft] { return raft ? raft->GetMembers() : std::vector<RaftMember>{}; };
  return source;
}

// A null worker gives an Audio whose functions are all empty. The router tests a function before
// calling it, so it then starts nothing and reports failure instead of crashing.
MeshRouter::Audio AudioOf(std::shared_ptr<AES67Worker> aes67) {
  MeshRouter::Audio audio;
  if (!aes67) return audio;
  audio.start_inbound = [aes67](const InboundAudioStreamConfig& config) { return aes67->StartInboundStream(config, true); };
  audio.stop_inbound = [aes67](const std::string& address, std::uint32_t port) {
    return aes67->StopInboundStream(address, port);
  };
  // A send is started marked, so no configuration snapshot or listing sees
  // it as a client's stream before mark_outbound runs.
  audio.start_outbound = [aes67](const OutboundAudioStreamConfig& config) {
    return aes67->StartOutboundStream(config, OutboundStreamMarks{.infrastructure = true, .routes_owned = true});
  };
  audio.stop_outbound = [aes67](std::uint32_t session) { return aes67->StopOutboundStream(session); };
  audio.mark_inbound = [aes67](std::uint32_t session) { aes67->MarkInboundStreamInfrastructure(session); };
  // A send's routes are the router's alone: clients and configurations route
  // into it no more than they remove it.
  audio.mark_outbound = [aes67](std::uint32_t session) { aes67->MarkOutboundStreamInfrastructure(session, true); };
  audio.add_route = [aes67](AudioChannelKey source, AudioChannelKey destination, float gain) {
    return aes67->AddOwnedRouteToOutboundStream(source, destination, gain);
  };
  // False means that the panel does not exist or that it refused the source; RetryPendingRoutes
  // takes either as a reason to drop the waiting listen.
  audio.add_panel_listen = [aes67](std::int32_t panel_id, std::uint32_t key_position, AudioChannelKey source) {
    const auto panel =
        aes67->GetPanelConfiguration(MakeEntityKey(static_cast<std::uint32_t>(panel_id), kEntityTypePanel));
    return panel && panel->add_listen_source(key_position, source);
  };
  audio.panel_listens = [aes67] {
    std::vector<MeshRouter::PanelListen> listens;
    for (const auto& [key, panel] : aes67->GetPanelConfigurations()) {
      if (!panel) continue;
      for (const auto& [position, entity] : panel->keys())
        for (const auto& source : entity.listen_sources) listens.push_back({panel->panel_id(), position, source});
    }
    return listens;
  };
  audio.remove_panel_listen = [aes67](std::int32_t panel_id, std::uint32_t key_position, AudioChannelKey source) {
    const auto panel =
        aes67->GetPanelConfiguration(MakeEntityKey(static_cast<std::uint32_t>(panel_id), kEntityTypePanel));
    return panel && panel->remove_listen_source(key_position, source);
  };
  audio.outbound_sessions = [aes67] {
    std::set<std::uint32_t> sessions;
    for (const auto& [session, stream] : aes67->GetOutboundStreams()) sessions.insert(session);
    return sessions;
  };
  audio.inbound_sessions = [aes67] {
    std::set<std::uint32_t> sessions;
    for (const auto& [key, stream] : aes67->GetInboundStreams())
      if (stream) sessions.insert(stream->session_id());
    return sessions;
  };
  // Collects the inbound sessions that some outbound stream mixes right now, the router's own
  // sends included. CloseUnwantedLocked keeps a receive open on the strength of this set.
  audio.routed_inbound_sessions = [aes67] {
    std::set<std::uint32_t> sessions;
    for (const auto& [session, stream] : aes67->GetOutboundStreams()) {
      if (!stream) continue;
      for (const auto& mix : stream->get_audio_channels())
        for (const auto& [gain, source] : mix) {
          if (source == nullptr) continue;
          const EntityKey key = source->channel_key().key;
          if (EntityKeyType(key) == kEntityTypeInboundChannel) sessions.insert(EntityKeySession(key));
        }
    }
    return sessions;
  };
  // Lists the routes that belong to the configuration: the router's own streams are passed over,
  // and so are routes held by panel keys or party lines alone. A route tagged by a panel key and a
  // party line is left out, one tagged by a panel key and something else is kept, and so is one
  // without tags.
  audio.configured_routes = [aes67] {
    std::vector<MeshRouter::Route> routes;
    for (const auto& [session, stream] : aes67->GetOutboundStreams()) {
      if (!stream || stream->infrastructure.load()) continue;
      const auto mixes = stream->get_audio_channels();
      const auto tags = stream->get_audio_activators();
      for (std::size_t c = 0; c < mixes.size(); ++c) {
        for (const auto& [gain, source] : mixes[c]) {
          if (source == nullptr) continue;
          const AudioChannelKey key = source->channel_key();
          // Mixes and tags come from two separate calls, so nothing here ties their lengths
          // together; a channel beyond the end of the tags counts as untagged and its routes are
          // kept.
          if (c < tags.size()) {
            const auto held = tags[c].find(key);
            if (held != tags[c].end() && !held->second.empty() &&
                std::all_of(held->second.begin(), held->second.end(), [](const Orvex::StreamActivator& tag) {
                  return tag.type == kEntityTypePanelKey || tag.type == kEntityTypePartyLine;
                }))
              continue;
          }
          routes.push_back({session, key, static_cast<std::int32_t>(c), gain});
        }
      }
    }
    return routes;
  };
  return audio;
}

}  // namespace

// Wraps both workers in function objects and delegates, so the rest of the class reaches them
// through source_ and audio_ only.
MeshRouter::MeshRouter(std::shared_ptr<RaftWorker> raft, std::shared_ptr<AES67Worker> aes67)
    : MeshRouter(SourceOf(std::move(raft)), AudioOf(std::move(aes67))) {}

MeshRouter::MeshRouter(MeshSource source, Audio audio) : source_(std::move(source)), audio_(std::move(audio)) {}

// Dropping the maps would leave the streams running in the worker. StopAll stops them and also
// hands configured routes and panel listens back to the waiting lists of MeshChannels.
MeshRouter::~MeshRouter() { StopAll(); }

// The handler is called with mutex_ held, so lists reach it in the order of the changes, and other
// calls into the router wait until it returns.
void MeshRouter::SetImportsHandler(std::function<void(std::vector<audio_worker::MeshImport>)> handler) {
  std::lock_guard hold(mutex_);
  imports_handler_ = std::move(handler);
}

// Until a manager is set, party line sends run without sources and stay unattached; the next Tick
// or Apply joins them to their line.
void MeshRouter::SetPartyLineManager(std::shared_ptr<PartyLineManager> party_lines) {
  std::lock_guard hold(mutex_);
  party_lines_ = std::move(party_lines);
}

// Consulted when a receive stream starts. A change of its answer does not touch streams that
// already run.
void MeshRouter::SetFreeRunningTest(std::function<bool()> test) {
  std::lock_guard hold(mutex_);
  free_running_ = std::move(test);
}

void MeshRouter::SetClock(Clock clock) {
  std::lock_guard hold(mutex_);
  clock_ = std::move(clock);
}

// The one time source for the unused hold and both retry intervals, so a clock given to SetClock
// moves them together.
std::chrono::steady_clock::time_point MeshRouter::NowLocked() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool MeshRouter::RunningLocked() const { return source_.running && source_.running(); }

// Part 0 is not written out, and a type number without a name leaves its place empty: core 2, an
// unknown type, session 7 and part 1 give "core 2  7 part 1".
std::string MeshRouter::Describe(const MeshEntity& entity) {
  const auto* value = audio_worker::EntityType_descriptor()->FindValueByNumber(entity.entity_type);
  std::string text = "core " + std::to_string(entity.core_id) + " " + (value != nullptr ? value->name() : "") + " " +
                     std::to_string(entity.session_id);
  if (entity.part != 0) text += " part " + std::to_string(entity.part);
  return text;
}

// Returns the local inbound session under which the remote entity is heard, opening a receive if
// there is none. The lock is held throughout, so two callers asking for the same entity share one
// receive. A refusal returns nothing, fills error if given, and leaves no entry behind.
std::optional<std::uint32_t> MeshRouter::Open(const MeshEntity& entity, std::string* error) {
  const auto refuse = [error](std::string text) -> std::optional<std::uint32_t> {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
  };
  std::lock_guard hold(mutex_);
  // Asking again restarts the unused hold, which is how a user without a wanted set keeps a
  // receive. The session is returned even while the stream is down, because Apply reopens it under
  // the same number.
  if (const auto found = receives_.find(entity); found != receives_.end()) {
    found->second.last_used = NowLocked();
    return found->second.session;
  }
  if (!RunningLocked()) return refuse("the intramesh is not running on this core");
  const std::int32_t self = MeshIdentity::Instance().CoreId();
  if (self == 0) return refuse("this core is a standby; it serves nothing until it takes over");
  const audio_worker::MeshState state = source_.state();
  const mesh_plan::Transports transports = mesh_plan::TransportsFor(state, source_.members());
  const auto exported = mesh_plan::FindExport(state, entity);
  if (!exported) return refuse(Describe(entity) + " is not shared with the mesh");
  const auto exporter = transports.find(entity.core_id);
  if (exporter == transports.end() || exporter->second.host.empty())
    return refuse("core " + std::to_string(entity.core_id) + " is not a member of the mesh");
  // Port 0 stays with a receive from a multicast exporter and means that it occupies no port of
  // this core's range; Apply relies on that when an exporter changes its transport.
  std::uint32_t port = 0;
  if (!exporter->second.multicast) {
    const auto own = transports.find(self);
    if (own == transports.end() || own->second.port_range_start == 0)
      return refuse("this core has no intermesh receive port range");
    // If the mesh state already lists this import for this core, its port is passed on as the
    // preferred one, so the exporter can go on sending to the same place.
    std::uint32_t preferred = 0;
    if (const auto core = state.cores().find(self); core != state.cores().end())
      for (const auto& import : core->second.imports())
        if (import.owner_core_id() == entity.core_id && import.entity_type() == entity.entity_type &&
            import.session_id() == entity.session_id && import.part() == entity.part) {
          preferred = import.receive_port();
          break;
        }
    // Multicast receives add 0 to this set, which does no harm: the range was checked above to
    // begin higher than 0.
    std::set<std::uint32_t> used;
    for (const auto& [key, receive] : receives_) used.insert(receive.port);
    port = mesh_plan::AllocateReceivePort(own->second, used, preferred);
    if (port == 0)
      return refuse("no free port in this core's intermesh receive range " +
                    std::to_string(own->second.port_range_start) + "-" + std::to_string(own->second.port_range_end));
  }
  const auto plan = mesh_plan::Receive(state, transports, entity, port);
  if (!plan)
    return refuse("core " + std::to_string(entity.core_id) + " has no multicast port for " + Describe(entity));
  const std::uint32_t session = FreeReceiveSessionLocked();
  // A multicast receive joins its group whatever this core's own transport:
  // the member list may not name this core for a while (removed from the
  // cluster, before it is alone again).
  const auto own = transports.find(self);
  // A unicast receive may move through the port range, and port then comes back as the one that
  // opened. A multicast receive, or one without an own transport entry, gets a single attempt.
  const auto started = own != transports.end() && !plan->multicast
                           ? StartOnFreePortLocked(session, *plan, state, transports, own->second, port)
                           : (StartReceiveLocked(session, *plan) ? plan : std::nullopt);
  if (!started) return refuse("could not open a receive stream for " + Describe(entity));
  // Recorded only after a successful start. The plan stored is the one that really started, which
  // Apply later compares with and StopReceiveLocked uses to find the stream.
  receives_[entity] = Receive{session, port, started, NowLocked()};
  MeshChannels::Instance().Bind(entity, session);
  LOG(INFO) << "MeshRouter: receiving " << Describe(entity) << " as inbound session " << session << " on "
            << started->address << ":" << started->port;
  // Comes after the insertion because the list is built from receives_, and after the start
  // because the port may have changed during it.
  PublishImportsLocked();
  return session;
}

// Turns a plan into a stream configuration and starts it. The caller chooses the session, so a
// reopened stream keeps the number that existing routes name, and the caller records the result; a
// failure changes nothing in receives_.
bool MeshRouter::StartReceiveLocked(std::uint32_t session, const MeshReceive& plan) {
  InboundAudioStreamConfig config;
  config.session_id = session;
  config.source_address.ip_address = plan.address;
  config.source_address.port = static_cast<std::int32_t>(plan.port);
  config.source_address.transport_protocol = kTransportUdp;
  config.source_address.multicast_sender_ip = plan.source_address;
  if (free_running_ && free_running_()) config.source_address.clock_reference = kClockReferenceIndependent;
  config.number_of_channels = static_cast<std::int32_t>(plan.channel_count);
  // Rate and packet time are fixed and must match StartSendLocked: 48000 Hz at 1 ms gives 48
  // samples per channel in a packet.
  config.sample_rate = 48000;
  config.packet_time = kPacketTime1ms;
  config.audio_format = FormatOf(plan.codec);
  config.stream_name = "mesh: " + Describe(plan.entity);
  if (plan.encrypted) {
    config.encryption_method = plan.multicast ? kEncryptionMlkemGroup : kEncryptionMlkem;
    config.key_exchange_endpoint = plan.key_exchange_endpoint;
  }
  config.UpdateValidity();
  if (audio_.start_inbound && audio_.start_inbound(config)) {
    if (audio_.mark_inbound) audio_.mark_inbound(session);
    return true;
  }
  LOG(WARNING) << "MeshRouter: could not start the receive stream " << plan.address << ":" << plan.port;
  return false;
}

// The port is both input and output. Say the range is 5000 to 5003, another receive holds 5001 and
// 5000 does not open: the ports 5000 and 5001 are skipped, leaving 5002 or 5003 for the next
// attempt. When nothing opens, port holds the last one tried, so a caller that must keep the old
// value passes a copy.
std::optional<MeshReceive> MeshRouter::StartOnFreePortLocked(std::uint32_t session, const MeshReceive& plan,
                                                             const audio_worker::MeshState& state,
                                                             const mesh_plan::Transports& transports,
                                                             const MeshTransport& own, std::uint32_t& port) {
  // A unicast port another program holds gives way to the next free one of
  // the range; the log says which port the receive got.
  std::set<std::uint32_t> tried;
  std::optional<MeshReceive> started = plan;
  // A failed port goes into tried before the next one is asked for, so the loop ends at the latest
  // when the range is used up and the allocator answers 0.
  while (!StartReceiveLocked(session, *started)) {
    // Without a port of its own range there is nothing to vary, and another attempt would repeat
    // the same one.
    if (port == 0) return std::nullopt;
    tried.insert(port);
    std::set<std::uint32_t> skipped = tried;
    for (const auto& [key, receive] : receives_) skipped.insert(receive.port);
    const std::uint32_t next = mesh_plan::AllocateReceivePort(own, skipped, 0);
    if (next == 0) return std::nullopt;
    LOG(WARNING) << "MeshRouter: receive port " << port << " did not open; trying port " << next;
    port = next;
    // The plan is computed anew for the new port rather than patched, so whatever depends on the
    // port stays consistent with it.
    started = mesh_plan::Receive(state, transports, plan.entity, port);
    if (!started) return std::nullopt;
  }
  return started;
}

// Expects session and plan to be filled in. Success means that the stream runs, not that its
// sources are connected: routes that could not be made leave attached false and are tried again
// later.
bool MeshRouter::StartSendLocked(Send& send) {
  const MeshSend& plan = send.plan;
  OutboundAudioStreamConfig config;
  config.session_id = send.session;
  // A send has one destination: the group when target_core is 0, otherwise a single core, so an
  // entity sent by unicast to three cores takes three sends.
  RemoteAddressConfig destination;
  destination.ip_address = plan.address;
  destination.port = static_cast<std::int32_t>(plan.port);
  destination.transport_protocol = kTransportUdp;
  config.remote_addresses.push_back(destination);
  config.number_of_channels = static_cast<std::int32_t>(plan.channel_count);
  config.sample_rate = 48000;
  config.packet_time = kPacketTime1ms;
  config.audio_format = FormatOf(plan.codec);
  config.stream_name = "mesh: " + Describe(plan.entity) +
                       (plan.target_core == 0 ? std::string(" (multicast)")
                                              : " to core " + std::to_string(plan.target_core));
  if (plan.encrypted) {
    config.encryption_method = plan.target_core == 0 ? kEncryptionMlkemGroup : kEncryptionMlkem;
    config.key_exchange_endpoint = plan.key_exchange_endpoint;
  }
  if (!audio_.start_outbound || !audio_.start_outbound(config)) {
    LOG(WARNING) << "MeshRouter: could not start sending " << Describe(plan.entity) << " to " << plan.address << ":"
                 << plan.port;
    return false;
  }
  if (audio_.mark_outbound) audio_.mark_outbound(send.session);
  LOG(INFO) << "MeshRouter: sending " << Describe(plan.entity) << " to " << plan.address << ":" << plan.port;
  // Comes after the start because the routes and listens name channels of this session as their
  // destination.
  AttachSendLocked(send);
  return true;
}

// Connects the local sources to the channels of a send and may be called repeatedly. The routed
// flags remember what is already connected, so a later call only touches what is missing or, for a
// party line, has changed owner.
void MeshRouter::AttachSendLocked(Send& send) {
  const std::uint32_t count = send.plan.channel_count;
  send.routed.resize(count, false);
  const MeshEntity& entity = send.plan.entity;
  if (entity.entity_type == kEntityTypePartyLine) {
    send.slot_owners.resize(count);
    if (!party_lines_) return;
    for (std::uint32_t i = 0; i < count; ++i) {
      // A part carries eight slots of the line, so channel 2 of part 1 is slot 1 * 8 + 2 = 10.
      const std::string owner = MeshLineSlots::Instance().OwnerOf(entity.session_id, entity.part * 8 + i);
      // An unchanged owner keeps its listen without interruption. When slot 10 passes from one
      // owner to another, the old listen is left before the new one is joined; when it falls free,
      // it is only left.
      if (send.routed[i] && send.slot_owners[i] == owner) continue;
      const AudioChannelKey key = OutboundKey(send.session, static_cast<std::int32_t>(i));
      if (send.routed[i]) party_lines_->LeaveListen(entity.session_id, key, 0, -1);
      if (owner.empty()) {
        send.routed[i] = false;
        send.slot_owners[i].clear();
        continue;
      }
      // A refused join clears both the flag and the owner, so the next pass sees the slot as
      // unconnected and tries again.
      const bool joined = party_lines_->JoinSlotListen(entity.session_id, key, owner);
      send.routed[i] = joined;
      send.slot_owners[i] = joined ? owner : std::string();
    }
    // Set even when slots are empty or joins failed, since Tick visits party line sends whatever
    // this flag says.
    send.attached = true;
    return;
  }
  // Other entities map channel i of the local source to channel i of the send. A single refused
  // route leaves attached false, and a later Apply comes back for the missing ones only.
  bool all = true;
  const std::uint32_t type = stream_codes::EntityTypeCode(static_cast<audio_worker::EntityType>(entity.entity_type));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (send.routed[i]) continue;
    const AudioChannelKey source{MakeEntityKey(entity.session_id, type), static_cast<std::int32_t>(i)};
    send.routed[i] = audio_.add_route && audio_.add_route(source, OutboundKey(send.session, static_cast<std::int32_t>(i)), 0.0f);
    all = all && send.routed[i];
  }
  send.attached = all;
}

// The stream is stopped by the address and port it was started with, not by receive.port, which is
// 0 for multicast and may already have been moved by Apply. A receive that is down has no stream
// to stop.
void MeshRouter::StopReceiveLocked(const Receive& receive) {
  if (receive.stream && audio_.stop_inbound) audio_.stop_inbound(receive.stream->address, receive.stream->port);
}

// Party line listens are held by the manager under the send's channel keys and have to be left
// explicitly. The session number may be given to a later send, which a forgotten listen would then
// still name.
void MeshRouter::StopSendLocked(Send& send) {
  if (send.plan.entity.entity_type == kEntityTypePartyLine && party_lines_)
    for (std::size_t i = 0; i < send.routed.size(); ++i)
      if (send.routed[i])
        party_lines_->LeaveListen(send.plan.entity.session_id, OutboundKey(send.session, static_cast<std::int32_t>(i)),
                                  0, -1);
  if (audio_.stop_outbound) audio_.stop_outbound(send.session);
}

// Picks the lowest free number from kFirstReceiveSession up: with the first, second and fourth
// taken, it returns the third.
std::uint32_t MeshRouter::FreeReceiveSessionLocked() const {
  // As for sends: a client's inbound stream may hold a number of the band.
  std::set<std::uint32_t> taken = audio_.inbound_sessions ? audio_.inbound_sessions() : std::set<std::uint32_t>{};
  // A receive whose stream failed to reopen is unknown to the worker but still owns its number, so
  // the sessions of receives_ are added to those the worker reports.
  for (const auto& [entity, receive] : receives_) taken.insert(receive.session);
  std::uint32_t session = kFirstReceiveSession;
  while (taken.contains(session)) ++session;
  return session;
}

std::uint32_t MeshRouter::FreeSendSessionLocked() const {
  // An outbound stream a client made may hold a number of the band: the send
  // takes one that no outbound stream of this core holds, which it could not start under.
  std::set<std::uint32_t> taken = audio_.outbound_sessions ? audio_.outbound_sessions() : std::set<std::uint32_t>{};
  // Covers the sends already recorded; a send that failed to start is not among them, and its
  // number is free again.
  for (const auto& [key, send] : sends_) taken.insert(send.session);
  std::uint32_t session = kFirstSendSession;
  while (taken.contains(session)) ++session;
  return session;
}

// Closes the receives that no consumer wants, whose hold has run out and that no outbound stream
// mixes. One of the three is enough to keep a receive open.
void MeshRouter::CloseUnwantedLocked() {
  const auto now = NowLocked();
  bool closed = false;
  // Not every user of a receive is a consumer with a wanted set: a browser
  // panel key listening to another core's channel, say, opened it once and
  // hears it through its listen stream for as long as the key is held. A
  // receive that an outbound stream still mixes is in use, and its hold
  // starts again.
  std::optional<std::set<std::uint32_t>> routed;
  for (auto it = receives_.begin(); it != receives_.end();) {
    bool wanted = false;
    for (const auto& [consumer, entities] : wanted_) wanted = wanted || entities.contains(it->first);
    // The hold counts from the last Open or the last time the receive was found mixed. Being
    // wanted does not renew it, so a receive opened long ago can close in the very pass after its
    // consumer lets go, unless a stream mixes it.
    if (wanted || now - it->second.last_used <= kUnusedHold) {
      ++it;
      continue;
    }
    // Walking the mixes of the outbound streams is put off until a receive gets this far, and is
    // then done once for the whole pass.
    if (!routed)
      routed = audio_.routed_inbound_sessions ? audio_.routed_inbound_sessions() : std::set<std::uint32_t>{};
    if (routed->contains(it->second.session)) {
      it->second.last_used = now;
      ++it;
      continue;
    }
    LOG(INFO) << "MeshRouter: nothing routes " << Describe(it->first) << " any more; closing its receive stream";
    // The map key is still needed for the unbinding, so the entry is erased last.
    StopReceiveLocked(it->second);
    MeshChannels::Instance().Unbind(it->first);
    it = receives_.erase(it);
    closed = true;
  }
  if (closed) PublishImportsLocked();
}

// The handler gets the complete list, not a difference, and an empty one when nothing is received.
// Receives whose stream is down are included, so their ports stay announced while they wait for a
// restart; multicast receives carry port 0.
void MeshRouter::PublishImportsLocked() {
  if (!imports_handler_) return;
  std::vector<audio_worker::MeshImport> imports;
  for (const auto& [entity, receive] : receives_) {
    audio_worker::MeshImport& import = imports.emplace_back();
    import.set_owner_core_id(entity.core_id);
    import.set_entity_type(static_cast<audio_worker::EntityType>(entity.entity_type));
    import.set_session_id(entity.session_id);
    import.set_part(entity.part);
    import.set_receive_port(receive.port);
  }
  imports_handler_(std::move(imports));
}

// The set replaces what this consumer wanted before, and an empty set withdraws it. Other
// consumers' sets are untouched, so an entity two of them want stays open when one lets go.
void MeshRouter::SetWanted(const std::string& consumer, std::set<MeshEntity> entities) {
  std::lock_guard hold(mutex_);
  wanted_[consumer] = std::move(entities);
  CloseUnwantedLocked();
  PublishImportsLocked();
}

// Gathers the remote entities a configuration refers to through routes and panel keys, in the form
// SetWanted takes. Party lines on panel keys are left out here, while party lines as route sources
// are kept.
std::set<MeshEntity> MeshRouter::WantedRoutes(const audio_worker::GetFullConfigurationResponse& configuration) {
  std::set<MeshEntity> wanted;
  const MeshChannels& channels = MeshChannels::Instance();
  // The channel index is dropped, so routes from channels 0 and 1 of the same remote stream give
  // one entry. The part is 0, as an AudioChannel is read here without one.
  const auto add = [&wanted](const audio_worker::AudioChannel& channel) {
    wanted.insert({channel.core_id(), static_cast<std::int32_t>(channel.entity_type()), channel.session_id(), 0});
  };
  for (const auto& association : configuration.outbound_channel_associations())
    if (channels.IsRemote(association.source_channel())) add(association.source_channel());
  for (const auto& panel : configuration.panels())
    for (const auto& key : panel.key_configurations()) {
      for (const auto& channel : key.talk_channels())
        if (channels.IsRemote(channel) && channel.entity_type() != audio_worker::ENTITYTYPE_PARTYLINE) add(channel);
      for (const auto& channel : key.listen_channels())
        if (channels.IsRemote(channel) && channel.entity_type() != audio_worker::ENTITYTYPE_PARTYLINE) add(channel);
    }
  return wanted;
}

// Brings the running streams in line with the state: receives first, then sends, then the closing
// of unused receives. Streams whose plan is unchanged are left running, so it may be called again
// with the same state, which is how Tick retries failed starts.
void MeshRouter::Apply(const audio_worker::MeshState& state) {
  const std::int32_t self = MeshIdentity::Instance().CoreId();
  // Tested before the lock is taken, because StopAll locks mutex_ itself.
  if (self == 0) {
    StopAll();
    return;
  }
  {
    std::lock_guard hold(mutex_);
    // A mesh that is not running leaves the streams as they are; only the loss of the core id
    // stops them.
    if (!RunningLocked()) return;
    const mesh_plan::Transports transports = mesh_plan::TransportsFor(state, source_.members());
    const auto own = transports.find(self);
    bool imports_changed = false;
    bool not_started = false;
    std::vector<Route> routes;
    bool routes_read = false;
    for (auto& [entity, receive] : receives_) {
      const auto exporter = transports.find(entity.core_id);
      if (exporter != transports.end()) {
        // A unicast receive needs a port of this core's range: none yet (its
        // exporter was multicast), or one the range has moved off, to which
        // no exporter sends.
        const bool outside = own != transports.end() && receive.port != 0 &&
                             (receive.port < own->second.port_range_start || receive.port > own->second.port_range_end);
        if (!exporter->second.multicast && (receive.port == 0 || outside) && own != transports.end()) {
          // Suppose the range moves from 5000-5009 to 6000-6009: a receive on 5003 is now outside
          // and takes a port of the new range. Ports of the other receives count as used,
          // including ones not yet moved.
          std::set<std::uint32_t> used;
          for (const auto& [other, item] : receives_) used.insert(item.port);
          receive.port = mesh_plan::AllocateReceivePort(own->second, used, 0);
          imports_changed = true;
        } else if (exporter->second.multicast && receive.port != 0) {
          // Gives the port back to the range, and the changed number makes the imports get
          // published again.
          receive.port = 0;
          imports_changed = true;
        }
      }
      // Without a plan, say because the exporter has left, the receive and its session are kept
      // untouched. It goes only when nothing uses it any more or when everything is stopped.
      const auto plan = mesh_plan::Receive(state, transports, entity, receive.port);
      if (!plan) continue;
      // The stored plan is what the stream was started with, so equality means there is nothing to
      // do and the audio is not interrupted.
      if (receive.stream && *receive.stream == *plan) continue;
      std::vector<Route> hanging;
      if (receive.stream) {
        LOG(WARNING) << "MeshRouter: " << Describe(entity)
                     << " changed (address, codec or channels); reopening its receive stream";
        // A waiting route names core, type, session and channel but no part, so only routes from
        // part 0 can be carried over a reopening this way.
        if (entity.part == 0) {
          // Has to happen before StopReceiveLocked, which takes the routes out of the outbound
          // streams. One reading serves the whole pass, since the routes are picked from it by
          // receive session.
          if (!routes_read && audio_.configured_routes) routes = audio_.configured_routes();
          routes_read = true;
          const EntityKey local = MakeEntityKey(receive.session, kEntityTypeInboundChannel);
          for (const Route& route : routes)
            if (route.source.key == local) hanging.push_back(route);
        }
        StopReceiveLocked(receive);
        // Marks the receive as down. If the start below fails, the next Apply goes straight to
        // starting, with nothing hanging, because the routes then wait in MeshChannels.
        receive.stream.reset();
      }
      // Works on a copy, so that a fruitless search through the range leaves the announced port as
      // it was.
      std::uint32_t port = receive.port;
      const auto started = own != transports.end() && !plan->multicast
                               ? StartOnFreePortLocked(receive.session, *plan, state, transports, own->second, port)
                               : (StartReceiveLocked(receive.session, *plan) ? plan : std::nullopt);
      if (!started) {
        // Stopping the stream took its routes out of the outbound streams:
        // they wait among the pending routes, so that the configuration
        // keeps listing and saving them (and a client can re-level or cancel
        // them) until the start a later Apply makes routes them again. Told
        // once they wait there: a client reading the configuration after
        // the line finds them.
        for (const Route& route : hanging) MeshChannels::Instance().AddPending(WaitingRoute(entity, route));
        if (!hanging.empty())
          LOG(WARNING) << "MeshRouter: " << Describe(entity) << " did not open again; its " << hanging.size()
                       << " route(s) into outbound streams are made again once it does";
        not_started = true;
        continue;
      }
      if (port != receive.port) {
        receive.port = port;
        imports_changed = true;
      }
      receive.stream = started;
      for (const Route& route : hanging) {
        // The new stream may be narrower: going from 4 channels to 2, routes from channels 0 and 1
        // are made again while those from 2 and 3 end here.
        if (route.source.channel_index < 0 ||
            static_cast<std::uint32_t>(route.source.channel_index) >= started->channel_count) {
          LOG(WARNING) << "MeshRouter: " << Describe(entity) << " has no channel " << route.source.channel_index
                       << " any more; its route into outbound " << route.outbound_session << " is gone";
          continue;
        }
        if (audio_.add_route)
          audio_.add_route({MakeEntityKey(receive.session, kEntityTypeInboundChannel), route.source.channel_index},
                           OutboundKey(route.outbound_session, route.destination_channel), route.gain);
      }
    }
    // Keyed like sends_, by target core and entity, so the two maps can be compared entry by
    // entry.
    std::map<std::pair<std::int32_t, MeshEntity>, MeshSend> planned;
    for (MeshSend& send : mesh_plan::Sends(state, transports, self))
      planned.emplace(std::make_pair(send.target_core, send.entity), std::move(send));
    // Stops sends that are no longer planned or whose plan changed. A changed one is erased as
    // well, so the loop below starts it afresh under the same key; stopping first frees its
    // session.
    for (auto it = sends_.begin(); it != sends_.end();) {
      const auto found = planned.find(it->first);
      if (found != planned.end() && found->second == it->second.plan) {
        ++it;
        continue;
      }
      StopSendLocked(it->second);
      it = sends_.erase(it);
    }
    for (const auto& [key, plan] : planned) {
      const auto found = sends_.find(key);
      if (found == sends_.end()) {
        Send send;
        send.session = FreeSendSessionLocked();
        send.plan = plan;
        // A send that did not start is thrown away rather than stored, so the next Apply finds it
        // missing and tries again.
        if (StartSendLocked(send)) {
          sends_.emplace(key, std::move(send));
        } else {
          not_started = true;
        }
      } else if (!found->second.attached) {
        // The send runs as planned but lacks some of its sources, which may have appeared since.
        AttachSendLocked(found->second);
      }
    }
    // Comes after the reopening, so routes just made again count as use of their receive.
    CloseUnwantedLocked();
    if (imports_changed) PublishImportsLocked();
    if (not_started) {
      // One failed start anywhere in the pass arms the retry for Tick; a pass without failures
      // disarms it.
      retry_at_ = NowLocked() + kStartRetry;
    } else {
      retry_at_.reset();
    }
  }
  // Runs outside the scope above because it takes mutex_ itself.
  RetryPendingRoutes();
}

// Does the work that time drives rather than a new state. What is due is decided under the lock
// and carried out after it, since Apply and RetryPendingRoutes both lock mutex_ themselves.
void MeshRouter::Tick() {
  bool retry = false;
  bool pending_due = false;
  {
    std::lock_guard hold(mutex_);
    CloseUnwantedLocked();
    // Slot owners can change without a new mesh state, so party line sends are compared with their
    // owners on each tick, attached or not.
    for (auto& [key, send] : sends_)
      if (send.plan.entity.entity_type == kEntityTypePartyLine) AttachSendLocked(send);
    const auto now = NowLocked();
    retry = retry_at_ && now >= *retry_at_;
    // Waiting routes and listens are tried at most once per kStartRetry, counted from the last
    // attempt, which may have been made by Apply.
    pending_due = now - pending_tried_ >= kStartRetry &&
                  (!MeshChannels::Instance().Pending().empty() || !MeshChannels::Instance().PendingListens().empty());
  }
  // Apply runs on each new state; a stream that did not start, and a route
  // whose receive could not be opened, are tried again from the state as it
  // is now, also where no change follows.
  if (retry && source_.state) {
    // Apply ends with RetryPendingRoutes in its normal course, so the two branches need not both
    // run.
    Apply(source_.state());
  } else if (pending_due) {
    RetryPendingRoutes();
  }
}

// Tries to make the waiting routes and panel listens. The lock covers only the time stamp; the
// rest works through MeshChannels and the audio functions without it.
void MeshRouter::RetryPendingRoutes() {
  {
    std::lock_guard hold(mutex_);
    pending_tried_ = NowLocked();
  }
  const std::set<std::uint32_t> outbound = audio_.outbound_sessions ? audio_.outbound_sessions() : std::set<std::uint32_t>{};
  MeshChannels& channels = MeshChannels::Instance();
  for (const auto& association : channels.Pending()) {
    const auto& destination = association.destination_channel();
    // The destination is tested before the source, so a route into a removed stream is dropped
    // even while its source core cannot be reached.
    if (!outbound.contains(destination.session_id())) {
      LOG(INFO) << "MeshRouter: dropping a pending route into outbound stream " << destination.session_id()
                << ", which is gone";
      channels.RemovePending(association);
      continue;
    }
    AudioChannelKey source;
    // A source that cannot be received yet leaves the route waiting, as does a refusal below; it
    // leaves the list only once it is made or its destination is gone.
    if (!channels.ToLocal(association.source_channel(), &source, nullptr)) continue;
    if (!audio_.add_route ||
        !audio_.add_route(source, OutboundKey(destination.session_id(), destination.channel_index()),
                          association.gain()))
      continue;
    LOG(INFO) << "MeshRouter: made the pending route from core " << association.source_channel().core_id()
              << " into outbound " << destination.session_id() << "/" << destination.channel_index();
    channels.RemovePending(association);
  }
  // The listen channels of panel keys on cores the mesh did not know, the same way.
  for (const auto& listen : channels.PendingListens()) {
    audio_worker::AudioChannel remote;
    remote.set_core_id(listen.core_id);
    remote.set_entity_type(static_cast<audio_worker::EntityType>(listen.entity_type));
    remote.set_session_id(listen.session_id);
    remote.set_channel_index(listen.channel_index);
    AudioChannelKey source;
    if (!channels.ToLocal(remote, &source, nullptr)) continue;
    // Unlike a route, a listen that is refused is dropped at once instead of waiting for another
    // attempt.
    if (!audio_.add_panel_listen || !audio_.add_panel_listen(listen.panel_id, listen.key_position, source)) {
      LOG(INFO) << "MeshRouter: dropping a pending listen of panel " << listen.panel_id << " key "
                << listen.key_position << ", which is gone";
      channels.RemovePendingListen(listen);
      continue;
    }
    LOG(INFO) << "MeshRouter: panel " << listen.panel_id << " key " << listen.key_position
              << " listens to its channel of core " << listen.core_id << " now";
    channels.RemovePendingListen(listen);
  }
}

// Stops the streams under the lock, then turns the panel listens that used them back into waiting
// ones after releasing it.
void MeshRouter::StopAll() {
  std::map<std::uint32_t, MeshEntity> stopped;  // the receives closed here, by session
  {
    std::lock_guard hold(mutex_);
    // Taken before StopAllLocked empties receives_, and turned round to be searched by session,
    // which is what a panel key's source names.
    for (const auto& [entity, receive] : receives_) stopped.emplace(receive.session, entity);
    StopAllLocked();
  }
  // A panel key heard another core's channel through a receive closed here:
  // it names the channel again, waiting for the mesh as a key restored before
  // the mesh knew the core does (listed and saved so), and is given the
  // channel once it can be received. Kept under the receive's session, the
  // key was listed and stored naming that session, a channel of this core,
  // and heard whatever entity took the session next.
  if (stopped.empty() || !audio_.panel_listens) return;
  for (const PanelListen& listen : audio_.panel_listens()) {
    // A session number alone does not identify a receive: a source of another type may carry the
    // same number and has to be left alone.
    if (EntityKeyType(listen.source.key) != kEntityTypeInboundChannel) continue;
    const auto found = stopped.find(EntityKeySession(listen.source.key));
    if (found == stopped.end()) continue;
    const MeshEntity& entity = found->second;
    if (audio_.remove_panel_listen) audio_.remove_panel_listen(listen.panel_id, listen.key_position, listen.source);
    MeshChannels::Instance().AddPendingListen({listen.panel_id, listen.key_position, entity.core_id,
                                               static_cast<std::uint32_t>(entity.entity_type), entity.session_id,
                                               listen.source.channel_index});
  }
}

// The order matters: configured routes are saved while the streams still carry them and the
// bindings still tell which entity a session stands for. Stopping or unbinding first would lose
// them.
void MeshRouter::StopAllLocked() {
  retry_at_.reset();
  MeshChannels& channels = MeshChannels::Instance();
  if (!receives_.empty()) {
    const std::vector<Route> routes = audio_.configured_routes ? audio_.configured_routes() : std::vector<Route>{};
    for (const Route& route : routes) {
      if (EntityKeyType(route.source.key) != kEntityTypeInboundChannel) continue;
      // An inbound session without a bound entity belongs to a stream the router did not open, and
      // its routes stay in place.
      const auto entity = channels.EntityFor(EntityKeySession(route.source.key));
      if (entity) channels.AddPending(WaitingRoute(*entity, route));
    }
  }
  for (auto& [entity, receive] : receives_) {
    StopReceiveLocked(receive);
    channels.Unbind(entity);
  }
  receives_.clear();
  // Sends leave nothing waiting, because Apply derives them again from the mesh state.
  for (auto& [key, send] : sends_) StopSendLocked(send);
  sends_.clear();
}

// Returns a copy taken under the lock, which the caller can walk freely but which does not follow
// later changes.
std::map<MeshEntity, MeshRouter::Receive> MeshRouter::Receives() const {
  std::lock_guard hold(mutex_);
  return receives_;
}

std::map<std::pair<std::int32_t, MeshEntity>, MeshRouter::Send> MeshRouter::Sends() const {
  std::lock_guard hold(mutex_);
  return sends_;
}
