#pragma once

// orvex::CredentialThrottle: slows a source that keeps presenting wrong
// credentials. The first few failures of a source are free; every further one
// shuts the source out for a window that doubles with each failure up to a
// longest window. While its window is open the source's checks are refused at
// once, without looking at the credential, so a guesser learns nothing and no
// server thread waits. A valid credential clears the source; a source without
// a failure for a while is forgotten, and the table holds a bounded number of
// sources (the one whose last failure is oldest gives way).
//
// A source is any text that names where the attempts come from; the gRPC
// listener names each connection. Thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orvex {

class CredentialThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Policy {
    // Typing a key wrong a few times is a person, not a guesser.
    unsigned free_failures = 5;
    std::chrono::seconds first_window{1};
    // Long enough to make guessing pointless, short enough that a client
    // that mends its key is back within half a minute.
    std::chrono::seconds longest_window{30};
    // A source with no failure for this long starts afresh.
    std::chrono::seconds forget_after{600};
    // Bounds the table's memory whatever the number of sources.
    std::size_t max_sources = 4096;
  };

  struct Admission {
    bool refused = false;
    // Whole seconds until the window closes (at least 1 when refused).
    std::chrono::seconds retry_after{0};
  };

  struct Failure {
    unsigned failures = 0;           // in a row, this one included
    std::chrono::seconds window{0};  // the window this failure opened; 0 while free
    bool burst_started = false;      // the first window of this run of failures
  };

  explicit CredentialThrottle(Clock clock = {});
  CredentialThrottle(Clock clock, Policy policy);

  // Whether a check from the source may go ahead now.
  Admission Admit(const std::string& source);
  // A check from the source found a wrong, expired or revoked credential.
  Failure Failed(const std::string& source);
  // A check from the source found a valid credential: the source starts afresh.
  void Succeeded(const std::string& source);

  // Forgets every source.
  void Clear();
  void SetClock(Clock clock);
  const Policy& policy() const { return policy_; }
  std::size_t size() const;

 private:
  struct Entry {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point last_failure{};
    std::chrono::steady_clock::time_point open_until{};
    bool reported = false;
    std::list<std::string>::iterator order;
  };

  std::chrono::steady_clock::time_point Now() const;
  void ForgetExpiredLocked(std::chrono::steady_clock::time_point now);

  Clock clock_;
  Policy policy_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // Sources by last failure, oldest first.
  std::list<std::string> order_;
};

}  // namespace orvex
