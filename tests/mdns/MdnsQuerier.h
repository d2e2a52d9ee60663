#pragma once

// An mDNS querier for the responder tests (RFC 6762): a legacy unicast one on
// a port of the system's choice, or a full one bound to 5353 and joined to
// 224.0.0.251; queries built by hand, answers read with DnsReader, each with
// the IP TTL it arrived with.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mdns/DnsReader.h"
#include "support/NetworkNamespace.h"

namespace orvex::testing::dns {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

inline Bytes Query(std::uint16_t id, const std::string& name, std::uint16_t type, std::uint16_t klass = 1) {
  Bytes q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t at = 0;
  while (at <= name.size()) {
    const std::size_t dot = std::min(name.find('.', at), name.size());
    q.push_back(static_cast<std::uint8_t>(dot - at));
    q.insert(q.end(), name.begin() + static_cast<long>(at), name.begin() + static_cast<long>(dot));
    at = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                     static_cast<std::uint8_t>(klass >> 8), static_cast<std::uint8_t>(klass)});
  return q;
}

// A querier socket in the calling thread's namespace; bound to 5353 and
// joined to the group when `full`, else on a port of the system's choice.
struct Querier {
  int fd = -1;
  explicit Querier(bool full, const char* interface_address = NetworkNamespacePair::kB) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    in_addr interface{};
    inet_pton(AF_INET, interface_address, &interface);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
    timeval timeout{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    if (full) {
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(5353);
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
      ip_mreq join{};
      inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
      join.imr_interface = interface;
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    }
  }
  ~Querier() { ::close(fd); }
  void Send(const Bytes& query) const { SendTo(query, "224.0.0.251"); }
  // To port 5353 of that IPv4 address: a direct unicast query when it is a host's.
  void SendTo(const Bytes& query, const char* address) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, address, &to.sin_addr);
    ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  struct Reply {
    Message message;
    std::uint16_t source_port = 0;
    int ip_ttl = -1;
  };
  // The first response (QR set) with this id, within the limit.
  std::optional<Reply> Await(std::uint16_t id, std::chrono::milliseconds limit = 2000ms) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    Bytes buffer(9000);
    while (std::chrono::steady_clock::now() < end) {
      sockaddr_in from{};
      iovec part{buffer.data(), buffer.size()};
      alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))];
      msghdr received{};
      received.msg_name = &from;
      received.msg_namelen = sizeof from;
      received.msg_iov = &part;
      received.msg_iovlen = 1;
      received.msg_control = control;
      received.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd, &received, 0);
      if (n < 12) continue;
      int ip_ttl = -1;
      for (cmsghdr* item = CMSG_FIRSTHDR(&received); item != nullptr; item = CMSG_NXTHDR(&received, item))
        if (item->cmsg_level == IPPROTO_IP && item->cmsg_type == IP_TTL) std::memcpy(&ip_ttl, CMSG_DATA(item), sizeof ip_ttl);
      Message m = ParseMessage(Bytes(buffer.begin(), buffer.begin() + n));
      if ((m.flags & 0x8000) == 0 || m.id != id) continue;
      return Reply{std::move(m), ntohs(from.sin_port), ip_ttl};
    }
    return std::nullopt;
  }
};
}  // namespace orvex::testing::dns
