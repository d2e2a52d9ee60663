/*
 * Fills each failover status through the caller's callback and holds back one whose serialized
 * bytes equal those of the last one let through.
 */
#include "RpcServer/mesh/FailoverStatusStreamer.h"

FailoverStatusStreamer::FailoverStatusStreamer(std::int32_t user_data,
                                               std::function<void(audio_worker::GetFailoverStatusResponse&)> fill)
    : AlarmWriteReactor(""), user_data_(user_data), fill_(std::move(fill)) {
  // Last, as Fill reads user_data_ and fill_, both set by now.
  Begin(std::chrono::milliseconds(0));
}

void FailoverStatusStreamer::Fill(audio_worker::GetFailoverStatusResponse& message) {
  message.Clear();
  message.set_user_data(user_data_);
  fill_(message);
}

bool FailoverStatusStreamer::Worth(const audio_worker::GetFailoverStatusResponse& message) {
  std::string bytes = message.SerializeAsString();
  if (bytes == last_written_) return false;
  last_written_ = std::move(bytes);
  return true;
}
