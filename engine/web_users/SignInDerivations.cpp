#include "web_users/SignInDerivations.h"

#include <algorithm>

#include "common/UsableProcessors.h"
#include "web_users/SignInThrottle.h"

SignInDerivations::SignInDerivations(std::size_t slots, std::size_t per_address)
    : slots_(std::max<std::size_t>(slots, 1)),
      per_address_(std::clamp<std::size_t>(per_address, 1, std::max<std::size_t>(slots, 1))),
      free_(slots_) {}

SignInDerivations& SignInDerivations::Shared() {
  // Half the processors the engine may run on (not the host's: a pinned
  // engine or a container has fewer), so that sign-ins never take every
  // one; one address may use half of those.
  static const unsigned processors = orvex::UsableProcessors::Count();
  static SignInDerivations shared(std::clamp(processors / 2, 2u, 64u), std::max(processors / 4, 1u));
  return shared;
}

void SignInDerivations::ForgetIfIdleLocked(const std::string& address) {
  auto found = addresses_.find(address);
  if (found != addresses_.end() && found->second.held == 0 && found->second.waiting.empty()) addresses_.erase(found);
}

void SignInDerivations::DispatchLocked() {
  bool any = false;
  while (free_ > 0) {
    // The waiting address holding the fewest slots, the first in turn among equals.
    auto chosen = turns_.end();
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
      const Address& address = addresses_[*turn];
      if (address.waiting.empty() || address.held >= per_address_) continue;
      if (chosen == turns_.end() || address.held < addresses_[*chosen].held) chosen = turn;
    }
    if (chosen == turns_.end()) break;
    Address& address = addresses_[*chosen];
    tickets_[address.waiting.front()] = true;
    address.waiting.pop_front();
    ++address.held;
    --free_;
    any = true;
    // Served: to the back of the turns while more wait, out of them otherwise.
    std::string name = std::move(*chosen);
    turns_.erase(chosen);
    if (!address.waiting.empty()) turns_.push_back(std::move(name));
  }
  if (any) granted_.notify_all();
}

bool SignInDerivations::Acquire(const std::string& peer, std::chrono::milliseconds wait) {
  const std::string address = SignInThrottle::SourceOf(peer);
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  Address& own = addresses_[address];
  own.waiting.push_back(ticket);
  tickets_[ticket] = false;
  if (own.waiting.size() == 1) turns_.push_back(address);
  DispatchLocked();
  const bool granted = granted_.wait_for(lock, wait, [&] { return tickets_[ticket]; });
  tickets_.erase(ticket);
  if (granted) return true;
  Address& mine = addresses_[address];
  std::erase(mine.waiting, ticket);
  if (mine.waiting.empty()) turns_.remove(address);
  ForgetIfIdleLocked(address);
  return false;
}

void SignInDerivations::Release(const std::string& peer) {
  const std::string address = SignInThrottle::SourceOf(peer);
  std::lock_guard lock(mutex_);
  auto found = addresses_.find(address);
  if (found == addresses_.end() || found->second.held == 0) return;
  --found->second.held;
  ++free_;
  ForgetIfIdleLocked(address);
  DispatchLocked();
}
