#include "video/VideoSdp.h"

namespace orvex::video {

std::string BuildVideoSdp(const VideoSdpFields& /*fields*/) { return {}; }

}  // namespace orvex::video
