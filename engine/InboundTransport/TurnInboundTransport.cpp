/*
 * Receives streams relayed by a TURN server: it opens one allocation, asks a permission for each
 * registered stream's peer and hands every relayed packet to the stream its source address
 * selects. StartListening only sets the allocation going; OnAllocated makes the receiver ready or
 * plans another attempt with a growing wait. The allocation is opened, retried and released on the
 * LibreLoop, while callers on other threads reach it through Call and Post. streams_mutex_ guards
 * the stream map, and mutex_ guards the permissions, relay addresses and error text; where both
 * are held, streams_mutex_ is taken first.
 */
#include "InboundTransport/TurnInboundTransport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "net/IceAddresses.h"
#include "net/LibreLoop.h"

namespace {

// The IPv4 value goes into s_addr unconverted, so the key must hold it in network byte order. The
// port stays out of the result; AddPermission passes it separately.
orvex::IpAddr KeyAddress(const StreamKey& key) {
  if (key.is_ipv6) return orvex::IpAddr::fromIpv6Bytes(key.ipv6_address, 0);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = key.ipv4_address;
  return *orvex::IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&v4));
}

}  // namespace

TurnInboundTransport::TurnInboundTransport(orvex::ArcRwLock<orvex::SystemConfig> settings)
    : settings_(std::move(settings)) {}

// The allocation's callbacks capture this, so it has to be released before the members they use
// are destroyed.
TurnInboundTransport::~TurnInboundTransport() { StopListening(); }

bool TurnInboundTransport::StartListening(int port, const std::string& interface_address, int multicast_ttl) {
  // loop_owner_ is non-zero only between a successful start and StopListening, so a second start
  // keeps the running allocation and ignores the new arguments.
  if (loop_owner_ != 0) {
    LOG(WARNING) << "TurnInboundTransport: Already listening";
    return true;
  }
  port_hint_ = port;
  interface_address_ = interface_address;
  multicast_ttl_ = multicast_ttl;
  {
    // The settings are copied out within this block, so the read lock is not held during the name
    // lookup and the call to the loop below.
    auto config = settings_.read();
    const orvex::SystemConfigTurn& turn = config->data.turn;
    server_ = turn.turn_server_address.value_or(std::string());
    server_port_ = turn.turn_server_port;
    const orvex::TurnCredentials credentials = orvex::TurnCredentialsFor(turn, kCredentialName, kCredentialLifetimeS);
    username_ = credentials.username;
    password_ = credentials.password;
    lifetime_s_ = static_cast<std::uint32_t>(turn.turn_allocation_lifetime_sec.count());
  }
  if (server_.empty() || username_.empty() || password_.empty()) {
    SetError(
        "TURN server not configured: set [turn] turn_server_address, and turn_auth_secret or turn_username and "
        "turn_password");
    LOG(ERROR) << "TurnInboundTransport: " << GetLastError();
    return false;
  }
  const std::string server_ip = ServiceUtils::getIpAddress(server_);
  // The lookup reports failure as one of two texts in place of an address, so both are ruled out
  // before the result is used as one.
  if (server_ip == "ERROR" || server_ip == "NOT FOUND") {
    SetError("Could not resolve TURN server: " + server_);
    LOG(ERROR) << "TurnInboundTransport: " << GetLastError();
    return false;
  }
  server_ip_ = server_ip;
  bool started = false;
  // started is captured by reference and read right after, which relies on Call returning only
  // once the lambda has run. listening_ is set before the open because ScheduleRetry and Retry do
  // nothing while it is false.
  orvex::LibreLoop::Instance().Call([&] {
    listening_ = true;
    retry_ms_ = kFirstRetryMs;
    started = OpenOnLoop();
    // A first open that fails at once is reported to the caller and not retried; only failures
    // after a successful start lead to further attempts.
    if (!started) {
      listening_ = false;
      allocation_.reset();
    }
  });
  if (!started) {
    LOG(ERROR) << "TurnInboundTransport: " << GetLastError();
    return false;
  }
  loop_owner_ = orvex::LibreLoop::Instance().Attach([this] { ReleaseOnLoop(); });
  LOG(INFO) << "TurnInboundTransport: Allocation in progress via TURN " << server_ << ":" << server_port_;
  return true;
}

// True means that the request is under way, not that a relay exists: the outcome arrives later in
// OnAllocated. On false the error text names the step that failed.
bool TurnInboundTransport::OpenOnLoop() {
  // Open lets go of an earlier allocation first; the object (and its retry
  // timer) stays for the receiver's whole listening.
  if (!allocation_) {
    allocation_ = std::make_unique<orvex::TurnAllocation>();
    allocation_->SetPermissionRefusedHandler(
        [this](std::uint16_t status, const std::string& reason) { OnPermissionRefused(status, reason); });
  }
  const auto result = allocation_->Open(
      server_ip_, server_port_, username_, password_, lifetime_s_, dscp, "TurnInboundTransport",
      [this](int error, std::uint16_t status, const std::string& reason, const orvex::TurnAddress& relay,
             const orvex::TurnAddress& mapped) { OnAllocated(error, status, reason, relay, mapped); },
      [this](const orvex::IpAddr& peer, std::uint16_t peer_port, const std::uint8_t* data, std::size_t size) {
        Dispatch(peer, peer_port, data, size);
      });
  switch (result.failed) {
    case orvex::TurnAllocation::Step::kNone:
      return true;
    case orvex::TurnAllocation::Step::kUdpListen:
      SetError(std::string("udp_listen: ") + std::strerror(result.error));
      break;
    case orvex::TurnAllocation::Step::kServerAddress:
      SetError("Invalid TURN server address");
      break;
    case orvex::TurnAllocation::Step::kAlloc:
      SetError(std::string("turnc_alloc: ") + std::strerror(result.error));
      break;
  }
  return false;
}

// Waits the current interval, then doubles it for the next failure up to kLongestRetryMs: a first
// wait of w gives w, 2w, 4w and so on. A successful allocation sets it back to kFirstRetryMs.
void TurnInboundTransport::ScheduleRetry() {
  if (!listening_ || !allocation_) return;
  LOG(WARNING) << "TurnInboundTransport: allocating again via TURN " << server_ << ":" << server_port_ << " in "
               << retry_ms_ << " ms";
  allocation_->RunAfter(retry_ms_, [this] { Retry(); });
  retry_ms_ = std::min(retry_ms_ * 2, kLongestRetryMs);
}

void TurnInboundTransport::Retry() {
  if (!listening_ || !allocation_) return;
  {
    // Time-limited credentials are made afresh for each attempt.
    auto config = settings_.read();
    const orvex::TurnCredentials credentials =
        orvex::TurnCredentialsFor(config->data.turn, kCredentialName, kCredentialLifetimeS);
    username_ = credentials.username;
    password_ = credentials.password;
  }
  // A failure that Open returns at once is rescheduled here; one that is reported later is
  // rescheduled by OnAllocated.
  if (!OpenOnLoop()) {
    LOG(ERROR) << "TurnInboundTransport: " << GetLastError();
    ScheduleRetry();
  }
}

// A non-zero error is an errno value, a non-zero status is the server's refusal, and both zero
// means success. Either failure drops the relay addresses and readiness before the retry, so the
// live status does not show a relay that is gone.
void TurnInboundTransport::OnAllocated(int error, std::uint16_t status, const std::string& reason,
                                       const orvex::TurnAddress& relay, const orvex::TurnAddress& mapped) {
  if (error != 0) {
    LOG(ERROR) << "TurnInboundTransport: Allocation failed: " << error << " (" << reason << ")";
    SetError(reason.empty() ? std::string(std::strerror(error)) : reason);
    ForgetRelay();
    ready_ = false;
    ScheduleRetry();
    return;
  }
  if (status != 0) {
    LOG(ERROR) << "TurnInboundTransport: Allocation error response: " << status;
    SetError("TURN server error " + std::to_string(status));
    ForgetRelay();
    ready_ = false;
    ScheduleRetry();
    return;
  }
  retry_ms_ = kFirstRetryMs;
  SetError({});
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!relay.address.empty()) {
      relay_ = relay;
      relay_known_ = true;
    }
    if (!mapped.address.empty()) {
      mapped_ = mapped;
      mapped_known_ = true;
    }
  }
  if (!relay.address.empty())
    LOG(INFO) << "TurnInboundTransport: relay address = " << relay.address << ":" << relay.port;
  else
    LOG(WARNING) << "TurnInboundTransport: relay_addr is null in allocation callback";
  if (!mapped.address.empty())
    LOG(INFO) << "TurnInboundTransport: mapped (STUN-reflexive) address = " << mapped.address << ":" << mapped.port;
  {
    // A new allocation holds no permission yet.
    std::lock_guard<std::mutex> guard(mutex_);
    permissions_.clear();
  }
  {
    // The walk and the change of ready_ share one lock with RegisterStream. A stream added before
    // it is found by the walk, and one added after it sees ready_ set and posts its own request,
    // so neither is missed.
    std::lock_guard<std::mutex> guard(streams_mutex_);
    for (const auto& [key, stream] : streams_) AddPermission(key, "TurnInboundTransport: turnc_add_perm failed: ");
    ready_ = true;
  }
  LOG(INFO) << "TurnInboundTransport: TURN allocation ready";
}

// The refusal does not say which peer it concerns, so every permission still unanswered is marked:
// with A granted and B and C pending, B and C become refused. A grant arriving later clears the
// mark. The peers are collected under the lock and logged after it.
void TurnInboundTransport::OnPermissionRefused(std::uint16_t status, const std::string& reason) {
  const std::string refusal = std::to_string(status) + (reason.empty() ? std::string() : " " + reason);
  std::vector<std::string> peers;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    refusal_ = refusal;
    for (auto& [key, permission] : permissions_) {
      if (permission.granted || permission.refused) continue;
      permission.refused = true;
      peers.push_back(KeyAddress(key).toString());
    }
  }
  for (const std::string& peer : peers)
    LOG(WARNING) << "TurnInboundTransport: the TURN server refused to relay from " << peer << " (" << refusal
                 << "); its stream receives nothing, the port entry's other streams are not affected";
}

void TurnInboundTransport::AddPermission(const StreamKey& key, const char* failure_text) {
  // Without an open allocation nothing is recorded, since OnAllocated asks for all registered
  // streams once there is one.
  if (!allocation_ || !allocation_->open()) return;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (permissions_.count(key) != 0) return;  // asked already on this allocation
    // Recorded before the request is made, because the grant handler updates only an entry that it
    // finds.
    permissions_[key] = Permission{};
  }
  // Looks the key up again instead of keeping a reference, as permissions_ may have been cleared
  // by the time the answer comes.
  const auto granted = [this, key] {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto found = permissions_.find(key); found != permissions_.end()) found->second = Permission{true, false};
  };
  if (const int err = allocation_->AddPermission(KeyAddress(key), static_cast<std::uint16_t>(key.port), granted);
      err != 0)
    LOG(WARNING) << failure_text << err;
}

void TurnInboundTransport::Dispatch(const orvex::IpAddr& peer, std::uint16_t port, const std::uint8_t* data,
                                    std::size_t size) {
  StreamKey key;
  const auto& bytes = peer.bytes();
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4 peer may show up as an IPv4-mapped IPv6 address, whose last four of 16 bytes, from
  // offset 12, are the IPv4 address. Both forms must yield the same IPv4 key, or the stream would
  // not be found.
  if (peer.isV4() || std::memcmp(bytes.data(), kMappedPrefix, sizeof(kMappedPrefix)) == 0) {
    const std::uint8_t* v4 = peer.isV4() ? bytes.data() : bytes.data() + 12;
    std::uint32_t in_addr_value = 0;
    // Copying the bytes keeps network byte order, the form KeyAddress expects.
    std::memcpy(&in_addr_value, v4, 4);
    key = StreamKey::Ipv4(in_addr_value, port);
  } else {
    key = StreamKey::Ipv6(bytes, port);
  }
  std::shared_ptr<IReceiveStream> stream;
  {
    std::lock_guard<std::mutex> guard(streams_mutex_);
    // The exact source port wins. With port_hint_ 5000, a packet from port 61000 is looked up
    // under 61000 first and under 5000 only if that finds nothing.
    auto found = streams_.find(key);
    if (found == streams_.end()) {
      // A stream registered under the peer's address and this receiver's port
      // entry takes what that peer sends from any relay port.
      key.port = port_hint_;
      found = streams_.find(key);
    }
    // The shared pointer keeps the stream alive if it is unregistered meanwhile, so ProcessPacket
    // can run without streams_mutex_.
    if (found != streams_.end()) stream = found->second;
  }
  // The size check bounds the copy into buffer_, which is reused for every packet without a lock;
  // Dispatch must therefore stay confined to the allocation's receive callback.
  if (!stream || size == 0 || size > kMaxPayload) return;
  std::memcpy(buffer_.data(), data, size);
  stream->ProcessPacket(buffer_.data(), static_cast<std::uint32_t>(size));
}

void TurnInboundTransport::RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) {
  bool ready = false;
  {
    std::lock_guard<std::mutex> guard(streams_mutex_);
    // Registering a key again replaces its stream; the permission already asked on this allocation
    // stays in use.
    streams_[key] = std::move(stream);
    ready = ready_.load(std::memory_order_acquire);
  }
  if (ready && loop_owner_ != 0) {
    // allocation_ belongs to the loop, so the request is posted there instead of being made on the
    // caller's thread.
    orvex::LibreLoop::Instance().Post(
        [this, key] { AddPermission(key, "TurnInboundTransport: turnc_add_perm failed for registered stream: "); });
  }
}

// The permission entry stays until the next allocation or release. Packets from that peer are
// dropped in Dispatch meanwhile, and registering the key again sends no second request.
void TurnInboundTransport::UnregisterStream(StreamKey key) {
  std::lock_guard<std::mutex> guard(streams_mutex_);
  streams_.erase(key);
}

bool TurnInboundTransport::JoinMulticast(const std::string& /*group*/, const std::string& /*interface*/) {
  LOG(WARNING) << "TurnInboundTransport: Multicast not supported on TURN";
  return false;
}

// Releases on the loop first, then gives up the loop registration. It may be called without a
// start or twice. The stream map is emptied too, so streams must be registered anew before a later
// start.
void TurnInboundTransport::StopListening() {
  orvex::LibreLoop::Instance().Call([this] { ReleaseOnLoop(); });
  if (loop_owner_ != 0) orvex::LibreLoop::Instance().Detach(loop_owner_);
  loop_owner_ = 0;
  ready_ = false;
  {
    std::lock_guard<std::mutex> guard(streams_mutex_);
    streams_.clear();
  }
  LOG(INFO) << "TurnInboundTransport: Stopped (port hint was " << port_hint_ << ")";
}

// Takes mutex_ itself, which is not recursive, so callers must not hold it.
void TurnInboundTransport::ForgetRelay() {
  std::lock_guard<std::mutex> guard(mutex_);
  relay_known_ = false;
  relay_ = {};
  mapped_known_ = false;
  mapped_ = {};
}

void TurnInboundTransport::ReleaseOnLoop() {
  ForgetRelay();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    permissions_.clear();
  }
  // Cleared before the allocation is released, so nothing that still runs during the release can
  // plan a retry. This function may run more than once, hence the null check below.
  listening_ = false;
  if (allocation_) allocation_->Release();
  allocation_.reset();
  ready_ = false;
}

void TurnInboundTransport::SetError(const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  last_error_ = text;
}

std::string TurnInboundTransport::GetLastError() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return last_error_;
}

std::string TurnInboundTransport::GetDescription() const {
  std::string text = "TURN inbound";
  if (!server_.empty()) text += " via " + server_ + ":" + std::to_string(server_port_);
  std::lock_guard<std::mutex> guard(mutex_);
  if (relay_known_) text += " relay=" + relay_.address + ":" + std::to_string(relay_.port);
  return text;
}

std::size_t TurnInboundTransport::GetRegisteredStreamCount() const {
  std::lock_guard<std::mutex> guard(streams_mutex_);
  return streams_.size();
}

orvex::ConnectionLiveStatus TurnInboundTransport::GetLiveStatus(const StreamKey& key) const {
  orvex::ConnectionLiveStatus status;
  // Readiness is read once, so the fields below agree with each other. The two getters lock for
  // themselves and must run before mutex_ is taken: GetLastError would deadlock on it, and the
  // stream count would reverse the lock order.
  const bool ready = IsReady();
  status.status = ready ? orvex::kStatusReady : orvex::kStatusNotRunning;
  status.connected = ready;
  status.last_error = GetLastError();
  status.streams_sharing_port = static_cast<std::uint32_t>(GetRegisteredStreamCount());
  std::lock_guard<std::mutex> guard(mutex_);
  // A refused permission turns only this stream's status into an error; other streams on the same
  // allocation still show ready.
  if (const auto found = permissions_.find(key); ready && found != permissions_.end() && found->second.refused) {
    // The relay forwards nothing from this stream's peer.
    status.status = orvex::kStatusError;
    status.connected = false;
    status.AddError(orvex::ConnectionError::ConnectFailed);
    status.last_error = "the TURN server refused to relay from " + KeyAddress(key).toString() + " (" + refusal_ + ")";
  }
  if (relay_known_) {
    status.turn_relay_address = relay_.address;
    status.turn_relay_port = relay_.port;
  }
  return status;
}
