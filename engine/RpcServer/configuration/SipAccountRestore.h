#pragma once

// Brings the stored SIP accounts back once the SIP stack is up. The SIP
// stack starts with the audio system, after the clock locks, so the restore
// at start hands its accounts to a thread that waits for it; a later restore
// (a failover take-over) adds them at once when SIP is up. A restore that
// finds the thread still waiting gives it its own accounts in place of the
// older ones, so the newest restore's accounts are the ones added: none
// after a failover teardown, which hands it an empty list.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "config/SipAccountConfig.h"

class SipAccountRestore {
 public:
  using Enabled = std::function<bool()>;
  // Adds one account; false when it could not be added.
  using Add = std::function<bool(const SipAccountConfig&)>;

  SipAccountRestore(Enabled enabled, Add add, std::chrono::milliseconds poll);
  ~SipAccountRestore();
  SipAccountRestore(const SipAccountRestore&) = delete;
  SipAccountRestore& operator=(const SipAccountRestore&) = delete;

  // now: add at once when SIP is up; otherwise (and when it is not) the
  // waiting thread adds them once it is.
  void Restore(std::vector<SipAccountConfig> accounts, bool now);
  // Ends the wait (nothing more is added) and joins the thread.
  void Stop();
  // Whether a thread waits for SIP with accounts to add.
  bool Waiting() const;

 private:
  void AddAll(const std::vector<SipAccountConfig>& accounts) const;

  const Enabled enabled_;
  const Add add_;
  const std::chrono::milliseconds poll_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  bool waiting_ = false;
  std::vector<SipAccountConfig> pending_;
  std::thread thread_;
};
