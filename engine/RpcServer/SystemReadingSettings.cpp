/*
 * Lays two environment variables over the defaults, read through the caller's lookup function, so
 * a test can supply its own values.
 */
#include "RpcServer/SystemReadingSettings.h"

#include <charconv>
#include <cstring>

SystemReadingSettings SystemReadingSettings::FromEnvironment(const std::function<const char*(const char*)>& getenv) {
  SystemReadingSettings settings;
  if (const char* period = getenv("ORVEX_HEARTBEAT_PERIOD_MS"); period != nullptr) {
    long long milliseconds = 0;
    const char* end = period + std::strlen(period);
    const auto [at, error] = std::from_chars(period, end, milliseconds);
    // Requiring at == end refuses trailing text: "500ms" parses as 500 but stops at "m", so the
    // default stays. An out-of-range number sets error.
    if (error == std::errc() && at == end && milliseconds > 0)
      settings.heartbeat_period = std::chrono::milliseconds(milliseconds);
  }
  if (const char* path = getenv("ORVEX_NET_DEV_PATH"); path != nullptr && *path != '\0') settings.net_dev_path = path;
  return settings;
}
