#pragma once

// DSCP marking of media sockets: TOS byte = DSCP x 4 (ECN bits zero). A marking
// is per socket, lasts until the socket closes and is never undone.

#include <string>

struct sockaddr;

namespace orvex {

// Remembers whether one socket was marked. Does not own the socket: releasing or
// destroying the handle leaves the socket's marking as it is.
class DscpMarking {
 public:
  DscpMarking() = default;
  DscpMarking(const DscpMarking&) = delete;
  DscpMarking& operator=(const DscpMarking&) = delete;
  DscpMarking(DscpMarking&& other) noexcept;
  DscpMarking& operator=(DscpMarking&& other) noexcept;
  ~DscpMarking() = default;

  // Marks the socket with the low six bits of dscp; true (and marked) on success.
  // destination is accepted for connected sockets and not used: the marking is per socket.
  bool Apply(int socket, unsigned char dscp, const sockaddr* destination, std::string& error);
  void Release() { marked_ = false; }
  bool marked() const { return marked_; }

 private:
  bool marked_ = false;
};

// Marks the socket's packets with the DSCP value (low six bits). IPv6 sockets get
// IPV6_TCLASS and, for IPv4 traffic of a dual-stack socket, IP_TOS as well.
bool SetSocketTos(int socket, unsigned char dscp, std::string& error);

// Marking for a connected or destination-bound socket; a failure is logged with
// the owner's class name and the socket sends unmarked.
void MarkSocket(DscpMarking& marking, int socket, unsigned char dscp, const sockaddr* destination,
                const char* owner);

// Marking for a receiving or unconnected socket; a failure is logged and ignored.
void MarkUnconnectedSocket(int socket, unsigned char dscp, const char* owner);

}  // namespace orvex
