#pragma once

// One intercom conference line: a set of talker channels and a set of
// listener channels. Every talker is routed to every listener that the
// routing rule allows (never a member's own talk back to its own listen), at
// the listener's level trimmed for that talker, through the outbound stream
// manager, each route tagged with the line's activator. The line keeps no
// record of installed routes: the wanted set is always recomputed from the
// members, and the outcome of each route call is not looked at.
//
// Every operation takes the line's mutex for its whole run, route calls
// included; MemberGains is read only while the mutex is not held. Callers
// that hold the catalogue's or the bridges' mutex take them first.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/AudioChannelKey.h"
#include "common/EntityKey.h"
#include "partylines/PartyLineMembersSnapshot.h"
#include "partylines/PartyLineShown.h"
#include "partylines/PartyLinePanelAccess.h"
#include "audio/StreamActivator.h"
#include "config/PartyLineConfig.h"

class AutomationManager;
class OutboundStreamManager;

class PartyLine {
 public:
  struct Talker {
    AudioChannelKey key;
    // The member's own listening side; index -1 stands for every channel of
    // that entity. A member without a pair has entity 0, index -1.
    AudioChannelKey paired{0, -1};
    std::set<AudioChannelKey> exclusions;  // listeners this talker never reaches
    std::string member_key;
    std::string user;
  };
  struct Listener {
    AudioChannelKey key;
    int level = 0;  // dB, -72..+18 (bounded as the line takes it)
    AudioChannelKey paired{0, -1};  // the member's own talking side
    bool no_remote_talkers = false;
    std::set<AudioChannelKey> exclusions;  // talkers this listener never hears
    std::string user;
    std::map<std::string, int> trims;  // member key to dB
    std::string slot;  // when set, only the talker with this member key is heard
  };
  struct Membership {
    std::vector<Talker> talkers;      // join order
    std::vector<Listener> listeners;  // key order, levels from the listen levels
  };
  // (talker, listener) to the route's level in dB.
  using RouteMap = std::map<std::pair<AudioChannelKey, AudioChannelKey>, int>;

  PartyLine(const PartyLineConfig& config, std::shared_ptr<OutboundStreamManager> outbound,
            std::shared_ptr<AutomationManager> automation);
  PartyLine(const PartyLine&) = delete;
  PartyLine& operator=(const PartyLine&) = delete;

  std::uint32_t id() const { return id_; }
  void set_label(std::string label);
  std::string get_label() const;
  void set_page(std::string page);
  std::string get_page() const;
  void set_categories(const std::vector<std::string>& categories);
  void add_category(const std::string& category);
  void remove_category(const std::string& category);
  std::vector<std::string> get_categories() const;
  void set_mesh_line_uuid(std::string uuid);
  std::string get_mesh_line_uuid() const;
  void set_panel_access(PartyLinePanelAccess access);
  PartyLinePanelAccess get_panel_access() const;
  bool is_panel_hidden() const;

  // True when the membership changed (for the refreshes: when routes changed).
  bool join_talk(AudioChannelKey key, EntityKey paired_entity, int paired_index,
                 const std::set<AudioChannelKey>& exclusions);
  bool leave_talk(AudioChannelKey key, EntityKey paired_entity, int paired_index);
  bool join_listen(AudioChannelKey key, EntityKey paired_entity, int level, int paired_index, bool no_remote_talkers,
                   const std::set<AudioChannelKey>& exclusions);
  bool join_slot_listen(AudioChannelKey key, const std::string& slot);
  bool leave_listen(AudioChannelKey key, EntityKey paired_entity, int paired_index);
  bool adjust_listen_level(AudioChannelKey key, int level);
  bool refresh_talker(AudioChannelKey key);
  bool refresh_listeners(const std::string& user);
  bool refresh_all();
  bool forget_channel(AudioChannelKey key);
  // The listeners on the channels of one sink (an outbound stream or an output
  // device, by its entity key) that has just stopped leave; the routes into
  // them went with the sink. The mesh's own listeners are left to the mesh.
  // Whether any left.
  bool forget_listeners_of(EntityKey sink);
  // The routes into the listeners of one sink (an outbound stream or an output
  // device, by its entity key) added again: a sink that has just started holds
  // none of them. How many were asked for.
  std::size_t reinstall_routes_into(EntityKey sink);
  // Every member leaves (the line is removed): its routes go and automation
  // hears each leave, as from a leave of the member's own.
  void remove_all_routes();
  // Every member leaves a line torn down with the engine's configuration,
  // whose routes went with their streams: automation hears each leave.
  void report_all_left() const;

  Membership get_membership() const;
  PartyLineMembersSnapshot snapshot_members() const;
  PartyLineShown snapshot_shown() const;
  // The same copy into `into`, whose strings and lists keep their capacity: a
  // reading of many lines takes them all through one without allocating.
  void snapshot_shown(PartyLineShown& into) const;
  RouteMap route_levels() const;
  bool has_local_members() const;

  void add_route(AudioChannelKey talker, AudioChannelKey listener, int level);
  void remove_route(AudioChannelKey talker, AudioChannelKey listener);
  void adjust_route(AudioChannelKey talker, AudioChannelKey listener, int level);

  static bool routes(const Talker& talker, const Listener& listener);
  static int trim(const Talker& talker, const Listener& listener);
  static int level(const Talker& talker, const Listener& listener);
  // Channels of the mesh's send (0x70) and receive (0x71) session bands and
  // of the scheduled-event band (0xF0000000 and up).
  static bool IsMeshMember(AudioChannelKey key);
  // An inbound channel of another core or of a scheduled event.
  static bool IsRemoteInboundTalker(AudioChannelKey key);
  // The tag of a line's routes: bridge marks routes mirrored by a bridge.
  static Orvex::StreamActivator Activator(std::uint32_t line_id, int level, bool bridge);

 private:
  RouteMap routes_locked() const;
  void apply_routes_locked(const RouteMap& current, const RouteMap& wanted);
  Talker talker_locked(AudioChannelKey key) const;
  Listener listener_locked(AudioChannelKey key, int level) const;
  bool join_listen_locked(const Listener& listener);
  // Joins and leaves as automation hears them. The legs the mesh relays and
  // live events join (IsMeshMember) are not reported: they carry a member of
  // another core, whose joining that core reports, or plumbing of an event.
  void reported_joined(AudioChannelKey key) const;
  void reported_left(AudioChannelKey key) const;
  void report_all_left_locked() const;

  const std::uint32_t id_;
  mutable std::mutex mutex_;
  std::string label_;
  std::string page_;
  std::vector<std::string> categories_;
  std::string mesh_line_uuid_;
  PartyLinePanelAccess panel_access_;
  std::vector<AudioChannelKey> talker_list_;
  std::map<AudioChannelKey, int> listen_levels_;
  std::map<AudioChannelKey, Talker> talkers_;
  std::map<AudioChannelKey, Listener> listeners_;
  const std::shared_ptr<OutboundStreamManager> outbound_;
  const std::shared_ptr<AutomationManager> automation_;
};
