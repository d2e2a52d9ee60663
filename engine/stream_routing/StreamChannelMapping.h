#pragma once

// One route into an outgoing channel of the timestamp-preserving matrix: the
// incoming channel's buffer, read through a read position of this route's own
// (so a channel routed to several outgoing channels feeds each with every
// sample), and a gain in dB. Copies share the read position; it is given back
// to the buffer when the last copy goes.

#include <cmath>
#include <cstdint>
#include <memory>

#include "stream_routing/TimestampPreservingChannelBuffer.h"

struct StreamChannelMapping {
  static constexpr float kMaxGainDb = 18.0f;

  StreamChannelMapping() = default;
  StreamChannelMapping(std::shared_ptr<TimestampPreservingChannelBuffer> channel_buffer, std::uint32_t stream,
                       std::uint32_t channel, float gain_db)
      : buffer(std::move(channel_buffer)),
        incoming_stream_id(stream),
        incoming_channel_index(channel),
        gain(std::fmin(gain_db, kMaxGainDb)),
        linear_gain(gain == 0.0f ? 1.0f : static_cast<float>(std::pow(10.0, static_cast<double>(gain) / 20.0))) {
    if (buffer) reader = std::shared_ptr<Reader>(new Reader{buffer, buffer->AddReader()});
  }

  std::size_t read_position() const { return reader ? reader->id : TimestampPreservingChannelBuffer::kDefaultReader; }

  std::shared_ptr<TimestampPreservingChannelBuffer> buffer;
  std::uint32_t incoming_stream_id = 0;
  std::uint32_t incoming_channel_index = 0;
  float gain = 0.0f;
  float linear_gain = 1.0f;

 private:
  struct Reader {
    std::shared_ptr<TimestampPreservingChannelBuffer> buffer;
    std::size_t id;
    ~Reader() { buffer->ReleaseReader(id); }
  };
  std::shared_ptr<Reader> reader;
};
