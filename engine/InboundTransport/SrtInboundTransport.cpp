#include "InboundTransport/SrtInboundTransport.h"

#include <algorithm>
#include <srt/srt.h>

#include "config/IpAddr.h"
#include "config/IpEndpoint.h"
#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "config/HostResolver.h"
#include "net/LegClock.h"
#include "net/SrtSettings.h"
#include "net/SrtSocket.h"

namespace srt = orvex::srt_transport;

namespace {

constexpr std::int32_t kTcpRoleListen = 2;
constexpr int kAcceptWaitMs = 100;
constexpr int kReceiveTimeoutMs = 100;
constexpr std::size_t kReceiveBufferBytes = 1500;
constexpr auto kStatsInterval = std::chrono::seconds(10);
constexpr std::int64_t kLongConnectionNs = 4'999'999'999;

std::string KeyAddressText(const StreamKey& key) {
  const std::string text = key.ToString();
  const auto colon = text.rfind(':');
  return colon == std::string::npos ? text : text.substr(0, colon);
}

}  // namespace

SrtInboundTransport::SrtInboundTransport(srt::SrtOptions options, Mode mode)
    : options_(std::move(options)), mode_(mode) {}

SrtInboundTransport::~SrtInboundTransport() { StopListening(); }

void SrtInboundTransport::SetConnectTarget(const std::string& host, int port, const std::string& key_address) {
  connect_host_ = host;
  key_address_ = key_address.empty() ? host : key_address;
  connect_port_ = port;
}

void SrtInboundTransport::SetLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(last_error_mutex_);
  last_error_ = text;
}

std::string SrtInboundTransport::GetLastError() const {
  std::lock_guard<std::mutex> lock(last_error_mutex_);
  return last_error_;
}

std::string SrtInboundTransport::GetDescription() const {
  // Named by what it was asked for: a listener whose DTLS setup failed is still the DTLS one.
  std::string text = options_.dtls ? "SRT+DTLS" : "SRT";
  if (mode_ == kListener) return text + " port " + std::to_string(port_);
  return text + " caller " + connect_host_ + ":" + std::to_string(connect_port_) + " (port " + std::to_string(port_) +
         ")";
}

bool SrtInboundTransport::StartListening(int port, const std::string& interface_address, int /*multicast_ttl*/) {
  if (running_.load() || service_thread_.joinable()) {
    LOG(WARNING) << "SrtInboundTransport: Already started on port " << port;
    return true;
  }
  if (!srt_.started()) {
    SetLastError("SRT library failed to start");
    return false;
  }
  port_ = port;
  interface_address_ = interface_address;
  dtls_context_.reset();
  if (options_.dtls) {
    std::string error;
    dtls_context_ = srt::SrtDtlsContext::Create(
        mode_ == kCaller ? srt::SrtDtlsContext::Role::Client : srt::SrtDtlsContext::Role::Server, options_, error);
    if (!dtls_context_) {
      SetLastError("DTLS setup failed: " + error);
      LOG(ERROR) << "SrtInboundTransport: " << GetLastError();
      return false;
    }
  }
  return mode_ == kCaller ? StartConnectMode() : StartListenerMode();
}

bool SrtInboundTransport::StartConnectMode() {
  if (connect_host_.empty() || connect_port_ <= 0 || connect_port_ > 65535) {
    SetLastError("Connect mode requires a valid IP target address and port (got '" + connect_host_ + ":" +
                 std::to_string(connect_port_) + "')");
    LOG(ERROR) << "SrtInboundTransport: " << GetLastError();
    return false;
  }
  stop_.store(false);
  running_.store(true);
  service_thread_ = std::thread(&SrtInboundTransport::ConnectThreadFunc, this);
  LOG(INFO) << "SrtInboundTransport: Connect mode started, will connect to " << connect_host_ << ":" << connect_port_
            << " (latency=" << options_.latency_ms << "ms)";
  return true;
}

bool SrtInboundTransport::StartListenerMode() {
  std::string error;
  if (!listener_.Open(interface_address_, port_, 8, options_, error)) {
    SetLastError(error);
    LOG(ERROR) << "SrtInboundTransport: " << error;
    return false;
  }
  cap_.SetOwner("SrtInboundTransport port " + std::to_string(port_));
  stop_.store(false);
  listener_failed_.store(false);
  running_.store(true);
  service_thread_ = std::thread(&SrtInboundTransport::AcceptThreadFunc, this);
  LOG(INFO) << "SrtInboundTransport: Listening on port " << port_
            << " (interface=" << (interface_address_.empty() ? std::string("ANY") : interface_address_)
            << ", latency=" << options_.latency_ms << "ms" << (options_.passphrase.empty() ? "" : ", passphrase")
            << (options_.dtls ? ", DTLS" : "") << ")";
  return true;
}

StreamKey SrtInboundTransport::KeyOf(const sockaddr_storage& peer) const {
  const auto address = orvex::IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer));
  if (address && address->isV6()) return StreamKey::Ipv6(address->bytes(), port_);
  if (address) {  // an IPv4-mapped peer reads as IPv4
    sockaddr_storage v4{};
    address->toSockaddr(0, v4);
    return StreamKey::Ipv4(reinterpret_cast<const sockaddr_in*>(&v4)->sin_addr.s_addr, port_);
  }
  return StreamKey::Ipv4(0, port_);
}

std::shared_ptr<SrtInboundTransport::StreamRef> SrtInboundTransport::FindStreamRef(const StreamKey& key) const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  if (auto found = streams_.find(key); found != streams_.end()) return found->second;
  if (auto found = streams_.find(StreamKey::Ipv4(0, key.port)); found != streams_.end()) return found->second;
  return nullptr;
}

void SrtInboundTransport::ReapFinishedConnections() {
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

bool SrtInboundTransport::WaitForRetry(std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> lock(retry_mutex_);
  retry_cv_.wait_for(lock, duration, [this] { return stop_.load(); });
  return !stop_.load();
}

bool SrtInboundTransport::HasConnectedCaller() const {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const auto& connection) { return connection->established.load() && !connection->finished.load(); });
}

void SrtInboundTransport::NoteListenerRejections() {
  const auto rejections = listener_.TakeRejections();
  if (rejections.count <= 0) return;
  const std::string text =
      "SRT refused the handshake of " + rejections.last_peer + " (passphrase, stream id or packet filter do not match?)";
  // The library settles a refused handshake a while after it happened, so a
  // refusal can be noted after a caller got in; while one is connected the
  // refusals are counted and logged but are not the listener's error.
  if (!HasConnectedCaller()) SetLastError(text);
  rejected_.fetch_add(static_cast<std::uint32_t>(rejections.count));
  // A caller retrying with a wrong passphrase comes back many times a second.
  if (rejection_log_.should_log(orvex::LegSteadyNs()))
    LOG(WARNING) << "SrtInboundTransport: " << text << " on port " << port_
                 << " (rejected so far: " << rejected_.load() << ")";
}

void SrtInboundTransport::AcceptThreadFunc() {
  LOG(INFO) << "SrtInboundTransport: accept_thread started for port " << port_;
  while (!stop_.load()) {
    int socket = -1;
    sockaddr_storage peer{};
    std::string error;
    const int result = listener_.Accept(kAcceptWaitMs, socket, peer, error);
    NoteListenerRejections();
    if (result == 1) continue;
    if (result == 2) {
      if (!stop_.load()) {
        SetLastError(error);
        listener_failed_.store(true);
        LOG(ERROR) << "SrtInboundTransport: listener on port " << port_
                   << " failed, no further connections will be accepted: " << error;
      }
      break;
    }
    ReapFinishedConnections();
    if (!srt::SetReceiveBlocking(socket, true, kReceiveTimeoutMs)) {
      LOG(WARNING) << "SrtInboundTransport: " << srt::LastErrorString("SRTO_RCVSYN") << ", dropping caller";
      srt::CloseSrtSocket(socket);
      continue;
    }
    const StreamKey key = KeyOf(peer);
    auto stream = FindStreamRef(key);
    const std::string peer_text = srt::FormatAddress(peer);
    if (!stream) {
      const std::uint32_t rejected = rejected_.fetch_add(1) + 1;
      if (stranger_log_.should_log(orvex::LegSteadyNs()))
        LOG(WARNING) << "SrtInboundTransport: Rejected connection from " << peer_text
                     << " (no stream registered for key ip=" << key.ipv4_address << " port=" << port_
                     << ") (rejected so far: " << rejected << ")";
      srt::CloseSrtSocket(socket);
      continue;
    }
    if (!AdmitCaller(peer_text)) {
      rejected_.fetch_add(1);
      srt::CloseSrtSocket(socket);
      continue;
    }
    LOG(INFO) << "SrtInboundTransport: Accepted connection from " << peer_text << " for stream (port " << port_
              << ")";
    // A caller is connected (with DTLS once its handshake is done): an earlier
    // caller's refusal no longer stands, and stays counted, as a caller-mode
    // receiver clears its failed attempt once connected.
    if (!dtls_context_) SetLastError(std::string());
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    connection->stats_socket = socket;
    connection->peer = peer;
    connection->connected_at = std::chrono::steady_clock::now();
    connection->stream = stream;
    if (!dtls_context_) {
      stream->connect_count.fetch_add(1);
      connection->established.store(true);
    }
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connection->thread = std::thread(&SrtInboundTransport::ConnectionThreadFunc, this, key, connection);
    connections_.push_back(std::move(connection));
  }
  LOG(INFO) << "SrtInboundTransport: accept_thread exiting for port " << port_;
}

bool SrtInboundTransport::AdmitCaller(const std::string& peer) {
  std::shared_ptr<Connection> displaced;
  orvex::ConnectionCap::Admission admission;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    std::size_t open = 0;
    std::size_t silent = 0;
    for (const auto& connection : connections_) {
      if (connection->finished.load()) continue;
      ++open;
      if (connection->counters.packets_received.load(std::memory_order_relaxed) == 0) {
        ++silent;
        if (!displaced) displaced = connection;  // the oldest
      }
    }
    admission = cap_.Admit(open, silent);
    if (admission != orvex::ConnectionCap::Admission::kDisplaceOldestSilent) displaced.reset();
  }
  cap_.Note(admission, peer, orvex::LegSteadyNs());
  if (admission == orvex::ConnectionCap::Admission::kRefuse) return false;
  if (displaced) {
    // Its receive or handshake sees the flag within 100 ms.
    displaced->ending.store(true);
    if (displaced->thread.joinable()) displaced->thread.join();
    std::lock_guard<std::mutex> lock(connections_mutex_);
    std::erase(connections_, displaced);
  }
  return true;
}

void SrtInboundTransport::ConnectionThreadFunc(StreamKey key, std::shared_ptr<Connection> connection) {
  const std::shared_ptr<StreamRef>& stream = connection->stream;
  if (dtls_context_ && !connection->session) {
    std::string error;
    connection->session = srt::SrtDtlsSession::Handshake(
        connection->socket, dtls_context_, std::string(),
        std::chrono::milliseconds(options_.dtls_handshake_timeout_ms), connection->ending, error);
    if (connection->session) {
      const std::string description = connection->session->Describe();
      LOG(INFO) << "SrtInboundTransport: DTLS established on port " << key.port << " (" << description << ")";
      {
        std::lock_guard<std::mutex> lock(connection->security_mutex);
        connection->security = description;
      }
      connection->connected_at = std::chrono::steady_clock::now();
      stream->connect_count.fetch_add(1);
      connection->established.store(true);
      SetLastError(std::string());  // connected: see AcceptThreadFunc
      std::lock_guard<std::mutex> lock(last_error_mutex_);
      stream->refusal.clear();
    } else if (!stop_.load() && !connection->ending.load()) {
      // The error of the stream the caller came for, shown while that stream
      // has no connected caller: never on another stream of the port, nor on
      // this one while its sender delivers.
      {
        std::lock_guard<std::mutex> lock(last_error_mutex_);
        stream->refusal = "DTLS: " + error;
      }
      const std::uint32_t rejected = rejected_.fetch_add(1) + 1;
      if (dtls_failure_log_.should_log(orvex::LegSteadyNs()))
        LOG(WARNING) << "SrtInboundTransport: DTLS handshake failed on port " << key.port << ": " << error
                     << " (rejected so far: " << rejected << ")";
    }
  }
  std::uint64_t total = 0;
  // A listener's caller that goes without a packet for the silence time-out
  // (counted from the start of its media, then from each packet) is closed,
  // as the TCP and TLS listeners close theirs: senders send silence when they
  // have no audio, and the library's keep-alives hold a connection whose
  // sender sends nothing up for good, taking one of the listener's places
  // and shown connected. In caller mode the one connection is the sender
  // this engine chose; the library's idle time-out tells when it is gone.
  const std::int64_t silence_ns = mode_ == kListener ? cap_.SilenceTimeoutNs() : 0;
  std::int64_t last_packet_ns = orvex::LegSteadyNs();
  // Made once: the packet loop must not allocate.
  const std::function<void(std::uint8_t*, unsigned)> deliver = [&](std::uint8_t* data, unsigned length) {
    ++total;
    last_packet_ns = orvex::LegSteadyNs();
    if (total <= 3 || total % 1000 == 0)
      LOG(INFO) << "SrtInboundTransport: port " << key.port << " packet #" << total << " size=" << length;
    if (stream->active.load()) stream->stream->ProcessPacket(data, length);
    const std::int64_t now = orvex::UnixNowMs();
    for (Counters* counters : {&connection->counters, &stream->counters}) {
      counters->packets_received.fetch_add(1, std::memory_order_relaxed);
      counters->bytes_received.fetch_add(length, std::memory_order_relaxed);
      counters->last_packet_received_unix_ms.store(now, std::memory_order_relaxed);
    }
  };
  if (!dtls_context_ || connection->session) {
    std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
    const std::string label = "SrtInboundTransport port=" + std::to_string(key.port) + " peer=" + KeyAddressText(key);
    auto next_stats = std::chrono::steady_clock::now() + kStatsInterval;
    last_packet_ns = orvex::LegSteadyNs();
    while (!stop_.load() && !connection->ending.load() && stream->active.load()) {
      if (silence_ns > 0 && orvex::LegSteadyNs() - last_packet_ns >= silence_ns) {
        LOG(INFO) << "SrtInboundTransport: closing a connection on port " << key.port << " that sent no packet for "
                  << silence_ns / 1'000'000 << " ms";
        break;
      }
      if (std::chrono::steady_clock::now() >= next_stats) {
        srt::LogSrtStats(connection->socket, label);
        next_stats = std::chrono::steady_clock::now() + kStatsInterval;
      }
      const int received = srt_recvmsg2(connection->socket, reinterpret_cast<char*>(buffer.data()),
                                        static_cast<int>(buffer.size()), nullptr);
      if (received == 0) {
        if (srt_getsockstate(connection->socket) != SRTS_CONNECTED) {
          LOG(INFO) << "SrtInboundTransport: connection closed port=" << key.port;
          break;
        }
        continue;
      }
      if (received < 0) {
        const int code = srt_getlasterror(nullptr);
        if (code == srt::kErrorNoDataYet || code == srt::kErrorReceiveTimeout) continue;
        if (code == srt::kErrorConnectionLost)
          LOG(INFO) << "SrtInboundTransport: connection lost port=" << key.port;
        else
          LOG(INFO) << "SrtInboundTransport: " << srt::LastErrorString("srt_recvmsg2") << " port=" << key.port;
        break;
      }
      if (connection->session) {
        std::string error;
        const int result =
            connection->session->Receive(buffer.data(), static_cast<std::size_t>(received), deliver, error);
        if (result == 2) {
          SetLastError(error);
          LOG(WARNING) << "SrtInboundTransport: " << error << " port=" << key.port;
          break;
        }
        if (result == 1) {
          LOG(INFO) << "SrtInboundTransport: peer closed DTLS session port=" << key.port;
          break;
        }
        continue;
      }
      deliver(buffer.data(), static_cast<unsigned>(received));
    }
  }
  LOG(INFO) << "SrtInboundTransport: connection ending port=" << key.port << " total_packets=" << total;
  connection->session.reset();
  srt::CloseSrtSocket(connection->socket);
  connection->finished.store(true);
}

void SrtInboundTransport::ConnectThreadFunc() {
  using Clock = std::chrono::steady_clock;
  const std::string target_text = connect_host_ + ":" + std::to_string(connect_port_);
  LOG(INFO) << "SrtInboundTransport: connect_thread started, target=" << target_text;
  // Connections are bound to the port's streams by the address they were
  // registered under, wherever the name points now.
  sockaddr_storage key_target{};
  srt::MakeAddress(key_address_, connect_port_, key_target, false);
  auto outage_start = Clock::now();
  auto last_log = outage_start - std::chrono::seconds(10);
  bool reconnecting = false;
  std::string called;  // the address of the last attempt
  while (!stop_.load()) {
    const auto attempt = Clock::now();
    const auto down = attempt - outage_start;
    std::string error;
    orvex::ConnectionError code = orvex::ConnectionError::SocketError;
    const auto address = orvex::ResolveConnectTarget(connect_host_, orvex::kConnectLookupLimit, stop_);
    if (stop_.load()) break;
    sockaddr_storage target{};
    if (!address || !srt::MakeAddress(address->toString(), connect_port_, target, false)) {
      SetLastError("could not resolve " + connect_host_);
      last_connect_error_.store(static_cast<std::int32_t>(orvex::ConnectionError::AddressUnresolved));
      if (attempt - last_log >= srt::LogInterval(down)) {
        LOG(WARNING) << "SrtInboundTransport: connect to " << target_text << ": could not resolve " << connect_host_
                     << " (unreachable for " << srt::DownSeconds(down) << "s)... still retrying";
        last_log = attempt;
      }
      if (!WaitForRetry(srt::RetryInterval(down))) break;
      continue;
    }
    if (!called.empty() && called != address->toString())
      LOG(INFO) << "SrtInboundTransport: " << connect_host_ << " now resolves to " << address->toString() << " (was "
                << called << ")";
    called = address->toString();
    int socket = srt::ConnectCancellable(target, options_, stop_, error, &code, std::string(), std::string());
    if (socket == -1) {
      SetLastError(error);
      last_connect_error_.store(static_cast<std::int32_t>(code));
      if (stop_.load()) break;
      if (attempt - last_log >= srt::LogInterval(down)) {
        LOG(WARNING) << "SrtInboundTransport: connect to " << target_text << " failed: " << error
                     << " (unreachable for " << srt::DownSeconds(down) << "s)... still retrying";
        last_log = attempt;
      }
      if (!WaitForRetry(srt::RetryInterval(down))) break;
      continue;
    }
    if (!srt::SetReceiveBlocking(socket, true, kReceiveTimeoutMs)) {
      SetLastError(srt::LastErrorString("SRTO_RCVSYN"));
      last_connect_error_.store(static_cast<std::int32_t>(orvex::ConnectionError::SocketError));
      srt::CloseSrtSocket(socket);
      if (!WaitForRetry(std::chrono::seconds(1))) break;
      continue;
    }
    std::unique_ptr<srt::SrtDtlsSession> session;
    if (dtls_context_) {
      session = srt::SrtDtlsSession::Handshake(socket, dtls_context_,
                                               expected_peer_name_.empty() ? connect_host_ : expected_peer_name_,
                                               std::chrono::milliseconds(options_.dtls_handshake_timeout_ms), stop_,
                                               error);
      if (!session) {
        srt::CloseSrtSocket(socket);
        SetLastError("DTLS: " + error);
        last_connect_error_.store(static_cast<std::int32_t>(orvex::ConnectionError::HandshakeFailed));
        if (stop_.load()) break;
        if (attempt - last_log >= srt::LogInterval(down)) {
          LOG(WARNING) << "SrtInboundTransport: DTLS with " << target_text << " failed: " << error << " (down for "
                       << srt::DownSeconds(down) << "s)... still retrying";
          last_log = attempt;
        }
        if (!WaitForRetry(srt::RetryInterval(down))) break;
        continue;
      }
    }
    const long long down_seconds = srt::DownSeconds(down);
    LOG(INFO) << "SrtInboundTransport: connected to " << target_text
              << (reconnecting || down_seconds > 0 ? " after " + std::to_string(down_seconds) + "s down"
                                                   : std::string())
              << (session ? " (" + session->Describe() + ")" : std::string());
    const auto connected_at = Clock::now();
    // Connected, the last attempt's failure no longer stands (it showed beside
    // "connected" in the live status until the next failure).
    last_connect_error_.store(-1);
    SetLastError(std::string());
    const StreamKey key = KeyOf(key_target);
    auto stream = FindStreamRef(key);
    if (stream) {
      auto connection = std::make_shared<Connection>();
      connection->socket = socket;
      connection->stats_socket = socket;
      connection->session = std::move(session);
      connection->peer = target;
      connection->connected_at = connected_at;
      connection->stream = stream;
      if (connection->session) connection->security = connection->session->Describe();
      connection->established.store(true);  // its handshake is done already
      stream->connect_count.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(current_mutex_);
        current_ = connection;
      }
      ConnectionThreadFunc(key, connection);
      std::lock_guard<std::mutex> lock(current_mutex_);
      current_.reset();
    } else {
      if (attempt - last_log >= srt::LogInterval(down)) {
        LOG(WARNING) << "SrtInboundTransport: connect mode - no stream registered for key ip=" << key.ipv4_address
                     << " port=" << port_;
        last_log = attempt;
      }
      session.reset();
      srt::CloseSrtSocket(socket);
    }
    if (stop_.load()) break;
    outage_start = Clock::now();
    const auto lasted = Clock::now() - connected_at;
    const bool long_lived = lasted.count() > kLongConnectionNs;
    if (stream) {
      LOG(INFO) << "SrtInboundTransport: connection to " << target_text << " lost after " << srt::DownSeconds(lasted)
                << "s up, reconnecting" << (long_lived ? " now" : " in 1s");
      last_log = Clock::now() - std::chrono::seconds(10);
    }
    // A connection closed at once (no stream registered for it) waits too:
    // otherwise the sender is called again and again without a pause.
    if (!long_lived && !WaitForRetry(std::chrono::seconds(1))) break;
    reconnecting = true;
  }
  LOG(INFO) << "SrtInboundTransport: connect_thread exiting for " << target_text;
}

void SrtInboundTransport::StopListening() {
  if (!running_.load() && !service_thread_.joinable() && !listener_.IsOpen()) return;
  LOG(INFO) << "SrtInboundTransport: StopListening port=" << port_;
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(retry_mutex_);
  }
  retry_cv_.notify_all();
  if (service_thread_.joinable()) service_thread_.join();
  listener_.Close();
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    for (auto& [key, stream] : streams_) stream->active.store(false);
    streams_.clear();
  }
  std::vector<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection->ending.store(true);
  for (auto& connection : connections)
    if (connection->thread.joinable()) connection->thread.join();
  running_.store(false);
  LOG(INFO) << "SrtInboundTransport: Stopped on port " << port_;
}

void SrtInboundTransport::RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  auto& held = streams_[key];
  // The same stream again (the port's registry re-registers a key whose
  // streams changed) keeps its reference: the connections serving it, their
  // counters and its connect count stay what the live status shows.
  if (!held || held->stream != stream) {
    auto ref = std::make_shared<StreamRef>();
    ref->stream = std::move(stream);
    held = std::move(ref);
  }
  LOG(INFO) << "SrtInboundTransport: RegisterStream port=" << port_ << " key(ip=" << key.ipv4_address
            << ", port=" << key.port << ") registered streams_count=" << streams_.size();
}

void SrtInboundTransport::UnregisterStream(StreamKey key) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  const auto found = streams_.find(key);
  if (found == streams_.end()) return;
  found->second->active.store(false);
  streams_.erase(found);
  LOG(INFO) << "SrtInboundTransport: UnregisterStream port=" << port_ << " key(ip=" << key.ipv4_address
            << ", port=" << key.port << ") remaining streams_count=" << streams_.size();
}

std::size_t SrtInboundTransport::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  return streams_.size();
}

orvex::PeerStatus SrtInboundTransport::PeerOf(const Connection& connection) const {
  orvex::PeerStatus peer;
  if (const auto endpoint = orvex::IpEndpoint::fromSockaddr(reinterpret_cast<const sockaddr*>(&connection.peer))) {
    peer.address = endpoint->address.toString();
    peer.port = endpoint->port;
  }
  peer.connected_since_unix_ms =
      connection.connected_at == std::chrono::steady_clock::time_point{}
          ? 0
          : orvex::UnixNowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - connection.connected_at)
                                     .count();
  peer.packets_received = connection.counters.packets_received.load();
  peer.bytes_received = connection.counters.bytes_received.load();
  peer.packets_sent = connection.counters.packets_sent.load();
  peer.bytes_sent = connection.counters.bytes_sent.load();
  peer.last_packet_received_unix_ms = connection.counters.last_packet_received_unix_ms.load();
  peer.last_packet_sent_unix_ms = connection.counters.last_packet_sent_unix_ms.load();
  {
    std::lock_guard<std::mutex> lock(connection.security_mutex);
    peer.security = connection.security;
  }
  orvex::SrtLinkStats stats;
  if (srt::ReadSrtStats(connection.stats_socket, connection.stats_widener, stats)) peer.srt_statistics = stats;
  return peer;
}

orvex::ConnectionLiveStatus SrtInboundTransport::GetLiveStatus(const StreamKey& key) const {
  orvex::ConnectionLiveStatus status;
  status.last_error = GetLastError();
  status.rejected_connection_count = rejected_.load();
  std::shared_ptr<StreamRef> stream;
  {
    std::lock_guard<std::mutex> lock(streams_mutex_);
    status.streams_sharing_port = static_cast<std::uint32_t>(streams_.size());
    if (auto found = streams_.find(key); found != streams_.end()) stream = found->second;
  }
  if (stream) {
    status.packets_received = stream->counters.packets_received.load();
    status.bytes_received = stream->counters.bytes_received.load();
    status.packets_sent = stream->counters.packets_sent.load();
    status.bytes_sent = stream->counters.bytes_sent.load();
    status.last_packet_received_unix_ms = stream->counters.last_packet_received_unix_ms.load();
    status.last_packet_sent_unix_ms = stream->counters.last_packet_sent_unix_ms.load();
    status.connect_count = stream->connect_count.load();
    if (mode_ == kCaller) {
      std::lock_guard<std::mutex> lock(current_mutex_);
      if (current_ && current_->established.load() && !current_->finished.load() && current_->stream == stream)
        status.AddConnectedPeer(PeerOf(*current_));
    } else {
      std::lock_guard<std::mutex> lock(connections_mutex_);
      for (const auto& connection : connections_)
        if (connection->established.load() && !connection->finished.load() && connection->stream == stream)
          status.AddConnectedPeer(PeerOf(*connection));
    }
  }
  // The stream's own link: its first (in caller mode its only) connection.
  if (!status.peers.empty()) status.srt_statistics = status.peers.front().srt_statistics;
  if (stream && status.peers.empty()) {
    std::lock_guard<std::mutex> lock(last_error_mutex_);
    if (!stream->refusal.empty()) status.last_error = stream->refusal;
  }
  if (!running_.load()) {
    status.status = status.last_error.empty() ? orvex::kStatusNotRunning : orvex::kStatusError;
  } else if (status.connected) {
    status.status = orvex::kStatusConnected;
  } else if (mode_ == kCaller) {
    status.status = orvex::kStatusConnecting;
    if (const std::int32_t code = last_connect_error_.load(); code >= 0)
      status.AddError(static_cast<orvex::ConnectionError>(code));
  } else {
    status.status = listener_failed_.load() ? orvex::kStatusError : orvex::kStatusListening;
    listener_.watch().AddTo(status);
  }
  return status;
}

// ---- Factory ----

namespace orvex::srt_transport {

std::shared_ptr<SrtInboundTransport> CreateSrtInboundTransport(const RemoteAddressConfig& address,
                                                               const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                                                               std::uint8_t dscp) {
  std::string error;
  if (!ValidateSrtSettings(address.srt_settings, error)) {
    LOG(ERROR) << "SRT input from " << address.ip_address << ":" << address.port << " not created: " << error;
    return nullptr;
  }
  WarnIfFecOnListener(address, "input");
  SrtOptions options;
  {
    auto config = settings.read();
    options = MakeSrtOptions(address.srt_settings, config->data.certificates, dscp);
  }
  if (address.tcp_role == kTcpRoleListen)
    return std::make_shared<SrtInboundTransport>(std::move(options), SrtInboundTransport::kListener);
  auto transport = std::make_shared<SrtInboundTransport>(std::move(options), SrtInboundTransport::kCaller);
  transport->SetConnectTarget(address.ip_address, address.port, ServiceUtils::getIpAddress(address.ip_address));
  transport->SetExpectedPeerName(address.ip_address);
  return transport;
}

}  // namespace orvex::srt_transport
