/*
 * Holds the live audio timing values and tells subscribers when the playout delay or forwarding
 * lead changes. Writers take mutex_, store the atomics and call the listeners while still holding
 * it. Each of the two values has its own registry; subscriptions point to it weakly, so they may
 * outlive the AudioTuning. A listener may subscribe or unsubscribe, but must not publish or raise:
 * mutex_ is not recursive.
 */
#include "config/AudioTuning.h"

#include <utility>

namespace orvex {

// Id 0 means no registration, so the emptied source's destructor removes nothing.
AudioTuning::Subscription::Subscription(Subscription&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {
  other.registry_.reset();
}

AudioTuning::Subscription& AudioTuning::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Drops the registration held so far; overwriting its id would leave that listener registered
    // with no owner.
    reset();
    registry_ = std::move(other.registry_);
    other.registry_.reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void AudioTuning::Subscription::reset() {
  if (id_ == 0) return;
  // An expired registry means its listeners are already gone. Otherwise the shared pointer keeps
  // the mutex alive until the lock is released.
  if (auto registry = registry_.lock()) {
    std::lock_guard lock(registry->mutex);
    registry->listeners.erase(id_);
  }
  registry_.reset();
  id_ = 0;
}

AudioTuning::AudioTuning(const SystemConfigAudioTuning& v)
    : playoutDelay(v.playout_delay_ms),
      playoutDelayAuto(v.playout_delay_auto),
      forwardingLead(v.forwarding_lead_ms),
      resyncThreshold(v.resync_threshold_ms),
      earlyWindow(v.early_window_ms),
      audioDriftPackets(v.audio_drift_packets),
      playoutDelayListeners_(std::make_shared<Subscription::Registry>()),
      forwardingLeadListeners_(std::make_shared<Subscription::Registry>()) {}

void AudioTuning::publish(const SystemConfigAudioTuning& v) {
  std::lock_guard lock(mutex_);
  store(v);
}

void AudioTuning::publishFrom(const std::function<SystemConfigAudioTuning()>& read) {
  std::lock_guard lock(mutex_);
  store(read());
}

// The caller holds mutex_. The values without listeners go first, so a listener called below
// already reads the new ones. Publishing 60 over 40 notifies; 60 over 60 does not.
void AudioTuning::store(const SystemConfigAudioTuning& v) {
  playoutDelayAuto.store(v.playout_delay_auto, std::memory_order_relaxed);
  resyncThreshold.store(v.resync_threshold_ms, std::memory_order_relaxed);
  earlyWindow.store(v.early_window_ms, std::memory_order_relaxed);
  audioDriftPackets.store(v.audio_drift_packets, std::memory_order_relaxed);
  if (playoutDelay.exchange(v.playout_delay_ms, std::memory_order_relaxed) != v.playout_delay_ms)
    notify(*playoutDelayListeners_, v.playout_delay_ms);
  if (forwardingLead.exchange(v.forwarding_lead_ms, std::memory_order_relaxed) !=
      v.forwarding_lead_ms)
    notify(*forwardingLeadListeners_, v.forwarding_lead_ms);
}

// With a delay of 40, raising to 60 returns true, then raising to 50 or 60 returns false and calls
// nobody.
bool AudioTuning::raisePlayoutDelay(std::chrono::milliseconds ms) {
  std::lock_guard lock(mutex_);
  if (playoutDelay.load(std::memory_order_relaxed) >= ms) return false;
  playoutDelay.store(ms, std::memory_order_relaxed);
  // Recorded before the lock goes, so publishFrom reads the raised record.
  if (onPlayoutDelayRaised_) onPlayoutDelayRaised_(ms);
  notify(*playoutDelayListeners_, ms);
  return true;
}

void AudioTuning::setOnPlayoutDelayRaised(Listener fn) {
  std::lock_guard lock(mutex_);
  onPlayoutDelayRaised_ = std::move(fn);
}

AudioTuning::Subscription AudioTuning::subscribe(
    const std::shared_ptr<Subscription::Registry>& registry, Listener fn) {
  std::lock_guard lock(registry->mutex);
  // Ids start at 1 and are not reused, so an old id cannot remove a newer listener.
  const std::uint64_t id = registry->nextId++;
  registry->listeners.emplace(id, std::move(fn));
  return Subscription(registry, id);
}

AudioTuning::Subscription AudioTuning::onPlayoutDelayChanged(Listener fn) {
  return subscribe(playoutDelayListeners_, std::move(fn));
}

AudioTuning::Subscription AudioTuning::onForwardingLeadChanged(Listener fn) {
  return subscribe(forwardingLeadListeners_, std::move(fn));
}

void AudioTuning::notify(Subscription::Registry& registry, std::chrono::milliseconds value) {
  // Under the lock while each listener runs: a subscription reset meanwhile
  // (its stream going away) waits until the call is over, and is not called
  // after it returned. The listener is copied first, as it may reset itself.
  std::lock_guard lock(registry.mutex);
  // Listeners added during this round get this id or higher and wait for the next change.
  const std::uint64_t end = registry.nextId;
  for (auto it = registry.listeners.begin(); it != registry.listeners.end() && it->first < end;) {
    const std::uint64_t id = it->first;
    const Listener fn = it->second;
    fn(value);
    // Searches again by id because the call may have erased entries, its own included. If listener
    // 1 removes 2, the round goes on with 3.
    it = registry.listeners.upper_bound(id);
  }
}

}  // namespace orvex
