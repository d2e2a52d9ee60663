/*
 * Relays audio packets to a set of peers through one TURN allocation, with the allocation's work
 * done on the shared libre loop. The constructor copies the settings, resolves the server and
 * posts Allocate; its answer arrives in OnAllocated, which installs permissions for the peers and
 * then opens the gate that SendAudio checks. From there SendAudio copies each packet into a ring
 * and wakes Flush on the loop, which sends every queued packet to the resolved peers. Two locks
 * divide the shared state: ring_mutex_ guards the ring's counters and the wake flag, while mutex_
 * guards the error text, relay addresses and unresolved name that the status getters read.
 */
#include "OutputTransport/TurnOutputTransport.h"

#include <cstring>

#include <re.h>

#include "config/ServiceUtils.h"
#include "logging/Log.h"
#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "net/IceAddresses.h"
#include "net/LibreLoop.h"

namespace {

// How often peers that have not resolved yet are tried again.
constexpr std::uint64_t kPeerRetryMs = 250;

}  // namespace

// Does not throw when the server cannot be reached; a failure is kept as the last error and the
// sender stays not ready. The mask keeps the six low bits of dscp, so 0xEE (238) is stored as 0x2E
// (46).
TurnOutputTransport::TurnOutputTransport(const std::vector<RemoteAddressConfig>& peers,
                                         const orvex::ArcRwLock<orvex::SystemConfig>& settings, std::uint8_t dscp)
    : dscp_(static_cast<std::uint8_t>(dscp & 0x3F)), ring_(kRingSlots) {
  for (const RemoteAddressConfig& peer : peers) {
    Peer entry;
    entry.host = peer.ip_address;
    entry.port = static_cast<std::uint16_t>(peer.port);
    peers_.push_back(std::move(entry));
  }
  {
    // The read guard lives only for this block, so the settings are not held locked during the
    // name lookup below.
    auto config = settings.read();
    const orvex::SystemConfigTurn& turn = config->data.turn;
    server_ = turn.turn_server_address.value_or(std::string());
    server_port_ = turn.turn_server_port;
    const orvex::TurnCredentials credentials =
        orvex::TurnCredentialsFor(turn, kCredentialName, kCredentialLifetimeS);
    username_ = credentials.username;
    password_ = credentials.password;
    lifetime_s_ = static_cast<std::uint32_t>(turn.turn_allocation_lifetime_sec.count());
  }
  LOG(INFO) << "TurnOutputTransport: Initialising with " << peers_.size() << " peer(s), TURN server " << server_
            << ":" << server_port_;
  const std::string server_ip = ServiceUtils::getIpAddress(server_);
  // The lookup reports failure through these two strings, not an error code. Returning here leaves
  // the loop unattached, and SendAudio goes on refusing packets.
  if (server_ip == "NOT FOUND" || server_ip == "ERROR") {
    LOG(ERROR) << "TurnOutputTransport: Could not resolve TURN server: " << server_;
    SetError("TURN server resolve failed", 0);
    return;
  }
  // Attached before Allocate is posted, so the release is already registered by the time there is
  // an allocation to release.
  loop_owner_ = orvex::LibreLoop::Instance().Attach([this] { ReleaseOnLoop(); });
  orvex::LibreLoop::Instance().Post([this, server_ip] { Allocate(server_ip); });
}

TurnOutputTransport::~TurnOutputTransport() {
  LOG(INFO) << "TurnOutputTransport: Shutting down";
  // Zero means the constructor returned before attaching, so there is nothing on the loop to undo.
  // Otherwise the release comes before the detach, because the allocation's callbacks and the
  // retry timer hold a plain pointer to this object.
  if (loop_owner_ != 0) {
    orvex::LibreLoop::Instance().Call([this] { ReleaseOnLoop(); });
    orvex::LibreLoop::Instance().Detach(loop_owner_);
  }
  ready_ = false;
}

void TurnOutputTransport::Allocate(const std::string& server_ip) {
  allocation_ = std::make_unique<orvex::TurnAllocation>();
  // A peer the server will not relay to: nothing this sender sends arrives,
  // so it fails as an allocation refused would (and the stream makes it again).
  allocation_->SetPermissionRefusedHandler([this](std::uint16_t status, const std::string& reason) {
    LOG(ERROR) << "TurnOutputTransport: the TURN server refused the permission for a peer: " << status << " "
               << reason;
    SetError("TURN server error " + std::to_string(status) + " (a peer's permission refused)", status);
    ForgetRelay();
    ready_ = false;
  });
  const auto result = allocation_->Open(
      server_ip, server_port_, username_, password_, lifetime_s_, dscp_, "TurnOutputTransport",
      [this](int error, std::uint16_t status, const std::string& reason, const orvex::TurnAddress& relay,
             const orvex::TurnAddress& mapped) { OnAllocated(error, status, reason, relay, mapped); },
      nullptr);
  // Only the immediate outcome is judged here. With kNone the allocation stays and OnAllocated
  // settles the result later; the other cases record an error and fall out to the reset, after
  // which the null allocation_ is treated as closed by ResolvePeers and Flush.
  switch (result.failed) {
    case orvex::TurnAllocation::Step::kNone:
      LOG(INFO) << "TurnOutputTransport: TURN allocation in progress (re_main must be running for it to complete)";
      return;
    case orvex::TurnAllocation::Step::kUdpListen:
      LOG(ERROR) << "TurnOutputTransport: udp_listen failed: " << std::strerror(result.error);
      SetError(std::string("udp_listen: ") + std::strerror(result.error), result.error);
      break;
    case orvex::TurnAllocation::Step::kServerAddress:
      LOG(ERROR) << "TurnOutputTransport: sa_set_str failed: " << result.error;
      SetError("Invalid TURN server address", result.error);
      break;
    case orvex::TurnAllocation::Step::kAlloc:
      LOG(ERROR) << "TurnOutputTransport: turnc_alloc failed: " << std::strerror(result.error);
      SetError(std::string("turnc_alloc: ") + std::strerror(result.error), result.error);
      break;
  }
  allocation_.reset();
}

// Failure comes in two forms: error is an errno-style code from the attempt itself, status is a
// code the server answered with. For instance error 0 with status 486 gives the text "TURN server
// error 486" and the code 486. Either one forgets the relay, so a status query does not show an
// address that no longer serves.
void TurnOutputTransport::OnAllocated(int error, std::uint16_t status, const std::string& reason,
                                      const orvex::TurnAddress& relay, const orvex::TurnAddress& mapped) {
  if (error != 0) {
    LOG(ERROR) << "TurnOutputTransport: Allocation failed: " << error << " (" << reason << ")";
    SetError(reason.empty() ? std::string(std::strerror(error)) : reason, error);
    ForgetRelay();
    ready_ = false;
    return;
  }
  if (status != 0) {
    LOG(ERROR) << "TurnOutputTransport: Allocation error response: " << status;
    SetError("TURN server error " + std::to_string(status), status);
    ForgetRelay();
    ready_ = false;
    return;
  }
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
    LOG(INFO) << "TurnOutputTransport: relay address = " << relay.address << ":" << relay.port;
  else
    LOG(WARNING) << "TurnOutputTransport: relay_addr is null in allocation callback";
  if (!mapped.address.empty())
    LOG(INFO) << "TurnOutputTransport: mapped (STUN-reflexive) address = " << mapped.address << ":" << mapped.port;
  // Permissions are requested before ready_ is set, so no packet is accepted ahead of them.
  // Unresolved peers do not hold back readiness: the resolved ones are served while the timer
  // retries the rest.
  if (!ResolvePeers()) SchedulePeerRetry();
  ready_ = true;
  LOG(INFO) << "TurnOutputTransport: TURN allocation ready";
}

bool TurnOutputTransport::ResolvePeers() {
  // True means that no retry is needed, which includes having no open allocation; the retry timer
  // therefore stops by itself once the allocation is gone.
  if (!allocation_ || !allocation_->open()) return true;
  bool all = true;
  orvex::HostResolver& resolver = orvex::HostResolver::Instance();
  const orvex::HostLookup lookup = resolver.NonBlockingLookup();
  std::string unresolved;
  for (Peer& peer : peers_) {
    if (!peer.resolved) {
      // A literal answers at once; a name answers from the resolver's cache once
      // its background lookup is done, and is then kept for this sender's life.
      if (auto address = orvex::ResolveHost(peer.host, lookup)) {
        peer.address = *address;
        peer.resolved = true;
      } else {
        all = false;
        // Still being looked up: not known yet. Answered without an address:
        // nothing reaches this peer, which the status says until it resolves.
        if (!resolver.Pending(peer.host)) {
          if (unresolved.empty()) unresolved = peer.host;
          if (!peer.told_unresolved)
            LOG(WARNING) << "TurnOutputTransport: Could not resolve peer " << peer.host
                         << "; nothing is sent to it until it resolves";
          peer.told_unresolved = true;
        }
        continue;
      }
    }
    if (peer.permitted) continue;
    if (const int err = allocation_->AddPermission(peer.address, peer.port); err != 0) {
      LOG(WARNING) << "TurnOutputTransport: turnc_add_perm failed: " << err;
    } else {
      LOG(INFO) << "TurnOutputTransport: Permission installed for " << peer.host << ":" << peer.port;
    }
    peer.permitted = true;  // libre refreshes what it installed; a refused one is not asked again
  }
  // Publishes the first name, in peer order, that was answered without an address. The empty
  // string stored when there is none clears an earlier report.
  std::lock_guard<std::mutex> guard(mutex_);
  unresolved_peer_ = std::move(unresolved);
  return all;
}

void TurnOutputTransport::SchedulePeerRetry() {
  // The timer is allocated once and reused by later retries.
  if (retry_timer_ == nullptr) {
    auto* timer = static_cast<tmr*>(mem_zalloc(sizeof(tmr), nullptr));
    if (timer == nullptr) return;
    tmr_init(timer);
    retry_timer_ = timer;
  }
  // A libre timer fires once, so the handler arms it again for as long as ResolvePeers returns
  // false.
  tmr_start(
      static_cast<tmr*>(retry_timer_), kPeerRetryMs,
      [](void* arg) {
        auto* self = static_cast<TurnOutputTransport*>(arg);
        if (!self->ResolvePeers()) self->SchedulePeerRetry();
      },
      this);
}

// Never waits for the network: true means the packet was queued and the last finished flush had no
// failure. It says nothing yet about this packet's own delivery, and false can also be returned
// for a packet that is queued and will still be tried.
bool TurnOutputTransport::SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t /*rtp_timestamp*/,
                                    std::uint16_t /*sequence*/) {
  if (!ready_.load(std::memory_order_acquire)) return false;
  // Checked before the copy, since size bounds the memcpy into the slot.
  if (size == 0 || size > kMaxPacket) return false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(ring_mutex_);
    // The counters only move forward and their difference is the number queued: head_ 10 and tail_
    // 7 mean three packets waiting, with the next one going to slot 10 % kRingSlots. When full,
    // the new packet is dropped and the queued ones are kept.
    if (head_ - tail_ >= kRingSlots) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    Slot& slot = ring_[head_ % kRingSlots];
    std::memcpy(slot.bytes.data(), data, size);
    slot.size = size;
    ++head_;
    // One posted flush drains everything queued, so a burst of packets posts only once.
    if (!flush_posted_) {
      flush_posted_ = true;
      wake = true;
    }
  }
  // No flush will run if the post is refused, so the queue is emptied and the flag cleared; a set
  // flag would keep later packets from ever posting again.
  if (wake && !orvex::LibreLoop::Instance().PostIfRunning([this] { Flush(); })) {
    std::lock_guard<std::mutex> guard(ring_mutex_);
    flush_posted_ = false;
    tail_ = head_;
    return false;
  }
  return !peers_failing_.load(std::memory_order_relaxed);
}

void TurnOutputTransport::Flush() {
  bool failing = false;
  while (true) {
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> guard(ring_mutex_);
      // The empty check and the clearing of the flag share one lock. A packet queued just before
      // is seen by this loop, and one queued just after finds the flag clear and posts a new
      // flush, so none is left stranded.
      if (tail_ == head_) {
        flush_posted_ = false;
        break;
      }
      index = tail_ % kRingSlots;
    }
    // The sending thread never writes a queued slot, so it is read without the lock.
    const Slot& slot = ring_[index];
    for (const Peer& peer : peers_) {
      if (!peer.resolved || !allocation_ || !allocation_->open()) {
        failing = true;
        continue;
      }
      if (const int err = allocation_->Send(peer.address, peer.port, slot.bytes.data(), slot.size); err != 0) {
        SetSendError(err);
        failing = true;
      }
    }
    // The slot is given up only after every peer has been offered it. Advancing tail_ earlier
    // would let SendAudio overwrite the bytes while they are being sent.
    std::lock_guard<std::mutex> guard(ring_mutex_);
    ++tail_;
  }
  // One failed send or one unresolved peer marks the whole run as failing; a send error is cleared
  // only by a run without any failure.
  peers_failing_.store(failing, std::memory_order_relaxed);
  if (!failing) ClearSendError();
}

void TurnOutputTransport::ForgetRelay() {
  std::lock_guard<std::mutex> guard(mutex_);
  relay_known_ = false;
  relay_ = {};
  mapped_known_ = false;
  mapped_ = {};
}

// Can run more than once, as both the attached callback and the destructor lead here: the timer
// and allocation are nulled after the first pass.
void TurnOutputTransport::ReleaseOnLoop() {
  ForgetRelay();
  if (retry_timer_ != nullptr) {
    // Cancelled before it is freed, because the loop's timer list would otherwise still point at
    // the freed memory.
    tmr_cancel(static_cast<tmr*>(retry_timer_));
    mem_deref(retry_timer_);
    retry_timer_ = nullptr;
  }
  if (allocation_) allocation_->Release();
  allocation_.reset();
  ready_ = false;
}

void TurnOutputTransport::SetError(const std::string& text, int code) {
  std::lock_guard<std::mutex> guard(mutex_);
  last_error_text_ = text;
  last_error_code_ = code;
  // Marks the error as not coming from a send, so a later clean flush does not wipe an allocation
  // or permission failure.
  send_error_shown_ = false;
}

void TurnOutputTransport::SetSendError(int code) {
  std::lock_guard<std::mutex> guard(mutex_);
  last_error_text_ = std::string("turnc_send: ") + std::strerror(code);
  last_error_code_ = code;
  send_error_shown_ = true;
}

void TurnOutputTransport::ClearSendError() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!send_error_shown_) return;
  last_error_text_.clear();
  last_error_code_ = 0;
  send_error_shown_ = false;
}

// The recorded text comes first, then a bare code, and an unresolved peer is named only when
// neither is set.
std::string TurnOutputTransport::GetLastError() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!last_error_text_.empty()) return last_error_text_;
  if (const int code = last_error_code_.load(); code != 0) return std::strerror(code);
  if (!unresolved_peer_.empty()) return "could not resolve peer " + unresolved_peer_;
  return {};
}

// With peers a:5004 and b:5006 the list reads "->a:5004,b:5006]". Hosts and ports are fixed by the
// constructor and read without the lock; the relay can change on the loop and needs it.
std::string TurnOutputTransport::GetDescription() const {
  std::string text = "TURN[" + server_ + ":" + std::to_string(server_port_) + "->";
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    if (i) text += ",";
    text += peers_[i].host + ":" + std::to_string(peers_[i].port);
  }
  text += "]";
  std::lock_guard<std::mutex> guard(mutex_);
  if (relay_known_) text += " relay=" + relay_.address + ":" + std::to_string(relay_.port);
  return text;
}

orvex::ConnectionLiveStatus TurnOutputTransport::GetLiveStatus(const RemoteAddressConfig& /*destination*/) const {
  orvex::ConnectionLiveStatus status;
  const bool ready = IsReady();
  status.status = ready ? orvex::kStatusReady : orvex::kStatusNotRunning;
  status.connected = ready;
  // Called before the guard below is taken: GetLastError locks mutex_ itself, and locking a
  // std::mutex twice on one thread would deadlock.
  status.last_error = GetLastError();
  status.packets_dropped = GetDroppedPackets();  // what found the ring full
  std::lock_guard<std::mutex> guard(mutex_);
  if (!unresolved_peer_.empty()) status.AddError(orvex::ConnectionError::AddressUnresolved);
  if (relay_known_) {
    status.turn_relay_address = relay_.address;
    status.turn_relay_port = relay_.port;
  }
  return status;
}
