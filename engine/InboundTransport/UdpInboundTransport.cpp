/*
 * Receives datagrams on one UDP port, through an IPv4 socket and, where the policy allows it and
 * it opens, an IPv6 one, and hands each to the stream registered for its multicast group or its
 * sender. Each socket has a thread that takes a batch, picks the targets under streams_mutex_ and
 * then calls the streams with that mutex released. Group joins need a started port and are
 * recorded next to the streams, so that the live status can report them and the membership check
 * can look after them. membership_mutex_ makes joins, leaves and that check take turns, and is
 * taken before streams_mutex_. StopListening ends the check and the threads before it closes the
 * sockets, then drops all streams and memberships.
 */
#include "InboundTransport/UdpInboundTransport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <vector>

#include "logging/Log.h"
#include "common/ConnectionLiveStatus.h"
#include "net/DscpMarking.h"
#include "config/InterfaceLookup.h"
#include "net/Ipv6Socket.h"
#include "common/NetworkPolicy.h"
#include "net/SocketBuffers.h"
#include "InboundTransport/MulticastMembershipCheck.h"
#include "common/TimeUnits.h"

namespace {

constexpr const char* kUdpInboundLog = "UdpInboundTransport: ";
using orvex::kNsPerSecond;
// Bytes per packet assumed when telling how many packets a clamped buffer holds.
constexpr int kTypicalPacketBytes = 2300;
// Room for IP_PKTINFO or IPV6_PKTINFO.
constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

// Monotonic time for the log limiters, so that a change of the wall clock neither silences nor
// floods the log. The packet times in the live status use the Unix clock instead.
std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// First few, then every 1000th.
bool FirstThenEvery1000(std::uint64_t count, std::uint64_t first) { return count <= first || count % 1000 == 0; }

// The value stays in network byte order, as s_addr and the stream keys hold it; converting it
// first would print the bytes reversed on a little-endian host.
std::string Ipv4Text(std::uint32_t in_addr_value) {
  in_addr address{};
  address.s_addr = in_addr_value;
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// Gives one text per address however it was spelled, with a run of zeros shortened to "::".
// JoinMulticast, LeaveMulticast and GetLiveStatus rely on this when they use the text as the name
// of a group's record.
std::string Ipv6Text(const std::uint8_t* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes, text, sizeof(text));
  return text;
}

// The IPv4 membership request for the group on the interface address; the
// error text when either is not an IPv4 address.
const char* FillIpv4Membership(const std::string& group, const std::string& interface, ip_mreq& request) {
  if (inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr) != 1) {
    return "Invalid multicast address";
  }
  // Only a numeric address passes: inet_pton refuses an interface name and an empty text alike. An
  // IPv4 join therefore needs the interface address, while an IPv6 one may leave it empty.
  if (inet_pton(AF_INET, interface.c_str(), &request.imr_interface) != 1) {
    return "Invalid interface address";
  }
  return nullptr;
}

// The interface index an IPv6 membership uses; 0 (the system's choice) when
// the interface text is empty or names nothing.
unsigned Ipv6MembershipIndex(const std::string& interface) {
  if (interface.empty()) return 0;
  if (auto record = orvex::InterfaceAddressesFor(interface)) return record->index;
  return 0;
}

}  // namespace

// Buffers of one receive thread, allocated once when the thread starts.
struct UdpInboundTransport::ReceiveBatch {
  // Memory for one datagram. The message headers point into the slots, so the vector must not be
  // resized between Prepare and the end of the batch.
  struct Slot {
    // The kernel cuts a longer datagram to this size and sets MSG_TRUNC, on which Classify drops
    // it.
    alignas(16) std::uint8_t data[kMaxDatagramBytes];
    // CMSG_FIRSTHDR reads a cmsghdr straight from the start of this array, hence its alignment.
    alignas(alignof(cmsghdr)) std::uint8_t control[kControlBytes];
    sockaddr_storage sender;
    iovec io;
  };
  std::vector<Slot> slots{kReceiveBatch};
  std::vector<mmsghdr> headers{kReceiveBatch};
  // The stream chosen for each slot, null for a dropped datagram. The shared pointer keeps a
  // stream alive through ProcessPacket even when it is unregistered after the batch was
  // classified.
  std::vector<std::shared_ptr<IReceiveStream>> targets{kReceiveBatch};
  std::int64_t steady_now_ns = 0;  // read once per batch for the log limiters

  // Has to run before each recvmmsg, not just once: the kernel overwrites the name length, the
  // control length and the flags with what it received. Left as they are, they would offer the
  // next datagram less room and could cut off its packet information.
  void Prepare() {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      Slot& slot = slots[i];
      slot.io.iov_base = slot.data;
      slot.io.iov_len = sizeof(slot.data);
      msghdr& header = headers[i].msg_hdr;
      header.msg_name = &slot.sender;
      header.msg_namelen = sizeof(slot.sender);
      header.msg_iov = &slot.io;
      header.msg_iovlen = 1;
      header.msg_control = slot.control;
      header.msg_controllen = sizeof(slot.control);
      header.msg_flags = 0;
      headers[i].msg_len = 0;
    }
  }
};

UdpInboundTransport::UdpInboundTransport()
    : trace_limiter_(30 * kNsPerSecond, {{300 * kNsPerSecond, 300 * kNsPerSecond}}),
      truncation_limiter_(5 * kNsPerSecond, {{60 * kNsPerSecond, 60 * kNsPerSecond}}) {}

// The receive threads use this object, and destroying a std::thread that is still joinable ends
// the process, so both are joined here. After an earlier StopListening the call returns at once.
UdpInboundTransport::~UdpInboundTransport() { StopListening(); }

// For the error of a single call, such as a refused join. It shows in GetLastError but not in
// port_error_, which the live status would report for every stream of the port.
void UdpInboundTransport::SetLastError(const std::string& error) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = error;
}

// For a failure that leaves the port without a socket. GetLiveStatus reports port_error_ whatever
// the key, until a later bind succeeds and clears it.
void UdpInboundTransport::SetPortError(const std::string& error) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = error;
  port_error_ = error;
}

std::string UdpInboundTransport::GetLastError() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_error_;
}

std::string UdpInboundTransport::GetDescription() const { return "UDP port " + std::to_string(port_); }

std::size_t UdpInboundTransport::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return streams_.size();
}

// With a socket already open it returns true and ignores the arguments, so a change of port takes
// StopListening first. Only a failure to create or bind the IPv4 socket makes it return false: a
// refused option is at most logged, and without an IPv6 socket the port goes on with IPv4.
bool UdpInboundTransport::StartListening(int port, const std::string& interface_address, int multicast_ttl) {
  if (fd4_ >= 0) {
    LOG(WARNING) << kUdpInboundLog << "Already listening";
    return true;
  }
  // Set before the threads start, because they read port_ without a lock.
  port_ = port;
  interface_address_ = interface_address;
  multicast_ttl_ = multicast_ttl;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    const std::string error = std::string("socket() failed: ") + std::strerror(errno);
    SetPortError(error);
    LOG(ERROR) << kUdpInboundLog << error;
    return false;
  }
  const int on = 1;
  // Has to come before the bind. On Linux, UDP sockets that all set it can share a port, so
  // another process can receive the same groups on this one.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    LOG(WARNING) << kUdpInboundLog << "SO_REUSEADDR failed";
  }
  if (auto granted = orvex::raiseSocketBuffer(fd, SO_RCVBUF, orvex::kMediaSocketBufferBytes)) {
    if (*granted >= orvex::kMediaSocketBufferBytes) {
      LOG(INFO) << "SO_RCVBUF " << *granted << " bytes on port " << port;
    } else {
      // The packet figure is a whole-number division: a grant of 425984 bytes would be told as
      // roughly 185 packets of 2300 bytes.
      LOG(WARNING) << "SO_RCVBUF clamped to " << *granted << " bytes (asked " << orvex::kMediaSocketBufferBytes
                   << ", roughly " << *granted / kTypicalPacketBytes << " packets); run"
                   << " `sysctl -w net.core.rmem_max=16777216` on the host"
                   << " (net.core.* is not namespaced per container) or expect silent drops";
    }
  }
  // Asks the kernel for each datagram's destination address, without which Classify cannot tell
  // group traffic from traffic sent to this host. It drops an IPv4 datagram that comes without it.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
    LOG(ERROR) << kUdpInboundLog << "IP_PKTINFO failed";
  }
  orvex::MarkUnconnectedSocket(fd, dscp, "UdpInboundTransport");
  // These two options concern only what the socket sends to groups; what it receives depends on
  // the joins. An interface text that is not an IPv4 address leaves the choice to the system.
  if (multicast_ttl > 0) {
    const int ttl = multicast_ttl;
    (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    in_addr interface{};
    if (inet_pton(AF_INET, interface_address.c_str(), &interface) == 1) {
      (void)setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface));
    }
  }
  // Bound to every address, it takes a group only where one of its streams
  // joined it, not where another process of the host did.
  std::string bind_error;
  if (!orvex::BindAny(fd, AF_INET, static_cast<unsigned short>(port), bind_error)) {
    const std::string error = std::string("bind() failed: ") + std::strerror(errno);
    SetPortError(error);
    close(fd);
    LOG(ERROR) << kUdpInboundLog << error;
    return false;
  }
  // From here on StopListening owns the descriptor. A failed bind closes it itself, so fd4_ stays
  // negative and a new start is possible.
  fd4_ = fd;
  {
    // Only the live status forgets the earlier failure; GetLastError goes on returning its text.
    std::lock_guard<std::mutex> lock(error_mutex_);
    port_error_.clear();
  }
  LOG(INFO) << kUdpInboundLog << "Bound to port " << port;
  // Cleared before the threads exist: after an earlier stop the flag is still set, and a new
  // receive loop would end at its first test.
  stop_.store(false);
  listening_.store(true, std::memory_order_release);
  thread4_ = std::thread([this] { ReceiveLoop(fd4_, false); });
  // thread6_ is started only with an open IPv6 socket. Otherwise it is not joinable, and
  // StopListening passes over it.
  if (orvex::NetworkPolicy::Instance().ipv6_at_start() && OpenIpv6Socket()) {
    thread6_ = std::thread([this] { ReceiveLoop(fd6_, true); });
  }
  return true;
}

// Runs after the IPv4 bind and uses port_. A failure is only a warning to the port as a whole, but
// without fd6_ JoinMulticast refuses IPv6 groups.
bool UdpInboundTransport::OpenIpv6Socket() {
  const int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) {
    LOG(WARNING) << kUdpInboundLog << "no IPv6 socket on port " << port_ << "; receiving IPv4 only";
    return false;
  }
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Set before the bind, as Linux requires. A socket that took both families could receive IPv4
  // senders as IPv4-mapped IPv6 addresses, which no IPv4 stream key matches.
  orvex::SetIpv6Only(fd, true);
  (void)orvex::raiseSocketBuffer(fd, SO_RCVBUF, orvex::kMediaSocketBufferBytes);
  orvex::MarkUnconnectedSocket(fd, dscp, "UdpInboundTransport");
  // Without packet information Classify treats an IPv6 datagram as sent to this host and looks it
  // up by sender, so unicast streams still work while a group's stream gets nothing.
  if (!orvex::EnableIpv6PacketInfo(fd)) {
    LOG(WARNING) << kUdpInboundLog << "IPV6_RECVPKTINFO failed on port " << port_;
  }
  std::string error;
  if (!orvex::BindAny(fd, AF_INET6, static_cast<unsigned short>(port_), error)) {
    LOG(WARNING) << kUdpInboundLog << error << "; receiving IPv4 only";
    close(fd);
    return false;
  }
  fd6_ = fd;
  LOG(INFO) << kUdpInboundLog << "Bound to [::]:" << port_;
  return true;
}

// Only signals the receive threads and returns without waiting. The sockets, streams and
// memberships stay until StopListening, which calls this again itself.
void UdpInboundTransport::RequestStopListening() {
  if (fd4_ < 0) return;
  // Has to be set before the shutdown, because the loop tests it right after recvmmsg returns. A
  // wake-up that found it clear would be handled as an empty datagram.
  stop_.store(true);
  // The receive threads block without a time-out; shutting the sockets'
  // receive side down ends a blocked recvmmsg at once (it returns 0).
  (void)shutdown(fd4_, SHUT_RD);
  // Linux reports ENOTCONN for a UDP socket that is not connected, yet still wakes its reader, so
  // the result is ignored.
  if (fd6_ >= 0) (void)shutdown(fd6_, SHUT_RD);
}

// The order matters: the membership check and the receive threads use the descriptors, and a
// number closed too early could be given to another file and read by mistake. It must not be
// called from a stream's ProcessPacket, since a receive thread cannot join itself. Without an open
// socket it does nothing.
void UdpInboundTransport::StopListening() {
  if (fd4_ < 0) return;
  StopMembershipChecks();
  RequestStopListening();
  if (thread4_.joinable()) thread4_.join();
  if (thread6_.joinable()) thread6_.join();
  if (fd6_ >= 0) close(fd6_);
  fd6_ = -1;
  close(fd4_);
  fd4_ = -1;
  listening_.store(false, std::memory_order_release);
  {
    // Registrations do not outlive the port: after a new StartListening the streams have to be
    // registered and the groups joined again. The kernel's memberships ended when the sockets were
    // closed.
    std::lock_guard<std::mutex> lock(streams_mutex_);
    streams_.clear();
    memberships_.clear();
  }
  LOG(INFO) << kUdpInboundLog << "Stopped listening on port " << port_;
}

// Body of both receive threads. The batch and the counters belong to the running thread and need
// no lock, so the totals logged at the end are those of one address family, not of the port.
void UdpInboundTransport::ReceiveLoop(int fd, bool ipv6) {
  const char* family = ipv6 ? "IPv6 " : "";
  auto batch = std::make_unique<ReceiveBatch>();
  ThreadCounters counters;
  while (!stop_.load(std::memory_order_relaxed)) {
    batch->Prepare();
    // Blocks until a datagram arrives (an idle port costs no wake-ups), then
    // takes what else is queued, up to a batch.
    const int received = recvmmsg(fd, batch->headers.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
    // The stop's own wake-up (the receive side shut down) ends the loop here:
    // it is an empty message without packet information, not a datagram.
    if (stop_.load(std::memory_order_relaxed)) break;
    if (received <= 0) {
      // Saved before logging can change errno. It means something only when received is negative;
      // a result of 0 just goes round again.
      const int error = errno;
      if (received < 0 && error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
        if (!ipv6) {
          LOG(WARNING) << kUdpInboundLog << "port " << port_ << " recvmsg failed errno=" << error << " "
                       << std::strerror(error);
        }
        // A lasting socket error makes recvmmsg return at once, so without this pause the loop
        // would keep a processor core busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    // One reading serves the whole batch, so its datagrams share the same last-packet time.
    const std::int64_t now_ms = orvex::UnixNowMs();
    batch->steady_now_ns = SteadyNowNs();
    {
      // Taken once for the whole batch and released before the streams run. A stream that called
      // RegisterStream or UnregisterStream from ProcessPacket would otherwise lock this mutex
      // twice and hang, and slow streams would hold up the other receive thread.
      std::lock_guard<std::mutex> lock(streams_mutex_);
      for (int i = 0; i < received; ++i) {
        batch->targets[static_cast<std::size_t>(i)] =
            Classify(*batch, static_cast<std::size_t>(i), ipv6, now_ms, counters);
      }
    }
    for (int i = 0; i < received; ++i) {
      std::shared_ptr<IReceiveStream>& target = batch->targets[static_cast<std::size_t>(i)];
      if (!target) continue;
      // A stream's failure stays with that packet: it never ends the receive thread.
      try {
        target->ProcessPacket(batch->slots[static_cast<std::size_t>(i)].data,
                              batch->headers[static_cast<std::size_t>(i)].msg_len);
      } catch (const std::exception& error) {
        LOG_EVERY_N_SEC(ERROR, 10) << kUdpInboundLog << "port " << port_ << " stream failed on a packet: " << error.what();
      } catch (...) {
        LOG_EVERY_N_SEC(ERROR, 10) << kUdpInboundLog << "port " << port_ << " stream failed on a packet";
      }
      // Lets go of the stream now. Otherwise the slot would keep an unregistered stream alive
      // until a later batch used the same slot, which on an idle port may never happen. If this
      // was the last reference, the stream is destroyed on the receive thread.
      target.reset();
    }
  }
  LOG(INFO) << kUdpInboundLog << "port " << port_ << " " << family << "receiving thread stopped recv_total="
            << counters.recv_total << (ipv6 ? "" : " no_pktinfo=" + std::to_string(counters.no_pktinfo))
            << " no_stream=" << counters.no_stream << " filtered_sender=" << counters.filtered_sender;
}

// Needs streams_mutex_ held, because it searches streams_ and writes entry fields that are not
// atomic. It returns null for a datagram to drop, testing in turn for empty, no packet
// information, truncated, no stream and wrong sender. Only one that passes them all counts as
// received by its stream.
std::shared_ptr<IReceiveStream> UdpInboundTransport::Classify(ReceiveBatch& batch, std::size_t index, bool ipv6,
                                                              std::int64_t now_ms, ThreadCounters& counters) {
  ReceiveBatch::Slot& slot = batch.slots[index];
  const mmsghdr& message = batch.headers[index];
  const std::uint32_t size = message.msg_len;
  // An empty datagram carries nothing: it is not counted as traffic of any
  // stream, nor handed on (a TCP receiver skips an empty frame alike).
  if (size == 0) return nullptr;
  const std::uint64_t count = ++counters.recv_total;
  bool trace = count <= 3;
  // After the first three datagrams each thread asks the shared limiter at most once a second, so
  // a busy port does not call it for every datagram.
  if (!trace && batch.steady_now_ns >= counters.next_trace_check_ns) {
    counters.next_trace_check_ns = batch.steady_now_ns + kNsPerSecond;
    trace = trace_limiter_.should_log(batch.steady_now_ns);
  }
  if (trace) {
    LOG(INFO) << kUdpInboundLog << "port " << port_ << (ipv6 ? " IPv6" : "") << " recv #" << count << " size=" << size;
  }

  // Destination address from the packet information.
  bool have_pktinfo = false;
  std::uint32_t destination4 = 0;
  std::array<std::uint8_t, 16> destination6{};
  for (cmsghdr* control = CMSG_FIRSTHDR(&message.msg_hdr); control != nullptr;
       control = CMSG_NXTHDR(const_cast<msghdr*>(&message.msg_hdr), control)) {
    if (!ipv6 && control->cmsg_level == IPPROTO_IP && control->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied rather than read through a cast pointer, as CMSG_DATA does not promise the
      // alignment of the structure.
      std::memcpy(&info, CMSG_DATA(control), sizeof(info));
      // ipi_addr is the destination from the datagram's header, which is the group for multicast.
      // The neighbouring ipi_spec_dst would give a local address.
      destination4 = info.ipi_addr.s_addr;
      have_pktinfo = true;
    } else if (ipv6 && control->cmsg_level == IPPROTO_IPV6 && control->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(control), sizeof(info));
      std::memcpy(destination6.data(), &info.ipi6_addr, 16);
      have_pktinfo = true;
    }
  }

  StreamKey key;
  std::uint32_t sender4 = 0;
  std::array<std::uint8_t, 16> sender6{};
  std::uint16_t sender_port = 0;
  bool to_group = false;
  if (ipv6) {
    const auto* sender = reinterpret_cast<const sockaddr_in6*>(&slot.sender);
    std::memcpy(sender6.data(), &sender->sin6_addr, 16);
    sender_port = ntohs(sender->sin6_port);
    // IPv6 multicast addresses are those whose first byte is 0xff.
    to_group = have_pktinfo && destination6[0] == 0xff;
    // The port in the key is the local one, not the sender's, so a sender that changes its source
    // port still reaches the same stream.
    key = StreamKey::Ipv6(to_group ? destination6 : sender6, port_);
  } else {
    // IPv4 does not fall back on the sender here: a datagram sent to a group could then reach the
    // unicast stream of the same sender.
    if (!have_pktinfo) {
      const std::uint64_t dropped = ++counters.no_pktinfo;
      if (dropped <= 5 || dropped % 1000 == 0) {
        LOG(WARNING) << kUdpInboundLog << "port " << port_ << " packet dropped (no IP_PKTINFO) recv_total="
                     << counters.recv_total << " no_pktinfo=" << dropped;
      }
      return nullptr;
    }
    const auto* sender = reinterpret_cast<const sockaddr_in*>(&slot.sender);
    sender4 = sender->sin_addr.s_addr;
    sender_port = ntohs(sender->sin_port);
    // The mask keeps the top four bits, which are 1110 for multicast. A first byte of 239 (0xEF)
    // leaves 0xE0 and the group becomes the key; 192 (0xC0) leaves 0xC0 and the sender does.
    to_group = (ntohl(destination4) & 0xF0000000u) == 0xE0000000u;
    key = StreamKey::Ipv4(to_group ? destination4 : sender4, port_);
  }

  // The exact key goes first, so a stream that names this sender wins over the any-source one. The
  // any-source key has the IPv4 form for IPv6 datagrams too.
  auto found = streams_.find(key);
  // A datagram from a sender no stream names goes to the port's any-source
  // stream (registered under 0.0.0.0), as the stream receivers bind their
  // connections; one sent to a group only to that group's stream.
  if (found == streams_.end() && !to_group) found = streams_.find(StreamKey::Ipv4(0, port_));
  // Tested after the lookup, so that the loss can be counted on the stream it was meant for, and
  // before the missing-stream test, so that a cut datagram without a stream counts as truncated
  // and not as unmatched.
  const bool truncated = (message.msg_hdr.msg_flags & MSG_TRUNC) != 0;
  if (truncated) {
    // Shared by both threads, so the logged total covers IPv4 and IPv6 together. fetch_add returns
    // the old value, hence the added 1.
    const std::uint64_t total = truncated_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (found != streams_.end()) found->second->packets_truncated.fetch_add(1, std::memory_order_relaxed);
    if (total <= 3 || truncation_limiter_.should_log(batch.steady_now_ns)) {
      LOG(ERROR) << "port " << port_ << (ipv6 ? " IPv6" : "") << " datagram truncated to " << kMaxDatagramBytes
                 << " bytes (total truncated=" << total
                 << "); the sender's packet time is larger than this transport supports";
    }
    return nullptr;
  }
  if (found == streams_.end()) {
    // unmatched_ covers both threads and is shown in the live status whatever the key;
    // counters.no_stream belongs to this thread and only serves its log.
    unmatched_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t missing = ++counters.no_stream;
    // Logs drops 1 to 10, then 1000, 2000 and so on.
    if (FirstThenEvery1000(missing, 10)) {
      if (ipv6) {
        LOG(WARNING) << kUdpInboundLog << "port " << port_ << " IPv6 packet dropped (no stream for key " << key.ToString()
                     << ")";
      } else {
        LOG(WARNING) << kUdpInboundLog << "port " << port_ << " packet dropped (no stream for key " << key.ToString()
                     << ") recv_total=" << counters.recv_total << " no_stream=" << missing
                     << " registered_streams=" << streams_.size();
      }
    }
    return nullptr;
  }
  StreamEntry& entry = *found->second;
  // A filter is set only for group streams; where it is unset (0, or no IPv6 address) any sender
  // passes. Both sides of each comparison are in network byte order, so they are compared as they
  // stand.
  const bool filtered = ipv6 ? (entry.filter_ipv6 && std::memcmp(entry.filter_ipv6->bytes().data(),
                                                                 sender6.data(), 16) != 0)
                             : (entry.filter_ipv4 != 0 && entry.filter_ipv4 != sender4);
  if (filtered) {
    entry.packets_filtered.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t dropped = ++counters.filtered_sender;
    if (FirstThenEvery1000(dropped, 10)) {
      if (ipv6) {
        LOG(WARNING) << kUdpInboundLog << "port " << port_ << " IPv6 packet dropped (sender " << Ipv6Text(sender6.data())
                     << " is not " << entry.filter_ipv6->toString() << " for key " << key.ToString() << ")";
      } else {
        LOG(WARNING) << kUdpInboundLog << "port " << port_ << " packet dropped (sender " << Ipv4Text(sender4) << " is not "
                     << Ipv4Text(entry.filter_ipv4) << " for key " << key.ToString()
                     << ") filtered_sender=" << dropped;
      }
    }
    return nullptr;
  }
  entry.packets_received.fetch_add(1, std::memory_order_relaxed);
  entry.bytes_received.fetch_add(size, std::memory_order_relaxed);
  entry.last_packet_unix_ms.store(now_ms, std::memory_order_relaxed);
  // The sender fields are plain values, unlike the atomic counters above: GetLiveStatus reads them
  // under the same streams_mutex_. Each datagram overwrites them, so an any-source stream shows
  // its latest sender.
  entry.sender_seen = true;
  entry.sender_is_ipv6 = ipv6;
  entry.sender_ipv4 = sender4;
  entry.sender_ipv6 = sender6;
  entry.sender_port = sender_port;
  return entry.stream;
}

// Joins no group; that is a separate JoinMulticast call. Registering a key again replaces its
// entry, so counters, last sender and filter start afresh. The sender filter is read from the
// stream once, here, and a later change of it takes effect only with a new registration.
void UdpInboundTransport::RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) {
  auto entry = std::make_unique<StreamEntry>();
  if (key.IsMulticast() && stream) {
    if (key.is_ipv6) {
      const std::string sender = stream->GetMulticastSenderAddress();
      // Text that does not parse as an IPv6 address leaves the filter unset, and the group's
      // stream then takes any sender.
      if (auto parsed = orvex::IpAddr::parse(sender); parsed && parsed->isV6()) entry->filter_ipv6 = *parsed;
    } else {
      entry->filter_ipv4 = stream->GetMulticastSenderFilter();
    }
  }
  entry->stream = std::move(stream);
  std::string filter_text;
  if (entry->filter_ipv4 != 0) filter_text = Ipv4Text(entry->filter_ipv4);
  if (entry->filter_ipv6) filter_text = entry->filter_ipv6->toString();
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    streams_[key] = std::move(entry);
    count = streams_.size();
  }
  LOG(INFO) << kUdpInboundLog << "RegisterStream port=" << port_ << " key=" << key.ToString() << " streams_count=" << count
            << (filter_text.empty() ? "" : " sender_filter=" + filter_text);
}

// An unknown key changes nothing and is merely logged. ProcessPacket may still be called shortly
// after this returns, since a batch already classified holds its own reference to the stream.
void UdpInboundTransport::UnregisterStream(StreamKey key) {
  // Declared outside the locked block, so that if this is the last reference, the stream's
  // destructor runs after streams_mutex_ is released.
  std::unique_ptr<StreamEntry> removed;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    if (auto found = streams_.find(key); found != streams_.end()) {
      removed = std::move(found->second);
      streams_.erase(found);
    }
    count = streams_.size();
  }
  LOG(INFO) << kUdpInboundLog << "UnregisterStream port=" << port_ << " key=" << key.ToString() << " streams_count=" << count;
}

// membership_mutex_ is held throughout, so no leave or check can come between the kernel's join
// and its record. streams_mutex_ is taken only to store the record, so the receive threads do not
// wait for the join.
bool UdpInboundTransport::JoinMulticast(const std::string& group, const std::string& interface) {
  std::lock_guard<std::mutex> serial(membership_mutex_);
  if (!IsReady()) return false;
  // Keeps the outcome for the group on that interface (a failed join too,
  // with its error). The record goes under the group's own text, the one a
  // key's status looks up: a zone or another spelling of the address names the
  // same group. A join on another interface has a record of its own.
  auto keep = [&](const std::string& name, MulticastMembership membership, const std::string& error,
                  const char* joined) {
    if (!error.empty()) {
      SetLastError(error);
      LOG(ERROR) << kUdpInboundLog << error;
      membership.error = error;
      membership.index = 0;  // a refused join is its caller's to retry, never the check's
    } else {
      LOG(INFO) << kUdpInboundLog << joined << group;
      membership.joined = true;
    }
    {
      std::lock_guard<std::mutex> lock(streams_mutex_);
      memberships_[name][interface] = membership;
    }
    // The check passes over records with index 0, so a join without a known interface index does
    // not start it.
    if (error.empty() && membership.index != 0) StartMembershipChecks();
    return error.empty();
  };
  if (auto parsed = orvex::IpAddr::parse(group); parsed && parsed->isV6()) {
    MulticastMembership membership;
    membership.interface = interface;
    std::string error;
    if (fd6_ < 0) {
      error = "no IPv6 socket on this port (is IPv6 enabled, and has the core restarted since?)";
    } else {
      // An index of 0 lets the system pick the interface. The join is then recorded as usual, but
      // the membership check leaves it alone.
      const unsigned index = Ipv6MembershipIndex(interface);
      if (orvex::JoinIpv6Group(fd6_, *parsed, index, std::nullopt, error)) error.clear();
      else if (error.empty()) error = "MCAST_JOIN_GROUP " + group + " failed";
      membership.index = index;
    }
    return keep(Ipv6Text(parsed->bytes().data()), membership, error, "Joined IPv6 multicast ");
  }
  ip_mreq request{};
  // Invalid text is refused before the kernel is asked. It is kept as the last error only, with no
  // membership record, so the group's live status does not show it.
  if (const char* invalid = FillIpv4Membership(group, interface, request)) {
    SetLastError(invalid);
    return false;
  }
  MulticastMembership membership;
  membership.interface = interface;
  std::string error;
  if (setsockopt(fd4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
    error = std::string("IP_ADD_MEMBERSHIP failed: ") + std::strerror(errno);
  }
  // Looked up after the error text is made, since the lookup could change errno.
  membership.index = orvex::MulticastMembershipIndex(interface);
  return keep(Ipv4Text(request.imr_multiaddr.s_addr), membership, error, "Joined multicast ");
}

// Takes the interface text exactly as it was given to the join, because the record is stored under
// it, while the group may be spelled differently. The IPv6 branch returns true whether or not the
// socket was in the group; the IPv4 one can fail.
bool UdpInboundTransport::LeaveMulticast(const std::string& group, const std::string& interface) {
  std::lock_guard<std::mutex> serial(membership_mutex_);
  if (!IsReady()) return false;
  if (auto parsed = orvex::IpAddr::parse(group); parsed && parsed->isV6()) {
    if (fd6_ >= 0) {
      const unsigned index = Ipv6MembershipIndex(interface);
      orvex::LeaveIpv6Group(fd6_, *parsed, index, std::nullopt);
    }
    LOG(INFO) << kUdpInboundLog << "Left IPv6 multicast " << group;
    ForgetMembership(Ipv6Text(parsed->bytes().data()), interface);
    return true;
  }
  ip_mreq request{};
  if (const char* invalid = FillIpv4Membership(group, interface, request)) {
    SetLastError(invalid);
    return false;
  }
  const std::string name = Ipv4Text(request.imr_multiaddr.s_addr);
  bool lost = false;  // with its interface, which the host no longer has
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    if (auto found = memberships_.find(name); found != memberships_.end()) {
      // A refused join has index 0, so a record that has an index but is not joined was changed by
      // the membership check. The kernel may have nothing left to drop for it, and the record must
      // go all the same, or the check would go on with a group the caller has left.
      if (auto record = found->second.find(interface); record != found->second.end())
        lost = !record->second.joined && record->second.index != 0;
    }
  }
  if (setsockopt(fd4_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) != 0 && !lost) {
    LOG(WARNING) << kUdpInboundLog << "IP_DROP_MEMBERSHIP failed";
    // The record stays, so the live status still shows the group and the caller can try to leave
    // it again.
    return false;
  }
  LOG(INFO) << kUdpInboundLog << "Left multicast " << group;
  ForgetMembership(name, interface);
  return true;
}

// The callback uses this object, so the checks have to be stopped before it is destroyed;
// StopListening does that first.
void UdpInboundTransport::StartMembershipChecks() {
  membership_checks_.Start([this] { KeepMembershipsJoined(); });
}

// To be called without membership_mutex_: the check takes that mutex, and waiting for a running
// check while holding it would never end.
void UdpInboundTransport::StopMembershipChecks() { membership_checks_.Stop(); }

// Copies the records out, checks each with streams_mutex_ released, so that the receive threads
// are not held up by it, and stores those for which CheckMulticastMembership returns true.
void UdpInboundTransport::KeepMembershipsJoined() {
  std::lock_guard<std::mutex> serial(membership_mutex_);
  if (!IsReady()) return;
  struct Kept {
    std::string group;
    std::string interface;
    MulticastMembership record;
  };
  std::vector<Kept> kept;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    // Index 0 marks a refused join or one without a known interface index; neither is looked after
    // here.
    for (const auto& [group, on] : memberships_)
      for (const auto& [interface, record] : on)
        if (record.index != 0) kept.push_back({group, interface, record});
  }
  const std::string log = std::string(kUdpInboundLog) + "port " + std::to_string(port_) + ": ";
  for (const Kept& item : kept) {
    const auto parsed = orvex::IpAddr::parse(item.group);
    if (!parsed) continue;
    // An IPv6 record gets an index only if fd6_ was open at the join, so the descriptor chosen
    // here is an open one.
    const int socket = parsed->isV6() ? fd6_ : fd4_;
    orvex::KeptMembership checked{item.record.joined, item.record.index, item.record.error};
    if (!orvex::CheckMulticastMembership(socket, item.group, item.interface, checked, log)) continue;
    MulticastMembership updated = item.record;
    updated.joined = checked.joined;
    updated.index = checked.index;
    updated.error = checked.error;
    std::lock_guard<std::mutex> lock(streams_mutex_);
    // Searched again instead of keeping a reference from the first pass, because streams_mutex_
    // was free in between. A record that has gone is not brought back.
    if (auto found = memberships_.find(item.group); found != memberships_.end())
      if (auto at = found->second.find(item.interface); at != found->second.end()) at->second = updated;
  }
}

// Locks streams_mutex_ itself, so the caller must not hold it. The group goes with its last
// interface, so no empty group is left in the map.
void UdpInboundTransport::ForgetMembership(const std::string& group, const std::string& interface) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  const auto found = memberships_.find(group);
  if (found == memberships_.end()) return;
  found->second.erase(interface);
  if (found->second.empty()) memberships_.erase(found);
}

// The two mutexes are taken one after the other, never together. On a port that is not ready only
// the port error, the unmatched count and the multicast flag are filled in.
orvex::ConnectionLiveStatus UdpInboundTransport::GetLiveStatus(const StreamKey& key) const {
  orvex::ConnectionLiveStatus status;
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    status.last_error = port_error_;
  }
  status.unmatched_packets = unmatched_.load(std::memory_order_relaxed);
  status.multicast = key.IsMulticast();
  if (!IsReady()) {
    status.status = orvex::kStatusNotRunning;
    return status;
  }
  std::lock_guard<std::mutex> lock(streams_mutex_);
  status.status = orvex::kStatusReady;
  status.connected = true;
  status.streams_sharing_port = static_cast<std::uint32_t>(streams_.size());
  if (status.multicast) {
    // Builds the same text from the key's bytes as JoinMulticast stored the group under; any other
    // spelling would find no record.
    const std::string group = key.is_ipv6 ? Ipv6Text(key.ipv6_address.data()) : Ipv4Text(key.ipv4_address);
    // A group without a record is reported as not joined but not as an error, since no join was
    // refused.
    if (auto found = memberships_.find(group); found != memberships_.end()) {
      // Joined on any interface, the group's datagrams arrive: a refused join
      // on another interface is no error of the key's.
      const MulticastMembership* refused = nullptr;
      for (const auto& [interface, membership] : found->second) {
        if (membership.joined) status.multicast_joined = true;
        else if (!refused) refused = &membership;
      }
      if (!status.multicast_joined && refused) {
        status.AddError(orvex::ConnectionError::MulticastJoinFailed);
        status.last_error = refused->error;
        status.status = orvex::kStatusError;
      }
    }
  }
  // Looks up the exact key, without the any-source fallback of Classify. What a sender delivered
  // to the any-source stream shows under that stream's key, not under the sender's.
  if (auto found = streams_.find(key); found != streams_.end()) {
    const StreamEntry& entry = *found->second;
    status.packets_received = entry.packets_received.load(std::memory_order_relaxed);
    status.bytes_received = entry.bytes_received.load(std::memory_order_relaxed);
    status.last_packet_received_unix_ms = entry.last_packet_unix_ms.load(std::memory_order_relaxed);
    status.filtered_sender_packets = entry.packets_filtered.load(std::memory_order_relaxed);
    // Datagrams of this key too large to deliver whole.
    status.packets_dropped = entry.packets_truncated.load(std::memory_order_relaxed);
    // Only the latest sender is listed, with the totals of the whole entry. Where several senders
    // share an any-source stream, the figures are those of all of them together.
    if (entry.sender_seen) {
      orvex::PeerStatus peer;
      peer.address = entry.sender_is_ipv6 ? Ipv6Text(entry.sender_ipv6.data()) : Ipv4Text(entry.sender_ipv4);
      peer.port = entry.sender_port;
      peer.packets_received = status.packets_received;
      peer.bytes_received = status.bytes_received;
      peer.last_packet_received_unix_ms = status.last_packet_received_unix_ms;
      status.peers.push_back(std::move(peer));
    }
  }
  return status;
}
