/*
 * Stands in for the real materializer by overriding its calls and writing them, in call order, to
 * a journal shared with whoever constructed it. Calls that take a list write one line per element,
 * so an empty list leaves no trace. Builds succeed with an empty result unless the journal holds a
 * failure text.
 */
#pragma once

// An event materializer that builds nothing and records each call as a line
// ("addPeers main p1", "teardown ev"), for the event manager's tests; a build
// can be made to fail with a message.

#include <mutex>
#include <string>
#include <vector>

#include "scheduler/EventMaterializer.h"

namespace orvex::testing {

class FakeMaterializer : public EventMaterializer {
 public:
  // The mutex guards the failure texts as well as the calls, so take it to read or set them while
  // another thread may be calling in.
  struct Journal {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::string fail_build;  // materialize fails with this when not empty
    std::string fail_add_peers;
  };

  explicit FakeMaterializer(std::shared_ptr<Journal> journal) : EventMaterializer(nullptr), journal_(std::move(journal)) {}

  BuildResult materialize(const EventConfig& event) const override {
    // Noted before the lock below is taken: note() locks the same non-recursive mutex. A build
    // that fails is therefore in the journal too.
    note("materialize " + event.eventId);
    std::lock_guard hold(journal_->mutex);
    if (!journal_->fail_build.empty()) return std::unexpected(journal_->fail_build);
    return {};
  }
  void teardown(const EventConfig& event) const override { note("teardown " + event.eventId); }
  void attachResources(const EventPartyLine& line, const std::vector<EventResourceBinding>& bindings) const override {
    for (const auto& b : bindings) note("attach " + line.partyLineKey + " " + b.resourceKey);
  }
  void detachResources(const EventPartyLine& line, const std::vector<EventResourceBinding>& bindings) const override {
    for (const auto& b : bindings) note("detach " + line.partyLineKey + " " + b.resourceKey);
  }
  // Writes no line, so status polling does not show up among the calls.
  std::vector<ResourceStatus> resourceStatus(const EventConfig&, bool) const override { return {}; }
  BuildResult addPartyLine(const EventConfig&, const EventPartyLine& line) const override {
    note("addPartyLine " + line.partyLineKey);
    return {};
  }
  void removePartyLine(const EventPartyLine& line) const override { note("removePartyLine " + line.partyLineKey); }
  void updatePartyLine(const EventConfig&, const EventPartyLine& line) const override {
    note("updatePartyLine " + line.partyLineKey);
  }
  BuildResult addPeers(const EventConfig&, const EventPartyLine& line,
                       const std::vector<EventPeerLink>& peers) const override {
    // With peers p1 and p2 both lines are written even when fail_add_peers then refuses the whole
    // call.
    for (const auto& p : peers) note("addPeers " + line.partyLineKey + " " + p.peerKey);
    std::lock_guard hold(journal_->mutex);
    if (!journal_->fail_add_peers.empty()) return std::unexpected(journal_->fail_add_peers);
    return {};
  }
  void removePeers(const EventPartyLine& line, const std::vector<EventPeerLink>& peers) const override {
    for (const auto& p : peers) note("removePeers " + line.partyLineKey + " " + p.peerKey);
  }

 private:
  // Const like the overrides that use it: only the journal behind the pointer changes.
  void note(std::string call) const {
    std::lock_guard hold(journal_->mutex);
    journal_->calls.push_back(std::move(call));
  }
  std::shared_ptr<Journal> journal_;
};

}  // namespace orvex::testing
