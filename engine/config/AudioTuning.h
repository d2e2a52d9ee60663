#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "config/SystemConfigData.h"

namespace orvex {

// The current playout delay and forwarding lead, pushed to the audio streams
// that subscribe. The audio threads read the values without locking.
class AudioTuning {
 public:
  using Listener = std::function<void(std::chrono::milliseconds)>;

  // A listener registration; resetting or destroying it removes the listener.
  class Subscription {
   public:
    struct Registry {
      // Held while a listener is called, so a reset waits for a call of its
      // listener in progress; recursive, so a listener may subscribe and
      // unsubscribe from inside its call.
      std::recursive_mutex mutex;
      std::uint64_t nextId = 1;
      std::map<std::uint64_t, Listener> listeners;
    };

    Subscription() = default;
    Subscription(std::weak_ptr<Registry> registry, std::uint64_t id)
        : registry_(std::move(registry)), id_(id) {}
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset();
    std::uint64_t id() const { return id_; }

   private:
    std::weak_ptr<Registry> registry_;
    std::uint64_t id_ = 0;
  };

  explicit AudioTuning(const SystemConfigAudioTuning& values);

  // Stores every value; listeners hear of a playout delay or forwarding lead
  // that changed. May lower the playout delay.
  void publish(const SystemConfigAudioTuning& values);
  // Publishes what read returns, read under the lock a raise holds while it
  // records itself, so a raise is never published over with an older record.
  void publishFrom(const std::function<SystemConfigAudioTuning()>& read);
  // Raises the playout delay to ms and records it through the raised listener,
  // both under one lock; false when it is already at least ms.
  bool raisePlayoutDelay(std::chrono::milliseconds ms);
  void setOnPlayoutDelayRaised(Listener fn);

  Subscription onPlayoutDelayChanged(Listener fn);
  Subscription onForwardingLeadChanged(Listener fn);

  // Calls every listener present when it starts (ascending id) with the value,
  // under the registry's lock; one unsubscribed meanwhile is not called.
  static void notify(Subscription::Registry& registry, std::chrono::milliseconds value);

  std::atomic<std::chrono::milliseconds> playoutDelay;
  std::atomic<bool> playoutDelayAuto;
  std::atomic<std::chrono::milliseconds> forwardingLead;
  std::atomic<std::chrono::milliseconds> resyncThreshold;
  std::atomic<std::chrono::milliseconds> earlyWindow;
  std::atomic<std::uint32_t> audioDriftPackets;

 private:
  void store(const SystemConfigAudioTuning& values);
  static Subscription subscribe(const std::shared_ptr<Subscription::Registry>& registry,
                                Listener fn);

  std::mutex mutex_;
  Listener onPlayoutDelayRaised_;
  std::shared_ptr<Subscription::Registry> playoutDelayListeners_;
  std::shared_ptr<Subscription::Registry> forwardingLeadListeners_;
};

}  // namespace orvex
