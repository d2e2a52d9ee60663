#pragma once

// The process's sockets on the mDNS port (the engine's own responder, the
// NMOS node's DNS-SD, the NMOS controller's browser) are bound to port 5353
// together (SO_REUSEPORT), and the kernel gives every datagram sent to a
// group to each of them, but one sent to this host's own address (a direct
// unicast query, RFC 6762 5.5, as dig -p 5353 @host sends it) to one only,
// chosen by the sender's address and port: a query for the engine's service
// went to the NMOS socket about half the time, and was never answered. The
// reader that gets such a datagram passes it on; each other reader of that
// family finds it in its inbox when its receive next returns (within its
// receive time-out) and judges it as its own. An inbox holds at most
// kInboxDatagrams; more are dropped until it is emptied.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class MdnsUnicastShare {
 public:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    sockaddr_storage from{};
    socklen_t from_length = 0;
    unsigned arrived_on = 0;  // the interface index, 0 when unknown
  };
  static constexpr std::size_t kInboxDatagrams = 32;

  // A reader of that family (AF_INET or AF_INET6) for as long as it lives.
  explicit MdnsUnicastShare(int family);
  ~MdnsUnicastShare();
  MdnsUnicastShare(const MdnsUnicastShare&) = delete;
  MdnsUnicastShare& operator=(const MdnsUnicastShare&) = delete;

  // Hands a datagram this reader received, sent to the host's own address,
  // to every other reader of its family.
  void Pass(const std::uint8_t* data, std::size_t length, const sockaddr_storage& from, socklen_t from_length,
            unsigned arrived_on);
  // What the other readers passed to this one since the last call.
  std::vector<Datagram> Take();

  // Whether a datagram read by recvmsg was sent to a group address, from its
  // IP_PKTINFO or IPV6_PKTINFO control message (true without one, as then
  // every reader got it).
  static bool SentToGroup(msghdr& message);

 private:
  void Deliver(const Datagram& datagram);

  const int family_;
  std::mutex inbox_mutex_;
  std::deque<Datagram> inbox_;
};
