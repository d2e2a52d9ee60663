#include "scheduler/EventStreamFormat.h"

#include "config/StreamValidation.h"
#include "scheduler.pb.h"
#include "scheduler/EventJson.h"

namespace orvex {

namespace {

constexpr std::uint64_t kPacketTimeCustom = 7;
constexpr std::uint64_t kPacketTimeDefault = 5;  // 10 ms
// Frames in one packet that the streams can carry.
constexpr std::uint64_t kMaxFramesPerPacket = 480;

}  // namespace

std::uint64_t PayloadFormatOfCodec(int codec) {
  switch (codec) {
    case audio_worker::CODEC_UNKNOWN:
    case audio_worker::CODEC_L16:
      return 2;
    case audio_worker::CODEC_L24:
      return 4;
    case audio_worker::CODEC_OPUS:
      return 256;
    case audio_worker::CODEC_G711U:
      return 258;
    case audio_worker::CODEC_G711A:
      return 259;
    case audio_worker::CODEC_WAVPACK:
      return 260;
    default:
      return 0;
  }
}

EventStreamFormat::EventStreamFormat(const audio_worker::EventStreamFormat& message)
    : numberOfChannels(message.number_of_channels() >= 1 ? static_cast<std::uint32_t>(message.number_of_channels()) : 1),
      sampleRate(message.sample_rate() >= 1 ? static_cast<std::uint32_t>(message.sample_rate()) : 48000),
      audioFormat(PayloadFormatOfCodec(message.codec())),
      packetTime(message.packet_time() == 0 ? kPacketTimeDefault
                 : message.packet_time() >= 1 && message.packet_time() <= 7
                     ? static_cast<std::uint64_t>(message.packet_time())
                     : 0),
      packetTimeCustomMicroseconds(message.packet_time_custom_microseconds()) {}

EventStreamFormat::EventStreamFormat(const nlohmann::json& value)
    : numberOfChannels(eventjson::readInteger<std::uint32_t>(value, "numberOfChannels", 1)),
      sampleRate(eventjson::readInteger<std::uint32_t>(value, "sampleRate", 48000)),
      audioFormat(eventjson::readInteger<std::uint64_t>(value, "audioFormat", 2)),
      packetTime(eventjson::readInteger<std::uint64_t>(value, "packetTime", kPacketTimeDefault)),
      packetTimeCustomMicroseconds(eventjson::readInteger<std::uint32_t>(value, "packetTimeCustomMicroseconds", 0)) {}

std::expected<void, std::string> EventStreamFormat::validate() const {
  if (numberOfChannels == 0) return std::unexpected("format has no channels");
  if (numberOfChannels > kMaxStreamChannels)
    return std::unexpected("format has " + std::to_string(numberOfChannels) + " channels, more than the " +
                           std::to_string(kMaxStreamChannels) + " a stream carries");
  if (sampleRate == 0) return std::unexpected("format has no sample rate");
  if (audioFormat == 0) return std::unexpected("format has an unsupported codec");
  if (packetTime == kPacketTimeCustom) {
    if (packetTimeCustomMicroseconds == 0)
      return std::unexpected("custom packet time needs packet_time_custom_microseconds");
    const std::uint64_t frames =
        (static_cast<std::uint64_t>(sampleRate) * packetTimeCustomMicroseconds + 500000) / 1000000;
    if (frames < 1 || frames > kMaxFramesPerPacket)
      return std::unexpected("custom packet time yields an unusable frames-per-packet count");
  }
  if (packetTime == 0) return std::unexpected("format has an unsupported packet time");
  return {};
}

nlohmann::json EventStreamFormat::toJson() const {
  return {{"numberOfChannels", numberOfChannels},
          {"sampleRate", sampleRate},
          {"audioFormat", audioFormat},
          {"packetTime", packetTime},
          {"packetTimeCustomMicroseconds", packetTimeCustomMicroseconds}};
}

}  // namespace orvex
