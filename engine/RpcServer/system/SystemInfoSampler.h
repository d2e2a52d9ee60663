#pragma once

// Host facts as the system information messages carry them. A sampler keeps
// the CPU ticks of its previous sample (the constructor takes the first
// reading), so its CPU figure is the busy share of the interval since then,
// undisturbed by other samplers. One sampler belongs to one thread at a time.

#include <optional>

#include "system/HostReader.h"

namespace audio_worker {
class GetSystemInfoStreamResponse;
}

class SystemInfoSampler {
 public:
  // reader empty: the real host (LinuxHostReader on /proc).
  explicit SystemInfoSampler(orvex::HostReaderPtr reader = {});
  ~SystemInfoSampler();
  SystemInfoSampler(const SystemInfoSampler&) = delete;
  SystemInfoSampler& operator=(const SystemInfoSampler&) = delete;

  // Clears the response and fills cpu, memory, disks and network_interfaces;
  // missing figures stay 0. No failure path.
  void Sample(audio_worker::GetSystemInfoStreamResponse* response);

 private:
  orvex::HostReaderPtr reader_;
  std::optional<orvex::load_files::CpuTicks> previous_cpu_;
};
