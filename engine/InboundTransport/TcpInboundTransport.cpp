/*
 * Receives framed media over TCP, either by accepting callers on a listening socket or, when role_
 * is 1, by calling one sender and reconnecting until stopped. An accepted caller gets a thread of
 * its own, while connect mode serves its one connection on the worker thread; both run
 * connection_thread_func, which cuts the bytes into frames and hands them to the registered
 * stream. A stream is found by peer address and local port, with the zero IPv4 key as the
 * any-source fallback. SetConnectTarget has to come before StartListening, which picks the mode
 * from role_. StopListening raises stopping_, wakes blocked sockets and joins the threads before
 * it returns.
 */
#include "InboundTransport/TcpInboundTransport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/HostText.h"
#include "config/IpAddr.h"
#include "config/IpEndpoint.h"
#include "logging/Log.h"
#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "net/ErrnoText.h"
#include "net/InterfaceBinding.h"
#include "net/Ipv6Socket.h"
#include "net/LegClock.h"
#include "net/ListenerWait.h"
#include "common/NetworkPolicy.h"
#include "net/ReturnRoute.h"
#include "net/SocketBuffers.h"
#include "net/TcpFramer.h"
#include "system/SocketHelpers.h"
#include "common/TimeUnits.h"

namespace {

using orvex::kNsPerSecond;

// Shared by all receivers in the process, so the buffer size is logged for the first socket only.
std::atomic<bool> g_receive_buffer_logged{false};

void SetNoDelay(int socket) {
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

// The threads run member functions of this object, so they must be joined before its members go
// away.
TcpInboundTransport::~TcpInboundTransport() { StopListening(); }

// Switches to connect mode. The members set here are read by the connect thread without a lock, so
// they must not change once it runs. With no key_address the streams are looked up under host
// itself.
void TcpInboundTransport::SetConnectTarget(const std::string& host, int port, const std::string& key_address) {
  role_ = 1;
  target_address_ = host;
  key_address_ = key_address.empty() ? host : key_address;
  target_port_ = port;
}

bool TcpInboundTransport::StartListening(int port, const std::string& interface_address, int /*multicast_ttl*/) {
  if (role_ == 1) {
    // Nothing is bound to this port in connect mode; it only forms the stream keys.
    local_port_ = port;
    interface_address_ = interface_address;
    return StartConnectMode();
  }
  return StartListeningMode(port, interface_address);
}

void TcpInboundTransport::SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(last_error_mutex_);
  last_error_ = text;
}

std::string TcpInboundTransport::GetLastError() const {
  std::lock_guard<std::mutex> lock(last_error_mutex_);
  return last_error_;
}

// Resets the caller's variable as well, so that a second call does nothing instead of closing a
// descriptor number the system has since given to something else.
void TcpInboundTransport::CloseSocket(int& socket) {
  if (socket >= 0) ::close(socket);
  socket = -1;
}

bool TcpInboundTransport::StartListeningMode(int port, const std::string& interface_address) {
  // A second start succeeds without looking at its arguments: the first port and interface stay in
  // force.
  if (listen_socket_.load() >= 0) {
    LOG(WARNING) << "TcpInboundTransport: Already listening";
    return true;
  }
  local_port_ = port;
  interface_address_ = interface_address;
  orvex::IpAddr address = *orvex::IpAddr::parse(orvex::NetworkPolicy::Instance().ipv6_at_start() ? "::" : "0.0.0.0");
  if (!interface_address.empty()) {
    auto parsed = orvex::IpAddr::parse(interface_address);
    if (!parsed) {
      SetLastError("Invalid interface address");
      return false;
    }
    address = *parsed;
  }
  int fd = ::socket(address.addressFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A host without IPv6 still gets a listener on the IPv4 wildcard. An IPv6 interface address that
  // was asked for by name has no such substitute and fails below.
  if (fd < 0 && address.isV6() && address.isUnspecified()) {
    address = *orvex::IpAddr::parse("0.0.0.0");
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    SetLastError("socket() failed: " + orvex::ErrnoText(errno));
    LOG(ERROR) << "TcpInboundTransport: " << GetLastError();
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The "::" socket also takes IPv4 callers, which arrive as IPv4-mapped addresses; a socket on
  // one particular IPv6 address takes IPv6 alone.
  if (address.isV6()) orvex::SetIpv6Only(fd, !address.isUnspecified());
  // A caller can vanish between the wait and accept4; on a blocking listener accept4 would then
  // hang until the next caller came.
  orvex::SetSocketBlocking(fd, false);
  sockaddr_storage storage{};
  const unsigned length = address.toSockaddr(static_cast<std::uint16_t>(port), storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // The error text is taken before CloseSocket, since close() may overwrite errno.
    SetLastError("bind() failed: " + orvex::ErrnoText(errno));
    CloseSocket(fd);
    LOG(ERROR) << "TcpInboundTransport: " << GetLastError();
    return false;
  }
  // Done before listen(): accepted sockets inherit the size, and TCP settles its window scale
  // during the handshake, too early for a change after accept.
  ConfigureReceiveBuffer(fd, "listen");
  if (::listen(fd, SOMAXCONN) != 0) {
    SetLastError("listen() failed: " + orvex::ErrnoText(errno));
    CloseSocket(fd);
    LOG(ERROR) << "TcpInboundTransport: " << GetLastError();
    return false;
  }
  std::string pinned_text;
  const bool pinned = orvex::pinToInterfaceOf(fd, interface_address, pinned_text);
  watch_.Reset("TcpInboundTransport port " + std::to_string(port), interface_address,
               static_cast<unsigned short>(port), pinned);
  cap_.SetOwner("TcpInboundTransport port " + std::to_string(port));
  // The accept loop ends at once on a negative listener or a raised stopping_, so the socket is
  // stored and the flag of an earlier stop cleared before the thread starts.
  listen_socket_.store(fd);
  stopping_.store(false);
  running_.store(true);
  worker_ = std::thread(&TcpInboundTransport::accept_thread_func, this);
  LOG(INFO) << "TcpInboundTransport: Listening on port " << port << " (interface="
            << (interface_address.empty() ? std::string("ANY") : interface_address)
            << (pinned ? ", pinned to " + pinned_text : std::string()) << ", backlog=" << SOMAXCONN
            << ", at most " << cap_.Limit() << " connections)";
  return true;
}

// Sizes the buffer of each socket passed in, but logs once: exchange returns the old value, so of
// two threads arriving together just one goes on to the log.
void TcpInboundTransport::ConfigureReceiveBuffer(int socket, const char* label) {
  const auto sizing = orvex::sizeTcpSocketBuffer(socket, SO_RCVBUF, orvex::kMediaSocketBufferBytes);
  if (g_receive_buffer_logged.exchange(true)) return;
  const std::string text = orvex::describeTcpSocketBuffer(sizing, SO_RCVBUF, orvex::kMediaSocketBufferBytes);
  if (sizing.is_explicit && sizing.size && *sizing.size < orvex::kMediaSocketBufferBytes)
    LOG(WARNING) << "TcpInboundTransport: " << text << " on " << label << " socket";
  else
    LOG(INFO) << "TcpInboundTransport: " << text << " on " << label << " socket";
}

StreamKey TcpInboundTransport::KeyOf(const sockaddr_storage& peer) const {
  auto address = orvex::IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer));
  if (address && address->isV6()) return StreamKey::Ipv6(address->bytes(), local_port_);
  if (address) {  // an IPv4-mapped peer reads as IPv4
    sockaddr_storage v4{};
    // The round trip through a sockaddr yields the address in network order, the form the keys
    // hold.
    address->toSockaddr(0, v4);
    return StreamKey::Ipv4(reinterpret_cast<const sockaddr_in*>(&v4)->sin_addr.s_addr, local_port_);
  }
  return StreamKey::Ipv4(0, local_port_);
}

// An exact match wins over the any-source stream, which also serves IPv6 callers because its key
// is the IPv4 key of 0. The shared pointer keeps the entry alive if it is unregistered while in
// use. Null means that neither is registered.
std::shared_ptr<TcpInboundTransport::StreamRef> TcpInboundTransport::FindStreamRef(const StreamKey& key) const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  if (auto found = streams_.find(key); found != streams_.end()) return found->second;
  if (auto found = streams_.find(StreamKey::Ipv4(0, key.port)); found != streams_.end()) return found->second;
  return nullptr;
}

// Joins and drops connections whose threads are done. The join is short even under the lock,
// because finished is the last thing a connection thread sets. It runs when a new caller is
// accepted, so finished entries can stay in the list until then and readers of the list have to
// skip them.
void TcpInboundTransport::ReapFinishedConnections() {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->finished.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

// Lets the connection cap decide over the current list. The predicate tells it which entries have
// already ended, since a thread may finish after the last reap.
bool TcpInboundTransport::AdmitConnection(const std::string& peer_text) {
  const auto finished = [](const Connection& connection) { return connection.finished.load(); };
  return cap_.AdmitAmong(connections_, connections_mutex_, finished, peer_text, orvex::LegSteadyNs());
}

void TcpInboundTransport::accept_thread_func() {
  LOG(INFO) << "TcpInboundTransport: accept_thread started for port " << local_port_;
  while (!stopping_.load()) {
    const int listener = listen_socket_.load();
    if (listener < 0) break;
    watch_.ObserveTcp();
    const orvex::ListenerWait waited = orvex::WaitForListener(listener, stopping_);
    if (waited == orvex::ListenerWait::kStop) break;
    // Going round again repeats the stop and listener checks before the next wait.
    if (waited == orvex::ListenerWait::kRetry) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      // Saved at once, as later calls may overwrite errno.
      const int error = errno;
      if (stopping_.load()) break;
      if (orvex::IsReceiveTimeout(error)) continue;
      // These two mean the listener itself is closed or shut down, so no retry can succeed. Other
      // errors, such as running out of descriptors, may pass; the 10 ms pause holds the loop to
      // about 100 tries a second meanwhile.
      if (error == EBADF || error == EINVAL) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    watch_.PeerConnected();
    // Comes before admission, so that ended connections are out of the list when the cap looks at
    // it.
    ReapFinishedConnections();
    SetNoDelay(fd);
    // The connection thread sleeps in recv but wakes at least every 200 ms to look at the stop
    // flags and the silence time-out.
    orvex::SetSocketBlocking(fd, true);
    orvex::SetReceiveTimeout(fd, 200);
    const StreamKey key = KeyOf(peer);
    auto stream = FindStreamRef(key);
    const std::string peer_text = orvex::FormatSockaddr(reinterpret_cast<const sockaddr*>(&peer));
    if (!stream) {
      // Each refusal is counted, while the log line is held back by the backoff; the running total
      // in it shows how many went unlogged.
      const std::uint32_t rejected = rejected_.fetch_add(1) + 1;
      if (stranger_log_.should_log(orvex::LegSteadyNs()))
        LOG(WARNING) << "TcpInboundTransport: Rejected connection from " << peer_text
                     << " (no stream registered for key ip=" << key.ipv4_address << " port=" << local_port_
                     << ") (rejected so far: " << rejected << ")";
      CloseSocket(fd);
      continue;
    }
    // Refused before a Connection exists, so the caller raises the rejected count but not the
    // stream's connect count.
    if (!AdmitConnection(peer_text)) {
      rejected_.fetch_add(1);
      CloseSocket(fd);
      continue;
    }
    LOG(INFO) << "TcpInboundTransport: Accepted connection from " << peer_text << " for stream (port "
              << local_port_ << ")";
    auto connection = std::make_shared<Connection>();
    connection->socket = fd;
    connection->peer = peer;
    connection->connected_at = orvex::LegSteadyNs();
    connection->stream = stream;
    orvex::MarkSocket(connection->marking, fd, dscp, nullptr, "TcpInboundTransport");
    stream->connection_count.fetch_add(1);
    // Held over both steps, so that whoever reads the list finds a connection whose thread is
    // already started. The thread has its own shared pointer, which lets the local one be moved
    // into the list.
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connection->thread = std::thread(&TcpInboundTransport::connection_thread_func, this, key, connection, stream);
    connections_.push_back(std::move(connection));
  }
  LOG(INFO) << "TcpInboundTransport: accept_thread exiting for port " << local_port_;
}

// Serves one connection until the peer closes, recv fails, no frame comes for too long, the stream
// is unregistered or the receiver stops. It blocks its caller for that whole time, and closes the
// socket itself. The key is used for logging only; frames go to the stream passed in.
void TcpInboundTransport::connection_thread_func(StreamKey key, std::shared_ptr<Connection> connection,
                                                 std::shared_ptr<StreamRef> stream) {
  // TCP keeps no packet boundaries: one read may hold part of a frame or several, so the decoder
  // lives as long as the connection and the inner loop empties it after each read.
  std::vector<std::uint8_t> buffer(65535, 0);
  TcpFramer::StreamDecoder decoder;
  std::vector<std::uint8_t> frame;
  TcpFramer::PayloadType type = TcpFramer::PayloadType::Audio;
  std::uint64_t frames = 0;
  int socket = -1;
  {
    // The descriptor is copied so that recv runs without the mutex, which StopListening needs to
    // wake this very call.
    std::lock_guard<std::mutex> lock(connection->mutex);
    socket = connection->socket;
  }
  // A connection that goes without a frame for the silence time-out (counted
  // from the accept or connect, then from each frame) is closed. Senders send
  // silence when they have no audio, so a silent one is gone: its host lost
  // power or its network went away without a close. In the connect role this
  // is how the receiver stops showing it as connected and connects again.
  const std::int64_t silence_ns = cap_.SilenceTimeoutNs();
  std::int64_t last_frame_ns = orvex::LegSteadyNs();
  while (!stopping_.load() && stream->active.load()) {
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      decoder.Feed(buffer.data(), static_cast<std::size_t>(n));
      // The flag is tested before each frame, so after an unregister the frames still waiting in
      // the decoder are dropped.
      while (stream->active.load() && decoder.TryGetFrame(frame, type)) {
        // Skipped before the clock is touched: empty frames do not keep a connection open.
        if (frame.empty()) continue;
        last_frame_ns = orvex::LegSteadyNs();
        connection->delivered.store(true, std::memory_order_relaxed);
        const auto size = static_cast<std::uint32_t>(frame.size());
        // Clock identity frames show that the sender is alive and mark the connection as having
        // delivered, but they stay out of the packet and byte counters.
        if (type == TcpFramer::PayloadType::SourceClockIdentity) {
          stream->stream->ProcessPtpIDPacket(frame.data(), size);
          continue;
        }
        stream->stream->ProcessPacket(frame.data(), size);
        const std::int64_t now = orvex::LegWallMs();
        // Counted twice on purpose: the connection's figures describe one peer, the stream's go on
        // across reconnects.
        for (Counters* counters : {&connection->counters, &stream->counters}) {
          counters->packets_received.fetch_add(1, std::memory_order_relaxed);
          counters->bytes_received.fetch_add(size, std::memory_order_relaxed);
          counters->last_receive_ms.store(now, std::memory_order_relaxed);
        }
        ++frames;
        if (frames <= 3 || frames % 1000 == 0)
          LOG(INFO) << "TcpInboundTransport: port " << key.port << " frame #" << frames << " payload_size=" << size;
      }
    } else if (n == 0) {
      LOG(INFO) << "TcpInboundTransport: connection closed port=" << key.port;
      break;
    } else if (const int error = errno; !orvex::IsReceiveTimeout(error) && error != EINTR) {
      if (error != ECONNRESET) LOG(INFO) << "TcpInboundTransport: recv error port=" << key.port << ": " << orvex::ErrnoText(error);
      break;
    }
    // Runs after reads that brought data as well, so a peer sending bytes that never complete a
    // frame is closed too. With a time-out of 10 s an idle peer is noticed after at most about
    // 10.2 s, given the 200 ms receive time-out. Zero turns the check off.
    if (silence_ns > 0 && orvex::LegSteadyNs() - last_frame_ns >= silence_ns) {
      LOG(INFO) << "TcpInboundTransport: closing a connection on port " << key.port << " that sent no frame for "
                << silence_ns / 1'000'000 << " ms";
      break;
    }
  }
  LOG(INFO) << "TcpInboundTransport: connection_thread ending port=" << key.port << " total_packets=" << frames;
  {
    // Under the mutex a waker sees either the open socket or -1, never a number already closed and
    // reused. The marking is released first, while its descriptor is still open.
    std::lock_guard<std::mutex> lock(connection->mutex);
    connection->marking.Release();
    CloseSocket(connection->socket);
  }
  // Must stay last: from here on the accept thread may join this thread and drop the connection.
  connection->finished.store(true);
}

// Returning true means that the connect thread has started, not that the sender was reached;
// failed attempts show up in the last error and the live status.
bool TcpInboundTransport::StartConnectMode() {
  if (running_.load()) {
    LOG(WARNING) << "TcpInboundTransport: Already running in connect mode";
    return true;
  }
  if (target_address_.empty() || target_port_ == 0) {
    SetLastError("Connect mode requires a target address and port");
    LOG(ERROR) << "TcpInboundTransport: " << GetLastError();
    return false;
  }
  stopping_.store(false);
  running_.store(true);
  worker_ = std::thread(&TcpInboundTransport::connect_thread_func, this);
  LOG(INFO) << "TcpInboundTransport: Connect mode started, will connect to " << target_address_ << ":"
            << target_port_;
  return true;
}

// Tries one address for at most about 3 s. On success socket holds a blocking descriptor ready for
// connection_thread_func; on failure it stays -1, the descriptor is closed and the last error says
// why.
bool TcpInboundTransport::ConnectWithTimeout(const sockaddr_storage& address, int length, int& socket) {
  socket = -1;
  int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError("connect mode socket() failed: " + orvex::ErrnoText(errno));
    return false;
  }
  // A blocking connect could hang for minutes. Non-blocking, it returns EINPROGRESS and is awaited
  // in slices of 200 ms, between which a stop is noticed.
  orvex::SetSocketBlocking(fd, false);
  // Before connect(), because the window scale is announced in the first segment of the handshake.
  ConfigureReceiveBuffer(fd, "connect");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), static_cast<socklen_t>(length)) != 0) {
    if (errno != EINPROGRESS) {
      SetLastError("connect() failed: " + orvex::ErrnoText(errno));
      CloseSocket(fd);
      return false;
    }
    const std::int64_t start = orvex::LegSteadyNs();
    bool connected = false;
    while (!stopping_.load() && orvex::LegSteadyNs() - start < 3 * kNsPerSecond) {
      const int wait = orvex::WaitForWritable(fd, 200);
      if (wait > 0) {
        // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded. errno
        // is used just when getsockopt itself failed.
        int so_error = 0;
        socklen_t so_length = sizeof(so_error);
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_length) != 0 || so_error != 0) {
          SetLastError("connect() failed: " + orvex::ErrnoText(so_error != 0 ? so_error : errno));
          CloseSocket(fd);
          return false;
        }
        connected = true;
        break;
      }
      // A slice that ran out, or one cut short by a signal, goes round again until the 3 s are up.
      if (wait < 0 && errno != EINTR) {
        SetLastError("connect() select failed: " + orvex::ErrnoText(errno));
        CloseSocket(fd);
        return false;
      }
    }
    if (!connected) {
      SetLastError(stopping_.load() ? "connect() cancelled" : "connect() timed out");
      CloseSocket(fd);
      return false;
    }
  }
  orvex::SetSocketBlocking(fd, true);
  orvex::SetReceiveTimeout(fd, 200);
  SetNoDelay(fd);
  socket = fd;
  return true;
}

// Pauses between attempts and returns false when the receiver is stopping, which cuts the pause
// short. The predicate also covers a stop raised before the wait began.
bool TcpInboundTransport::WaitForRetry(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(retry_mutex_);
  retry_cv_.wait_for(lock, duration, [this] { return stopping_.load(); });
  return !stopping_.load();
}

// Publishes the connection being served, for the live status and for StopListening; null while
// there is none.
void TcpInboundTransport::SetConnectConnection(std::shared_ptr<Connection> connection) {
  std::lock_guard<std::mutex> lock(connect_mutex_);
  connect_connection_ = std::move(connection);
}

// Wakes the connect thread out of recv. The pointer is copied first, so connect_mutex_ is free
// again before the connection's own mutex is taken.
void TcpInboundTransport::ShutdownActiveConnectSocket() {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard<std::mutex> lock(connect_mutex_);
    connection = connect_connection_;
  }
  if (!connection) return;
  std::lock_guard<std::mutex> lock(connection->mutex);
  orvex::WakeBlockedSocket(connection->socket);
}

void TcpInboundTransport::connect_thread_func() {
  const std::string target = target_address_ + ":" + std::to_string(target_port_);
  LOG(INFO) << "TcpInboundTransport: connect_thread started, target=" << target;
  // Connections are bound to the port's streams by the address they were
  // registered under, wherever the name points now.
  sockaddr_storage key_peer{};
  if (const auto key_address = orvex::IpAddr::parse(key_address_))
    key_address->toSockaddr(static_cast<std::uint16_t>(target_port_), key_peer);
  using std::chrono::milliseconds;
  std::int64_t down_since = orvex::LegSteadyNs();
  // Set 10 s back, the shortest warning interval, so that the very first failure is logged at
  // once.
  std::int64_t last_warning = down_since - 10 * kNsPerSecond;
  bool reconnecting = false;
  std::optional<orvex::IpAddr> called;  // the address of the last attempt
  while (!stopping_.load()) {
    const std::int64_t attempt = orvex::LegSteadyNs();
    const std::int64_t down = attempt - down_since;
    // Warnings and retries slow down together as the outage lasts. After 90 s down the pause is 10
    // s and a warning is due every 60 s, so when attempts fail at once about one in six is logged.
    // At exactly 60 s the second step already applies.
    const std::int64_t warn_every = down < 60 * kNsPerSecond ? 10 * kNsPerSecond
                                    : down < 600 * kNsPerSecond ? 60 * kNsPerSecond
                                                             : 300 * kNsPerSecond;
    const milliseconds retry = down < 60 * kNsPerSecond ? milliseconds(1000)
                               : down < 600 * kNsPerSecond ? milliseconds(10000)
                                                        : milliseconds(60000);
    const auto address = orvex::ResolveConnectTarget(target_address_, orvex::kConnectLookupLimit, stopping_);
    // Checked before the result, so that a stop during the lookup is not reported as a name that
    // cannot be resolved.
    if (stopping_.load()) break;
    if (!address) {
      // Both flags are raised; the live status tests this one first and so names the more exact
      // cause.
      unresolved_.store(true);
      connect_failing_.store(true);
      SetLastError("could not resolve " + target_address_);
      if (attempt - last_warning >= warn_every) {
        LOG(WARNING) << "TcpInboundTransport: connect to " << target << ": could not resolve " << target_address_
                     << " (unreachable for " << down / kNsPerSecond << "s)... still retrying";
        last_warning = attempt;
      }
      if (!WaitForRetry(retry)) break;
      continue;
    }
    unresolved_.store(false);
    if (called && *called != *address)
      LOG(INFO) << "TcpInboundTransport: " << target_address_ << " now resolves to " << address->toString()
                << " (was " << called->toString() << ")";
    called = address;
    const std::string address_text = address->toString();
    sockaddr_storage peer{};
    const unsigned peer_length = address->toSockaddr(static_cast<std::uint16_t>(target_port_), peer);
    int fd = -1;
    const bool ok = ConnectWithTimeout(peer, static_cast<int>(peer_length), fd);
    if (ok) {
      std::string after;
      // A first connection made within a second gets no "after" text; a reconnect gets it even at
      // 0 s.
      if (!(down < kNsPerSecond && !reconnecting)) after = " after " + std::to_string(down / kNsPerSecond) + "s down";
      LOG(INFO) << "TcpInboundTransport: connect mode connected to " << target << after;
      const std::int64_t connected_at = orvex::LegSteadyNs();
      const StreamKey key = KeyOf(key_peer);
      // Looked up for each new connection, so a stream registered or replaced during an outage is
      // picked up.
      auto stream = FindStreamRef(key);
      // The attempts before this one failed; their error is not this connection's.
      SetLastError({});
      connect_failing_.store(false);
      return_route_problem_.store(false);
      auto connection = std::make_shared<Connection>();
      connection->socket = fd;
      connection->peer = peer;
      connection->connected_at = connected_at;
      connection->stream = stream;
      orvex::MarkSocket(connection->marking, fd, dscp, nullptr, "TcpInboundTransport");
      if (stream) stream->connection_count.fetch_add(1);
      // Published before serving starts; otherwise StopListening could not wake the recv below and
      // the peer would be missing from the live status.
      SetConnectConnection(connection);
      if (stream) {
        connection_thread_func(key, connection, stream);
      } else {
        if (attempt - last_warning >= warn_every) {
          LOG(WARNING) << "TcpInboundTransport: connect mode - no stream registered for key ip=" << key.ipv4_address
                       << " port=" << local_port_;
          last_warning = attempt;
        }
        // With no stream to deliver to, the connection is closed straight away. Its short life
        // then leads to the 1 s pause below.
        std::lock_guard<std::mutex> lock(connection->mutex);
        CloseSocket(connection->socket);
      }
      SetConnectConnection(nullptr);
      if (stopping_.load()) break;
      const std::int64_t up = orvex::LegSteadyNs() - connected_at;
      // The outage is counted from here, which brings the retry pause back to 1 s however long an
      // earlier outage was.
      down_since = orvex::LegSteadyNs();
      // A connection that held for 5 s or more is called again at once. A shorter one waits 1 s
      // first, so a sender that accepts and hangs up is not called in a tight loop.
      const bool lasted = up > 4'999'999'999;
      LOG(INFO) << "TcpInboundTransport: connect mode connection to " << target << " lost after " << up / kNsPerSecond
                << "s up, reconnecting" << (lasted ? " now" : " in 1s");
      last_warning = orvex::LegSteadyNs() - 10 * kNsPerSecond;
      reconnecting = true;
      if (!lasted && !WaitForRetry(milliseconds(1000))) break;
      continue;
    }
    connect_failing_.store(true);
    if (attempt - last_warning >= warn_every) {
      // The return route is looked at for IPv4 targets, and only when a warning is due, so
      // return_route_problem_ can lag behind the routing table by one warning interval. A
      // successful connect clears it.
      if (address->isV4()) {
        const orvex::ReturnRoute route = orvex::checkReturnRoute(address_text, std::string());
        return_route_problem_.store(route.Problem(false));
        LOG(WARNING) << "TcpInboundTransport: connect() to " << target << " failed: " << GetLastError()
                     << " (unreachable for " << down / kNsPerSecond << "s)... still retrying; "
                     << orvex::describeReturnRoute(route, address_text, std::string(), false);
      } else {
        LOG(WARNING) << "TcpInboundTransport: connect() to "
                     << orvex::formatHostPort(address_text, static_cast<std::uint16_t>(target_port_))
                     << " failed: " << GetLastError() << " (unreachable for " << down / kNsPerSecond
                     << "s)... still retrying";
      }
      last_warning = attempt;
    }
    if (stopping_.load()) break;
    if (!WaitForRetry(retry)) break;
  }
  SetConnectConnection(nullptr);
  LOG(INFO) << "TcpInboundTransport: connect_thread exiting for " << target;
}

// Works in a strict order: raise the flag, wake and join the worker, then end the streams and the
// connection threads. It returns at once when nothing was started, so the destructor can call it
// after an explicit stop.
void TcpInboundTransport::StopListening() {
  if (listen_socket_.load() < 0 && !running_.load() && !worker_.joinable()) return;
  LOG(INFO) << "TcpInboundTransport: StopListening port=" << local_port_;
  {
    // Setting the flag under retry_mutex_ keeps it from falling between WaitForRetry's test and
    // its sleep, where the notify would be lost and the pause run its full length, up to 60 s.
    std::lock_guard<std::mutex> lock(retry_mutex_);
    stopping_.store(true);
  }
  // Only woken here. It is closed after the join, so the accept thread cannot end up using a
  // number that has been given to another socket.
  orvex::WakeBlockedSocket(listen_socket_.load());
  retry_cv_.notify_all();
  ShutdownActiveConnectSocket();
  if (worker_.joinable()) worker_.join();
  if (const int fd = listen_socket_.exchange(-1); fd >= 0) ::close(fd);
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    // Ends the frame loops of connections still being served. The registrations are gone
    // afterwards, so a later start finds no stream until they are made again.
    for (auto& [key, stream] : streams_) stream->active.store(false);
    streams_.clear();
  }
  std::vector<std::shared_ptr<Connection>> connections;
  {
    // With the worker joined no connection can be added any more, so the swap gets them all.
    // Joining from the local list leaves connections_mutex_ free for the live status.
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections.swap(connections_);
  }
  // All are woken before the first join, so the threads wind down side by side and their waits do
  // not add up.
  for (auto& connection : connections) {
    std::lock_guard<std::mutex> lock(connection->mutex);
    orvex::WakeBlockedSocket(connection->socket);
  }
  for (auto& connection : connections)
    if (connection->thread.joinable()) connection->thread.join();
  running_.store(false);
  LOG(INFO) << "TcpInboundTransport: Stopped listening on port " << local_port_;
}

void TcpInboundTransport::RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  // For a new key this creates an empty entry, hence the null test below.
  auto& held = streams_[key];
  // The same stream again (the port's registry re-registers a key whose
  // streams changed) keeps its reference: the connections serving it, their
  // counters and its connect count stay what the live status shows.
  if (!held || held->stream != stream) {
    auto ref = std::make_shared<StreamRef>();
    ref->stream = std::move(stream);
    held = std::move(ref);
  }
  LOG(INFO) << "TcpInboundTransport: RegisterStream port=" << local_port_ << " key(ip=" << key.ipv4_address
            << ", port=" << key.port << ") registered streams_count=" << streams_.size();
}

// Clears active before dropping the entry, which makes the threads serving the stream close their
// connections: after the frame in hand, or within about 200 ms when idle. It does not wait for
// them, so one last frame may still be delivered after the return; their shared pointers keep the
// stream alive until then.
void TcpInboundTransport::UnregisterStream(StreamKey key) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  auto found = streams_.find(key);
  if (found == streams_.end()) return;
  found->second->active.store(false);
  streams_.erase(found);
  LOG(INFO) << "TcpInboundTransport: UnregisterStream port=" << local_port_ << " key(ip=" << key.ipv4_address
            << ", port=" << key.port << ") remaining streams_count=" << streams_.size();
}

std::size_t TcpInboundTransport::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return streams_.size();
}

orvex::PeerStatus TcpInboundTransport::PeerOf(const Connection& connection) const {
  orvex::PeerStatus peer;
  if (auto endpoint = orvex::IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&connection.peer))) {
    peer.address = endpoint->address.toString();
    peer.port = endpoint->port;
  }
  // The age is measured on the steady clock and taken from the present wall time, so a change of
  // the wall clock does not distort it: an age of 5,000,000,000 ns puts the start 5000 ms before
  // now. 0 stands for no connect time.
  peer.connected_since_unix_ms =
      connection.connected_at == 0
          ? 0
          : orvex::LegWallMs() - (orvex::LegSteadyNs() - connection.connected_at) / 1'000'000;
  peer.packets_received = connection.counters.packets_received.load();
  peer.bytes_received = connection.counters.bytes_received.load();
  peer.last_packet_received_unix_ms = connection.counters.last_receive_ms.load();
  return peer;
}

// Reports on the stream registered under exactly this key, without the any-source fallback that
// callers get. An unknown key still yields the port's state, last error and rejected count.
// Counters are read one by one, so they may be a few packets apart.
orvex::ConnectionLiveStatus TcpInboundTransport::GetLiveStatus(const StreamKey& key) const {
  orvex::ConnectionLiveStatus status;
  status.last_error = GetLastError();
  status.rejected_connection_count = rejected_.load();
  std::shared_ptr<StreamRef> stream;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    status.streams_sharing_port = static_cast<std::uint32_t>(streams_.size());
    // The copied pointer lets streams_mutex_ go before the connection locks are taken.
    if (auto found = streams_.find(key); found != streams_.end()) stream = found->second;
  }
  if (stream) {
    status.packets_received = stream->counters.packets_received.load();
    status.bytes_received = stream->counters.bytes_received.load();
    status.packets_sent = stream->counters.packets_sent.load();
    status.bytes_sent = stream->counters.bytes_sent.load();
    status.last_packet_received_unix_ms = stream->counters.last_receive_ms.load();
    status.last_packet_sent_unix_ms = stream->counters.last_send_ms.load();
    status.connect_count = stream->connection_count.load();
    if (role_ == 1) {
      std::lock_guard<std::mutex> lock(connect_mutex_);
      if (connect_connection_ && connect_connection_->stream == stream) status.AddConnectedPeer(PeerOf(*connect_connection_));
    } else {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      for (const auto& connection : connections_)
        if (!connection->finished.load() && connection->stream == stream) status.AddConnectedPeer(PeerOf(*connection));
    }
  }
  // The first match decides: a stopped receiver is an error if it left an error text, then any
  // connected peer means connected, and only then does the role choose between connecting and
  // listening.
  if (!running_.load()) {
    status.status = status.last_error.empty() ? orvex::kStatusNotRunning : orvex::kStatusError;
  } else if (!status.peers.empty()) {
    status.status = orvex::kStatusConnected;
  } else if (role_ == 1) {
    status.status = orvex::kStatusConnecting;
    // At most one of these two is reported, while a return route problem may be added to either.
    if (unresolved_.load()) status.AddError(orvex::ConnectionError::AddressUnresolved);
    else if (connect_failing_.load()) status.AddError(orvex::ConnectionError::ConnectFailed);
    if (return_route_problem_.load()) status.AddError(orvex::ConnectionError::ReturnRouteMismatch);
  } else {
    status.status = orvex::kStatusListening;
    watch_.AddTo(status);
  }
  return status;
}
