#pragma once

// The engine's one catalogue of party lines. It owns every PartyLine by id,
// carries out joins, leaves and level changes on the right line, mirrors
// routes between bridged lines, and tells two kinds of observers about
// changes: member subscribers (a line's members changed) and catalogue
// listeners (the set of lines, their descriptions or the bridges changed).
//
// Locks: the catalogue mutex guards only the map and is never held while a
// line's own operation runs; the subscriber mutex guards the subscriber lists
// (callbacks run after it is released); the bridge mutex guards bridges and
// mirrored routes and is always taken before the catalogue mutex or a line's
// mutex; the uuid mutex orders the mesh line uuid setters and is taken before
// a line's and the catalogue's. Notifications run on the changing thread with none of the manager's
// mutexes held, after the bridges are up to date.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/AudioChannelKey.h"
#include "common/EntityKey.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLinePanelAccess.h"
#include "partylines/PartyLinePanelView.h"
#include "config/ArcRwLock.h"
#include "config/PartyLineConfig.h"

class AudioChannel;
class AutomationManager;
class OutboundStreamManager;

class PartyLineManager {
 public:
  struct PartyLineMembersSubscriberEntry {
    std::uint64_t id = 0;
    std::uint32_t party_line_id = 0;
    std::function<void(std::uint32_t)> callback;
  };
  struct PartyLineAllMembersSubscriberEntry {
    std::uint64_t id = 0;
    std::function<void(std::uint32_t)> callback;
  };
  struct CatalogListeners {
    std::map<std::uint64_t, std::function<void()>> listeners;
    std::uint64_t next_id = 1;
  };
  // A source line bridged into a target: inbound carries the source's talkers
  // to the target's listeners, outbound the target's talkers to the source's.
  struct Bridge {
    std::uint32_t party_line_id = 0;
    bool inbound = false;
    bool outbound = false;

    friend bool operator==(const Bridge&, const Bridge&) = default;
  };
  struct BridgedMembership {
    PartyLine::Membership membership;
    bool inbound = false;
    bool outbound = false;
  };

  PartyLineManager(std::shared_ptr<AutomationManager> automation, std::shared_ptr<OutboundStreamManager> outbound);
  PartyLineManager(const PartyLineManager&) = delete;
  PartyLineManager& operator=(const PartyLineManager&) = delete;

  // The most bytes the lines' descriptions (PartyLineConfig::listed_bytes)
  // take together: GetPartyLines and the full configuration answer every line
  // in one message, which a client reads up to 4 MiB; the rest is left for
  // the members they list.
  static constexpr std::size_t kMaxListedBytes = std::size_t{3} << 20;
  // Why a line is refused (the ERROR line and the API's answer say it).
  static std::string NoRoomProblem();

  // False when the id is taken, or when the line's description does not fit
  // in kMaxListedBytes beside the others (an ERROR says so).
  bool AddPartyLine(const PartyLineConfig& config, PartyLinePanelAccess access);
  bool RemovePartyLine(std::uint32_t id);
  // The line's name, page, categories and mesh line uuid as the record gives
  // them, judged as AddPartyLine judges a new line with the record's
  // transcription settings: false when there is no such line or no room.
  bool UpdatePartyLine(const PartyLineConfig& record);
  // The texts alone (a scheduled event's own line, counted as it was made).
  bool UpdatePartyLine(std::uint32_t id, const std::string& label, const std::string& page,
                       const std::vector<std::string>& categories);
  bool SetMeshLineUuid(std::uint32_t id, const std::string& uuid);
  bool SetPanelAccess(std::uint32_t id, PartyLinePanelAccess access);
  bool IsPanelHidden(std::uint32_t id) const;
  std::map<std::uint32_t, std::shared_ptr<PartyLine>> GetPartyLines() const;
  // The lines in id order, for a reader of every line (a copy of pointers only).
  std::vector<std::shared_ptr<PartyLine>> PartyLinesInIdOrder() const;
  std::map<std::uint32_t, std::shared_ptr<PartyLine>> GetAllPartyLines() const { return GetPartyLines(); }
  // The lines that carry a mesh line uuid, id to uuid: kept as they change,
  // so reading them never walks the catalogue.
  std::map<std::uint32_t, std::string> MeshLineUuids() const;
  // The panels' view of the catalogue, shared; made again only after the
  // catalogue or a line's panel access changed. Never null.
  std::shared_ptr<const PartyLinePanelView> PanelView() const;
  // The catalogue as GetPartyLines gives it, shared; copied again only after
  // it changed, so that many readers of one moment share one copy.
  std::shared_ptr<const std::map<std::uint32_t, std::shared_ptr<PartyLine>>> CatalogueView() const;
  std::shared_ptr<PartyLine> FindPartyLine(std::uint32_t id) const { return find_party_line(id); }
  bool TeardownAllPartyLines();

  bool JoinTalk(std::uint32_t id, AudioChannelKey key, EntityKey paired_entity, int paired_index,
                const std::set<AudioChannelKey>& exclusions);
  bool LeaveTalk(std::uint32_t id, AudioChannelKey key, EntityKey paired_entity, int paired_index);
  bool JoinListen(std::uint32_t id, AudioChannelKey key, EntityKey paired_entity, int level, int paired_index,
                  bool no_remote_talkers, const std::set<AudioChannelKey>& exclusions);
  bool LeaveListen(std::uint32_t id, AudioChannelKey key, EntityKey paired_entity, int paired_index);
  bool AdjustListenLevel(std::uint32_t id, AudioChannelKey key, int level);
  bool JoinSlotListen(std::uint32_t id, AudioChannelKey key, const std::string& slot);
  bool RefreshTalker(std::uint32_t id, AudioChannelKey key);
  int RefreshListeners(const std::string& user);
  int RefreshAll();
  // The channel is being released: every line forgets it.
  void RemoveSourceChannel(const AudioChannel& channel);
  void RemoveSourceChannel(AudioChannelKey key);
  // A sink (an outbound stream or an output device, by its entity key) has
  // just started: the routes of every line and bridge into the channels of
  // listeners that stayed (the engine's own streams keep theirs), which the
  // stopped sink took with it, are added again.
  void SinkStarted(EntityKey sink);
  // A sink a client configured has stopped: its listeners leave every line,
  // as a released source's talkers do. They stay members (configured or
  // joined) and join again when it starts.
  void SinkStopped(EntityKey sink);

  // 0 when the listener cell could not be made.
  std::uint64_t RegisterCatalogListener(std::function<void()> listener);
  void UnregisterCatalogListener(std::uint64_t id);
  std::uint64_t RegisterPartyLineMembersSubscriber(std::uint32_t line_id, std::function<void(std::uint32_t)> callback);
  void UnregisterPartyLineMembersSubscriber(std::uint64_t id);
  std::uint64_t RegisterAllPartyLineMembersSubscriber(std::function<void(std::uint32_t)> callback);
  void UnregisterAllPartyLineMembersSubscriber(std::uint64_t id);

  bool BridgePartyLine(std::uint32_t target, std::uint32_t source, bool inbound, bool outbound);
  bool UnbridgePartyLine(std::uint32_t target, std::uint32_t source);
  std::vector<Bridge> GetBridges(std::uint32_t target) const;
  std::map<std::uint32_t, std::vector<Bridge>> GetAllBridges() const;
  void ReconcileBridgesTouching(std::uint32_t line_id);
  // The routes a target's bridges want, beside the lines' own routes.
  static PartyLine::RouteMap ComputeMirroredRoutes(const PartyLine::Membership& target,
                                                   const std::vector<BridgedMembership>& bridged);

 private:
  std::shared_ptr<PartyLine> find_party_line(std::uint32_t id) const;
  void notify_party_line_members_changed(std::uint32_t id);
  void notify_catalog_changed();
  void PanelViewChangedLocked();
  // After a membership operation on a line that succeeded.
  void members_changed(std::uint32_t id);
  void ReconcileTouchingLocked(std::uint32_t id);
  void ReconcileLocked(std::uint32_t target);

  const std::shared_ptr<AutomationManager> automation_;
  const std::shared_ptr<OutboundStreamManager> outbound_;

  mutable std::mutex catalog_mutex_;
  std::map<std::uint32_t, std::shared_ptr<PartyLine>> catalog_;
  // Beside the catalogue, under its mutex: the lines' mesh line uuids (only
  // the non-empty ones), the last panel view and the last shared copy of the
  // catalogue (none once out of date).
  std::map<std::uint32_t, std::string> mesh_uuids_;
  mutable std::shared_ptr<const PartyLinePanelView> panel_view_;
  mutable std::shared_ptr<const std::map<std::uint32_t, std::shared_ptr<PartyLine>>> catalogue_view_;
  std::uint64_t panel_version_ = 0;  // moves whenever panel_view_ goes out of date
  std::mutex uuid_mutex_;             // one mesh line uuid setter at a time
  // Under the catalogue's mutex: each line's listed bytes and their sum.
  std::map<std::uint32_t, std::size_t> listed_bytes_;
  std::size_t listed_total_ = 0;

  std::mutex subscriber_mutex_;
  std::vector<PartyLineMembersSubscriberEntry> member_subscribers_;
  std::vector<PartyLineAllMembersSubscriberEntry> all_subscribers_;
  std::uint64_t next_member_subscriber_id_ = 1;
  std::uint64_t next_all_subscriber_id_ = 1;

  std::optional<orvex::ArcRwLock<CatalogListeners>> catalog_listeners_;

  mutable std::mutex bridge_mutex_;
  std::map<std::uint32_t, std::map<std::uint32_t, Bridge>> bridges_;
  std::map<std::uint32_t, PartyLine::RouteMap> mirrored_;
};
