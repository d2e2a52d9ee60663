/*
 * Carries one peer's traffic over a shared datagram port: it answers connectivity checks, runs the
 * DTLS handshake they lead to, then protects and unprotects RTP and RTCP with the resulting keys.
 * An authenticated check in receiveStun picks the remote address and the first one starts DTLS.
 * When receive sees the handshake complete, it builds both SRTP sessions before the state turns
 * Connected and the tracks open. Outgoing media is built and protected under sendMutex_, the
 * address pair is copied out, and the port sends after the unlock. tick drives the handshake
 * timer, the timeouts and the reports.
 */
#include "webrtc/PeerTransport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "audio/RtpPayload.h"
#include "webrtc/DtlsIdentity.h"
#include "webrtc/MediaPort.h"
#include "webrtc/PacketKind.h"
#include "webrtc/Rtcp.h"
#include "webrtc/SrtpSession.h"
#include "webrtc/StunMessage.h"
#include "webrtc/Track.h"

namespace orvex::rtc {

namespace {

constexpr std::size_t kPacket = 1500;

using orvex::rtp::ReadBe16;
using orvex::rtp::ReadBe32;
using orvex::rtp::WriteBe16;
using orvex::rtp::WriteBe32;

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wall-clock time as 32.32 fixed point: whole seconds counted from 1900 in the high half, the
// fraction of a second in the low half.
std::uint64_t NtpNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const std::uint64_t seconds = static_cast<std::uint64_t>(micros / 1000000) + 2208988800ull;
  // The remainder is below 1000000, so shifting it left by 32 still fits 64 bits. Half a second,
  // 500000, becomes 0x80000000.
  const std::uint64_t fraction = (static_cast<std::uint64_t>(micros % 1000000) << 32) / 1000000;
  return seconds << 32 | fraction;
}

}  // namespace

PeerTransport::PeerTransport(Setup setup, std::shared_ptr<MediaPort> port, Clock clock, StateHandler onState)
    : setup_(std::move(setup)), port_(std::move(port)), clock_(std::move(clock)), onState_(std::move(onState)) {
  // An empty list is stored at once, because readers dereference tracks_.load() without a null
  // check.
  tracks_.store(std::make_shared<const std::vector<std::shared_ptr<Track>>>());
  lastCheck_ = madeAt_ = clock_();
  nextReport_ = lastCheck_ + kReportInterval;
}

// Defined here, where SrtpSession is complete: the header only forward-declares it, and the
// unique_ptr members need the full type to delete it.
PeerTransport::~PeerTransport() = default;

// Publishes a new immutable list in one atomic store. A thread still walking the old list holds
// its own reference, so the swap does not disturb it. The transport must already be owned by a
// shared_ptr, or weak_from_this gives the tracks an empty reference.
void PeerTransport::setTracks(std::vector<std::shared_ptr<Track>> tracks) {
  // Each track is bound once, before it first opens: a track already bound
  // may be sending on another thread, which reads its transport.
  for (const auto& track : tracks)
    if (track->transport_.expired()) track->transport_ = weak_from_this();
  tracks_.store(std::make_shared<const std::vector<std::shared_ptr<Track>>>(std::move(tracks)));
  // setState opens the tracks it finds at the moment of connecting, so tracks that arrive later
  // have to be opened here.
  if (state() == State::Connected)
    for (const auto& track : *tracks_.load()) track->opened();
}

std::string PeerTransport::failure() const {
  std::lock_guard hold(sendMutex_);
  return failure_;
}

// Copies the address under the lock and formats it afterwards. The result is empty when no pair is
// chosen and also when the chosen address is not IPv4.
std::string PeerTransport::chosenRemote() const {
  sockaddr_storage chosen{};
  {
    std::lock_guard hold(sendMutex_);
    if (!haveChosen_) return {};
    chosen = chosen_;
  }
  if (chosen.ss_family != AF_INET) return {};
  const auto& address = reinterpret_cast<const sockaddr_in&>(chosen);
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) return {};
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

// The atomic exchange makes a repeated state a no-op, so tracks and handler hear of a change once.
// Tracks are told before the handler. Callers release sendMutex_ first, which lets a handler call
// failure() without locking the same mutex twice.
void PeerTransport::setState(State state) {
  const State before = state_.exchange(state, std::memory_order_acq_rel);
  if (before == state) return;
  if (state == State::Connected) {
    connectedOnce_.store(true, std::memory_order_relaxed);
    for (const auto& track : *tracks_.load()) track->opened();
  } else if (before == State::Connected && (state == State::Failed || state == State::Closed)) {
    for (const auto& track : *tracks_.load()) track->closed();
  }
  if (onState_) onState_(state);
}

void PeerTransport::sendTo(std::span<const std::uint8_t> datagram, const sockaddr_storage& to, const in_addr& from) {
  port_->sendTo(datagram, to, from);
}

bool PeerTransport::sameAsChosen(const sockaddr_storage& from) const {
  std::lock_guard hold(sendMutex_);
  return haveChosen_ && AddressKey::Of(chosen_) == AddressKey::Of(from);
}

// Answers one check and, if it authenticates, lets it refresh consent, teach the address and move
// the state. Nothing is changed by a datagram that does not parse, and a refused request only adds
// to the counter and gets an error reply.
void PeerTransport::receiveStun(std::span<const std::uint8_t> datagram, const sockaddr_storage& from,
                                const in_addr& local) {
  const State now = state();
  if (now == State::Failed || now == State::Closed) return;
  const auto message = StunMessage::Parse(datagram);
  if (!message) return;
  // The request must name both ends and carry our password's integrity and
  // a right fingerprint; anything less is refused and teaches nothing.
  const std::string_view username = message->username();
  // The username reads local:remote from our side. With localUfrag "ab" and remoteUfrag "cd",
  // "ab:cd" passes and "cd:ab" does not. While remoteUfrag is empty, whatever follows the colon is
  // accepted.
  const std::size_t colon = username.find(':');
  const bool named = colon != std::string_view::npos && username.substr(0, colon) == setup_.localUfrag &&
                     (setup_.remoteUfrag.empty() || username.substr(colon + 1) == setup_.remoteUfrag);
  if (!named || !message->fingerprintMatches() || !message->integrityMatches(Bytes(setup_.localPwd))) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    std::uint8_t answer[128];
    StunWriter error(answer, stun::kBindingError, message->transactionId());
    // A wrong or missing name gets 400. A right name with a bad fingerprint or integrity gets 401.
    error.addErrorCode(named ? 401 : 400, named ? "Unauthorized" : "Bad Request");
    error.addFingerprint();
    if (const auto bytes = error.finish(); !bytes.empty()) sendTo(bytes, from, local);
    return;
  }
  std::uint8_t answer[128];
  StunWriter success(answer, stun::kBindingSuccess, message->transactionId());
  success.addXorAddress(from);
  // Integrity goes in before the fingerprint because STUN puts FINGERPRINT last, computed over
  // everything ahead of it.
  success.addIntegrity(Bytes(setup_.localPwd));
  success.addFingerprint();
  if (const auto bytes = success.finish(); !bytes.empty()) sendTo(bytes, from, local);

  // Consent is renewed here, past the authentication, so refused requests cannot keep a silent
  // peer alive.
  lastCheck_ = clock_();
  everChecked_ = true;
  // shared_from_this throws unless a shared_ptr owns the transport, so one must exist before
  // checks arrive.
  port_->learn(from, shared_from_this());
  // The controlling browser nominates a pair with USE-CANDIDATE; before any
  // nomination the first checked address carries the media.
  const bool nominated = message->find(stun::kUseCandidate) != nullptr;
  bool first = false;
  {
    std::lock_guard hold(sendMutex_);
    // Say A is checked first and becomes the pair. A plain check from B then leaves A in place,
    // while a nominated one moves media to B with first still false, so the handshake is not
    // started again.
    if (!haveChosen_ || nominated) {
      first = !haveChosen_;
      chosen_ = from;
      chosenLocal_ = local;
      haveChosen_ = true;
    }
  }
  // This comes before startDtls, which may set Failed; the other way round, Connecting would
  // overwrite that failure.
  if (now == State::New) setState(State::Connecting);
  // A returning peer resumes as Connected only if its handshake had finished; otherwise it goes
  // back to waiting for it.
  if (now == State::Disconnected) setState(dtls_ && dtls_->state() == DtlsTransport::State::Connected
                                               ? State::Connected
                                               : State::Connecting);
  // Called after the lock is released, since both startDtls and its send callback take sendMutex_.
  if (first) startDtls(from);
}

// Creates the DTLS side at most once. The address parameter is unused: the callback reads the
// chosen pair for each datagram, so handshake traffic follows a later nomination.
void PeerTransport::startDtls(const sockaddr_storage&) {
  if (dtls_) return;
  // A raw pointer is enough, because dtls_ is a member and holds the callback. A shared_ptr
  // captured here would form a cycle and keep the transport alive.
  auto self = this;
  dtls_ = std::make_unique<DtlsTransport>(
      setup_.identity, setup_.role, setup_.remoteFingerprintAlgorithm, setup_.remoteFingerprint,
      [self](std::span<const std::uint8_t> datagram) {
        sockaddr_storage to{};
        in_addr from{};
        {
          std::lock_guard hold(self->sendMutex_);
          // With no chosen pair, as after close() or lapsed consent, the datagram is dropped.
          if (!self->haveChosen_) return;
          to = self->chosen_;
          from = self->chosenLocal_;
        }
        self->sendTo(datagram, to, from);
      });
  // Construction itself can fail, so the state is tested before start() and the reason is stored
  // before the handler hears of Failed.
  if (dtls_->state() == DtlsTransport::State::Failed) {
    {
      std::lock_guard hold(sendMutex_);
      failure_ = dtls_->error();
    }
    setState(State::Failed);
    return;
  }
  dtls_->start();
}

// Sorts a datagram by kind. dtls_ and inbound_ are used without a lock, which holds only as long
// as the packet thread is the sole caller.
void PeerTransport::receive(std::span<std::uint8_t> datagram, const sockaddr_storage& from) {
  const State now = state();
  if (now == State::Failed || now == State::Closed) return;
  switch (ClassifyPacket(datagram)) {
    case PacketKind::Dtls: {
      // DTLS that arrives before the first authenticated check is dropped, as there is no session
      // to take it yet.
      if (!dtls_) return;
      const auto before = dtls_->state();
      const auto after = dtls_->receive(datagram);
      // Comparing the state on both sides of the call catches the one datagram that completes the
      // handshake, so the keys are taken once and later records do not rebuild the sessions.
      if (before == DtlsTransport::State::Handshaking && after == DtlsTransport::State::Connected) {
        // The peer protects with its own keys, so the remote set opens inbound packets. inbound_
        // stays on this thread and needs no lock, unlike outbound_, which sending threads read.
        inbound_ = std::make_unique<SrtpSession>(SrtpSession::Direction::Inbound, dtls_->keys().remote);
        {
          std::lock_guard hold(sendMutex_);
          outbound_ = std::make_unique<SrtpSession>(SrtpSession::Direction::Outbound, dtls_->keys().local);
        }
        // Set after both sessions exist, because this opens the tracks and lets sendRtp and
        // sendPacket past their state check.
        setState(State::Connected);
      } else if (after == DtlsTransport::State::Failed) {
        {
          std::lock_guard hold(sendMutex_);
          failure_ = dtls_->error();
        }
        setState(State::Failed);
      } else if (after == DtlsTransport::State::Closed) {
        setState(State::Closed);
      }
      return;
    }
    case PacketKind::Rtp:
      // Media ahead of the keys is dropped without counting as refused.
      if (inbound_) receiveRtp(datagram);
      return;
    case PacketKind::Rtcp:
      if (inbound_) receiveRtcp(datagram);
      return;
    default:
      (void)from;
      return;
  }
}

// Unprotects the packet in its own buffer, updates the statistics for its source and hands it to
// one track. Fewer than 12 bytes, the fixed RTP header, means refused.
void PeerTransport::receiveRtp(std::span<std::uint8_t> packet) {
  const std::size_t plain = inbound_->unprotectRtp(packet.data(), packet.size());
  if (plain < 12) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint8_t* header = packet.data();
  // The top bit of this byte is the marker, so it is masked off.
  const int payloadType = header[1] & 0x7F;
  const std::uint16_t sequence = ReadBe16(header + 2);
  const std::uint32_t ssrc = ReadBe32(header + 8);
  // Receive statistics for the report blocks (RFC 3550 A.1, simplified).
  Received* slot = nullptr;
  for (Received& entry : received_)
    if (entry.seen && entry.ssrc == ssrc) slot = &entry;
  // A new source takes the first free slot. Once all four are in use, a further source gets no
  // statistics, but its packets are still delivered.
  if (!slot)
    for (Received& entry : received_)
      if (!entry.seen) {
        entry = Received{};
        entry.seen = true;
        entry.ssrc = ssrc;
        entry.baseSequence = entry.maxSequence = sequence;
        slot = &entry;
        break;
      }
  if (slot) {
    // The signed 16-bit difference orders numbers across the wrap. From 65534 to 2 it is +4, so
    // the packet is newer, and as 2 is below 65534 a cycle is added. A late 65534 after 2 gives -4
    // and leaves the maximum alone.
    const auto delta = static_cast<std::int16_t>(sequence - slot->maxSequence);
    if (delta > 0) {
      if (sequence < slot->maxSequence) ++slot->cycles;
      slot->maxSequence = sequence;
    }
    // Late and duplicate packets count too, so this can exceed the number expected.
    ++slot->packets;
  }
  const auto tracks = tracks_.load();
  std::shared_ptr<Track> target;
  // A track that offered this SSRC is preferred. The payload type decides only when none did, and
  // then the first track with that codec takes the packet.
  for (const auto& track : *tracks)
    for (const std::uint32_t offered : track->offered().ssrcs)
      if (offered == ssrc) target = track;
  if (!target)
    for (const auto& track : *tracks)
      if (track->offered().codec(payloadType)) {
        target = track;
        break;
      }
  if (target) target->deliver(std::span<const std::uint8_t>(packet.data(), plain));
}

// Unprotects a compound and lets rtcp::Parse call the handlers below, which run before this method
// returns. That is why they may capture locals by reference.
void PeerTransport::receiveRtcp(std::span<std::uint8_t> packet) {
  const std::size_t plain = inbound_->unprotectRtcp(packet.data(), packet.size());
  if (plain < 8) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto tracks = tracks_.load();
  // Looks up by the SSRC a track sends with, since feedback and report blocks speak of our
  // streams, not of the browser's.
  const auto trackOf = [&tracks](std::uint32_t ssrc) -> Track* {
    for (const auto& track : *tracks)
      if (track->ssrc() == ssrc) return track.get();
    return nullptr;
  };
  // Built on the stack for each packet: the captures fit the functions' own storage.
  rtcp::Visitor visitor;
  visitor.senderReport = [this](const rtcp::SenderInfo& info) {
    for (Received& entry : received_)
      if (entry.seen && entry.ssrc == info.ssrc) {
        // Keeps the middle 32 bits of the NTP time, the form a report block echoes:
        // 0xAABBCCDD11223344 becomes 0xCCDD1122.
        entry.lastSenderReport = static_cast<std::uint32_t>(info.ntpTime >> 16);
        entry.senderReportAt = clock_();
      }
  };
  visitor.reportBlock = [&trackOf](std::uint32_t, const rtcp::ReportBlock& block) {
    if (Track* track = trackOf(block.ssrc)) track->reports_.fetch_add(1, std::memory_order_relaxed);
  };
  // Answers one lost sequence number. Parse calls it once per number, so a single NACK item can
  // cause up to 17 resends.
  visitor.nack = [this, &trackOf](std::uint32_t media, std::uint16_t sequence) {
    Track* track = trackOf(media);
    if (!track) return;
    std::uint8_t resend[kPacket];
    sockaddr_storage to{};
    std::size_t length = 0;
    in_addr from{};
    {
      std::lock_guard hold(sendMutex_);
      // The lookup and copy stay under the lock because sendFilled writes the same ring under it.
      // The kept packet is plain, so it is protected afresh with its old sequence number.
      const auto original = track->resendable(sequence);
      if (original.empty() || !outbound_ || !haveChosen_) return;
      std::memcpy(resend, original.data(), original.size());
      length = outbound_->protectRtp(resend, original.size(), sizeof resend);
      to = chosen_;
      from = chosenLocal_;
    }
    if (length == 0) return;
    track->nacksAnswered_.fetch_add(1, std::memory_order_relaxed);
    sendTo(std::span<const std::uint8_t>(resend, length), to, from);
  };
  visitor.pictureLoss = [&trackOf](std::uint32_t media) {
    if (Track* track = trackOf(media)) track->pictureLost();
  };
  // A malformed compound counts as one refusal, though handlers already called for its earlier
  // packets have taken effect.
  if (!rtcp::Parse(std::span<const std::uint8_t>(packet.data(), plain), visitor))
    refused_.fetch_add(1, std::memory_order_relaxed);
}

// Holding the lock from fill through protection keeps numbering, history and encryption in one
// order when several threads send. Otherwise one thread could take a number first yet protect its
// packet last. Returns false when nothing was handed to the port.
template <typename Fill>
bool PeerTransport::sendFilled(Track& track, Fill fill) {
  const auto rewriter = track.mediaHandler();
  std::uint8_t packet[kPacket];
  sockaddr_storage to{};
  in_addr from{};
  std::size_t length = 0;
  {
    std::lock_guard hold(sendMutex_);
    // Tested before fill, so a send without keys or address uses up no sequence number.
    if (!outbound_ || !haveChosen_) return false;
    std::size_t plain = fill(packet);
    // Rewriting precedes the history copy, so a resend carries the rewritten packet. A handler
    // that declines stops the send.
    if (rewriter && !rewriter->outgoing(packet, plain, Track::kMaxPacket)) return false;
    // Kept plain for NACK answers, by the packet's own sequence number.
    const std::uint16_t sequence = ReadBe16(packet + 2);
    // Numbers that are kHistory apart share a slot, so the newer overwrites the older and the full
    // number is stored beside the bytes. The copy has to come before protectRtp, which works in
    // this same buffer.
    if (track.history_) {
      Track::Sent& slot = (*track.history_)[sequence % Track::kHistory];
      slot.sequence = sequence;
      slot.length = static_cast<std::uint16_t>(plain);
      std::memcpy(slot.bytes.data(), packet, plain);
    }
    // Sender reports count payload without the 12 header bytes. Both callers make sure fill writes
    // at least that many.
    track.octetsSent_ += plain - 12;
    track.lastTimestamp_ = ReadBe32(packet + 4);
    length = outbound_->protectRtp(packet, plain, sizeof packet);
    to = chosen_;
    from = chosenLocal_;
  }
  if (length == 0) return false;
  // sendReports treats a count above zero as the sign that this track is a sender.
  track.packetsSent_.fetch_add(1, std::memory_order_relaxed);
  sendTo(std::span<const std::uint8_t>(packet, length), to, from);
  return true;
}

// Builds the fixed 12-byte header in front of the payload. It refuses when not Connected, when the
// payload type is negative, or when header and payload together exceed kMaxPacket.
bool PeerTransport::sendRtp(Track& track, std::span<const std::uint8_t> payload, std::uint32_t timestamp, bool marker,
                            int payloadType) {
  if (state() != State::Connected || payloadType < 0 || payload.size() + 12 > Track::kMaxPacket) return false;
  return sendFilled(track, [&](std::uint8_t* packet) {
    packet[0] = 0x80;
    // The marker is the top bit and the type the low seven: type 111 with the marker set gives
    // 0xEF.
    packet[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    WriteBe16(packet + 2, track.sequence_++);
    WriteBe32(packet + 4, timestamp);
    WriteBe32(packet + 8, track.ssrc());
    std::memcpy(packet + 12, payload.data(), payload.size());
    return 12 + payload.size();
  });
}

// Sends a packet whose header is already written, keeping its sequence number, timestamp and SSRC.
// It must hold a full header and carry RTP version 2 in its top two bits.
bool PeerTransport::sendPacket(Track& track, std::span<const std::uint8_t> rtpPacket) {
  if (state() != State::Connected || rtpPacket.size() < 12 || rtpPacket.size() > Track::kMaxPacket ||
      (rtpPacket[0] >> 6) != 2)
    return false;
  return sendFilled(track, [&](std::uint8_t* packet) {
    std::memcpy(packet, rtpPacket.data(), rtpPacket.size());
    return rtpPacket.size();
  });
}

bool PeerTransport::sendPictureLoss(Track& track, std::uint32_t media) {
  if (state() != State::Connected) return false;
  std::uint8_t packet[kPacket];
  sockaddr_storage to{};
  in_addr from{};
  std::size_t length = 0;
  {
    std::lock_guard hold(sendMutex_);
    if (!outbound_ || !haveChosen_) return false;
    // The writer sees just 64 bytes, while protectRtcp gets the whole buffer and so has room to
    // add its trailer.
    length = rtcp::WritePictureLoss(std::span<std::uint8_t>(packet, 64), track.ssrc(), media);
    if (length == 0) return false;
    length = outbound_->protectRtcp(packet, length, sizeof packet);
    to = chosen_;
    from = chosenLocal_;
  }
  if (length == 0) return false;
  sendTo(std::span<const std::uint8_t>(packet, length), to, from);
  return true;
}

// Runs on the packet thread, so received_ is read without a lock; the outbound session and track
// totals are read under sendMutex_.
void PeerTransport::sendReports(std::chrono::steady_clock::time_point now) {
  const auto tracks = tracks_.load();
  // One compound: a sender report per sending track (or one receiver
  // report), the report blocks about what the browser sent, and a CNAME.
  const Received* about = nullptr;
  // There is no break, so the block describes the last slot in use.
  for (const Received& entry : received_)
    if (entry.seen) about = &entry;
  rtcp::ReportBlock block;
  if (about) {
    block.ssrc = about->ssrc;
    // Cycles extend the 16-bit number. One cycle and a maximum of 5 give 65541; with a base of
    // 65530 that makes 12 expected, and 10 received means 2 lost.
    const std::uint32_t extended = about->cycles << 16 | about->maxSequence;
    block.highestSequence = extended;
    const std::uint64_t expected = static_cast<std::uint64_t>(extended) - about->baseSequence + 1;
    const std::int64_t lost = static_cast<std::int64_t>(expected) - static_cast<std::int64_t>(about->packets);
    // Duplicates can make the loss negative, and the wire field is 24-bit signed, so the value is
    // clamped to that range.
    block.cumulativeLost = static_cast<std::int32_t>(std::clamp<std::int64_t>(lost, -0x800000, 0x7FFFFF));
    block.lastSenderReport = about->lastSenderReport;
    if (about->lastSenderReport != 0) {
      const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - about->senderReportAt).count();
      // The delay is in units of 1/65536 second: 500000 microseconds become 32768. It is left
      // alone until a sender report has come in.
      block.delaySinceLastSenderReport = static_cast<std::uint32_t>((since * 65536) / 1000000);
    }
  }
  std::uint8_t packet[kPacket];
  std::size_t length = 0;
  sockaddr_storage to{};
  in_addr from{};
  {
    std::lock_guard hold(sendMutex_);
    if (!outbound_ || !haveChosen_) return;
    Track* sender = nullptr;
    for (const auto& track : *tracks)
      if (track->packetsSent_.load(std::memory_order_relaxed) > 0) sender = track.get();
    // Reports go out under the sending track's SSRC, else the first track's, else 1 when there are
    // no tracks.
    const std::uint32_t reporter = sender ? sender->ssrc() : (tracks->empty() ? 1u : tracks->front()->ssrc());
    if (sender) {
      rtcp::SenderInfo info;
      info.ssrc = reporter;
      info.ntpTime = NtpNow();
      info.rtpTime = sender->lastTimestamp_;
      info.packetCount = static_cast<std::uint32_t>(sender->packetsSent_.load(std::memory_order_relaxed));
      info.octetCount = static_cast<std::uint32_t>(sender->octetsSent_);
      length = rtcp::WriteSenderReport(packet, info, about ? &block : nullptr);
    } else {
      length = rtcp::WriteReceiverReport(packet, reporter, about ? &block : nullptr);
    }
    // SDES with one chunk: the CNAME "orvex".
    static constexpr char kCname[] = "orvex";
    std::uint8_t* sdes = packet + length;
    // SSRC 4, item header 2, text 5 and a terminating zero 1 make 12 bytes, already a multiple of
    // four. With its header the packet takes 16, and the length field holds 12 / 4 = 3.
    const std::size_t chunk = 4 + 2 + (sizeof kCname - 1) + 1;
    const std::size_t padded = (chunk + 3) & ~std::size_t{3};
    // Zeroing first supplies the terminator and any padding.
    std::memset(sdes, 0, 4 + padded);
    sdes[0] = 0x81;
    sdes[1] = rtcp::kSourceDescription;
    WriteBe16(sdes + 2, static_cast<std::uint16_t>(padded / 4));
    WriteBe32(sdes + 4, reporter);
    sdes[8] = 1;
    sdes[9] = sizeof kCname - 1;
    std::memcpy(sdes + 10, kCname, sizeof kCname - 1);
    length += 4 + padded;
    length = outbound_->protectRtcp(packet, length, sizeof packet);
    to = chosen_;
    from = chosenLocal_;
  }
  if (length) sendTo(std::span<const std::uint8_t>(packet, length), to, from);
}

// The order matters: handshake failure, then the connect limit, then consent. Each of them returns
// once it fails the transport, so no report follows.
void PeerTransport::tick(std::chrono::steady_clock::time_point now) {
  const State current = state();
  if (current == State::Failed || current == State::Closed) return;
  if (dtls_ && dtls_->state() == DtlsTransport::State::Handshaking) {
    // No value means no timer is pending; zero or less means it is due.
    if (const auto left = dtls_->timeout(); left && *left <= std::chrono::steady_clock::duration::zero()) {
      if (dtls_->handleTimeout() == DtlsTransport::State::Failed) {
        {
          std::lock_guard hold(sendMutex_);
          failure_ = dtls_->error();
        }
        setState(State::Failed);
        return;
      }
    }
  }
  // A peer that never connects (no check came, or checks without the
  // handshake) would otherwise keep what its offer made (a browser's
  // microphone channel and listen stream) for as long as its signalling
  // stays open.
  if (!connectedOnce_.load(std::memory_order_relaxed) && now - madeAt_ >= kConnectTimeout) {
    {
      std::lock_guard hold(sendMutex_);
      // everChecked_ tells which half failed: checks came but no handshake finished, or no check
      // came at all.
      failure_ = everChecked_ ? "not connected within 30 s: the DTLS handshake did not complete"
                              : "not connected within 30 s: no connectivity check from the peer";
      haveChosen_ = false;
    }
    setState(State::Failed);
    return;
  }
  // Before the first check, lastCheck_ is just the construction time, so silence is judged only
  // once a check has been accepted.
  if (everChecked_) {
    const auto silent = now - lastCheck_;
    if (silent >= kConsentTimeout) {
      {
        std::lock_guard hold(sendMutex_);
        failure_ = "consent lapsed: no check from the peer for 30 s";
        haveChosen_ = false;  // RFC 7675: stop sending at once
      }
      setState(State::Failed);
      return;
    }
    // Below the consent limit, silence only reports Disconnected, which the next authenticated
    // check can undo.
    if (silent >= kDisconnectAfter && current != State::Disconnected) setState(State::Disconnected);
  }
  if (current == State::Connected && now >= nextReport_) {
    // Counted from now, not from the missed deadline, so a late tick sends one report instead of a
    // burst.
    nextReport_ = now + kReportInterval;
    sendReports(now);
  }
}

// Drops the pair before changing state, so a sender already past its state check still finds
// haveChosen_ false under the lock and sends nothing.
void PeerTransport::close() {
  {
    std::lock_guard hold(sendMutex_);
    haveChosen_ = false;
  }
  setState(State::Closed);
}

}  // namespace orvex::rtc
