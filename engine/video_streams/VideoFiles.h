#pragma once

#include <vector>

namespace audio_worker {
class VideoOutboundStream;
}

namespace orvex::video {

// The process-wide registry of video files and their players. This build plays
// no video files yet: no player has outgoing legs.
class VideoFiles {
 public:
  static VideoFiles& Instance();

  // The outgoing legs of the running video file players.
  std::vector<audio_worker::VideoOutboundStream> OutboundLegs() const;

 private:
  VideoFiles() = default;
};

}  // namespace orvex::video
