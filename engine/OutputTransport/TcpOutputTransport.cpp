/*
 * Writes length-framed packets to a set of TCP destinations without ever waiting on a socket in
 * the send path. Connections, retry states, statuses and destinations are parallel vectors, so one
 * index names the same slot in each of them. A single reconnect thread calls the connect-role
 * slots, while a listen-role slot (tcp_role 2) has an accept thread that installs its callers.
 * Senders and threads meet under connections_mutex_, but name lookups, connects and listener
 * opening run outside it, so a slow peer cannot hold up the audio. When a socket takes only part
 * of a frame, the rest stays in that slot's pending buffer and goes out before anything else,
 * which keeps the receiver's framing intact.
 */
#include "OutputTransport/TcpOutputTransport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>

#include "OutputTransport/ReconnectSchedule.h"
#include "OutputTransport/SenderThreadRefusal.h"
#include "config/IpAddr.h"
#include "config/IpEndpoint.h"
#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "net/ErrnoText.h"
#include "net/InterfaceBinding.h"
#include "config/InterfaceLookup.h"
#include "net/Ipv6Socket.h"
#include "net/LegClock.h"
#include "net/ListenerWait.h"
#include "common/NetworkPolicy.h"
#include "net/ReturnRoute.h"
#include "net/SocketBuffers.h"
#include "net/TcpFramer.h"
#include "system/SocketHelpers.h"

namespace {

// Steady times in this code are nanosecond counts, so a difference divided by kSecond is in
// seconds and one divided by 1'000'000 is in milliseconds.
constexpr std::int64_t kSecond = 1'000'000'000;
// The largest frame a receiver takes: the buffers of the send path are this
// big from the start. A larger packet (which no receiver would take) grows them.
constexpr std::size_t kFrameCapacity = TcpFramer::kHeaderSize + TcpFramer::kMaxPayloadLength;
// A listener that could not open is tried again after this, then as a
// connect slot is retried.
constexpr std::int64_t kFirstListenRetryNs = kSecond;
// How often an open connection is looked at for a peer that has gone.
constexpr std::int64_t kPeerCheckNs = kSecond;

// Shared by all transports of the process: the first socket configured reports the buffer size it
// got, later ones stay quiet.
std::atomic<bool> g_buffer_logged{false};

std::string Endpoint(const RemoteAddressConfig& destination) {
  return destination.ip_address + ":" + std::to_string(destination.port);
}

// Turns the errno of a failed bind() into the error shown for the slot. EACCES is grouped with
// EADDRINUSE, as in both cases this process cannot have the port. The caller has to save errno
// before closing the socket, since close() may overwrite it.
orvex::ConnectionError ClassifyBindError(int error) {
  switch (error) {
    case EACCES:
    case EADDRINUSE: return orvex::ConnectionError::PortInUse;
    case ENODEV:
    case EADDRNOTAVAIL: return orvex::ConnectionError::InterfaceNotFound;
    case ENETUNREACH:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTUNREACH: return orvex::ConnectionError::ConnectFailed;
    default: return orvex::ConnectionError::SocketError;
  }
}

}  // namespace

// Creates all slots before the first thread starts, because the threads index these vectors and
// growing them later would move the elements. Listeners are opened right here; connect slots are
// only marked down and due. The mask keeps the six bits a DSCP has: 0xEE becomes 0x2E.
TcpOutputTransport::TcpOutputTransport(const std::vector<RemoteAddressConfig>& destinations, unsigned char dscp)
    : dscp_(static_cast<std::uint8_t>(dscp & 0x3F)), full_log_(kSecond, {}), again_log_(kSecond, {}) {
  const std::size_t n = destinations.size();
  LOG(INFO) << "TcpOutputTransport: Initializing with " << n << " destination(s)";
  connections_.reserve(n);
  reconnect_.reserve(n);
  slots_.reserve(n);
  destinations_.reserve(n);
  frame_.reserve(kFrameCapacity);
  const std::int64_t now = orvex::LegSteadyNs();
  for (std::size_t k = 0; k < n; ++k) {
    const RemoteAddressConfig& destination = destinations[k];
    connections_.emplace_back();
    // Reserved at full frame size so that keeping the rest of a partly sent frame needs no
    // allocation in the send path. Code that replaces a connection carries this buffer over for
    // the same reason.
    connections_.back().pending.reserve(kFrameCapacity);
    destinations_.push_back(destination);
    reconnect_.emplace_back();
    slots_.emplace_back();
    if (destination.tcp_role == 2) {
      LOG(INFO) << "TcpOutputTransport: Listen-mode destination " << (k + 1) << "/" << n
                << " port=" << destination.port;
      orvex::ConnectionError error = orvex::ConnectionError::SocketError;
      std::string reason;
      // The slot keeps its accept thread when its listener cannot open (its
      // port taken): the thread opens it again, so the destination serves
      // once the port is free.
      auto state = std::make_shared<ListenState>();
      state->index = k;
      // Registered before Listen runs, so that a slot whose listener fails to open is still given
      // an accept thread.
      listen_states_.push_back(state);
      if (!Listen(destination, *state, error, reason, true)) {
        LOG(ERROR) << "TcpOutputTransport: Failed to start listening on port " << destination.port << " - "
                   << reason << "; trying again";
        slots_.back().errors.push_back(error);
        slots_.back().last_error = reason;
      }
    } else {
      // Connected by the reconnect thread: a peer that never answers must not
      // hold up whoever builds the sender.
      LOG(INFO) << "TcpOutputTransport: Connecting to destination " << (k + 1) << "/" << n << " "
                << Endpoint(destination) << " in the background";
      ReconnectState& state = reconnect_.back();
      state.down = true;
      state.down_since = now;
      state.next_attempt = now;
      // Backdated by the longest warning interval, so the first failed attempt is reported at
      // once. MarkDown sets this time to now instead, which keeps a lost connection quiet for its
      // first 10 seconds of retries.
      state.last_warning = now - 300 * kSecond;
    }
  }
  try {
    StartAcceptThreads();
    {
      // Accept threads may already have installed a caller by now, so readiness is worked out from
      // the sockets under the mutex and not assumed to be false.
      std::lock_guard<std::mutex> lock(connections_mutex_);
      RecomputeReady();
    }
    if (HasConnectModeDestinations()) {
      LOG(INFO) << "TcpOutputTransport: " << n << " destination(s); reconnect thread connects the connect-role ones";
      reconnect_thread_ = std::thread(&TcpOutputTransport::ReconnectThreadFunc, this);
    } else {
      LOG(INFO) << "TcpOutputTransport: Listening with " << n << " destination(s)";
    }
  } catch (const std::system_error& error) {
    // Half a sender would hold its listening ports with nobody to accept
    // there: it lets everything go and is made again by its owner.
    start_refusal_ = orvex::SenderThreadRefusal(error);
    // Joins whichever threads did start and closes the listeners. The destructor will call Stop
    // again, which then finds nothing left to join or close.
    Stop();
  }
}

TcpOutputTransport::~TcpOutputTransport() {
  LOG(INFO) << "TcpOutputTransport: Shutting down " << connections_.size() << " connection(s)";
  Stop();
  std::lock_guard<std::mutex> lock(connections_mutex_);
  connections_.clear();
}

// The order matters. The stop flag is raised first, then the sleepers are woken; passing through
// wake_mutex_ in between means a thread that has just tested its predicate cannot miss the
// notification. The joins happen without connections_mutex_, since the threads take it themselves
// and would deadlock. Connections are closed last, when no thread is left to install a new one.
void TcpOutputTransport::Stop() {
  stopping_.store(true);
  {
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_ = true;
  }
  wake_cv_.notify_all();
  if (reconnect_thread_.joinable()) reconnect_thread_.join();
  StopListenSockets();
  std::lock_guard<std::mutex> lock(connections_mutex_);
  for (auto& connection : connections_) {
    // Released ahead of the close, while the descriptor number still means this socket; once
    // closed, the kernel may hand the same number to another one.
    connection.marking.Release();
    CloseSocket(connection.socket);
  }
  ready_.store(false);
}

// Runs on the reconnect thread without connections_mutex_, filling an info that no other thread
// can see yet. On success info.socket owns the descriptor. On failure the descriptor is closed,
// info.socket is left as it was, and error and reason say why.
bool TcpOutputTransport::Connect(const RemoteAddressConfig& destination, ConnectionInfo& info,
                                 orvex::ConnectionError& error, std::string& reason) {
  LOG(INFO) << "TcpOutputTransport: Connect attempt to " << Endpoint(destination);
  error = orvex::ConnectionError::SocketError;
  // Looked up anew at every attempt (bounded), so a destination whose name
  // moved is called at its new address.
  const auto address = orvex::ResolveConnectTarget(destination.ip_address, orvex::kConnectLookupLimit, stopping_);
  if (!address) {
    LOG(ERROR) << "TcpOutputTransport: Could not resolve address: " << destination.ip_address;
    error = orvex::ConnectionError::AddressUnresolved;
    // No socket call failed: an error number kept from an earlier attempt is not this one's.
    last_errno_.store(0);
    reason = "could not resolve address " + destination.ip_address;
    return false;
  }
  const std::string resolved = address->toString();
  int fd = ::socket(address->addressFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int code = errno;
    last_errno_.store(code);
    reason = orvex::ErrnoText(code);
    LOG(ERROR) << "TcpOutputTransport: socket() failed: " << reason;
    return false;
  }
  info.peer_length = address->toSockaddr(static_cast<std::uint16_t>(destination.port), info.peer);
  std::string local_address;
  bool pinned = false;
  if (!destination.destination_interface_address.empty()) {
    // For IPv6 the interface lookup can yield both a source address and an interface index, and
    // the index becomes the scope of the destination. peer_length is set again because the peer
    // address is rewritten with that scope.
    if (address->isV6()) {
      if (auto found = orvex::ResolveIpv6Interface(destination.destination_interface_address, *address)) {
        if (found->source) local_address = found->source->toString();
        // A link-local destination is reached on the interface's link alone.
        info.peer_length = orvex::ScopedDestination(*address, found->index)
                               .toSockaddr(static_cast<std::uint16_t>(destination.port), info.peer);
      }
    } else {
      local_address = ServiceUtils::resolveDestinationInterfaceToIpv4(destination.destination_interface_address);
    }
    std::string text;
    if (!orvex::bindToInterface(fd, destination.destination_interface_address, local_address, text, &pinned)) {
      LOG(ERROR) << "TcpOutputTransport: " << text;
      CloseSocket(fd);
      error = orvex::ConnectionError::InterfaceNotFound;
      // Zero stands for no system error: the explanation is in reason, and GetLastError must not
      // show a number left by an earlier attempt.
      last_errno_.store(0);
      reason = text;
      return false;
    }
  }
  // Non-blocking before connect(), so the call returns EINPROGRESS and the wait below decides how
  // long to stay. A blocking connect would last as long as the kernel's own timeout and could not
  // be cancelled.
  orvex::SetSocketBlocking(fd, false);
  int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&info.peer), info.peer_length);
  if (result != 0 && errno == EINPROGRESS) {
    // Waited for in slices: a sender being removed does not wait out the attempt.
    const std::int64_t deadline = orvex::LegSteadyNs() + std::int64_t{kConnectTimeoutMs} * 1'000'000;
    // After the loop, wait above zero means the socket became writable, zero means the deadline
    // passed or a stop was asked for, and below zero means polling failed with errno set. An
    // interrupted poll is turned back into zero so that it still goes through the deadline check
    // and cannot extend the attempt.
    int wait = 0;
    while (!stopping_.load()) {
      wait = orvex::WaitForWritable(fd, kConnectWaitSliceMs);
      if (wait > 0 || (wait < 0 && errno != EINTR)) break;
      wait = 0;
      if (orvex::LegSteadyNs() >= deadline) break;
    }
    // Tested before the timeout case, so that removing a sender is not reported as a destination
    // that timed out, and last_errno_ keeps its value.
    if (wait == 0 && stopping_.load()) {
      CloseSocket(fd);
      reason = "connect() cancelled";
      error = orvex::ConnectionError::ConnectFailed;
      return false;
    }
    if (wait <= 0) {
      const int code = wait == 0 ? ETIMEDOUT : errno;
      last_errno_.store(code);
      reason = orvex::ErrnoText(code);
      // With IPv4 a silent failure may come from replies leaving by another interface, so the
      // return route is examined. A problem found there is shown as ReturnRouteMismatch in place
      // of the general ConnectFailed.
      if (address->isV4()) {
        const orvex::ReturnRoute route = orvex::checkReturnRoute(resolved, local_address);
        LOG(ERROR) << "connect() to " << Endpoint(destination) << " timed out or failed: " << orvex::ErrnoText(code) << "; "
                   << orvex::describeReturnRoute(route, resolved, local_address, pinned);
        error = route.Problem(pinned) ? orvex::ConnectionError::ReturnRouteMismatch
                                      : orvex::ConnectionError::ConnectFailed;
      } else {
        orvex::IpEndpoint endpoint{*address, static_cast<std::uint16_t>(destination.port)};
        LOG(ERROR) << "connect() to " << endpoint.toString() << " timed out or failed: " << orvex::ErrnoText(code);
        error = orvex::ConnectionError::ConnectFailed;
      }
      CloseSocket(fd);
      return false;
    }
    // Writable only means that the attempt has ended, not that it succeeded. A refused connection
    // also wakes the poll, and SO_ERROR then holds ECONNREFUSED. If getsockopt itself fails,
    // so_error is still 0 and errno is used in its place.
    int so_error = 0;
    socklen_t length = sizeof(so_error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 || so_error != 0) {
      const int code = so_error != 0 ? so_error : errno;
      last_errno_.store(code);
      reason = orvex::ErrnoText(code);
      LOG(ERROR) << "connect() failed to " << Endpoint(destination) << ": " << orvex::ErrnoText(code);
      CloseSocket(fd);
      error = orvex::ConnectionError::ConnectFailed;
      return false;
    }
  } else if (result != 0) {
    const int code = errno;
    last_errno_.store(code);
    reason = orvex::ErrnoText(code);
    LOG(ERROR) << "connect() failed to " << Endpoint(destination) << ": " << reason;
    CloseSocket(fd);
    error = orvex::ConnectionError::ConnectFailed;
    return false;
  }
  // Reached both after a completed wait and when connect() succeeded at once, which happens for
  // some local destinations.
  ConfigureAudioSocket(fd);
  orvex::MarkSocket(info.marking, fd, dscp_, nullptr, "TcpOutputTransport");
  info.socket = fd;
  // The two times serve different ends: connected_at tells MarkDown how long the connection
  // lasted, and last_progress is the starting point for the stall check in SendFrame.
  info.connected_at = info.last_progress = orvex::LegSteadyNs();
  LOG(INFO) << "TcpOutputTransport: Connected to " << Endpoint(destination) << " socket=" << fd;
  return true;
}

// Said in the log at the first attempt only: the attempts after it are
// summed up by ReopenListener's paced warning.
bool TcpOutputTransport::Listen(const RemoteAddressConfig& destination, ListenState& state,
                                orvex::ConnectionError& error, std::string& reason, bool first_attempt) {
  if (first_attempt) LOG(INFO) << "TcpOutputTransport: Listen on port " << destination.port;
  // The general error, kept when socket() or listen() fails; an unresolved interface or a failed
  // bind() replaces it with something more exact.
  error = orvex::ConnectionError::SocketError;
  orvex::IpAddr bind_address;
  const std::string& interface = destination.destination_interface_address;
  if (!interface.empty()) {
    // An IPv6 literal is bound as it stands. Anything else, an IPv4 literal included, goes through
    // the IPv4 interface lookup, and a result that does not parse ends the attempt.
    auto parsed = orvex::IpAddr::parse(interface);
    if (parsed && parsed->isV6()) {
      bind_address = *parsed;
    } else {
      auto v4 = orvex::IpAddr::parse(ServiceUtils::resolveDestinationInterfaceToIpv4(interface));
      if (!v4) {
        LOG_IF(ERROR, first_attempt) << "TcpOutputTransport: invalid interface address for listen: " << interface;
        error = orvex::ConnectionError::InterfaceNotFound;
        last_errno_.store(0);
        reason = "could not resolve listen interface '" + interface + "'";
        return false;
      }
      bind_address = *v4;
    }
  } else {
    bind_address = *orvex::IpAddr::parse(orvex::NetworkPolicy::Instance().ipv6_at_start() ? "::" : "0.0.0.0");
  }
  int fd = ::socket(bind_address.addressFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A host without IPv6 sockets still gets a listener, as the wildcard can fall back to 0.0.0.0. A
  // particular IPv6 address has no IPv4 counterpart, so for it the failure stands.
  if (fd < 0 && bind_address.isV6() && bind_address.isUnspecified()) {
    bind_address = *orvex::IpAddr::parse("0.0.0.0");
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    const int code = errno;
    last_errno_.store(code);
    reason = orvex::ErrnoText(code);
    LOG_IF(ERROR, first_attempt) << "TcpOutputTransport: listen socket() failed: " << reason;
    return false;
  }
  // Without this, opening the port again soon after a close can fail with EADDRINUSE while old
  // connections are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The IPv6 wildcard takes IPv4 callers too, so it must not be IPv6-only; a socket bound to one
  // particular IPv6 address is.
  if (bind_address.isV6()) orvex::SetIpv6Only(fd, !bind_address.isUnspecified());
  // A caller may hang up between the wait and accept4(). On a blocking listener accept4() would
  // then sleep until the next caller and keep the thread from noticing a stop.
  orvex::SetSocketBlocking(fd, false);
  sockaddr_storage storage{};
  const unsigned length = bind_address.toSockaddr(static_cast<std::uint16_t>(destination.port), storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    const int code = errno;
    last_errno_.store(code);
    reason = orvex::ErrnoText(code);
    CloseSocket(fd);
    LOG_IF(ERROR, first_attempt) << "TcpOutputTransport: listen bind() failed on port " << destination.port << ": " << orvex::ErrnoText(code);
    error = ClassifyBindError(code);
    return false;
  }
  if (::listen(fd, 1) != 0) {
    const int code = errno;
    last_errno_.store(code);
    reason = orvex::ErrnoText(code);
    CloseSocket(fd);
    LOG_IF(ERROR, first_attempt) << "TcpOutputTransport: listen() failed on port " << destination.port << ": " << reason;
    return false;
  }
  // Empty for a wildcard or an IPv6 listener: only a specific IPv4 address is handed to the
  // pinning call and to the watch.
  const std::string local_address =
      bind_address.isV4() && !bind_address.isUnspecified() ? bind_address.toString() : std::string();
  std::string pin_text;
  const bool pinned = orvex::pinToInterfaceOf(fd, local_address, pin_text);
  state.watch.Reset("TcpOutputTransport port " + std::to_string(destination.port), local_address,
                    static_cast<unsigned short>(destination.port), pinned);
  // Published last, when the socket already listens. From here on the state owns the descriptor,
  // and StopListenSockets reads it from another thread, hence the atomic store.
  state.socket.store(fd);
  LOG(INFO) << "TcpOutputTransport: Listening on port " << destination.port
            << " for incoming connection (conn_index=" << state.index << ")";
  return true;
}

// A listener that could not open, or failed, is opened again at the pacing of
// a connect slot's attempts (every 1 s for the first minute down, then rarer);
// the slot's error stays shown until it opens and is cleared then.
bool TcpOutputTransport::ReopenListener(ListenState& state, ListenRetry& retry) {
  {
    // Only stopping_ ends this wait early. wake_ belongs to the reconnect thread, which shares the
    // condition variable: a notification meant for that thread wakes this one too, finds the
    // predicate false and lets it sleep on without using up the flag.
    std::unique_lock<std::mutex> lock(wake_mutex_);
    const auto delay = std::chrono::nanoseconds(std::max<std::int64_t>(0, retry.next_attempt - orvex::LegSteadyNs()));
    wake_cv_.wait_for(lock, delay, [this] { return stopping_.load(); });
  }
  if (stopping_.load()) return false;
  const std::size_t i = state.index;
  const RemoteAddressConfig& destination = destinations_[i];
  orvex::ConnectionError error = orvex::ConnectionError::SocketError;
  std::string reason;
  // Done without connections_mutex_, so sending to the other slots goes on while the interface is
  // looked up and the port is bound; the outcome is recorded under the mutex afterwards.
  const bool opened = Listen(destination, state, error, reason, false);
  const std::int64_t now = orvex::LegSteadyNs();
  const std::int64_t down = now - retry.down_since;
  std::lock_guard<std::mutex> lock(connections_mutex_);
  SlotStatus& slot = slots_[i];
  if (opened) {
    slot.errors.clear();
    slot.last_error.clear();
    LOG(INFO) << "TcpOutputTransport: listener for conn_index=" << i << " open again after " << down / 1'000'000
              << " ms";
    return true;
  }
  // The newest failure is the slot's error, however many attempts failed.
  slot.errors.assign(1, error);
  slot.last_error = reason;
  retry.next_attempt = now + orvex::ReconnectRetryDelayNs(down);
  if (now - retry.last_warning >= orvex::ReconnectWarningIntervalNs(down)) {
    retry.last_warning = now;
    LOG(WARNING) << "TcpOutputTransport: port " << destination.port << " of conn_index=" << i << " cannot listen for "
                 << down / kSecond << "s (" << reason << "); still trying";
  }
  return false;
}

// Used for called and accepted sockets alike. An accepted socket does not inherit non-blocking
// mode from its listener on Linux, so it has to be set here; otherwise a send could block with
// connections_mutex_ held and stall all slots.
void TcpOutputTransport::ConfigureAudioSocket(int socket) {
  if (socket < 0) return;
  orvex::SetSocketBlocking(socket, false);
  // Switches off Nagle's algorithm, which would hold small frames back until earlier data is
  // acknowledged and so add delay to the audio.
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const auto sizing = orvex::sizeTcpSocketBuffer(socket, SO_SNDBUF, orvex::kMediaSocketBufferBytes);
  if (!g_buffer_logged.exchange(true)) {
    const std::string text = orvex::describeTcpSocketBuffer(sizing, SO_SNDBUF, orvex::kMediaSocketBufferBytes);
    // A warning is due only when the buffer was set explicitly and came out smaller than
    // requested; any other outcome is plain information.
    if (sizing.is_explicit && sizing.size && *sizing.size < orvex::kMediaSocketBufferBytes)
      LOG(WARNING) << "TcpOutputTransport: " << text;
    else
      LOG(INFO) << "TcpOutputTransport: " << text;
  }
}

// Writes until everything is out, the socket is full or it fails; sent is valid with all three
// results. If a socket takes 60 of 100 bytes and then has no room, the result is WouldBlock with
// sent at 60, and the caller must keep the other 40. ENOBUFS counts as a passing shortage, not as
// a broken connection. MSG_NOSIGNAL turns a write to a closed peer into EPIPE where SIGPIPE could
// end the process.
TcpOutputTransport::SendResult TcpOutputTransport::SendSome(int socket, const std::uint8_t* data,
                                                            std::size_t length, std::size_t& sent) {
  sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(socket, data + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      last_errno_.store(EPIPE);
      return SendResult::Error;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::WouldBlock;
    last_errno_.store(errno);
    return SendResult::Error;
  }
  return SendResult::Done;
}

// Needs connections_mutex_ held. Returns true when some connection took the frame or is still
// waiting for its greeting. For audio, connections that merely have full buffers also count as
// true, so the caller does not mistake a drop for a lost link; for an identity message or greeting
// they do not. payload_size is what the byte counters show, without the frame header.
bool TcpOutputTransport::SendFrame(const std::uint8_t* frame, std::size_t framed_size, std::size_t payload_size,
                                   bool clock_identity, bool greeting) {
  const std::int64_t now = orvex::LegSteadyNs();
  bool taken = false;
  bool full = false;
  bool waiting = false;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    ConnectionInfo& connection = connections_[i];
    if (connection.socket < 0) continue;
    // A greeting goes only to connections that wait for one, and other frames only to those that
    // do not. A new connection therefore gets no audio ahead of its greeting.
    if (connection.greeting_due != greeting) {
      // A connection waiting for its greeting is up: the frame is not lost
      // to a failing sender, it is not yet for that connection.
      waiting = waiting || connection.greeting_due;
      continue;
    }
    if (clock_identity && !destinations_[i].send_clock_identity) continue;
    SlotStatus& slot = slots_[i];
    bool blocked = false;
    if (connection.pending_offset >= connection.pending.size()) {
      connection.pending.clear();
      connection.pending_offset = 0;
    } else {
      // The rest of an earlier frame must go first, or the receiver would read the new header as
      // part of the old payload. Suppose 400 bytes of a 1000-byte frame went out: pending holds
      // 600. If the next call gets 500 of them out, the offset is 500 and the new frame is
      // dropped; once the last 100 are gone, a new frame may start.
      std::size_t sent = 0;
      const SendResult result = SendSome(connection.socket, connection.pending.data() + connection.pending_offset,
                                         connection.pending.size() - connection.pending_offset, sent);
      if (sent > 0) {
        connection.last_progress = now;
        connection.pending_offset += sent;
      }
      if (result == SendResult::Error) {
        if (!clock_identity) ++slot.send_errors;
        slot.last_error = orvex::ErrnoText(last_errno_.load());
        LOG(WARNING) << "send failed conn_index=" << i << ": " << slot.last_error
                     << ", closing and scheduling reconnect";
        CloseConnection(i);
        continue;
      }
      if (result == SendResult::WouldBlock) {
        // The remainder is still in the way, so the new frame is not tried: sent stays 0 and the
        // code below treats it as dropped.
        blocked = true;
      } else {
        connection.pending.clear();
        connection.pending_offset = 0;
      }
    }
    std::size_t sent = 0;
    if (!blocked) {
      const SendResult result = SendSome(connection.socket, frame, framed_size, sent);
      if (sent > 0) connection.last_progress = now;
      if (result == SendResult::Error) {
        if (!clock_identity) ++slot.send_errors;
        slot.last_error = orvex::ErrnoText(last_errno_.load());
        LOG(WARNING) << "send failed conn_index=" << i << " size=" << framed_size << ": " << slot.last_error
                     << ", closing and scheduling reconnect";
        CloseConnection(i);
        continue;
      }
    }
    if (sent > 0) {
      // A frame that has begun counts as sent, because its remaining bytes are bound to follow on
      // this connection or the connection is closed. pending is empty at this point, so the
      // assignment loses nothing.
      if (sent < framed_size) {
        connection.pending.assign(frame + sent, frame + framed_size);
        connection.pending_offset = 0;
      }
      taken = true;
      // Cleared once the greeting has at least begun to go out. A connection whose buffer was full
      // keeps waiting and is offered the next greeting.
      if (greeting) connection.greeting_due = false;
      if (clock_identity) continue;
      const std::int64_t wall = orvex::LegWallMs();
      // The same packet is counted twice on purpose: total runs for the life of the slot, while
      // connection starts from zero with each new peer.
      for (Counters* counters : {&slot.total, &slot.connection}) {
        counters->packets_sent += 1;
        counters->bytes_sent += payload_size;
        counters->last_send_ms = wall;
      }
      if (connection.drop_run_count > 0) {
        if (again_log_.should_log(now))
          LOG(INFO) << "conn_index=" << i << " sending again after dropping " << connection.drop_run_count
                    << " frame(s) over " << (now - connection.drop_run_start) / 1'000'000
                    << " ms (dropped_total=" << dropped_total_.load() << ")";
        connection.drop_run_start = 0;
        connection.drop_run_count = 0;
      }
      continue;
    }
    // Nothing of the frame went out: drop it whole for this connection.
    if (!clock_identity) {
      ++slot.packets_dropped;
      const std::uint64_t total = dropped_total_.fetch_add(1) + 1;
      // Only the first drop of a run notes the start time and may log. The run ends with the next
      // frame that gets through, which reports its length and duration.
      if (connection.drop_run_count++ == 0) {
        connection.drop_run_start = now;
        if (full_log_.should_log(now))
          LOG(WARNING) << "send buffer full on conn_index=" << i << ", dropping audio until it drains (dropped_total="
                       << total << ")";
      }
    }
    // Looked at only when no byte of this frame went out. A slow peer that still drains its
    // remainder had last_progress set to now above and is kept; one that has taken nothing for
    // longer than kStallNs is closed, so the slot can get a working connection.
    if (now - connection.last_progress > kStallNs) {
      if (clock_identity)
        LOG(WARNING) << "conn_index=" << i << " accepted no data for " << (now - connection.last_progress) / 1'000'000
                     << " ms, closing and scheduling reconnect";
      else
        LOG(WARNING) << "conn_index=" << i << " accepted no data for " << (now - connection.last_progress) / 1'000'000
                     << " ms, closing and scheduling reconnect (dropped_total=" << dropped_total_.load() << ")";
      CloseConnection(i);
    }
    full = true;
  }
  if (taken || waiting) return true;
  // Needed only on this path: had a connection taken the frame or been waiting, it would still be
  // open and ready_ would rightly stay true. Here the loop may have closed the last one.
  RecomputeReady();
  return clock_identity ? false : full;
}

// The readiness test spares the lock while nothing is connected; SendFrame looks at the sockets
// again under the mutex. frame_ is one buffer shared by all calls, so it may be filled only with
// the mutex held.
bool TcpOutputTransport::SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t /*rtp_timestamp*/,
                                   std::uint16_t /*sequence*/) {
  if (!IsReady()) return false;
  std::lock_guard<std::mutex> lock(connections_mutex_);
  frame_.resize(TcpFramer::kHeaderSize + size);
  TcpFramer::Framer::EncodeInto(data, size, frame_.data());
  return SendFrame(frame_.data(), frame_.size(), size, false);
}

bool TcpOutputTransport::SendPtpMaster(const orvex::SourceClockIdentity& identity) {
  // Kept also while nothing is connected: the connections made later get it.
  std::lock_guard<std::mutex> lock(connections_mutex_);
  TcpFramer::Framer::EncodeSourceClockIdentityInto(identity, identity_frame_.data());
  identity_known_ = true;
  if (!IsReady()) return false;
  return SendFrame(identity_frame_.data(), identity_frame_.size(), identity_frame_.size(), true);
}

// Affects connections made from now on; those already open are not held back for a greeting.
void TcpOutputTransport::GreetFromAbove() {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  greet_from_above_ = true;
}

bool TcpOutputTransport::SendGreeting(const std::uint8_t* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  frame_.resize(TcpFramer::kHeaderSize + size);
  TcpFramer::Framer::EncodeInto(data, size, frame_.data());
  // Passed as an identity message as well as a greeting, which keeps it out of the packet and drop
  // counters and away from destinations that do not want the clock identity.
  const bool taken = SendFrame(frame_.data(), frame_.size(), size, true, true);
  RecomputeGreetingDue();
  return taken;
}

void TcpOutputTransport::RecomputeGreetingDue() {
  bool due = false;
  // The socket test matters because closing a connection leaves its greeting_due flag set; without
  // it a closed slot would go on asking for a greeting.
  for (const auto& connection : connections_) due = due || (connection.socket >= 0 && connection.greeting_due);
  greeting_due_.store(due, std::memory_order_release);
}

// Called with connections_mutex_ held, right after a new connection is placed in its slot. Either
// nothing is sent, or the connection is held back until a greeting comes from above, or the stored
// identity message is queued.
void TcpOutputTransport::GreetWithClockIdentity(std::size_t index) {
  ConnectionInfo& connection = connections_[index];
  connection.greeting_due = false;
  if (!destinations_[index].send_clock_identity) return;
  if (greet_from_above_) {
    connection.greeting_due = true;
    greeting_due_.store(true, std::memory_order_release);
    return;
  }
  if (!identity_known_) return;
  // Placed in pending as if it were the rest of an earlier frame, so SendFrame writes it ahead of
  // the first audio frame without any special case. That works only because a new connection
  // starts with pending empty.
  connection.pending.assign(identity_frame_.begin(), identity_frame_.end());
  connection.pending_offset = 0;
}

bool TcpOutputTransport::SendsSourceClockIdentity() const {
  for (const auto& destination : destinations_)
    if (destination.send_clock_identity) return true;
  return false;
}

std::string TcpOutputTransport::GetLastError() const {
  const int code = last_errno_.load();
  return code == 0 ? std::string() : orvex::ErrnoText(code);
}

std::string TcpOutputTransport::GetDescription() const {
  std::ostringstream text;
  text << "TCP[";
  for (std::size_t i = 0; i < destinations_.size(); ++i) text << (i ? "," : "") << Endpoint(destinations_[i]);
  text << "]";
  return text.str();
}

// A receiver never writes back, so a readable socket is one whose peer ended
// its side: it closed, or it only shut its writing half and still reads. An
// empty frame (a header the receiver's decoder skips) tells the two apart: a
// peer that has gone answers it with a reset, which the next look finds.
bool TcpOutputTransport::PeerHasGone(std::size_t index, int& error) {
  error = 0;
  ConnectionInfo& connection = connections_[index];
  if (connection.socket < 0) return false;
  pollfd wait{connection.socket, POLLIN, 0};
  // A timeout of zero only takes a look, since the mutex is held and senders are waiting for it.
  if (::poll(&wait, 1, 0) <= 0) return false;
  if ((wait.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    // Reading SO_ERROR also clears it, so the value is handed to the caller here. Zero remains for
    // a hang-up without an error.
    socklen_t length = sizeof error;
    if (::getsockopt(connection.socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = 0;
    return true;
  }
  // Peeks, so that whatever the peer wrote stays in the socket. A result of 0 is the end of the
  // peer's stream and leads on to the probe below.
  std::uint8_t byte = 0;
  const ssize_t peeked = ::recv(connection.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) return false;
  if (peeked < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    error = errno;
    return true;
  }
  // Never inside a frame that went out in part.
  if (connection.pending_offset < connection.pending.size()) return false;
  // Header only, no payload. If the peer is merely half closed it takes the header, and the next
  // check sends another. If it has gone, its reset shows up in poll at a later check.
  std::uint8_t empty[TcpFramer::kHeaderSize];
  TcpFramer::Framer::EncodeInto(nullptr, 0, empty);
  std::size_t sent = 0;
  if (SendSome(connection.socket, empty, sizeof empty, sent) == SendResult::Error) {
    error = last_errno_.load();
    return true;
  }
  if (sent > 0 && sent < sizeof empty) {
    // Even the probe can go out in part; its rest is kept like that of any other frame, so the
    // next one starts at a frame border.
    connection.pending.assign(empty + sent, empty + sizeof empty);
    connection.pending_offset = 0;
  }
  return false;
}

// Needs connections_mutex_ held. Finds a lost peer also while no audio is being sent, when no
// failing send would reveal it. The reconnect thread calls it for connect slots and each accept
// thread for its own slot.
void TcpOutputTransport::DropGonePeer(std::size_t index) {
  int error = 0;
  if (!PeerHasGone(index, error)) return;
  const bool listens = destinations_[index].tcp_role == 2;
  // A reset is shown as a send would have met it; a plain close leaves no error.
  if (error != 0) {
    slots_[index].last_error = orvex::ErrnoText(error);
    last_errno_.store(error);
  }
  LOG(WARNING) << "conn_index=" << index << " peer has gone ("
               << (error != 0 ? orvex::ErrnoText(error) : "it closed the connection") << "), closing and "
               << (listens ? "waiting for the next peer" : "scheduling reconnect");
  CloseConnection(index);
  RecomputeReady();
}

// Needs connections_mutex_ held and leaves ready_ to the caller. The unsent rest is thrown away,
// as a new connection has to begin at a frame border. connected_at is left alone because MarkDown
// reads it to choose the delay.
void TcpOutputTransport::CloseConnection(std::size_t index) {
  ConnectionInfo& connection = connections_[index];
  connection.marking.Release();
  CloseSocket(connection.socket);
  connection.pending.clear();
  connection.pending_offset = 0;
  connection.drop_run_start = 0;
  connection.drop_run_count = 0;
  MarkDown(index);
}

// Does nothing for listen slots, whose peers call in by themselves, nor for a slot already down,
// so down_since keeps the moment the outage began.
void TcpOutputTransport::MarkDown(std::size_t index) {
  if (index >= destinations_.size() || destinations_[index].tcp_role == 2 || reconnect_[index].down) return;
  const std::int64_t now = orvex::LegSteadyNs();
  const ConnectionInfo& connection = connections_[index];
  ReconnectState& state = reconnect_[index];
  state.down = true;
  state.down_since = now;
  // A connection that lasted at least 5 seconds is called again at once; a shorter one waits a
  // second. A peer that accepts and hangs up straight away is thus not called in a tight loop:
  // closed after 2 s it is retried 1 s later, closed after 30 s immediately.
  state.next_attempt =
      connection.connected_at != 0 && now - connection.connected_at >= 5 * kSecond ? now : now + kSecond;
  state.last_warning = now;
  {
    // Taken while the caller holds connections_mutex_. The order is therefore connections_mutex_
    // first and wake_mutex_ second; taking them the other way round anywhere could deadlock.
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_ = true;
  }
  wake_cv_.notify_all();
}

void TcpOutputTransport::RecomputeReady() {
  bool any = false;
  for (const auto& connection : connections_) any = any || connection.socket >= 0;
  ready_.store(any, std::memory_order_release);
}

bool TcpOutputTransport::HasConnectModeDestinations() const {
  for (const auto& destination : destinations_)
    if (destination.tcp_role != 2) return true;
  return false;
}

void TcpOutputTransport::StartAcceptThreads() {
  // Each thread gets a shared pointer of its own, so its state outlives the clearing of the list.
  // A refused thread throws std::system_error, which the constructor catches.
  for (auto& state : listen_states_)
    if (!state->thread.joinable()) state->thread = std::thread(&TcpOutputTransport::AcceptThreadFunc, this, state);
}

// Expects stopping_ to be set already. All listeners are woken before the first join, so the
// threads wind down together. Descriptors are closed only after the joins; closing one earlier
// could let its number be reused while an accept thread still works with it.
void TcpOutputTransport::StopListenSockets() {
  for (auto& state : listen_states_) orvex::WakeBlockedSocket(state->socket.load());
  for (auto& state : listen_states_)
    if (state->thread.joinable()) state->thread.join();
  for (auto& state : listen_states_) {
    const int fd = state->socket.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  listen_states_.clear();
}

// Resets the caller's variable to -1, the mark of a slot without a connection, which also makes a
// second call harmless.
void TcpOutputTransport::CloseSocket(int& socket) {
  if (socket >= 0) ::close(socket);
  socket = -1;
}

// Each round finds the earliest due time, sleeps until then or until woken, looks for peers that
// have gone and then makes the attempts that are due, one after another.
void TcpOutputTransport::ReconnectThreadFunc() {
  LOG(INFO) << "reconnect thread started";
  std::int64_t next_peer_check = orvex::LegSteadyNs() + kPeerCheckNs;
  while (!stopping_.load()) {
    std::int64_t wake_at = orvex::LegSteadyNs() + 60 * kSecond;
    {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      for (std::size_t i = 0; i < reconnect_.size(); ++i) {
        if (reconnect_[i].down && reconnect_[i].next_attempt < wake_at) wake_at = reconnect_[i].next_attempt;
        // The one-second peer check shortens the sleep only while a connect slot is open. With
        // none open and none down, the thread sleeps for up to 60 seconds.
        if (destinations_[i].tcp_role != 2 && connections_[i].socket >= 0)
          wake_at = std::min(wake_at, next_peer_check);
      }
    }
    {
      std::unique_lock<std::mutex> lock(wake_mutex_);
      const auto delay = std::chrono::nanoseconds(std::max<std::int64_t>(0, wake_at - orvex::LegSteadyNs()));
      // wake_ remembers a MarkDown that happened between working out wake_at and this wait; the
      // notification alone would be lost then and the retry would come late.
      wake_cv_.wait_for(lock, delay, [this] { return stopping_.load() || wake_; });
      wake_ = false;
    }
    if (stopping_.load()) break;
    if (const std::int64_t now = orvex::LegSteadyNs(); now >= next_peer_check) {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      for (std::size_t i = 0; i < destinations_.size(); ++i)
        if (destinations_[i].tcp_role != 2) DropGonePeer(i);
      next_peer_check = now + kPeerCheckNs;
    }
    // One time for the whole round, so each slot is tried at most once in it. A slot that falls
    // due while an earlier attempt is running has its turn in the next round.
    const std::int64_t pass = orvex::LegSteadyNs();
    for (std::size_t i = 0; i < destinations_.size() && !stopping_.load(); ++i) {
      if (destinations_[i].tcp_role == 2) continue;
      std::int64_t down_since = 0;
      {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        if (!reconnect_[i].down || reconnect_[i].next_attempt > pass) continue;
        down_since = reconnect_[i].down_since;
      }
      ConnectionInfo fresh;
      orvex::ConnectionError error = orvex::ConnectionError::SocketError;
      std::string reason;
      // The mutex is free during the attempt, so audio goes on to the other slots. Nobody else
      // fills this slot meanwhile: connect slots get their connections only from this thread.
      const bool ok = Connect(destinations_[i], fresh, error, reason);
      const std::int64_t now = orvex::LegSteadyNs();
      const std::int64_t down = now - down_since;
      std::lock_guard<std::mutex> lock(connections_mutex_);
      SlotStatus& slot = slots_[i];
      ReconnectState& state = reconnect_[i];
      if (ok) {
        CloseSocket(connections_[i].socket);
        // Takes over the old buffer for its reserved capacity; the bytes left in it belong to the
        // former connection and are cleared.
        fresh.pending = std::move(connections_[i].pending);
        fresh.pending.clear();
        connections_[i] = std::move(fresh);
        GreetWithClockIdentity(i);
        // Resetting the whole state clears down, which lets the next MarkDown start a new outage
        // with times of its own.
        state = ReconnectState{};
        const bool first = slot.connect_count == 0;
        ++slot.connect_count;
        slot.has_connect_error = false;
        slot.last_error.clear();
        slot.connection = Counters{};
        RecomputeReady();
        // The first connection is made here too (in the background): it is
        // no reconnection.
        if (first)
          LOG(INFO) << "TcpOutputTransport: Connected to " << Endpoint(destinations_[i])
                    << " (total connections=" << connections_.size() << ")";
        else
          LOG(INFO) << "Reconnected to " << Endpoint(destinations_[i]) << " after " << down / 1'000'000
                    << " ms down";
      } else {
        slot.last_connect_error = error;
        slot.has_connect_error = true;
        slot.last_error = reason;
        // The longer the outage, the rarer the attempts and the warnings. Down for 45 s: retry
        // every second, warn every 10 s. Down for 5 minutes: every 10 s and every minute. Down for
        // 20 minutes: every minute and every 5 minutes. The delay counts from the end of the
        // attempt, so a slow timeout is not followed at once by another.
        const std::int64_t retry = down < 60 * kSecond ? kSecond : down < 600 * kSecond ? 10 * kSecond : 60 * kSecond;
        const std::int64_t warn = down < 60 * kSecond ? 10 * kSecond : down < 600 * kSecond ? 60 * kSecond : 300 * kSecond;
        state.next_attempt = now + retry;
        if (pass - state.last_warning >= warn) {
          state.last_warning = pass;
          LOG(WARNING) << Endpoint(destinations_[i]) << " unreachable for " << down / kSecond << "s ("
                       << reason << "); still retrying";
        }
      }
    }
  }
  LOG(INFO) << "reconnect thread exiting";
}

void TcpOutputTransport::AcceptThreadFunc(std::shared_ptr<ListenState> state) {
  LOG(INFO) << "TcpOutputTransport: accept thread started for conn_index=" << state->index;
  const std::int64_t started = orvex::LegSteadyNs();
  // The constructor has already tried to open the listener once, so the first attempt here waits a
  // second. The values are not used as long as the listener is open.
  ListenRetry retry{started, started + kFirstListenRetryNs, started};
  std::int64_t next_peer_check = started + kPeerCheckNs;
  while (!stopping_.load()) {
    if (const std::int64_t now = orvex::LegSteadyNs(); now >= next_peer_check) {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      if (state->index < connections_.size()) DropGonePeer(state->index);
      next_peer_check = now + kPeerCheckNs;
    }
    // A failed attempt goes back to the top of the loop, where the stop flag and the current peer
    // are looked at before the next wait.
    if (state->socket.load() < 0 && !ReopenListener(*state, retry)) continue;
    const int listener = state->socket.load();
    if (listener < 0) continue;
    state->watch.ObserveTcp();
    const orvex::ListenerWait waited = orvex::WaitForListener(listener, stopping_);
    if (waited == orvex::ListenerWait::kStop) break;
    if (waited == orvex::ListenerWait::kRetry) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (stopping_.load()) break;
      if (orvex::IsReceiveTimeout(error)) continue;
      // These two mean that the listening socket itself is no longer usable, so waiting on it
      // again would be pointless. Other errors concern one caller or a passing shortage and leave
      // the listener open.
      if (error == EBADF || error == EINVAL) {
        // The listener failed: the current peer, if any, stays, and new
        // callers wait for the listener opened again.
        if (const int fd = state->socket.exchange(-1); fd >= 0) ::close(fd);
        LOG(ERROR) << "TcpOutputTransport: listener for conn_index=" << state->index
                   << " failed, opening it again: " << orvex::ErrnoText(error);
        {
          std::lock_guard<std::mutex> lock(connections_mutex_);
          slots_[state->index].errors.assign(1, orvex::ConnectionError::SocketError);
          slots_[state->index].last_error = orvex::ErrnoText(error);
        }
        const std::int64_t now = orvex::LegSteadyNs();
        // Starts a new outage: the first attempt comes after a second, and the time down is
        // counted from this failure, not from the start of the thread.
        retry = ListenRetry{now, now + kFirstListenRetryNs, now};
        continue;
      }
      // An error that persists, such as running out of descriptors, leaves the caller in the queue
      // and the listener readable; without this pause the loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    state->watch.PeerConnected();
    ConfigureAudioSocket(fd);
    const std::string peer_text = orvex::FormatSockaddr(reinterpret_cast<const sockaddr*>(&peer));
    LOG(INFO) << "TcpOutputTransport: listen-mode accepted connection from " << peer_text
              << " for conn_index=" << state->index;
    std::lock_guard<std::mutex> lock(connections_mutex_);
    if (state->index >= connections_.size()) {
      ::close(fd);
      continue;
    }
    ConnectionInfo& connection = connections_[state->index];
    if (connection.socket >= 0) {
      // Anyone may connect to a listen-role sender; the newest peer wins.
      LOG(WARNING) << "TcpOutputTransport: conn_index=" << state->index << " peer "
                   << orvex::FormatSockaddr(reinterpret_cast<const sockaddr*>(&connection.peer))
                   << " replaced by " << peer_text;
    }
    connection.marking.Release();
    CloseSocket(connection.socket);
    // The reserved buffer is rescued before the whole entry is reset. The reset itself clears drop
    // runs, times and greeting flags of the former peer, while the unsent bytes are cleared by
    // hand.
    std::vector<std::uint8_t> pending = std::move(connection.pending);
    pending.clear();
    connection = ConnectionInfo{};
    connection.pending = std::move(pending);
    connection.socket = fd;
    orvex::MarkSocket(connection.marking, fd, dscp_, nullptr, "TcpOutputTransport");
    connection.peer = peer;
    connection.peer_length = peer_length;
    connection.connected_at = connection.last_progress = orvex::LegSteadyNs();
    // Called after the reset and the new socket are in place, since it writes into the slot's
    // pending buffer or sets its greeting flag.
    GreetWithClockIdentity(state->index);
    ready_.store(true, std::memory_order_release);
    // The new peer starts clean, as a reconnected one does: the error of the
    // peer it replaces is not shown against it.
    SlotStatus& slot = slots_[state->index];
    // The list of listener errors and the slot's totals are left alone: they describe the slot,
    // not the peer that has just arrived.
    ++slot.connect_count;
    slot.last_error.clear();
    slot.connection = Counters{};
  }
  LOG(INFO) << "TcpOutputTransport: accept thread exiting for conn_index=" << state->index;
}

// Takes the first slot with the same endpoint. The mutex is held throughout, so the counters, the
// error and the peer shown belong to the same moment.
orvex::ConnectionLiveStatus TcpOutputTransport::GetLiveStatus(const RemoteAddressConfig& destination) const {
  orvex::ConnectionLiveStatus status;
  std::lock_guard<std::mutex> lock(connections_mutex_);
  std::size_t index = destinations_.size();
  for (std::size_t i = 0; i < destinations_.size(); ++i)
    if (destinations_[i].SameEndpoint(destination)) {
      index = i;
      break;
    }
  if (index == destinations_.size()) {
    status.status = orvex::kStatusNotRunning;
    return status;
  }
  const SlotStatus& slot = slots_[index];
  status.packets_received = slot.total.packets_received;
  status.bytes_received = slot.total.bytes_received;
  status.packets_sent = slot.total.packets_sent;
  status.bytes_sent = slot.total.bytes_sent;
  status.last_packet_received_unix_ms = slot.total.last_receive_ms;
  status.last_packet_sent_unix_ms = slot.total.last_send_ms;
  status.packets_dropped = slot.packets_dropped;
  status.send_errors = slot.send_errors;
  status.connect_count = slot.connect_count;
  status.last_error = slot.last_error;
  // Listener failures are added whether or not a peer is connected, because an existing peer stays
  // in place while its slot's listener is being opened again.
  for (auto error : slot.errors) status.AddError(error);
  const ConnectionInfo& connection = connections_[index];
  if (connection.socket < 0) {
    if (destinations_[index].tcp_role == 2) {
      // Without a peer a listen slot is either waiting normally or has a listener that would not
      // open; the error list tells which, as a successful reopening empties it.
      status.status = slot.errors.empty() ? orvex::kStatusListening : orvex::kStatusError;
      for (const auto& state : listen_states_)
        if (state->index == index) state->watch.AddTo(status);
    } else {
      status.status = orvex::kStatusConnecting;
      if (slot.has_connect_error) status.AddError(slot.last_connect_error);
    }
    return status;
  }
  orvex::PeerStatus peer;
  if (auto endpoint = orvex::IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&connection.peer))) {
    peer.address = endpoint->address.toString();
    peer.port = endpoint->port;
  }
  // connected_at is a steady time with no calendar meaning, so the age of the connection is taken
  // from the wall clock. A connection 90 s old at wall time 1'000'000 ms gives 910'000 ms.
  peer.connected_since_unix_ms =
      connection.connected_at == 0
          ? 0
          : orvex::LegWallMs() - (orvex::LegSteadyNs() - connection.connected_at) / 1'000'000;
  peer.packets_received = slot.connection.packets_received;
  peer.bytes_received = slot.connection.bytes_received;
  peer.packets_sent = slot.connection.packets_sent;
  peer.bytes_sent = slot.connection.bytes_sent;
  peer.last_packet_received_unix_ms = slot.connection.last_receive_ms;
  peer.last_packet_sent_unix_ms = slot.connection.last_send_ms;
  status.AddConnectedPeer(std::move(peer));
  status.status = orvex::kStatusConnected;
  return status;
}
