#pragma once

// Watches the failed sign-ins of the panel for a burst: at least kBurst of
// them within kWindowSeconds raise the "web_panel/sign_in_failures" condition,
// (told again at most every ten seconds while it lasts), which clears once
// fewer remain within the window. Times are the caller's
// clock in seconds; not thread-safe (the web-user service's lock guards it).

#include <cstdint>
#include <deque>
#include <string>

class SignInFailureWatch {
 public:
  static constexpr const char* kCondition = "web_panel/sign_in_failures";
  static constexpr std::size_t kBurst = 20;
  static constexpr std::int64_t kWindowSeconds = 60;

  // One failed sign-in for the name from the address (empty: unknown).
  void failed(std::int64_t now, const std::string& name, const std::string& address);
  // Clears the condition once the burst is over; called now and then.
  void tick(std::int64_t now);
  bool raised() const { return raised_; }

 private:
  void forget(std::int64_t now);

  std::deque<std::int64_t> failures_;
  bool raised_ = false;
  std::int64_t lastRaised_ = 0;
};
