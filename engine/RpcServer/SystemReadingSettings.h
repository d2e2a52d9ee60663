#pragma once

// Where the host readings of SystemService come from and how often the
// heartbeat beats. The engine takes the defaults; the environment of the
// process may replace them (ORVEX_HEARTBEAT_PERIOD_MS, a positive number of
// milliseconds, and ORVEX_NET_DEV_PATH, the counter file), so that a test of
// the running engine needs neither a minute nor the host's own counters.

#include <chrono>
#include <filesystem>
#include <functional>

struct SystemReadingSettings {
  std::chrono::milliseconds heartbeat_period{60000};
  std::filesystem::path net_dev_path{"/proc/net/dev"};

  // The defaults with what the environment sets; a value that is not a
  // positive number is ignored.
  static SystemReadingSettings FromEnvironment(const std::function<const char*(const char*)>& getenv);
};
