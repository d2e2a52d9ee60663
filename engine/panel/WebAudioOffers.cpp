// Held offers: a browser's first offer waits for the sign-in (at most 3 s),
// so that its answer follows the user's media settings; the admission
// thread answers the ones nobody signed in for.

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "config/IpAddr.h"
#include "panel/PanelProtocol.h"
#include "panel/video/PanelVideo.h"
#include "panel/WebAudioService.h"
#include "logging/Log.h"
#include "webrtc/Description.h"
#include "webrtc/PeerConnection.h"

namespace {
using Json = nlohmann::json;

// Used for the log. An empty list gives a word, so that the sentence it is put into still reads
// whole.
std::string EndpointList(const std::vector<orvex::IceEndpoint>& endpoints) {
  if (endpoints.empty()) return "nothing";
  std::string text;
  for (const auto& endpoint : endpoints)
    text += (text.empty() ? "" : ", ") + endpoint.address + ":" + std::to_string(endpoint.port);
  return text;
}
// The address of a candidate line ("a=candidate:..." or "candidate:..."): the
// fifth field.
std::string CandidateAddress(const std::string& line) {
  // Splits at white space. The foundation, component, transport and priority come first, so the
  // address is at index 4. A line with fewer than five fields gives an empty string.
  std::istringstream fields(line);
  std::string field;
  for (int index = 0; index < 5 && fields >> field; ++index)
    if (index == 4) return field;
  return {};
}

// Text that does not parse as an IP address, such as a host name, is not loopback.
// noMediaPathReason then makes no claim.
bool IsLoopback(const std::string& address) {
  const auto parsed = orvex::IpAddr::parse(address);
  return parsed && parsed->isLoopback();
}

// One item gives "a", two give "a and b", three give "a, b and c". The first index is tested
// before the last, so a single item gets no "and".
std::string Listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}
}  // namespace

// Returns text only when each possible way for media is ruled out, and an empty string as soon as
// one remains: another interface, a candidate or connected endpoint that is not loopback, or a
// TURN server.
std::string WebAudioService::noMediaPathReason(const std::string& answerSdp,
                                               const std::vector<orvex::IceEndpoint>& connected,
                                               const std::vector<std::string>& iceServerUrls,
                                               bool onlyLoopbackInterfaces) {
  // A host with a network, or an administrator's own loopback advertisement
  // on it, may be what the browsers there are set up for: only a host
  // without one can be sure.
  if (!onlyLoopbackInterfaces) return {};
  std::vector<std::string> addresses;
  std::istringstream lines(answerSdp);
  for (std::string line; std::getline(lines, line);) {
    // SDP lines end in CR LF and getline removes only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("a=candidate:")) continue;
    const std::string address = CandidateAddress(line);
    if (!IsLoopback(address)) return {};
    // Several candidates can share an address and differ in port or transport; the text names each
    // address once.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
  }
  for (const orvex::IceEndpoint& endpoint : connected)
    if (!IsLoopback(endpoint.address)) return {};
  std::vector<std::string> stun;
  for (const std::string& url : iceServerUrls) {
    // A TURN server could relay the media, so a path may exist. Any other URL is listed as a STUN
    // server.
    if (url.starts_with("turn:") || url.starts_with("turns:")) return {};
    stun.push_back(url);
  }
  std::string reason = "No audio path to this core can exist: its machine has no network interface but loopback, so ";
  reason += addresses.empty() ? std::string("it has no address to give this browser")
                              : "the only address it can give this browser is " + Listed(addresses) +
                                    ", which browsers do not use for calls";
  if (!stun.empty())
    reason += std::string("; the STUN server") + (stun.size() == 1 ? " " : "s ") + Listed(stun) +
              " cannot be reached without a network";
  reason += "; and no TURN server is set. Connect the core's machine to a network, or set a TURN server in its "
            "settings, then reload this page.";
  return reason;
}

// Returns true when the offer was kept, and the caller must then not apply it. The fields are read
// before the lock is taken, so a malformed offer throws without changing the connection.
bool WebAudioService::holdOffer(std::uint32_t id, const Json& message) {
  // Only the fields are kept: the frame itself can be large and deep.
  orvex::PanelOffer offer = orvex::ReadPanelOffer(message);
  std::unique_lock hold(connectionsLock_);
  const auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  AudioConnection& connection = found->second;
  if (!connection.offerHoldUsed && !connection.isMonitor && connection.userName.empty() && !connection.audioTrack) {
    // A second offer that arrives during the hold replaces the first, discards the candidates that
    // came with it and starts the wait anew.
    connection.heldOffer = std::move(offer);
    connection.heldCandidates.clear();
    connection.heldCandidatesDropped = false;
    connection.holdDeadline = clock_() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kHoldTime);
    LOG_IF(INFO, connection.logged) << "[SDP] Holding the offer from user " << id
                                    << " until it signs in, so its answer uses its media settings";
    return true;
  }
  // From the first offer that is not held, no later one is held either, so renegotiation is not
  // delayed.
  connection.offerHoldUsed = true;
  return false;
}

bool WebAudioService::holdCandidate(std::uint32_t id, const Json& message) {
  orvex::PanelCandidate candidate = orvex::ReadPanelCandidate(message);
  std::unique_lock hold(connectionsLock_);
  const auto found = connections_.find(id);
  // Without a held offer the caller gives the candidate straight to the peer.
  if (found == connections_.end() || !found->second.heldOffer) return false;
  AudioConnection& connection = found->second;
  if (connection.heldCandidates.size() >= kMaxHeldCandidates) {
    // Taken all the same, so that it does not reach the peer before its offer.
    LOG_IF(WARNING, connection.logged && !connection.heldCandidatesDropped)
        << "[SDP] Dropping the candidates from user " << id << " past the " << kMaxHeldCandidates
        << " held with its offer";
    // Limits the warning to one for each held offer, however many candidates follow.
    connection.heldCandidatesDropped = true;
    return true;
  }
  connection.heldCandidates.push_back(std::move(candidate));
  return true;
}

// Moves the offer and its candidates out under the lock and applies them after releasing it,
// because applyOffer takes connectionsLock_ itself.
void WebAudioService::releaseHeldOffer(std::uint32_t id) {
  orvex::PanelOffer offer;
  std::vector<orvex::PanelCandidate> candidates;
  std::shared_ptr<orvex::rtc::PeerConnection> peer;
  {
    std::unique_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found == connections_.end()) return;
    AudioConnection& connection = found->second;
    // Set even when nothing is held, so that an offer arriving after this call is applied at once.
    connection.offerHoldUsed = true;
    // Whichever caller comes first takes the offer and a later one finds none, so it is applied
    // only once.
    if (!connection.heldOffer) return;
    offer = std::move(*connection.heldOffer);
    connection.heldOffer.reset();
    candidates = std::move(connection.heldCandidates);
    connection.heldCandidates.clear();
    peer = connection.peer;
  }
  if (!peer) return;
  // The offer goes first, as candidates need a remote description to belong to. If it fails, the
  // candidates are skipped. The admission thread also calls this, and an exception leaving a
  // thread's function would end the process.
  try {
    applyOffer(offer, peer, id);
    for (const orvex::PanelCandidate& candidate : candidates)
      peer->addRemoteCandidate(orvex::rtc::Candidate(candidate.candidate, candidate.mid));
  } catch (const std::exception& error) {
    LOG(ERROR) << "[SDP] Failed to apply the held offer from user " << id << ": " << error.what();
  }
}

// Takes connectionsLock_ twice for short lookups, so callers must not hold it. Exceptions are left
// to the caller.
void WebAudioService::applyOffer(const orvex::PanelOffer& offer, const std::shared_ptr<orvex::rtc::PeerConnection>& peer,
                                 std::uint32_t id) {
  std::shared_ptr<ConnectedEndpointsCell> cell;
  bool log = false;
  {
    std::shared_lock hold(connectionsLock_);
    const auto found = connections_.find(id);
    if (found != connections_.end()) {
      cell = found->second.connectedEndpoints;
      log = found->second.logged;
    }
  }
  LOG_IF(INFO, log) << "[SDP] Received offer from user " << id;
  const orvex::rtc::Description description(offer.sdp, "offer");
  if (cell) {
    // Has to come before setRemoteDescription, which sets off the answer that carries the core's
    // endpoints.
    const auto endpoints = cell->learnBrowser(offer.host, offer.port);
    LOG_IF(INFO, log) << "[WebRTC] Advertising " << EndpointList(endpoints) << " first to user " << id
                      << ", where it reached the core";
  }
  std::shared_ptr<orvex::PanelVideo> video;
  {
    std::shared_lock hold(connectionsLock_);
    if (const auto found = connections_.find(id); found != connections_.end()) video = found->second.video;
  }
  // Also done before the remote description is set, so the video side has dealt with what this
  // offer stops before the answer is made.
  if (video) video->RemoveStopped(description);
  LOG_IF(INFO, log) << "[SDP] Setting remote description (offer)...";
  peer->setRemoteDescription(description);
  LOG_IF(INFO, log) << "[SDP] Remote description set, auto-negotiation should generate answer";
}

// The due ids are collected under the shared lock and released after it, since releaseHeldOffer
// needs the exclusive one. If a sign-in takes an offer in between, the release finds nothing to
// do. The deadline itself counts as due.
void WebAudioService::admitHeldOffers(std::chrono::steady_clock::time_point now) {
  std::vector<std::uint32_t> due;
  {
    std::shared_lock hold(connectionsLock_);
    for (const auto& [id, connection] : connections_)
      if (connection.heldOffer && connection.holdDeadline <= now) due.push_back(id);
  }
  for (const std::uint32_t id : due) {
    LOG_IF(INFO, loggedOf(id)) << "[SDP] User " << id << " didn't sign in within "
              << std::chrono::duration_cast<std::chrono::seconds>(kHoldTime).count()
              << " s; answering its offer with the core's media settings";
    releaseHeldOffer(id);
  }
}

// Gathers the sockets under the lock and closes them after it, the shared pointers keeping them
// alive meanwhile. Monitors are exempt, as they never get a user name. The close reason and the
// log spell out 30 s, so they have to change together with kBindDeadline.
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
    // The predicate is tested before waiting, so a stop requested while the loop was working ends
    // it without another tick.
    admissionWake_.wait_for(hold, kAdmissionTick, [this] { return admissionStop_; });
    if (admissionStop_) break;
    // Released during the work, so that whoever sets admissionStop_ under this mutex need not wait
    // for offers and closes. It is taken again before the flag is read.
    hold.unlock();
    const auto now = clock_();
    admitHeldOffers(now);
    closeUnboundPastDeadline(now);
    hold.lock();
  }
}
