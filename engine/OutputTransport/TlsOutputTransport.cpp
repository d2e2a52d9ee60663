/*
 * Sends each packet over TLS to a set of servers, verifying every server's certificate first. One
 * worker thread makes every connection: it sleeps until a retry or peer check is due, builds a
 * session apart from the shared state and swaps it in under the mutex. The sending call writes on
 * sockets that do not wait and, when a write fails or a receiver stalls, only closes the
 * connection and hands the destination back to the worker. Connections, states and destinations
 * are parallel vectors, so one index names the same destination in all three.
 */
#include "OutputTransport/TlsOutputTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>

#include "config/IpAddr.h"
#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "config/HostResolver.h"
#include "net/InterfaceBinding.h"
#include "config/InterfaceLookup.h"
#include "net/LegClock.h"
#include "net/NoSignalSocketBio.h"
#include "net/TlsPeerName.h"
#include "net/TlsPemFiles.h"
#include "system/SocketHelpers.h"
#include "common/TimeUnits.h"
#include "OutputTransport/DestinationText.h"
#include "OutputTransport/SenderThreadRefusal.h"
#include "net/OpenSslErrorText.h"

namespace {

using orvex::kNsPerSecond;
// Compared with "<=", so a gap of 9,999,999,999 ns is still tolerated and one of exactly 10 s
// closes the connection.
constexpr std::int64_t kStallLimitNs = 9'999'999'999;
// How often an open connection is looked at for a receiver that has gone.
constexpr std::int64_t kReceiverCheckNs = kNsPerSecond;

using orvex::DestinationText;
using orvex::OpenSslErrorText;

}  // namespace

TlsOutputTransport::TlsOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                                       orvex::ArcRwLock<orvex::SystemConfig> settings, std::uint8_t dscp)
    : TlsOutputTransport(destinations, std::move(settings), dscp, Limits{}) {}

// Keeps the low six bits of dscp, the width of the DSCP field: 110 (0x6E) becomes 46 (0x2E). The
// early returns below leave the destination list empty and the worker unstarted, so such a sender
// never becomes ready and every send returns false.
TlsOutputTransport::TlsOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                                       orvex::ArcRwLock<orvex::SystemConfig> settings, std::uint8_t dscp,
                                       Limits limits)
    : settings_(std::move(settings)), dscp_(static_cast<std::uint8_t>(dscp & 0x3F)), limits_(limits) {
  LOG(INFO) << "TlsOutputTransport: Initializing with " << destinations.size() << " destination(s)";
  const SSL_METHOD* method = TLS_client_method();
  if (!method) {
    LOG(ERROR) << "TlsOutputTransport: TLS_client_method failed";
    return;
  }
  context_ = SSL_CTX_new(method);
  if (!context_) {
    LOG(ERROR) << "TlsOutputTransport: SSL_CTX_new failed";
    return;
  }
  SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
  // With no callback, OpenSSL's own verdict stands: a server whose certificate does not verify
  // fails the handshake, and no audio reaches it.
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  // A write that would block is offered again from the connection's own copy, at another address
  // than the caller's buffer. Without this mode OpenSSL refuses such a retry as a bad write.
  SSL_CTX_set_mode(context_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::string ca_file;
  {
    // The settings lock is held just long enough to copy the path, not while the file is loaded.
    auto config = settings_.read();
    if (config->data.certificates.ca_cert_file) ca_file = config->data.certificates.ca_cert_file->string();
  }
  if (!ca_file.empty()) {
    // A CA that cannot be loaded verifies nobody: the system's trust store
    // would vouch for servers the configured CA never issued.
    if (!orvex::LoadVerifyPemFile(context_, ca_file)) {
      ca_refusal_ = "the CA certificate file " + ca_file + " (certificates.ca_cert_file) could not be loaded, so no "
                   "server is verified";
      LOG(ERROR) << "TlsOutputTransport: " << ca_refusal_;
    }
  } else {
    // With no CA configured, the system's default trust locations decide which servers are
    // accepted.
    SSL_CTX_set_default_verify_paths(context_);
  }
  destinations_ = destinations;
  // Sized once, before the worker starts, and not resized afterwards, which keeps indexes and
  // references into these vectors valid on both threads.
  connections_.resize(destinations.size());
  states_.resize(destinations.size());
  const std::int64_t now = orvex::LegSteadyNs();
  for (auto& state : states_) {
    state.down_since = now;
    state.next_attempt = now;
    // Set back by 300 s so that a first failed attempt is logged at once for any warning interval
    // up to five minutes, rather than waiting one out.
    state.last_warning = now - 300 * kNsPerSecond;
  }
  if (destinations_.empty()) return;
  // Started last, as the loop uses the members filled above from its first moment. If the host
  // refuses the thread, the reason is kept and the sender stays without connections instead of
  // throwing.
  try {
    worker_ = std::thread(&TlsOutputTransport::WorkerLoop, this);
  } catch (const std::system_error& error) {
    start_refusal_ = orvex::SenderThreadRefusal(error);
  }
}

// The order matters: the flag is set before the wake so that the woken worker sees it, and the
// join comes before the lock because the worker takes the same mutex and would otherwise never
// finish. Only then are the sessions freed, and the context they were made from after them.
TlsOutputTransport::~TlsOutputTransport() {
  stopping_.store(true);
  wakeup_.Wake();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t open = 0;
  for (const auto& connection : connections_) open += connection.ssl ? 1 : 0;
  LOG(INFO) << "TlsOutputTransport: Shutting down " << open << " connection(s)";
  for (auto& connection : connections_) Release(connection);
  if (context_) SSL_CTX_free(context_);
  context_ = nullptr;
  ready_.store(false);
}

// Works on a connection in any state, including one that Connect left half built or one already
// released, since each part is checked and then reset. The session goes before the socket because
// SSL_shutdown still writes its close_notify there. Clearing the pending bytes keeps a rest of the
// old session from being offered to a new one.
void TlsOutputTransport::Release(ConnectionInfo& info) {
  info.marking.Release();
  if (info.ssl) {
    SSL_shutdown(info.ssl);  // one try: the socket does not wait
    SSL_free(info.ssl);
    info.ssl = nullptr;
  }
  if (info.socket >= 0) ::close(info.socket);
  info.socket = -1;
  info.pending.clear();
}

// Takes the mutex itself, which is not recursive, so it must not be called with the mutex held.
void TlsOutputTransport::SetLastError(int code, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_error_code_.store(code);
  last_error_text_ = text;
}

// Runs on the worker without the mutex, as lookup, connect and handshake can each take a while and
// would hold up sending. It fills info step by step and returns on failure without cleaning up:
// the caller must then release info. The error class starts as a failed connect and is changed as
// the attempt moves on.
bool TlsOutputTransport::Connect(const RemoteAddressConfig& destination, ConnectionInfo& info,
                                 orvex::ConnectionError& error, std::string& error_text) {
  error = orvex::ConnectionError::ConnectFailed;
  // Looked up anew at every attempt, bounded and given up when the sender
  // stops: a stalled resolver must not keep the sender's end waiting.
  const auto target = orvex::ResolveConnectTarget(destination.ip_address, orvex::kConnectLookupLimit, stopping_);
  if (!target) {
    error = orvex::ConnectionError::AddressUnresolved;
    error_text = "Could not resolve address: " + destination.ip_address;
    LOG(ERROR) << "TlsOutputTransport: " << error_text;
    return false;
  }
  const std::string resolved = target->toString();
  const auto address = orvex::IpAddr::parse(resolved);
  if (!address) {
    error = orvex::ConnectionError::AddressUnresolved;
    error_text = "could not parse resolved address: " + resolved;
    return false;
  }
  int fd = ::socket(address->addressFamily(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = orvex::ConnectionError::SocketError;
    error_text = std::string("socket() failed: ") + std::strerror(errno);
    last_error_code_.store(errno);
    return false;
  }
  // Stored at once so that every later failure return leaves the descriptor where the caller's
  // release closes it.
  info.socket = fd;
  info.peer_length = address->toSockaddr(static_cast<std::uint16_t>(destination.port), info.peer);
  if (!destination.destination_interface_address.empty()) {
    std::string local;
    if (address->isV6()) {
      if (auto found = orvex::ResolveIpv6Interface(destination.destination_interface_address, *address)) {
        if (found->source) local = found->source->toString();
        // A link-local destination is reached on the interface's link alone.
        info.peer_length = orvex::ScopedDestination(*address, found->index)
                               .toSockaddr(static_cast<std::uint16_t>(destination.port), info.peer);
      }
    } else {
      local = ServiceUtils::resolveDestinationInterfaceToIpv4(destination.destination_interface_address);
    }
    std::string text;
    if (!orvex::bindToInterface(fd, destination.destination_interface_address, local, text, nullptr)) {
      LOG(ERROR) << "TlsOutputTransport: " << text;
      error = orvex::ConnectionError::InterfaceNotFound;
      error_text = text;
      return false;
    }
  }
  // Made non-blocking before connect, so that the waits below can be cut short, and left so for
  // the handshake and for sending.
  orvex::SetSocketBlocking(fd, false);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&info.peer), info.peer_length) != 0) {
    if (errno != EINPROGRESS) {
      last_error_code_.store(errno);
      error_text = std::string("connect() failed: ") + std::strerror(errno);
      return false;
    }
    // Widened to 64 bits before multiplying: a limit of 3000 ms gives 3,000,000,000 ns, more than
    // a 32-bit int holds.
    const std::int64_t deadline = orvex::LegSteadyNs() + static_cast<std::int64_t>(limits_.connect_ms) * 1'000'000;
    int wait = 0;
    // Waits in slices of 200 ms, so a stopping sender is noticed within about one slice instead of
    // after the whole limit.
    while (!stopping_.load() && orvex::LegSteadyNs() < deadline && (wait = orvex::WaitForWritable(fd, 200)) == 0) {
    }
    if (wait <= 0) {
      error_text = stopping_.load() ? "connect() cancelled"
                                    : "connect() timed out after " + std::to_string(limits_.connect_ms) + " ms";
      return false;
    }
    // A socket also turns writable when its connect has failed; SO_ERROR tells the two apart.
    int so_error = 0;
    socklen_t length = sizeof(so_error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0 || so_error != 0) {
      last_error_code_.store(so_error);
      error_text = std::string("connect() failed: ") + std::strerror(so_error);
      return false;
    }
  }
  orvex::MarkSocket(info.marking, fd, dscp_, nullptr, "TlsOutputTransport");
  info.ssl = SSL_new(context_);
  BIO* bio = info.ssl ? orvex::NewNoSignalSocketBio(fd) : nullptr;
  if (!bio) {
    error = orvex::ConnectionError::SocketError;
    error_text = "SSL_new failed";
    return false;
  }
  // The session takes over the BIO for both directions, so SSL_free frees it too.
  SSL_set_bio(info.ssl, bio, bio);
  error = orvex::ConnectionError::HandshakeFailed;
  // Set before the handshake, so that the name is part of the verification. It is the configured
  // address, not the resolved one, that the certificate has to match.
  if (!orvex::ExpectTlsPeerName(info.ssl, destination.ip_address, error_text)) return false;
  // The handshake has a time limit of its own, counted from here; time spent on the lookup and the
  // TCP connect does not shorten it.
  const std::int64_t deadline = orvex::LegSteadyNs() + static_cast<std::int64_t>(limits_.handshake_ms) * 1'000'000;
  while (true) {
    // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
    // could turn a plain "try again" into a failure.
    ERR_clear_error();
    const int result = SSL_connect(info.ssl);
    if (result == 1) break;
    const int reason = SSL_get_error(info.ssl, result);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      const unsigned long code = ERR_get_error();
      last_error_code_.store(static_cast<int>(code));
      error_text = code != 0 ? OpenSslErrorText(code) : "TLS handshake failed (connection closed)";
      // The queued error tells only that verification failed; the verify result adds why, such as
      // an expired certificate. If the configured CA could not be loaded, that is added too, as
      // the likely root of the failure.
      const long verify = SSL_get_verify_result(info.ssl);
      if (verify != X509_V_OK) error_text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      if (verify != X509_V_OK && !ca_refusal_.empty()) error_text += ": " + ca_refusal_;
      return false;
    }
    if (stopping_.load()) {
      error_text = "TLS handshake cancelled";
      return false;
    }
    if (orvex::LegSteadyNs() >= deadline) {
      error_text = "TLS handshake timed out after " + std::to_string(limits_.handshake_ms) + " ms";
      return false;
    }
    // TLS may need to read or to write next, whichever way the last step ended; waiting for the
    // wrong direction would waste the full slice.
    if (reason == SSL_ERROR_WANT_READ)
      orvex::WaitForReadable(fd, 200);
    else
      orvex::WaitForWritable(fd, 200);
  }
  // The stall clock starts with the connection, so a new one gets the full 10 s before it can
  // count as stalled.
  info.connected_at = info.last_progress = orvex::LegSteadyNs();
  return true;
}

// A receiver sends no application data: what comes from it is TLS's own
// (session tickets, a key update), taken here so that the socket does not
// stay readable, or its end: a close_notify, the connection closed or reset.
bool TlsOutputTransport::PeerHasGone(ConnectionInfo& connection, std::string& why) {
  why.clear();
  if (!connection.ssl || connection.socket < 0) return false;
  // Never between the offers of a record that went out in part.
  if (!connection.pending.empty()) return false;
  pollfd wait{connection.socket, POLLIN, 0};
  // A zero timeout only asks. An idle connection has nothing to read and leaves here, which keeps
  // the check cheap.
  if (::poll(&wait, 1, 0) <= 0) return false;
  std::uint8_t scratch[512];
  // At most 64 reads of 512 bytes, 32 KiB, per check, so a peer that keeps sending cannot hold the
  // mutex and delay the audio; the rest waits for the next check.
  for (int read = 0; read < 64; ++read) {
    ERR_clear_error();
    // Cleared so that an errno from an earlier call is not reported as the reason for this close.
    errno = 0;
    const int result = SSL_read(connection.ssl, scratch, sizeof scratch);
    if (result > 0) continue;
    const int reason = SSL_get_error(connection.ssl, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return false;
    if (reason == SSL_ERROR_ZERO_RETURN) return true;  // a close_notify: the receiver ended the session
    const unsigned long code = ERR_get_error();
    if (code != 0)
      why = OpenSslErrorText(code);
    else if (errno != 0)
      why = std::strerror(errno);
    return true;
  }
  return false;
}

void TlsOutputTransport::DropGonePeers() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    std::string why;
    if (!PeerHasGone(connections_[i], why)) continue;
    // A reset is shown as a write would have met it; a plain close leaves no error.
    if (!why.empty()) {
      last_error_text_ = why;
      states_[i].has_error = true;
      states_[i].error = orvex::ConnectionError::ConnectFailed;
      states_[i].error_text = why;
    }
    LOG(WARNING) << "TlsOutputTransport: " << DestinationText(destinations_[i]) << " peer has gone ("
                 << (why.empty() ? std::string("it closed the connection") : why) << "), reconnecting";
    MarkDown(i);
  }
  RecomputeReady();
}

// Each round works out the earliest moment anything is due, sleeps until then or until woken,
// checks the open connections and then tries the destinations that are down and due, one after
// another. A slow attempt therefore delays those behind it, but not the sending.
void TlsOutputTransport::WorkerLoop() {
  std::int64_t next_peer_check = orvex::LegSteadyNs() + kReceiverCheckNs;
  while (!stopping_.load()) {
    // With nothing down and nothing open, the loop still wakes once a minute.
    std::int64_t wake_at = orvex::LegSteadyNs() + 60 * kNsPerSecond;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t i = 0; i < states_.size(); ++i) {
        if (states_[i].down && states_[i].next_attempt < wake_at) wake_at = states_[i].next_attempt;
        if (connections_[i].ssl) wake_at = std::min(wake_at, next_peer_check);
      }
    }
    wakeup_.WaitFor(wake_at - orvex::LegSteadyNs(), stopping_);
    if (stopping_.load()) break;
    if (const std::int64_t now = orvex::LegSteadyNs(); now >= next_peer_check) {
      DropGonePeers();
      next_peer_check = now + kReceiverCheckNs;
    }
    // Taken once for the whole round: a destination that falls due while another is being
    // connected waits for the next round.
    const std::int64_t pass = orvex::LegSteadyNs();
    for (std::size_t i = 0; i < destinations_.size() && !stopping_.load(); ++i) {
      std::int64_t down_since = 0;
      {
        // Held only for this look at the state; it has to be free again before Connect runs.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!states_[i].down || states_[i].next_attempt > pass) continue;
        down_since = states_[i].down_since;
      }
      ConnectionInfo fresh;
      orvex::ConnectionError error = orvex::ConnectionError::ConnectFailed;
      std::string error_text;
      const bool ok = Connect(destinations_[i], fresh, error, error_text);
      const std::int64_t now = orvex::LegSteadyNs();
      // Length of the whole outage, not of this attempt: down_since stays put while attempts fail,
      // so both the retry delay and the warning interval follow how long the destination has been
      // away.
      const std::int64_t down = now - down_since;
      if (!ok) Release(fresh);
      std::lock_guard<std::mutex> lock(mutex_);
      DestinationState& state = states_[i];
      if (ok) {
        Release(connections_[i]);
        connections_[i] = std::move(fresh);
        // The slot now owns the session and the socket; resetting the local copy leaves no second
        // holder of either.
        fresh = ConnectionInfo{};
        state.down = false;
        state.has_error = false;
        state.error_text.clear();
        ++state.connect_count;
        RecomputeReady();
        LOG(INFO) << "TlsOutputTransport: TLS connected to " << DestinationText(destinations_[i]);
        continue;
      }
      state.has_error = true;
      state.error = error;
      state.error_text = error_text;
      last_error_text_ = error_text;
      state.next_attempt = now + orvex::ReconnectRetryDelayNs(down);
      if (pass - state.last_warning >= orvex::ReconnectWarningIntervalNs(down)) {
        state.last_warning = pass;
        LOG(ERROR) << "TlsOutputTransport: Failed to connect to " << DestinationText(destinations_[i]) << " (" << error_text
                   << "); still retrying";
      }
    }
  }
}

// Mutex held. Closes the connection and sets the first retry one second ahead. A destination
// already down keeps its outage start and its schedule, so repeated calls cannot push the retry
// back. The warning time is set to now because the callers log the loss themselves. The wake makes
// the worker work out its sleep again with this retry in it.
void TlsOutputTransport::MarkDown(std::size_t index) {
  Release(connections_[index]);
  DestinationState& state = states_[index];
  if (state.down) return;
  const std::int64_t now = orvex::LegSteadyNs();
  state.down = true;
  state.down_since = now;
  state.next_attempt = now + kNsPerSecond;
  state.last_warning = now;
  wakeup_.Wake();
}

// Mutex held. One open session is enough to be ready; it must run after every change to the
// connections, as SendAudio turns callers away on this flag before taking the mutex.
void TlsOutputTransport::RecomputeReady() {
  bool any = false;
  for (const auto& connection : connections_) any = any || connection.ssl != nullptr;
  ready_.store(any, std::memory_order_release);
}

// Offers the packet to every open connection; one destination's trouble does not keep it from the
// others. Returns false when not ready or when a connection was closed during this call, but a
// packet dropped because a socket is full still counts as success.
bool TlsOutputTransport::SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t /*rtp_timestamp*/,
                                   std::uint16_t /*sequence*/) {
  if (!IsReady()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t now = orvex::LegSteadyNs();
  bool failed = false;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    ConnectionInfo& connection = connections_[i];
    if (!connection.ssl) continue;
    // Returns 1 when the whole record went out, 0 when the socket would not take it all, and -1
    // when the session is broken, with the error text set for the warning below.
    auto write = [&](const std::uint8_t* bytes, std::size_t length) -> int {
      ERR_clear_error();
      const int result = SSL_write(connection.ssl, bytes, static_cast<int>(length));
      if (result > 0) return 1;
      const int reason = SSL_get_error(connection.ssl, result);
      if (reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ) return 0;
      const unsigned long code = ERR_get_error();
      last_error_code_.store(code != 0 ? static_cast<int>(code) : EPIPE);
      last_error_text_ = code != 0 ? OpenSslErrorText(code) : std::string(std::strerror(EPIPE));
      return -1;
    };
    // With nothing pending, the connection counts as free for a new packet.
    int result = 1;
    if (!connection.pending.empty()) {
      // OpenSSL holds part of this record: it must be offered again before anything else.
      result = write(connection.pending.data(), connection.pending.size());
      if (result == 1) connection.pending.clear();
    }
    if (result == 1) {
      result = write(data, size);
      if (result >= 0) {
        // OpenSSL has already taken this packet into a record, so it counts as sent and is copied,
        // because the caller's buffer may change before the retry. Example: packet A is kept here;
        // if B comes while the socket is still full, B is dropped; once A has gone out, C is
        // written as usual.
        if (result == 0) connection.pending.assign(data, data + size);  // goes out with the next offer
        connection.last_progress = now;
        ++connection.packets_sent;
        connection.bytes_sent += size;
        connection.last_send_ms = orvex::LegWallMs();
        continue;
      }
    } else if (result == 0) {
      dropped_.fetch_add(1);  // the socket is full: this packet is dropped whole
      // Progress is the last time a packet was accepted, so this measures how long the same
      // pending record has been stuck.
      if (now - connection.last_progress <= kStallLimitNs) continue;
      LOG(WARNING) << "TlsOutputTransport: " << DestinationText(destinations_[i])
                   << " accepted no data for 10 s, closing and reconnecting";
      MarkDown(i);
      failed = true;
      continue;
    }
    LOG(WARNING) << "TlsOutputTransport: write to " << DestinationText(destinations_[i]) << " failed (" << last_error_text_
                 << "), reconnecting";
    MarkDown(i);
    failed = true;
  }
  RecomputeReady();
  return !failed;
}

std::string TlsOutputTransport::GetLastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!last_error_text_.empty()) return last_error_text_;
  const int code = last_error_code_.load();
  return code != 0 ? std::string(std::strerror(code)) : std::string();
}

std::string TlsOutputTransport::GetDescription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream text;
  text << "TLS[";
  bool first = true;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (!connections_[i].ssl) continue;
    text << (first ? "" : ",") << DestinationText(destinations_[i]);
    first = false;
  }
  text << "]";
  return text.str();
}

// Reports the first destination with the same endpoint, or "not running" if none matches. The
// packet and byte counts belong to the present connection and start again with each new one, while
// connect_count runs on across them.
orvex::ConnectionLiveStatus TlsOutputTransport::GetLiveStatus(const RemoteAddressConfig& destination) const {
  orvex::ConnectionLiveStatus status;
  std::lock_guard<std::mutex> lock(mutex_);
  status.packets_dropped = dropped_.load();
  for (std::size_t i = 0; i < destinations_.size(); ++i) {
    if (!destinations_[i].SameEndpoint(destination)) continue;
    const DestinationState& state = states_[i];
    const ConnectionInfo& connection = connections_[i];
    status.connect_count = state.connect_count;
    if (connection.ssl) {
      orvex::PeerStatus peer;
      peer.address = destinations_[i].ip_address;
      peer.port = destinations_[i].port;
      // The start was taken on the steady clock, so its age is subtracted from the present wall
      // time: 5,000,000,000 ns ago is 5000 ms, and a wall clock of 1,000,000 ms gives 995,000.
      peer.connected_since_unix_ms =
          orvex::LegWallMs() - (orvex::LegSteadyNs() - connection.connected_at) / 1'000'000;
      peer.packets_sent = connection.packets_sent;
      peer.bytes_sent = connection.bytes_sent;
      peer.last_packet_sent_unix_ms = connection.last_send_ms;
      status.packets_sent = connection.packets_sent;
      status.bytes_sent = connection.bytes_sent;
      status.last_packet_sent_unix_ms = connection.last_send_ms;
      status.AddConnectedPeer(std::move(peer));
      status.status = orvex::kStatusConnected;
    } else {
      status.status = orvex::kStatusConnecting;
      // An error shows only while the destination is down, since a successful connect clears it.
      // After an orderly close by the receiver there is none until an attempt fails.
      if (state.has_error) {
        status.AddError(state.error);
        status.last_error = state.error_text;
      }
    }
    return status;
  }
  status.status = orvex::kStatusNotRunning;
  return status;
}
