// The SRT channel (message mode) and its opening.
#include <netinet/in.h>
#include <srt/srt.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "linktest/ChannelText.h"
#include "linktest/LinkChannel.h"
#include "net/SrtListener.h"
#include "net/SrtManager.h"
#include "net/SrtSocket.h"

namespace orvex::linktest {
namespace {

using Clock = std::chrono::steady_clock;
// Close only sets a flag, so this slice bounds how long a receive without data runs before it sees
// the flag.
constexpr int kSrtReceiveSliceMs = 100;
// A send waits in slices too, so that Close ends it: a send into a full
// buffer (the path gone dead) waited until the library gave the connection
// up, some seconds later, past any cancel.
constexpr int kSrtSendSliceMs = 100;

double MsSinceSrtStart(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

orvex::srt_transport::SrtOptions LinkOptions(int connect_timeout_ms) {
  orvex::srt_transport::SrtOptions options;
  options.latency_ms = 120;
  options.connect_timeout_ms = connect_timeout_ms;
  options.peer_idle_timeout_ms = 5000;
  options.dscp = 46;
  return options;
}

// The IPv4 text of an SRT socket's address. With IPv6 on, a listener without
// a bind address listens on both families, and an IPv4 caller's connection is
// named by an IPv4-mapped IPv6 address on either end: that is the IPv4 address
// too. Any other IPv6 address has no IPv4 text: empty.
std::string SrtAddressText(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return orvex::srt_transport::FormatAddress(reinterpret_cast<const sockaddr_in&>(address));
  }
  if (address.ss_family != AF_INET6) return {};
  const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
  if (!IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) return {};
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_port = six.sin6_port;
  // Bytes 12 to 15 of a mapped address are the IPv4 address; they and the port are already in
  // network byte order, so both are copied unconverted.
  std::memcpy(&four.sin_addr, six.sin6_addr.s6_addr + 12, sizeof(four.sin_addr));
  return orvex::srt_transport::FormatAddress(four);
}

// Owns a connected socket. Send and Receive may be running on other threads when Close is called;
// the socket itself is closed only in the destructor, so the channel must outlive every call into
// it.
class SrtChannel final : public LinkChannel {
 public:
  // peer: the address the connection was made with (the library reports no
  // peer name for a caller's socket).
  SrtChannel(int socket, std::string peer) : socket_(socket) {
    max_record_ = SrtMaxRecord(orvex::srt_transport::ConnectedPayloadSize(socket_));
    (void)orvex::srt_transport::SetReceiveBlocking(socket_, true, kSrtReceiveSliceMs);
    (void)orvex::srt_transport::SetSendBlocking(socket_, true);
    const int slice = kSrtSendSliceMs;
    (void)srt_setsockflag(socket_, SRTO_SNDTIMEO, &slice, sizeof(slice));
    sockaddr_storage address{};
    int length = sizeof(address);
    if (srt_getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      local_address = SrtAddressText(address);
    peer_address = std::move(peer);
  }
  // Members are destroyed after this body, so library_ still exists while the socket is closed.
  ~SrtChannel() override { orvex::srt_transport::CloseSrtSocket(socket_); }

  bool Send(const std::uint8_t* data, std::size_t size, bool) override {
    if (closed_.load() || size > max_record_) return false;
    // Held through the retries, so a second sender waits until the first record has gone out or
    // failed; after Close both leave through the loop's test.
    std::lock_guard hold(send_mutex_);
    while (!closed_.load()) {
      if (srt_sendmsg2(socket_, reinterpret_cast<const char*>(data), static_cast<int>(size), nullptr) != SRT_ERROR) {
        return true;
      }
      const int error = srt_getlasterror(nullptr);
      // A slice that ran out on a full buffer has queued nothing, so the same record is tried
      // again; any other error ends the send.
      if (error != SRT_ETIMEOUT && error != SRT_EASYNCSND) return false;
    }
    return false;
  }

  // The deadline is looked at only after a receive, so a timeout of 0 still makes one attempt, and
  // a wait can run over by up to about one slice: with 250 ms and no data, the slices end near
  // 100, 200 and 300 ms, and Timeout comes at the third.
  ReceiveStatus Receive(std::uint8_t* buffer, std::size_t capacity, int timeout_ms, std::size_t& size,
                        SocketAddress& from) override {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!closed_.load()) {
      const int got = srt_recvmsg2(socket_, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), nullptr);
      if (got > 0) {
        size = static_cast<std::size_t>(got);
        from = SocketAddress{};
        return ReceiveStatus::Ok;
      }
      const SRT_SOCKSTATUS state = srt_getsockstate(socket_);
      // An empty slice and a lost connection both give no bytes; the socket's state tells them
      // apart.
      if (state == SRTS_BROKEN || state == SRTS_CLOSED || state == SRTS_NONEXIST) return ReceiveStatus::Closed;
      if (Clock::now() >= end) return ReceiveStatus::Timeout;
    }
    return ReceiveStatus::Closed;
  }

  std::size_t MaxRecord() const override { return max_record_; }
  // Closing the socket here would pull it from under a running Send or Receive; they see the flag
  // after about one slice instead.
  void Close() override { closed_.store(true); }
  bool ReadSrtStats(orvex::SrtLinkStats& stats) override { return orvex::srt_transport::ReadSrtStats(socket_, stats_widener_, stats);
  }

 private:
  orvex::srt_transport::SrtManager library_;
  int socket_;
  orvex::srt_transport::SrtCounterWidener stats_widener_;
  std::atomic<bool> closed_{false};
  std::mutex send_mutex_;
  std::size_t max_record_ = 1316;
};

class SrtPendingListener final : public PendingListener {
 public:
  bool Open(const StreamOpen& open, std::string& error) {
    return listener_.Open(open.bind_address, open.port, 1, LinkOptions(3000), error);
  }

  // Waits in short rounds so that a cancel is noticed between them. The time limit is tested
  // first: when both apply the result is TimedOut, and a timeout of 0 never accepts.
  std::unique_ptr<LinkChannel> Accept(int timeout_ms, const std::atomic<bool>& cancel, OpenResult& result) override {
    const auto start = Clock::now();
    while (true) {
      if (Clock::now() - start >= std::chrono::milliseconds(timeout_ms)) {
        result.kind = OpenKind::TimedOut;
        result.detail = "no SRT caller arrived within " + std::to_string(timeout_ms / 1000) + " s";
        return nullptr;
      }
      if (cancel.load()) {
        result.kind = OpenKind::Cancelled;
        return nullptr;
      }
      int socket = -1;
      sockaddr_storage peer{};
      std::string error;
      const int accepted = listener_.Accept(100, socket, peer, error);
      if (accepted == 2) {
        result.kind = OpenKind::Error;
        result.detail = "SRT accept failed: " + error;
        return nullptr;
      }
      // 0 comes with a socket, which the new channel then owns, and 2 is a failure; any other
      // value starts the next round.
      if (accepted == 0) {
        result.kind = OpenKind::Connected;
        result.detail.clear();
        result.connect_ms = MsSinceSrtStart(start);
        return std::make_unique<SrtChannel>(socket, SrtAddressText(peer));
      }
    }
  }

 private:
  // Declared before listener_, so it is destroyed after it.
  orvex::srt_transport::SrtManager library_;
  orvex::srt_transport::SrtListener listener_;
};

}  // namespace

// Sizes 1 to 1315 pass unchanged and everything else becomes 1316: 1200 stays 1200, while 0, a
// negative size and 1456 each give 1316.
std::size_t SrtMaxRecord(int payload_size) {
  return payload_size >= 1 && payload_size <= 1315 ? static_cast<std::size_t>(payload_size) : 1316;
}

std::unique_ptr<PendingListener> ListenSrt(const StreamOpen& open, OpenResult& result) {
  if (!CheckBindAddress(open.bind_address, result)) return nullptr;
  auto listener = std::make_unique<SrtPendingListener>();
  std::string error;
  if (!listener->Open(open, error)) {
    result.kind = OpenKind::BindFailed;
    result.detail = "SRT could not listen on " + (open.bind_address.empty() ? std::string("*") : open.bind_address) +
                    ":" + std::to_string(open.port) + ": " + error;
    result.connect_ms = 0.0;
    return nullptr;
  }
  // Connected means only that the port is listening; the caller arrives through Accept, which sets
  // the result again.
  result.kind = OpenKind::Connected;
  result.detail.clear();
  return listener;
}

std::unique_ptr<LinkChannel> ConnectSrt(const StreamOpen& open, const std::atomic<bool>& cancel, OpenResult& result) {
  sockaddr_storage peer{};
  if (open.peer.address.empty() || !orvex::srt_transport::MakeAddress(open.peer.address, open.peer.port, peer, false)) {
    result.kind = OpenKind::Error;
    result.detail = InvalidPeerText(open.peer.address, "an IP address");
    return nullptr;
  }
  // Lives until this function returns, by when a new channel holds a library_ of its own, so the
  // two overlap.
  orvex::srt_transport::SrtManager library;
  const auto start = Clock::now();
  std::string error;
  orvex::ConnectionError code = orvex::ConnectionError::ConnectFailed;
  const int socket =
      orvex::srt_transport::ConnectCancellable(peer, LinkOptions(open.timeout_ms), cancel, error, &code, "", "");
  const std::string peer_text = open.peer.ToString();
  if (socket < 0) {
    result.connect_ms = 0.0;
    // Tested first because a cancelled connect also comes back without a socket and would
    // otherwise be told as one of the failures below.
    if (cancel.load()) {
      result.kind = OpenKind::Cancelled;
    } else if (code == orvex::ConnectionError::InterfaceNotFound) {
      result.kind = OpenKind::BindFailed;
      result.detail = error;
    } else if (code == orvex::ConnectionError::HandshakeFailed) {
      result.kind = OpenKind::HandshakeFailed;
      result.detail = "the SRT listener at " + peer_text + " turned the connection down: " + error;
    } else {
      // code starts as ConnectFailed, so a failure that leaves it unchanged ends here too.
      result.kind = OpenKind::TimedOut;
      result.detail = "no SRT answer from " + peer_text + ": " + error;
    }
    return nullptr;
  }
  auto channel = std::make_unique<SrtChannel>(socket, peer.ss_family == AF_INET ? peer_text : std::string());
  result.kind = OpenKind::Connected;
  result.detail.clear();
  result.connect_ms = MsSinceSrtStart(start);
  return channel;
}

}  // namespace orvex::linktest
