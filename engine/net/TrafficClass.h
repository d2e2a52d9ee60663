#pragma once

// The traffic class of a stream's sockets: it picks the DSCP setting that marks
// them (video_dscp for video, audio_dscp for anything else).

#include <cstdint>

namespace orvex {

enum class TrafficClass : std::int32_t { Audio = 0, Video = 1 };

}  // namespace orvex
