#pragma once

// Where the host readings of SystemService come from and how often the
// heartbeat beats. The engine takes the defaults; the environment of the
// process may replace them (ORVEX_HEARTBEAT_PERIOD_MS, a positive number of
// milliseconds; ORVEX_NET_DEV_PATH, the counter file; ORVEX_HEALTH_CLOCK_RATE,
// a whole number from 1 to 100 by which the health monitor's clock runs fast),
// so that a test of the running engine needs neither a minute, the health
// checks' holds nor the host's own counters.

#include <chrono>
#include <filesystem>
#include <functional>

struct SystemReadingSettings {
  std::chrono::milliseconds heartbeat_period{60000};
  std::filesystem::path net_dev_path{"/proc/net/dev"};
  // The health monitor's holds and windows pass this many times faster; its
  // passes stay once a second.
  int health_clock_rate = 1;

  // The defaults with what the environment sets; a value that is not a
  // positive number is ignored.
  static SystemReadingSettings FromEnvironment(const std::function<const char*(const char*)>& getenv);
};
