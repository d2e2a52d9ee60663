/*
 * Opens a non-blocking UDP socket and serves it from one thread, started by the constructor and
 * joined by the destructor. The thread waits in poll, reads each datagram together with the local
 * address it was sent to, and hands it to dispatch, which finds the peer by ufrag for STUN and by
 * source address for the rest. Both tables hold weak pointers under one mutex, so the port by
 * itself keeps no peer alive. Lookups copy a strong pointer out and release the mutex before the
 * peer is called.
 */
#include "webrtc/MediaPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "logging/Log.h"
#include "webrtc/MediaHandler.h"
#include "webrtc/PacketKind.h"
#include "webrtc/PeerTransport.h"
#include "webrtc/StunMessage.h"

namespace orvex::rtc {

namespace {
constexpr std::size_t kDatagram = kMaxIncomingPacket;
constexpr int kTickMs = 50;
}  // namespace

// The fields start at zero and comparison covers all sixteen bytes, so an IPv4 address fills the
// first four and leaves twelve equal zeros. The family keeps it apart from an IPv6 address with
// the same bytes. Another family yields port 0 and a zero address.
AddressKey AddressKey::Of(const sockaddr_storage& address) {
  AddressKey key;
  key.family = address.ss_family;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    key.port = ntohs(v4.sin_port);
    std::memcpy(key.address.data(), &v4.sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    key.port = ntohs(v6.sin6_port);
    std::memcpy(key.address.data(), &v6.sin6_addr, 16);
  }
  return key;
}

MediaPort::MediaPort(std::uint16_t port, Clock clock) : clock_(std::move(clock)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0) throw std::runtime_error(std::string("WebRTC socket: ") + std::strerror(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    const std::string why = std::strerror(errno);
    ::close(socket_);
    throw std::runtime_error("WebRTC UDP port " + std::to_string(port) + ": " + why);
  }
  // With port 0 the system picks the port at bind, so the number is read back from the socket.
  socklen_t length = sizeof local;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
  port_ = ntohs(local.sin_port);
  // Each datagram's own destination address, so that answers leave from it.
  const int on = 1;
  ::setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  int buffer = 4 * 1024 * 1024;
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) {
    ::close(socket_);
    throw std::runtime_error(std::string("WebRTC wake pipe: ") + std::strerror(errno));
  }
  // Started last, because run uses the socket and the wake pipe at once.
  thread_ = std::thread([this] { run(); });
}

MediaPort::~MediaPort() {
  // The flag is set before the byte is written: otherwise the thread could drain the byte, still
  // read false and sleep through another poll. The join comes before the descriptors close, since
  // the thread polls and reads them.
  stop_.store(true);
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(socket_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void MediaPort::add(const std::shared_ptr<PeerTransport>& peer) {
  std::lock_guard hold(tableMutex_);
  byUfrag_[peer->localUfrag()] = peer;
}

// Walks both tables to the end, since a peer may have been learned under several addresses, and
// sweeps out entries of peers already destroyed on the way. erase returns the next iterator, so
// the loops have no step of their own.
void MediaPort::remove(const PeerTransport* peer) {
  std::lock_guard hold(tableMutex_);
  for (auto it = byUfrag_.begin(); it != byUfrag_.end();) {
    const auto locked = it->second.lock();
    it = (!locked || locked.get() == peer) ? byUfrag_.erase(it) : std::next(it);
  }
  for (auto it = byAddress_.begin(); it != byAddress_.end();) {
    const auto locked = it->second.lock();
    it = (!locked || locked.get() == peer) ? byAddress_.erase(it) : std::next(it);
  }
}

void MediaPort::learn(const sockaddr_storage& address, const std::shared_ptr<PeerTransport>& peer) {
  const AddressKey key = AddressKey::Of(address);
  std::lock_guard hold(tableMutex_);
  const auto found = byAddress_.find(key);
  // Repeated checks from a known address end here. A destroyed peer's entry locks to null, so it
  // is overwritten below, as is an address that moved to another peer.
  if (found != byAddress_.end() && found->second.lock() == peer) return;
  byAddress_[key] = peer;
}

void MediaPort::sendTo(std::span<const std::uint8_t> datagram, const sockaddr_storage& to, const in_addr& from) {
  iovec part{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_storage*>(&to);
  message.msg_namelen = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  if (from.s_addr != 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // ipi_spec_dst sets the source address; the interface index stays 0, which leaves the
    // interface to routing.
    info.ipi_spec_dst = from;
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
  }
  ::sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

MediaPort::Counters MediaPort::counters() const {
  return Counters{received_.load(), dropped_.load(), stunRefused_.load()};
}

std::size_t MediaPort::peerCount() const {
  std::lock_guard hold(tableMutex_);
  return byUfrag_.size();
}

std::size_t MediaPort::addressCount() const {
  std::lock_guard hold(tableMutex_);
  return byAddress_.size();
}

void MediaPort::dispatch(std::span<std::uint8_t> datagram, const sockaddr_storage& from, const in_addr& local) {
  received_.fetch_add(1, std::memory_order_relaxed);
  const PacketKind kind = ClassifyPacket(datagram);
  std::shared_ptr<PeerTransport> peer;
  if (kind == PacketKind::Stun) {
    const auto message = StunMessage::Parse(datagram);
    if (!message || message->type() != stun::kBindingRequest) {
      // Answers and indications need no reply from an ICE-lite endpoint.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const std::string_view username = message->username();
    // For "abcd:wxyz" this is "abcd"; with no ':' find gives npos and substr keeps the whole name.
    const std::string_view ufrag = username.substr(0, username.find(':'));
    {
      std::lock_guard hold(tableMutex_);
      const auto found = byUfrag_.find(ufrag);
      if (found != byUfrag_.end()) peer = found->second.lock();
    }
    if (!peer) {
      stunRefused_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // Called with the mutex released: a peer that accepts the check calls learn, which locks the
    // same non-recursive mutex.
    peer->receiveStun(datagram, from, local);
    return;
  }
  if (kind == PacketKind::Unknown) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  {
    const AddressKey key = AddressKey::Of(from);
    std::lock_guard hold(tableMutex_);
    const auto found = byAddress_.find(key);
    if (found != byAddress_.end()) peer = found->second.lock();
  }
  if (!peer) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  peer->receive(datagram, from);
}

void MediaPort::run() {
  alignas(16) std::uint8_t buffer[kDatagram];
  std::vector<std::shared_ptr<PeerTransport>> peers;
  peers.reserve(1024);
  auto nextTick = clock_();
  pollfd waits[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!stop_.load(std::memory_order_acquire)) {
    waits[0].revents = waits[1].revents = 0;
    const int ready = ::poll(waits, 2, kTickMs);
    if (stop_.load(std::memory_order_acquire)) break;
    if (ready > 0 && (waits[0].revents & POLLIN)) {
      // Up to a burst of datagrams, then the timers get their turn.
      for (int burst = 0; burst < 256; ++burst) {
        sockaddr_storage from{};
        iovec part{buffer, sizeof buffer};
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(socket_, &message, MSG_DONTWAIT);
        // Covers the empty queue as well as errors; poll decides when to read again.
        if (got < 0) break;
        in_addr local{};
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
          if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof info);
            // ipi_addr is the destination in the packet's header; without the control message
            // local stays 0.
            local = info.ipi_addr;
          }
        dispatch(std::span<std::uint8_t>(buffer, static_cast<std::size_t>(got)), from, local);
      }
    }
    if (ready > 0 && (waits[1].revents & POLLIN)) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    const auto now = clock_();
    if (now < nextTick) continue;
    // Counted from now, not from the missed time: a tick due at 100 ms and run at 130 sets the
    // next for 180, so a late thread does not run several in a row.
    nextTick = now + std::chrono::milliseconds(kTickMs);
    peers.clear();
    {
      std::lock_guard hold(tableMutex_);
      for (const auto& [ufrag, weak] : byUfrag_)
        if (auto peer = weak.lock()) peers.push_back(std::move(peer));
    }
    for (const auto& peer : peers) peer->tick(now);
    // Drops the strong pointers now, or closed peers could live on until the next tick; the
    // capacity stays.
    peers.clear();
  }
}

}  // namespace orvex::rtc
