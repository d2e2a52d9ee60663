/*
 * Plays the remote end of a WebRTC connection over one UDP socket, so a test can drive the engine
 * without a browser. Calls go in protocol order: a check proves the ICE credentials, the handshake
 * derives keys, and those keys create the two SRTP sessions that the packet methods use. Since
 * STUN, DTLS and SRTP share the socket, datagrams that arrive while a check waits for its answer
 * are queued for the handshake. The packet methods only transform buffers, and the caller passes
 * the result to send.
 */
#pragma once

// A browser's side of a peer connection, scripted from the layer's own
// parts on a loopback UDP socket: it sends ICE checks (right or wrong), runs
// the DTLS client handshake with its own certificate and then SRTP both ways.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/LoopbackUdp.h"
#include "webrtc/DtlsIdentity.h"
#include "webrtc/DtlsTransport.h"
#include "webrtc/SrtpSession.h"
#include "webrtc/StunMessage.h"

namespace webrtc_test {

// Objects can be neither copied nor moved: the unique_ptr members rule out copying and the
// declared destructor suppresses implicit moves. That keeps the this pointer held by the DTLS send
// callback valid and leaves one owner to close the socket.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int enginePort)
      : identity_(orvex::rtc::DtlsIdentity::Generate()), engine_(orvex::testing::LoopbackAddress(enginePort)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The 50 ms limit on reads is what lets check count its wait in reads and handshake notice
    // silence.
    port_ = orvex::testing::BindLoopbackUdp(fd_, std::chrono::milliseconds(50));
  }
  ~ScriptedPeer() { ::close(fd_); }

  const std::string ufrag = "peerUfrag";
  // The peer's own checks do not use this password: an ICE request is signed with the password of
  // the side receiving it, which callers pass to check or sendCheck.
  const std::string pwd = "peerPasswordOf24Chars000";
  std::string fingerprint() const { return identity_->fingerprint(); }

  void send(const void* data, std::size_t length) {
    ::sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&engine_), sizeof engine_);
  }
  // One datagram, waiting at most about 50 ms.
  std::optional<std::vector<std::uint8_t>> receive() {
    std::vector<std::uint8_t> buffer(2048);
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // A timeout and any other socket error both end here, while a zero-length datagram comes back
    // as an empty vector.
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }

  // A binding request sent, its answer left for the caller; its transaction id.
  std::array<std::uint8_t, 12> sendCheck(const std::string& engineUfrag, const std::string& password,
                                         bool nominate = true) {
    std::uint8_t buffer[256];
    std::array<std::uint8_t, 12> transaction{};
    // The counter goes into the id low byte first, so check 258 (0x0102) starts with bytes 2 and
    // 1. Ids stay distinct for 65536 checks, which lets check tell its answer from a late one.
    transaction[0] = static_cast<std::uint8_t>(++checks_);
    transaction[1] = static_cast<std::uint8_t>(checks_ >> 8);
    using namespace orvex::rtc;
    StunWriter writer(buffer, stun::kBindingRequest, transaction);
    // ICE puts the receiver's fragment first and the sender's second.
    writer.addText(stun::kUsername, engineUfrag + ":" + ufrag);
    writer.addUint32(stun::kPriority, 0x6E0001FF);
    writer.addUint64(stun::kIceControlling, 0x1122334455667788ull);
    // The attribute has no value; its presence alone nominates the pair, which is the right of the
    // controlling side claimed above.
    if (nominate) writer.add(stun::kUseCandidate, {});
    // The order matters: the integrity hash covers the attributes before it, and the fingerprint
    // must come last because it covers the integrity attribute too.
    writer.addIntegrity({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()});
    writer.addFingerprint();
    const auto bytes = writer.finish();
    send(bytes.data(), bytes.size());
    return transaction;
  }

  // A binding request; the answer's type (0 for none within a second).
  std::uint16_t check(const std::string& engineUfrag, const std::string& password, bool nominate = true) {
    using namespace orvex::rtc;
    const auto transaction = sendCheck(engineUfrag, password, nominate);
    // Twenty reads of about 50 ms make up the second. An unrelated datagram uses up a read as
    // well, so busy traffic shortens the wait.
    for (int i = 0; i < 20; ++i) {
      const auto answer = receive();
      if (!answer) continue;
      const auto message = StunMessage::Parse(*answer);
      if (message && std::memcmp(message->transactionId().data(), transaction.data(), 12) == 0) {
        // A binding answer is signed with the same password as its request. The flag keeps its
        // earlier value when no answer arrives.
        lastAnswerChecks_ = message->fingerprintMatches() &&
                            message->integrityMatches({reinterpret_cast<const std::uint8_t*>(password.data()),
                                                       password.size()});
        return message->type();
      }
      // The engine may start sending other traffic before the answer is read, so it is kept for
      // handshake instead of being lost.
      other_.push_back(*answer);
    }
    return 0;
  }
  bool lastAnswerChecks() const { return lastAnswerChecks_; }

  // The DTLS client handshake against the engine whose answer showed this fingerprint.
  orvex::rtc::DtlsTransport::State handshake(const std::string& engineFingerprint) {
    using orvex::rtc::DtlsTransport;
    dtls_ = std::make_unique<DtlsTransport>(identity_, DtlsTransport::Role::Client, "sha-256", engineFingerprint,
                                            [this](std::span<const std::uint8_t> datagram) {
                                              send(datagram.data(), datagram.size());
                                            });
    dtls_->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (dtls_->state() == DtlsTransport::State::Handshaking && std::chrono::steady_clock::now() < deadline) {
      std::vector<std::vector<std::uint8_t>> waiting;
      // Swapping empties the queue, so each datagram saved by check is offered to DTLS once.
      waiting.swap(other_);
      // First bytes 20 to 63 mark DTLS; saved STUN answers, which start below 4, are dropped here.
      for (auto& datagram : waiting)
        if (!datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63) dtls_->receive(datagram);
      if (const auto datagram = receive()) {
        if ((*datagram)[0] >= 20 && (*datagram)[0] <= 63) dtls_->receive(*datagram);
      } else {
        // UDP may lose a handshake flight, so each silent read gives DTLS the chance to run its
        // retransmission timer.
        dtls_->handleTimeout();
      }
    }
    // The local keys protect what the peer sends and the remote keys open what the engine sends;
    // swapping them would make both directions fail authentication.
    if (dtls_->state() == DtlsTransport::State::Connected) {
      outbound_ = std::make_unique<orvex::rtc::SrtpSession>(orvex::rtc::SrtpSession::Direction::Outbound,
                                                           dtls_->keys().local);
      inbound_ = std::make_unique<orvex::rtc::SrtpSession>(orvex::rtc::SrtpSession::Direction::Inbound,
                                                          dtls_->keys().remote);
    }
    // The state is still Handshaking when the ten seconds ran out, and then no sessions were
    // created.
    return dtls_->state();
  }

  // A protected RTP packet of the peer's stream.
  std::vector<std::uint8_t> rtp(std::uint16_t sequence, std::uint32_t ssrc, int payloadType,
                                const std::vector<std::uint8_t>& payload) {
    // Twelve bytes of RTP header, the payload, and 64 spare bytes for what SRTP appends in place.
    std::vector<std::uint8_t> packet(12 + payload.size() + 64);
    packet[0] = 0x80;
    // The marker bit shares this byte, so a payload type has to stay below 128 to leave it clear.
    packet[1] = static_cast<std::uint8_t>(payloadType);
    packet[2] = static_cast<std::uint8_t>(sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence);
    // Deriving the time from the sequence keeps packets consistent without stored state: sequence
    // 3 gives 2880, and a wrap to 0 restarts the timestamp as well.
    const std::uint32_t timestamp = sequence * 960u;
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
    std::memcpy(packet.data() + 12, payload.data(), payload.size());
    // The second argument is the plain length and the third the capacity; the returned length then
    // trims the spare room.
    const std::size_t length = outbound_->protectRtp(packet.data(), 12 + payload.size(), packet.size());
    packet.resize(length);
    return packet;
  }
  // RTCP is told from RTP by the second byte: 200 is a sender report, while payload type 111 with
  // its marker bit gives 239 and counts as RTP. Decryption is in place and the vector is not
  // shrunk, so the caller must go by the returned length. Needs a connected handshake first.
  std::size_t unprotect(std::vector<std::uint8_t>& packet) {
    return packet.size() >= 2 && packet[1] >= 192 && packet[1] <= 223
               ? inbound_->unprotectRtcp(packet.data(), packet.size())
               : inbound_->unprotectRtp(packet.data(), packet.size());
  }
  // The length is that of the plain RTCP at the front of the packet. The vector grows to make room
  // for the SRTCP trailer and ends at exactly the returned size.
  std::size_t protectRtcp(std::vector<std::uint8_t>& packet, std::size_t length) {
    packet.resize(length + 64);
    const std::size_t protectedLength = outbound_->protectRtcp(packet.data(), length, packet.size());
    packet.resize(protectedLength);
    return protectedLength;
  }
  int port() const { return port_; }
  // The socket, for a caller that waits on many peers at once.
  int fd() const { return fd_; }

 private:
  // The same identity supplies the fingerprint for signalling and the certificate for DTLS, so the
  // two agree.
  std::shared_ptr<const orvex::rtc::DtlsIdentity> identity_;
  sockaddr_in engine_;
  int fd_ = -1;
  int port_ = 0;
  int checks_ = 0;
  bool lastAnswerChecks_ = false;
  // Filled by check with datagrams that were not its answer, and drained by handshake.
  std::vector<std::vector<std::uint8_t>> other_;
  std::unique_ptr<orvex::rtc::DtlsTransport> dtls_;
  // Both stay null until handshake reaches Connected; rtp, unprotect and protectRtcp dereference
  // them without a test.
  std::unique_ptr<orvex::rtc::SrtpSession> outbound_, inbound_;
};

}  // namespace webrtc_test
