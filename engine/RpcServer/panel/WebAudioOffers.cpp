// Held offers: a browser's first offer waits for the sign-in (at most 3 s),
// so that its answer follows the user's media settings; the admission
// thread answers the ones nobody signed in for.

#include <nlohmann/json.hpp>

#include "RpcServer/panel/video/PanelVideo.h"
#include "RpcServer/panel/WebAudioService.h"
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

// True means the offer was stored and must not be applied now; false leaves it to the caller. A
// further offer during the hold replaces the stored one and restarts the deadline.
bool WebAudioService::holdOffer(std::uint32_t id, const Json& offer) {
  std::unique_lock hold(connectionsLock_);
  const auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  AudioConnection& connection = found->second;
  if (!connection.offerHoldUsed && !connection.isMonitor && connection.userName.empty() && !connection.audioTrack) {
    connection.heldOffer = offer;
    // Candidates queued so far belong to the offer just replaced.
    connection.heldCandidates.clear();
    connection.holdDeadline = clock_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHoldTime);
    LOG(INFO) << "[SDP] Holding the offer from user " << id << " until it signs in, so its answer uses its media settings";
    return true;
  }
  // Once an offer was not held, later ones on this connection are not held either, even if the
  // other conditions come to allow it.
  connection.offerHoldUsed = true;
  return false;
}

// Queues a candidate behind its held offer, because a peer connection takes remote candidates only
// after the remote description. False means that no offer is waiting and the candidate is still
// the caller's to handle.
bool WebAudioService::holdCandidate(std::uint32_t id, const Json& candidate) {
  std::unique_lock hold(connectionsLock_);
  const auto found = connections_.find(id);
  if (found == connections_.end() || !found->second.heldOffer) return false;
  found->second.heldCandidates.push_back(candidate);
  return true;
}

// Takes the offer out under the lock and applies it after unlocking, since applyOffer locks
// connectionsLock_ itself and would deadlock. Whoever comes second, sign-in or deadline, finds
// nothing held, so an offer is applied once.
void WebAudioService::releaseHeldOffer(std::uint32_t id) {
  Json offer;
  std::vector<Json> candidates;
  std::shared_ptr<orvex::rtc::PeerConnection> peer;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    AudioConnection& connection = found->second;
    // Set even when nothing is held: an offer arriving after this call is then answered at once.
    connection.offerHoldUsed = true;
    if (!connection.heldOffer) return;
    offer = std::move(*connection.heldOffer);
    // A moved-from optional still counts as filled, so without the reset the offer would look
    // held.
    connection.heldOffer.reset();
    candidates = std::move(connection.heldCandidates);
    connection.heldCandidates.clear();
    peer = connection.peer;
  }
  if (!peer) return;
  // A missing "sdp" or "candidate" throws. Catching it here keeps it out of the admission loop;
  // the candidates after the failing one are not added.
  try {
    applyOffer(offer, peer, id);
    for (const Json& candidate : candidates) {
      std::string mid = "0";
      if (const auto found = candidate.find("sdpMid"); found != candidate.end() && found->is_string())
        mid = found->get<std::string>();
      peer->addRemoteCandidate(orvex::rtc::Candidate(candidate.at("candidate").get<std::string>(), mid));
    }
  } catch (const std::exception& error) {
    LOG(ERROR) << "[SDP] Failed to apply the held offer from user " << id << ": " << error.what();
  }
}

// Holds connectionsLock_ just long enough to copy shared pointers, which keep the objects alive if
// the connection is erased meanwhile. Throws when the offer has no "sdp" string.
void WebAudioService::applyOffer(const Json& offer, const std::shared_ptr<orvex::rtc::PeerConnection>& peer,
                                 std::uint32_t id) {
  std::shared_ptr<ConnectedEndpointsCell> cell;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) cell = found->second.connectedEndpoints;
  }
  LOG(INFO) << "[SDP] Received offer from user " << id;
  const orvex::rtc::Description description(offer.at("sdp").get<std::string>(), "offer");
  if (cell) {
    std::string host;
    if (const auto found = offer.find("host"); found != offer.end() && found->is_string()) host = found->get<std::string>();
    std::optional<std::uint16_t> port;
    if (const auto found = offer.find("port"); found != offer.end() && found->is_number_integer()) {
      // Checked before the narrowing cast, which would turn 65537 into port 1. A port out of range
      // stays empty, like a missing one.
      const bool inRange = found->is_number_unsigned() ? found->get<std::uint64_t>() >= 1 && found->get<std::uint64_t>() <= 65535
                                                       : found->get<std::int64_t>() >= 1 && found->get<std::int64_t>() <= 65535;
      if (inRange) port = static_cast<std::uint16_t>(found->get<std::int64_t>());
    }
    // Must precede setRemoteDescription, which is expected to set off the answer.
    const auto endpoints = cell->learnBrowser(host, port);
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

// Collects the ids first, because releaseHeldOffer needs the lock exclusively. An offer due
// between two ticks waits for the next one.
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

void WebAudioService::admissionThreadMain() {
  std::unique_lock hold(admissionMutex_);
  while (!admissionStop_) {
    // The predicate absorbs spurious wakeups, so this returns after a full tick or on a stop.
    admissionWake_.wait_for(hold, kAdmissionTick, [this] { return admissionStop_; });
    if (admissionStop_) break;
    // Unlocked while offers are applied, so that a stop can be requested meanwhile; the loop
    // condition sees it after relocking.
    hold.unlock();
    admitHeldOffers(clock_());
    hold.lock();
  }
}
