/*
 * Turns the audio format of a line's peer streams, from a request or stored JSON, into plain
 * numbers and checks that a stream can carry it. The constructors never refuse: a codec or packet
 * time that a message gives and the code doesn't know becomes 0, which validate then reports.
 * Negative channel counts and sample rates found in JSON are kept in fields of their own, so that
 * validate can judge them and toJson can write them back.
 */
#include "scheduler/EventStreamFormat.h"

#include <limits>

#include "config/StreamValidation.h"
#include "config/delta/RequestCheck.h"
#include "scheduler.pb.h"
#include "scheduler/EventJson.h"

namespace orvex {

namespace {

constexpr std::uint64_t kPacketTimeCustom = 7;
constexpr std::uint64_t kPacketTimeDefault = 5;  // 10 ms

// A stored count below 0, as the signed field of a request carries it; 0 for
// any other value.
std::int32_t StoredNegative(const nlohmann::json& value, const char* key) {
  const nlohmann::json* stored = eventjson::member(value, key);
  // The JSON parser stores a non-negative integer as unsigned, so only a signed one can be below
  // 0. A missing member, a string or a fraction gives 0 here.
  if (stored == nullptr || !stored->is_number_integer() || stored->is_number_unsigned()) return 0;
  const std::int64_t number = stored->get<std::int64_t>();
  if (number >= 0) return 0;
  // Clamped so that the cast can't turn it positive: -3000000000 becomes -2147483648 and still
  // counts as negative.
  return number < std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::min()
                                                           : static_cast<std::int32_t>(number);
}

}  // namespace

// CODEC_UNKNOWN counts as L16 and gives 2, the number the JSON constructor defaults to. 0 stands
// for a codec without a payload format and fails validate.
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

// A channel count or sample rate below 1 takes the default. Packet time has two cases: 0 becomes
// the default 5, while a number outside 0 to 7, such as 9, becomes 0 and is refused by validate.
EventStreamFormat::EventStreamFormat(const audio_worker::EventStreamFormat& message)
    : numberOfChannels(message.number_of_channels() >= 1 ? static_cast<std::uint32_t>(message.number_of_channels()) : 1),
      sampleRate(message.sample_rate() >= 1 ? static_cast<std::uint32_t>(message.sample_rate()) : 48000),
      audioFormat(PayloadFormatOfCodec(message.codec())),
      packetTime(message.packet_time() == 0 ? kPacketTimeDefault
                 : message.packet_time() >= 1 && message.packet_time() <= 7
                     ? static_cast<std::uint64_t>(message.packet_time())
                     : 0),
      packetTimeCustomMicroseconds(message.packet_time_custom_microseconds()) {}

// Defaults stand in for absent members. A packet time stored as 0 stays 0 and fails validate,
// unlike a 0 in a message.
EventStreamFormat::EventStreamFormat(const nlohmann::json& value)
    : numberOfChannels(eventjson::readInteger<std::uint32_t>(value, "numberOfChannels", 1)),
      sampleRate(eventjson::readInteger<std::uint32_t>(value, "sampleRate", 48000)),
      audioFormat(eventjson::readInteger<std::uint64_t>(value, "audioFormat", 2)),
      packetTime(eventjson::readInteger<std::uint64_t>(value, "packetTime", kPacketTimeDefault)),
      packetTimeCustomMicroseconds(eventjson::readInteger<std::uint32_t>(value, "packetTimeCustomMicroseconds", 0)),
      storedNegativeChannels(StoredNegative(value, "numberOfChannels")),
      storedNegativeSampleRate(StoredNegative(value, "sampleRate")) {}

std::expected<void, std::string> EventStreamFormat::validate() const {
  if (storedNegativeChannels < 0 || storedNegativeSampleRate < 0) {
    // Judged by the request check, as the same values in a request are.
    audio_worker::EventStreamFormat requested;
    // Of the two values, one that was not negative is passed as 0, not as the count or rate the
    // format holds.
    requested.set_number_of_channels(storedNegativeChannels);
    requested.set_sample_rate(storedNegativeSampleRate);
    if (const std::string problem = RequestCheck::Problem(requested); !problem.empty())
      return std::unexpected("format." + problem);
  }
  if (numberOfChannels == 0) return std::unexpected("format has no channels");
  if (numberOfChannels > kMaxStreamChannels)
    return std::unexpected("format has " + std::to_string(numberOfChannels) + " channels, more than the " +
                           std::to_string(kMaxStreamChannels) + " a stream carries");
  if (sampleRate == 0) return std::unexpected("format has no sample rate");
  if (audioFormat == 0) return std::unexpected("format has an unsupported codec");
  if (packetTime == kPacketTimeCustom) {
    if (packetTimeCustomMicroseconds == 0)
      return std::unexpected("custom packet time needs packet_time_custom_microseconds");
    // Adding 500000 rounds to the nearest frame: 44100 Hz for 1000 microseconds is 44.1 and gives
    // 44, while 48000 Hz for 10 microseconds is 0.48, gives 0 and is refused. The 64-bit product
    // can't overflow, as both factors have 32 bits.
    const std::uint64_t frames =
        (static_cast<std::uint64_t>(sampleRate) * packetTimeCustomMicroseconds + 500000) / 1000000;
    // Up to 60 ms, as every stream's packet (an Opus stream of 40 or 60 ms).
    if (frames < 1 || frames > MaxPacketFrames(sampleRate))
      return std::unexpected("custom packet time yields an unusable frames-per-packet count");
  }
  if (packetTime == 0) return std::unexpected("format has an unsupported packet time");
  return {};
}

nlohmann::json EventStreamFormat::toJson() const {
  const auto kept = [](std::int32_t negative, std::uint32_t value) {
    // A negative goes before the unsigned field, so a stored -2 is written as -2 again and is
    // still refused or judged after the next load. Each branch makes its own JSON value; a plain
    // choice between the two integers would turn -2 into 4294967294.
    return negative < 0 ? nlohmann::json(negative) : nlohmann::json(value);
  };
  return {{"numberOfChannels", kept(storedNegativeChannels, numberOfChannels)},
          {"sampleRate", kept(storedNegativeSampleRate, sampleRate)},
          {"audioFormat", audioFormat},
          {"packetTime", packetTime},
          {"packetTimeCustomMicroseconds", packetTimeCustomMicroseconds}};
}

}  // namespace orvex
