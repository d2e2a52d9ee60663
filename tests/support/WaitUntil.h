#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace orvex::testing {

// Polls the condition every 100 us until it holds or the timeout passes;
// returns its last value. For threads that react to injected time.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace orvex::testing
