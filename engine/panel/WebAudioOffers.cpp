// Held offers: a browser's first offer waits for the sign-in (at most 3 s),
// so that its answer follows the user's media settings; the admission
// thread answers the ones nobody signed in for.

#include <nlohmann/json.hpp>

#include "panel/PanelProtocol.h"
#include "panel/video/PanelVideo.h"
#include "panel/WebAudioService.h"
#include "logging/Log.h"
#include "webrtc/Description.h"
#include "webrtc/PeerConnection.h"

namespace {
using Json = nlohmann::json;

std::string EndpointList(const std::vector<orvex::IceEndpoint>& endpoints) {
  if (endpoints.empty()) return "nothing";
  std::string text;
  for (const auto& endpoint : endpoints)
    text += (text.empty() ? "" : ", ") + endpoint.address + ":" + std::to_string(endpoint.port);
  return text;
}
}  // namespace

bool WebAudioService::holdOffer(std::uint32_t id, const Json& message) {
  // Only the fields are kept: the frame itself can be large and deep.
  orvex::PanelOffer offer = orvex::ReadPanelOffer(message);
  std::unique_lock hold(connectionsLock_);
  const auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  AudioConnection& connection = found->second;
  if (!connection.offerHoldUsed && !connection.isMonitor && connection.userName.empty() && !connection.audioTrack) {
    connection.heldOffer = std::move(offer);
    connection.heldCandidates.clear();
    connection.holdDeadline = clock_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHoldTime);
    LOG(INFO) << "[SDP] Holding the offer from user " << id << " until it signs in, so its answer uses its media settings";
    return true;
  }
  connection.offerHoldUsed = true;
  return false;
}

bool WebAudioService::holdCandidate(std::uint32_t id, const Json& message) {
  orvex::PanelCandidate candidate = orvex::ReadPanelCandidate(message);
  std::unique_lock hold(connectionsLock_);
  const auto found = connections_.find(id);
  if (found == connections_.end() || !found->second.heldOffer) return false;
  found->second.heldCandidates.push_back(std::move(candidate));
  return true;
}

void WebAudioService::releaseHeldOffer(std::uint32_t id) {
  orvex::PanelOffer offer;
  std::vector<orvex::PanelCandidate> candidates;
  std::shared_ptr<orvex::rtc::PeerConnection> peer;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    AudioConnection& connection = found->second;
    connection.offerHoldUsed = true;
    if (!connection.heldOffer) return;
    offer = std::move(*connection.heldOffer);
    connection.heldOffer.reset();
    candidates = std::move(connection.heldCandidates);
    connection.heldCandidates.clear();
    peer = connection.peer;
  }
  if (!peer) return;
  try {
    applyOffer(offer, peer, id);
    for (const orvex::PanelCandidate& candidate : candidates)
      peer->addRemoteCandidate(orvex::rtc::Candidate(candidate.candidate, candidate.mid));
  } catch (const std::exception& error) {
    LOG(ERROR) << "[SDP] Failed to apply the held offer from user " << id << ": " << error.what();
  }
}

void WebAudioService::applyOffer(const orvex::PanelOffer& offer, const std::shared_ptr<orvex::rtc::PeerConnection>& peer,
                                 std::uint32_t id) {
  std::shared_ptr<ConnectedEndpointsCell> cell;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) cell = found->second.connectedEndpoints;
  }
  LOG(INFO) << "[SDP] Received offer from user " << id;
  const orvex::rtc::Description description(offer.sdp, "offer");
  if (cell) {
    const auto endpoints = cell->learnBrowser(offer.host, offer.port);
    LOG(INFO) << "[WebRTC] Advertising " << EndpointList(endpoints) << " first to user " << id
              << ", where it reached the core";
  }
  std::shared_ptr<orvex::PanelVideo> video;
  {
    std::shared_lock hold(connectionsLock_);
    if (const auto found = connections_.find(id); found != connections_.end()) video = found->second.video;
  }
  if (video) video->RemoveStopped(description);
  LOG(INFO) << "[SDP] Setting remote description (offer)...";
  peer->setRemoteDescription(description);
  LOG(INFO) << "[SDP] Remote description set, auto-negotiation should generate answer";
}

void WebAudioService::admitHeldOffers(std::chrono::steady_clock::time_point now) {
  std::vector<std::uint32_t> due;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (connection.heldOffer && connection.holdDeadline <= now) due.push_back(id);
  }
  for (const std::uint32_t id : due) {
    LOG(INFO) << "[SDP] User " << id << " didn't sign in within "
              << std::chrono::duration_cast<std::chrono::seconds>(kHoldTime).count()
              << " s; answering its offer with the core's media settings";
    releaseHeldOffer(id);
  }
}

void WebAudioService::closeUnboundPastDeadline(std::chrono::steady_clock::time_point now) {
  std::vector<std::shared_ptr<BrowserSocket>> late;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (connection.userName.empty() && !connection.isMonitor && connection.socket &&
          now - connection.createdAt >= kBindDeadline)
        late.push_back(connection.socket);
  }
  for (const auto& socket : late) socket->close(1008, "No sign-in within 30 s");
  if (!late.empty())
    LOG_EVERY_N_SEC(INFO, 10) << "[WebAudioService] Closed " << late.size()
                              << " browser connection(s) nobody signed in for within 30 s";
}

void WebAudioService::admissionThreadMain() {
  std::unique_lock hold(admissionMutex_);
  while (!admissionStop_) {
    admissionWake_.wait_for(hold, kAdmissionTick, [this] { return admissionStop_; });
    if (admissionStop_) break;
    hold.unlock();
    const auto now = clock_();
    admitHeldOffers(now);
    closeUnboundPastDeadline(now);
    hold.lock();
  }
}
