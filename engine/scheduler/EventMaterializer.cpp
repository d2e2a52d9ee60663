/*
 * Turns the records of a scheduled event into running engine entities and back, one worker call at
 * a time. A build goes line by line: the party line is created, its peer streams are started and
 * joined, then its resource bindings are attached; a teardown detaches first and removes the line
 * last. EventOwners links the two directions: a successful creation is recorded there at once, and
 * removal asks it what may be touched. Live lines and memberships are read afresh from the worker
 * where attaching, detaching or reporting needs them.
 */
#include "scheduler/EventMaterializer.h"

#include <set>

#include "AES67Worker.h"
#include "partylines/PartyLine.h"
#include "config/PartyLineConfig.h"
#include "logging/Log.h"
#include "scheduler/EventOwners.h"
#include "scheduler/EventPeerStreams.h"

namespace orvex {

namespace {

// Only this channel of a peer stream joins the line, whatever the format's count.
constexpr std::int32_t kPeerChannel = 0;
// A member without a paired channel.
constexpr EntityKey kNoPair = 0;
constexpr int kNoPairIndex = -1;

// The key is made from the session id and the inbound entity type. Joining, leaving and forgetGone
// all take it from here, so they agree on which channel is meant.
AudioChannelKey InboundChannelOf(const EventPeerLink& peer) {
  return {MakeEntityKey(peer.inboundStreamSessionId, kEntityTypeInboundChannel), kPeerChannel};
}

AudioChannelKey OutboundChannelOf(const EventPeerLink& peer) {
  return {MakeEntityKey(peer.outboundStreamSessionId, kEntityTypeOutboundChannel), kPeerChannel};
}

// Answers whether some event owns the entity, not which one. Id 0 counts as unowned, so a record
// without an id never leads to a stop or a removal.
bool StartedByAnEvent(std::uint32_t entity_type, std::uint32_t id) {
  return id != 0 && EventOwners::Instance().Of(static_cast<std::int32_t>(entity_type), id).has_value();
}

InboundAudioStreamConfig InboundRecord(const EventConfig& event, const EventPartyLine& line,
                                       const EventPeerLink& peer) {
  return EventPeerStreams::Inbound(event.eventId, event.audioInterfaceAddress, line, peer);
}

OutboundAudioStreamConfig OutboundRecord(const EventConfig& event, const EventPartyLine& line,
                                         const EventPeerLink& peer) {
  return EventPeerStreams::Outbound(event.eventId, event.audioInterfaceAddress, line, peer);
}

bool AmongTalkers(const PartyLine::Membership& membership, AudioChannelKey channel) {
  for (const auto& talker : membership.talkers)
    if (talker.key == channel) return true;
  return false;
}

bool AmongListeners(const PartyLine::Membership& membership, AudioChannelKey channel) {
  for (const auto& listener : membership.listeners)
    if (listener.key == channel) return true;
  return false;
}

}  // namespace

EventMaterializer::EventMaterializer(std::shared_ptr<AES67Worker> worker) : worker_(std::move(worker)) {}

EventMaterializer::~EventMaterializer() = default;

// A page set on the line wins over the event's panelPage. Creation and update both resolve it
// here, so an update does not move a line that relies on the fallback.
std::string EventMaterializer::panelPageOf(const EventConfig& event, const EventPartyLine& line) const {
  return line.page.empty() ? event.panelPage : line.page;
}

EventMaterializer::BuildResult EventMaterializer::materialize(const EventConfig& event) const {
  for (const auto& line : event.partyLines) {
    // The failed line may be half built, so teardown walks all lines of the event and not just the
    // finished ones. Lines the loop never reached are passed over as long as no owner is recorded
    // for their ids.
    if (BuildResult built = addPartyLine(event, line); !built) {
      LOG(ERROR) << "event " << event.eventId << " failed to load: " << built.error() << ", undoing what was built";
      teardown(event);
      return built;
    }
  }
  LOG(INFO) << "event " << event.eventId << " ('" << event.eventName << "') loaded " << event.partyLines.size()
            << " party line(s)";
  return {};
}

void EventMaterializer::teardown(const EventConfig& event) const {
  for (const auto& line : event.partyLines) removePartyLine(line);
  LOG(INFO) << "event " << event.eventId << " ('" << event.eventName << "') torn down";
}

EventMaterializer::BuildResult EventMaterializer::addPartyLine(const EventConfig& event,
                                                               const EventPartyLine& line) const {
  const PartyLineConfig config(line.partyLineId, line.label, panelPageOf(event, line), line.categories);
  // A refusal must return before the owner is set: with an owner recorded, the teardown that
  // follows would remove a line this build did not create.
  if (!worker_->AddPartyLine(config, PartyLinePanelAccess{line.hidden, line.roleIds}))
    return std::unexpected("could not create party line " + std::to_string(line.partyLineId) + " for '" +
                           line.partyLineKey + "'");
  // Recorded before the peers are added, so that a failure in addPeers leaves a line that
  // removePartyLine recognises as owned.
  EventOwners::Instance().Set(kEntityTypePartyLine, line.partyLineId, {event.eventId, line.partyLineKey});
  if (BuildResult peers = addPeers(event, line, line.peers); !peers) return peers;
  // Attaching has no result to check: a binding that does not take is logged and later shown by
  // resourceStatus, but does not fail the event.
  attachResources(line, line.resources);
  LOG(INFO) << "party line " << line.partyLineId << " ('" << line.label << "') up with " << line.peers.size()
            << " peer(s) and " << line.resources.size() << " resource(s) for event " << event.eventId;
  return {};
}

EventMaterializer::BuildResult EventMaterializer::addPeers(const EventConfig& event, const EventPartyLine& line,
                                                           const std::vector<EventPeerLink>& peers) const {
  const EventOwner owner{event.eventId, line.partyLineKey};
  // All streams start before any of them joins, so a stream that cannot start is found while the
  // line has no peer members yet. Each owner is set right after its start. If peers A and B are
  // added and B's outbound stream fails, both streams of A and the inbound one of B are on record,
  // and exactly those three are stopped by the removal.
  for (const auto& peer : peers) {
    if (!worker_->StartInboundStream(InboundRecord(event, line, peer), true))
      return std::unexpected("could not start the inbound stream from peer '" + peer.peerKey + "' on party line '" +
                             line.partyLineKey + "'");
    EventOwners::Instance().Set(kEntityTypeInboundChannel, peer.inboundStreamSessionId, owner);
    if (!worker_->StartOutboundStream(OutboundRecord(event, line, peer), OutboundStreamMarks{.infrastructure = true}))
      return std::unexpected("could not start the outbound stream to peer '" + peer.peerKey + "' on party line '" +
                             line.partyLineKey + "'");
    EventOwners::Instance().Set(kEntityTypeOutboundChannel, peer.outboundStreamSessionId, owner);
  }
  // The true passed to the listen join sets peer listeners apart from resource listeners, which
  // attachResources joins with false. A failure here leaves earlier joins in place for the caller
  // to undo.
  for (const auto& peer : peers) {
    if (!worker_->PartyLineJoinTalk(line.partyLineId, InboundChannelOf(peer), kNoPair, kNoPairIndex, {}))
      return std::unexpected("could not join the inbound stream from peer '" + peer.peerKey + "' to party line '" +
                             line.partyLineKey + "'");
    // A peer site hears the line's other talkers, never another peer site.
    if (!worker_->PartyLineJoinListen(line.partyLineId, OutboundChannelOf(peer), kNoPair, 0, kNoPairIndex, true, {}))
      return std::unexpected("could not join the outbound stream to peer '" + peer.peerKey + "' to party line '" +
                             line.partyLineKey + "'");
  }
  return {};
}

// Touches only the ownership records and stops nothing in the engine. Each entity is judged by
// itself: if a line still runs but one peer's inbound stream is gone, just that stream's record is
// cleared.
void EventMaterializer::forgetGone(const EventConfig& event) const {
  // Without a worker there is nothing to compare the records with, so they stay as they are.
  if (!worker_) return;
  const auto lines = worker_->GetPartyLines();
  for (const auto& line : event.partyLines) {
    if (StartedByAnEvent(kEntityTypePartyLine, line.partyLineId) && !lines.contains(line.partyLineId))
      EventOwners::Instance().Clear(kEntityTypePartyLine, line.partyLineId);
    for (const auto& peer : line.peers) {
      if (StartedByAnEvent(kEntityTypeInboundChannel, peer.inboundStreamSessionId) &&
          !worker_->HasRemoteChannel(InboundChannelOf(peer)))
        EventOwners::Instance().Clear(kEntityTypeInboundChannel, peer.inboundStreamSessionId);
      if (StartedByAnEvent(kEntityTypeOutboundChannel, peer.outboundStreamSessionId) &&
          !worker_->HasListenerChannel(OutboundChannelOf(peer)))
        EventOwners::Instance().Clear(kEntityTypeOutboundChannel, peer.outboundStreamSessionId);
    }
  }
}

void EventMaterializer::stopPeerStreams(const EventPeerLink& peer) const {
  // Clearing the owner after the stop makes a second pass over the same peer do nothing. The two
  // directions are checked separately because a failed build may have started only one of them.
  if (StartedByAnEvent(kEntityTypeOutboundChannel, peer.outboundStreamSessionId)) {
    worker_->StopOutboundStream(peer.outboundStreamSessionId);
    EventOwners::Instance().Clear(kEntityTypeOutboundChannel, peer.outboundStreamSessionId);
  }
  // Inbound streams are stopped by address and port, which a configured
  // stream may hold: only a stream an event started goes.
  if (StartedByAnEvent(kEntityTypeInboundChannel, peer.inboundStreamSessionId)) {
    worker_->StopInboundStream(peer.expectSourceIpAddress, peer.listenPort);
    EventOwners::Instance().Clear(kEntityTypeInboundChannel, peer.inboundStreamSessionId);
  }
}

void EventMaterializer::removePeers(const EventPartyLine& line, const std::vector<EventPeerLink>& peers) const {
  // Ownership of the line and of the streams are separate questions. On a line no event owns the
  // leaves are skipped, yet stopPeerStreams still stops those streams an event started. Where both
  // apply, the channels leave the line before their streams stop.
  const bool owned_line = StartedByAnEvent(kEntityTypePartyLine, line.partyLineId);
  for (const auto& peer : peers) {
    if (owned_line) {
      worker_->PartyLineLeaveTalk(line.partyLineId, InboundChannelOf(peer), kNoPair, kNoPairIndex);
      worker_->PartyLineLeaveListen(line.partyLineId, OutboundChannelOf(peer), kNoPair, kNoPairIndex);
    }
    stopPeerStreams(peer);
  }
}

void EventMaterializer::updatePartyLine(const EventConfig& event, const EventPartyLine& line) const {
  // Id 0 means the record has no engine line to update. Otherwise only the line's settings and
  // panel access are pushed; its members, streams and bridges stay untouched.
  if (line.partyLineId == 0) return;
  worker_->UpdatePartyLine(line.partyLineId, line.label, panelPageOf(event, line), line.categories);
  worker_->SetPartyLinePanelAccess(line.partyLineId, PartyLinePanelAccess{line.hidden, line.roleIds});
}

void EventMaterializer::attachResources(const EventPartyLine& line,
                                        const std::vector<EventResourceBinding>& bindings) const {
  // Bindings are attached again after every change of the configuration: a
  // channel already in the line in a direction has taken there (the line
  // refuses to add a member twice, which is no failure of the binding).
  PartyLine::Membership membership;
  // One snapshot serves the whole loop and is not refreshed as members join. That is enough
  // because validateResources rejects two bindings to the same channel. If the line is not found,
  // the membership stays empty and every channel counts as not yet joined.
  if (!bindings.empty()) {
    const auto lines = worker_->GetPartyLines();
    if (const auto it = lines.find(line.partyLineId); it != lines.end() && it->second)
      membership = it->second->get_membership();
  }
  for (const auto& binding : bindings) {
    const std::string named = "resource '" + binding.resourceKey + "' ('" + binding.label + "') to party line '" +
                              line.partyLineKey + "'";
    // Checked before any worker call, and only this binding is skipped; the remaining ones are
    // still attached.
    if (const std::string reason = binding.unsupportedReason(); !reason.empty()) {
      LOG(WARNING) << "not attaching " << named << ": " << reason;
      continue;
    }
    // Stays true when a channel is absent or already a member, so neither logs a warning here. An
    // absent channel shows up in resourceStatus as Missing instead.
    bool took = true;
    if (binding.isPartyLineBinding()) {
      took = worker_->PartyLineBridge(line.partyLineId, binding.sessionId(), binding.inbound, binding.outbound);
    } else {
      // The search covers line.resources and not just the bindings passed in, so a call for part
      // of them still sees the rest, attached or not. If A and B share an exclusion key and C
      // shares none, A is joined with {B}, B with {A} and C with an empty set. Party line bindings
      // do not count.
      std::set<AudioChannelKey> exclusions;
      for (const auto& other : line.resources)
        if (!other.isPartyLineBinding() && other.channel != binding.channel && binding.sharesExclusionKey(other))
          exclusions.insert(other.channel);
      if (binding.inbound && !AmongTalkers(membership, binding.channel) && worker_->HasRemoteChannel(binding.channel))
        took = worker_->PartyLineJoinTalk(line.partyLineId, binding.channel, kNoPair, kNoPairIndex, exclusions) && took;
      // The join stands left of the && so that it is attempted even after the talk join failed;
      // took then remembers the failure of either.
      if (binding.outbound && !AmongListeners(membership, binding.channel) &&
          worker_->HasListenerChannel(binding.channel))
        took = worker_->PartyLineJoinListen(line.partyLineId, binding.channel, kNoPair, 0, kNoPairIndex, false,
                                            exclusions) &&
               took;
    }
    if (!took) LOG(WARNING) << "could not attach " << named;
  }
}

void EventMaterializer::detachResources(const EventPartyLine& line,
                                        const std::vector<EventResourceBinding>& bindings) const {
  // On a line no event owns, neither members nor bridges are touched.
  if (!StartedByAnEvent(kEntityTypePartyLine, line.partyLineId)) return;
  // The snapshot limits the leave calls to channels that are members now. If the line is gone it
  // stays empty, and only the unbridge calls remain.
  PartyLine::Membership membership;
  const auto lines = worker_->GetPartyLines();
  if (const auto it = lines.find(line.partyLineId); it != lines.end() && it->second) membership = it->second->get_membership();
  for (const auto& binding : bindings) {
    if (binding.isPartyLineBinding()) {
      worker_->PartyLineUnbridge(line.partyLineId, binding.sessionId());
      continue;
    }
    // Only the directions the binding names are left. An inbound-only binding takes the channel
    // out of the talkers and leaves a listener entry of the same channel alone.
    if (binding.inbound)
      for (const auto& talker : membership.talkers)
        if (talker.key == binding.channel)
          worker_->PartyLineLeaveTalk(line.partyLineId, talker.key, kNoPair, kNoPairIndex);
    if (binding.outbound)
      for (const auto& listener : membership.listeners)
        if (listener.key == binding.channel)
          worker_->PartyLineLeaveListen(line.partyLineId, listener.key, kNoPair, kNoPairIndex);
  }
}

void EventMaterializer::removePartyLine(const EventPartyLine& line) const {
  // A line this event never created (its AddPartyLine was refused) is
  // someone else's: it and its members stay.
  const bool owned_line = StartedByAnEvent(kEntityTypePartyLine, line.partyLineId);
  // Needed although all members are swept below: that sweep covers talkers and listeners, while
  // bridges are undone only here. It must run while the line's owner is still recorded, or it
  // returns at once.
  detachResources(line, line.resources);
  if (owned_line) {
    const auto lines = worker_->GetPartyLines();
    // Looked up after detachResources, so the sweep sees just the members that are left, the peer
    // channels among them.
    if (const auto it = lines.find(line.partyLineId); it != lines.end() && it->second) {
      // Every member goes, whoever joined it.
      const PartyLine::Membership membership = it->second->get_membership();
      for (const auto& talker : membership.talkers)
        worker_->PartyLineLeaveTalk(line.partyLineId, talker.key, kNoPair, kNoPairIndex);
      for (const auto& listener : membership.listeners)
        worker_->PartyLineLeaveListen(line.partyLineId, listener.key, kNoPair, kNoPairIndex);
    }
  }
  // Runs for a line without an owner too, since stopPeerStreams decides stream by stream. On an
  // owned line the members have left by now and the line itself still exists.
  for (const auto& peer : line.peers) stopPeerStreams(peer);
  if (owned_line) {
    worker_->RemovePartyLine(line.partyLineId);
    EventOwners::Instance().Clear(kEntityTypePartyLine, line.partyLineId);
  }
}

// Gives one status per binding, in the order of the records. The first matching case decides: an
// unsupported binding is Failed even before the event is loaded, then an unloaded event gives
// Pending, and only after that does the engine's state count.
std::vector<ResourceStatus> EventMaterializer::resourceStatus(const EventConfig& event, bool loaded) const {
  std::vector<ResourceStatus> statuses;
  bool any_binding = false;
  for (const auto& line : event.partyLines) any_binding = any_binding || !line.resources.empty();
  // An event without bindings is answered without asking the worker.
  if (!any_binding) return statuses;
  std::map<std::uint32_t, std::shared_ptr<PartyLine>> lines;
  std::map<std::uint32_t, std::vector<PartyLineManager::Bridge>> bridges;
  // For an event that is not loaded both maps stay empty, and the status follows from the records
  // alone.
  if (loaded) {
    lines = worker_->GetPartyLines();
    bridges = worker_->GetPartyLineBridges();
  }
  for (const auto& line : event.partyLines) {
    PartyLine::Membership membership;
    if (const auto it = lines.find(line.partyLineId); loaded && it != lines.end() && it->second)
      membership = it->second->get_membership();
    std::vector<PartyLineManager::Bridge> bridged;
    if (const auto it = bridges.find(line.partyLineId); it != bridges.end()) bridged = it->second;
    for (const auto& binding : line.resources) {
      ResourceStatus status{line.partyLineKey, binding.resourceKey, ResourceState::Pending, {}};
      if (std::string reason = binding.unsupportedReason(); !reason.empty()) {
        status.state = ResourceState::Failed;
        status.message = std::move(reason);
      } else if (!loaded) {
        status.state = ResourceState::Pending;
      } else if (binding.isPartyLineBinding()) {
        // Missing means the other party line does not exist; Failed means it exists but is not
        // among this line's bridges.
        if (lines.contains(binding.sessionId())) {
          bool is_bridged = false;
          for (const auto& bridge : bridged) is_bridged = is_bridged || bridge.party_line_id == binding.sessionId();
          status.state = is_bridged ? ResourceState::Attached : ResourceState::Failed;
          if (!is_bridged)
            status.message =
                "the party line could not be bridged; it may be bridged into another party line's bridge chain";
        } else {
          status.state = ResourceState::Missing;
          status.message = "party line " + std::to_string(binding.sessionId()) + " is not in the loaded configuration";
        }
      } else if ((!binding.inbound || worker_->HasRemoteChannel(binding.channel)) &&
                 (!binding.outbound || worker_->HasListenerChannel(binding.channel))) {
        // A direction the binding does not ask for counts as fulfilled. An inbound-only binding is
        // Attached once its channel is a talker, while one in both directions that got only its
        // talk join is Failed.
        const bool joined = (!binding.inbound || AmongTalkers(membership, binding.channel)) &&
                            (!binding.outbound || AmongListeners(membership, binding.channel));
        status.state = joined ? ResourceState::Attached : ResourceState::Failed;
        if (!joined) status.message = "the resource exists but could not be joined to the party line";
      } else {
        // One absent direction is enough to end here: a binding in both directions whose listener
        // channel does not exist is Missing, even if its talker is in the line.
        status.state = ResourceState::Missing;
        status.message = "channel " + std::to_string(binding.channel.channel_index) + " of session " +
                         std::to_string(binding.sessionId()) + " is not in the loaded configuration";
      }
      statuses.push_back(std::move(status));
    }
  }
  return statuses;
}

}  // namespace orvex
