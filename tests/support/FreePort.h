#pragma once

// The suite's one port allocator. Every port a test, a test server or a peer
// binds at a number comes from here (C++) or from free_ports.py (Python), which
// share the lease scheme: a port is leased by an exclusive flock on the file
// named after it in kLeaseFolder, held until the leasing process ends, so no
// other test of this suite (or of a second suite beside it) gets it while the
// test runs; a killed test's locks drop with its files. A leased port was
// free, when leased, for TCP and UDP on every IPv4 and IPv6 address, so it
// serves a server that binds it for both (the panel's HTTPS and WebRTC port).
// The ports lie above the engine's own default ranges (SIP media takes RTP
// ports 10000-30000 and the RTCP port beside each, the intermesh receive range
// is 7800-7810) and below the kernel's ephemeral range (a port the kernel hands
// out as a connection's source port would be taken again behind the lease).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace orvex::testing {

namespace free_port_detail {

// The folder of the lease files, shared by every test process of the host.
inline constexpr const char* kLeaseFolder = "/tmp/orvex-test-ports";
// The first port above the engine's SIP media range (RTP 10000-30000, RTCP at
// RTP + 1).
inline constexpr int kFirstLeasedPort = 30002;
// Where the ports above the media range run out (a host whose ephemeral range
// starts low), leases continue below the intermesh receive range, clear of
// the well-known ports under 4000.
inline constexpr int kSpareFirst = 4000;
inline constexpr int kSpareEnd = 7800;

// The lowest port of the kernel's ephemeral range (the source ports of
// outgoing connections and of unbound datagram sockets).
inline int EphemeralLow() {
  int low = 32768, high = 60999;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

// Whether a socket of the kind can be bound at the port (0: any) on every
// address, and the port it got (0: it could not). Every address, not loopback
// alone: an engine binds its receive ports on every address, and a port some
// program holds on another address of the host is taken for it too. An IPv6
// socket is bound for IPv6 alone, so a program holding the port for IPv4 only
// does not hide one holding it for IPv6.
inline int BindOnEveryAddress(int type, int family, int port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    const int only = 1;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_any;
    address->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in6);
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_ANY);
    address->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof(sockaddr_in);
  }
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    bound = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ::close(fd);
  return bound;
}

// Whether the port can be bound now for TCP and UDP on every IPv4 and IPv6
// address (IPv6 only where the host has it).
inline bool FreeForEveryProtocol(int port) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    if (BindOnEveryAddress(type, AF_INET, port) != port) return false;
    const int probe = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (probe < 0) continue;  // no IPv6 here
    ::close(probe);
    if (BindOnEveryAddress(type, AF_INET6, port) != port) return false;
  }
  return true;
}

// The lease file of a port, locked: its descriptor, or -1 where another
// process (or another lease of this one) holds it.
inline int LockLeaseFile(int port) {
  static const bool folder_made = [] {
    if (::mkdir(kLeaseFolder, 01777) == 0) (void)::chmod(kLeaseFolder, 01777);
    return true;
  }();
  (void)folder_made;
  const std::string path = std::string(kLeaseFolder) + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  (void)::fchmod(fd, 0666);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The leases of this process, kept for its lifetime.
class PortLeases {
 public:
  static PortLeases& Instance() {
    static PortLeases leases;
    return leases;
  }

  // Leases `count` consecutive ports, each free for every protocol on every
  // address, and the port after them, held but not handed out: peers bind
  // the port after theirs unasked (RTCP beside RTP, SIP over TLS beside SIP).
  // The first of them, or 0 where none are left.
  int Lease(int count) {
    std::lock_guard hold(mutex_);
    const std::vector<int> ports = Candidates();
    if (ports.empty() || count < 1) return 0;
    const int held = count + 1;
    for (std::size_t tried = 0; tried < ports.size(); ++tried) {
      const int base = ports[next_++ % ports.size()];
      std::vector<int> locked;
      for (int port = base; port < base + held; ++port) {
        const int fd = Usable(port) ? LockLeaseFile(port) : -1;
        if (fd < 0 || !FreeForEveryProtocol(port)) {
          if (fd >= 0) ::close(fd);
          break;
        }
        locked.push_back(fd);
      }
      if (static_cast<int>(locked.size()) == held) {
        held_.insert(held_.end(), locked.begin(), locked.end());
        next_ += static_cast<unsigned>(held - 1);
        return base;
      }
      for (const int fd : locked) ::close(fd);
    }
    return 0;
  }

 private:
  PortLeases() : next_(static_cast<unsigned>(::getpid()) * 7919u) {}

  // Whether a port lies in one of the leased ranges.
  bool Usable(int port) {
    const int high = EphemeralLow();
    return (port >= kFirstLeasedPort && port < high) || (port >= kSpareFirst && port < kSpareEnd && port < high);
  }

  // The ports a lease may start at, the ranges above the media range first.
  std::vector<int> Candidates() {
    if (!candidates_.empty()) return candidates_;
    const int high = EphemeralLow();
    for (int port = kFirstLeasedPort; port < high; ++port) candidates_.push_back(port);
    const std::size_t primary = candidates_.size();
    for (int port = kSpareFirst; port < kSpareEnd && port < high; ++port) candidates_.push_back(port);
    // Each process starts at a place of its own in the first range, and only
    // then walks into the spare one.
    if (primary > 0) next_ %= static_cast<unsigned>(primary);
    return candidates_;
  }

  std::mutex mutex_;
  std::vector<int> candidates_;
  std::vector<int> held_;  // lease descriptors, never closed: the process's end drops them
  unsigned next_;
};

}  // namespace free_port_detail

// A port leased to this test for its lifetime, free for TCP and UDP on every
// IPv4 and IPv6 address when leased: no other test of the suite gets it, nor
// the port after it (held for what a peer binds there unasked). The
// kind and family of the caller's socket are taken for the call's readability;
// every port serves every protocol.
inline int FreePort(int type = SOCK_STREAM, int family = AF_INET) {
  (void)type;
  (void)family;
  if (const int port = free_port_detail::PortLeases::Instance().Lease(1); port != 0) return port;
  std::fprintf(stderr, "FreePort: no port left to lease in %s; a kernel-chosen one is not held\n",
               free_port_detail::kLeaseFolder);
  return free_port_detail::BindOnEveryAddress(SOCK_DGRAM, AF_INET, 0);
}

// `count` consecutive ports leased as FreePort leases one (a scheduler's
// port range, an RTP and RTCP pair); the first, or 0 where no such block is
// left.
inline int FreePortBlock(int count) { return free_port_detail::PortLeases::Instance().Lease(count); }

}  // namespace orvex::testing
