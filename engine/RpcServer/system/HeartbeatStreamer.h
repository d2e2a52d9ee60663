#pragma once

// The heartbeat stream: the current Unix time in whole seconds, written at
// once and then one period (a minute in the engine) after each write completed,
// for as long as the client listens. A failed write schedules nothing more;
// the call then ends by its cancellation.

#include <chrono>

#include "RpcServer/reactors/AlarmWriteReactor.h"
#include "system.pb.h"

class HeartbeatStreamer final : public AlarmWriteReactor<audio_worker::GetHeartbeatStreamResponse> {
 public:
  static constexpr std::chrono::milliseconds kDefaultPeriod{60000};

  explicit HeartbeatStreamer(std::chrono::milliseconds period);

 private:
  void Fill(audio_worker::GetHeartbeatStreamResponse& message) override;
  std::chrono::milliseconds Period() const override { return period_; }

  const std::chrono::milliseconds period_;
};
