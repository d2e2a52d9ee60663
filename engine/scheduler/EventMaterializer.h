#pragma once

// Builds a scheduled event's party lines in the engine and takes them down:
// per event party line one engine party line, per peer link one inbound
// stream that talks into the line and one outbound stream that listens to it
// (only channel 0 of each; the outbound stream never hears another peer site),
// and per resource binding a join of an existing channel or a bridge of an
// existing party line. The ids come from the event records. Every party line
// and stream it starts is recorded in EventOwners and cleared when it is
// removed; removal acts only on what an event started, so taking down a build
// that failed (say, on a listen port that a configured stream holds) never
// stops an entity of the configuration. Keeps no state; every operation goes
// through the AES67Worker.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "scheduler/EventConfig.h"
#include "scheduler/ResourceStatus.h"

class AES67Worker;

namespace orvex {

class EventMaterializer {
 public:
  using BuildResult = std::expected<void, std::string>;

  explicit EventMaterializer(std::shared_ptr<AES67Worker> worker);
  virtual ~EventMaterializer();

  // All or nothing: after the first failure what was built is taken down.
  virtual BuildResult materialize(const EventConfig& event) const;
  virtual void teardown(const EventConfig& event) const;
  virtual void attachResources(const EventPartyLine& line, const std::vector<EventResourceBinding>& bindings) const;
  virtual void detachResources(const EventPartyLine& line, const std::vector<EventResourceBinding>& bindings) const;
  virtual std::vector<ResourceStatus> resourceStatus(const EventConfig& event, bool loaded) const;
  virtual BuildResult addPartyLine(const EventConfig& event, const EventPartyLine& line) const;
  virtual void removePartyLine(const EventPartyLine& line) const;
  virtual void updatePartyLine(const EventConfig& event, const EventPartyLine& line) const;
  // Starts the streams of every peer, then joins them; undoes nothing itself.
  virtual BuildResult addPeers(const EventConfig& event, const EventPartyLine& line,
                               const std::vector<EventPeerLink>& peers) const;
  virtual void removePeers(const EventPartyLine& line, const std::vector<EventPeerLink>& peers) const;

  std::string panelPageOf(const EventConfig& event, const EventPartyLine& line) const;
  // Forgets the event's lines and streams the engine no longer runs (it
  // takes them down itself at a reinitialise): a later teardown then leaves
  // whatever holds their addresses and ports by then.
  void forgetGone(const EventConfig& event) const;

 private:
  void stopPeerStreams(const EventPeerLink& peer) const;

  std::shared_ptr<AES67Worker> worker_;
};

}  // namespace orvex
