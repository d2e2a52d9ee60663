#pragma once

// The receiver on one local port. The receive port registry owns one per port
// and protocol, sets dscp, starts it and registers the port's streams by key.
// RegisterStream, UnregisterStream, Join/LeaveMulticast and GetLiveStatus are
// called from other threads while packets flow.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "InboundTransport/IReceiveStream.h"
#include "InboundTransport/StreamKey.h"
#include "common/ConnectionLiveStatus.h"
#include "common/TransportProtocol.h"

class IInboundTransport {
 public:
  virtual ~IInboundTransport() = default;

  // Opens the port and starts the receive thread(s); true when listening (also
  // when it already was).
  virtual bool StartListening(int port, const std::string& interface_address, int multicast_ttl) = 0;
  // Stops threads, closes sockets, forgets streams and memberships.
  virtual void StopListening() = 0;
  // Tells the receive threads to end without waiting for them, so that many
  // transports stopped together end at once; StopListening then finishes the
  // stop. A transport whose stop does not wait has nothing to do here.
  virtual void RequestStopListening() {}
  // Packets of the key go to the stream from now on; replaces an earlier stream.
  virtual void RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) = 0;
  virtual void UnregisterStream(StreamKey key) = 0;
  virtual bool JoinMulticast(const std::string& group, const std::string& interface) = 0;
  virtual bool LeaveMulticast(const std::string& group, const std::string& interface) = 0;
  virtual bool IsReady() const = 0;
  virtual std::string GetLastError() const = 0;
  virtual std::string GetDescription() const = 0;
  virtual std::int32_t GetTransportProtocol() const = 0;
  virtual std::size_t GetRegisteredStreamCount() const = 0;
  // Default: ready or not running, the last error and the number of streams.
  virtual orvex::ConnectionLiveStatus GetLiveStatus(const StreamKey& key) const;

  // DSCP value (0..63) the transport marks its sockets with; set before StartListening.
  std::uint8_t dscp = 46;
};

using IInboundTransportPtr = std::shared_ptr<IInboundTransport>;
