#pragma once

// The audio format of a scheduled event party line's peer streams, with the
// engine's payload format code and packet time code.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace audio_worker {
class EventStreamFormat;
}

namespace orvex {

struct EventStreamFormat {
  // Wide enough for every count a request can give, so that a count past
  // what a stream carries is refused by validate(), never cut to its low bits.
  std::uint32_t numberOfChannels = 1;
  std::uint32_t sampleRate = 48000;
  std::uint64_t audioFormat = 2;  // payload format code: 2 L16, 4 L24, 256 Opus, 258/259 G.711, 260 WavPack, 0 none
  std::uint64_t packetTime = 5;   // PacketTime number; 7 custom, 0 unsupported
  std::uint32_t packetTimeCustomMicroseconds = 0;
  // A negative channel count or sample rate as a stored file holds it (0 when
  // it holds none): kept, so that validate() refuses it in the words a
  // request with it is refused in and a rewrite of the file keeps it as read.
  std::int32_t storedNegativeChannels = 0;
  std::int32_t storedNegativeSampleRate = 0;

  EventStreamFormat() = default;
  explicit EventStreamFormat(const audio_worker::EventStreamFormat& message);
  explicit EventStreamFormat(const nlohmann::json& value);

  std::expected<void, std::string> validate() const;
  nlohmann::json toJson() const;

  friend bool operator==(const EventStreamFormat&, const EventStreamFormat&) = default;
};

// The payload format code of an API Codec number (0 for one the streams can't carry).
std::uint64_t PayloadFormatOfCodec(int codec);

}  // namespace orvex
