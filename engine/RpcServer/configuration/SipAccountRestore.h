#pragma once

// Brings the stored SIP accounts back once the SIP stack is up. The SIP
// stack starts with the audio system, after the clock locks, so the restore
// at start hands its accounts to a thread that waits for it; a later restore
// (a failover take-over) adds them at once when SIP is up. A restore that
// finds the thread still waiting gives it its own accounts in place of the
// older ones, so the newest restore's accounts are the ones added: none
// after a failover teardown, which hands it an empty list. A restore also
// ends the adding of an older one's accounts under way (SIP came up just
// before a teardown): what is left of them is not added. A restore may be
// told when all of its accounts were tried, so that what did not come back is
// judged then, not while the thread still waits for SIP.

#include <atomic>
#include <chrono>
#include <cstdint>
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
  // Called once every account of a restore was tried (on the thread that
  // tried them); not called for a restore a newer one or Stop ended.
  using Tried = std::function<void()>;

  SipAccountRestore(Enabled enabled, Add add, std::chrono::milliseconds poll);
  ~SipAccountRestore();
  SipAccountRestore(const SipAccountRestore&) = delete;
  SipAccountRestore& operator=(const SipAccountRestore&) = delete;

  // now: add at once when SIP is up; otherwise (and when it is not) the
  // waiting thread adds them once it is.
  void Restore(std::vector<SipAccountConfig> accounts, bool now, Tried tried = {});
  // Ends the wait (nothing more is added) and joins the thread.
  void Stop();
  // Whether a thread waits for SIP with accounts to add.
  bool Waiting() const;

 private:
  // Adds the accounts of the restore counted as `restore`, until a newer
  // restore comes; tells `tried` when it tried them all.
  void AddAll(const std::vector<SipAccountConfig>& accounts, std::uint64_t restore, const Tried& tried) const;

  const Enabled enabled_;
  const Add add_;
  const std::chrono::milliseconds poll_;
  std::atomic<bool> stop_{false};
  // Restores so far: the accounts being added belong to the newest.
  std::atomic<std::uint64_t> restores_{0};
  mutable std::mutex mutex_;
  bool waiting_ = false;
  std::vector<SipAccountConfig> pending_;
  Tried pending_tried_;
  std::thread thread_;
};
