/*
 * Samples the load meter for each message and lets the callback add to it. The constructor takes
 * one reading and drops it before it starts the writes, so Fill's first reading has an earlier one
 * to build on.
 */
#include "RpcServer/system/LoadStreamer.h"

#include <algorithm>

std::chrono::milliseconds LoadStreamer::PeriodOf(std::uint32_t interval_ms) {
  // Zero is handled before the clamp, which would make it 250; 100 becomes 250 and 60000 becomes
  // 5000.
  if (interval_ms == 0) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(std::clamp<std::uint32_t>(interval_ms, 250, 5000));
}

LoadStreamer::LoadStreamer(std::chrono::milliseconds period, FillCallback fill)
    : AlarmWriteReactor("Failed to write load"),
      meter_("/sys/fs/cgroup", "/proc"),
      period_(period),
      fill_(std::move(fill)) {
  meter_.Sample();
  Begin(std::min(period_, kFirstDelay));
}

void LoadStreamer::Fill(audio_worker::LoadSample& message) {
  const orvex::LoadReading reading = meter_.Sample();
  message.Clear();
  message.set_timestamp_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
  message.set_cpu_percent(reading.cpuPercent);
  message.set_memory_percent(reading.memoryPercent);
  message.set_cpu_limit_millicores(reading.cpuLimitMillicores);
  message.set_memory_limit_bytes(reading.memoryLimitBytes);
  message.set_memory_used_bytes(reading.memoryUsedBytes);
  // A source value the protocol does not know leaves the field at its cleared default.
  if (audio_worker::LoadSource_IsValid(reading.source))
    message.set_source(static_cast<audio_worker::LoadSource>(reading.source));
  // Runs last, so the callback sees the meter's figures; calling an empty std::function would
  // throw.
  if (fill_) fill_(message);
}
