/*
 * Sends each packet through one sender per destination and replaces senders that stop working. The
 * constructor makes a leg per destination; SendAudio walks the legs and takes one out of use when
 * its send fails. Once the retry time has passed, SendAudio only flags the leg, and a separate
 * thread builds the new sender with legs_mutex_ released, so a slow connect does not hold up the
 * other destinations. That mutex guards the leg state shared by sending, rebuilding and the
 * queries. Counts of replaced senders stay on the leg, so totals carry on across a rebuild.
 */
#include "OutputTransport/MultiDestinationTransport.h"

#include <system_error>
#include <utility>

#include "logging/Log.h"
#include "OutputTransport/CreateOutputTransport.h"
#include "OutputTransport/SecureOutputTransport.h"

namespace {
constexpr const char* kMultiDestinationLog = "MultiDestinationTransport: ";
}

// The empty factory and clock passed on here are replaced by the defaults in the other
// constructor.
MultiDestinationTransport::MultiDestinationTransport(const std::vector<RemoteAddressConfig>& destinations,
                                                     orvex::ArcRwLock<orvex::SystemConfig> settings,
                                                     OutputMediaFormat format, orvex::TrafficClass traffic)
    : MultiDestinationTransport(destinations, std::move(settings), format, traffic, {}, {}) {}

MultiDestinationTransport::MultiDestinationTransport(const std::vector<RemoteAddressConfig>& destinations,
                                                     orvex::ArcRwLock<orvex::SystemConfig> settings,
                                                     OutputMediaFormat format, orvex::TrafficClass traffic,
                                                     SenderFactory factory, std::function<Clock::time_point()> now)
    : settings_(std::move(settings)),
      format_(format),
      traffic_(traffic),
      factory_(std::move(factory)),
      now_(now ? std::move(now) : std::function<Clock::time_point()>([] { return Clock::now(); })) {
  if (!factory_) {
    // Captures this and reads the members at each call, since it runs again for every rebuild, on
    // the rebuild thread.
    factory_ = [this](const RemoteAddressConfig& destination) {
      return CreateOutputTransport(destination, settings_, format_, traffic_);
    };
  }
  const auto now_time = now_();
  std::size_t refused = 0;
  std::string refusal;
  for (const auto& destination : destinations) {
    // Held by pointer and added only here, so a Leg reference stays valid while Rebuild has the
    // mutex released.
    auto leg = std::make_unique<Leg>();
    leg->destination = destination;
    leg->security = LegSecurity::Create(destination, LegSecurity::Direction::Outbound,
                                        "to " + destination.ip_address + ":" + std::to_string(destination.port),
                                        &leg->security_error, format_.session_id, format_.session_owner);
    // A leg that asks for encryption but could not set it up gets no sender at all, so nothing
    // goes out unencrypted. It stays in the list, so the queries can still show why.
    if (destination.security.method != 0 && !leg->security) {
      LOG(ERROR) << kMultiDestinationLog << Where(destination) << " not sent: " << leg->security_error;
    } else {
      leg->transport = MakeSender(*leg);
      if (!leg->transport) {
        leg->failed = true;
        leg->retry_at = now_time + kRetryInterval;
      } else if (std::string why = leg->transport->StartRefusal(); !why.empty()) {
        leg->failed = true;
        leg->refused = true;
        leg->retry_at = now_time + kRetryInterval;
        // Refusals are counted and logged once after the loop, with the last reason, instead of
        // once per destination.
        ++refused;
        refusal = std::move(why);
      } else {
        leg->starting = !leg->transport->IsReady();
      }
    }
    legs_.push_back(std::move(leg));
  }
  if (refused > 0)
    LOG(ERROR) << kMultiDestinationLog << refused << " of " << legs_.size()
               << " destination(s) not started, trying again every " << kRetryInterval.count() << "s - " << refusal;
  std::lock_guard<std::mutex> lock(legs_mutex_);
  NoteSenders();
}

// The caller holds legs_mutex_. The answer is kept in an atomic so that SendsSourceClockIdentity
// needs no lock; call this again whenever a leg's transport is replaced.
void MultiDestinationTransport::NoteSenders() {
  bool any = false;
  for (const auto& leg : legs_) any = any || (leg->transport && leg->transport->SendsSourceClockIdentity());
  sends_identity_.store(any, std::memory_order_release);
}

MultiDestinationTransport::~MultiDestinationTransport() {
  {
    std::lock_guard<std::mutex> lock(legs_mutex_);
    // Set under the mutex, or the rebuild thread could test it, miss the notify and sleep on. The
    // join then waits for a rebuild already under way, however long its connect takes.
    stopping_ = true;
  }
  rebuild_cv_.notify_all();
  if (rebuilder_.joinable()) rebuilder_.join();
}

std::string MultiDestinationTransport::Where(const RemoteAddressConfig& destination) {
  return destination.ip_address + ":" + std::to_string(destination.port);
}

// Reads only the leg's destination and security, which do not change after construction, so
// Rebuild may call it without the mutex. The same security object goes to each new sender, so its
// state and counts outlive the replaced one.
std::shared_ptr<IOutputTransport> MultiDestinationTransport::MakeSender(const Leg& leg) const {
  return SecureLeg(factory_(leg.destination), leg.security);
}

void MultiDestinationTransport::MarkFailed(Leg& leg, Clock::time_point now) {
  // A leg already failed keeps its retry time, so repeated failures cannot push the retry further
  // away.
  if (leg.failed) return;
  leg.failed = true;
  leg.retry_at = now + kRetryInterval;
}

// Called under the mutex from SendAudio alone, so a failed leg is rebuilt only while packets keep
// coming. It does no building itself. The two flags keep a leg from being asked for again while a
// request is waiting or being worked on.
void MultiDestinationTransport::RebuildIfDue(Leg& leg, Clock::time_point now) {
  if (!leg.failed || leg.retry_at > now || leg.rebuild_requested || leg.rebuilding) return;
  if (leg.destination.security.method != 0 && !leg.security) {
    leg.retry_at = now + kRetryInterval;  // never rebuilt: its settings cannot change here
    return;
  }
  if (!rebuilder_.joinable()) {
    try {
      // Started at the first rebuild needed. The new thread first waits for the mutex, which the
      // sending thread still holds here.
      rebuilder_ = std::thread([this] { RebuildLoop(); });
    } catch (const std::system_error& error) {
      // The host's limit on threads: the leg waits for its next retry time.
      if (!std::exchange(rebuilder_refused_, true))
        LOG(WARNING) << kMultiDestinationLog << "no thread to rebuild failed destinations (" << error.what()
                     << "); trying again every " << kRetryInterval.count() << "s";
      leg.retry_at = now + kRetryInterval;
      return;
    }
  }
  leg.rebuild_requested = true;
  rebuild_cv_.notify_all();
}

void MultiDestinationTransport::RebuildLoop() {
  std::unique_lock<std::mutex> lock(legs_mutex_);
  // Takes the first flagged leg in list order. Rebuild clears the flag, so the next round finds
  // the next one, and one thread serves all legs in turn.
  const auto asked = [&]() -> Leg* {
    for (auto& leg : legs_)
      if (leg->rebuild_requested) return leg.get();
    return nullptr;
  };
  while (true) {
    rebuild_cv_.wait(lock, [&] { return stopping_ || asked() != nullptr; });
    if (stopping_) return;
    Rebuild(*asked(), lock);
  }
}

// Entered and left with the mutex held, but releases it twice in between, so other leg state may
// have changed by the time it returns.
void MultiDestinationTransport::Rebuild(Leg& leg, std::unique_lock<std::mutex>& lock) {
  // Both flags change under one lock, so WaitForRebuilds sees no moment at which this leg looks
  // idle.
  leg.rebuild_requested = false;
  leg.rebuilding = true;
  lock.unlock();
  auto fresh = MakeSender(leg);  // may block (connect, handshake): no lock held
  // No lock is needed to question the new sender: no other thread can reach it until it is stored
  // in the leg.
  const std::string refusal = fresh ? fresh->StartRefusal() : std::string();
  const bool ready = fresh && refusal.empty() && fresh->IsReady();
  lock.lock();
  // Moved out rather than overwritten, because overwriting could destroy the old sender here,
  // under the mutex.
  std::shared_ptr<IOutputTransport> old = std::move(leg.transport);
  // An encrypted leg's packets refused for want of a key are counted by its
  // leg security, which the new sender shows as the old one did: only the
  // old sender's own drops are kept here.
  if (old) {
    // For example, 12 drops of which 5 were for want of a key add 7 here; the new sender still
    // shows the 5, so the total stays 12.
    leg.dropped_by_replaced +=
        old->GetDroppedPackets() - (leg.security ? leg.security->packets_unkeyed.load(std::memory_order_relaxed) : 0);
    const orvex::ConnectionLiveStatus counted = old->GetLiveStatus(leg.destination);
    leg.sent_by_replaced += counted.packets_sent;
    leg.bytes_by_replaced += counted.bytes_sent;
    leg.status_dropped_by_replaced += counted.packets_dropped;
    leg.send_errors_by_replaced += counted.send_errors;
    leg.last_sent_by_replaced_unix_ms = std::max(leg.last_sent_by_replaced_unix_ms, counted.last_packet_sent_unix_ms);
  }
  leg.transport = std::move(fresh);
  NoteSenders();
  leg.starting = leg.transport && !ready && refusal.empty();
  if (!refusal.empty()) {
    if (!std::exchange(leg.refused, true))
      LOG(ERROR) << kMultiDestinationLog << Where(leg.destination) << " not started, trying again every "
                 << kRetryInterval.count() << "s - " << refusal;
    // The clock is read again because the build may have taken long: with a 5 s interval, a build
    // begun at 10 s that takes 3 s is tried again at 18 s, not 15 s.
    leg.retry_at = now_() + kRetryInterval;
  } else if (ready) {
    leg.failed = false;
    // Ready is not yet proof: the leg counts as recovered, and is logged so, when SendAudio first
    // succeeds on it.
    leg.proving = true;
  } else if (leg.transport && leg.transport->ReconnectsAutomatically()) {
    // A sender that connects, or waits for its peer, by itself is left to
    // it: built again every 5 s, a listening one would keep closing the
    // port its callers are to reach.
    leg.failed = false;
    leg.proving = true;
  } else {
    leg.retry_at = now_() + kRetryInterval;
  }
  if (refusal.empty() && leg.transport) leg.refused = false;
  leg.rebuilding = false;
  // Wakes WaitForRebuilds, which may return before the old sender below has finished closing.
  rebuild_cv_.notify_all();
  lock.unlock();
  old.reset();  // closes the old sender's sockets outside the mutex
  lock.lock();
}

bool MultiDestinationTransport::WaitForRebuilds(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(legs_mutex_);
  return rebuild_cv_.wait_for(lock, timeout, [&] {
    for (const auto& leg : legs_)
      if (leg->rebuild_requested || leg->rebuilding) return false;
    return true;
  });
}

// True when at least one destination took the packet. The mutex is held through all the sends, so
// anything slow done under it elsewhere delays the audio.
bool MultiDestinationTransport::SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                                          std::uint16_t sequence) {
  const auto now = now_();
  std::lock_guard<std::mutex> lock(legs_mutex_);
  bool sent = false;
  for (auto& leg_pointer : legs_) {
    Leg& leg = *leg_pointer;
    // A sender that was still starting when built may become ready before its retry time; it is
    // then put back in use as it is, without a rebuild.
    if (leg.failed && leg.starting && !leg.rebuilding && leg.transport && leg.transport->IsReady()) {
      leg.failed = false;
      leg.proving = true;
    }
    RebuildIfDue(leg, now);
    if (!leg.transport || leg.failed) continue;
    // Compared after a failed send to tell a full buffer from a broken sender: 3 before and 4
    // after leaves the leg in use, 3 and 3 lets the checks below go on.
    const std::uint64_t dropped = leg.transport->GetDroppedPackets();
    if (leg.transport->SendAudio(data, size, rtp_timestamp, sequence)) {
      sent = true;
      leg.starting = false;
      if (leg.proving) {
        leg.proving = false;
        LOG(INFO) << kMultiDestinationLog << Where(leg.destination) << " recovered - " << leg.transport->GetDescription();
      }
      continue;
    }
    // Not ready and no error reported means still starting, which is no failure yet.
    if (leg.starting && !leg.transport->IsReady() && leg.transport->GetLastError().empty()) continue;
    if (leg.transport->GetDroppedPackets() != dropped) continue;  // a full socket buffer: stays in use
    // Such a sender makes its own connection again; a rebuild would only cut across that.
    if (leg.transport->ReconnectsAutomatically()) continue;
    // A rebuilt sender that fails before its first success gives no new warning, so an outage is
    // logged once and not at every retry.
    if (!leg.failed && !std::exchange(leg.proving, false)) {
      const std::string error = leg.transport->GetLastError();
      LOG(WARNING) << kMultiDestinationLog << Where(leg.destination) << " send failed, retrying every " << kRetryInterval.count()
                   << "s" << (error.empty() ? std::string() : " - " + error);
    }
    MarkFailed(leg, now);
  }
  return sent;
}

bool MultiDestinationTransport::SendPtpMaster(const orvex::SourceClockIdentity& identity) {
  std::lock_guard<std::mutex> lock(legs_mutex_);
  bool any = false;
  // The send stands before "|| any" so that one success does not skip the remaining legs.
  for (auto& leg : legs_)
    if (leg->transport && !leg->failed && leg->transport->SendsSourceClockIdentity())
      any = leg->transport->SendPtpMaster(identity) || any;
  return any;
}

bool MultiDestinationTransport::SendsSourceClockIdentity() const {
  return sends_identity_.load(std::memory_order_acquire);
}

bool MultiDestinationTransport::IsReady() const {
  std::lock_guard<std::mutex> lock(legs_mutex_);
  // One usable leg is enough. A failed leg does not count even if its sender calls itself ready,
  // since SendAudio passes it over.
  for (const auto& leg : legs_)
    if (!leg->failed && leg->transport && leg->transport->IsReady()) return true;
  return false;
}

std::uint32_t MultiDestinationTransport::GetDesiredJitterMs() const {
  std::lock_guard<std::mutex> lock(legs_mutex_);
  std::uint32_t largest = 0;
  for (const auto& leg : legs_)
    if (leg->transport) largest = std::max(largest, leg->transport->GetDesiredJitterMs());
  return largest;
}

std::string MultiDestinationTransport::GetLastError() const {
  std::lock_guard<std::mutex> lock(legs_mutex_);
  std::string text;
  for (const auto& leg : legs_) {
    std::string error;
    if (leg->transport) {
      // A start refusal goes before the sender's last error, as it explains why nothing runs.
      error = leg->transport->StartRefusal();
      if (error.empty()) error = leg->transport->GetLastError();
    }
    else
      error = leg->security_error.empty() ? "transport could not be created" : leg->security_error;
    if (error.empty()) continue;
    if (!text.empty()) text += "; ";
    text += Where(leg->destination) + ": " + error;
  }
  return text;
}

std::string MultiDestinationTransport::GetDescription() const {
  std::lock_guard<std::mutex> lock(legs_mutex_);
  std::string text;
  for (const auto& leg : legs_) {
    if (!text.empty()) text += ", ";
    text += leg->transport ? leg->transport->GetDescription() : Where(leg->destination) + " (not created)";
  }
  return text;
}

std::optional<std::uint8_t> MultiDestinationTransport::MulticastTtl() const {
  std::lock_guard<std::mutex> lock(legs_mutex_);
  // Only the first destination answers, even when a later one is multicast.
  if (legs_.empty() || !legs_.front()->transport) return std::nullopt;
  return legs_.front()->transport->MulticastTtl();
}

std::optional<std::uint16_t> MultiDestinationTransport::SourcePort() const {
  // Asked of the leg outside the lock: the sending thread takes it, and the
  // leg asks the system.
  std::shared_ptr<IOutputTransport> first;
  {
    std::lock_guard<std::mutex> lock(legs_mutex_);
    if (legs_.empty()) return std::nullopt;
    // The copied pointer keeps this sender alive if Rebuild replaces it in the meantime.
    first = legs_.front()->transport;
  }
  return first ? first->SourcePort() : std::nullopt;
}

std::uint64_t MultiDestinationTransport::GetDroppedPackets() const {
  std::lock_guard<std::mutex> lock(legs_mutex_);
  std::uint64_t total = 0;
  for (const auto& leg : legs_) {
    // Added even when the leg has no sender now, so the total does not fall after a rebuild that
    // made none.
    total += leg->dropped_by_replaced;
    if (leg->transport) total += leg->transport->GetDroppedPackets();
  }
  return total;
}

orvex::ConnectionLiveStatus MultiDestinationTransport::GetLiveStatus(const RemoteAddressConfig& destination) const {
  std::lock_guard<std::mutex> lock(legs_mutex_);
  for (const auto& leg : legs_) {
    // If two legs share an endpoint, the first one answers for both.
    if (!leg->destination.SameEndpoint(destination)) continue;
    if (!leg->transport) break;
    if (std::string refusal = leg->transport->StartRefusal(); !refusal.empty()) {
      orvex::ConnectionLiveStatus status;
      status.status = orvex::kStatusError;
      status.last_error = std::move(refusal);
      // A refused sender has sent nothing, so the counts of those before it are the whole total.
      status.packets_sent = leg->sent_by_replaced;
      status.bytes_sent = leg->bytes_by_replaced;
      status.packets_dropped = leg->status_dropped_by_replaced;
      status.send_errors = leg->send_errors_by_replaced;
      status.last_packet_sent_unix_ms = leg->last_sent_by_replaced_unix_ms;
      return status;
    }
    orvex::ConnectionLiveStatus status = leg->transport->GetLiveStatus(destination);
    // With 1000 packets from replaced senders and 20 from this one, 1020 is shown.
    status.packets_sent += leg->sent_by_replaced;
    status.bytes_sent += leg->bytes_by_replaced;
    status.packets_dropped += leg->status_dropped_by_replaced;
    status.send_errors += leg->send_errors_by_replaced;
    status.last_packet_sent_unix_ms = std::max(status.last_packet_sent_unix_ms, leg->last_sent_by_replaced_unix_ms);
    // A sender still starting (its destination's name not answered yet) is
    // shown as it says while the leg waits for its rebuild.
    const bool starting = status.status == orvex::kStatusConnecting && status.errors.empty();
    if (leg->failed && !starting) {
      // Out of use until its rebuild: whatever its sender last said (a UDP
      // socket that once sent still calls itself ready), nothing goes there.
      status.status = orvex::kStatusError;
      status.connected = false;
      // Falls back from the status text to the sender's last error and then to a general text, so
      // a failed leg is not shown without a reason.
      if (status.last_error.empty()) status.last_error = leg->transport->GetLastError();
      if (status.last_error.empty())
        status.last_error = "send failed, retrying every " + std::to_string(kRetryInterval.count()) + "s";
    }
    return status;
  }
  // Reached when no leg has this endpoint, and when the matching leg has no sender.
  orvex::ConnectionLiveStatus status;
  status.status = orvex::kStatusNotRunning;
  status.last_error = "transport could not be created";
  return status;
}
