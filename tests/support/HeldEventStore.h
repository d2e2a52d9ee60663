#pragma once

// The event store held by a subscriber that blocks: a thread raises
// "held/by/subscriber", the store runs the subscriber with its mutex held,
// and the subscriber stays inside until Release() (or the destructor). For
// showing that a real-time thread's conditions never wait for the store.
// Only the first delivery blocks; later ones pass.

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "events/SystemEventManager.h"

namespace orvex::testing {

class HeldEventStore {
 public:
  static constexpr std::int64_t kSubscriberId = 0x4e1d;

  HeldEventStore() : released_(release_.get_future().share()) {
    auto& store = SystemEventManager::Instance();
    store.Subscribe(kSubscriberId, {}, [this](const SystemEventManager::Event&) {
      std::call_once(first_, [this] {
        entered_.set_value();
        released_.wait();
      });
    });
    holder_ = std::thread([&store] {
      store.Raise("held/by/subscriber", SystemEventManager::Severity::kInfo, SystemEventManager::Category::kHost,
                  "held", "by a test subscriber");
    });
    held_ = entered_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  ~HeldEventStore() {
    Release();
    SystemEventManager::Instance().Unsubscribe(kSubscriberId);
  }
  HeldEventStore(const HeldEventStore&) = delete;
  HeldEventStore& operator=(const HeldEventStore&) = delete;

  // Whether the subscriber is inside, holding the store.
  bool held() const { return held_; }

  void Release() {
    if (!released_flag_) {
      released_flag_ = true;
      release_.set_value();
    }
    if (holder_.joinable()) holder_.join();
  }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::once_flag first_;
  bool held_ = false;
  bool released_flag_ = false;
  std::thread holder_;
};

}  // namespace orvex::testing
