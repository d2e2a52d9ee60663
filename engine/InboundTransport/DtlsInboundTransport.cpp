#include "InboundTransport/DtlsInboundTransport.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/IpAddr.h"
#include "logging/Log.h"
#include "net/DscpMarking.h"
#include "net/DtlsSessionLoss.h"
#include "net/Ipv6Socket.h"
#include "net/LegClock.h"
#include "common/NetworkPolicy.h"
#include "net/TlsPemFiles.h"
#include "system/SocketHelpers.h"
#include "net/OpenSslErrorText.h"
#include "net/TlsPolicy.h"

using Clock = std::chrono::steady_clock;
// How often a source sending in a lost session is told so, at most.
constexpr std::chrono::milliseconds kSessionLossInterval{100};

// One source's DTLS state. The write side is a BIO of our own that sends every
// record OpenSSL writes as one datagram to the source, so flights keep their
// datagram boundaries.
struct DtlsInboundTransport::Peer {
  std::string name;  // "address:port"
  sockaddr_storage address{};
  socklen_t address_length = 0;
  const std::atomic<int>* socket = nullptr;
  SSL* ssl = nullptr;
  BIO* input = nullptr;  // owned by ssl
  bool handshake_done = false;
  bool delivered = false;  // a record of application data was read from it
  bool orphaned = false;   // its stream was removed during its session
  std::atomic<bool> failed{false};
  Clock::time_point created{};
  Clock::time_point last_activity{};
  // Set when its handshake is done: what the live status shows of it. The
  // entry is the stream it is served for (written under the peers mutex, by
  // the receiving thread only).
  std::string address_text;
  std::int32_t port = 0;
  std::int64_t connected_at_ns = 0;
  std::atomic<std::int64_t> heard_ns{0};  // steady clock: the handshake, then each packet
  std::shared_ptr<StreamEntry> entry;
  Counters counters;

  ~Peer() {
    if (ssl) SSL_free(ssl);
  }
};

namespace {

constexpr int kRecordMtu = 1400;
// How long a served source may send nothing and still be shown connected (as
// the TCP and TLS receivers close a connection silent that long).
constexpr std::int64_t kSilenceNs = 10'000'000'000;

int SendRecord(BIO* bio, const char* data, int length) {
  auto* peer = static_cast<DtlsInboundTransport::Peer*>(BIO_get_data(bio));
  const int fd = peer && peer->socket ? peer->socket->load() : -1;
  if (fd < 0) return length;  // no socket (driven without one): the record goes nowhere
  ::sendto(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer->address),
           peer->address_length);
  return length;  // a lost datagram is DTLS's business (the peer retransmits)
}

long RecordControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 28;
    default: return 0;
  }
}

int CreateRecordBio(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* RecordMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvex DTLS datagram out");
    BIO_meth_set_write(m, SendRecord);
    BIO_meth_set_ctrl(m, RecordControl);
    BIO_meth_set_create(m, CreateRecordBio);
    return m;
  }();
  return method;
}

DtlsInboundTransport* ReceiverOf(SSL* ssl) {
  return static_cast<DtlsInboundTransport*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

int GenerateCookie(SSL* ssl, unsigned char* cookie, unsigned int* length) {
  auto* receiver = ReceiverOf(ssl);
  return receiver && receiver->MakeCookie(ssl, cookie, length) ? 1 : 0;
}

int VerifyCookie(SSL* ssl, const unsigned char* cookie, unsigned int length) {
  auto* receiver = ReceiverOf(ssl);
  return receiver && receiver->CheckCookie(ssl, cookie, length) ? 1 : 0;
}

using orvex::OpenSslErrorText;

std::string NameOf(const sockaddr_storage& source) {
  auto endpoint = orvex::IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&source));
  return endpoint ? endpoint->toString() : std::string();
}

}  // namespace

DtlsInboundTransport::DtlsInboundTransport(orvex::ArcRwLock<orvex::SystemConfig> settings)
    : DtlsInboundTransport(std::move(settings), Limits{}) {}

DtlsInboundTransport::DtlsInboundTransport(orvex::ArcRwLock<orvex::SystemConfig> settings, Limits limits)
    : settings_(std::move(settings)), limits_(limits) {
  RAND_bytes(cookie_secret_.data(), static_cast<int>(cookie_secret_.size()));
}

DtlsInboundTransport::~DtlsInboundTransport() { StopListening(); }

void DtlsInboundTransport::SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(error_mutex_);
  last_error_ = text;
}

std::string DtlsInboundTransport::GetLastError() const {
  std::lock_guard<std::mutex> lock(error_mutex_);
  return last_error_;
}

bool DtlsInboundTransport::MakeCookie(SSL* ssl, unsigned char* cookie, unsigned int* length) const {
  const auto* peer = static_cast<const Peer*>(SSL_get_app_data(ssl));
  if (!peer) return false;
  std::size_t out = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, cookie_secret_.data(), cookie_secret_.size(),
                 reinterpret_cast<const unsigned char*>(peer->name.data()), peer->name.size(), cookie,
                 DTLS1_COOKIE_LENGTH, &out))
    return false;
  *length = static_cast<unsigned int>(out);
  return true;
}

bool DtlsInboundTransport::CheckCookie(SSL* ssl, const unsigned char* cookie, unsigned int length) const {
  unsigned char expected[DTLS1_COOKIE_LENGTH];
  unsigned int expected_length = 0;
  if (!MakeCookie(ssl, expected, &expected_length) || length != expected_length) return false;
  return CRYPTO_memcmp(expected, cookie, length) == 0;
}

SSL* DtlsInboundTransport::NewServerSsl(Peer& peer) {
  SSL* ssl = SSL_new(context_);
  if (!ssl) return nullptr;
  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(RecordMethod());
  if (!input || !output) {
    if (input) BIO_free(input);
    if (output) BIO_free(output);
    SSL_free(ssl);
    return nullptr;
  }
  BIO_set_mem_eof_return(input, -1);
  BIO_set_data(output, &peer);
  SSL_set_bio(ssl, input, output);
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU | SSL_OP_COOKIE_EXCHANGE);
  SSL_set_mtu(ssl, kRecordMtu);
  SSL_set_app_data(ssl, &peer);
  SSL_set_accept_state(ssl);
  peer.ssl = ssl;
  peer.input = input;
  peer.socket = &socket_;
  return ssl;
}

bool DtlsInboundTransport::ResetListener() {
  listener_ = std::make_unique<Peer>();
  return NewServerSsl(*listener_) != nullptr;
}

bool DtlsInboundTransport::StartListening(int port, const std::string& interface_address, int /*multicast_ttl*/) {
  if (socket_.load() >= 0) {
    LOG(WARNING) << "DtlsInboundTransport: Already listening";
    return true;
  }
  std::string certificate, key;
  {
    auto config = settings_.read();
    if (config->data.certificates.tls) {
      certificate = config->data.certificates.tls->certificate_file.string();
      key = config->data.certificates.tls->private_key_file.string();
    }
  }
  if (certificate.empty() || key.empty()) {
    SetLastError("certificate_file and private_key_file must be set in [certificates] section of config");
    LOG(ERROR) << "DtlsInboundTransport: " << GetLastError();
    return false;
  }
  const SSL_METHOD* method = DTLS_server_method();
  if (!method) {
    SetLastError("DTLS_server_method failed");
    return false;
  }
  context_ = SSL_CTX_new(method);
  if (!context_) {
    SetLastError("SSL_CTX_new failed");
    return false;
  }
  auto fail = [&](const std::string& text) {
    SetLastError(text);
    LOG(ERROR) << "DtlsInboundTransport: " << text;
    listener_.reset();
    SSL_CTX_free(context_);
    context_ = nullptr;
    return false;
  };
  if (std::string policy_error; !orvex::ApplyTlsPolicy(context_, orvex::TlsTransport::kDatagram, policy_error))
    return fail(policy_error);
  if (!orvex::UseCertificateChainPemFile(context_, certificate))
    return fail("could not load the certificate file '" + certificate + "': " + OpenSslErrorText());
  if (!orvex::UsePrivateKeyPemFile(context_, key))
    return fail("could not load the private key file '" + key + "': " + OpenSslErrorText());
  if (SSL_CTX_check_private_key(context_) != 1) return fail("Private key does not match certificate");
  SSL_CTX_set_app_data(context_, this);
  SSL_CTX_set_cookie_generate_cb(context_, GenerateCookie);
  SSL_CTX_set_cookie_verify_cb(context_, VerifyCookie);
  if (!ResetListener()) return fail("SSL_new failed");

  orvex::IpAddr address = *orvex::IpAddr::parse(orvex::NetworkPolicy::Instance().ipv6_at_start() ? "::" : "0.0.0.0");
  if (!interface_address.empty()) {
    auto parsed = orvex::IpAddr::parse(interface_address);
    if (!parsed) return fail("Invalid interface address");
    address = *parsed;
  }
  int fd = ::socket(address.addressFamily(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && address.isV6() && address.isUnspecified()) {
    address = *orvex::IpAddr::parse("0.0.0.0");
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail(std::string("socket() failed: ") + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (address.isV6()) orvex::SetIpv6Only(fd, !address.isUnspecified());
  sockaddr_storage storage{};
  const unsigned length = address.toSockaddr(static_cast<std::uint16_t>(port), storage);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    const std::string text = std::string("bind() failed: ") + std::strerror(errno);
    ::close(fd);
    return fail(text);
  }
  orvex::SetSocketBlocking(fd, false);
  orvex::MarkUnconnectedSocket(fd, dscp, "DtlsInboundTransport");
  port_ = port;
  interface_address_ = interface_address;
  socket_.store(fd);
  stopping_.store(false);
  ready_.store(true);
  thread_ = std::thread(&DtlsInboundTransport::ReceiveLoop, this);
  LOG(INFO) << "DtlsInboundTransport: Listening on port " << port << " with DTLS";
  return true;
}

StreamKey DtlsInboundTransport::KeyOf(const sockaddr_storage& source) const {
  auto address = orvex::IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&source));
  if (address && address->isV6()) return StreamKey::Ipv6(address->bytes(), port_);
  if (!address) return StreamKey::Ipv4(0, port_);
  sockaddr_storage v4{};
  address->toSockaddr(0, v4);
  return StreamKey::Ipv4(reinterpret_cast<const sockaddr_in*>(&v4)->sin_addr.s_addr, port_);
}

void DtlsInboundTransport::ReceiveLoop() {
  std::vector<std::uint8_t> buffer(65535, 0);
  while (!stopping_.load()) {
    const int fd = socket_.load();
    if (fd < 0) break;
    ExpirePeers();
    const int wait = orvex::WaitForReadable(fd, 200);
    if (wait <= 0) {
      if (wait < 0 && (errno == EBADF || errno == EINVAL)) break;
      continue;
    }
    while (!stopping_.load()) {
      sockaddr_storage source{};
      socklen_t source_length = sizeof(source);
      const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source),
                                   &source_length);
      if (n <= 0) break;  // drained (EAGAIN), or a woken socket
      HandleDatagram(buffer.data(), static_cast<std::size_t>(n), source, source_length);
    }
  }
  LOG(INFO) << "DtlsInboundTransport: Receiving thread stopped for port " << port_;
}

void DtlsInboundTransport::HandleDatagram(const std::uint8_t* data, std::size_t length, const sockaddr_storage& source,
                                          socklen_t source_length) {
  std::unique_lock<std::mutex> front(front_mutex_);
  if (!context_ || !listener_ || length == 0 || length > 65535) return;
  const std::shared_ptr<StreamEntry> entry = EntryOf(KeyOf(source));
  const std::string name = NameOf(source);
  const auto now = Clock::now();
  if (!entry) {
    // No stream for this source: no state either. A source whose stream was
    // removed while its session lasted is told, at its records, that the
    // session is gone (as after a restart), so that its sender stops showing
    // itself connected; its state is kept only for that, until it idles out
    // or the source shakes hands again. Strangers get no answer.
    bool answer = false;
    {
      std::lock_guard<std::mutex> lock(peers_mutex_);
      if (auto found = peers_.find(name); found != peers_.end() && found->second->handshake_done) {
        Peer& orphan = *found->second;
        if (!orphan.orphaned)
          LOG(INFO) << "DtlsInboundTransport: " << name << " on port " << port_
                    << " sends in a session whose stream was removed; telling it the session is gone";
        orphan.orphaned = true;
        orphan.delivered = false;  // it may give way to a new source
        answer = orvex::DtlsSessionLoss::IsSessionRecord(data, length);
      }
    }
    if (answer && now - last_session_loss_notice_ >= kSessionLossInterval) {
      last_session_loss_notice_ = now;
      const auto notice = orvex::DtlsSessionLoss::Notice();
      (void)::sendto(socket_.load(), notice.data(), notice.size(), 0, reinterpret_cast<const sockaddr*>(&source),
                     source_length);
    }
    return;
  }
  Peer* peer = nullptr;
  std::unique_ptr<Peer> orphan;
  {
    std::lock_guard<std::mutex> lock(peers_mutex_);
    if (auto found = peers_.find(name); found != peers_.end()) {
      if (found->second->orphaned) {
        // Its stream is back (or another takes it): it starts afresh.
        orphan = std::move(found->second);
        peers_.erase(found);
      } else {
        peer = found->second.get();
      }
    }
  }
  if (!peer && orvex::DtlsSessionLoss::IsSessionRecord(data, length)) {
    // A record of a session this port does not have: its sender still thinks
    // it has one (this port opened again since). Told so, it shakes hands again.
    if (now - last_session_loss_notice_ >= kSessionLossInterval) {
      last_session_loss_notice_ = now;
      const auto notice = orvex::DtlsSessionLoss::Notice();
      (void)::sendto(socket_.load(), notice.data(), notice.size(), 0, reinterpret_cast<const sockaddr*>(&source),
                     source_length);
      LOG_EVERY_N_SEC(INFO, 10) << "DtlsInboundTransport: " << name << " sends in a DTLS session port " << port_
                                << " does not have; told it to shake hands again";
    }
    return;
  }
  if (!peer) {
    // Unknown source: the stateless cookie exchange on the shared listener.
    // At the limit it still runs, so that a source that proves its address
    // may take the place of the oldest state that has delivered nothing.
    Peer& candidate = *listener_;
    candidate.name = name;
    candidate.address = source;
    candidate.address_length = source_length;
    BIO_reset(candidate.input);
    BIO_write(candidate.input, data, static_cast<int>(length));
    BIO_ADDR* client = BIO_ADDR_new();
    ERR_clear_error();
    const int result = client ? DTLSv1_listen(candidate.ssl, client) : -1;
    if (client) BIO_ADDR_free(client);
    if (result < 0) {
      ResetListener();
      return;
    }
    if (result == 0) return;  // HelloVerifyRequest sent, or not a ClientHello
    std::unique_ptr<Peer> displaced;
    {
      std::lock_guard<std::mutex> lock(peers_mutex_);
      if (peers_.size() >= limits_.max_peers) {
        // A source that handshook and sent nothing, or one still shaking
        // hands, gives way; sources that deliver are never displaced.
        auto oldest = peers_.end();
        for (auto it = peers_.begin(); it != peers_.end(); ++it)
          if (!it->second->delivered && (oldest == peers_.end() || it->second->created < oldest->second->created))
            oldest = it;
        if (oldest == peers_.end()) {
          ResetListener();
          LOG_EVERY_N_SEC(WARNING, 10) << "DtlsInboundTransport: refused DTLS peer " << name << " on port " << port_
                                       << ": all " << limits_.max_peers << " states deliver";
          return;
        }
        displaced = std::move(oldest->second);
        peers_.erase(oldest);
      }
    }
    if (displaced)
      LOG_EVERY_N_SEC(INFO, 10) << "DtlsInboundTransport: dropped DTLS state of " << displaced->name << " on port "
                                << port_ << " (it has delivered nothing) for " << name;
    std::unique_ptr<Peer> admitted = std::move(listener_);
    ResetListener();
    admitted->created = admitted->last_activity = now;
    peer = admitted.get();
    LOG(INFO) << "DtlsInboundTransport: admitted DTLS peer " << name << " on port " << port_ << " (cookie verified)";
    std::lock_guard<std::mutex> lock(peers_mutex_);
    peers_[name] = std::move(admitted);
  } else {
    if (peer->failed) return;
    peer->address = source;
    peer->address_length = source_length;
    BIO_write(peer->input, data, static_cast<int>(length));
  }
  peer->last_activity = now;
  if (!peer->handshake_done) {
    ERR_clear_error();
    const int result = SSL_accept(peer->ssl);
    if (result == 1) {
      peer->handshake_done = true;
      LOG(INFO) << "DtlsInboundTransport: DTLS handshake complete with " << name << " on port " << port_;
      if (auto endpoint = orvex::IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&source))) {
        peer->address_text = endpoint->address.toString();
        peer->port = endpoint->port;
      }
      peer->connected_at_ns = orvex::LegSteadyNs();
      peer->heard_ns.store(peer->connected_at_ns, std::memory_order_relaxed);
    } else {
      const int reason = SSL_get_error(peer->ssl, result);
      if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) peer->failed = true;
      return;
    }
  }
  if (peer->entry != entry) {
    // Its handshake just finished, or its stream was registered anew.
    entry->connection_count.fetch_add(1);
    std::lock_guard<std::mutex> lock(peers_mutex_);
    peer->entry = entry;
  }
  // Every record the datagram brought (a datagram may carry several): one
  // read a datagram would leave the rest waiting in the state, piling up.
  std::uint8_t record[65535];
  for (;;) {
    ERR_clear_error();
    const int count = SSL_read(peer->ssl, record, sizeof(record));
    if (count <= 0) {
      const int reason = SSL_get_error(peer->ssl, count);
      if (reason == SSL_ERROR_ZERO_RETURN || (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE))
        peer->failed = true;  // closed or broken: dropped at the next expiry pass
      return;
    }
    peer->delivered = true;
    const std::int64_t wall_ms = orvex::LegWallMs();
    peer->heard_ns.store(orvex::LegSteadyNs(), std::memory_order_relaxed);
    for (Counters* counters : {&peer->counters, &entry->counters}) {
      counters->packets_received.fetch_add(1, std::memory_order_relaxed);
      counters->bytes_received.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed);
      counters->last_receive_ms.store(wall_ms, std::memory_order_relaxed);
    }
    front.unlock();  // delivery holds no lock of the receiver
    entry->stream->ProcessPacket(record, static_cast<std::uint32_t>(count));
    front.lock();
    // Meanwhile the state may have been dropped (an expiry or a stop).
    if (!context_) return;
    std::lock_guard<std::mutex> lock(peers_mutex_);
    if (const auto found = peers_.find(name); found == peers_.end() || found->second.get() != peer) return;
  }
}

void DtlsInboundTransport::ExpirePeers() {
  std::lock_guard<std::mutex> front(front_mutex_);
  const auto now = Clock::now();
  std::vector<std::unique_ptr<Peer>> gone;
  {
    std::lock_guard<std::mutex> lock(peers_mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      Peer& peer = *it->second;
      const char* reason = peer.failed                                                  ? "closed or failed"
                           : !peer.handshake_done && now - peer.created > limits_.handshake_expiry ? "handshake stalled"
                           : now - peer.last_activity > limits_.idle_expiry                   ? "idle"
                                                                                              : nullptr;
      if (!reason) {
        ++it;
        continue;
      }
      LOG(INFO) << "DtlsInboundTransport: dropped DTLS state of " << peer.name << " on port " << port_ << " ("
                << reason << ")";
      gone.push_back(std::move(it->second));
      it = peers_.erase(it);
    }
  }
}

std::size_t DtlsInboundTransport::GetPeerCount() const {
  std::lock_guard<std::mutex> lock(peers_mutex_);
  return peers_.size();
}

void DtlsInboundTransport::StopListening() {
  if (socket_.load() < 0) return;
  stopping_.store(true);
  orvex::WakeBlockedSocket(socket_.load());
  if (thread_.joinable()) thread_.join();
  if (const int fd = socket_.exchange(-1); fd >= 0) ::close(fd);
  {
    std::lock_guard<std::mutex> lock(peers_mutex_);
    peers_.clear();  // closing alerts are not sent: the socket is closed
  }
  {
    std::lock_guard<std::mutex> front(front_mutex_);
    listener_.reset();
    if (context_) SSL_CTX_free(context_);
    context_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    streams_.clear();
  }
  ready_.store(false);
  LOG(INFO) << "DtlsInboundTransport: Stopped listening on port " << port_;
}

void DtlsInboundTransport::RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  auto& held = streams_[key];
  // The same stream again (the port's registry re-registers a key whose
  // streams changed) keeps its entry: its peers and counters stay.
  if (held && held->stream == stream) return;
  auto entry = std::make_shared<StreamEntry>();
  entry->stream = std::move(stream);
  held = std::move(entry);
}

std::shared_ptr<DtlsInboundTransport::StreamEntry> DtlsInboundTransport::EntryOf(const StreamKey& key) const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  if (const auto found = streams_.find(key); found != streams_.end()) return found->second;
  if (const auto found = streams_.find(StreamKey::Ipv4(0, key.port)); found != streams_.end()) return found->second;
  return nullptr;
}

void DtlsInboundTransport::UnregisterStream(StreamKey key) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  streams_.erase(key);
}

std::size_t DtlsInboundTransport::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return streams_.size();
}

// Listening until a source has finished its handshake for the key's stream;
// then connected, with each such source as a peer.
orvex::ConnectionLiveStatus DtlsInboundTransport::GetLiveStatus(const StreamKey& key) const {
  orvex::ConnectionLiveStatus status;
  status.last_error = GetLastError();
  std::shared_ptr<StreamEntry> entry;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    status.streams_sharing_port = static_cast<std::uint32_t>(streams_.size());
    if (const auto found = streams_.find(key); found != streams_.end()) entry = found->second;
  }
  if (entry) {
    entry->ShowIn(status);
    const std::int64_t steady_ns = orvex::LegSteadyNs();
    const std::int64_t wall_ms = orvex::LegWallMs();
    std::lock_guard<std::mutex> lock(peers_mutex_);
    for (const auto& [name, peer] : peers_) {
      // A sender sends silence when it has no audio: one not heard for the
      // silence time-out is gone, though its state waits for the idle expiry.
      if (peer->failed.load() || peer->entry != entry ||
          steady_ns - peer->heard_ns.load(std::memory_order_relaxed) >= kSilenceNs)
        continue;
      orvex::PeerStatus shown;
      shown.address = peer->address_text;
      shown.port = peer->port;
      shown.connected_since_unix_ms = wall_ms - (steady_ns - peer->connected_at_ns) / 1'000'000;
      peer->counters.ShowIn(shown);
      status.AddConnectedPeer(shown);
    }
  }
  if (!IsReady()) status.status = status.last_error.empty() ? orvex::kStatusNotRunning : orvex::kStatusError;
  else status.status = status.peers.empty() ? orvex::kStatusListening : orvex::kStatusConnected;
  return status;
}
