// The levels thread: every tick it follows the call-signalling switch,
// pushes the party-line list and the video sources when they changed, and
// sends each subscribed panel the levels of the lines it may use when they
// changed. Also the live transcripts of party lines, fanned out to the
// panels that asked for them.

#include <cmath>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "mesh/MeshShares.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/WebAudioService.h"
#include "logging/Log.h"
#include "SpeechToText/PartyLineTranscriptionManager.h"
#include "video/core/VideoChannelRegistry.h"

namespace {

using Json = nlohmann::json;

// Where each line's level starts, so a line with no talkers, or none whose channel is found, reads
// -72.
constexpr float kSilenceDb = -72.0f;

// What a tick needs of a connection, copied under connectionsLock_ so that frames are built and
// sent after the lock is let go. The socket is weak, so the copy does not keep a closed one alive.
struct Subscriber {
  std::uint32_t connectionId = 0;
  std::weak_ptr<BrowserSocket> socket;
  bool unrestricted = false;
  // Read only when unrestricted is false.
  std::unordered_set<std::uint32_t> allowed;
};

struct LineLevel {
  float db = kSilenceDb;
  std::size_t talkers = 0;
  std::size_t listeners = 0;
};

// A panel may use a line it is allowed; an unrestricted one every line not
// hidden from panels.
bool MayUse(bool unrestricted, const std::unordered_set<std::uint32_t>& allowed,
            const std::unordered_set<std::uint32_t>& hidden, std::uint32_t line) {
  return unrestricted ? hidden.count(line) == 0 : allowed.count(line) != 0;
}

const char* TranscriptionStateName(int state) {
  switch (state) {
    case 1: return "off";
    case 2: return "ready";
    case 3: return "transcribing";
    case 4: return "error";
    default: return "unknown";
  }
}

// A segment takes precedence; anything else is read as a status, so an event with neither would
// come out as state "unknown". onTranscriptEvent drops such events before they get here. The key
// joins speaker core, session and segment: core 2, session 7, segment 3 gives "2:7:3", and events
// with the same three ids share it.
Json transcriptJson(const audio_worker::PartyLineTranscriptEvent& event) {
  if (event.has_segment()) {
    const auto& line = event.segment();
    const auto& segment = line.segment();
    Json frame{{"type", "orvex.party_line_transcript"},
               {"id", line.party_line_id()},
               {"key", std::to_string(line.speaker_core_id()) + ":" + std::to_string(segment.session_id()) + ":" +
                           std::to_string(segment.segment_id())},
               {"speaker", line.speaker()},
               {"text", segment.text()},
               {"final", segment.is_final()},
               {"start_ms", segment.start_unix_ms()},
               {"end_ms", segment.end_unix_ms()}};
    // Left out when not set, so that a panel can tell a missing confidence from one of zero.
    if (segment.has_confidence()) frame["confidence"] = static_cast<double>(segment.confidence());
    if (!segment.language().empty()) frame["language"] = segment.language();
    return frame;
  }
  const auto& status = event.status();
  Json frame{{"type", "orvex.party_line_transcription"},
             {"id", status.party_line_id()},
             {"state", TranscriptionStateName(status.state())},
             {"talkers", status.active_talkers()}};
  if (!status.error().empty()) frame["error"] = status.error();
  return frame;
}

// Wraps a bare status in an event, so that the statuses sent on subscribing have the same JSON
// shape as the live ones.
Json StatusFrame(const audio_worker::PartyLineTranscriptionStatus& status) {
  audio_worker::PartyLineTranscriptEvent event;
  *event.mutable_status() = status;
  return transcriptJson(event);
}

}  // namespace

// ---- The thread ----

void WebAudioService::levels_thread_main() {
  // The mutex is held while waiting and while the next deadline is worked out, never during a
  // tick, so nobody who needs it has to wait for one. The wait checks levelStop_ before sleeping,
  // so a stop set during a tick ends the thread right after it.
  std::unique_lock hold(levelMutex_);
  while (true) {
    // Counted from the end of the previous tick, so the period is levelTick_ plus the time the
    // work takes.
    const auto until = std::chrono::steady_clock::now() + levelTick_;
    if (levelWake_.wait_until(hold, until, [this] { return levelStop_; })) return;
    hold.unlock();
    levelsTick();
    hold.lock();
  }
}

// Each step has its own try block, so one that throws neither stops the later ones nor ends the
// thread. The order matters: the first steps set the dirty flags that the pushes further down read
// and clear in the same tick.
void WebAudioService::levelsTick() {
  std::lock_guard tick(tickMutex_);
  try {
    const std::int32_t now = callSignalingEnabled() ? 1 : 0;
    const std::int32_t before = lastCallSignaling_.exchange(now);
    // -1 means no tick has recorded the switch yet; that first tick only stores it. After that a
    // change from 0 to 1 or back marks the lists.
    if (before != -1 && before != now) partyLinesDirty_ = true;
    // The lists show which lines the mesh shares; a share changes apart from
    // the catalogue.
    if (const std::uint64_t shares = MeshShares::Instance().Generation(); seenMeshShares_.exchange(shares) != shares)
      partyLinesDirty_ = true;
    expireCalls();
  } catch (const std::exception& error) {
    LOG(ERROR) << "[WebAudioService] Expiring call signals failed: " << error.what();
  }
  // During a reload the pending requests and dirty flags are left as they are, so the first tick
  // after it still sends what was owed.
  if (!reloading_) {
    // The lists some connections are owed; a push to every one covers them.
    bool pushSome = false;
    std::set<std::uint32_t> pushFor;
    AccessChange pushChange;
    {
      std::lock_guard hold(pushMutex_);
      // The three are taken and reset together under the mutex. A request that comes in during the
      // push is therefore kept whole for the next tick.
      pushSome = std::exchange(pushPending_, false);
      pushFor = std::exchange(pushFor_, {});
      pushChange = std::exchange(pushChange_, {});
    }
    try {
      // Cleared before the broadcast rather than after, so a change marked while it runs leads to
      // another push.
      if (partyLinesDirty_.exchange(false)) {
        broadcastPartyLines();
        videoSourcesDirty_ = true;
      } else if (pushSome) {
        pushPartyLines(&pushFor);
        pruneStoredKeyStates(pushChange);
        if (!pushFor.empty()) videoSourcesDirty_ = true;
      }
    } catch (const std::exception& error) {
      LOG(ERROR) << "[WebAudioService] Pushing the party-line list failed: " << error.what();
      // The exception may have come before the flag was set above; setting it here lets the video
      // sources go out even when the party-line list failed.
      videoSourcesDirty_ = true;
    }
  }
  // Checked during a reload too: the new generation is recorded at once, but the flag stays set
  // until the reload is over and the sources can be sent.
  if (const auto channels = orvex::video::VideoChannelRegistry::Instance().generation();
      seenVideoChannels_.exchange(channels) != channels)
    videoSourcesDirty_ = true;
  if (!reloading_) {
    try {
      if (videoSourcesDirty_.exchange(false)) broadcastVideoSources();
    } catch (const std::exception& error) {
      LOG(ERROR) << "[WebAudioService] Pushing the video sources failed: " << error.what();
    }
  }
  // This step and the two after it run during a reload as well.
  try {
    followVideoFormats();
  } catch (const std::exception& error) {
    LOG(ERROR) << "[WebAudioService] Following the video sources' sizes failed: " << error.what();
  }
  try {
    unlatchGoneCrosspoints();
  } catch (const std::exception& error) {
    LOG(ERROR) << "[WebAudioService] Letting go of keys whose routes are gone failed: " << error.what();
  }
  try {
    partyLineLevelsStep();
  } catch (const std::exception& error) {
    LOG(ERROR) << "[WebAudioService] Party line levels: " << error.what();
  }
}

// Copies what it needs from the connections, measures every line once, then builds the key levels
// and the subscribers' frames from that one measurement. lastLevelFrames_ has no lock of its own
// here; the tickMutex_ held by levelsTick covers it.
void WebAudioService::partyLineLevelsStep() {
  PeerDirectory directory;
  bool keyLevels = false;
  std::vector<Subscriber> subscribers;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      // A connection is known by its own id and by its listen stream's id. With connection 5 and
      // stream 9, both lead to 5, so its two sessions can be counted as one member.
      directory.sessionConnections[id] = id;
      if (connection.listenStreamId != 0) directory.sessionConnections[connection.listenStreamId] = id;
      // Monitors and connections without a user name get neither key levels nor level frames.
      const bool panel = !connection.isMonitor && !connection.userName.empty();
      if (panel && connection.keySet && connection.keysRequested) keyLevels = true;
      if (panel && connection.levelsEnabled)
        subscribers.push_back({id, connection.socket, connection.allPartyLines, connection.allowedPartyLines});
    }
  }
  // Forgets the last frame of every connection that is gone or has switched levels off. A panel
  // that switches them on again after such a tick gets a full frame, even if no level has changed.
  std::erase_if(lastLevelFrames_, [&](const auto& entry) {
    for (const Subscriber& subscriber : subscribers)
      if (subscriber.connectionId == entry.first) return false;
    return true;
  });
  if (subscribers.empty() && !keyLevels) {
    clearKeyLevelCache();
    return;
  }
  // Only a tick that has someone to tell walks the lines.
  const auto hidden = panelHiddenLines();
  std::map<std::uint32_t, LineLevel> levels;
  if (partyLines_) {
    for (const auto& [lineId, line] : partyLines_->GetAllPartyLines()) {
      // A null line keeps these defaults and still gets a row: silent, with no talkers or
      // listeners.
      LineLevel level;
      if (line) {
        const PartyLineMembersSnapshot members = line->snapshot_members();
        std::unordered_set<std::string> talkers, listeners;
        for (const AudioChannelKey& talker : members.talkers) {
          // Counted by identity rather than by channel, so two channels with the same identity are
          // one talker.
          talkers.insert(memberIdentity(talker, directory));
          AudioChannel* channel = nullptr;
          // The line's level is that of its loudest talker: -30 and -12 give -12. A talker whose
          // channel is not found is counted but adds no level.
          if (channels_ && channels_->FindRemoteChannel(talker, &channel) && channel)
            level.db = std::max(level.db, channel->get_reported_volume());
        }
        for (const auto& listener : members.listeners) listeners.insert(memberIdentity(listener.first, directory));
        level.talkers = talkers.size();
        level.listeners = listeners.size();
      }
      levels[lineId] = level;
    }
  }
  if (keyLevels) {
    std::map<std::uint32_t, float> byLine;
    // The key levels get the level unrounded, unlike the rows below.
    for (const auto& [id, level] : levels) byLine[id] = level.db;
    for (const auto& [weakSocket, text] : buildKeyLevelFrames(byLine))
      if (const auto socket = weakSocket.lock()) socket->send(text);
  } else {
    clearKeyLevelCache();
  }
  // Each line's row is written once; unrestricted panels share one frame.
  std::vector<std::pair<std::uint32_t, std::string>> rows;
  rows.reserve(levels.size());
  for (const auto& [id, level] : levels) {
    // Whole decibels keep small movements from making a new frame: -23.4 and -22.6 both become
    // -23, the text stays the same and nothing is sent.
    const double db = std::round(static_cast<double>(std::max(level.db, kSilenceDb)));
    rows.emplace_back(id, Json{{"db", db}, {"id", id}, {"listeners", level.listeners}, {"talkers", level.talkers}}.dump());
  }
  // Joins the ready rows by hand instead of building a Json object for each panel. The keys stand
  // in alphabetical order, as Json writes them. Rows follow the ascending line ids of the map, so
  // equal levels always give equal text, which the comparison with the last frame relies on.
  const auto frameOf = [&](const Subscriber& subscriber) {
    std::string text = "{\"levels\":[";
    bool first = true;
    for (const auto& [id, row] : rows) {
      // Skipped rows are why the comma hangs on first and not on the row's position.
      if (!MayUse(subscriber.unrestricted, subscriber.allowed, hidden, id)) continue;
      if (!first) text += ',';
      text += row;
      first = false;
    }
    text += "],\"status\":\"success\",\"type\":\"orvex.party_line_levels\"}";
    return text;
  };
  // Made when the first unrestricted subscriber comes up. It can be shared because such a frame
  // depends on the hidden lines alone, not on the subscriber.
  std::optional<std::string> unrestrictedFrame;
  for (const Subscriber& subscriber : subscribers) {
    std::string restrictedFrame;
    if (subscriber.unrestricted && !unrestrictedFrame) unrestrictedFrame = frameOf(subscriber);
    if (!subscriber.unrestricted) restrictedFrame = frameOf(subscriber);
    const std::string& text = subscriber.unrestricted ? *unrestrictedFrame : restrictedFrame;
    const auto last = lastLevelFrames_.find(subscriber.connectionId);
    // Only a changed frame is sent. A new subscriber has no entry yet, so it gets its first frame
    // even when there are no lines.
    if (last != lastLevelFrames_.end() && last->second == text) continue;
    const auto socket = subscriber.socket.lock();
    if (!socket) continue;
    socket->send(text);
    // Recorded only after a send, so a subscriber whose socket is gone leaves no entry.
    lastLevelFrames_[subscriber.connectionId] = text;
  }
}

// Only sets the flag; the next tick sends the first frame. An unknown connection id is ignored.
void WebAudioService::setPartyLineLevels(std::uint32_t connectionId, bool enabled) {
  std::unique_lock hold(connectionsLock_);
  const auto found = connections_.find(connectionId);
  if (found != connections_.end()) found->second.levelsEnabled = enabled;
}

// ---- Transcripts ----

void WebAudioService::setPartyLineTranscriptions(std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> manager) {
  std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> previous;
  std::uint64_t previousListener = 0;
  {
    std::lock_guard hold(transcriptionsMutex_);
    previous = std::move(transcriptions_);
    previousListener = transcriptListenerId_;
    transcriptions_ = manager;
    transcriptListenerId_ = 0;
  }
  if (previous && previousListener != 0) previous->RemoveListener(previousListener);
  if (!manager) return;
  // The listener holds the service weakly, so the manager does not keep it alive and events after
  // its end are dropped. This needs the service to be owned by a shared_ptr; otherwise the pointer
  // is empty and no event gets through.
  const std::weak_ptr<WebAudioService> weakSelf = weak_from_this();
  const std::uint64_t listener = manager->AddListener([weakSelf](const audio_worker::PartyLineTranscriptEvent& event) {
    if (const auto self = weakSelf.lock()) self->onTranscriptEvent(event);
  });
  std::lock_guard hold(transcriptionsMutex_);
  // Another call may have put in a different manager meanwhile. The stored id must belong to the
  // stored manager, since the two are used together to remove the listener.
  if (transcriptions_ == manager) transcriptListenerId_ = listener;
}

// Works out the line, drops what is not to be shown, collects the sockets entitled to it, and
// sends them all one text.
void WebAudioService::onTranscriptEvent(const audio_worker::PartyLineTranscriptEvent& event) {
  if (shuttingDown_) return;
  std::uint32_t line = 0;
  bool partial = false;
  if (event.has_segment()) {
    line = event.segment().party_line_id();
    partial = !event.segment().segment().is_final();
  } else if (event.has_status()) {
    line = event.status().party_line_id();
    std::lock_guard hold(transcriptionsMutex_);
    // Without a manager no line counts as enabled.
    const bool enabled = transcriptions_ && transcriptions_->Enabled(line);
    // A line switched on or off (its first status, its "off") changes the
    // mark the party-line lists show; the level thread pushes them again.
    if (enabled != listedTranscribed_.contains(line)) {
      if (enabled)
        listedTranscribed_.insert(line);
      else
        listedTranscribed_.erase(line);
      partyLinesDirty_ = true;
    }
    // Another core's status of a line this core does not transcribe is not
    // this core's to show; this core's own statuses always are, its "off"
    // for a line just switched off (no longer enabled) among them.
    if (const std::int32_t core = event.status().core_id();
        transcriptions_ && core != 0 && core != transcriptions_->CoreId() && !enabled)
      return;
  } else {
    return;
  }
  const bool hidden = partyLines_ && partyLines_->IsPanelHidden(line);
  // Shared pointers are collected under the lock and used after it, so sending does not hold up
  // changes to the connections and the sockets live until they are sent to.
  std::vector<std::shared_ptr<BrowserSocket>> recipients;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      if (!connection.transcriptsEnabled || connection.isMonitor || connection.userName.empty()) continue;
      // Statuses are never partial, so a panel that did not ask for partials still gets them along
      // with the final segments.
      if (partial && !connection.transcriptPartials) continue;
      if (!(connection.allPartyLines ? !hidden : connection.allowedPartyLines.count(line) != 0)) continue;
      if (connection.socket) recipients.push_back(connection.socket);
    }
  }
  if (recipients.empty()) return;
  const std::string text = transcriptJson(event).dump();
  for (const auto& socket : recipients) socket->send(text);
}

// Stores the choice, then sends a new subscriber the status and recent transcript of each line it
// may use, so that it need not wait for the next event. Switching off sends nothing.
void WebAudioService::setTranscriptSubscription(std::uint32_t connectionId, bool enabled, bool partials) {
  std::shared_ptr<BrowserSocket> socket;
  bool unrestricted = false;
  std::unordered_set<std::uint32_t> allowed;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end() || found->second.userName.empty()) return;
    AudioConnection& connection = found->second;
    // Set before the backlog is read, so no event falls between the two. One that arrives in that
    // gap may reach the panel twice, with the same key both times.
    connection.transcriptsEnabled = enabled;
    connection.transcriptPartials = partials;
    socket = connection.socket;
    unrestricted = connection.allPartyLines;
    allowed = connection.allowedPartyLines;
  }
  if (!enabled || !socket) return;
  std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> manager;
  {
    std::lock_guard hold(transcriptionsMutex_);
    manager = transcriptions_;
  }
  if (!manager) return;
  const auto hidden = panelHiddenLines();
  for (const auto& status : manager->Statuses()) {
    if (!MayUse(unrestricted, allowed, hidden, status.party_line_id())) continue;
    socket->send(StatusFrame(status).dump());
    for (const auto& event : manager->Backlog(status.party_line_id(), orvex::stt::PartyLineTranscriptionManager::kBacklogSeconds))
      socket->send(transcriptJson(event).dump());
  }
}
