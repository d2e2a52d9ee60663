#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audio_worker {
class PacketForwardingStream;
class VideoOutboundStream;
}  // namespace audio_worker

namespace orvex::video {

// The process-wide registry of video streams: video RTP senders and receivers and
// the transcoding forwardings that the packet forwarding manager hands over.
// This build has no video streams yet, so the registry answers that nothing runs
// and refuses to start a forwarding; its callers treat it like the finished one.
class VideoStreams {
 public:
  static VideoStreams& Instance();

  // Starts a transcoding video forwarding of the message's source under its
  // session id; false with `error` set when it cannot.
  bool StartForwarding(const audio_worker::PacketForwardingStream& stream, std::string& error);
  // Stops the video forwarding of that session id; false when there is none.
  bool StopForwarding(uint32_t session_id);
  // The running video forwardings, with their live status when asked for.
  std::vector<audio_worker::PacketForwardingStream> Forwarding(bool with_live_status) const;
  // The configured outgoing video streams, with their live status when asked for.
  std::vector<audio_worker::VideoOutboundStream> Outbound(bool with_status) const;

 private:
  VideoStreams() = default;
};

}  // namespace orvex::video
