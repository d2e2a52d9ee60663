#pragma once

// The wire side of one peer connection on the shared port: ICE-lite (the
// browser's checks answered, authenticated with the local password; the
// address learnt only from an authenticated check; consent after RFC 7675),
// DTLS-SRTP, SRTP both ways, and RTCP (reports every second, NACKs answered
// from the tracks' rings, PLI counted). The port's packet thread calls
// receive() and tick(); tracks send on their callers' threads under the send
// lock, which covers the outbound SRTP context and the chosen address and is
// released before the datagram goes out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "webrtc/DtlsTransport.h"

namespace orvex::rtc {

class DtlsIdentity;
class MediaPort;
class SrtpSession;
class Track;

class PeerTransport : public std::enable_shared_from_this<PeerTransport> {
 public:
  enum class State { New, Connecting, Connected, Disconnected, Failed, Closed };
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using StateHandler = std::function<void(State)>;

  struct Setup {
    std::string localUfrag, localPwd;
    std::string remoteUfrag;
    std::string remoteFingerprintAlgorithm, remoteFingerprint;
    DtlsTransport::Role role = DtlsTransport::Role::Server;
    std::shared_ptr<const DtlsIdentity> identity;
  };

  // Without a check for this long the peer is reported disconnected; after
  // kConsentTimeout consent has lapsed and the transport fails (RFC 7675).
  static constexpr std::chrono::seconds kDisconnectAfter{10};
  static constexpr std::chrono::seconds kConsentTimeout{30};
  // A transport that has not connected (checks and the DTLS handshake) this
  // long after it was made fails, as a browser gives up on its own checks.
  static constexpr std::chrono::seconds kConnectTimeout{30};
  static constexpr std::chrono::seconds kReportInterval{1};

  PeerTransport(Setup setup, std::shared_ptr<MediaPort> port, Clock clock, StateHandler onState);
  ~PeerTransport();

  const std::string& localUfrag() const { return setup_.localUfrag; }
  void setTracks(std::vector<std::shared_ptr<Track>> tracks);

  // Packet thread: one datagram from this address. STUN requests reach it
  // through the port only when their USERNAME names this transport.
  void receiveStun(std::span<const std::uint8_t> datagram, const sockaddr_storage& from, const in_addr& local);
  void receive(std::span<std::uint8_t> datagram, const sockaddr_storage& from);
  // Packet thread: timers (DTLS retransmission, consent, reports).
  void tick(std::chrono::steady_clock::time_point now);

  // Any thread: one RTP packet of a track, protected and sent.
  bool sendRtp(Track& track, std::span<const std::uint8_t> payload, std::uint32_t timestamp, bool marker,
               int payloadType);
  // Any thread: one complete RTP packet of a track, kept for NACKs, protected and sent.
  bool sendPacket(Track& track, std::span<const std::uint8_t> rtpPacket);
  // Any thread: a PLI from the track's source about the browser's source media.
  bool sendPictureLoss(Track& track, std::uint32_t media);
  void close();

  State state() const { return state_.load(std::memory_order_acquire); }
  std::uint64_t refusedPackets() const { return refused_.load(std::memory_order_relaxed); }
  std::string failure() const;
  // The browser's address the checks chose ("address:port"); empty before.
  std::string chosenRemote() const;

 private:
  void setState(State state);
  void startDtls(const sockaddr_storage& to);
  void sendTo(std::span<const std::uint8_t> datagram, const sockaddr_storage& to, const in_addr& from);
  void receiveRtcp(std::span<std::uint8_t> packet);
  void receiveRtp(std::span<std::uint8_t> packet);
  void sendReports(std::chrono::steady_clock::time_point now);
  // One RTP packet of a track: fill writes it (under the send lock, its
  // length returned); it is rewritten, kept for NACKs, protected and sent.
  template <typename Fill>
  bool sendFilled(Track& track, Fill fill);
  bool sameAsChosen(const sockaddr_storage& from) const;

  const Setup setup_;
  const std::shared_ptr<MediaPort> port_;
  const Clock clock_;
  StateHandler onState_;
  std::atomic<State> state_{State::New};
  std::atomic<bool> connectedOnce_{false};
  std::atomic<std::uint64_t> refused_{0};

  // Packet thread only.
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SrtpSession> inbound_;
  std::chrono::steady_clock::time_point lastCheck_{};
  std::chrono::steady_clock::time_point madeAt_{};
  std::chrono::steady_clock::time_point nextReport_{};
  bool everChecked_ = false;
  struct Received {
    std::uint32_t ssrc = 0;
    bool seen = false;
    std::uint32_t cycles = 0;
    std::uint16_t baseSequence = 0, maxSequence = 0;
    std::uint64_t packets = 0;
    std::uint64_t expectedPrior = 0, receivedPrior = 0;
    std::uint32_t lastSenderReport = 0;
    std::chrono::steady_clock::time_point senderReportAt{};
  };
  std::array<Received, 4> received_{};

  // Guarded by sendMutex_.
  mutable std::mutex sendMutex_;
  std::unique_ptr<SrtpSession> outbound_;
  sockaddr_storage chosen_{};
  in_addr chosenLocal_{};  // the local end of the chosen pair
  bool haveChosen_ = false;
  std::string failure_;

  std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<Track>>>> tracks_;
};

}  // namespace orvex::rtc
