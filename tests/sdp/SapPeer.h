/*
 * Builds, splits and reads SAP packets for tests, and moves them over real multicast sockets.
 * MakePacket lays out the bytes that ParsePacket takes apart, and the payload it yields is the
 * text ParseDescription reads line by line. Both parsers report failure through ok and error
 * instead of throwing, and fields read before the failure stay filled, so ok has to be checked
 * first. Capture owns a socket and a receiving thread that appends to a list shared under a mutex,
 * while SendTo opens and closes a socket for each datagram.
 */
#pragma once

// A SAP/SDP peer written from RFC 2974 (SAPv1) and RFC 4566 (SDP), independent
// of the engine's code: it reads SAP packets and their SDP descriptions
// strictly, and captures what arrives on one SAP group. Sockets are opened in
// the namespace of the calling thread.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing::sap {

// RFC 2974 section 3.
struct Packet {
  // Says only that the header and payload type could be split off. Version, encrypted and
  // compressed are reported as found, for the caller to judge.
  bool ok = false;
  std::string error;
  int version = 0;
  bool ipv6_origin = false;
  bool deletion = false;
  bool encrypted = false;
  bool compressed = false;
  // Counted in 32-bit words, not bytes.
  int auth_words = 0;
  std::uint16_t hash = 0;
  std::string origin;        // the originating source as text
  std::string payload_type;  // empty when the packet carries none
  std::string payload;       // the SDP text
  std::size_t size = 0;
  std::string raw;
};

inline Packet ParsePacket(const std::string& bytes) {
  Packet p;
  p.raw = bytes;
  p.size = bytes.size();
  if (bytes.size() < 4) {
    p.error = "shorter than the fixed header";
    return p;
  }
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  p.version = b0 >> 5;
  p.ipv6_origin = (b0 & 0x10) != 0;
  p.deletion = (b0 & 0x04) != 0;
  p.encrypted = (b0 & 0x02) != 0;
  p.compressed = (b0 & 0x01) != 0;
  p.auth_words = static_cast<std::uint8_t>(bytes[1]);
  // Network byte order: 0x12 then 0x34 gives 0x1234. The casts to unsigned keep a byte of 0x80 or
  // more from being sign-extended into the high bits.
  p.hash = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2]) << 8 | static_cast<std::uint8_t>(bytes[3]));
  const std::size_t origin_length = p.ipv6_origin ? 16 : 4;
  // Offset of the first byte after the header. IPv4 without authentication gives 4 + 4 + 0 = 8;
  // IPv6 with two words gives 4 + 16 + 8 = 28.
  std::size_t at = 4 + origin_length + static_cast<std::size_t>(p.auth_words) * 4;
  // This check must precede the reads below: it keeps inet_ntop inside the buffer, and compare and
  // substr would throw for an offset past the end. A packet ending exactly at the offset gets
  // through and fails on the missing zero byte instead.
  if (bytes.size() < at) {
    p.error = "shorter than its header";
    return p;
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(p.ipv6_origin ? AF_INET6 : AF_INET, bytes.data() + 4, text, sizeof text);
  p.origin = text;
  // The payload type is optional, so a payload that starts with SDP's own first line is taken as
  // having none, and payload_type stays empty.
  if (bytes.compare(at, 3, "v=0") != 0) {
    const std::size_t nul = bytes.find('\0', at);
    if (nul == std::string::npos) {
      p.error = "payload type without its zero byte";
      return p;
    }
    p.payload_type = bytes.substr(at, nul - at);
    at = nul + 1;
  }
  p.payload = bytes.substr(at);
  p.ok = true;
  return p;
}

// RFC 4566: a description of "<type>=<value>" lines ending in CR LF, the
// session-level types in their fixed order before the first media section.
struct Description {
  bool ok = false;
  std::string error;
  std::vector<std::string> lines;  // without their CR LF
  std::string origin_user, origin_nettype, origin_addrtype, origin_address;
  std::uint64_t session_id = 0;
  std::int64_t session_version = 0;
  std::string session_name;
  std::string connection;                 // the session-level c= value
  std::vector<std::string> media;         // m= values
  std::vector<std::string> attributes;    // every a= value, in order
  bool HasAttribute(const std::string& value) const {
    for (const auto& a : attributes)
      if (a == value) return true;
    return false;
  }
  std::optional<std::string> AttributeStarting(const std::string& prefix) const {
    // Session and media attributes share one list, so the first match wins, and a session-level
    // one comes before those of the media sections. With the prefix "ts-refclk:", the value
    // "ts-refclk:ptp=traceable" returns "ptp=traceable".
    for (const auto& a : attributes)
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
    return std::nullopt;
  }
};

inline Description ParseDescription(const std::string& text) {
  Description d;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      d.error = "a line without CR LF";
      return d;
    }
    d.lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  // A closing empty line is tolerated (as a description in a SAP packet may carry).
  if (!d.lines.empty() && d.lines.back().empty()) d.lines.pop_back();
  // A type's index here is its rank. Lines may repeat a rank or skip ahead but not go back: t (9)
  // followed by c (7) is refused. Since m ranks last, the check ends with the first media line,
  // after which types may come in any order.
  const std::string order = "vosiuepcbtrzkam";
  std::size_t position = 0;
  bool in_media = false;
  for (const std::string& line : d.lines) {
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      d.error = "not a type=value line: '" + line + "'";
      return d;
    }
    const char type = line[0];
    const std::string value = line.substr(2);
    if (!in_media) {
      const std::size_t p = order.find(type);
      if (p == std::string::npos || p < position) {
        d.error = std::string("session line out of order: ") + type;
        return d;
      }
      position = p;
    }
    switch (type) {
      case 'v':
        if (value != "0") d.error = "version is not 0";
        break;
      case 'o': {
        char user[256], nettype[16], addrtype[16], address[256];
        unsigned long long id = 0;
        long long version = 0;
        if (std::sscanf(value.c_str(), "%255s %llu %lld %15s %15s %255s", user, &id, &version, nettype, addrtype,
                        address) != 6) {
          d.error = "bad origin";
        } else {
          d.origin_user = user;
          d.session_id = id;
          d.session_version = version;
          d.origin_nettype = nettype;
          d.origin_addrtype = addrtype;
          d.origin_address = address;
        }
        break;
      }
      case 's':
        if (value.empty()) d.error = "empty session name (RFC 4566 asks for one character at least)";
        d.session_name = value;
        break;
      case 'c':
        if (!in_media) d.connection = value;
        break;
      case 'm':
        in_media = true;
        d.media.push_back(value);
        break;
      case 'a': d.attributes.push_back(value); break;
      default: break;
    }
    // The breaks above leave only the switch, so an error set in any case ends the parse here.
    if (!d.error.empty()) return d;
  }
  // The order check lets types be left out, so a text starting with s= would get past it. The size
  // test comes first to keep the indexing valid; every line is already known to hold at least two
  // characters.
  if (d.lines.size() < 3 || d.lines[0][0] != 'v' || d.lines[1][0] != 'o' || d.lines[2][0] != 's') {
    d.error = "does not begin v=, o=, s=";
    return d;
  }
  d.ok = true;
  return d;
}

// Everything that arrives on one SAP group and port: the socket is bound to
// the group address itself, so only that group's packets are taken.
class Capture {
 public:
  struct Heard {
    std::string bytes;
    std::chrono::steady_clock::time_point at;
    std::uint16_t source_port = 0;
    int ttl = -1;  // the IPv4 TTL or IPv6 hop limit it arrived with; -1 unknown
  };

  // IPv4 group joined on the interface address; IPv6 group on the interface index.
  Capture(const std::string& group, int port, const std::string& interface_address, unsigned interface_index = 0) {
    const bool v6 = group.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // 50 ms. Without a timeout Run could block in recvmsg on a silent group, never see stop_, and
    // hang the destructor's join.
    timeval timeout{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The kernel hands over the TTL or hop limit only when asked; Run then finds it in the control
    // data.
    if (v6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one);
    } else {
      ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    }
    bool ok = false;
    if (v6) {
      sockaddr_in6 bind_to{};
      bind_to.sin6_family = AF_INET6;
      bind_to.sin6_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET6, group.c_str(), &bind_to.sin6_addr);
      bind_to.sin6_scope_id = interface_index;
      ipv6_mreq join{};
      join.ipv6mr_multiaddr = bind_to.sin6_addr;
      join.ipv6mr_interface = interface_index;
      ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) == 0 &&
           ::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) == 0;
    } else {
      sockaddr_in bind_to{};
      bind_to.sin_family = AF_INET;
      bind_to.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, group.c_str(), &bind_to.sin_addr);
      ip_mreq join{};
      join.imr_multiaddr = bind_to.sin_addr;
      inet_pton(AF_INET, interface_address.c_str(), &join.imr_interface);
      ok = ::bind(fd_, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) == 0 &&
           ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
    }
    if (!ok) {
      // Read before close, which may overwrite errno.
      error_ = std::strerror(errno);
      ::close(fd_);
      // Makes ok() false and keeps the destructor from closing the descriptor a second time.
      fd_ = -1;
      return;
    }
    // Started in the constructor body, when every member is already built, including the mutex and
    // list declared after thread_.
    thread_ = std::thread([this] { Run(); });
  }
  ~Capture() {
    // The order matters: the thread must have ended before the descriptor is closed, or it could
    // read from a closed or reused one.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // Returns a copy, so a caller can walk it while the thread goes on appending.
  std::vector<Heard> Packets() const {
    std::lock_guard hold(mutex_);
    return heard_;
  }
  void Clear() {
    std::lock_guard hold(mutex_);
    heard_.clear();
  }

 private:
  void Run() {
    // Larger than any UDP payload without jumbograms, so a datagram is not cut short.
    std::string buffer(65536, '\0');
    while (!stop_) {
      sockaddr_storage from{};
      iovec part{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[64];
      // Set up afresh on each pass, because recvmsg overwrites the name and control lengths with
      // what it actually stored.
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &message, 0);
      // A timeout lands here and leads back to the stop_ test. An empty datagram does too, so it
      // is not recorded.
      if (n <= 0) continue;
      int ttl = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
            (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT))
          std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      }
      const std::uint16_t port = from.ss_family == AF_INET6
                                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
      // Locked only after recvmsg has returned, so Packets and Clear do not wait out the receive
      // timeout.
      std::lock_guard hold(mutex_);
      heard_.push_back({buffer.substr(0, static_cast<std::size_t>(n)), std::chrono::steady_clock::now(), port, ttl});
    }
  }

  int fd_ = -1;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Heard> heard_;
};

// Sends one datagram to a group (IPv4, from the given interface address).
inline bool SendTo(const std::string& group, int port, const std::string& interface_address, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  in_addr interface{};
  inet_pton(AF_INET, interface_address.c_str(), &interface);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, group.c_str(), &to.sin_addr);
  // The cast keeps the comparison signed, so a result of -1 counts as failure. True means the
  // kernel accepted the whole datagram, not that anyone received it.
  const bool ok = ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                  static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

// A SAP announcement (or deletion) of an SDP text, IPv4 origin.
inline std::string MakePacket(const std::string& sdp, std::uint16_t hash, const std::string& origin,
                              bool deletion = false) {
  std::string p;
  // The top three bits hold version 1: 0x20 announces, 0x24 deletes. The IPv6, encrypted and
  // compressed bits stay clear.
  p.push_back(static_cast<char>(0x20 | (deletion ? 0x04 : 0)));
  // No authentication data, so the payload type starts at byte 8.
  p.push_back(0);
  p.push_back(static_cast<char>(hash >> 8));
  p.push_back(static_cast<char>(hash & 0xFF));
  in_addr address{};
  inet_pton(AF_INET, origin.c_str(), &address);
  p.append(reinterpret_cast<const char*>(&address), 4);
  p.append("application/sdp");
  // Added on its own because appending a C string stops before its zero. ParsePacket needs this
  // byte to find where the type ends; the SDP then starts at 8 + 15 + 1 = 24.
  p.push_back('\0');
  return p + sdp;
}

}  // namespace orvex::testing::sap
