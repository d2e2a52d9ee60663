// The UDP and TCP channels and their opening.
#include "linktest/LinkChannel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "linktest/ChannelText.h"
#include "net/ErrnoText.h"
#include "net/SocketBuffers.h"
#include "system/SocketHelpers.h"

namespace orvex::linktest {
namespace {

using Clock = std::chrono::steady_clock;
// TcpChannel::Send refuses a larger record; UdpChannel::Send does not check, so there the caller
// keeps to MaxRecord.
constexpr std::size_t kUdpTcpMaxRecord = 1472;
constexpr std::size_t kTcpReadChunk = 65536;
constexpr std::size_t kTcpCompactAfter = 32768;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// An empty host succeeds and leaves the zeroed address, which means any local address. That suits
// binding but not a peer, so callers that need a real host test for empty themselves. Host names
// are not resolved.
bool ParseIpv4(const std::string& host, int port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof(out));
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  if (host.empty()) return true;
  return ::inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return SocketAddress{text, ntohs(address.sin_port)}.ToString();
}

std::string PeerOf(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
    return {};
  }
  return AddressText(address);
}

// Best effort: the results are dropped, and a socket whose buffers stay small is used all the
// same.
void RaiseBuffers(int socket) {
  (void)orvex::raiseSocketBuffer(socket, SO_SNDBUF, orvex::kMediaSocketBufferBytes);
  (void)orvex::raiseSocketBuffer(socket, SO_RCVBUF, orvex::kMediaSocketBufferBytes);
}

// Returns false so that a judging function can pass it on. The detail comes by value, so a caller
// may hand in result.detail itself to change the kind and keep the text, as the cancel paths do.
bool Fail(OpenResult& result, OpenKind kind, std::string detail) {
  result.kind = kind;
  result.detail = std::move(detail);
  result.connect_ms = 0.0;
  return false;
}

// The judgment of a step's bind address for the channels that bind a socket
// of their own (CheckBindAddress judges it for the SRT listener).
bool ParseBindAddress(const std::string& address, int port, sockaddr_in& out, OpenResult& result) {
  if (ParseIpv4(address, port, out)) return true;
  Fail(result, OpenKind::BindFailed, "invalid bind address '" + address + "'");
  return false;
}

void Succeed(OpenResult& result, double connect_ms) {
  result.kind = OpenKind::Connected;
  result.detail.clear();
  result.connect_ms = connect_ms;
}

// Owns the socket, which stays unconnected: datagrams from any sender are received, and Receive
// names the sender for the caller to judge. Only the observed peer is shared under the mutex;
// peer_ is not changed after construction.
class UdpChannel final : public LinkChannel {
 public:
  UdpChannel(int socket, const sockaddr_in& peer) : socket_(socket), peer_(peer) {}
  ~UdpChannel() override { ::close(socket_); }

  bool Send(const std::uint8_t* data, std::size_t size, bool to_observed_peer) override {
    if (closed_.load()) return false;
    sockaddr_in to = peer_;
    if (to_observed_peer) {
      std::lock_guard hold(mutex_);
      // Until a peer has been observed, nothing is sent and the call still counts as successful.
      if (!observed_known_) return true;
      to = observed_;
    }
    const ssize_t sent =
        ::sendto(socket_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // A datagram goes out whole or not at all, so any other count is a failure.
    return sent == static_cast<ssize_t>(size);
  }

  ReceiveStatus Receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms, std::size_t& size,
                        SocketAddress& from) override {
    if (closed_.load()) return ReceiveStatus::Closed;
    const int ready = orvex::WaitForReadable(socket_, timeout_ms);
    // Close only sets the flag and does not end the wait, so it is read again here; a close during
    // the wait then wins over a datagram or a timeout.
    if (closed_.load()) return ReceiveStatus::Closed;
    if (ready < 0) return ReceiveStatus::Error;
    if (ready == 0) return ReceiveStatus::Timeout;
    sockaddr_in sender{};
    socklen_t length = sizeof(sender);
    // MSG_TRUNC returns the datagram's full length even when it did not fit, hence the clamp
    // below: 2000 bytes arriving for a capacity of 1472 give got = 2000 and size = 1472, and the
    // rest is lost. MSG_DONTWAIT keeps the call from blocking if the datagram is gone by now.
    const ssize_t got = ::recvfrom(socket_, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&sender), &length);
    if (got < 0) return ReceiveStatus::Timeout;
    size = std::min(static_cast<std::size_t>(got), capacity);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sender.sin_addr, text, sizeof(text));
    from.address = text;
    from.port = ntohs(sender.sin_port);
    return ReceiveStatus::Ok;
  }

  std::size_t MaxRecord() const override { return kUdpTcpMaxRecord; }
  // The descriptor stays open until the destructor, so its number cannot be reused while another
  // thread is still inside Send or Receive.
  void Close() override { closed_.store(true); }

  void SetObservedPeer(const std::string& address) override {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return;
    sockaddr_in parsed{};
    int port = 0;
    try {
      port = std::stoi(address.substr(colon + 1));
    } catch (...) {
      return;
    }
    const std::string host = address.substr(0, colon);
    // The empty host needs its own test because ParseIpv4 would accept it as the any address.
    if (host.empty() || port < 1 || port > 65535 || !ParseIpv4(host, port, parsed)) return;
    std::lock_guard hold(mutex_);
    observed_ = parsed;
    observed_known_ = true;
  }

 private:
  int socket_;
  sockaddr_in peer_;
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  sockaddr_in observed_{};
  bool observed_known_ = false;
};

// Carries records over the byte stream as a two-byte length, high byte first, followed by the
// payload; 1472 bytes are announced as 0x05 0xC0. Senders are serialised by a mutex, but buffer_
// and position_ have no lock, so only one thread may receive at a time.
class TcpChannel final : public LinkChannel {
 public:
  explicit TcpChannel(int socket) : socket_(socket) {
    // Twice a read: a read lands after up to 32 KiB already consumed (the
    // compaction's threshold) and a record begun, so with records of at most
    // 1472 bytes reading never grows the buffer while load arrives.
    buffer_.reserve(kTcpReadChunk * 2);
    local_address = LocalOf(socket);
    peer_address = PeerOf(socket);
    const int on = 1;
    (void)::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // A connecting socket arrives here in non-blocking mode; it is switched back below because
    // WriteAll counts on send waiting for room.
    RaiseBuffers(socket_);
    (void)orvex::SetSocketBlocking(socket_, true);
  }
  ~TcpChannel() override { ::close(socket_); }

  bool Send(const std::uint8_t* data, std::size_t size, bool) override {
    if (closed_.load() || size > kUdpTcpMaxRecord) return false;
    std::uint8_t prefix[2] = {static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size & 0xff)};
    // Held over both writes: if another sender's bytes came between prefix and payload, the
    // receiver would read lengths from the wrong place from then on.
    std::lock_guard hold(send_mutex_);
    return WriteAll(prefix, 2) && WriteAll(data, size);
  }

  // Serves a complete record from the buffer before looking at the clock, so a buffered record is
  // returned even with a timeout of 0. Otherwise it reads more and tries again, with one deadline
  // for all rounds, so a record trickling in cannot extend the wait.
  ReceiveStatus Receive(std::uint8_t* out, std::size_t capacity, int timeout_ms, std::size_t& size,
                        SocketAddress& from) override {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      if (closed_.load()) return ReceiveStatus::Closed;
      const std::size_t unread = buffer_.size() - position_;
      if (unread >= 2) {
        const std::size_t length = (std::size_t{buffer_[position_]} << 8) | buffer_[position_ + 1];
        if (unread >= 2 + length) {
          size = std::min(length, capacity);
          std::memcpy(out, buffer_.data() + position_ + 2, size);
          // Moves past the whole record even if only capacity bytes were copied, so the next
          // prefix is found where it belongs.
          position_ += 2 + length;
          from = SocketAddress{};
          // Consumed bytes are cut off only once enough have gathered; erasing after each record
          // would move the unread rest every time.
          if (position_ > kTcpCompactAfter) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(position_));
            position_ = 0;
          }
          return ReceiveStatus::Ok;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      // The remainder is cut to whole milliseconds, so less than one counts as expired.
      if (left < 1) return ReceiveStatus::Timeout;
      const int ready = orvex::WaitForReadable(socket_, static_cast<int>(left));
      if (closed_.load()) return ReceiveStatus::Closed;
      if (ready == 0) return ReceiveStatus::Timeout;
      if (ready < 0) return ReceiveStatus::Error;
      const std::size_t old = buffer_.size();
      buffer_.resize(old + kTcpReadChunk);
      const ssize_t got = ::recv(socket_, buffer_.data() + old, kTcpReadChunk, MSG_DONTWAIT);
      // Shrinks the buffer to what arrived, or to its former size when the read failed. Shrinking
      // a vector does not reallocate, so the errno tested below is still the one from recv.
      buffer_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      // The peer has ended the stream. Complete records were handed out before this read, and one
      // cut off in the middle is not delivered.
      if (got == 0) return ReceiveStatus::Closed;
      if (got < 0) return orvex::IsReceiveTimeout(errno) ? ReceiveStatus::Timeout : ReceiveStatus::Error;
    }
  }

  std::size_t MaxRecord() const override { return kUdpTcpMaxRecord; }
  void Close() override {
    // The flag is set before the wake, so a thread that comes out of its wait finds it; the
    // exchange lets only the first Close do the waking.
    if (!closed_.exchange(true)) orvex::WakeBlockedSocket(socket_);
  }

 private:
  // A send may take only part of the data, so it repeats until all is written. On a non-blocking
  // socket a full send buffer would look like a broken connection here.
  bool WriteAll(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      if (closed_.load()) return false;
      const ssize_t sent = ::send(socket_, data + done, size - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

  int socket_;
  std::atomic<bool> closed_{false};
  std::mutex send_mutex_;
  std::vector<std::uint8_t> buffer_;
  std::size_t position_ = 0;
};

class TcpPendingListener final : public PendingListener {
 public:
  explicit TcpPendingListener(int socket) : socket_(socket) {}
  ~TcpPendingListener() override { ::close(socket_); }

  // Waits in slices of 100 ms so that a cancel is noticed soon. The listening socket stays open
  // whatever the outcome, and an accepted channel has a descriptor of its own.
  std::unique_ptr<LinkChannel> Accept(int timeout_ms, const std::atomic<bool>& cancel, OpenResult& result) override {
    const auto start = Clock::now();
    const auto end = start + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      if (cancel.load()) {
        Fail(result, OpenKind::Cancelled, result.detail);
        return nullptr;
      }
      const int ready = orvex::WaitForReadable(socket_, 100);
      if (ready < 0) {
        Fail(result, OpenKind::Error, "waiting for a connection failed: " + orvex::ErrnoText(orvex::LastSocketError()));
        return nullptr;
      }
      if (ready == 0) continue;
      const int accepted = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      // A connection that could not be accepted does not end the wait; the next one may still
      // arrive before the deadline.
      if (accepted < 0) continue;
      Succeed(result, MsSince(start));
      return std::make_unique<TcpChannel>(accepted);
    }
    // Whole seconds, rounded down: 1500 ms reads as "1 s".
    Fail(result, OpenKind::TimedOut, "no connection arrived within " + std::to_string(timeout_ms / 1000) + " s");
    return nullptr;
  }

 private:
  int socket_;
};

// Waits for a non-blocking connect; 0 connected, else the error number (-1: gave up).
int AwaitConnect(int socket, Clock::time_point deadline, const std::atomic<bool>& cancel) {
  while (!cancel.load() && Clock::now() < deadline) {
    pollfd watch{socket, POLLOUT, 0};
    const int ready = ::poll(&watch, 1, 100);
    if (ready < 0) return errno;
    if (ready == 0) continue;
    // A connect that failed also makes the socket writable, so only SO_ERROR tells success (0)
    // from failure.
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
  }
  // Stands for both a cancel and a passed deadline; ConnectTcp tells them apart by reading the
  // flag again. Error numbers are positive, so it cannot be mistaken for one.
  return -1;
}

}  // namespace

std::string LocalOf(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) {
    return {};
  }
  return AddressText(address);
}

bool CheckBindAddress(const std::string& address, OpenResult& result) {
  sockaddr_in parsed{};
  // Port 0 is a placeholder, as only the address is judged.
  return ParseBindAddress(address, 0, parsed, result);
}

std::string BindFailureDetail(const std::string& protocol, const std::string& address, int port, int error) {
  return protocol + " could not bind " + (address.empty() ? std::string("*") : address) + ":" + std::to_string(port) +
         ": " + orvex::ErrnoText(error);
}

std::unique_ptr<LinkChannel> OpenUdp(const UdpOpen& open, OpenResult& result) {
  sockaddr_in local{};
  if (!ParseBindAddress(open.bind_address, open.port, local, result)) return nullptr;
  sockaddr_in peer{};
  if (open.peer.address.empty() || !ParseIpv4(open.peer.address, open.peer.port, peer)) {
    Fail(result, OpenKind::Error, InvalidPeerText(open.peer.address, "an IPv4 address"));
    return nullptr;
  }
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    Fail(result, OpenKind::Error, "socket: " + orvex::ErrnoText(errno));
    return nullptr;
  }
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    // Saved first because close may overwrite errno.
    const int error = errno;
    ::close(socket);
    Fail(result, OpenKind::BindFailed, BindFailureDetail("UDP", open.bind_address, open.port, error));
    return nullptr;
  }
  RaiseBuffers(socket);
  // From here the channel owns the socket and closes it.
  auto channel = std::make_unique<UdpChannel>(socket, peer);
  channel->local_address = LocalOf(socket);
  channel->peer_address = open.peer.ToString();
  // Connected means only that the socket is bound: UDP has no handshake, so nothing is known yet
  // about the peer.
  Succeed(result, 0.0);
  return channel;
}

std::unique_ptr<PendingListener> ListenTcp(const StreamOpen& open, OpenResult& result) {
  sockaddr_in local{};
  if (!ParseBindAddress(open.bind_address, open.port, local, result)) return nullptr;
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) {
    Fail(result, OpenKind::Error, "socket: " + orvex::ErrnoText(errno));
    return nullptr;
  }
  // Must be set before bind. It lets a new listener take the port while connections of an earlier
  // one linger in TIME_WAIT.
  const int on = 1;
  (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 || ::listen(socket, 1) != 0) {
    const int error = errno;
    ::close(socket);
    Fail(result, OpenKind::BindFailed, BindFailureDetail("TCP", open.bind_address, open.port, error));
    return nullptr;
  }
  // Accepted sockets inherit these sizes, so they can already count in the handshake, which is
  // over by the time TcpChannel raises its own.
  RaiseBuffers(socket);
  Succeed(result, 0.0);
  return std::make_unique<TcpPendingListener>(socket);
}

// Tries until the deadline as long as the peer refuses, so this end may start before the listener
// does. Each attempt takes a new socket, because one whose connect failed cannot be relied on for
// another.
std::unique_ptr<LinkChannel> ConnectTcp(const StreamOpen& open, const std::atomic<bool>& cancel, OpenResult& result) {
  sockaddr_in peer{};
  if (open.peer.address.empty() || !ParseIpv4(open.peer.address, open.peer.port, peer)) {
    Fail(result, OpenKind::Error, InvalidPeerText(open.peer.address, "an IPv4 address"));
    return nullptr;
  }
  sockaddr_in local{};
  // Port 0 leaves the local port to the system; open.port is not used on this side.
  if (!ParseBindAddress(open.bind_address, 0, local, result)) return nullptr;
  const std::string peer_text = open.peer.ToString();
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::milliseconds(open.timeout_ms);
  std::string last_error;
  bool refused = false;
  while (Clock::now() < deadline) {
    if (cancel.load()) break;
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
      Fail(result, OpenKind::Error, "socket: " + orvex::ErrnoText(errno));
      return nullptr;
    }
    if (!open.bind_address.empty()) {
      if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        const int error = errno;
        ::close(socket);
        Fail(result, OpenKind::BindFailed, BindFailureDetail("TCP", open.bind_address, 0, error));
        return nullptr;
      }
    }
    // Raised before connect because the TCP window scale is settled in the handshake. Non-blocking
    // mode then lets AwaitConnect watch the cancel flag and the deadline.
    RaiseBuffers(socket);
    (void)orvex::SetSocketBlocking(socket, false);
    int error = 0;
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) != 0) {
      error = errno;
      if (error == EINPROGRESS || error == EAGAIN) error = AwaitConnect(socket, deadline, cancel);
    }
    if (error == 0) {
      Succeed(result, MsSince(start));
      return std::make_unique<TcpChannel>(socket);
    }
    ::close(socket);
    if (error == -1) break;
    if (error == ECONNREFUSED) {
      last_error = "connection refused by " + peer_text + ": nothing listening, or the port is closed";
      // Stays set over later attempts, so unless cancelled or ended by another error, the outcome
      // is Refused even if the last attempt simply ran out of time.
      refused = true;
      // Wait before the next attempt, watching the cancel flag.
      const auto retry = std::min(Clock::now() + std::chrono::milliseconds(250), deadline);
      while (!cancel.load() && Clock::now() < retry) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // These end the attempts at once. Without an earlier refusal or a cancel, they are reported as
    // TimedOut with the system's text in brackets.
    if (error == ENETUNREACH || error == ETIMEDOUT || error == EHOSTUNREACH) {
      last_error = orvex::ErrnoText(error);
      break;
    }
    Fail(result, OpenKind::Error, "connect to " + peer_text + ": " + orvex::ErrnoText(error));
    return nullptr;
  }
  // Read first, so a cancel takes precedence over a refusal or a timeout; the detail already in
  // result is kept.
  if (cancel.load()) {
    Fail(result, OpenKind::Cancelled, result.detail);
  } else if (refused) {
    Fail(result, OpenKind::Refused, last_error);
  } else {
    std::string detail = "no answer from " + peer_text + " within " + std::to_string(open.timeout_ms / 1000) + " s";
    if (!last_error.empty()) detail += " (" + last_error + ")";
    Fail(result, OpenKind::TimedOut, detail);
  }
  return nullptr;
}

}  // namespace orvex::linktest
