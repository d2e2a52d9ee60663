#pragma once

// The registry of stream-attached key panels, keyed by {panel (2), panel id}.
// It builds panels with their keys, replaces a panel's configuration keeping
// the keys that are pressed when the streams stay the same, removes panels,
// forwards key requests and levels, and keeps the replicated hardware key
// states in step with the panels that exist.
//
// The lock guards the table only: building a panel, releasing its keys and
// forwarding key requests run outside it on a shared reference taken under
// it. Each panel holds the registry by a shared reference (panels look other
// panels up here), so the registry must be owned by one; removal and
// teardown break the cycle.
//
// Adding, replacing, removing and tearing down are one at a time (their own
// lock, held while they build and release): a panel removed while a new
// configuration of it was being built stays removed, and two configurations
// of one panel never both take over its pressed keys. A key request or level
// takes that lock too, for the change and its record in the replicated
// hardware key states together, whoever asks (the panel service, an
// automation rule, a take-over): a press racing a replace never leaves a
// released key recorded as latched. Look-ups do not wait for them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/EntityKey.h"
#include "partylines/PanelEntity.h"
#include "config/PanelConfigurationConfig.h"

class AES67Worker;
class AutomationManager;
class OutboundStreamManager;
class PanelConfiguration;
class PartyLineManager;

class PanelConfigurationManager : public std::enable_shared_from_this<PanelConfigurationManager> {
 public:
  PanelConfigurationManager(std::shared_ptr<AutomationManager> automation, std::shared_ptr<PartyLineManager> party_lines,
                            std::shared_ptr<OutboundStreamManager> outbound);

  // The audio facade handed to panels built from now on.
  void SetAes67Worker(std::shared_ptr<AES67Worker> worker);

  std::shared_ptr<PanelConfiguration> MakePanel(const PanelConfigurationConfig& record, EntityKey key,
                                                std::uint32_t talk_session_id, std::uint32_t listen_session_id,
                                                const std::vector<PanelEntity>& keys);
  bool AddPanelConfiguration(const PanelConfigurationConfig& record, EntityKey key, std::uint32_t talk_session_id,
                             std::uint32_t listen_session_id, const std::vector<PanelEntity>& keys);
  bool RemovePanelConfiguration(EntityKey key);
  bool ReplacePanelConfiguration(const PanelConfigurationConfig& record, EntityKey key, std::uint32_t talk_session_id,
                                 std::uint32_t listen_session_id, const std::vector<PanelEntity>& keys,
                                 bool& new_streams);
  // Adds the panel, or replaces the one registered under the key (as
  // ReplacePanelConfiguration does), in one change: two callers setting a
  // panel not yet registered both have theirs taken, the later one replacing.
  // *added tells which it was; new_streams is set as the replace sets it.
  bool SetPanelConfiguration(const PanelConfigurationConfig& record, EntityKey key, std::uint32_t talk_session_id,
                             std::uint32_t listen_session_id, const std::vector<PanelEntity>& keys, bool& added,
                             bool& new_streams);
  // Changes a key's state (PanelEntity's bits) and records what was applied
  // in the replicated hardware key states; a momentary press is not
  // recorded, its release is. False, recording nothing, when refused.
  bool ChangePanelKeyActivation(EntityKey key, std::uint32_t position, std::uint32_t request, bool momentary = false);
  // Sets a key's level and records it the same way.
  bool ChangePanelKeyLevel(EntityKey key, std::uint32_t position, std::int32_t level);
  bool TeardownAllPanels();
  // A party line was made, and an outgoing stream or output device started:
  // the keys left shown talking or listening to it open their routes again
  // (the line's memberships and the sink's crosspoints went with the line or
  // the stream that was there before).
  void PartyLineAdded(std::uint32_t line);
  void SinkStarted(EntityKey sink);
  // A source started (an inbound stream, an input device, a tone): the keys left
  // shown listening to it open their crosspoints from it again.
  void SourceStarted(EntityKey source);

  std::map<EntityKey, std::shared_ptr<PanelConfiguration>> GetPanelConfigurations() const;
  std::shared_ptr<PanelConfiguration> GetPanelConfiguration(EntityKey key) const;
  std::shared_ptr<PanelConfiguration> GetPanelConfigurationByName(const std::string& name) const;

 private:
  // The add and the replace, changes_mutex_ held.
  bool AddLocked(const PanelConfigurationConfig& record, EntityKey key, std::uint32_t talk_session_id,
                 std::uint32_t listen_session_id, const std::vector<PanelEntity>& keys);
  bool ReplaceLocked(const PanelConfigurationConfig& record, EntityKey key, std::uint32_t talk_session_id,
                     std::uint32_t listen_session_id, const std::vector<PanelEntity>& keys, bool& new_streams);

  // Held for a whole add, replace, remove or teardown, and for a key change
  // with its record; before mutex_.
  std::mutex changes_mutex_;
  mutable std::mutex mutex_;
  std::map<EntityKey, std::shared_ptr<PanelConfiguration>> panels_;
  const std::shared_ptr<AutomationManager> automation_;
  const std::shared_ptr<PartyLineManager> party_lines_;
  const std::shared_ptr<OutboundStreamManager> outbound_;
  // Held weakly: the audio facade holds the registry, so a strong reference
  // would keep both alive for ever.
  std::weak_ptr<AES67Worker> worker_;  // under mutex_
};
