#pragma once

// The system information stream: a sampler of its own takes its baseline
// when the call starts, the first picture follows 1 s later (rates over that
// second), then one every 5 s after the previous write completed.

#include <chrono>

#include "RpcServer/reactors/AlarmWriteReactor.h"
#include "RpcServer/system/SystemInfoSampler.h"
#include "system.pb.h"

class SystemInfoStreamer final : public AlarmWriteReactor<audio_worker::GetSystemInfoStreamResponse> {
 public:
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kPeriod{5000};

  SystemInfoStreamer();

 private:
  void Fill(audio_worker::GetSystemInfoStreamResponse& message) override { sampler_.Sample(&message); }
  std::chrono::milliseconds Period() const override { return kPeriod; }

  SystemInfoSampler sampler_;
};
