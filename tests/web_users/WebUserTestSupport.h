#pragma once

// A WebUserService on a users file in a test folder, with clocks the test
// moves by hand.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "web_users/WebUserService.h"
#include "config/EngineConfigs.h"

namespace orvex::testing {

class ManualClock {
 public:
  WebUserService::Clock clock() const {
    return {[wall = wall_] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall->load())); },
            [steady = steady_] {
              return std::chrono::steady_clock::time_point(std::chrono::milliseconds(steady->load()));
            }};
  }
  void advance(std::chrono::milliseconds by) {
    *wall_ += by.count();
    *steady_ += by.count();
  }
  std::int64_t epochSeconds() const { return wall_->load() / 1000; }

 private:
  // A fixed wall time (2026-01-01) and steady origin, so tables can name seconds.
  std::shared_ptr<std::atomic<std::int64_t>> wall_ = std::make_shared<std::atomic<std::int64_t>>(1767225600000);
  std::shared_ptr<std::atomic<std::int64_t>> steady_ = std::make_shared<std::atomic<std::int64_t>>(1000000);
};

inline EngineConfigs TestConfigs() {
  return EngineConfigs::inMemory(SystemConfigData::defaults(), WebPanelConfigData::defaults(),
                                 IntrameshConfigData::defaults())
      .value();
}

inline std::unique_ptr<WebUserService> MakeTestWebUsers(const std::string& usersFile, const ManualClock& clock = {}) {
  return std::make_unique<WebUserService>(usersFile, TestConfigs(), clock.clock());
}

}  // namespace orvex::testing
