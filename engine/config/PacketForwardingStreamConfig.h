#pragma once

// The stored record of a packet forwarder (section "packetForwarders"): the
// RTP packets of one source sent on to its destinations without decoding.
// The video formats and the kept request are messages, held behind pointers
// so that this header needs no generated code; the record copies them deeply.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/IConfig.h"
#include "config/RemoteAddressConfig.h"
#include "config/delta/ConfigDelta.h"

namespace audio_worker {
class PacketForwardingStream;
class VideoFormat;
}  // namespace audio_worker

class PacketForwardingStreamConfig : public IConfig {
 public:
  struct Concealment {
    bool enabled = false;
    std::int32_t codec = 0;  // the API's Codec
    std::int32_t number_of_channels = 0;
    std::uint32_t fade_after_lost_packets = config_delta::kConcealmentFadeAfterLostPackets;
    std::uint32_t restore_after_packets = config_delta::kConcealmentRestoreAfterPackets;
    std::uint32_t fade_milliseconds = config_delta::kConcealmentFadeMilliseconds;
    bool ltc_enabled = false;
    std::int32_t ltc_channel = 0;
  };

  // The longest buffer a forwarding stream holds, in ms. A retimed stream
  // keeps up to four buffer lengths of packets before it trims (40 s here),
  // and its timestamps, the queue's order and the trim compare within 32-bit
  // serial arithmetic, that is within 2^31 ticks: at the highest sample rate
  // (384 kHz) 40 s is 15.4 million ticks, and the buffer plus the forwarding
  // lead added to each timestamp stay as far inside. The queue's count
  // follows the span (two packets per packet time of it), so a 48 kHz
  // stream of 1 ms packets holds at most 80,000 packets, about 100 MB of
  // full-size datagrams, and 10,000 in steady running. Beyond some 23
  // minutes the span no longer fits 31 bits at 384 kHz, and the queue, no
  // longer trimmed by span, grew with the source. The API refuses a longer
  // (or negative) buffer; a stored one is held at this length (or at 0).
  static constexpr std::int32_t kMaxBufferMilliseconds = 10000;

  std::uint32_t session_id = 0;
  RemoteAddressConfig source_address;
  std::vector<RemoteAddressConfig> destination_addresses;
  std::int32_t buffer_milliseconds = 0;
  std::vector<std::uint32_t> id_bytes;
  std::string stream_name;
  bool update_media_clock_on_send = false;
  std::int32_t sample_rate = 0;
  std::uint64_t packet_time = 0;
  std::uint32_t packet_time_custom_microseconds = 0;
  bool relay_destination_responses = false;
  std::int64_t provisioned_at = 0;
  Concealment packet_loss_concealment;
  std::int32_t kind = 0;  // PacketForwardingKind: 1 audio, 2 video, 3 data
  std::uint32_t number_of_channels = 0;
  std::int32_t receive_video_codec = 0;  // VideoCodec
  std::int32_t send_video_codec = 0;

  PacketForwardingStreamConfig();
  // Reads the current keys and the older ones (flat source keys, string
  // destinations, "jitter_milliseconds", per-destination ports and
  // interfaces). Throws std::runtime_error for a key of the wrong JSON type,
  // and for a record or a kept request that the API would refuse.
  explicit PacketForwardingStreamConfig(nlohmann::json value);
  explicit PacketForwardingStreamConfig(const audio_worker::PacketForwardingStream& message);
  PacketForwardingStreamConfig(const PacketForwardingStreamConfig& other);
  PacketForwardingStreamConfig(PacketForwardingStreamConfig&& other) noexcept;
  PacketForwardingStreamConfig& operator=(const PacketForwardingStreamConfig& other);
  PacketForwardingStreamConfig& operator=(PacketForwardingStreamConfig&& other) noexcept;
  ~PacketForwardingStreamConfig() override;

  const audio_worker::VideoFormat& receive_video_format() const { return *receive_video_format_; }
  const audio_worker::VideoFormat& send_video_format() const { return *send_video_format_; }
  // The forwarder's own request, kept when its video must be transcoded; null otherwise.
  const audio_worker::PacketForwardingStream* video_transcode() const { return video_transcode_.get(); }

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::PacketForwardingStream* message) const;
  // The video codecs and formats into a stream message.
  void WriteVideoFields(audio_worker::PacketForwardingStream* out) const;

 private:
  std::unique_ptr<audio_worker::VideoFormat> receive_video_format_;
  std::unique_ptr<audio_worker::VideoFormat> send_video_format_;
  std::unique_ptr<audio_worker::PacketForwardingStream> video_transcode_;
};
