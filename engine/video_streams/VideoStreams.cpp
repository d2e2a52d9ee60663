/*
 * Gives callers one shared registry that keeps no state: starting a forwarding fails with a fixed
 * sentence, stopping one reports that none was found, and both lists come back empty.
 */
#include "video_streams/VideoStreams.h"

#include "packet_forwarding.pb.h"
#include "video_stream.pb.h"

namespace orvex::video {

VideoStreams& VideoStreams::Instance() {
  static VideoStreams instance;
  return instance;
}

bool VideoStreams::StartForwarding(const audio_worker::PacketForwardingStream& /*stream*/, std::string& error) {
  // Written on each call, so every refusal carries its reason.
  error = "video streams are not ready yet";
  return false;
}

bool VideoStreams::StopForwarding(uint32_t /*session_id*/) { return false; }

std::vector<audio_worker::PacketForwardingStream> VideoStreams::Forwarding(bool /*with_live_status*/) const {
  return {};
}

std::vector<audio_worker::VideoOutboundStream> VideoStreams::Outbound(bool /*with_status*/) const { return {}; }

}  // namespace orvex::video
