// The video half of the panel websocket: the sources a connection may list
// and view, whether its role lets it share its camera, the three video
// requests, and the enforcement that stops cameras and closes windows whose
// access ended, with the pushes of changed source lists. Each connection's
// windows and camera are its orvex::PanelVideo.

#include <algorithm>
#include <memory>
#include <shared_mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "web_users/BrowserSocket.h"
#include "panel/video/PanelVideo.h"
#include "panel/WebAudioService.h"
#include "web_users/WebUserService.h"
#include "logging/Log.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/capture/Webcams.h"
#include "video_device.pb.h"
#include "video_file.pb.h"
#include "video/files/VideoFiles.h"
#include "video_stream.pb.h"
#include "video/streams/VideoStreams.h"

namespace {

using Json = nlohmann::json;
using Source = WebAudioService::PanelVideoSource;

// Limits for a monitor connection, which has no role to take them from: eight windows at 2500 kbps
// each request's limits carry, with height and frame rate left at the defaults of
// PanelVideoLimits.
constexpr std::uint32_t kMonitorWindows = 8;
// Used when a connection has no role, or when its role leaves max_windows at 0.
constexpr std::uint32_t kDefaultWindows = 4;
constexpr std::uint32_t kMonitorKbps = 2500;

// Sends the frame when the socket is open.
void Reply(const std::shared_ptr<BrowserSocket>& socket, const Json& frame) {
  // The null test is needed because enforceVideoAccess passes the result of locking a weak_ptr,
  // which is null once the socket is gone.
  if (socket && socket->isOpen()) socket->send(frame.dump());
}

// For errors that belong to no window: the frame echoes the request's type but carries no mid,
// unlike the refusals sent once the mid has been read.
void ReplyError(const std::shared_ptr<BrowserSocket>& socket, const std::string& type, const std::string& text) {
  Reply(socket, Json{{"error", text}, {"status", "error"}, {"type", type}});
}

// Builds the text for both the answer to a request and the periodic push. The push is suppressed
// by comparing whole frames, so the same sources in another order count as a change and are sent
// again.
Json SourcesFrame(const std::vector<Source>& sources, bool canShareCamera, std::uint32_t maxWindows) {
  Json list = Json::array();
  for (const Source& source : sources) {
    Json entry{{"kind", source.kind}, {"label", source.label}, {"sourceId", source.sourceId}};
    // Only camera entries carry a user; for the other kinds the key is left out instead of being
    // sent empty.
    if (!source.userId.empty()) entry["userId"] = source.userId;
    list.push_back(std::move(entry));
  }
  return Json{{"canShareCamera", canShareCamera},
              {"maxWindows", maxWindows},
              {"sources", std::move(list)},
              {"status", "success"},
              {"type", "orvex.video_sources"}};
}

// Zero means "not set" and not "no windows": a role with 6 gives 6, while a role with 0 and a
// missing role both give 4.
std::uint32_t RoleWindows(const std::optional<WebUserService::PanelRoleInfo>& role) {
  return role && role->video.max_windows() != 0 ? role->video.max_windows() : kDefaultWindows;
}

}  // namespace

// Two users see each other's cameras when they have a party line in common: lines {1, 2} and {2,
// 5} meet on 2, {1} and {5} do not. Having all lines matches anyone with at least one line, so a
// user with none is seen by monitors only. Apart from the monitor case the rule gives the same
// answer in both directions.
bool WebAudioService::seesCamera(const PeerAccess& viewer, const PeerAccess& sharer) {
  if (viewer.monitor) return true;
  if (viewer.allPartyLines) return sharer.allPartyLines || !sharer.partyLines.empty();
  if (sharer.allPartyLines) return !viewer.partyLines.empty();
  return std::any_of(viewer.partyLines.begin(), viewer.partyLines.end(),
                     [&sharer](std::uint32_t line) { return sharer.partyLines.count(line) != 0; });
}

// Copies the user and role under the lock and asks the user service after releasing it. Every
// doubtful case reads as no: an unknown connection, a monitor, a connection that is not signed in,
// no user service or no role.
bool WebAudioService::mayShareCamera(std::uint32_t connectionId) const {
  std::string user;
  std::uint32_t roleId = 0;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end() || found->second.isMonitor) return false;
    user = found->second.userName;
    roleId = found->second.roleId;
  }
  if (user.empty() || !webUsers_) return false;
  const auto role = webUsers_->getPanelRole(user, roleId);
  return role && role->video.allow_camera_share();
}

// The one source of truth for what a connection may view: it fills the list shown to the panel,
// and both the subscribe check and the enforcement test against it. It takes connectionsLock_
// itself, so a caller must not already hold that lock.
std::vector<WebAudioService::PanelVideoSource> WebAudioService::videoSourcesFor(std::uint32_t connectionId) const {
  const auto accessOf = [](const AudioConnection& connection) {
    return PeerAccess{connection.isMonitor, connection.userName, connection.roleId, connection.allPartyLines,
                      connection.allowedPartyLines};
  };
  PeerAccess self;
  std::vector<std::pair<std::uint32_t, PeerAccess>> sharing;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    // A monitor needs no user name; anyone else without one gets an empty list, which also refuses
    // every subscription.
    if (found == connections_.end() || (!found->second.isMonitor && found->second.userName.empty())) return {};
    self = accessOf(found->second);
    // Collects the cameras being shared now, leaving out the connection's own. Only copies leave
    // this block, so the registries and the user service below are called without the lock.
    for (const auto& [id, connection] : connections_)
      if (id != connectionId && !connection.isMonitor && !connection.userName.empty() && connection.video &&
          connection.video->publishing())
        sharing.emplace_back(id, accessOf(connection));
  }
  std::vector<Source> sources;
  auto& registry = orvex::video::VideoChannelRegistry::Instance();
  // Monitors see every inbound stream, file and webcam that currently has a channel in the
  // registry; an entry without a channel is skipped.
  if (self.monitor) {
    for (const auto& stream : orvex::video::VideoStreams::Instance().Inbound(false)) {
      const std::string name = orvex::video::InboundChannelName(stream.session_id());
      if (registry.Find(name)) sources.push_back({name, stream.stream_name(), "inbound", ""});
    }
    for (const auto& file : orvex::video::VideoFiles::Instance().Files(false)) {
      const std::string name = orvex::video::FileChannelName(file.session_id());
      if (registry.Find(name)) sources.push_back({name, file.stream_name(), "file", ""});
    }
    for (const auto& webcam : orvex::video::Webcams::Instance().List(false)) {
      const std::string name = orvex::video::WebcamChannelName(webcam.session_id());
      if (registry.Find(name)) sources.push_back({name, webcam.name(), "webcam", ""});
    }
  } else if (webUsers_) {
    // Sources named by a role are not checked against the registry, so they stay listed, and their
    // windows stay permitted, while no channel exists for them.
    if (const auto role = webUsers_->getPanelRole(self.userId, self.roleId)) {
      const auto& video = role->video;
      for (int index = 0; index < video.sources_size(); ++index) {
        // Labels are matched to sources by index. With three sources and one label, the second and
        // third show their channel name. A source that yields no channel name is skipped without
        // shifting the labels of those after it.
        const std::string name = orvex::video::VideoStreams::SourceChannel(video.sources(index));
        if (name.empty()) continue;
        const std::string label = index < video.source_labels_size() && !video.source_labels(index).empty()
                                      ? video.source_labels(index)
                                      : name;
        sources.push_back({name, label, "source", ""});
      }
    }
  }
  // Sorting by user keeps the frame text steady between runs. Two connections of one user keep the
  // order in which connections_ yielded them.
  std::stable_sort(sharing.begin(), sharing.end(),
                   [](const auto& a, const auto& b) { return a.second.userId < b.second.userId; });
  // The id comes from the connection and the label from the user, so someone sharing from two
  // panels appears twice under one label with different ids.
  for (const auto& [id, access] : sharing)
    if (seesCamera(self, access)) sources.push_back({orvex::CameraSourceId(id), access.userId, "camera", access.userId});
  return sources;
}

// Answers the three video requests. What is needed from the connection is copied first and the
// lock released, since the calls below take connectionsLock_ again. Any type other than the two
// named here is handled as a subscription, so the caller must pass in video requests only.
void WebAudioService::handleVideoMessage(std::uint32_t connectionId, const std::string& type, const nlohmann::json& message) {
  bool monitor = false;
  std::shared_ptr<BrowserSocket> socket;
  std::shared_ptr<orvex::PanelVideo> video;
  std::string user;
  std::uint32_t roleId = 0;
  {
    // Exclusive, because a request for the list also writes to the connection.
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found == connections_.end()) return;
    AudioConnection& connection = found->second;
    monitor = connection.isMonitor;
    socket = connection.socket;
    video = connection.video;
    user = connection.userName;
    roleId = connection.roleId;
    if (type == "orvex.get_video_sources") {
      // Set before the sign-in check below: a panel that asks too early gets an error now, but
      // broadcastVideoSources will push it a list once it has a user name.
      connection.videoSourcesWanted = true;
      // Forgets the last frame so that a push made before this answer is not held back as
      // unchanged.
      connection.lastVideoSourcesFrame.clear();
    }
  }
  if (!video || (!monitor && user.empty())) {
    ReplyError(socket, type, "Sign in before using video");
    return;
  }
  std::optional<WebUserService::PanelRoleInfo> role;
  orvex::PanelVideoLimits limits;
  if (monitor) {
    limits.maxWindows = kMonitorWindows;
    limits.maxKbps = kMonitorKbps;
  } else {
    // Without a role the limits fall back to the default window count, and camera sharing is
    // reported as not allowed.
    if (webUsers_) role = webUsers_->getPanelRole(user, roleId);
    const auto profile = mediaProfileFor(connectionId);
    limits.maxWindows = RoleWindows(role);
    limits.maxKbps = profile.video.max_kbps;
    limits.maxHeight = profile.video.max_height;
    limits.maxFps = profile.video.max_fps;
  }

  if (type == "orvex.get_video_sources") {
    const bool canShare = !monitor && role && role->video.allow_camera_share();
    // A push of the periodic thread built while this list is would otherwise
    // go out first and be overtaken by this older one.
    std::lock_guard sending(videoSourcesSendMutex_);
    // The list is built and sent under the same mutex, so frames leave in the order in which they
    // were built.
    const std::string text = SourcesFrame(videoSourcesFor(connectionId), canShare, limits.maxWindows).dump();
    if (videoSourcesBuiltForTests_) videoSourcesBuiltForTests_(connectionId);
    {
      // Remembers the answer so that the next periodic run does not repeat an identical list. The
      // connection is looked up again because it may have gone since the lock was released.
      std::unique_lock hold(connectionsLock_);
      if (const auto found = connections_.find(connectionId); found != connections_.end())
        found->second.lastVideoSourcesFrame = text;
    }
    if (socket && socket->isOpen()) socket->send(text);
    return;
  }

  const auto mid = message.is_object() ? message.find("mid") : message.end();
  // The order of these tests matters: the iterator is read only once the message is known to be an
  // object holding the field, and get is called only on a string, as it throws on other types.
  if (!message.is_object() || mid == message.end() || !mid->is_string() || mid->get<std::string>().empty()) {
    ReplyError(socket, type, "Web message '" + type + "' expected string field 'mid'");
    return;
  }
  const std::string midText = mid->get<std::string>();
  // Closing a window needs no permission, and the answer is success whatever Unsubscribe finds
  // under that mid.
  if (type == "orvex.video_unsubscribe") {
    video->Unsubscribe(midText);
    Reply(socket, Json{{"mid", midText}, {"status", "success"}, {"type", type}});
    return;
  }
  std::string sourceId;
  if (const auto found = message.find("sourceId"); found != message.end() && found->is_string())
    sourceId = found->get<std::string>();
  // The check and the subscription are one step for the enforcement, which
  // closes the window at its next run should the access end meanwhile.
  std::lock_guard access(videoAccessMutex_);
  // The list is built afresh instead of trusting the last frame sent, so an id the panel kept from
  // an older list is refused once access has ended. A missing or non-string sourceId goes through
  // the same test as an empty id.
  const auto allowed = videoSourcesFor(connectionId);
  const bool listed =
      std::any_of(allowed.begin(), allowed.end(), [&sourceId](const Source& source) { return source.sourceId == sourceId; });
  if (!listed) {
    LOG(WARNING) << "[Video] Peer " << connectionId << " (" << user << ") asked for " << sourceId
                 << ", which it may not view";
    Reply(socket, Json{{"error", "Not permitted to view this video"}, {"mid", midText}, {"sourceId", sourceId},
                       {"status", "error"}, {"type", type}});
    return;
  }
  if (videoSubscribeAllowedForTests_) videoSubscribeAllowedForTests_(connectionId);
  // Subscribe reports success by an empty string; otherwise its text is passed on to the panel as
  // the error.
  const std::string error = video->Subscribe(midText, sourceId, limits);
  if (error.empty())
    Reply(socket, Json{{"mid", midText}, {"sourceId", sourceId}, {"status", "success"}, {"type", type}});
  else
    Reply(socket, Json{{"error", error}, {"mid", midText}, {"sourceId", sourceId}, {"status", "error"}, {"type", type}});
}

// Decides what must end and why, without acting: it works from its arguments alone and leaves
// stopping, closing and notifying to enforceVideoAccess.
WebAudioService::VideoAccessPlan WebAudioService::planVideoAccess(
    const std::vector<std::pair<std::string, std::string>>& subscriptions, const std::vector<PanelVideoSource>& allowed,
    bool hasAccess, bool publishing, bool mayShare, const std::function<bool(const std::string&)>& isLiveCamera,
    const std::function<bool(const std::string&)>& channelExists) {
  VideoAccessPlan plan;
  if (publishing && !mayShare) {
    plan.stopCamera = true;
    plan.cameraReason = hasAccess ? "Your role no longer allows sharing your camera"
                                  : "You no longer have access to video, so your camera stopped being shared";
  }
  for (const auto& [mid, sourceId] : subscriptions) {
    const bool listed = std::any_of(allowed.begin(), allowed.end(),
                                    [&sourceId](const PanelVideoSource& source) { return source.sourceId == sourceId; });
    // A window survives only when both hold: its source is still listed and the connection still
    // has access.
    if (listed && hasAccess) continue;
    std::string reason;
    // The first matching reason wins. For a connection that still has access, an unlisted id of a
    // live camera gives "no longer shared", an id without a channel gives "stopped", and one whose
    // channel still exists gives the role reason. A null channelExists counts as no channel.
    if (!hasAccess)
      reason = "You no longer have access to video";
    else if (isLiveCamera && isLiveCamera(sourceId))
      reason = "This camera is no longer shared with you";
    else if (!channelExists || !channelExists(sourceId))
      reason = "This video stopped";
    else
      reason = "Your role no longer includes this video";
    plan.closes.push_back({mid, sourceId, reason});
  }
  return plan;
}

// Works on a snapshot of the connections, in two passes: cameras first, then windows.
// videoSourcesFor lists a camera only while it is publishing, so the second pass judges windows by
// the cameras left after the first. videoAccessMutex_ is held through both passes, which keeps a
// subscription from slipping in between its check and its opening.
void WebAudioService::enforceVideoAccess() {
  struct Peer {
    std::uint32_t id = 0;
    // Shared ownership keeps the video object alive after the connection leaves the table; the
    // socket is held weakly, so this run does not prolong its life.
    std::shared_ptr<orvex::PanelVideo> video;
    std::weak_ptr<BrowserSocket> socket;
    bool hasAccess = false;
  };
  std::vector<Peer> peers;
  std::unordered_set<std::string> liveCameras;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_) {
      if (!connection.video) continue;
      peers.push_back({id, connection.video, connection.socket, connection.isMonitor || !connection.userName.empty()});
      // Holds each connected panel with a video object, publishing or not. A viewer whose peer
      // switched its camera off but stayed connected is therefore told that it is no longer
      // shared, not that it stopped.
      liveCameras.insert(orvex::CameraSourceId(id));
    }
  }
  std::lock_guard access(videoAccessMutex_);
  for (const Peer& peer : peers) {
    if (!peer.video->publishing()) continue;
    // Asks about the camera only: with no subscriptions the two null lookups are never reached.
    const auto plan = planVideoAccess({}, {}, peer.hasAccess, true, mayShareCamera(peer.id), nullptr, nullptr);
    if (!plan.stopCamera) continue;
    LOG(INFO) << "[Video] Peer " << peer.id << " may no longer share its camera; stopping it";
    peer.video->StopPublishing();
    Reply(peer.socket.lock(), Json{{"reason", plan.cameraReason}, {"status", "success"}, {"type", "orvex.camera_stopped"}});
  }
  auto& registry = orvex::video::VideoChannelRegistry::Instance();
  const auto isLiveCamera = [&liveCameras](const std::string& id) { return liveCameras.count(id) != 0; };
  // A closing panel leaves the table before its camera channel is released:
  // a camera whose connection is gone has stopped, whatever the registry holds.
  const auto channelExists = [&registry, &liveCameras](const std::string& id) {
    if (orvex::IsCameraSourceId(id) && liveCameras.count(id) == 0) return false;
    return registry.Find(id) != nullptr;
  };
  for (const Peer& peer : peers) {
    const auto subscriptions = peer.video->Subscriptions();
    if (subscriptions.empty()) continue;
    const auto allowed = peer.hasAccess ? videoSourcesFor(peer.id) : std::vector<PanelVideoSource>{};
    // Asks about the windows only: publishing is passed as false, so the plan cannot stop the
    // camera a second time.
    const auto plan = planVideoAccess(subscriptions, allowed, peer.hasAccess, false, true, isLiveCamera, channelExists);
    for (const VideoClose& close : plan.closes) {
      // An unsubscribe request does not take videoAccessMutex_, so the panel may have closed this
      // window since the subscriptions were read. When UnsubscribeIf returns false, no closing
      // message is sent.
      if (!peer.video->UnsubscribeIf(close.mid, close.sourceId)) continue;
      Reply(peer.socket.lock(), Json{{"mid", close.mid}, {"reason", close.reason}, {"sourceId", close.sourceId},
                                     {"status", "success"}, {"type", "orvex.video_closed"}});
    }
  }
}

// Copies the shared pointers so that the format work runs without connectionsLock_, on objects
// that stay alive even if their connection leaves meanwhile.
void WebAudioService::followVideoFormats() {
  std::vector<std::shared_ptr<orvex::PanelVideo>> videos;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (connection.video) videos.push_back(connection.video);
  }
  for (const auto& video : videos) video->FollowSourceFormats();
}

void WebAudioService::broadcastVideoSources() {
  // Enforcement comes first, so the lists pushed below are built after cameras have been stopped
  // and windows closed.
  enforceVideoAccess();
  std::vector<std::uint32_t> asking;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (connection.videoSourcesWanted && (connection.isMonitor || !connection.userName.empty())) asking.push_back(id);
  }
  for (const std::uint32_t id : asking) {
    std::string user;
    std::uint32_t roleId = 0;
    bool monitor = false;
    {
      // Read again for each connection, because it may have left or changed role since the ids
      // were collected.
      std::shared_lock hold(connectionsLock_);
      const auto found = connections_.find(id);
      if (found == connections_.end()) continue;
      user = found->second.userName;
      roleId = found->second.roleId;
      monitor = found->second.isMonitor;
    }
    std::optional<WebUserService::PanelRoleInfo> role;
    if (!monitor && webUsers_) role = webUsers_->getPanelRole(user, roleId);
    const std::uint32_t windows = monitor ? kMonitorWindows : RoleWindows(role);
    const bool canShare = !monitor && role && role->video.allow_camera_share();
    // Taken per connection and before the list is built, matching the request path, so an older
    // list cannot follow a newer one to the same panel.
    std::lock_guard sending(videoSourcesSendMutex_);
    const std::string text = SourcesFrame(videoSourcesFor(id), canShare, windows).dump();
    std::shared_ptr<BrowserSocket> socket;
    {
      std::unique_lock hold(connectionsLock_);
      const auto found = connections_.find(id);
      // Nothing is sent when the frame equals the last one, so a panel hears from this run only
      // when its sources, window count or camera right changed.
      if (found == connections_.end() || found->second.lastVideoSourcesFrame == text) continue;
      // Recorded before sending: if the socket is not open, this frame is not tried again until
      // the list changes or the panel asks for it.
      found->second.lastVideoSourcesFrame = text;
      socket = found->second.socket;
    }
    if (socket && socket->isOpen()) socket->send(text);
  }
}
