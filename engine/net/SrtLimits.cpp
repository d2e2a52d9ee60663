#include "net/SrtLimits.h"

#include <cstdlib>

namespace orvex::srt_transport {

std::int32_t MaxSrtPacketSize(const SrtSettingsConfig& settings) {
  std::int32_t size = settings.payload_size < 1 ? 1316 : settings.payload_size;
  if (settings.fec.cols != 0 && size > 1451) size = 1452;
  if (settings.dtls) size -= 37;
  return size;
}

std::int32_t FecRecoveryPackets(const SrtFecConfig& fec) {
  if (fec.cols == 0) return 0;
  const std::int32_t rows = std::abs(fec.rows);
  return rows < 2 ? fec.cols + 1 : fec.cols * (rows - 1) + 2;
}

std::int32_t EffectiveLatencyMs(const SrtSettingsConfig& settings) {
  return settings.latency_ms < 1 ? 120 : settings.latency_ms;
}

}  // namespace orvex::srt_transport
