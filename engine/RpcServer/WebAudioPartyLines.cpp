// The party lines offered to panels, the party-line list frame, and the
// media profile each bound connection is told about.

#include <nlohmann/json.hpp>

#include "MeshShares.h"
#include "OutboundStream.h"
#include "OutboundStreamManager.h"
#include "PartyLine.h"
#include "PartyLineManager.h"
#include "RpcServer/BrowserSocket.h"
#include "RpcServer/WebAudioService.h"
#include "RpcServer/WebUserService.h"
#include "config/WebPanelConfig.h"
#include "logging/Log.h"

namespace {

using Json = nlohmann::json;
namespace media = orvex::panel_media;

// Reports a codec as text for the profile frame. The switch has no default, so a compiler can warn
// when a codec is added without a name here; opus leaves through break and shares the last return
// with a value outside the enum.
const char* AudioCodecName(media::AudioCodec codec) {
  switch (codec) {
    case media::AudioCodec::pcmu: return "pcmu";
    case media::AudioCodec::pcma: return "pcma";
    case media::AudioCodec::opus: break;
  }
  return "opus";
}

const char* ApplicationName(media::OpusApplication application) {
  switch (application) {
    case media::OpusApplication::voice: return "voice";
    case media::OpusApplication::music: return "music";
    case media::OpusApplication::low_delay: break;
  }
  return "low_delay";
}

// As in the two functions above, the enumerator that breaks is also the fallback: a value that is
// none of the four reads as "vp8".
const char* VideoCodecName(media::VideoCodec codec) {
  switch (codec) {
    case media::VideoCodec::h264: return "h264";
    case media::VideoCodec::vp9: return "vp9";
    case media::VideoCodec::av1: return "av1";
    case media::VideoCodec::vp8: break;
  }
  return "vp8";
}

// The video codec appears twice because what is sent can differ from what the profile asks for:
// with a profile of h264 and a codec argument of vp8, the frame says codec "vp8" and
// requestedCodec "h264". The two "from" entries name where the audio and the video settings came
// from, which are resolved separately.
Json ProfileFrame(const media::Resolved& resolved, media::VideoCodec codec) {
  const media::AudioProfile& audio = resolved.audio;
  const media::VideoProfile& video = resolved.video;
  return Json{{"type", "orvex.media_profile"},
              {"audio",
               {{"codec", AudioCodecName(audio.codec)},
                {"application", ApplicationName(audio.application)},
                {"bitrateKbps", audio.bitrate_kbps},
                {"complexity", audio.complexity},
                {"packetTimeMs", audio.packet_time_ms},
                {"fec", audio.fec},
                {"dtx", audio.dtx},
                {"packetLossPercent", audio.packet_loss_percent},
                {"from", media::SourceName(resolved.audioSource)}}},
              {"video",
               {{"codec", VideoCodecName(codec)},
                {"requestedCodec", VideoCodecName(video.codec)},
                {"maxKbps", video.max_kbps},
                {"maxHeight", video.max_height},
                {"maxFps", video.max_fps},
                {"from", media::SourceName(resolved.videoSource)}}}};
}

// Translates the panel's audio profile into the numbers the listen stream's encoder takes: voice
// is 1, music is 2 and low_delay is 0.
OpusEncoderSettings EncoderSettings(const media::AudioProfile& audio) {
  OpusEncoderSettings settings;
  settings.application = audio.application == media::OpusApplication::voice   ? 1
                         : audio.application == media::OpusApplication::music ? 2
                                                                               : 0;
  // The profile counts in kilobits and the encoder in bits per second: 64 becomes 64000.
  settings.bitrate = static_cast<std::int32_t>(audio.bitrate_kbps * 1000);
  settings.complexity = static_cast<std::int32_t>(audio.complexity);
  settings.fec = audio.fec;
  settings.dtx = audio.dtx;
  settings.packet_loss_percent = static_cast<std::int32_t>(audio.packet_loss_percent);
  return settings;
}

}  // namespace

// Builds the list a panel shows. An absent allowed list means no restriction, while a present but
// empty one lets no line through. An empty transcribed function reports transcription as false for
// each line.
Json BuildPartyLinesFrame(const std::shared_ptr<PartyLineManager>& partyLines,
                          const std::optional<std::vector<std::uint32_t>>& allowed,
                          const std::function<bool(std::uint32_t)>& transcribed) {
  Json frame{{"type", "orvex.get_party_lines"}, {"status", "success"}};
  Json lines = Json::array();
  std::unordered_set<std::uint32_t> allowedSet;
  if (allowed) allowedSet.insert(allowed->begin(), allowed->end());
  if (partyLines) {
    const auto catalogue = partyLines->GetAllPartyLines();
    const auto bridges = partyLines->GetAllBridges();
    for (const auto& [id, line] : catalogue) {
      if (!line || line->is_panel_hidden()) continue;
      if (allowed && !allowedSet.count(id)) continue;
      Json bridged = Json::array();
      if (const auto found = bridges.find(id); found != bridges.end())
        for (const auto& bridge : found->second) {
          if (allowed && !allowedSet.count(bridge.party_line_id)) continue;
          const auto other = catalogue.find(bridge.party_line_id);
          if (other == catalogue.end() || !other->second || other->second->is_panel_hidden()) continue;
          bridged.push_back(other->second->get_label());
        }
      // Either reason is enough: the line carries a mesh UUID, or this engine shares it with the
      // mesh.
      const bool global = !line->get_mesh_line_uuid().empty() || MeshShares::Instance().IsShared(kEntityTypePartyLine, id);
      lines.push_back(Json{{"id", id},
                           {"name", line->get_label()},
                           {"page", line->get_page()},
                           {"categories", line->get_categories()},
                           {"bridges", std::move(bridged)},
                           {"transcription", transcribed ? transcribed(id) : false},
                           {"global", global}});
    }
  }
  // Read before the move below: a moved-from Json is null and counts as empty, which would add the
  // role message to a full list too.
  const bool empty = lines.empty();
  frame["party_lines"] = std::move(lines);
  if (allowed && empty) frame["roleMessage"] = "No party lines are assigned to your role. Contact your administrator.";
  return frame;
}

// Collects the lines a panel may be offered, with the roles that restrict them. A line without
// roles gets no entry in lineRoles, so a missing key there means the line names no role.
PanelPartyLines WebAudioService::getPanelPartyLines() const {
  PanelPartyLines panel;
  if (!partyLines_) return panel;
  for (const auto& [id, line] : partyLines_->GetPartyLines()) {
    if (!line) continue;
    // Taken once per line, so that the hidden flag and the roles come from the same reading.
    const PartyLinePanelAccess access = line->get_panel_access();
    if (access.hidden) continue;
    panel.lineIds.push_back(id);
    if (!access.role_ids.empty()) panel.lineRoles[id] = access.role_ids;
  }
  return panel;
}

std::unordered_map<std::uint32_t, std::string> WebAudioService::getPartyLineNames() const {
  std::unordered_map<std::uint32_t, std::string> names;
  if (!partyLines_) return names;
  for (const auto& [id, line] : partyLines_->GetPartyLines())
    if (line) names[id] = line->get_label();
  return names;
}

// Works out the profile for one connection and, if it changed, sets the encoder and tells the
// browser. The connection is looked up twice: first under a shared lock to copy the user and role,
// then under an exclusive one to store the result, because the profile is resolved in between with
// the lock released.
void WebAudioService::applyMediaProfile(std::uint32_t connectionId) {
  const orvex::WebPanelConfigData web = settings_.webPanel.read()->data;
  std::string user;
  std::uint32_t roleId = 0;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    if (found != connections_.end() && !found->second.isMonitor) {
      user = found->second.userName;
      roleId = found->second.roleId;
    }
  }
  // The panel-wide profiles are the starting point and stay in force when there is no user service
  // to ask.
  media::Resolved resolved;
  resolved.audio = web.audio_profile;
  resolved.video = web.video_profile;
  if (!user.empty() && webUsers_) resolved = webUsers_->panelMedia(user, roleId, web.audio_profile, web.video_profile);
  // The engine encodes no panel video here: a browser is always sent VP8.
  const media::VideoCodec codec = media::VideoCodec::vp8;
  std::uint32_t listenStreamId = 0;
  std::shared_ptr<BrowserSocket> socket;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(connectionId);
    // The connection may have closed or lost its user while no lock was held, so the first lookup
    // proves nothing here.
    if (found == connections_.end() || found->second.isMonitor || found->second.userName.empty()) return;
    AudioConnection& connection = found->second;
    // An unchanged profile stops here, which makes repeated calls cheap: the encoder is not
    // touched and no frame is sent.
    if (connection.mediaProfile && *connection.mediaProfile == resolved) return;
    connection.mediaProfile = resolved;
    listenStreamId = connection.listenStreamId;
    socket = connection.socket;
  }
  // The stream and the socket are used after the lock is released, through copies taken under it.
  // The encoder is set even if the socket has closed since; a stream id of 0 means there is no
  // listen stream.
  if (listenStreamId != 0 && outboundStreams_)
    if (const auto stream = outboundStreams_->GetOutboundStream(listenStreamId))
      stream->SetOpusSettings(EncoderSettings(resolved.audio));
  if (!socket || !socket->isOpen()) return;
  try {
    socket->send(ProfileFrame(resolved, codec).dump());
  } catch (const std::exception& error) {
    LOG(WARNING) << "[Media] Could not send the media profile to user " << connectionId << ": " << error.what();
  }
}

// Applies the current settings to each signed-in panel connection, leaving monitors out.
void WebAudioService::refreshMediaProfiles() {
  // The ids are gathered first because applyMediaProfile takes connectionsLock_ exclusively;
  // calling it while holding the shared lock would deadlock. A connection that goes away in
  // between is skipped there.
  std::vector<std::uint32_t> ids;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (!connection.isMonitor && !connection.userName.empty()) ids.push_back(id);
  }
  for (const std::uint32_t id : ids) applyMediaProfile(id);
}
