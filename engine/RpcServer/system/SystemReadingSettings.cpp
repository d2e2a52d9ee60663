/*
 * Builds the host-reading settings from the defaults, replacing a field only when its environment
 * variable passes its check, so an unusable value leaves the default in force.
 */
#include "RpcServer/system/SystemReadingSettings.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace {

// The whole number the text holds in full, if it is within [low, high].
bool ReadWhole(const char* text, long long low, long long high, long long& value) {
  // An unset variable arrives here as null.
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  long long read = 0;
  const auto [at, error] = std::from_chars(text, end, read);
  // Trailing text is refused: for "500ms" parsing stops at the "m", short of the end. On any
  // refusal the caller's value is left untouched.
  if (error != std::errc() || at != end || read < low || read > high) return false;
  value = read;
  return true;
}

}  // namespace

SystemReadingSettings SystemReadingSettings::FromEnvironment(const std::function<const char*(const char*)>& getenv) {
  SystemReadingSettings settings;
  if (long long milliseconds = 0;
      ReadWhole(getenv("ORVEX_HEARTBEAT_PERIOD_MS"), 1, std::numeric_limits<long long>::max(), milliseconds))
    settings.heartbeat_period = std::chrono::milliseconds(milliseconds);
  if (long long rate = 0; ReadWhole(getenv("ORVEX_HEALTH_CLOCK_RATE"), 1, 100, rate))
    settings.health_clock_rate = static_cast<int>(rate);
  // An empty variable counts as unset.
  if (const char* path = getenv("ORVEX_NET_DEV_PATH"); path != nullptr && *path != '\0') settings.net_dev_path = path;
  return settings;
}
