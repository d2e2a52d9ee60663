/*
 * Holds one media section's state between the application and the peer transport. Incoming packets
 * pass through deliver, optionally through a media handler that rewrites them, to the message
 * handler; outgoing calls check that the track is open and hand over to the transport. Handlers
 * and the description have separate mutexes, while counters, the open flag and the payload type
 * are atomics. Handlers are called with no lock held, so they may call back into the track.
 */
#include "webrtc/Track.h"

#include <cstring>

#include "webrtc/PeerTransport.h"

namespace orvex::rtc {

// Until setDescription is called, the answer is the offered section unchanged, and its first codec
// supplies the payload type.
Track::Track(std::string mid, MediaSection offered, std::uint32_t ssrc)
    : mid_(std::move(mid)), offered_(std::move(offered)), ssrc_(ssrc), answer_(offered_),
      history_(std::make_unique<std::array<Sent, kHistory>>()) {
  if (!answer_.codecs.empty()) payloadType_.store(answer_.codecs.front().payloadType);
}

MediaSection Track::description() const {
  std::lock_guard hold(descriptionMutex_);
  return answer_;
}

void Track::setDescription(MediaSection section) {
  std::lock_guard hold(descriptionMutex_);
  answer_ = std::move(section);
  // Kept as an atomic beside the section so that send() needs no description lock; -1 stands for
  // no codec.
  payloadType_.store(answer_.codecs.empty() ? -1 : answer_.codecs.front().payloadType);
}

void Track::onOpen(Handler handler) {
  std::lock_guard hold(handlersMutex_);
  // The shared pointer lets a caller copy the handler under the lock and run it afterwards, even
  // if it is replaced meanwhile. An empty function is stored as null, which the callers test.
  openHandler_ = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
}

void Track::onClosed(Handler handler) {
  std::lock_guard hold(handlersMutex_);
  closedHandler_ = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
}

void Track::onMessage(MessageHandler handler) {
  std::lock_guard hold(handlersMutex_);
  message_ = handler ? std::make_shared<MessageHandler>(std::move(handler)) : nullptr;
}

void Track::setMediaHandler(std::shared_ptr<MediaHandler> handler) {
  std::lock_guard hold(handlersMutex_);
  mediaHandler_ = std::move(handler);
}

std::shared_ptr<MediaHandler> Track::mediaHandler() const {
  std::lock_guard hold(handlersMutex_);
  return mediaHandler_;
}

void Track::onPictureLoss(Handler handler) {
  std::lock_guard hold(handlersMutex_);
  pictureLossHandler_ = handler ? std::make_shared<Handler>(std::move(handler)) : nullptr;
}

// An SSRC announced in the offer takes precedence over the one last seen in a packet.
std::uint32_t Track::remoteSsrc() const {
  if (!offered_.ssrcs.empty()) return offered_.ssrcs.front();
  return seenSsrc_.load(std::memory_order_relaxed);
}

void Track::deliver(std::span<const std::uint8_t> packet) {
  packetsReceived_.fetch_add(1, std::memory_order_relaxed);
  // The SSRC is bytes 8 to 11 of the 12-byte fixed RTP header; a shorter packet is counted but
  // leaves the SSRC as it was.
  if (packet.size() >= 12)
    seenSsrc_.store(static_cast<std::uint32_t>(packet[8]) << 24 | static_cast<std::uint32_t>(packet[9]) << 16 |
                        static_cast<std::uint32_t>(packet[10]) << 8 | packet[11],
                    std::memory_order_relaxed);
  std::shared_ptr<MessageHandler> handler;
  std::shared_ptr<MediaHandler> rewriter;
  {
    std::lock_guard hold(handlersMutex_);
    handler = message_;
    rewriter = mediaHandler_;
  }
  if (!handler) return;
  if (!rewriter) {
    (*handler)(packet);
    return;
  }
  // The rewriter needs writable memory and the packet is read-only, so it works on a stack copy. A
  // packet too large for that copy is dropped, as is one for which incoming returns false.
  std::array<std::uint8_t, kMaxIncomingPacket> buffer;
  if (packet.size() > buffer.size()) return;
  std::memcpy(buffer.data(), packet.data(), packet.size());
  std::size_t length = packet.size();
  if (rewriter->incoming(buffer.data(), length, buffer.size())) (*handler)(std::span(buffer.data(), length));
}

void Track::opened() {
  // The exchange lets only the call that changes the flag run the handler, so repeated or
  // concurrent calls notify once per opening.
  if (open_.exchange(true)) return;
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard hold(handlersMutex_);
    handler = openHandler_;
  }
  if (handler) (*handler)();
}

void Track::closed() {
  // A track that was not open gets no closed notification.
  if (!open_.exchange(false)) return;
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard hold(handlersMutex_);
    handler = closedHandler_;
  }
  if (handler) (*handler)();
}

void Track::pictureLost() {
  pictureLoss_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard hold(handlersMutex_);
    handler = pictureLossHandler_;
  }
  if (handler) (*handler)();
}

bool Track::sendPacket(std::span<const std::uint8_t> rtpPacket) {
  if (!isOpen()) return false;
  // The track does not keep its transport alive; the locked pointer does so for the length of this
  // call.
  const auto transport = transport_.lock();
  if (!transport) return false;
  return transport->sendPacket(*this, rtpPacket);
}

bool Track::requestKeyframe() {
  if (!isOpen()) return false;
  const std::uint32_t media = remoteSsrc();
  const auto transport = transport_.lock();
  // Zero means no source is known yet, so there is nothing to address the request to.
  if (!transport || media == 0) return false;
  return transport->sendPictureLoss(*this, media);
}

bool Track::send(std::span<const std::uint8_t> payload, std::uint32_t timestamp, bool marker) {
  if (!isOpen()) return false;
  const auto transport = transport_.lock();
  if (!transport) return false;
  return transport->sendRtp(*this, payload, timestamp, marker, payloadType_.load(std::memory_order_relaxed));
}

std::span<const std::uint8_t> Track::resendable(std::uint16_t sequence) const {
  if (!history_) return {};
  const Sent& slot = (*history_)[sequence % kHistory];
  // Sequence numbers kHistory apart share a slot, so the stored number must be compared before the
  // packet is used. The returned span points into the slot and shows other bytes once the slot is
  // reused.
  if (slot.length == 0 || slot.sequence != sequence) return {};
  return std::span<const std::uint8_t>(slot.bytes.data(), slot.length);
}

TrackStatistics Track::statistics() const {
  // The counters are loaded one by one, so together they need not describe a single moment.
  return TrackStatistics{packetsSent_.load(), packetsReceived_.load(), nacksAnswered_.load(), pictureLoss_.load(),
                         reports_.load()};
}

}  // namespace orvex::rtc
