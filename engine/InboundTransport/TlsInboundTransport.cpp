/*
 * Accepts TLS connections on one port and hands the decrypted bytes to the stream registered for
 * the sender's address. Starting loads the certificate, opens the listener and starts an accept
 * thread; that thread refuses peers without a stream and gives each admitted connection its own
 * thread for handshake, reading and delivery. Connection threads hold their stream entry through a
 * shared pointer and watch a registration counter to notice changes, so delivery takes no lock on
 * the stream map. Stopping wakes and joins the accept thread first, then the connection threads,
 * and only then frees the TLS context and the registrations.
 */
#include "InboundTransport/TlsInboundTransport.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/IpAddr.h"
#include "config/IpEndpoint.h"
#include "logging/Log.h"
#include "config/HostResolution.h"
#include "net/InterfaceBinding.h"
#include "net/Ipv6Socket.h"
#include "net/LegClock.h"
#include "net/ListenerWait.h"
#include "common/NetworkPolicy.h"
#include "net/NoSignalSocketBio.h"
#include "net/TlsPemFiles.h"
#include "system/SocketHelpers.h"
#include "net/OpenSslErrorText.h"
#include "net/TlsPolicy.h"

namespace {

using orvex::OpenSslErrorText;

}  // namespace

TlsInboundTransport::TlsInboundTransport(orvex::ArcRwLock<orvex::SystemConfig> settings)
    : settings_(std::move(settings)) {}

// The threads run on a raw pointer to this object, so they have to be joined before its members
// go.
TlsInboundTransport::~TlsInboundTransport() { StopListening(); }

void TlsInboundTransport::SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = text;
}

std::string TlsInboundTransport::GetLastError() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_error_;
}

// A second call while listening changes nothing and returns true, even for another port or
// interface. On failure no member but the error text has been set up for listening, so the call
// can be repeated.
bool TlsInboundTransport::StartListening(int port, const std::string& interface_address, int /*multicast_ttl*/) {
  if (listen_socket_.load() >= 0) {
    LOG(WARNING) << "TlsInboundTransport: Already listening";
    return true;
  }
  std::string certificate, key;
  {
    // The paths are copied out so that the configuration's read guard is gone before any file is
    // opened.
    auto config = settings_.read();
    if (config->data.certificates.tls) {
      certificate = config->data.certificates.tls->certificate_file.string();
      key = config->data.certificates.tls->private_key_file.string();
    }
  }
  if (certificate.empty() || key.empty()) {
    SetLastError("certificate_file and private_key_file must be set in [certificates] section of config");
    LOG(ERROR) << "TlsInboundTransport: " << GetLastError();
    return false;
  }
  const SSL_METHOD* method = TLS_server_method();
  if (!method) {
    SetLastError("TLS_server_method failed");
    return false;
  }
  SSL_CTX* context = SSL_CTX_new(method);
  if (!context) {
    SetLastError("SSL_CTX_new failed");
    return false;
  }
  // Until the context is stored in the member near the end, this function owns it, so every
  // failure from here on has to go through this helper to free it. A socket opened by then is
  // closed by the caller first.
  auto fail = [&](const std::string& text) {
    SetLastError(text);
    LOG(ERROR) << "TlsInboundTransport: " << text;
    SSL_CTX_free(context);
    return false;
  };
  if (std::string policy_error; !orvex::ApplyTlsPolicy(context, orvex::TlsTransport::kStream, policy_error))
    return fail(policy_error);
  if (!orvex::UseCertificateChainPemFile(context, certificate))
    return fail("could not load the certificate file '" + certificate + "': " + OpenSslErrorText());
  if (!orvex::UsePrivateKeyPemFile(context, key))
    return fail("could not load the private key file '" + key + "': " + OpenSslErrorText());
  if (SSL_CTX_check_private_key(context) != 1) return fail("Private key does not match certificate");

  orvex::IpAddr address = *orvex::IpAddr::parse(orvex::NetworkPolicy::Instance().ipv6_at_start() ? "::" : "0.0.0.0");
  if (!interface_address.empty()) {
    auto parsed = orvex::IpAddr::parse(interface_address);
    if (!parsed) return fail("Invalid interface address");
    address = *parsed;
  }
  int fd = ::socket(address.addressFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A host without IPv6 can still listen on all IPv4 addresses. The fallback is for the wildcard
  // only: a specific IPv6 address that gets no socket is an error, since listening elsewhere would
  // not be what was asked for.
  if (fd < 0 && address.isV6() && address.isUnspecified()) {
    address = *orvex::IpAddr::parse("0.0.0.0");
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail(std::string("socket() failed: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // For "::" the flag is false, so one socket takes IPv4 and IPv6 peers; for a specific IPv6
  // address it is true.
  if (address.isV6()) orvex::SetIpv6Only(fd, !address.isUnspecified());
  // A pending connection can vanish between the wait and the accept. On a blocking listener accept
  // would then hang and not see the stop flag; here it returns EAGAIN and the loop goes round.
  orvex::SetSocketBlocking(fd, false);
  sockaddr_storage storage{};
  const unsigned length = address.toSockaddr(static_cast<std::uint16_t>(port & 0xFFFF), storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    // The text is built before close, which may overwrite errno.
    const std::string text = std::string("bind() failed: ") + std::strerror(errno);
    ::close(fd);
    return fail(text);
  }
  // The system's full backlog, not a handful: connections that never finish
  // their handshake are displaced by the connection limit once accepted, and a
  // short backlog would refuse the real sender's connection behind them.
  if (::listen(fd, SOMAXCONN) != 0) {
    const std::string text = std::string("listen() failed: ") + std::strerror(errno);
    ::close(fd);
    return fail(text);
  }
  std::string pinned_text;
  const bool pinned = orvex::pinToInterfaceOf(fd, interface_address, pinned_text);
  watch_.Reset("TlsInboundTransport port " + std::to_string(port), interface_address,
               static_cast<unsigned short>(port), pinned);
  cap_.SetOwner("TlsInboundTransport port " + std::to_string(port));
  port_ = port;
  interface_address_ = interface_address;
  // From here StopListening frees the context. All members are set before the thread starts: the
  // accept loop ends at once if the listener is negative or the stop flag is still true from an
  // earlier stop.
  context_ = context;
  listen_socket_.store(fd);
  stopping_.store(false);
  ready_.store(true);
  accept_thread_ = std::thread(&TlsInboundTransport::AcceptLoop, this);
  LOG(INFO) << "TlsInboundTransport: Listening on port " << port << " with TLS"
            << (pinned ? " (pinned to " + pinned_text + ")" : std::string());
  return true;
}

StreamKey TlsInboundTransport::KeyOf(const sockaddr_storage& peer) const {
  auto address = orvex::IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer));
  if (address && address->isV6()) return StreamKey::Ipv6(address->bytes(), port_);
  if (!address) return StreamKey::Ipv4(0, port_);
  sockaddr_storage v4{};
  address->toSockaddr(0, v4);
  return StreamKey::Ipv4(reinterpret_cast<const sockaddr_in*>(&v4)->sin_addr.s_addr, port_);
}

// Runs on the accept thread after each accepted socket, so a finished connection stays in the list
// until the next one arrives or the receiver stops; other readers of the list must test done.
void TlsInboundTransport::ReapFinished() {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done.load()) {
      // Destroying a joinable std::thread ends the process, hence the join before the erase.
      // Joining under the list lock can't deadlock, because the connection thread never takes that
      // lock, and it is short, because done is the thread's last store.
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TlsInboundTransport::AdmitConnection(const std::string& peer_text) {
  const auto finished = [](const Connection& connection) { return connection.done.load(); };
  return cap_.AdmitAmong(connections_, connections_mutex_, finished, peer_text, orvex::LegSteadyNs());
}

void TlsInboundTransport::AcceptLoop() {
  while (!stopping_.load()) {
    const int listener = listen_socket_.load();
    if (listener < 0) break;
    watch_.ObserveTcp();
    const orvex::ListenerWait waited = orvex::WaitForListener(listener, stopping_);
    if (waited == orvex::ListenerWait::kStop) break;
    if (waited == orvex::ListenerWait::kRetry) continue;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (stopping_.load()) break;
      if (error == EAGAIN || error == EWOULDBLOCK) continue;
      // These mean the listener itself is no longer usable, so the thread ends. Other errors, such
      // as running out of descriptors, can pass; as the pending connection may keep the listener
      // readable, the short sleep keeps the loop from spinning.
      if (error == EBADF || error == EINVAL) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    watch_.PeerConnected();
    ReapFinished();
    const StreamKey key = KeyOf(peer);
    // The entry is only tested here. The connection thread looks it up again, as the registration
    // may change before that thread runs.
    const bool known = EntryOf(key) != nullptr;
    const std::string peer_text = orvex::FormatSockaddr(reinterpret_cast<const sockaddr*>(&peer));
    if (!known) {
      // Each refusal is counted even when its log line is held back, so the logged number can
      // jump, say from 5 to 60. Connections refused by the limit add to the same counter.
      const std::uint32_t rejected = rejected_.fetch_add(1) + 1;
      if (stranger_log_.should_log(orvex::LegSteadyNs()))
        LOG(WARNING) << "TlsInboundTransport: Rejected connection from unknown peer (no stream registered for this key) "
                     << peer_text << " on port " << port_ << " (rejected so far: " << rejected << ")";
      ::close(fd);
      continue;
    }
    if (!AdmitConnection(peer_text)) {
      rejected_.fetch_add(1);
      ::close(fd);
      continue;
    }
    LOG(INFO) << "TlsInboundTransport: Accepted connection from " << peer_text << " for stream (port " << port_
              << ")";
    // The fields are filled in before the thread starts and before the connection joins the list,
    // so nobody else can see it yet and its mutex isn't needed.
    auto connection = std::make_shared<Connection>();
    connection->socket = fd;
    connection->peer = peer;
    connection->connected_at_ns = orvex::LegSteadyNs();
    orvex::MarkSocket(connection->marking, fd, dscp, nullptr, "TlsInboundTransport");
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // The thread gets its own shared pointer, so the connection outlives its removal from the list
    // when stopping.
    connection->thread = std::thread(&TlsInboundTransport::ConnectionLoop, this, key, connection);
    connections_.push_back(std::move(connection));
  }
}

void TlsInboundTransport::ConnectionLoop(StreamKey key, std::shared_ptr<Connection> connection) {
  // The one way out of a connection thread. The alert is asked for only after a completed
  // handshake, as OpenSSL can't shut down a session still in its handshake. SSL_free also frees
  // the attached BIO.
  auto finish = [&](SSL* ssl, bool alert) {
    if (ssl) {
      if (alert) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    {
      // Closing and setting -1 happen under one lock, so StopListening can't wake a descriptor
      // number that the system has already given to something else.
      std::lock_guard<std::mutex> lock(connection->mutex);
      connection->marking.Release();
      if (connection->socket >= 0) ::close(connection->socket);
      connection->socket = -1;
    }
    connection->done.store(true);
  };
  // The counter has to be read before the lookup. If a stream is replaced in between, say 4
  // becomes 5, the thread keeps 4, sees 5 after its first read and looks again. The other way
  // round it could hold the old entry with 5 and never notice.
  std::uint64_t registrations = registrations_.load(std::memory_order_acquire);
  std::shared_ptr<StreamEntry> entry = EntryOf(key);
  int socket = -1;
  {
    std::lock_guard<std::mutex> lock(connection->mutex);
    socket = connection->socket;
    connection->entry = entry;
  }
  // The entry is null if the stream was unregistered after the accept; then no session is made and
  // the connection just closes.
  SSL* ssl = entry ? SSL_new(context_) : nullptr;
  BIO* bio = ssl ? orvex::NewNoSignalSocketBio(socket) : nullptr;
  if (!bio) {
    finish(ssl, false);
    return;
  }
  // The session now owns the BIO; passing it for both directions uses up a single reference.
  SSL_set_bio(ssl, bio, bio);
  // Non-blocking, with the waits below: over a blocking socket OpenSSL keeps
  // reading inside one call until its record is whole, so a peer trickling a
  // byte at a time held the handshake and silence time-outs off for good.
  orvex::SetSocketBlocking(socket, false);
  // OpenSSL may need to write in order to read, during the handshake or later, so the wait follows
  // the reason it gave. Each wait is bounded so that the loops get back to the stop flag and the
  // time-outs.
  const auto wait_for = [&](int reason) {
    if (reason == SSL_ERROR_WANT_WRITE)
      orvex::WaitForWritable(socket, 200);
    else
      orvex::WaitForReadable(socket, 200);
  };
  const auto start = std::chrono::steady_clock::now();
  bool accepted = false;
  while (!stopping_.load()) {
    ERR_clear_error();
    errno = 0;  // a stale EAGAIN must not make an end of file look like a time-out
    const int result = SSL_accept(ssl);
    if (result == 1) {
      accepted = true;
      break;
    }
    const int reason = SSL_get_error(ssl, result);
    const bool retry = reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE ||
                       (reason == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    if (!retry) break;
    if (std::chrono::steady_clock::now() - start >= handshake_timeout_) {
      LOG(WARNING) << "TlsInboundTransport: TLS handshake timed out on port " << port_;
      handshake_timeouts_.fetch_add(1);
      break;
    }
    wait_for(reason);
  }
  if (!accepted) {
    finish(ssl, false);
    return;
  }
  // A connected peer of its stream from here on.
  connection->secured.store(true);
  entry->connection_count.fetch_add(1);
  std::vector<std::uint8_t> buffer(65535, 0);
  // Read once, so a changed time-out applies to connections that finish their handshake later. The
  // silence clock starts here, after the handshake, which has its own limit.
  const std::int64_t silence_ns = cap_.SilenceTimeoutNs();
  std::int64_t last_packet_ns = orvex::LegSteadyNs();
  while (!stopping_.load()) {
    ERR_clear_error();
    errno = 0;
    const int count = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
    // Checked between reading and delivering, so bytes read after a change never go to the old
    // stream; if the stream is gone they are dropped.
    if (const std::uint64_t now = registrations_.load(std::memory_order_acquire); now != registrations) {
      // The stream this connection delivers to was removed or replaced: a
      // stream defined again under the same source gets the packets, and one
      // removed ends the connection, so that its sender connects again and
      // meets the registrations as they are.
      registrations = now;
      std::shared_ptr<StreamEntry> current = EntryOf(key);
      if (!current) {
        LOG(INFO) << "TlsInboundTransport: closing a connection on port " << port_
                  << " whose stream is no longer registered";
        break;
      }
      // The counter moves for any key's change, so the lookup often gives the same entry and
      // nothing is rebound. The lock is for GetLiveStatus, which reads the connection's entry from
      // another thread.
      if (current != entry) {
        current->connection_count.fetch_add(1);
        std::lock_guard<std::mutex> lock(connection->mutex);
        connection->entry = current;
      }
      entry = std::move(current);
    }
    if (count > 0) {
      last_packet_ns = orvex::LegSteadyNs();
      connection->delivered.store(true, std::memory_order_relaxed);
      // What one SSL_read returns is delivered and counted as one packet: 1316 bytes add 1 packet
      // and 1316 bytes. The call runs on this thread, so a slow stream delays only its own
      // connection's reading.
      entry->stream->ProcessPacket(buffer.data(), static_cast<std::uint32_t>(count));
      const std::int64_t wall_ms = orvex::LegWallMs();
      for (Counters* counters : {&connection->counters, &entry->counters}) {
        counters->packets_received.fetch_add(1, std::memory_order_relaxed);
        counters->bytes_received.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
        counters->last_receive_ms.store(wall_ms, std::memory_order_relaxed);
      }
      continue;
    }
    const int reason = SSL_get_error(ssl, count);
    const bool retry = reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE ||
                       (reason == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    if (!retry) break;
    // Reached only when a read brought no data; zero or less turns the limit off.
    if (silence_ns > 0 && orvex::LegSteadyNs() - last_packet_ns >= silence_ns) {
      LOG(INFO) << "TlsInboundTransport: closing a connection on port " << port_ << " that sent no packet for "
                << silence_ns / 1'000'000 << " ms";
      break;
    }
    wait_for(reason);
  }
  finish(ssl, true);
}

// Must not be called from a stream's ProcessPacket, as the connection thread would then join
// itself. Without a listener it returns at once and leaves the registrations in place.
void TlsInboundTransport::StopListening() {
  if (listen_socket_.load() < 0) return;
  stopping_.store(true);
  orvex::WakeBlockedSocket(listen_socket_.load());
  if (accept_thread_.joinable()) accept_thread_.join();
  // Closed only after the accept thread has ended, so that thread can't wait on a reused
  // descriptor number.
  if (const int fd = listen_socket_.exchange(-1); fd >= 0) ::close(fd);
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    // The list is taken out so that the joins below run without its lock; with the accept thread
    // gone, nothing adds to it any more.
    connections.swap(connections_);
  }
  for (auto& connection : connections) {
    std::lock_guard<std::mutex> lock(connection->mutex);
    orvex::WakeBlockedSocket(connection->socket);
  }
  for (auto& connection : connections)
    if (connection->thread.joinable()) connection->thread.join();
  // Connection threads create their sessions from this context, so it has to outlast their joins.
  if (context_) SSL_CTX_free(context_);
  context_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    // Registrations don't survive a stop; streams must be registered again for a new start.
    streams_.clear();
  }
  ready_.store(false);
  LOG(INFO) << "TlsInboundTransport: Stopped listening on port " << port_;
}

void TlsInboundTransport::RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  auto& held = streams_[key];
  // The same stream again (the port's registry re-registers a key whose
  // streams changed) keeps its entry: its connections and counters stay.
  if (held && held->stream == stream) return;
  // A different stream under the same key gets a new entry with fresh counters. Connections keep
  // the old entry alive until they see the raised counter and move over.
  auto entry = std::make_shared<StreamEntry>();
  entry->stream = std::move(stream);
  held = std::move(entry);
  registrations_.fetch_add(1, std::memory_order_release);
}

// Doesn't wait for the connection threads: a delivery already under way may still finish on the
// removed stream, which its entry keeps alive.
void TlsInboundTransport::UnregisterStream(StreamKey key) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  if (streams_.erase(key) != 0) registrations_.fetch_add(1, std::memory_order_release);
}

// Takes the stream lock itself, so it must not be called with that lock held. The exact address
// wins over the any-source entry, which also serves IPv6 peers although its key is an IPv4 one.
std::shared_ptr<TlsInboundTransport::StreamEntry> TlsInboundTransport::EntryOf(const StreamKey& key) const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  if (const auto found = streams_.find(key); found != streams_.end()) return found->second;
  if (const auto found = streams_.find(StreamKey::Ipv4(0, key.port)); found != streams_.end()) return found->second;
  return nullptr;
}

std::size_t TlsInboundTransport::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return streams_.size();
}

orvex::PeerStatus TlsInboundTransport::PeerOf(const Connection& connection) const {
  orvex::PeerStatus peer;
  if (auto endpoint = orvex::IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&connection.peer))) {
    peer.address = endpoint->address.toString();
    peer.port = endpoint->port;
  }
  // The start is kept on the steady clock and turned into wall time at each call: connected at 5
  // s, now 65 s, with a wall time of 1,000,000 ms, gives 940,000 ms.
  peer.connected_since_unix_ms =
      connection.connected_at_ns == 0
          ? 0
          : orvex::LegWallMs() - (orvex::LegSteadyNs() - connection.connected_at_ns) / 1'000'000;
  connection.counters.ShowIn(peer);
  return peer;
}

// Listening until a connection bound to the key's stream has finished its
// handshake; then connected, with each such connection as a peer.
orvex::ConnectionLiveStatus TlsInboundTransport::GetLiveStatus(const StreamKey& key) const {
  orvex::ConnectionLiveStatus status;
  status.last_error = GetLastError();
  status.rejected_connection_count = rejected_.load();
  std::shared_ptr<StreamEntry> entry;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    status.streams_sharing_port = static_cast<std::uint32_t>(streams_.size());
    // An exact lookup, without the any-source fallback: a peer served by the any-source stream
    // shows under that key, not under its own address.
    if (const auto found = streams_.find(key); found != streams_.end()) entry = found->second;
  }
  if (entry) {
    entry->ShowIn(status);
    // The lock order is the list first, then the single connection. The stream lock is already
    // released, so it is never held together with these.
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (const auto& connection : connections_) {
      if (connection->done.load() || !connection->secured.load()) continue;
      std::lock_guard<std::mutex> held(connection->mutex);
      if (connection->entry == entry) status.AddConnectedPeer(PeerOf(*connection));
    }
  }
  // When not running, a stored error text tells a failed receiver from one that was just not
  // started or was stopped.
  if (!IsReady()) {
    status.status = status.last_error.empty() ? orvex::kStatusNotRunning : orvex::kStatusError;
  } else if (!status.peers.empty()) {
    status.status = orvex::kStatusConnected;
  } else {
    status.status = orvex::kStatusListening;
    watch_.AddTo(status);
  }
  return status;
}
