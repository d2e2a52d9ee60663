/*
 * Answers through one shared instance that no player has an outgoing leg to list.
 */
#include "video_streams/VideoFiles.h"

#include "video_stream.pb.h"

namespace orvex::video {

VideoFiles& VideoFiles::Instance() {
  static VideoFiles instance;
  return instance;
}

std::vector<audio_worker::VideoOutboundStream> VideoFiles::OutboundLegs() const { return {}; }

}  // namespace orvex::video
