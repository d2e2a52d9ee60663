#pragma once

// One media section of a peer connection as the engine sees it: the
// browser's offered section, the answer section the engine's code may edit
// inside the onTrack callback (codecs kept, direction), the RTP packets the
// browser sends (after SRTP, on the packet thread) and the frames the engine
// sends (packetised, protected and sent on the caller's thread). Sending
// allocates nothing: the packet is built on the stack and kept in a
// fixed ring for answering NACKs.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "webrtc/Description.h"
#include "webrtc/MediaHandler.h"

namespace orvex::rtc {

class PeerTransport;

struct TrackStatistics {
  std::uint64_t packetsSent = 0;
  std::uint64_t packetsReceived = 0;
  std::uint64_t nacksAnswered = 0;
  std::uint64_t pictureLossRequests = 0;
  std::uint64_t receiverReports = 0;  // report blocks about what this track sent
};

class Track {
 public:
  // The longest RTP packet a track sends, its header included; a longer one is refused.
  static constexpr std::size_t kMaxPacket = 1200;

  using MessageHandler = std::function<void(std::span<const std::uint8_t> rtpPacket)>;
  using Handler = std::function<void()>;

  Track(std::string mid, MediaSection offered, std::uint32_t ssrc);

  const std::string& mid() const { return mid_; }
  const MediaSection& offered() const { return offered_; }
  // The section the answer carries; edits made inside onTrack reach the answer.
  MediaSection description() const;
  void setDescription(MediaSection section);

  void onOpen(Handler handler);
  void onClosed(Handler handler);
  // Each RTP packet the browser sent on this section, decrypted.
  void onMessage(MessageHandler handler);
  bool isOpen() const { return open_.load(std::memory_order_acquire); }
  // The packet rewriter of this track (none: packets pass as they are).
  void setMediaHandler(std::shared_ptr<MediaHandler> handler);
  std::shared_ptr<MediaHandler> mediaHandler() const;

  // One frame of payload, with the RTP timestamp of its first sample; the
  // payload type is the answer's first codec. False when not open or the
  // frame does not fit one packet.
  bool send(std::span<const std::uint8_t> payload, std::uint32_t timestamp, bool marker = false);
  // One complete RTP packet made by the caller's packetizer (its own SSRC,
  // sequence numbers and marker), rewritten by the media handler, kept for
  // NACK answers and sent. False when not open or larger than a packet.
  bool sendPacket(std::span<const std::uint8_t> rtpPacket);
  // Asks the browser for a keyframe of what it sends on this section (an
  // RTCP PLI); false when not open or its source is not known yet.
  bool requestKeyframe();
  // Each picture loss indication the browser sends about this track's source.
  void onPictureLoss(Handler handler);

  // The source the engine sends with; set before the answer is made.
  std::uint32_t ssrc() const { return ssrc_.load(std::memory_order_relaxed); }
  void setSsrc(std::uint32_t ssrc) { ssrc_.store(ssrc, std::memory_order_relaxed); }
  // The browser's source on this section: offered, else the last one seen; 0 when none.
  std::uint32_t remoteSsrc() const;
  TrackStatistics statistics() const;

 private:
  friend class PeerTransport;
  static constexpr std::size_t kHistory = 256;
  struct Sent {
    std::uint16_t sequence = 0;
    std::uint16_t length = 0;  // 0 = empty slot
    std::array<std::uint8_t, kMaxPacket> bytes{};
  };

  void deliver(std::span<const std::uint8_t> packet);
  void opened();
  void closed();
  void pictureLost();
  // Under the transport's send lock: the packet with this sequence number, plain.
  std::span<const std::uint8_t> resendable(std::uint16_t sequence) const;

  const std::string mid_;
  const MediaSection offered_;
  std::atomic<std::uint32_t> ssrc_;
  std::atomic<std::uint32_t> seenSsrc_{0};
  mutable std::mutex descriptionMutex_;
  MediaSection answer_;
  std::atomic<int> payloadType_{-1};

  mutable std::mutex handlersMutex_;
  std::shared_ptr<MessageHandler> message_;
  std::shared_ptr<MediaHandler> mediaHandler_;
  std::shared_ptr<Handler> openHandler_, closedHandler_, pictureLossHandler_;
  std::atomic<bool> open_{false};
  std::weak_ptr<PeerTransport> transport_;

  // Guarded by the transport's send lock.
  std::uint16_t sequence_ = 0;
  std::uint64_t octetsSent_ = 0;
  std::uint32_t lastTimestamp_ = 0;
  std::unique_ptr<std::array<Sent, kHistory>> history_;

  std::atomic<std::uint64_t> packetsSent_{0}, packetsReceived_{0}, nacksAnswered_{0}, pictureLoss_{0}, reports_{0};
};

}  // namespace orvex::rtc
