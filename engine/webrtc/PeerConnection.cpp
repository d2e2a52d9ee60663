/*
 * Answers a browser's offers and keeps the connection's state in Shared, which tasks posted to the
 * signalling thread reach through weak pointers, so a task that runs after destruction does
 * nothing. An offer goes from setRemoteDescription into the waiting slot, and apply turns it into
 * a transport, tracks, an answer and, the first time, host candidates. One mutex guards the
 * changing fields; callbacks are copied under it and run without it. Close is final: it takes the
 * transport away, and later offers throw. Callbacks belong before the first offer, since events
 * are not replayed.
 */
#include "webrtc/PeerConnection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <stdexcept>

#include "net/LocalInterfaces.h"
#include "webrtc/DtlsIdentity.h"
#include "webrtc/MediaPort.h"
#include "webrtc/PeerTransport.h"
#include "webrtc/RtcContext.h"
#include "webrtc/SdpAnswer.h"
#include "webrtc/Track.h"

namespace orvex::rtc {

namespace {

constexpr std::size_t kMaxRelayCandidates = 32;

std::mutex hostAddressesMutex;
std::optional<std::vector<std::string>> hostAddressesForTests;

// A list fixed by a test is returned as it is, even when empty. Otherwise each IPv4 address
// appears once, however many interfaces carry it, and loopback stands in when there is none, so an
// answer has at least one candidate.
std::vector<std::string> HostAddresses() {
  {
    std::lock_guard hold(hostAddressesMutex);
    if (hostAddressesForTests) return *hostAddressesForTests;
  }
  std::vector<std::string> addresses;
  for (const auto& interface : orvex::ListLocalInterfaces())
    for (const auto& address : interface.ipv4)
      if (std::find(addresses.begin(), addresses.end(), address.address) == addresses.end())
        addresses.push_back(address.address);
  if (addresses.empty()) addresses.push_back("127.0.0.1");
  return addresses;
}

// ICE ufrags and passwords: ice-chars (RFC 8839) from the random source.
std::string RandomIceText(std::size_t length) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<unsigned char> bytes(length);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("the random source failed");
  std::string text;
  // There are 64 characters and 256 is a multiple of 64, so each is equally likely; byte 200 gives
  // 200 % 64 = 8, the letter I.
  for (const unsigned char byte : bytes) text.push_back(kChars[byte % 64]);
  return text;
}

std::uint32_t RandomSsrc() {
  std::uint32_t value = 0;
  while (value == 0)
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
      throw std::runtime_error("the random source failed");
  return value;
}

std::string MirrorDirection(const std::string& offered) {
  if (offered == "sendonly") return "recvonly";
  if (offered == "recvonly") return "sendonly";
  return offered;
}

// The answer section a new track starts with: audio keeps Opus, PCMU and
// PCMA (in the offer's order) with NACK feedback; video stays inactive
// until its owner chooses a codec and a direction.
MediaSection DefaultAnswer(const MediaSection& offered) {
  // Starts from a copy, so that fields not cleared here, such as mid and kind, match the offer.
  MediaSection answer = offered;
  answer.extmaps.clear();
  answer.codecs.clear();
  answer.msid.clear();
  answer.ssrcs.clear();
  if (offered.kind == "audio") {
    for (const Codec& codec : offered.codecs) {
      const std::string& name = codec.name;
      const bool opus = name == "opus" || name == "OPUS";
      if (!opus && name != "PCMU" && name != "PCMA") continue;
      Codec kept = codec;
      kept.feedback.clear();
      for (const std::string& feedback : codec.feedback)
        if (feedback == "nack") kept.feedback.push_back(feedback);
      answer.codecs.push_back(std::move(kept));
    }
    // Opus moves to the front and the rest keep their order: PCMU, opus, PCMA becomes opus, PCMU,
    // PCMA.
    std::stable_partition(answer.codecs.begin(), answer.codecs.end(),
                          [](const Codec& codec) { return codec.name == "opus" || codec.name == "OPUS"; });
    answer.direction = MirrorDirection(offered.direction);
  } else {
    // Keeps the first real codec, passing over the retransmission, redundancy and error correction
    // formats: from rtx, VP8, H264 it keeps VP8.
    for (const Codec& codec : offered.codecs)
      if (!codec.name.empty() && codec.name != "rtx" && codec.name != "red" && codec.name != "ulpfec") {
        Codec kept = codec;
        kept.feedback.clear();
        answer.codecs.push_back(std::move(kept));
        break;
      }
    answer.direction = "inactive";
  }
  return answer;
}

PeerConnection::State StateOf(PeerTransport::State state) {
  switch (state) {
    case PeerTransport::State::New: return PeerConnection::State::New;
    case PeerTransport::State::Connecting: return PeerConnection::State::Connecting;
    case PeerTransport::State::Connected: return PeerConnection::State::Connected;
    case PeerTransport::State::Disconnected: return PeerConnection::State::Disconnected;
    case PeerTransport::State::Failed: return PeerConnection::State::Failed;
    case PeerTransport::State::Closed: break;
  }
  return PeerConnection::State::Closed;
}

}  // namespace

void SetHostAddressesForTests(std::vector<std::string> addresses) {
  std::lock_guard hold(hostAddressesMutex);
  hostAddressesForTests = std::move(addresses);
}

// Held by shared pointer, so that a task already running can finish after the PeerConnection is
// destroyed. config, port, identity, the ICE credentials and sessionId are set in the constructor
// and read without the mutex; the fields after the mutex are used under it.
struct PeerConnection::Shared : std::enable_shared_from_this<PeerConnection::Shared> {
  Configuration config;
  std::shared_ptr<MediaPort> port;
  std::shared_ptr<const DtlsIdentity> identity;
  std::string ufrag, pwd;
  std::uint64_t sessionId = 0;

  mutable std::mutex mutex;
  std::function<void(Description)> localDescriptionCallback;
  std::function<void(Candidate)> localCandidateCallback;
  std::function<void(State)> stateCallback;
  std::function<void(GatheringState)> gatheringCallback;
  std::function<void(std::shared_ptr<Track>)> trackCallback;
  std::optional<Description> local, remote;
  // The offer posted to the signalling thread and not applied yet: a newer
  // one takes its place, so that offers sent faster than they are answered
  // hold one offer a connection, not a queue of them.
  std::optional<Description> waiting;
  std::shared_ptr<PeerTransport> transport;
  std::vector<std::shared_ptr<Track>> tracks;
  // The browser's relayed candidates ("address:port"), bounded.
  std::set<std::string> relayCandidates;
  State state = State::New;
  GatheringState gathering = GatheringState::New;
  bool closed = false;

  // Copies the callback under the mutex and runs it after release, so that it may call back into
  // the connection, even close, without deadlock. One copied just before close can still run after
  // it.
  template <typename Callback, typename... Args>
  void call(Callback PeerConnection::Shared::*member, Args&&... args) {
    Callback callback;
    {
      std::lock_guard hold(mutex);
      if (closed) return;
      callback = this->*member;
    }
    if (callback) callback(std::forward<Args>(args)...);
  }

  // Closed is final and a repeated state is not reported. The state is stored first, so a callback
  // that asks state() does not see the old one.
  void changeState(State next) {
    {
      std::lock_guard hold(mutex);
      if (state == next || (state == State::Closed)) return;
      state = next;
    }
    call(&Shared::stateCallback, next);
  }

  void apply(const Description& offer);
  void applyWaiting() {
    std::optional<Description> offer;
    {
      std::lock_guard hold(mutex);
      // Emptying the slot before applying lets an offer that arrives meanwhile post a task of its
      // own.
      offer.swap(waiting);
    }
    if (offer) apply(*offer);
  }
};

void PeerConnection::Shared::apply(const Description& offer) {
  std::vector<std::shared_ptr<Track>> fresh;
  std::shared_ptr<PeerTransport> made;
  bool first = false;
  {
    std::lock_guard hold(mutex);
    if (closed) return;
    if (!transport) {
      // The transport serves the whole connection, so one section, the first live one with a
      // fingerprint, supplies the remote ufrag, fingerprint and DTLS role.
      const MediaSection* lead = nullptr;
      for (const MediaSection& section : offer.media())
        if (!section.stopped() && !offer.fingerprint(section).empty()) {
          lead = &section;
          break;
        }
      if (!lead) return;
      PeerTransport::Setup setup;
      setup.localUfrag = ufrag;
      setup.localPwd = pwd;
      setup.remoteUfrag = offer.iceUfrag(*lead);
      setup.remoteFingerprintAlgorithm = offer.fingerprintAlgorithm(*lead);
      setup.remoteFingerprint = offer.fingerprint(*lead);
      setup.role = AnswerSetup(offer.setup(*lead)) == "active" ? DtlsTransport::Role::Client
                                                               : DtlsTransport::Role::Server;
      setup.identity = identity;
      // Shared owns the transport, so a strong pointer in its callback would be a cycle that keeps
      // both alive. The post moves the change to the signalling thread.
      std::weak_ptr<Shared> weak = weak_from_this();
      made = std::make_shared<PeerTransport>(std::move(setup), port, RtcContext::Instance().clock(),
                                             [weak](PeerTransport::State state) {
                                               RtcContext::Instance().post([weak, state] {
                                                 if (const auto shared = weak.lock()) shared->changeState(StateOf(state));
                                               });
                                             });
      transport = made;
      first = true;
    }
    // The tracks are the offer's live sections: a section it stops or no
    // longer carries lets its track go, so that offers of ever new sections
    // do not pile up tracks (each holds its packets for NACK answers).
    const auto live = [&offer](const std::string& mid) {
      return std::any_of(offer.media().begin(), offer.media().end(), [&mid](const MediaSection& section) {
        return section.mid == mid && !section.stopped() && (section.kind == "audio" || section.kind == "video");
      });
    };
    std::erase_if(tracks, [&live](const auto& track) { return !live(track->mid()); });
    for (const MediaSection& section : offer.media()) {
      if (section.stopped() || (section.kind != "audio" && section.kind != "video")) continue;
      const bool known = std::any_of(tracks.begin(), tracks.end(),
                                     [&section](const auto& track) { return track->mid() == section.mid; });
      if (known) continue;
      // Reached just for a mid without a track; a known track keeps its SSRC and its owner's
      // description across offers.
      auto track = std::make_shared<Track>(section.mid, section, RandomSsrc());
      track->setDescription(DefaultAnswer(section));
      tracks.push_back(track);
      fresh.push_back(std::move(track));
    }
    remote = offer;
  }
  if (first) changeState(State::Connecting);
  for (const auto& track : fresh) call(&Shared::trackCallback, track);

  std::vector<std::string> candidates;
  const auto addresses = HostAddresses();
  for (std::size_t index = 0; index < addresses.size(); ++index) {
    // Type preference 126, a local preference that falls with the index, and 255 for component 1
    // (256 - 1). Index 0 gives 2130706431 and index 1 gives 2130706175, so the first address
    // listed is preferred.
    const std::uint32_t priority = (126u << 24) | (static_cast<std::uint32_t>(65535 - index) << 8) | 255u;
    candidates.push_back("candidate:" + std::to_string(index + 1) + " 1 UDP " + std::to_string(priority) + " " +
                         addresses[index] + " " + std::to_string(port->port()) + " typ host");
  }
  AnswerIdentity answerIdentity{ufrag, pwd, identity->fingerprint(), "passive", sessionId, candidates};
  std::vector<std::shared_ptr<Track>> all;
  std::shared_ptr<PeerTransport> wire;
  {
    std::lock_guard hold(mutex);
    // The callbacks above ran without the mutex and may have closed the connection; transport
    // would then be null and the use of wire below would crash.
    if (closed) return;
    const MediaSection* lead = nullptr;
    for (const MediaSection& section : offer.media())
      if (!section.stopped()) {
        lead = &section;
        break;
      }
    answerIdentity.setup = AnswerSetup(lead ? offer.setup(*lead) : std::string());
    all = tracks;
    wire = transport;
  }
  // Tracks first, then the port: until add puts the ufrag in the table, the port finds no way to a
  // new transport, so packets do not reach it before its tracks do.
  wire->setTracks(all);
  if (made) port->add(made);
  Description answer(BuildAnswer(offer, answerIdentity, all), Description::Type::Answer);
  {
    std::lock_guard hold(mutex);
    local = answer;
  }
  call(&Shared::localDescriptionCallback, answer);
  // The host addresses are known at once, so gathering runs from start to end here, once a
  // connection and after the answer the candidates belong to; later answers get them through
  // answerIdentity alone.
  if (first) {
    {
      std::lock_guard hold(mutex);
      gathering = GatheringState::InProgress;
    }
    call(&Shared::gatheringCallback, GatheringState::InProgress);
    const std::string mid = offer.bundleMid();
    for (const std::string& line : candidates) call(&Shared::localCandidateCallback, Candidate(line, mid));
    {
      std::lock_guard hold(mutex);
      gathering = GatheringState::Complete;
    }
    call(&Shared::gatheringCallback, GatheringState::Complete);
  }
}

PeerConnection::PeerConnection(Configuration config) : shared_(std::make_shared<Shared>()) {
  shared_->config = std::move(config);
  shared_->identity = RtcContext::Instance().identity();
  shared_->port = RtcContext::Instance().port(shared_->config.portRangeBegin);
  // Each character carries 6 bits, so 96 bits for the ufrag and 192 for the password, above ICE's
  // minimums of 4 and 22 characters.
  shared_->ufrag = RandomIceText(16);
  shared_->pwd = RandomIceText(32);
  RAND_bytes(reinterpret_cast<unsigned char*>(&shared_->sessionId), sizeof shared_->sessionId);
  shared_->sessionId &= 0x7FFFFFFFFFFFFFFFull;
}

PeerConnection::~PeerConnection() { close(); }

void PeerConnection::setRemoteDescription(const Description& offer) {
  if (offer.type() != Description::Type::Offer && offer.type() != Description::Type::Unspec)
    throw std::invalid_argument("Only offers can be answered here");
  bool usable = false;
  for (const MediaSection& section : offer.media()) {
    if (section.stopped()) continue;
    if (offer.iceUfrag(section).empty() || offer.icePwd(section).empty())
      throw std::invalid_argument("Invalid SDP: media section without ICE credentials");
    if (offer.fingerprint(section).empty())
      throw std::invalid_argument("Invalid SDP: media section without a DTLS fingerprint");
    // Matched as substrings, so that UDP/TLS/RTP/SAVPF and UDP/DTLS/SCTP pass and RTP/AVP does
    // not.
    if (section.protocol.find("SAVP") == std::string::npos && section.protocol.find("DTLS/SCTP") == std::string::npos)
      throw std::invalid_argument("Invalid SDP: media without DTLS-SRTP");
    usable = true;
  }
  if (!usable) throw std::invalid_argument("Invalid SDP: no media section to answer");
  {
    std::lock_guard hold(shared_->mutex);
    if (shared_->closed) throw std::logic_error("The peer connection is closed");
    // Compared with the newest offer, waiting or else applied. A changed ufrag means an ICE
    // restart, while apply sets the remote ufrag just once, when it makes the transport.
    const std::optional<Description>& last = shared_->waiting ? shared_->waiting : shared_->remote;
    if (last) {
      const auto& before = *last;
      for (const MediaSection& section : offer.media())
        if (!section.stopped() && !before.media().empty() &&
            offer.iceUfrag(section) != before.iceUfrag(before.media().front()))
          throw std::invalid_argument("ICE restarts are not supported: reconnect instead");
    }
    // A full slot means a task is already queued and will take this offer instead. Offers A, B and
    // C sent before it runs lead to one task and one answer, to C.
    const bool posted = shared_->waiting.has_value();
    shared_->waiting = offer;
    if (posted) return;
  }
  std::weak_ptr<Shared> weak = shared_;
  RtcContext::Instance().post([weak] {
    if (const auto shared = weak.lock()) shared->applyWaiting();
  });
}

void PeerConnection::addRemoteCandidate(const Candidate& candidate) {
  if (candidate.candidate().size() > 1024) throw std::invalid_argument("Invalid candidate: too long");
  // "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
  std::istringstream fields(candidate.candidate());
  std::string foundation, component, transport, priority, address, port, typ, type;
  fields >> foundation >> component >> transport >> priority >> address >> port >> typ >> type;
  // Other kinds are not kept: the set serves remoteIsRelayed alone. A line with too few fields
  // leaves typ or type empty and ends here too.
  if (typ != "typ" || type != "relay") return;
  std::lock_guard hold(shared_->mutex);
  if (shared_->relayCandidates.size() < kMaxRelayCandidates) shared_->relayCandidates.insert(address + ":" + port);
}

// The transport is asked without the connection's mutex. The match is by text, so chosenRemote has
// to write address:port as addRemoteCandidate does; before a remote is chosen the answer is false.
bool PeerConnection::remoteIsRelayed() const {
  std::shared_ptr<PeerTransport> transport;
  {
    std::lock_guard hold(shared_->mutex);
    transport = shared_->transport;
  }
  const std::string chosen = transport ? transport->chosenRemote() : std::string();
  if (chosen.empty()) return false;
  std::lock_guard hold(shared_->mutex);
  return shared_->relayCandidates.count(chosen) != 0;
}

std::optional<Description> PeerConnection::localDescription() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->local;
}

std::optional<Description> PeerConnection::remoteDescription() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->remote;
}

PeerConnection::State PeerConnection::state() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->state;
}

PeerConnection::GatheringState PeerConnection::gatheringState() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->gathering;
}

// A second call returns at once, which lets the destructor follow an explicit close. The state
// becomes Closed without a callback, as the callbacks are cleared with it. Descriptions and tracks
// stay readable.
void PeerConnection::close() {
  std::shared_ptr<PeerTransport> transport;
  {
    std::lock_guard hold(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->state = State::Closed;
    // Moved out to be closed after the mutex is released; the local pointer keeps it alive until
    // the port has forgotten it.
    transport = std::move(shared_->transport);
    shared_->localDescriptionCallback = nullptr;
    shared_->localCandidateCallback = nullptr;
    shared_->stateCallback = nullptr;
    shared_->gatheringCallback = nullptr;
    shared_->trackCallback = nullptr;
  }
  if (transport) {
    transport->close();
    shared_->port->remove(transport.get());
  }
}

// Replaces an earlier callback. After close it is ignored, so a closed connection holds on to
// nothing the callback captured.
void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
  std::lock_guard hold(shared_->mutex);
  if (!shared_->closed) shared_->localDescriptionCallback = std::move(callback);
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
  std::lock_guard hold(shared_->mutex);
  if (!shared_->closed) shared_->localCandidateCallback = std::move(callback);
}
void PeerConnection::onStateChange(std::function<void(State)> callback) {
  std::lock_guard hold(shared_->mutex);
  if (!shared_->closed) shared_->stateCallback = std::move(callback);
}
void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
  std::lock_guard hold(shared_->mutex);
  if (!shared_->closed) shared_->gatheringCallback = std::move(callback);
}
void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback) {
  std::lock_guard hold(shared_->mutex);
  if (!shared_->closed) shared_->trackCallback = std::move(callback);
}

std::uint16_t PeerConnection::localPort() const { return shared_->port->port(); }

std::uint64_t PeerConnection::refusedPackets() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->transport ? shared_->transport->refusedPackets() : 0;
}

// Empty before the first offer is applied and again after close, which takes the transport away,
// so the reason has to be read before closing.
std::string PeerConnection::failure() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->transport ? shared_->transport->failure() : std::string();
}

// A copy of the list, so a caller can walk it while apply changes the connection's own; the tracks
// themselves are shared.
std::vector<std::shared_ptr<Track>> PeerConnection::tracks() const {
  std::lock_guard hold(shared_->mutex);
  return shared_->tracks;
}

// A reference without the mutex, since the value does not change after the constructor; it is good
// for as long as the connection lives.
const std::string& PeerConnection::localUfrag() const { return shared_->ufrag; }
const std::string& PeerConnection::localPwd() const { return shared_->pwd; }

}  // namespace orvex::rtc
