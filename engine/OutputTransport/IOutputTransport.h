#pragma once

// The packet sender under an outgoing stream. SendAudio and SendPtpMaster come
// from one sending thread at a time; the const queries may come from service
// threads at the same time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/ConnectionLiveStatus.h"

struct RemoteAddressConfig;
namespace orvex {
struct SourceClockIdentity;
}

class IOutputTransport {
 public:
  virtual ~IOutputTransport() = default;

  // Sends one complete packet to every destination; true on success as the
  // transport defines it. The packet forwarder passes timestamp and sequence 0.
  virtual bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                         std::uint16_t sequence) = 0;
  // Sends the 42-byte source clock identity message to destinations that want it.
  virtual bool SendPtpMaster(const orvex::SourceClockIdentity& /*identity*/) { return false; }
  virtual bool SendsSourceClockIdentity() const { return false; }
  // For a wrapper that sends the clock identity in a form of its own (sealed):
  // from now on a connection made anew takes no packet until SendGreeting has
  // given it that form, as its receiver needs the identity before the audio.
  // Senders without connections ignore it.
  virtual void GreetFromAbove() {}
  // Whether a connection made anew waits for SendGreeting; without a lock.
  virtual bool GreetingDue() const { return false; }
  // Sends one packet, as SendAudio would, to the connections waiting for it
  // alone; true when one took it.
  virtual bool SendGreeting(const std::uint8_t* /*data*/, std::size_t /*size*/) { return false; }
  virtual bool IsReady() const = 0;
  // True only for the WebRTC hand-off, which packetizes the payload itself.
  virtual bool HandlesRtpPacketization() const { return false; }
  virtual std::uint32_t GetDesiredJitterMs() const { return 0; }
  virtual std::string GetLastError() const = 0;
  virtual std::string GetDescription() const = 0;
  // Packets dropped because a socket was full, since creation.
  virtual std::uint64_t GetDroppedPackets() const { return 0; }
  // True when the transport recovers by itself and must not be rebuilt.
  virtual bool ReconnectsAutomatically() const { return false; }
  // Why the sender did not start (the host refused it a thread): it sends
  // nothing, holds no listening port and is to be made again by its owner.
  // Empty once started; set only while it is made.
  virtual std::string StartRefusal() const { return {}; }
  // The TTL (hop limit) its multicast packets leave with; none where it
  // sends no UDP multicast socket's packets.
  virtual std::optional<std::uint8_t> MulticastTtl() const { return std::nullopt; }
  // The local UDP port its packets to the first destination leave from;
  // none where it sends no UDP socket's packets, or before the port is
  // bound (a multicast socket is bound by its first packet).
  virtual std::optional<std::uint16_t> SourcePort() const { return std::nullopt; }
  // Default: ready or not running, the last error and the dropped packets.
  virtual orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const;
};

using IOutputTransportPtr = std::shared_ptr<IOutputTransport>;
