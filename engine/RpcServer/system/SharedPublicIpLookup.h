#pragma once

// One public-address lookup at a time, and at most one a minute: the first
// caller starts it on a thread of its own, callers arriving while it runs
// wait for the same result, and every waiter is answered on that thread when
// it ends. For a minute after a lookup started, callers are answered at once
// with its result (a failed one too), so no caller can make the engine ask
// the outside services faster than that. A lookup may take several seconds
// per service, so callers never block; at most one thread is ever running,
// and the destructor asks it to stop and waits for it, so a lookup whose
// services do not answer does not hold the engine's stop.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "net/PublicIpLookup.h"

class SharedPublicIpLookup {
 public:
  // Runs until it has a result or the token asks it to stop.
  using Lookup = std::function<orvex::PublicIpResult(std::stop_token)>;
  using Answer = std::function<void(const orvex::PublicIpResult&)>;
  // The steady clock; empty reads the real one.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A lookup's result answers every caller for this long after it started.
  static constexpr std::chrono::seconds kFreshFor{60};

  explicit SharedPublicIpLookup(Lookup lookup, Clock clock = {});
  ~SharedPublicIpLookup();
  SharedPublicIpLookup(const SharedPublicIpLookup&) = delete;
  SharedPublicIpLookup& operator=(const SharedPublicIpLookup&) = delete;

  // The answer runs once: on the caller's thread with a fresh result, else on
  // the lookup's thread when it ends.
  void Ask(Answer answer);

 private:
  void Run();
  std::chrono::steady_clock::time_point Now() const;

  const Lookup lookup_;
  const Clock clock_;
  std::mutex mutex_;
  std::vector<Answer> waiting_;
  bool running_ = false;
  // The last lookup's start and, once it ended, its result.
  std::optional<std::chrono::steady_clock::time_point> startedAt_;
  std::optional<orvex::PublicIpResult> last_;
  std::stop_source stop_;
  std::thread thread_;
};
