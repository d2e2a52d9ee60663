#pragma once

// Host facts as the system information messages carry them. A sampler keeps
// its previous sample (the constructor takes the first reading): the CPU
// ticks overall and per CPU, the process's CPU time and each interface's
// counters, so its CPU figures and byte rates are those of the interval since
// then, undisturbed by other samplers. The facts that do not change (system,
// kernel, host name, CPU model, container) are read once, at construction.
// One sampler belongs to one thread at a time.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "system/HostReader.h"

namespace audio_worker {
class GetSystemInfoStreamResponse;
}

class SystemInfoSampler {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // reader empty: the real host (LinuxHostReader on /proc); clock empty: the steady clock.
  explicit SystemInfoSampler(orvex::HostReaderPtr reader = {}, Clock clock = {});
  ~SystemInfoSampler();
  SystemInfoSampler(const SystemInfoSampler&) = delete;
  SystemInfoSampler& operator=(const SystemInfoSampler&) = delete;

  // Clears the response and fills every field; missing figures stay 0. No
  // failure path. This sample becomes the one the next compares against.
  void Sample(audio_worker::GetSystemInfoStreamResponse* response);

 private:
  void Remember(const orvex::HostReading& reading);

  orvex::HostReaderPtr reader_;
  Clock clock_;
  orvex::HostFacts facts_;
  std::optional<orvex::load_files::CpuTicks> previous_cpu_;
  std::vector<orvex::load_files::CpuTicks> previous_cpus_;
  std::optional<std::uint64_t> previous_process_ns_;
  std::unordered_map<std::string, orvex::load_files::InterfaceCounters> previous_interfaces_;
  std::chrono::steady_clock::time_point previous_at_;
};
