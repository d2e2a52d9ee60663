#pragma once

// The load stream: one compact load sample per period, chosen by the client
// (0 means 1000 ms; others are held to 250..5000 ms). The meter is primed when
// the call starts, so the first sample, 250 ms later whatever the period,
// already carries a CPU figure. The fill callback adds what the meter does
// not know (the browser panel's connections).

#include <chrono>
#include <cstdint>
#include <functional>

#include "RpcServer/reactors/AlarmWriteReactor.h"
#include "system.pb.h"
#include "system/LoadMeter.h"

class LoadStreamer final : public AlarmWriteReactor<audio_worker::LoadSample> {
 public:
  using FillCallback = std::function<void(audio_worker::LoadSample&)>;
  static constexpr std::chrono::milliseconds kFirstDelay{250};

  // The period a request's interval_ms asks for.
  static std::chrono::milliseconds PeriodOf(std::uint32_t interval_ms);

  LoadStreamer(std::chrono::milliseconds period, FillCallback fill);

 private:
  void Fill(audio_worker::LoadSample& message) override;
  std::chrono::milliseconds Period() const override { return period_; }

  orvex::LoadMeter meter_;
  const std::chrono::milliseconds period_;
  const FillCallback fill_;
};
