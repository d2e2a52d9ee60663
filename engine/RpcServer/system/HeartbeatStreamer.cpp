/*
 * Supplies the message and the interval to AlarmWriteReactor, which the constructor starts with a
 * zero first delay once period_ is set.
 */
#include "RpcServer/system/HeartbeatStreamer.h"

HeartbeatStreamer::HeartbeatStreamer(std::chrono::milliseconds period) : AlarmWriteReactor({}), period_(period) {
  Begin(std::chrono::milliseconds(0));
}

void HeartbeatStreamer::Fill(audio_worker::GetHeartbeatStreamResponse& message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  message.set_timestamp(static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
}
