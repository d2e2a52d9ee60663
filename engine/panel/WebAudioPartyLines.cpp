// The party lines offered to panels, the party-line list frame, and the
// media profile each bound connection is told about.

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "mesh/MeshShares.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/PanelMediaFrame.h"
#include "panel/WebAudioService.h"
#include "web_users/WebUserService.h"
#include "config/WebPanelConfig.h"
#include "logging/Log.h"
#include "SpeechToText/PartyLineTranscriptionManager.h"

namespace {

using Json = nlohmann::json;
namespace media = orvex::panel_media;

}  // namespace

namespace {

using Catalogue = std::map<std::uint32_t, std::shared_ptr<PartyLine>>;
using Bridges = std::map<std::uint32_t, std::vector<PartyLineManager::Bridge>>;

// The frame over copies of the catalogue and the bridges taken once for any
// number of frames. A restricted list is made from the allowed ids, each
// looked up: its cost follows the lines the panel may use, not the catalogue.
Json PartyLinesFrame(const Catalogue& catalogue, const Bridges& bridges,
                     const std::optional<std::vector<std::uint32_t>>& allowed,
                     const std::function<bool(std::uint32_t)>& transcribed) {
  // The frame always carries a "party_lines" array, empty when nothing qualifies, so callers may
  // index that key even on a const frame.
  Json frame{{"type", "orvex.get_party_lines"}, {"status", "success"}};
  Json lines = Json::array();
  // A set drops repeated ids and gives the list in ascending id order, the same order the
  // unrestricted walk over the map produces.
  std::set<std::uint32_t> allowedSet;
  if (allowed) allowedSet.insert(allowed->begin(), allowed->end());
  // Both branches below go through this one lambda, so null and panel-hidden lines are left out
  // for restricted and unrestricted panels alike, even when a hidden line's id is in the allowed
  // list.
  const auto add = [&](std::uint32_t id, const std::shared_ptr<PartyLine>& line) {
    if (!line || line->is_panel_hidden()) return;
    Json bridged = Json::array();
    if (const auto found = bridges.find(id); found != bridges.end())
      for (const auto& bridge : found->second) {
        if (allowed && !allowedSet.count(bridge.party_line_id)) continue;
        const auto other = catalogue.find(bridge.party_line_id);
        if (other == catalogue.end() || !other->second || other->second->is_panel_hidden()) continue;
        bridged.push_back(other->second->get_label());
      }
    // Either sign is enough: the line carries a mesh uuid, or this core shares it into the mesh.
    // The share lookup runs only when the uuid is empty.
    const bool global = !line->get_mesh_line_uuid().empty() || MeshShares::Instance().IsShared(kEntityTypePartyLine, id);
    lines.push_back(Json{{"id", id},
                         {"name", line->get_label()},
                         {"page", line->get_page()},
                         {"categories", line->get_categories()},
                         {"bridges", std::move(bridged)},
                         {"transcription", transcribed ? transcribed(id) : false},
                         {"global", global}});
  };
  // An absent allowance means every line, while a present but empty one means none. The two must
  // stay distinct, or a role without lines would be shown the whole catalogue.
  if (allowed) {
    for (const std::uint32_t id : allowedSet)
      if (const auto found = catalogue.find(id); found != catalogue.end()) add(id, found->second);
  } else {
    for (const auto& [id, line] : catalogue) add(id, line);
  }
  // Read before the move below: a moved-from json value is null, and null counts as empty, so
  // asking afterwards would give the role message to every restricted panel.
  const bool empty = lines.empty();
  frame["party_lines"] = std::move(lines);
  // Only restricted panels get the message. It also appears when ids are allowed but each of them
  // is unknown or hidden.
  if (allowed && empty) frame["roleMessage"] = "No party lines are assigned to your role. Contact your administrator.";
  return frame;
}

}  // namespace

Json BuildPartyLinesFrame(const std::shared_ptr<PartyLineManager>& partyLines,
                          const std::optional<std::vector<std::uint32_t>>& allowed,
                          const std::function<bool(std::uint32_t)>& transcribed) {
  if (!partyLines) return PartyLinesFrame({}, {}, allowed, transcribed);
  // The view returned by CatalogueView is a temporary that lives until the end of this statement,
  // so the reference to its map stays valid for the whole call.
  return PartyLinesFrame(*partyLines->CatalogueView(), partyLines->GetAllBridges(), allowed, transcribed);
}

// Sends one list straight to one socket. It has no access to the connection's record of the last
// pushed list; partyListSentElsewhere exists to keep that record honest when a list travels by a
// path other than pushPartyLines.
void SendClientPartyLines(const std::weak_ptr<BrowserSocket>& socket, const std::shared_ptr<PartyLineManager>& partyLines,
                          const std::optional<std::vector<std::uint32_t>>& allowed,
                          const std::function<bool(std::uint32_t)>& transcribed) {
  const Json frame = BuildPartyLinesFrame(partyLines, allowed, transcribed);
  LOG(INFO) << "[sendClientPartyLines] sending " << frame["party_lines"].size() << " party line(s)"
            << (allowed ? " (restricted to " + std::to_string(allowed->size()) + ")" : std::string(" (unrestricted)"));
  // The frame is built before the socket is looked up, so a page that left in the meantime costs
  // nothing more than the work; the weak pointer keeps nobody's connection alive.
  if (const auto open = socket.lock(); open && open->isOpen()) open->send(frame.dump());
}

// Answers false when no transcription manager is set, which is the state shutdown leaves behind.
// The mutex keeps the manager from being swapped out between the null test and the call.
bool WebAudioService::partyLineTranscribed(std::uint32_t partyLineId) const {
  std::lock_guard hold(transcriptionsMutex_);
  return transcriptions_ && transcriptions_->Enabled(partyLineId);
}

void WebAudioService::broadcastPartyLines() { pushPartyLines(nullptr); }

// Forgetting the pushed list makes the next push send again, even if its frame is unchanged. The
// counter covers a push already under way: it noted, say, 3 before sending, finds 4 afterwards,
// and so doesn't record its own list as the one the page holds.
void WebAudioService::partyListSentElsewhere(std::uint32_t connectionId) {
  std::unique_lock hold(connectionsLock_);
  if (const auto found = connections_.find(connectionId); found != connections_.end()) {
    ++found->second.partyListsSentElsewhere;
    found->second.pushedPartyLines.reset();
  }
}

// A null set means every connection, an empty set means nobody. The work goes in three stages:
// copy what is needed under the shared lock, build and send without it, then take the lock again
// to record what was delivered.
void WebAudioService::pushPartyLines(const std::set<std::uint32_t>* only) {
  if (only && only->empty()) return;
  pruneBoundPeersToAccess(only);
  const PanelPartyLines panelLines = getPanelPartyLines();
  const auto transcribed = [this](std::uint32_t line) { return partyLineTranscribed(line); };
  // The connections are read under their lock; their allowances and frames
  // are made after it, since both take the web users' and the party lines'
  // locks, which a sending thread holding a stream's lock reaches the other
  // way round (through the connections' lock).
  struct Listener {
    std::uint32_t id = 0;
    std::shared_ptr<BrowserSocket> socket;
    Allowance own;
    // What this push takes the page to hold, and the other paths' count then.
    std::shared_ptr<const std::string> held;
    std::uint64_t sentElsewhere = 0;
  };
  // The two vectors run in step: entry i of the bindings describes listener i, and the allowances
  // returned for them are read by the same index. Anything added to one must be added to the
  // other.
  std::vector<Listener> listeners;
  std::vector<WebUserService::Binding> bindings;
  {
    std::shared_lock hold(connectionsLock_);
    const auto take = [&](const AudioConnection& connection) {
      // Connections nobody has signed in for, and those without a socket, get no list.
      if (connection.userName.empty() || !connection.socket) return;
      // The remembered list counts only if it went to this very socket. After a socket change the
      // held list is null, so the new page is sent its list whatever the old one had.
      listeners.push_back(
          {connection.connectionId, connection.socket,
           connection.allPartyLines ? Allowance{}
                                    : Allowance(std::vector<std::uint32_t>(connection.allowedPartyLines.begin(),
                                                                           connection.allowedPartyLines.end())),
           connection.pushedPartyLinesTo == connection.socket.get() ? connection.pushedPartyLines : nullptr,
           connection.partyListsSentElsewhere});
      bindings.emplace_back(connection.userName, connection.roleId);
    };
    if (only) {
      for (const std::uint32_t id : *only)
        if (const auto found = connections_.find(id); found != connections_.end()) take(found->second);
    } else {
      for (const auto& [id, connection] : connections_) take(connection);
    }
  }
  std::size_t sent = 0;
  if (!listeners.empty()) {
    // One call answers for all bindings together. Without a user service this stays empty and the
    // loop falls back on the allowance stored with each connection.
    const std::vector<Allowance> allowances =
        webUsers_ ? webUsers_->getAllowedPartyLineIds(bindings, panelLines) : std::vector<Allowance>{};
    // The catalogue and the bridges are read once, so all frames of this push describe the same
    // state. Without a manager both are empty and panels are still sent an empty list.
    const auto catalogue = partyLines_ ? partyLines_->CatalogueView() : std::make_shared<const Catalogue>();
    const Bridges bridges = partyLines_ ? partyLines_->GetAllBridges() : Bridges{};
    // Panels of one role share an allowance, and so their frame.
    std::map<Allowance, std::shared_ptr<const std::string>> frames;
    std::vector<std::size_t> pushed;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      Allowance allowance = webUsers_ ? allowances[i] : listeners[i].own;
      // Sorting and removing repeats gives equal allowances one form: {3, 1, 3} and {1, 3} both
      // become {1, 3} and find the same frame in the map. An absent allowance is left alone and
      // has its own entry.
      if (allowance) {
        std::sort(allowance->begin(), allowance->end());
        allowance->erase(std::unique(allowance->begin(), allowance->end()), allowance->end());
      }
      auto found = frames.find(allowance);
      if (found == frames.end())
        found = frames
                    .emplace(allowance, std::make_shared<const std::string>(
                                            PartyLinesFrame(*catalogue, bridges, allowance, transcribed).dump()))
                    .first;
      const auto& frame = found->second;
      if (listeners[i].held && *listeners[i].held == *frame) continue;  // the page holds this list
      // Only a send that reports success is recorded. After a failed one the connection keeps its
      // earlier remembered list, so the next push compares against that and tries again.
      if (listeners[i].socket->isOpen() && listeners[i].socket->send(*frame)) {
        ++sent;
        // Shares the string with the frame map and with every other panel of the same allowance,
        // rather than copying it per connection.
        listeners[i].held = frame;
        pushed.push_back(i);
      }
    }
    if (!pushed.empty()) {
      std::unique_lock hold(connectionsLock_);
      for (const std::size_t i : pushed) {
        const auto found = connections_.find(listeners[i].id);
        // The lock was free while sending, so the connection may have closed or its id may now
        // belong to another socket; a list must not be noted against a page that never got it.
        if (found == connections_.end() || found->second.socket != listeners[i].socket) continue;
        AudioConnection& connection = found->second;
        // A list another path sent meanwhile may have gone out after this one.
        const bool alone = connection.partyListsSentElsewhere == listeners[i].sentElsewhere;
        connection.pushedPartyLines = alone ? listeners[i].held : nullptr;
        // The raw pointer is only compared with the current socket's address to tell whether the
        // remembered list belongs to it; it is not dereferenced here.
        connection.pushedPartyLinesTo = listeners[i].socket.get();
      }
    }
  }
  if (sent != 0) LOG(INFO) << "Pushed the party-line list to " << sent << " browser peer(s)";
  // Runs even when no list was sent, and uses the same reading of the panel lines that the
  // allowances were made from, so keys and lists agree.
  refreshPanelKeys(panelLines, only);
}

PanelPartyLines WebAudioService::getPanelPartyLines() const {
  PanelPartyLines panel;
  if (!partyLines_) return panel;
  // The ids and the roles come from one view, so a change to the lines between the two copies
  // cannot leave them out of step.
  const auto view = partyLines_->PanelView();
  panel.lineIds = view->visible;
  panel.lineRoles = view->roles;
  return panel;
}

std::unordered_map<std::uint32_t, std::string> WebAudioService::getPartyLineNames() const {
  std::unordered_map<std::uint32_t, std::string> names;
  if (!partyLines_) return names;
  // The catalogue's shared view: a role change at 5,000 lines copied the whole map for its names.
  const auto catalogue = partyLines_->CatalogueView();
  names.reserve(catalogue->size());
  for (const auto& [id, line] : *catalogue)
    if (line) names[id] = line->get_label();
  return names;
}

// Gives a lookup instead of a full map of names, for callers that need only a few. The set of
// lines is fixed when this is called, because the function holds that catalogue, while the label
// is read from the line at each lookup. Unknown ids, null lines and a missing manager all give no
// name.
PartyLineNameOf WebAudioService::partyLineNameOf() const {
  const auto catalogue = partyLines_ ? partyLines_->CatalogueView() : nullptr;
  return [catalogue](std::uint32_t id) -> std::optional<std::string> {
    if (!catalogue) return std::nullopt;
    const auto found = catalogue->find(id);
    if (found == catalogue->end() || !found->second) return std::nullopt;
    return found->second->get_label();
  };
}

void WebAudioService::applyMediaProfile(std::uint32_t connectionId) {
  // Held from working out the profile to sending it. Two calls for one connection therefore finish
  // one after the other, and an older profile cannot overtake a newer one on its way to the stream
  // or the page.
  std::lock_guard applying(mediaProfileMutex_);
  const media::Resolved resolved = mediaProfileFor(connectionId);
  const media::VideoCodec codec = videoCodecFor(connectionId, resolved);
  if (mediaProfileResolvedForTests_) mediaProfileResolvedForTests_(connectionId);
  std::uint32_t listenStreamId = 0;
  std::shared_ptr<BrowserSocket> socket;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    // Gone, monitor and not yet signed-in connections are left without a profile.
    if (found == connections_.end() || found->second.isMonitor || found->second.userName.empty()) return;
    AudioConnection& connection = found->second;
    // Nothing is sent if both the profile and the codec are what the connection was last told. The
    // codec is compared as well because it can differ while the profile stays equal.
    if (connection.mediaProfile && *connection.mediaProfile == resolved && connection.mediaProfileCodec == codec) return;
    connection.mediaProfile = resolved;
    connection.mediaProfileCodec = codec;
    listenStreamId = connection.listenStreamId;
    socket = connection.socket;
  }
  // The encoder is set before the page is told, and both happen after the connections' lock is
  // released.
  if (listenStreamId != 0 && outboundStreams_)
    if (const auto stream = outboundStreams_->GetOutboundStream(listenStreamId))
      stream->SetOpusSettings(media::EncoderSettings(resolved.audio));
  if (!socket || !socket->isOpen()) return;
  try {
    socket->send(media::Frame(resolved, codec).dump());
  } catch (const std::exception& error) {
    LOG(WARNING) << "[Media] Could not send the media profile to user " << connectionId << ": " << error.what();
  }
}

void WebAudioService::refreshMediaProfiles() {
  // The ids are collected first because applyMediaProfile takes the same lock exclusively, which
  // would block for ever under the shared hold. A connection that closes in between is simply not
  // found there.
  std::vector<std::uint32_t> ids;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (!connection.isMonitor && !connection.userName.empty()) ids.push_back(id);
  }
  for (const std::uint32_t id : ids) applyMediaProfile(id);
}
