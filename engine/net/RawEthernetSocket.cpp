#include "net/RawEthernetSocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace orvex {

namespace {

// Room for one frame of the largest size an interface hands to a packet socket.
constexpr std::size_t kMaxFrame = 65536;
// The 802.1Q tag the kernel takes out of received frames.
constexpr std::size_t kVlanTagBytes = 4;
constexpr std::uint16_t kVlanTpid = 0x8100;
// Interface names in kernel requests hold at most 15 characters.
constexpr std::size_t kMaxInterfaceName = IFNAMSIZ - 1;

std::string SystemText(int error) { return std::strerror(error); }

std::string NoSocketText(int error) {
  if (error == EPERM || error == EACCES) return "raw Ethernet needs root or CAP_NET_RAW";
  return "socket(AF_PACKET): " + SystemText(error);
}

std::string KernelName(const std::string& name) { return name.substr(0, kMaxInterfaceName); }

}  // namespace

RawEthernetSocket::~RawEthernetSocket() { Close(); }

bool RawEthernetSocket::Supported(std::string* reason) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  const int error = errno;
  if (reason) *reason = NoSocketText(error);
  return false;
}

std::vector<RawInterfaceInfo> RawEthernetSocket::ListInterfaces() {
  std::vector<RawInterfaceInfo> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name || !entry->ifa_addr || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    if (entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen != 6) continue;
    RawInterfaceInfo info;
    info.name = entry->ifa_name;
    std::copy_n(link->sll_addr, 6, info.mac.begin());
    if (info.mac == Mac{}) continue;
    out.push_back(std::move(info));
  }
  freeifaddrs(list);
  return out;
}

bool RawEthernetSocket::LookupMac(const std::string& name, Mac& mac) {
  for (const RawInterfaceInfo& info : ListInterfaces()) {
    if (info.name == name) {
      mac = info.mac;
      return true;
    }
  }
  return false;
}

std::int64_t RawEthernetSocket::RealtimeNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// A packet socket bound to the interface of that name now, admitting frames
// of the ethertype: its descriptor, or -1 with the reason in error.
// A socket that takes no frame, bound to the ethertype on the interface: the
// kernel's handler of the type there. The receiving socket is a tap (every
// type, filtered), which alone would leave a frame tagged for a VLAN with no
// interface of its own unhandled, and the kernel adds such a frame to the
// interface's rx_dropped after the tap had it: every stream frame received
// showed as a drop in the host's health. (Bound to the type, the receiving
// socket itself would get such frames with their tag already cleared.) -1
// when it could not be made; frames are received all the same.
int OpenClaim(std::uint16_t ethertype, unsigned ifindex) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sock_filter take_none[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  sock_fprog filter{1, take_none};
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ethertype);
  address.sll_ifindex = static_cast<int>(ifindex);
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int OpenBound(const std::string& interface_name, std::uint16_t ethertype, int& ifindex,
              RawEthernetSocket::Mac& mac, int& claim_fd, std::string& error) {
  const auto fail = [&](const std::string& text, int fd) {
    if (fd >= 0) close(fd);
    error = text;
    return -1;
  };
  if (!RawEthernetSocket::LookupMac(interface_name, mac))
    return fail("interface '" + interface_name + "' not found or has no Ethernet address", -1);

  // Protocol 0 receives nothing until the bind below, so no frame of another
  // type is queued before the filter is in place.
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(NoSocketText(errno), -1);

  // The ethertype untagged, or behind one 802.1Q tag still in the frame. A tag
  // the kernel has already taken out leaves the inner type at offset 12.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ethertype, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kVlanTpid, 0, 3),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 16),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ethertype, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof(filter)) != 0)
    return fail("SO_ATTACH_FILTER: " + SystemText(errno), fd);

  const int on = 1;
  (void)setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof(on));  // the VLAN tags taken out
  (void)setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));   // capture times

  const std::string kernel_name = KernelName(interface_name);
  const unsigned index = if_nametoindex(kernel_name.c_str());
  if (index == 0) return fail("bind " + interface_name + ": " + SystemText(errno), fd);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return fail("bind " + interface_name + ": " + SystemText(errno), fd);
  // Bound while the interface is down, the socket holds that as a pending
  // error, which its first receive or send once the interface is up would
  // return: a frame refused for a state gone by. Taken here; CheckLink tells
  // the link as it is.
  int pending = 0;
  socklen_t pending_size = sizeof(pending);
  (void)getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &pending_size);
  ifindex = static_cast<int>(index);
  claim_fd = OpenClaim(ethertype, index);
  return fd;
}

}  // namespace

bool RawEthernetSocket::Open(const std::string& interface_name, std::uint16_t ethertype, std::string& error) {
  Close();
  int ifindex = 0;
  Mac mac{};
  int claim_fd = -1;
  const int fd = OpenBound(interface_name, ethertype, ifindex, mac, claim_fd, error);
  if (fd < 0) {
    SetError(error);
    return false;
  }
  receive_buffer_.assign(kMaxFrame + kVlanTagBytes, 0);
  std::lock_guard lock(fd_mutex_);
  fd_ = fd;
  claim_fd_ = claim_fd;
  ifindex_ = ifindex;
  mac_ = mac;
  interface_name_ = interface_name;
  ethertype_ = ethertype;
  reopenable_ = true;
  memberships_.clear();
  return true;
}

void RawEthernetSocket::Close() {
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (claim_fd_ >= 0) close(claim_fd_);
  claim_fd_ = -1;
  reopenable_ = false;
}

bool RawEthernetSocket::Membership(int fd, int ifindex, const Mac& mac, bool add) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  packet_mreq request{};
  request.mr_ifindex = ifindex;
  request.mr_type = PACKET_MR_MULTICAST;
  request.mr_alen = 6;
  std::copy(mac.begin(), mac.end(), request.mr_address);
  return setsockopt(fd, SOL_PACKET, add ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &request,
                    sizeof(request)) == 0;
}

bool RawEthernetSocket::AddMulticast(const Mac& mac) {
  std::unique_lock lock(fd_mutex_);
  // Closed by a reopening that failed: joined when it opens.
  if ((fd_ < 0 && reopenable_) || Membership(fd_, ifindex_, mac, true)) {
    memberships_.push_back(mac);
    return true;
  }
  const int error = errno;
  lock.unlock();
  SetError("PACKET_ADD_MEMBERSHIP: " + SystemText(error));
  return false;
}

bool RawEthernetSocket::DropMulticast(const Mac& mac) {
  std::lock_guard lock(fd_mutex_);
  if (const auto found = std::find(memberships_.begin(), memberships_.end(), mac); found != memberships_.end())
    memberships_.erase(found);
  return Membership(fd_, ifindex_, mac, false);
}

RawEthernetSocket::Recovery RawEthernetSocket::Recover() {
  Recovery result;
  std::string name;
  std::uint16_t ethertype = 0;
  {
    std::lock_guard lock(fd_mutex_);
    if (!reopenable_) {
      result.failed = true;
      return result;
    }
    if (fd_ >= 0) {
      const LinkCheck link = CheckLinkLocked();
      if (!link.made_again) {
        result.ready = link.problem.empty();
        return result;
      }
    }
    name = interface_name_;
    ethertype = ethertype_;
  }
  // Opened outside the lock (getifaddrs and a few system calls), so a send
  // or a status meanwhile waits for no more than the swap.
  int ifindex = 0;
  Mac mac{};
  int claim_fd = -1;
  std::string error;
  const int fd = OpenBound(name, ethertype, ifindex, mac, claim_fd, error);
  {
    std::lock_guard lock(fd_mutex_);
    if (!reopenable_) {
      // Closed meanwhile by its owner.
      if (fd >= 0) close(fd);
      if (claim_fd >= 0) close(claim_fd);
      result.failed = true;
      return result;
    }
    // The old sockets are bound to an interface that is no more.
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    if (claim_fd_ >= 0) close(claim_fd_);
    claim_fd_ = claim_fd;
    if (fd >= 0) {
      ifindex_ = ifindex;
      mac_ = mac;
      for (const Mac& group : memberships_) (void)Membership(fd, ifindex, group, true);
      result.reopened = true;
      result.ready = CheckLinkLocked().problem.empty();
      return result;
    }
  }
  SetError(error);
  result.failed = true;
  return result;
}

bool RawEthernetSocket::Send(const std::uint8_t* data, std::size_t length) {
  std::unique_lock lock(fd_mutex_);
  if (fd_ < 0 || !data || length < 14) {
    const bool closed = fd_ < 0;
    lock.unlock();
    SetError(closed ? "send(AF_PACKET): socket is not open" : "send(AF_PACKET): frame shorter than its header");
    return false;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = ifindex_;
  std::memcpy(&address.sll_protocol, data + 12, 2);  // the frame's own type (0x8100 when tagged)
  address.sll_halen = 6;
  std::memcpy(address.sll_addr, data, 6);
  const ssize_t sent =
      sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  if (sent == static_cast<ssize_t>(length)) return true;
  const int error = errno;
  lock.unlock();
  SetError("send(AF_PACKET): " + (sent < 0 ? SystemText(error) : std::string("short write")));
  return false;
}

bool RawEthernetSocket::SendTimestamped(const std::uint8_t* data, std::size_t length, std::int64_t& sent_ns) {
  sent_ns = RealtimeNanoseconds();
  return Send(data, length);
}

int RawEthernetSocket::Receive(std::uint8_t* buffer, std::size_t capacity, std::int64_t* received_ns,
                               int timeout_ms) {
  if (fd_ < 0) return -1;
  // A negative time-out waits until a frame comes, as poll does.
  const bool forever = timeout_ms < 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiter{fd_, POLLIN, 0};
    const int ready = poll(&waiter, 1, forever ? -1 : static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready == 0) return 0;
    if (ready < 0) {
      if (errno == EINTR) return 0;
      SetError("poll(AF_PACKET): " + SystemText(errno));
      return -1;
    }

    // The frame lands behind room for the tag, so putting it back moves only
    // the twelve address bytes.
    sockaddr_ll from{};
    iovec part{receive_buffer_.data() + kVlanTagBytes, kMaxFrame};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata)) + CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd_, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      SetError("recvmsg(AF_PACKET): " + SystemText(errno));
      return -1;
    }
    // Our own transmissions and frames for other hosts are not ours to see.
    if (from.sll_pkttype == PACKET_OUTGOING || from.sll_pkttype == PACKET_OTHERHOST) {
      if (!forever && std::chrono::steady_clock::now() >= deadline) return 0;
      continue;
    }

    std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(got), kMaxFrame);
    std::uint8_t* frame = receive_buffer_.data() + kVlanTagBytes;
    std::int64_t stamp = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
        tpacket_auxdata aux{};
        std::memcpy(&aux, CMSG_DATA(c), sizeof(aux));
        const bool tagged = (aux.tp_status & TP_STATUS_VLAN_VALID) || aux.tp_vlan_tci != 0;
        if (tagged && length >= 12) {
          const std::uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : kVlanTpid;
          std::memmove(frame - kVlanTagBytes, frame, 12);
          frame -= kVlanTagBytes;
          frame[12] = static_cast<std::uint8_t>(tpid >> 8);
          frame[13] = static_cast<std::uint8_t>(tpid);
          frame[14] = static_cast<std::uint8_t>(aux.tp_vlan_tci >> 8);
          frame[15] = static_cast<std::uint8_t>(aux.tp_vlan_tci);
          length += kVlanTagBytes;
        }
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
        stamp = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
      }
    }
    const std::size_t copied = std::min(length, capacity);
    if (copied) std::memcpy(buffer, frame, copied);
    if (received_ns) *received_ns = stamp != 0 ? stamp : RealtimeNanoseconds();
    return static_cast<int>(copied);
  }
}

RawEthernetSocket::LinkCheck RawEthernetSocket::CheckLink() const {
  std::lock_guard lock(fd_mutex_);
  return CheckLinkLocked();
}

RawEthernetSocket::LinkCheck RawEthernetSocket::CheckLinkLocked() const {
  LinkCheck check;
  if (fd_ < 0) return check;
  ifreq request{};
  const std::string name = KernelName(interface_name_);
  std::memcpy(request.ifr_name, name.data(), name.size());
  // Through the socket itself, so in its network namespace.
  if (ioctl(fd_, SIOCGIFINDEX, &request) != 0) {
    check.problem = "interface '" + interface_name_ + "' is gone";
    check.gone = true;
    return check;
  }
  if (request.ifr_ifindex != ifindex_) {
    check.problem = "interface '" + interface_name_ + "' was removed and made again";
    check.gone = true;
    check.made_again = true;
    return check;
  }
  if (ioctl(fd_, SIOCGIFFLAGS, &request) != 0) {
    check.problem = "interface '" + interface_name_ + "' is gone";
    check.gone = true;
  } else if ((request.ifr_flags & IFF_UP) == 0) {
    check.problem = "interface '" + interface_name_ + "' is down";
  } else if ((request.ifr_flags & IFF_RUNNING) == 0) {
    check.problem = "interface '" + interface_name_ + "' has no link";
  }
  return check;
}

bool RawEthernetSocket::EnableTimestamping(bool) { return false; }

std::string RawEthernetSocket::timestamping_mode() const {
  if (hardware_timestamping_) return "hardware";
  if (kernel_timestamping_) return "kernel software";
  return "user space";
}

std::string RawEthernetSocket::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

void RawEthernetSocket::SetError(const std::string& text) {
  std::lock_guard lock(error_mutex_);
  last_error_ = text;
}

}  // namespace orvex
