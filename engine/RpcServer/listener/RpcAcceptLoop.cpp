#include "RpcServer/listener/RpcAcceptLoop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <grpcpp/server_builder.h>

#include "RpcServer/listener/RpcConnectionTable.h"
#include "RpcServer/listener/RpcFrameGate.h"
#include "logging/Log.h"

namespace {

// Without a spare descriptor, how long accepting pauses before it tries again.
constexpr int kOutOfDescriptorsPauseMs = 100;
// How often a sum of refused connections is logged while refusals go on.
constexpr std::chrono::seconds kRefusedReportInterval{10};

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The peer's address as text, an IPv4 address mapped into IPv6 as IPv4, so
// that one host counts once on a dual-stack port.
std::string PeerAddress(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// The characters a URI path keeps as they are (RFC 3986: unreserved,
// sub-delims, ":", "@" and "/"); the others are percent-encoded.
bool PathCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-._~!$&'()*+,;=:@/", c) != nullptr && c != '\0';
}

}  // namespace

std::string RpcAcceptLoop::PeerUri(const sockaddr_storage& peer) {
  char text[INET6_ADDRSTRLEN] = {};
  std::string host;
  std::string scheme;
  unsigned port = 0;
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    host = text;
    scheme = "ipv4";
    port = ntohs(v4.sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    host = "[" + std::string(text) + (v6.sin6_scope_id != 0 ? "%" + std::to_string(v6.sin6_scope_id) : "") + "]";
    scheme = "ipv6";
    port = ntohs(v6.sin6_port);
  } else {
    return "unknown:";
  }
  const std::string path = host + ":" + std::to_string(port);
  std::string uri = scheme + ":";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : path) {
    if (PathCharacter(c)) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[(static_cast<unsigned char>(c) >> 4) & 0xf];
      uri += kHex[static_cast<unsigned char>(c) & 0xf];
    }
  }
  return uri;
}

int RpcAcceptLoop::ListenTcp(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int error = errno;
  if (fd >= 0) {
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (found->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      error = errno;
      ::close(fd);
      ::freeaddrinfo(found);
      errno = error;
      return -1;
    }
  }
  ::freeaddrinfo(found);
  errno = error;
  return fd;
}

int RpcAcceptLoop::ListenUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

RpcAcceptLoop::RpcAcceptLoop(std::string name, int listen_fd, std::vector<std::unique_ptr<Acceptor>> acceptors,
                             RpcConnectionTable* table, RpcFrameGate* gate)
    : name_(std::move(name)),
      listen_fd_(listen_fd),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      spare_fd_(OpenSpare()),
      acceptors_(std::move(acceptors)),
      table_(table),
      gate_(gate),
      thread_([this] { Run(); }) {}

RpcAcceptLoop::~RpcAcceptLoop() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (spare_fd_ >= 0) ::close(spare_fd_);
}

void RpcAcceptLoop::Stop() {
  if (!stopping_.exchange(true)) {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void RpcAcceptLoop::Run() {
  while (!stopping_.load()) {
    pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(waits, wake_fd_ >= 0 ? 2 : 1, static_cast<int>(kRefusedReportInterval.count() * 1000));
    if (stopping_.load()) break;
    if (ready > 0 && (waits[0].revents & POLLIN) != 0) AcceptReady();
    ReportRefused(false);
  }
  ReportRefused(true);
}

// A connection whose client closed it while it waited in the listen queue,
// having sent nothing, is closed at once: after a flood of connections that
// came and went, the queue holds thousands of them, each of which would
// otherwise take a table slot (perhaps an idle client's) and the library's
// set-up before the client behind them is taken.
bool RpcAcceptLoop::HungUp(int fd) {
  char byte = 0;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN));
}

void RpcAcceptLoop::AcceptReady() {
  while (!stopping_.load()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) OutOfDescriptors(error);
      return;
    }
    if (HungUp(fd)) {
      ::close(fd);
      continue;
    }
    // A TLS gate hands its connections over itself, once their handshake is done.
    const bool handed_by_gate = gate_ != nullptr && gate_->tls();
    if (acceptors_.empty() && !handed_by_gate) {
      ::close(fd);
      continue;
    }
    std::size_t served_by = 0;
    if (table_ != nullptr) {
      int slot = -1;
      const RpcConnectionTable::Verdict verdict = table_->Admit(fd, PeerAddress(peer), &slot, gate_ == nullptr);
      if (!RpcConnectionTable::Admitted(verdict)) {
        ::close(fd);
        NoteRefused(verdict);
        continue;
      }
      if (verdict == RpcConnectionTable::Verdict::kReplacedIdle) NoteRefused(verdict);
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const std::size_t overflow = acceptors_.size() - 1;
      served_by = slot >= 0 && static_cast<std::size_t>(slot) < overflow ? static_cast<std::size_t>(slot) : overflow;
    }
    int served = fd;
    if (gate_ != nullptr) {
      // The gate owns the client's socket from here, and closes it when it
      // cannot relay it.
      served = gate_->Open(fd, PeerUri(peer), PeerAddress(peer));
      if (served < 0) {
        NoteRefused(RpcConnectionTable::Verdict::kNoDescriptors);
        continue;
      }
      if (handed_by_gate) continue;
    }
    Acceptor::NewConnectionParameters parameters;
    parameters.listener_fd = listen_fd_;
    parameters.fd = served;
    // From here the gRPC library owns the descriptor (and closes it when it
    // cannot serve the connection).
    acceptors_[served_by]->HandleNewConnection(&parameters);
  }
}

void RpcAcceptLoop::OutOfDescriptors(int error) {
  bool refused = false;
  if (spare_fd_ < 0) spare_fd_ = OpenSpare();
  if ((error == EMFILE || error == ENFILE) && spare_fd_ >= 0) {
    ::close(spare_fd_);
    spare_fd_ = -1;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      refused = true;
    }
    spare_fd_ = OpenSpare();
  }
  if (refused) {
    NoteRefused(RpcConnectionTable::Verdict::kNoDescriptors);
    return;
  }
  LOG_EVERY_N_SEC(WARNING, 10) << "gRPC " << name_ << ": accepting failed: " << std::strerror(error)
                               << "; accepting pauses briefly";
  pollfd wake{wake_fd_, POLLIN, 0};
  ::poll(&wake, wake_fd_ >= 0 ? 1 : 0, kOutOfDescriptorsPauseMs);
}

void RpcAcceptLoop::NoteRefused(RpcConnectionTable::Verdict verdict) {
  if (verdict == RpcConnectionTable::Verdict::kReplacedIdle) {
    ++gave_way_;
  } else if (verdict == RpcConnectionTable::Verdict::kAddressFull) {
    ++refused_address_;
  } else if (verdict == RpcConnectionTable::Verdict::kTableFull) {
    ++refused_total_;
  } else {
    ++refused_descriptors_;
  }
  ReportRefused(false);
}

void RpcAcceptLoop::ReportRefused(bool now) {
  const std::size_t refused = refused_address_ + refused_total_ + refused_descriptors_;
  if (refused + gave_way_ == 0) return;
  const auto clock = std::chrono::steady_clock::now();
  // The first refusal of a run is told at once, the rest as a sum.
  const bool first = last_report_ == std::chrono::steady_clock::time_point{};
  if (!now && !first && clock - last_report_ < kRefusedReportInterval) return;
  last_report_ = clock;
  std::string reasons;
  auto add = [&reasons](std::size_t count, const std::string& why) {
    if (count == 0) return;
    reasons += (reasons.empty() ? "" : ", ") + std::to_string(count) + " " + why;
  };
  add(refused_address_, "from an address already holding " + std::to_string(table_ ? table_->caps().per_address : 0));
  add(refused_total_, "with " + std::to_string(table_ ? table_->caps().total : 0) + " connections open");
  add(refused_descriptors_, "as descriptors ran short");
  if (refused > 0) LOG(WARNING) << "gRPC " << name_ << ": refused " << refused << " connection(s): " << reasons;
  if (gave_way_ > 0)
    LOG(WARNING) << "gRPC " << name_ << ": " << gave_way_ << " connection(s) idle longest closed for newer ones, with "
                 << (table_ ? table_->caps().total : 0) << " connections open";
  refused_address_ = refused_total_ = refused_descriptors_ = gave_way_ = 0;
}
