/*
 * Keeps a count of SRT induction handshakes for each watched local port, with the sender of the
 * latest. Control code goes through Watch, Unwatch and Read, which meet the receive path in one
 * mutex-guarded map. Datagrams enter through orvex_srt_recvmsg, which shows them to Inspect and
 * returns the read's result unchanged. Inspect sorts out what does not match before it takes the
 * lock. Handshakes count only while their port is watched, and each Watch needs its own Unwatch.
 */
#include "net/srt_tap/SrtInductionTap.h"

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace orvex::srt_transport {
namespace {

// An SRT control packet header (16 bytes) and the handshake's fields up to
// its request type (24 bytes), network byte order.
constexpr std::size_t kInductionBytes = 40;
// 16 header bytes plus the five 4-byte handshake fields before it: 16 + 20 = 36, so the field ends
// at byte 40.
constexpr std::size_t kRequestTypeAt = 36;
constexpr std::uint32_t kInductionRequest = 1;

struct Port {
  int watchers = 0;
  SrtInductionTap::Sample sample;
};

struct Ports {
  std::mutex mutex;
  std::map<std::uint16_t, Port> ports;
  // The number of ports in the map, not of watchers. Changed under the mutex, read without it by
  // Inspect.
  std::atomic<int> watched{0};
};

// Never destroyed: the library's receive threads may read until the process ends.
Ports& Watched() {
  static auto* ports = new Ports();
  return *ports;
}

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The datagram's first bytes, gathered from its buffers; false when shorter.
bool Head(const msghdr& message, std::size_t length, std::uint8_t (&head)[kInductionBytes]) {
  // The iov_len values are capacities, so only length tells that 40 bytes really arrived.
  if (length < kInductionBytes || message.msg_iov == nullptr) return false;
  std::size_t have = 0;
  for (std::size_t i = 0; i < message.msg_iovlen && have < kInductionBytes; ++i) {
    // With buffers of 16 and 1456 bytes this takes 16, then 24.
    const std::size_t take = std::min(message.msg_iov[i].iov_len, kInductionBytes - have);
    std::memcpy(head + have, message.msg_iov[i].iov_base, take);
    have += take;
  }
  return have == kInductionBytes;
}

// A handshake (control type 0) to no socket yet (a connection request) that
// asks for induction.
bool IsInduction(const std::uint8_t (&head)[kInductionBytes]) {
  return head[0] == 0x80 && head[1] == 0x00 && Be32(head + 12) == 0 && Be32(head + kRequestTypeAt) == kInductionRequest;
}

}  // namespace

void SrtInductionTap::Watch(std::uint16_t port) {
  Ports& watched = Watched();
  std::lock_guard<std::mutex> lock(watched.mutex);
  Port& entry = watched.ports[port];
  // Only the first watcher starts from zero; a nested Watch keeps the running count.
  if (entry.watchers++ == 0) {
    entry.sample = {};
    watched.watched.fetch_add(1);
  }
}

void SrtInductionTap::Unwatch(std::uint16_t port) {
  Ports& watched = Watched();
  std::lock_guard<std::mutex> lock(watched.mutex);
  const auto found = watched.ports.find(port);
  // An unwatched port is ignored. With two watchers the first call leaves 1 and returns, the
  // second reaches 0 and erases the entry with its count.
  if (found == watched.ports.end() || --found->second.watchers > 0) return;
  watched.ports.erase(found);
  watched.watched.fetch_sub(1);
}

SrtInductionTap::Sample SrtInductionTap::Read(std::uint16_t port) {
  Ports& watched = Watched();
  std::lock_guard<std::mutex> lock(watched.mutex);
  const auto found = watched.ports.find(port);
  return found == watched.ports.end() ? Sample{} : found->second.sample;
}

void SrtInductionTap::Inspect(int fd, const msghdr& message, std::size_t length) {
  Ports& watched = Watched();
  // Relaxed is enough for a hint: the lookup under the mutex decides whether the port is watched.
  if (watched.watched.load(std::memory_order_relaxed) == 0) return;
  std::uint8_t head[kInductionBytes];
  if (!Head(message, length, head) || !IsInduction(head)) return;
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return;
  std::uint16_t port = 0;
  if (local.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  else if (local.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  else return;
  std::lock_guard<std::mutex> lock(watched.mutex);
  const auto found = watched.ports.find(port);
  if (found == watched.ports.end()) return;
  Sample& sample = found->second.sample;
  ++sample.inductions;
  // Cleared first, so that a shorter address keeps no bytes of the previous sender and a datagram
  // without one reads as AF_UNSPEC.
  sample.last_peer = {};
  if (message.msg_name != nullptr && message.msg_namelen > 0)
    std::memcpy(&sample.last_peer, message.msg_name, std::min<std::size_t>(message.msg_namelen, sizeof sample.last_peer));
}

}  // namespace orvex::srt_transport

// The SRT library's datagram reads (its recvmsg, renamed in the engine's copy).
extern "C" ssize_t orvex_srt_recvmsg(int fd, msghdr* message, int flags) {
  const ssize_t got = ::recvmsg(fd, message, flags);
  if (got > 0 && message != nullptr) {
    // getsockname in Inspect may set errno; the library must see it as recvmsg left it.
    const int saved = errno;
    orvex::srt_transport::SrtInductionTap::Inspect(fd, *message, static_cast<std::size_t>(got));
    errno = saved;
  }
  return got;
}
