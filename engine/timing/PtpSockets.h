#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex {

enum class PtpSocketKind { kGeneral, kEvent };

// What the PTP slave's sockets are opened with.
struct PtpSocketConfig {
  bool ipv6 = false;
  std::string interface;          // interface address text; empty: any
  std::uint32_t interface_index = 0;  // IPv6 multicast interface (0: none)
  int multicast_hops = 8;
  std::string group;              // "224.0.1.129" or "ff0e::181"
  std::uint16_t event_port = 319;
  std::uint16_t general_port = 320;
};

// The PTP slave's two UDP sockets (general on 320, event on 319) and their
// multicast membership. The socket threads receive concurrently with open,
// close and join from the maintenance thread; implementations guard their
// descriptors so that a receive never uses a closed one.
class PtpSockets {
 public:
  virtual ~PtpSockets() = default;

  // Opens one socket (true when it is open afterwards); failures are logged
  // only with log_failures.
  virtual bool Open(PtpSocketKind kind, bool log_failures) = 0;
  virtual bool IsOpen(PtpSocketKind kind) const = 0;
  // Joins the socket to the group; logs failures.
  virtual bool Join(PtpSocketKind kind) = 0;
  // Leaves the group, ignoring errors.
  virtual void Leave(PtpSocketKind kind) = 0;
  // Receives one datagram of at most capacity bytes (waiting at most 100 ms):
  // its length, or -1 with error set (EAGAIN on timeout, EBADF when closed).
  virtual long Receive(PtpSocketKind kind, std::uint8_t* buffer, std::size_t capacity,
                       int& error) = 0;
  // Sends on the event socket to the group's event port.
  virtual bool SendEvent(const std::uint8_t* data, std::size_t length, int& error) = 0;
  // Wakes a blocked receive (shutdown of both directions).
  virtual void Shutdown(PtpSocketKind kind) = 0;
  virtual void Close(PtpSocketKind kind) = 0;
};

}  // namespace orvex
