#include "OutputTransport/DtlsOutputTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/time.h>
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
#include "net/DtlsSessionLoss.h"
#include "net/InterfaceBinding.h"
#include "config/InterfaceLookup.h"
#include "net/LegClock.h"
#include "net/TlsPeerName.h"
#include "net/TlsPemFiles.h"
#include "system/SocketHelpers.h"
#include "common/TimeUnits.h"
#include "OutputTransport/DestinationText.h"
#include "OutputTransport/SenderThreadRefusal.h"
#include "net/OpenSslErrorText.h"

namespace {

using orvex::kNsPerSecond;
// How often the receivers' answers are looked for while connected.
constexpr std::int64_t kSessionCheckNs = kNsPerSecond / 4;
// How long a connection writes nothing before it is probed, and how often.
constexpr std::int64_t kProbeIdleNs = kNsPerSecond;

using orvex::DestinationText;
using orvex::OpenSslErrorText;

}  // namespace

DtlsOutputTransport::DtlsOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                                         orvex::ArcRwLock<orvex::SystemConfig> settings, std::uint8_t dscp)
    : DtlsOutputTransport(destinations, std::move(settings), dscp, Limits{}) {}

DtlsOutputTransport::DtlsOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                                         orvex::ArcRwLock<orvex::SystemConfig> settings, std::uint8_t dscp,
                                         Limits limits)
    : settings_(std::move(settings)), dscp_(static_cast<std::uint8_t>(dscp & 0x3F)), limits_(limits) {
  LOG(INFO) << "DtlsOutputTransport: Initializing with " << destinations.size() << " destination(s)";
  destinations_ = destinations;
  connections_.resize(destinations.size());
  states_.resize(destinations.size());
  const std::int64_t now = orvex::LegSteadyNs();
  for (auto& state : states_) {
    state.down_since = now;
    state.next_attempt = now;
    state.last_warning = now - 300 * kNsPerSecond;
  }
  if (destinations_.empty()) return;
  try {
    worker_ = std::thread(&DtlsOutputTransport::WorkerLoop, this);
  } catch (const std::system_error& error) {
    start_refusal_ = orvex::SenderThreadRefusal(error);
  }
}

DtlsOutputTransport::~DtlsOutputTransport() {
  stopping_.store(true);
  wakeup_.Wake();
  if (worker_.joinable()) worker_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t open = 0;
  for (const auto& connection : connections_) open += connection.ssl ? 1 : 0;
  LOG(INFO) << "DtlsOutputTransport: Shutting down " << open << " connection(s)";
  for (auto& connection : connections_) Release(connection);
  ready_.store(false);
}

void DtlsOutputTransport::Release(ConnectionInfo& info) {
  info.marking.Release();
  if (info.ssl) {
    SSL_shutdown(info.ssl);
    SSL_free(info.ssl);  // frees its datagram BIO
    info.ssl = nullptr;
  }
  if (info.context) SSL_CTX_free(info.context);
  info.context = nullptr;
  if (info.socket >= 0) ::close(info.socket);
  info.socket = -1;
}

bool DtlsOutputTransport::Connect(const RemoteAddressConfig& destination, ConnectionInfo& info,
                                  orvex::ConnectionError& error, std::string& error_text) {
  error = orvex::ConnectionError::ConnectFailed;
  // Looked up anew at every attempt, bounded and given up when the sender
  // stops: a stalled resolver must not keep the sender's end waiting.
  const auto target = orvex::ResolveConnectTarget(destination.ip_address, orvex::kConnectLookupLimit, stopping_);
  if (!target) {
    error = orvex::ConnectionError::AddressUnresolved;
    error_text = "Could not resolve address: " + destination.ip_address;
    LOG(ERROR) << "DtlsOutputTransport: " << error_text;
    return false;
  }
  const std::string resolved = target->toString();
  const auto address = orvex::IpAddr::parse(resolved);
  if (!address) {
    error = orvex::ConnectionError::AddressUnresolved;
    error_text = "could not parse resolved address: " + resolved;
    return false;
  }
  const int fd = ::socket(address->addressFamily(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = orvex::ConnectionError::SocketError;
    error_text = std::string("socket() failed: ") + std::strerror(errno);
    last_error_code_.store(errno);
    return false;
  }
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
      LOG(ERROR) << "DtlsOutputTransport: " << text;
      error = orvex::ConnectionError::InterfaceNotFound;
      error_text = text;
      return false;
    }
  }
  info.context = SSL_CTX_new(DTLS_client_method());
  if (!info.context) {
    error = orvex::ConnectionError::SocketError;
    error_text = "SSL_CTX_new failed";
    return false;
  }
  SSL_CTX_set_min_proto_version(info.context, DTLS1_2_VERSION);
  SSL_CTX_set_verify(info.context, SSL_VERIFY_PEER, nullptr);
  std::string ca_file;
  {
    auto config = settings_.read();
    if (config->data.certificates.ca_cert_file) ca_file = config->data.certificates.ca_cert_file->string();
  }
  std::string ca_refusal;
  if (!ca_file.empty()) {
    // A CA that cannot be loaded verifies nobody: the system's trust store
    // would vouch for servers the configured CA never issued.
    if (!orvex::LoadVerifyPemFile(info.context, ca_file)) {
      ca_refusal = "the CA certificate file " + ca_file + " (certificates.ca_cert_file) could not be loaded, so no "
                   "server is verified";
      LOG(ERROR) << "DtlsOutputTransport: " << ca_refusal;
    }
  } else {
    SSL_CTX_set_default_verify_paths(info.context);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&info.peer), info.peer_length) != 0) {
    last_error_code_.store(errno);
    error_text = std::string("connect() failed: ") + std::strerror(errno);
    LOG(ERROR) << "DtlsOutputTransport: connect to " << resolved << ":" << destination.port << " failed";
    return false;
  }
  orvex::SetSocketBlocking(fd, false);
  orvex::MarkSocket(info.marking, fd, dscp_, nullptr, "DtlsOutputTransport");
  BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
  info.ssl = bio ? SSL_new(info.context) : nullptr;
  if (!info.ssl) {
    if (bio) BIO_free(bio);
    error = orvex::ConnectionError::SocketError;
    error_text = "SSL_new failed";
    return false;
  }
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &info.peer);
  SSL_set_bio(info.ssl, bio, bio);
  error = orvex::ConnectionError::HandshakeFailed;
  if (!orvex::ExpectTlsPeerName(info.ssl, destination.ip_address, error_text)) return false;
  const std::int64_t deadline = orvex::LegSteadyNs() + static_cast<std::int64_t>(limits_.handshake_ms) * 1'000'000;
  while (true) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(info.ssl);
    const int socket_error = errno;
    if (result == 1) break;
    const int reason = SSL_get_error(info.ssl, result);
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
      const unsigned long code = ERR_get_error();
      last_error_code_.store(static_cast<int>(code));
      error_text = code != 0 ? OpenSslErrorText(code)
                             : "DTLS handshake failed (" + std::string(std::strerror(socket_error)) + ")";
      // The port answered that nothing receives there: no handshake took place.
      if (code == 0 && socket_error == ECONNREFUSED) error = orvex::ConnectionError::ConnectFailed;
      const long verify = SSL_get_verify_result(info.ssl);
      if (verify != X509_V_OK) error_text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      if (verify != X509_V_OK && !ca_refusal.empty()) error_text += ": " + ca_refusal;
      return false;
    }
    if (stopping_.load()) {
      error_text = "DTLS handshake cancelled";
      return false;
    }
    if (orvex::LegSteadyNs() >= deadline) {
      error_text = "DTLS handshake timed out after " + std::to_string(limits_.handshake_ms) + " ms";
      return false;
    }
    // Wait for the peer's flight, at most until OpenSSL's retransmission timer runs out.
    timeval timer{};
    int wait_ms = 200;
    if (DTLSv1_get_timeout(info.ssl, &timer) == 1)
      wait_ms = std::min<int>(wait_ms, static_cast<int>(timer.tv_sec * 1000 + timer.tv_usec / 1000));
    if (orvex::WaitForReadable(fd, std::max(wait_ms, 1)) == 0) DTLSv1_handle_timeout(info.ssl);
  }
  info.connected_at = orvex::LegSteadyNs();
  info.last_write_ns = info.connected_at;
  return true;
}

void DtlsOutputTransport::WorkerLoop() {
  while (!stopping_.load()) {
    std::int64_t wake_at = orvex::LegSteadyNs() + 60 * kNsPerSecond;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& state : states_)
        if (state.down && state.next_attempt < wake_at) wake_at = state.next_attempt;
      for (const auto& connection : connections_)
        if (connection.ssl) wake_at = std::min(wake_at, orvex::LegSteadyNs() + kSessionCheckNs);
    }
    wakeup_.WaitFor(wake_at - orvex::LegSteadyNs(), stopping_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      CheckSessions();
      ProbeIdleConnections();
    }
    const std::int64_t pass = orvex::LegSteadyNs();
    for (std::size_t i = 0; i < destinations_.size() && !stopping_.load(); ++i) {
      std::int64_t down_since = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!states_[i].down || states_[i].next_attempt > pass) continue;
        down_since = states_[i].down_since;
      }
      ConnectionInfo fresh;
      orvex::ConnectionError error = orvex::ConnectionError::ConnectFailed;
      std::string error_text;
      const bool ok = Connect(destinations_[i], fresh, error, error_text);
      const std::int64_t now = orvex::LegSteadyNs();
      const std::int64_t down = now - down_since;
      if (!ok) Release(fresh);
      std::lock_guard<std::mutex> lock(mutex_);
      DestinationState& state = states_[i];
      if (ok) {
        Release(connections_[i]);
        connections_[i] = std::move(fresh);
        fresh = ConnectionInfo{};
        state.down = false;
        state.has_error = false;
        state.error_text.clear();
        ++state.connect_count;
        RecomputeReady();
        LOG(INFO) << "DtlsOutputTransport: DTLS connected to " << DestinationText(destinations_[i]);
        continue;
      }
      state.has_error = true;
      state.error = error;
      state.error_text = error_text;
      last_error_text_ = error_text;
      state.next_attempt = now + orvex::ReconnectRetryDelayNs(down);
      if (pass - state.last_warning >= orvex::ReconnectWarningIntervalNs(down)) {
        state.last_warning = pass;
        LOG(ERROR) << "DtlsOutputTransport: Failed to connect to " << DestinationText(destinations_[i]) << " (" << error_text
                   << "); still retrying";
      }
    }
  }
}

void DtlsOutputTransport::CheckSessions() {
  bool lost = false;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    ConnectionInfo& connection = connections_[i];
    if (!connection.ssl || connection.socket < 0) continue;
    // Only the receiver's answers come in once the handshake is done: the
    // socket is connected to it, and no record of the session is read.
    std::uint8_t datagram[64];
    for (;;) {
      const ssize_t got = ::recv(connection.socket, datagram, sizeof(datagram), MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (got < 0) {
        // The error of an earlier datagram (the receiver's port closed), taken
        // here instead of by the next write: the connection goes as it would there.
        last_error_code_.store(errno);
        last_error_text_ = std::strerror(errno);
        LOG(WARNING) << "DtlsOutputTransport: " << DestinationText(destinations_[i]) << " failed ("
                     << last_error_text_ << "), shaking hands again";
        MarkDown(i);
        lost = true;
        break;
      }
      if (!orvex::DtlsSessionLoss::IsNotice(datagram, static_cast<std::size_t>(got))) continue;
      last_error_text_ = "the receiver no longer has the DTLS session";
      LOG(WARNING) << "DtlsOutputTransport: " << DestinationText(destinations_[i])
                   << " no longer has this DTLS session (it restarted), shaking hands again";
      MarkDown(i);
      lost = true;
      break;
    }
  }
  if (lost) RecomputeReady();
}

void DtlsOutputTransport::ProbeIdleConnections() {
  const std::int64_t now = orvex::LegSteadyNs();
  static const auto probe = orvex::DtlsSessionLoss::Probe();
  for (auto& connection : connections_) {
    if (!connection.ssl || connection.socket < 0 || now - connection.last_write_ns < kProbeIdleNs) continue;
    connection.last_write_ns = now;
    // A full socket or an error is left to the next look: an error of the
    // probe's datagram (port unreachable) is read there.
    (void)::send(connection.socket, probe.data(), probe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
}

void DtlsOutputTransport::MarkDown(std::size_t index) {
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

void DtlsOutputTransport::RecomputeReady() {
  bool any = false;
  for (const auto& connection : connections_) any = any || connection.ssl != nullptr;
  ready_.store(any, std::memory_order_release);
}

bool DtlsOutputTransport::SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t /*rtp_timestamp*/,
                                    std::uint16_t /*sequence*/) {
  if (!IsReady()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  bool failed = false;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    ConnectionInfo& connection = connections_[i];
    if (!connection.ssl) continue;
    ERR_clear_error();
    const int result = SSL_write(connection.ssl, data, static_cast<int>(size));
    if (result > 0) {
      ++connection.packets_sent;
      connection.bytes_sent += size;
      connection.last_send_ms = orvex::LegWallMs();
      connection.last_write_ns = orvex::LegSteadyNs();
      continue;
    }
    const int reason = SSL_get_error(connection.ssl, result);
    if (reason == SSL_ERROR_WANT_WRITE || reason == SSL_ERROR_WANT_READ) {
      dropped_.fetch_add(1);  // a full socket: the datagram is dropped
      continue;
    }
    const unsigned long code = ERR_get_error();
    const int system_error = errno;
    last_error_code_.store(code != 0 ? static_cast<int>(code) : system_error);
    last_error_text_ = code != 0 ? OpenSslErrorText(code) : std::string(std::strerror(system_error));
    LOG(WARNING) << "DtlsOutputTransport: write to " << DestinationText(destinations_[i]) << " failed (" << last_error_text_
                 << "), shaking hands again";
    MarkDown(i);
    failed = true;
  }
  RecomputeReady();
  return !failed;
}

std::string DtlsOutputTransport::GetLastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!last_error_text_.empty()) return last_error_text_;
  const int code = last_error_code_.load();
  return code != 0 ? std::string(std::strerror(code)) : std::string();
}

std::string DtlsOutputTransport::GetDescription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream text;
  text << "DTLS[";
  bool first = true;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    if (!connections_[i].ssl) continue;
    text << (first ? "" : ",") << DestinationText(destinations_[i]);
    first = false;
  }
  text << "]";
  return text.str();
}

orvex::ConnectionLiveStatus DtlsOutputTransport::GetLiveStatus(const RemoteAddressConfig& destination) const {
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
