#include "net/SrtLimits.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace orvex::srt_transport {

std::int32_t MaxSrtPacketSize(const SrtSettingsConfig& settings) { return settings.MaxPacketBytes(); }

std::int32_t FecRecoveryPackets(const SrtFecConfig& fec) {
  if (fec.cols == 0) return 0;
  // The library sets no upper bound on the grid, so the figure is worked out
  // wide and held at the largest int32: a grid too big to count is a grid no
  // latency covers, and the caller's latency check says so.
  const std::int64_t cols = fec.cols;
  const std::int64_t rows = fec.rows < 0 ? -std::int64_t{fec.rows} : std::int64_t{fec.rows};
  const std::int64_t packets = rows < 2 ? cols + 1 : cols * (rows - 1) + 2;
  return static_cast<std::int32_t>(std::min<std::int64_t>(packets, std::numeric_limits<std::int32_t>::max()));
}

std::int32_t EffectiveLatencyMs(const SrtSettingsConfig& settings) {
  return settings.latency_ms < 1 ? 120 : settings.latency_ms;
}

}  // namespace orvex::srt_transport
