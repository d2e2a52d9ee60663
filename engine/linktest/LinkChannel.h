#pragma once

// The channels that carry link-test records: one UDP socket, one TCP
// connection with a 2-byte length before each record, or one SRT connection
// in message mode; and the opening of a step's channel (binding, listening,
// connecting with a time-out and a cancel flag, accepting the one expected
// connection) with the text that explains a failure. The concrete channels
// are private to their source files.
//
// Send may be called from several threads at once; Receive from one thread;
// Close from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/SrtLinkStats.h"

namespace orvex::linktest {

struct SocketAddress {
  std::string address;
  int port = 0;
  // "192.0.2.7:9000".
  std::string ToString() const { return address + ":" + std::to_string(port); }
};

struct UdpOpen {
  std::string bind_address;  // empty: any address
  int port = 0;
  SocketAddress peer;
};

struct StreamOpen {
  std::string bind_address;
  int port = 0;
  SocketAddress peer;
  int timeout_ms = 10000;
};

enum class OpenKind { Connected, Refused, TimedOut, HandshakeFailed, BindFailed, Cancelled, Error };

struct OpenResult {
  OpenKind kind = OpenKind::Error;
  std::string detail;
  double connect_ms = 0.0;
};

enum class ReceiveStatus { Ok = 0, Timeout = 1, Closed = 2, Error = 3 };

class LinkChannel {
 public:
  virtual ~LinkChannel() = default;
  // True when the record went out. to_observed_peer: UDP only.
  virtual bool Send(const std::uint8_t* data, std::size_t size, bool to_observed_peer) = 0;
  virtual ReceiveStatus Receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms, std::size_t& size,
                                SocketAddress& from) = 0;
  virtual std::size_t MaxRecord() const = 0;
  // One-way: later sends fail and receives end Closed.
  virtual void Close() = 0;
  virtual void SetObservedPeer(const std::string& /*address*/) {}
  virtual bool ReadSrtStats(orvex::SrtLinkStats& /*stats*/) { return false; }

  std::string local_address;
  std::string peer_address;
};

// A listening socket waiting for the one connection of a step.
class PendingListener {
 public:
  virtual ~PendingListener() = default;
  virtual std::unique_ptr<LinkChannel> Accept(int timeout_ms, const std::atomic<bool>& cancel,
                                              OpenResult& result) = 0;
};

std::unique_ptr<LinkChannel> OpenUdp(const UdpOpen& open, OpenResult& result);
std::unique_ptr<PendingListener> ListenTcp(const StreamOpen& open, OpenResult& result);
std::unique_ptr<LinkChannel> ConnectTcp(const StreamOpen& open, const std::atomic<bool>& cancel, OpenResult& result);
std::unique_ptr<PendingListener> ListenSrt(const StreamOpen& open, OpenResult& result);
std::unique_ptr<LinkChannel> ConnectSrt(const StreamOpen& open, const std::atomic<bool>& cancel, OpenResult& result);

// The largest SRT record for a negotiated payload size.
std::size_t SrtMaxRecord(int payload_size);

}  // namespace orvex::linktest
