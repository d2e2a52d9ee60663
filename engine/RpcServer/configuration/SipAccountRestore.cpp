#include "RpcServer/configuration/SipAccountRestore.h"

#include <utility>

#include "logging/Log.h"

SipAccountRestore::SipAccountRestore(Enabled enabled, Add add, std::chrono::milliseconds poll)
    : enabled_(std::move(enabled)), add_(std::move(add)), poll_(poll) {}

SipAccountRestore::~SipAccountRestore() { Stop(); }

void SipAccountRestore::AddAll(const std::vector<SipAccountConfig>& accounts, std::uint64_t restore,
                               const Tried& tried) const {
  // A newer restore (a failover teardown's among them) replaces what is
  // left of this one's accounts.
  const auto ended = [&] { return stop_.load() || restores_.load() != restore; };
  for (const SipAccountConfig& account : accounts) {
    if (ended()) return;
    if (!add_(account)) LOG(ERROR) << "Could not restore SIP account " << account.username << "@" << account.domain;
  }
  if (tried && !ended()) tried();
}

void SipAccountRestore::Restore(std::vector<SipAccountConfig> accounts, bool now, Tried tried) {
  std::unique_lock hold(mutex_);
  if (stop_.load()) return;
  const std::uint64_t restore = restores_.fetch_add(1) + 1;
  if (now && enabled_()) {
    // A thread still waiting has nothing left to add: these accounts are the newer.
    pending_.clear();
    pending_tried_ = nullptr;
    hold.unlock();
    AddAll(accounts, restore, tried);
    return;
  }
  if (waiting_) {
    pending_ = std::move(accounts);
    pending_tried_ = std::move(tried);
    return;
  }
  if (accounts.empty()) {
    hold.unlock();
    AddAll(accounts, restore, tried);
    return;
  }
  if (thread_.joinable()) thread_.join();
  pending_ = std::move(accounts);
  pending_tried_ = std::move(tried);
  waiting_ = true;
  thread_ = std::thread([this] {
    while (!stop_.load() && !enabled_()) std::this_thread::sleep_for(poll_);
    std::vector<SipAccountConfig> taken;
    Tried taken_tried;
    std::uint64_t restore = 0;
    {
      std::lock_guard take(mutex_);
      taken.swap(pending_);
      taken_tried.swap(pending_tried_);
      waiting_ = false;
      restore = restores_.load();
    }
    AddAll(taken, restore, taken_tried);
  });
}

void SipAccountRestore::Stop() {
  stop_.store(true);
  std::thread ending;
  {
    std::lock_guard hold(mutex_);
    ending = std::move(thread_);
  }
  if (ending.joinable()) ending.join();
}

bool SipAccountRestore::Waiting() const {
  std::lock_guard hold(mutex_);
  return waiting_;
}
