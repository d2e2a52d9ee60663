#pragma once

// The conversions between the API's video records (video_stream.proto) and
// the video core's own types, and the 90 kHz media time of pictures that
// carry none of their own.

#include <cstdint>

#include "timing/PtpTime.h"
#include "video/core/VideoFormat.h"

namespace audio_worker {
class VideoFormat;
enum VideoCodec : int;
}  // namespace audio_worker

namespace orvex::video {

// Codecs 1 to 7 keep their number; any other value is unknown (0).
Codec FromProto(audio_worker::VideoCodec codec);
// Every field copied, except that a frame-rate denominator of 0 gives 1, a
// sampling outside 1 to 3 gives 0 and an empty colorimetry "BT709".
Format FromProto(const audio_worker::VideoFormat& message);
// All eleven fields written back; a sampling outside 1 to 3 as 0.
void ToProto(const Format& format, audio_worker::VideoFormat* message);

// The 90 kHz media time of a PTP time: seconds x 90000 plus nanoseconds x
// 90000 / 10^9, modulo 2^32.
std::uint32_t MediaTime90k(const PtpTime& time);
// The 90 kHz media time of the process's PTP clock now; any thread.
std::uint32_t PtpNow90k();

}  // namespace orvex::video
