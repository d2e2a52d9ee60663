// The member list of one party line: users whose roles cover it, every
// channel that talks or listens on it, each online user's browser audio
// health, the viewer's own volume per member, and what other cores report.
// Built from live state on every request.

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "partylines/KeyStateStore.h"
#include "partylines/MemberGains.h"
#include "mesh/MeshLineSlots.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/WebAudioService.h"
#include "web_users/WebUserService.h"
#include "logging/Log.h"
#include "partyline.pb.h"
#include "webrtc/PeerConnection.h"

namespace {

using Json = nlohmann::json;

// Twenty seconds: how long after its creation a connection without working audio still counts as
// connecting.
constexpr std::chrono::nanoseconds kConnectingFor{20'000'000'000};

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The audio and core fields are left out when empty. In a member list, core is filled only for
// rows taken or completed from another core's report.
Json RowJson(const LineMemberRow& row) {
  Json object{{"name", row.name},         {"kind", row.kind},         {"userId", row.userId},
              {"listening", row.listening}, {"talking", row.talking},   {"you", row.you},
              {"online", row.online},     {"active", row.active},     {"memberKey", row.memberKey},
              {"volume", row.volume},     {"adjustable", row.adjustable}};
  if (!row.audio.empty()) object["audio"] = row.audio;
  if (!row.core.empty()) object["core"] = row.core;
  return object;
}

}  // namespace

// Gathers what lineMemberRows needs from the connections, so that the rows can be built with no
// lock held. Connection id 0 stands for no viewer, as meshLineMembers uses it. The three out
// parameters may be null, and socket and permitted stay untouched when the viewer is not found, so
// the caller must set them to the refusing values first.
LineMemberContext WebAudioService::lineMemberContext(std::uint32_t connectionId, std::uint32_t partyLineId,
                                                     std::map<std::string, orvex::PanelAudioHealth>* health,
                                                     std::weak_ptr<BrowserSocket>* socket, bool* permitted) const {
  LineMemberContext context;
  context.viewerConnection = connectionId;
  const std::shared_ptr<AudioChannelManager> channels = channels_;
  // Captures its own channel manager pointer and a copy of the names provider, as it is called
  // after this method has returned. The channel's own label wins; the provider is asked only when
  // there is none.
  context.channelName = [channels, names = entityNames()](AudioChannelKey key) -> std::string {
    AudioChannel* channel = nullptr;
    std::string label;
    if (channels && channels->FindRemoteChannel(key, &channel) && channel) label = channel->label();
    if (label.empty() && names) label = names(key);
    return label;
  };
  // Looked up before connectionsLock_ is taken, so the party-line manager is not called for it
  // under that lock.
  const bool hidden = partyLines_ && partyLines_->IsPanelHidden(partyLineId);
  std::shared_lock hold(connectionsLock_);
  const auto now = clock_();
  if (connectionId != 0)
    if (const auto viewer = connections_.find(connectionId); viewer != connections_.end()) {
      const AudioConnection& connection = viewer->second;
      if (socket) *socket = connection.socket;
      // A monitor has no viewer user, so no user row is marked as its own and no stored volumes
      // are applied for it.
      context.viewerUser = connection.isMonitor ? std::string() : connection.userName;
      // A viewer without a user name is refused. One with all lines is refused only a hidden line;
      // any other needs the line in its allowed set.
      if (permitted)
        *permitted = !connection.userName.empty() &&
                     (connection.allPartyLines ? !hidden : connection.allowedPartyLines.count(partyLineId) != 0);
    }
  for (const auto& [id, connection] : connections_) {
    // Both the connection's id and its listen stream's id lead to the connection, so that a
    // browser's two sessions end up in one row.
    context.sessionConnections[id] = id;
    if (connection.listenStreamId != 0) context.sessionConnections[connection.listenStreamId] = id;
    context.connectionNames[id] = connection.isMonitor              ? std::string("Admin monitor")
                                  : !connection.userName.empty() ? connection.userName
                                                                 : std::string("Signing in");
    // Monitors and connections still signing in have a name by now but get no user, so
    // lineMemberRows lists them by connection if they talk or listen.
    if (connection.isMonitor || connection.userName.empty()) continue;
    context.connectionUsers[id] = connection.userName;
    if (health) {
      orvex::PanelAudioHealth state = orvex::PanelAudioHealth::broken;
      // A connection without a peer is taken as New and so is judged by its age. Five seconds
      // after its creation it is connecting; from twenty seconds on it is broken. The same goes
      // for a connected peer whose audio is not ready, while a disconnected, failed or closed one
      // is broken at once.
      const auto peerState = connection.peer ? connection.peer->state() : orvex::rtc::PeerConnection::State::New;
      using State = orvex::rtc::PeerConnection::State;
      if (peerState == State::Disconnected || peerState == State::Failed || peerState == State::Closed)
        state = orvex::PanelAudioHealth::broken;
      else if (peerState == State::Connected && connection.audioReady)
        state = orvex::PanelAudioHealth::ok;
      else
        state = now - connection.createdAt < kConnectingFor ? orvex::PanelAudioHealth::connecting
                                                            : orvex::PanelAudioHealth::broken;
      auto& best = (*health)[connection.userName];
      // A user may have several panels open. The greatest value wins, so this rests on the order
      // in which PanelAudioHealth lists its values.
      best = std::max(best, state);
    }
    // A panel with a key set reaches the lines its keys reach; its access rights count only when
    // it has none.
    const bool reaches = connection.keySet ? connection.keySet->reachesPartyLine(partyLineId)
                                           : (connection.allPartyLines ? !hidden
                                                                       : connection.allowedPartyLines.count(partyLineId) != 0);
    if (reaches) context.onlineUsers.insert(connection.userName);
  }
  return context;
}

// Merges users and channels into one row per identity: "u:" plus the name for a user, otherwise
// what memberIdentity returns. Someone with a role on the line who also talks on it in a browser
// thus gets a single row. The references the two helpers return stay valid while rows are added,
// because a std::map does not move its elements. The result is in identity order, not in the order
// shown to a viewer.
std::vector<LineMemberRow> WebAudioService::lineMemberRows(const PartyLineMembersSnapshot& snapshot,
                                                           const LineMemberContext& context) {
  PeerDirectory directory{context.sessionConnections, context.connectionNames};
  std::map<std::string, LineMemberRow> rows;
  const auto userRow = [&](const std::string& name) -> LineMemberRow& {
    const auto [found, created] = rows.try_emplace("u:" + name);
    if (created) {
      found->second.name = found->second.userId = name;
      found->second.kind = "user";
      found->second.you = !context.viewerUser.empty() && context.viewerUser == name;
      found->second.online = context.onlineUsers.count(name) != 0;
    }
    return found->second;
  };
  const auto channelRow = [&](AudioChannelKey key) -> LineMemberRow& {
    const std::string identity = memberIdentity(key, directory);
    if (StartsWith(identity, "w:")) {
      // The part after "w:" has to be a number, as stoul throws otherwise; "w:12" is connection
      // 12.
      const std::uint32_t connection = static_cast<std::uint32_t>(std::stoul(identity.substr(2)));
      if (const auto user = context.connectionUsers.find(connection); user != context.connectionUsers.end()) {
        LineMemberRow& row = userRow(user->second);
        // The user may be missing from onlineUsers because the panel's keys or rights do not reach
        // this line, yet a channel of a live connection is on it.
        row.online = true;
        return row;
      }
      // A connection with no user, such as a monitor, gets a row of its own. Having no user name
      // to compare, it is recognised as the viewer by its connection id.
      const auto [found, created] = rows.try_emplace(identity);
      if (created) {
        found->second.kind = MemberKindOf(EntityKeyType(key.key));
        const auto name = context.connectionNames.find(connection);
        if (name != context.connectionNames.end()) found->second.name = name->second;
        found->second.you = context.viewerConnection != 0 && context.viewerConnection == connection;
      }
      return found->second;
    }
    const auto [found, created] = rows.try_emplace(identity);
    if (created) {
      found->second.kind = MemberKindOf(EntityKeyType(key.key));
      found->second.name = context.channelName ? context.channelName(key) : std::string();
      // The last resort when neither the channel nor the names provider knows a name.
      if (found->second.name.empty()) found->second.name = FallbackMemberName(key);
    }
    return found->second;
  };
  // These rows come from roles and reach alone, so a user is listed even with no channel on the
  // line. The order of the loops does not matter, since a row is created once and then only added
  // to.
  for (const std::string& name : context.roleMembers) userRow(name);
  for (const std::string& name : context.onlineUsers) userRow(name);
  // Mesh members are skipped here and among the listeners. People on other cores come in by name
  // through mergeRemoteMembers, and meshLineMembers does not report them as this core's own.
  for (const AudioChannelKey& talker : snapshot.talkers)
    if (!PartyLine::IsMeshMember(talker)) channelRow(talker).talking = true;
  for (const auto& listener : snapshot.listeners)
    if (!PartyLine::IsMeshMember(listener.first)) channelRow(listener.first).listening = true;
  std::vector<LineMemberRow> result;
  result.reserve(rows.size());
  for (auto& [identity, row] : rows) {
    row.active = row.listening || row.talking;
    // A row that belongs to a connection gets no key, and so nothing to store a volume under.
    row.memberKey = StartsWith(identity, "w:") ? std::string() : identity;
    // A user can be adjusted even while silent, though never by themselves. Any other member can
    // be adjusted only while talking, and a row without a key not at all.
    if (row.memberKey.empty())
      row.adjustable = false;
    else if (StartsWith(identity, "u:") || row.you)
      row.adjustable = !row.you;
    else
      row.adjustable = row.talking;
    result.push_back(std::move(row));
  }
  return result;
}

// Folds the other cores' reports into this core's rows. A user already listed is updated; everyone
// else is appended.
void WebAudioService::mergeRemoteMembers(std::vector<LineMemberRow>& rows, const MeshMembers& members) {
  for (const audio_worker::MeshLineMember& member : members) {
    // A core without a name shows by its number: id 3 becomes "Core 3".
    const std::string core =
        !member.core_name().empty() ? member.core_name() : "Core " + std::to_string(member.core_id());
    if (member.kind() == "user" && !member.user_id().empty()) {
      // The search also covers rows appended earlier in this loop, so a user reported by cores 2
      // and 3 but unknown here still ends up with one row.
      const auto found = std::find_if(rows.begin(), rows.end(), [&](const LineMemberRow& row) {
        return row.kind == "user" && row.userId == member.user_id();
      });
      if (found != rows.end()) {
        // The core is named only for a user not yet seen online. Someone signed in here keeps an
        // empty core, and the first core to report an absent user online gives the name.
        if (!found->online && member.online()) {
          found->online = true;
          found->core = core;
        }
        // Combined with what is already known, so a core where the user is silent does not hide
        // that they talk elsewhere.
        found->talking = found->talking || member.talking();
        found->listening = found->listening || member.listening();
        found->active = found->listening || found->talking;
        continue;
      }
    }
    LineMemberRow row;
    row.name = !member.name().empty() ? member.name() : member.user_id();
    row.kind = !member.kind().empty() ? member.kind() : "other";
    row.userId = member.user_id();
    row.core = core;
    // The core's id goes into the key because two cores can report the same member key. A member
    // without a key stays without one.
    row.memberKey = member.member_key().empty() ? std::string() : member_gains::RemoteKey(member.core_id(), member.member_key());
    // Without a channel of its own in the line's mesh streams, a remote member's volume cannot be
    // set apart from the others'.
    row.adjustable = !member.member_key().empty() && member.has_channel();
    row.talking = member.talking();
    row.listening = member.listening();
    row.online = member.online();
    row.active = row.listening || row.talking;
    rows.push_back(std::move(row));
  }
}

// Answers one request with a freshly built list. The order counts: remote members are merged
// before the volumes are looked up, so that their rows get one too, and sorting comes last because
// merging appends at the end.
void WebAudioService::sendPartyLineMembers(std::uint32_t connectionId, std::uint32_t partyLineId) {
  std::map<std::string, orvex::PanelAudioHealth> health;
  std::weak_ptr<BrowserSocket> weakSocket;
  bool permitted = false;
  LineMemberContext context = lineMemberContext(connectionId, partyLineId, &health, &weakSocket, &permitted);
  const auto socket = weakSocket.lock();
  // An unknown connection leaves the weak pointer empty, so the request ends here without an
  // answer. A known viewer without permission gets the error reply below.
  if (!socket) return;
  if (!permitted) {
    socket->send(Json{{"error", "Not permitted to view this party line"},
                      {"id", partyLineId},
                      {"status", "error"},
                      {"type", "orvex.get_party_line_members"}}
                     .dump());
    return;
  }
  // Added here and not in lineMemberContext, so the report to other cores does not include users
  // who merely have a role on the line.
  if (webUsers_) context.roleMembers = webUsers_->roleLineMembers(partyLineId, getPanelPartyLines());
  // Stays empty if the line is not found; the list then still shows role members and online users.
  PartyLineMembersSnapshot snapshot;
  if (partyLines_)
    if (const auto line = partyLines_->FindPartyLine(partyLineId)) snapshot = line->snapshot_members();
  std::vector<LineMemberRow> rows = lineMemberRows(snapshot, context);
  RemoteMembers provider;
  {
    // Copied under the mutex and called after it, so a slow provider does not hold up
    // setRemoteLineMembers.
    std::lock_guard hold(remoteMembersMutex_);
    provider = remoteLineMembers_;
  }
  if (provider) mergeRemoteMembers(rows, provider(partyLineId));
  if (!context.viewerUser.empty()) {
    const auto volumes = key_states::Store::Instance().MemberVolumesOf(context.viewerUser);
    for (LineMemberRow& row : rows) {
      if (row.you) row.adjustable = false;
      // A row with no stored volume keeps the one it has.
      if (const auto found = volumes.find(row.memberKey); found != volumes.end()) row.volume = found->second;
    }
  }
  // Audio health is known only for connections to this core. A user shown as online through
  // another core has core set and gets none.
  for (LineMemberRow& row : rows)
    if (!row.userId.empty() && row.online && row.core.empty())
      if (const auto found = health.find(row.userId); found != health.end())
        row.audio = orvex::PanelAudioHealthText(found->second);
  std::sort(rows.begin(), rows.end(), MemberRowBefore);
  Json list = Json::array();
  for (const LineMemberRow& row : rows) list.push_back(RowJson(row));
  socket->send(Json{{"id", partyLineId}, {"members", std::move(list)}, {"status", "success"},
                    {"type", "orvex.get_party_line_members"}}
                   .dump());
}

// This core's share of the list that other cores merge with their own. It uses the same rows as
// the local list but has no viewer, so no row is marked as "you". Without the line the result is
// empty.
WebAudioService::MeshMembers WebAudioService::meshLineMembers(std::uint32_t partyLineId) const {
  MeshMembers members;
  if (!partyLines_) return members;
  const auto line = partyLines_->FindPartyLine(partyLineId);
  if (!line) return members;
  const LineMemberContext context = lineMemberContext(0, partyLineId, nullptr, nullptr, nullptr);
  for (const LineMemberRow& row : lineMemberRows(line->snapshot_members(), context)) {
    // A user row without a name names no one the other cores could show or
    // merge with their own rows of that user.
    if (row.kind == "user" && row.userId.empty()) continue;
    audio_worker::MeshLineMember& member = members.emplace_back();
    member.set_name(row.name);
    member.set_kind(row.kind);
    member.set_user_id(row.userId);
    member.set_talking(row.talking);
    member.set_listening(row.listening);
    // Signed in on a panel, as this core's own list shows it; being on the
    // line is what talking and listening say.
    member.set_online(row.online);
    member.set_member_key(row.memberKey);
    // A member holding a slot of the line is heard on that channel of the
    // line's mesh streams.
    if (row.memberKey.empty()) continue;
    // A slot number is split into the stream part and the channel within it: with 8 channels to a
    // part, slot 19 would be part 2, channel 3. Without a slot neither is set, and the receiving
    // core then shows the member as not adjustable.
    if (const auto slot = MeshLineSlots::Instance().SlotOf(partyLineId, row.memberKey)) {
      member.set_part(*slot / MeshLineSlots::kPartChannels);
      member.set_channel(*slot % MeshLineSlots::kPartChannels);
    }
  }
  return members;
}

void WebAudioService::setRemoteLineMembers(RemoteMembers provider) {
  // The replaced provider is destroyed after the mutex is let go: what it
  // holds is not released while a list waits for the mutex.
  RemoteMembers previous;
  // Declared after previous and therefore destroyed before it, which is what gives the order
  // described above; swapping the two declarations would undo it.
  std::lock_guard hold(remoteMembersMutex_);
  previous = std::move(remoteLineMembers_);
  remoteLineMembers_ = std::move(provider);
}

// Tries the most personal name first: the signed-in user of a browser session, then the channel's
// label, then the names provider, then the fallback. An empty name at any step passes on to the
// next.
std::string WebAudioService::speakerName(AudioChannelKey key) const {
  if (EntityKeyType(key.key) == kEntityTypeWebRtcChannel) {
    const auto users = sessionUsers();
    if (const auto found = users.find(EntityKeySession(key.key)); found != users.end() && !found->second.empty())
      return found->second;
  }
  AudioChannel* channel = nullptr;
  if (channels_ && channels_->FindRemoteChannel(key, &channel) && channel) {
    std::string name = channel->label();
    if (!name.empty()) return name;
  }
  // The provider is called on a copy, without entityNamesMutex_ held.
  if (const EntityNames names = entityNames())
    if (std::string name = names(key); !name.empty()) return name;
  return FallbackMemberName(key);
}

void WebAudioService::setEntityNames(EntityNames names) {
  std::lock_guard hold(entityNamesMutex_);
  entityNames_ = std::move(names);
}

// Returns a copy, so the caller can go on using the provider after another has taken its place.
WebAudioService::EntityNames WebAudioService::entityNames() const {
  std::lock_guard hold(entityNamesMutex_);
  return entityNames_;
}
