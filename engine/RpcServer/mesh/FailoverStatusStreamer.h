#pragma once

// The failover status stream: the status at once, then every 250 ms a fresh
// one, written only when its bytes differ from the last written.

#include <chrono>
#include <functional>
#include <string>

#include "RpcServer/reactors/AlarmWriteReactor.h"
#include "intermesh_configuration.pb.h"

class FailoverStatusStreamer final : public AlarmWriteReactor<audio_worker::GetFailoverStatusResponse> {
 public:
  static constexpr std::chrono::milliseconds kPeriod{250};

  // fill: everything of the status but user_data.
  FailoverStatusStreamer(std::int32_t user_data, std::function<void(audio_worker::GetFailoverStatusResponse&)> fill);

 private:
  void Fill(audio_worker::GetFailoverStatusResponse& message) override;
  std::chrono::milliseconds Period() const override { return kPeriod; }
  bool Worth(const audio_worker::GetFailoverStatusResponse& message) override;

  const std::int32_t user_data_;
  const std::function<void(audio_worker::GetFailoverStatusResponse&)> fill_;
  std::string last_written_;
};
