/*
 * Converts codecs and formats between their protobuf messages and the engine's types, and PTP time
 * to 90 kHz RTP timestamps. Enums are cast by number, so both sides must keep the same numbering.
 */
#include "video/streams/VideoProto.h"

#include "timing/PtpWorker.h"
#include "video_stream.pb.h"

namespace orvex::video {

namespace {

constexpr std::uint64_t kMediaClockHz = 90000;
constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;

Sampling SamplingOf(int value) {
  // Protobuf can carry numbers the enum does not name; those outside 1 to 3 become kUnknown.
  return value >= 1 && value <= 3 ? static_cast<Sampling>(value) : Sampling::kUnknown;
}

}  // namespace

Codec FromProto(audio_worker::VideoCodec codec) {
  const int value = static_cast<int>(codec);
  // A codec numbered above 7 stays kUnknown until this bound is raised.
  return value >= 1 && value <= 7 ? static_cast<Codec>(value) : Codec::kUnknown;
}

Format FromProto(const audio_worker::VideoFormat& message) {
  Format format;
  format.width = message.width();
  format.height = message.height();
  format.fps_num = message.fps_num();
  // A missing denominator means whole frames: 25/0 becomes 25/1, so the rate can be divided.
  format.fps_den = message.fps_den() == 0 ? 1 : message.fps_den();
  format.sampling = SamplingOf(message.sampling());
  format.bit_depth = message.bit_depth();
  format.colorimetry = message.colorimetry().empty() ? "BT709" : message.colorimetry();
  format.bitrate_kbps = message.bitrate_kbps();
  format.gop = message.gop();
  format.profile = message.profile();
  format.interlaced = message.interlaced();
  return format;
}

void ToProto(const Format& format, audio_worker::VideoFormat* message) {
  message->set_width(format.width);
  message->set_height(format.height);
  message->set_fps_num(format.fps_num);
  message->set_fps_den(format.fps_den);
  message->set_sampling(
      static_cast<audio_worker::VideoSampling>(static_cast<int>(SamplingOf(static_cast<int>(format.sampling)))));
  message->set_bit_depth(format.bit_depth);
  message->set_colorimetry(format.colorimetry);
  message->set_bitrate_kbps(format.bitrate_kbps);
  message->set_gop(format.gop);
  message->set_profile(format.profile);
  message->set_interlaced(format.interlaced);
}

std::uint32_t MediaTime90k(const PtpTime& time) {
  // Unsigned arithmetic wraps modulo 2^64, and 2^32 divides 2^64.
  const auto seconds = static_cast<std::uint64_t>(time.seconds);
  const auto nanoseconds = static_cast<std::uint64_t>(time.nanoseconds);
  // Multiplying before dividing keeps the fraction: 1.5 s gives 90000 + 45000 = 135000. The
  // nanosecond product stays near 9e13 for less than a second, well within 64 bits. The cast keeps
  // the low 32 bits, so the timestamp wraps about every 13.3 hours.
  return static_cast<std::uint32_t>(seconds * kMediaClockHz + nanoseconds * kMediaClockHz / kNanosecondsPerSecond);
}

std::uint32_t PtpNow90k() { return MediaTime90k(PtpWorker::GetPtpTime()); }

}  // namespace orvex::video
