#include "stream_security/LegSecurityRegistry.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "stream_security/LegSecurity.h"

LegSecurityRegistry& LegSecurityRegistry::Instance() {
  static LegSecurityRegistry* registry = new LegSecurityRegistry();  // never destroyed: legs may outlive main
  return *registry;
}

std::uint64_t LegSecurityRegistry::NextLegId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void LegSecurityRegistry::Add(const std::shared_ptr<LegSecurity>& leg) {
  std::lock_guard<std::mutex> lock(list_mutex_);
  legs_.erase(std::remove_if(legs_.begin(), legs_.end(), [](const auto& weak) { return weak.expired(); }),
              legs_.end());
  legs_.push_back(leg);
}

std::vector<std::shared_ptr<LegSecurity>> LegSecurityRegistry::Alive() {
  std::vector<std::shared_ptr<LegSecurity>> alive;
  std::lock_guard<std::mutex> lock(list_mutex_);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < legs_.size(); ++i) {
    if (auto leg = legs_[i].lock()) {
      alive.push_back(std::move(leg));
      if (kept != i) legs_[kept] = std::move(legs_[i]);
      ++kept;
    }
  }
  legs_.resize(kept);
  return alive;
}

void LegSecurityRegistry::SetKeyWantedHandler(KeyWantedHandler handler) {
  auto shared = handler ? std::make_shared<const KeyWantedHandler>(std::move(handler)) : nullptr;
  std::lock_guard<std::mutex> lock(handler_mutex_);
  handler_ = std::move(shared);
}

bool LegSecurityRegistry::HasKeyWantedHandler() {
  std::lock_guard<std::mutex> lock(handler_mutex_);
  return bool(handler_);
}

void LegSecurityRegistry::KeyWanted(LegSecurity& leg) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = leg.last_key_request.load(std::memory_order_acquire);
  if (last != 0 && now - last < 1000) return;
  if (!leg.last_key_request.compare_exchange_strong(last, now, std::memory_order_acq_rel)) return;
  std::shared_ptr<const KeyWantedHandler> handler;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    handler = handler_;
  }
  if (handler) (*handler)(leg.leg_id());
}
