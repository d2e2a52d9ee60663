#include "avb/MsrpParticipant.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <set>
#include <utility>

#include "logging/Log.h"

namespace orvex::avb {

namespace {

constexpr int kReceiveWaitMs = 20;
constexpr auto kReceiveErrorBackoff = std::chrono::milliseconds(100);
constexpr std::size_t kReceiveBufferBytes = 2048;
constexpr std::size_t kMinimumFrameBytes = 60;
constexpr int kLeaveTransmissions = 2;

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

// How long a new participant waits for the one being torn down.
constexpr std::chrono::seconds kTeardownWait{2};

// Told when a participant of the registry is gone.
std::condition_variable& RegistryChanged() {
  static std::condition_variable changed;
  return changed;
}

// An interface's participant, and which one still exists: it outlives its
// last reference while its destructor sends the leaves of its declarations.
struct RegistryEntry {
  std::weak_ptr<MsrpParticipant> participant;
  std::uint64_t existing = 0;  // the generation still alive, 0 for none
};

std::map<std::string, RegistryEntry>& Registry() {
  static std::map<std::string, RegistryEntry> registry;
  return registry;
}

std::uint64_t& LastGeneration() {
  static std::uint64_t generation = 0;
  return generation;
}

}  // namespace

std::shared_ptr<MsrpParticipant> MsrpParticipant::Acquire(const std::string& interface_name, std::string& error,
                                                          ClockFunction clock) {
  std::unique_lock lock(RegistryMutex());
  RegistryEntry& entry = Registry()[interface_name];
  // A participant being torn down sends its leaves first: one made meanwhile
  // would declare the same streams anew before them, and the peer would take
  // the leaves as the last word and drop those streams until the next period.
  // The wait is bounded: a teardown held up elsewhere costs the peer a
  // dropped second, never a caller that hangs.
  const auto deadline = std::chrono::steady_clock::now() + kTeardownWait;
  while (true) {
    if (auto existing = entry.participant.lock()) return existing;
    if (entry.existing == 0) break;
    if (RegistryChanged().wait_until(lock, deadline) == std::cv_status::timeout) {
      LOG(WARNING) << "MSRP: the participant of " << interface_name
                   << " being let go has not sent its leaves yet; making the new one without waiting";
      break;
    }
  }
  auto made = std::make_unique<MsrpParticipant>(interface_name, std::move(clock));
  if (!made->Open(error)) return nullptr;
  const std::uint64_t generation = ++LastGeneration();
  std::shared_ptr<MsrpParticipant> participant(made.release(), [interface_name, generation](MsrpParticipant* gone) {
    delete gone;
    std::lock_guard hold(RegistryMutex());
    if (const auto it = Registry().find(interface_name); it != Registry().end() && it->second.existing == generation)
      it->second.existing = 0;
    RegistryChanged().notify_all();
  });
  entry.participant = participant;
  entry.existing = generation;
  return participant;
}

MsrpParticipant::MsrpParticipant(std::string interface_name, ClockFunction clock)
    : interface_name_(std::move(interface_name)), clock_(clock ? std::move(clock) : ClockFunction(&Clock::now)) {}

MsrpParticipant::~MsrpParticipant() {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, talker] : declared_talkers_) talker_withdrawals_[id] = 1;
    for (const auto& [id, listener] : declared_listeners_) listener_withdrawals_[id] = 1;
    declared_talkers_.clear();
    declared_listeners_.clear();
  }
  stop_ = true;
  if (worker_.joinable()) worker_.join();
  if (msrp_socket_.IsOpen()) (void)Transmit(clock_());
  msrp_socket_.Close();
  if (mvrp_socket_) mvrp_socket_->Close();
}

bool MsrpParticipant::Open(std::string& error) {
  if (!msrp_socket_.Open(interface_name_, kMsrpEthertype, error)) return false;
  (void)msrp_socket_.AddMulticast(kNearestBridgeMulticast);
  mvrp_socket_ = std::make_unique<RawEthernetSocket>();
  std::string mvrp_error;
  if (!mvrp_socket_->Open(interface_name_, kMvrpEthertype, mvrp_error)) {
    LOG(WARNING) << "MSRP: MVRP unavailable on " << interface_name_ << ": " << mvrp_error;
    mvrp_socket_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    next_transmission_ = clock_();
  }
  worker_ = std::thread([this] { Run(); });
  LOG(INFO) << "MSRP: participant started on " << interface_name_;
  return true;
}

void MsrpParticipant::DeclareTalker(const TalkerInfo& info, std::uint8_t sr_class) {
  std::lock_guard lock(mutex_);
  const auto it = declared_talkers_.find(info.stream_id);
  if (it != declared_talkers_.end() && it->second.info == info && it->second.sr_class == sr_class) return;
  declared_talkers_[info.stream_id] = DeclaredTalker{info, sr_class, 1};
  talker_withdrawals_.erase(info.stream_id);
  changed_ = true;
}

void MsrpParticipant::WithdrawTalker(std::uint64_t stream_id) {
  std::lock_guard lock(mutex_);
  if (declared_talkers_.erase(stream_id) == 0) return;
  // The peer's listener answered this declaration; its own leave follows
  // ours, when the stream is no longer declared and its listeners are not
  // heard. Kept, it would show a stream declared again as reserved before
  // the peer had answered that one.
  registered_listeners_.erase(stream_id);
  talker_withdrawals_[stream_id] = kLeaveTransmissions;
  changed_ = true;
}

void MsrpParticipant::DeclareListener(std::uint64_t stream_id, std::uint16_t vlan_id, std::uint8_t sr_class) {
  std::lock_guard lock(mutex_);
  declared_listeners_[stream_id] = DeclaredListener{vlan_id, sr_class};
  listener_withdrawals_.erase(stream_id);
  changed_ = true;
}

void MsrpParticipant::WithdrawListener(std::uint64_t stream_id) {
  std::lock_guard lock(mutex_);
  if (declared_listeners_.erase(stream_id) == 0) return;
  listener_withdrawals_[stream_id] = kLeaveTransmissions;
  changed_ = true;
}

ReservationStatus MsrpParticipant::TalkerStatus(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  if (!declared_talkers_.contains(stream_id)) return {};
  const auto it = registered_listeners_.find(stream_id);
  if (it == registered_listeners_.end()) return {ReservationState::Pending};
  switch (it->second.declaration) {
    case ListenerDeclaration::Ready: return {ReservationState::Ready};
    case ListenerDeclaration::ReadyFailed: return {ReservationState::ReadyFailed};
    case ListenerDeclaration::AskingFailed: return {ReservationState::AskingFailed};
    default: return {ReservationState::Pending};
  }
}

ReservationStatus MsrpParticipant::ListenerStatus(std::uint64_t stream_id) const {
  std::lock_guard lock(mutex_);
  if (!declared_listeners_.contains(stream_id)) return {};
  const auto it = registered_talkers_.find(stream_id);
  if (it == registered_talkers_.end()) return {ReservationState::Pending};
  if (it->second.failed)
    return {ReservationState::TalkerFailed, it->second.info.failure_code, it->second.info.failure_bridge_id};
  return {ReservationState::Ready};
}

std::size_t MsrpParticipant::RegisteredTalkerCount() const {
  std::lock_guard lock(mutex_);
  return registered_talkers_.size();
}

bool MsrpParticipant::Transmit(Clock::time_point now) {
  std::vector<MsrpAttribute> msrp;
  std::vector<MvrpAttribute> mvrp;
  {
    std::lock_guard lock(mutex_);
    std::set<std::pair<std::uint8_t, std::uint16_t>> domains;
    std::set<std::uint16_t> vlans;
    for (auto& [id, talker] : declared_talkers_) {
      MsrpAttribute a;
      a.type = kTalkerAdvertise;
      a.talker = talker.info;
      a.event = talker.new_countdown > 0 ? MrpEvent::New : MrpEvent::JoinMt;
      if (talker.new_countdown > 0) --talker.new_countdown;
      msrp.push_back(a);
      domains.insert({talker.sr_class, talker.info.vlan_id});
      vlans.insert(talker.info.vlan_id);
    }
    for (auto it = talker_withdrawals_.begin(); it != talker_withdrawals_.end();) {
      MsrpAttribute a;
      a.type = kTalkerAdvertise;
      a.event = MrpEvent::Lv;
      a.talker.stream_id = it->first;
      msrp.push_back(a);
      it = --it->second <= 0 ? talker_withdrawals_.erase(it) : std::next(it);
    }
    for (const auto& [id, listener] : declared_listeners_) {
      domains.insert({listener.sr_class, listener.vlan_id});
      vlans.insert(listener.vlan_id);
      const auto talker = registered_talkers_.find(id);
      if (talker == registered_talkers_.end()) continue;
      MsrpAttribute a;
      a.type = kListener;
      a.event = MrpEvent::JoinMt;
      a.listener_stream_id = id;
      a.declaration = talker->second.failed ? ListenerDeclaration::AskingFailed : ListenerDeclaration::Ready;
      msrp.push_back(a);
    }
    for (auto it = listener_withdrawals_.begin(); it != listener_withdrawals_.end();) {
      MsrpAttribute a;
      a.type = kListener;
      a.event = MrpEvent::Lv;
      a.declaration = ListenerDeclaration::Ready;
      a.listener_stream_id = it->first;
      msrp.push_back(a);
      it = --it->second <= 0 ? listener_withdrawals_.erase(it) : std::next(it);
    }
    for (const auto& [sr_class, vid] : domains) {
      MsrpAttribute a;
      a.type = kDomain;
      a.event = MrpEvent::JoinMt;
      a.domain_class_id = SrClassId(sr_class);
      a.domain_priority = DefaultPriority(sr_class);
      a.domain_vid = vid;
      msrp.push_back(a);
    }
    for (const std::uint16_t vid : vlans) mvrp.push_back({vid, MrpEvent::JoinMt});
    next_transmission_ = now + kPeriod;
    changed_ = false;
  }
  bool sent = true;
  if (!msrp.empty() && msrp_socket_.IsOpen()) {
    for (const auto& run : SplitMsrp(msrp, kMaxPduBytes))
      sent &= SendFrame(msrp_socket_, kNearestBridgeMulticast, kMsrpEthertype, EncodeMsrp(run, false));
  }
  if (!mvrp.empty() && mvrp_socket_) {
    for (const auto& run : SplitMvrp(mvrp, kMaxPduBytes))
      sent &= SendFrame(*mvrp_socket_, kMvrpMulticast, kMvrpEthertype, EncodeMvrp(run, false));
  }
  return sent;
}

void MsrpParticipant::Refuse(std::uint64_t count) {
  const std::uint64_t total = refused_.fetch_add(count, std::memory_order_relaxed) + count;
  // Logged at the 1st, 2nd, 4th, 8th ... refusal (mutex_ is held).
  std::uint64_t mark = refused_logged_ == 0 ? 1 : refused_logged_ * 2;
  if (total < mark) return;
  while (mark * 2 <= total) mark *= 2;
  refused_logged_ = mark;
  LOG(WARNING) << "MSRP: " << interface_name_ << " already holds " << kMaxRegistrations
               << " peer registrations; declarations refused (" << total << " times)";
}

void MsrpParticipant::HandleMsrp(const std::uint8_t* frame, std::size_t length, Clock::time_point now) {
  std::size_t offset = 0;
  const auto header = ParseEthernetHeader(frame, length, &offset);
  if (!header || header->ethertype != kMsrpEthertype) return;
  const auto pdu = DecodeMsrp(frame + offset, length - offset);
  if (!pdu) return;

  std::lock_guard lock(mutex_);
  const auto lifetime_cap = now + kLeaveAllLifetime;
  if (pdu->talker_leave_all) {
    for (auto& [id, talker] : registered_talkers_) talker.expiry = std::min(talker.expiry, lifetime_cap);
    changed_ = true;
  }
  if (pdu->listener_leave_all) {
    for (auto& [id, listener] : registered_listeners_) listener.expiry = std::min(listener.expiry, lifetime_cap);
    changed_ = true;
  }
  if (pdu->domain_leave_all) changed_ = true;

  std::uint64_t refused = 0;
  for (const MsrpAttribute& a : pdu->attributes) {
    if (a.type == kTalkerAdvertise || a.type == kTalkerFailed) {
      const std::uint64_t id = a.talker.stream_id;
      if (declared_talkers_.contains(id)) continue;
      if (a.event == MrpEvent::Lv) {
        registered_talkers_.erase(id);
      } else if (IsDeclaringEvent(a.event)) {
        const auto it = registered_talkers_.find(id);
        if (it == registered_talkers_.end() && registered_talkers_.size() >= kMaxRegistrations &&
            !MakeRoomForListenedTalker(id)) {
          ++refused;
          continue;
        }
        const bool failed = a.type == kTalkerFailed;
        // The listener declared here answers a new talker, and one turned
        // failed or back, within 100 ms: its Ready or AskingFailed is what
        // changed (it had waited up to a second for the next period while
        // the status already showed the new state).
        if (declared_listeners_.contains(id) && (it == registered_talkers_.end() || it->second.failed != failed))
          changed_ = true;
        registered_talkers_[id] = RegisteredTalker{a.talker, failed, now + kRegistrationLifetime};
      }
    } else if (a.type == kListener) {
      const std::uint64_t id = a.listener_stream_id;
      if (!declared_talkers_.contains(id)) continue;
      if (a.event == MrpEvent::Lv) {
        registered_listeners_.erase(id);
      } else if (IsDeclaringEvent(a.event)) {
        if (!registered_listeners_.contains(id) && registered_listeners_.size() >= kMaxRegistrations) {
          ++refused;
          continue;
        }
        registered_listeners_[id] = RegisteredListener{a.declaration, now + kRegistrationLifetime};
      }
    }
  }
  if (refused) Refuse(refused);
}

bool MsrpParticipant::MakeRoomForListenedTalker(std::uint64_t stream_id) {
  // The talker of a stream we listen to is what the registrations are for:
  // refused because others filled them (a bridge that passes on more talkers
  // than the bound, or a host flooding ids), the listener stayed pending for
  // as long as they were refreshed. It takes the place of the registration
  // nearest its end among those nobody here listens to.
  if (!declared_listeners_.contains(stream_id)) return false;
  auto victim = registered_talkers_.end();
  for (auto it = registered_talkers_.begin(); it != registered_talkers_.end(); ++it) {
    if (declared_listeners_.contains(it->first)) continue;
    if (victim == registered_talkers_.end() || it->second.expiry < victim->second.expiry) victim = it;
  }
  if (victim == registered_talkers_.end()) return false;
  registered_talkers_.erase(victim);
  return true;
}

void MsrpParticipant::ForgetPeers() {
  std::lock_guard lock(mutex_);
  registered_talkers_.clear();
  registered_listeners_.clear();
}

void MsrpParticipant::Expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(registered_talkers_, [&](const auto& entry) { return entry.second.expiry <= now; });
  std::erase_if(registered_listeners_, [&](const auto& entry) { return entry.second.expiry <= now; });
}

bool MsrpParticipant::Recover() {
  // The sockets open themselves anew on an interface made again, the
  // nearest-bridge group joined again. Only this thread sends and receives
  // on them.
  const RawEthernetSocket::Recovery recovery = msrp_socket_.Recover();
  if (recovery.failed) {
    if (!reopen_failed_)
      LOG(ERROR) << "MSRP: opening the participant of " << interface_name_
                 << " again failed: " << msrp_socket_.last_error();
    reopen_failed_ = true;
    return false;
  }
  if (!recovery.reopened) return recovery.ready;
  reopen_failed_ = false;
  std::string mvrp_error;
  if (mvrp_socket_) {
    if (mvrp_socket_->Recover().failed) mvrp_error = mvrp_socket_->last_error();
  } else {
    mvrp_socket_ = std::make_unique<RawEthernetSocket>();
    (void)mvrp_socket_->Open(interface_name_, kMvrpEthertype, mvrp_error);
  }
  if (!mvrp_error.empty()) {
    LOG(WARNING) << "MSRP: MVRP unavailable on " << interface_name_ << ": " << mvrp_error;
    mvrp_socket_.reset();
  }
  LOG(WARNING) << "MSRP: " << interface_name_ << " was removed and made again; declaring on it again";
  {
    // What the peers heard went with the old interface: everything is
    // declared anew, at once.
    std::lock_guard lock(mutex_);
    for (auto& [id, talker] : declared_talkers_) talker.new_countdown = 1;
    changed_ = true;
  }
  return recovery.ready;
}

void MsrpParticipant::Run() {
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  // A receive or a send failed (the interface went down or away): the
  // interface is looked at each pass until it can carry frames again.
  bool lost = false;
  while (!stop_) {
    if (lost) lost = !Recover();
    // A link that cannot carry frames (down, no carrier, gone) holds no
    // peer's declaration: the bridge behind it has dropped ours and what it
    // declared went with it. Kept until they lapsed, they showed a stream
    // reserved for up to 30 s after its link had gone.
    if (lost || !msrp_socket_.CheckLink().problem.empty()) ForgetPeers();
    const int n = msrp_socket_.Receive(buffer.data(), buffer.size(), nullptr, kReceiveWaitMs);
    if (n > 0) HandleMsrp(buffer.data(), static_cast<std::size_t>(n), clock_());
    if (n < 0) {
      lost = true;
      std::this_thread::sleep_for(kReceiveErrorBackoff);
    }
    const auto now = clock_();
    bool due = false;
    {
      std::lock_guard lock(mutex_);
      due = now >= next_transmission_ || (changed_ && now + (kPeriod - kMinimumGap) >= next_transmission_);
    }
    // A frame that could not go (the interface went down or away; the
    // error may come to a send before any receive sees it) has the
    // interface looked at as a failed receive does.
    if (due && !Transmit(now)) lost = true;
    Expire(now);
  }
}

bool MsrpParticipant::SendFrame(RawEthernetSocket& socket, const Mac& destination, std::uint16_t ethertype,
                                const std::vector<std::uint8_t>& payload) {
  std::uint8_t frame[kMaxFrameBytes];
  EthernetHeader header;
  header.destination = destination;
  header.source = socket.mac();
  header.ethertype = ethertype;
  const std::size_t offset = WriteEthernetHeader(header, frame);
  if (offset + payload.size() > kMaxFrameBytes) return false;
  std::memcpy(frame + offset, payload.data(), payload.size());
  std::size_t length = offset + payload.size();
  if (length < kMinimumFrameBytes) {
    std::memset(frame + length, 0, kMinimumFrameBytes - length);
    length = kMinimumFrameBytes;
  }
  return socket.Send(frame, length);
}

}  // namespace orvex::avb
