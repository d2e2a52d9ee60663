#pragma once

// The payload converter of one stream (inbound or outbound RTP, SIP call,
// recording), made for its sample rate and channel count: L16 and L24 (big
// endian), G.711 mu-law and A-law, Opus multistream (two channels as one
// coupled stereo stream, the plain stereo packet of RTP Opus; any other count
// as one uncoupled mono stream per channel) and one WavPack block per packet.
// The integer and G.711 paths take no lock; the Opus handles and the WavPack
// encoder are serialised by the converter's mutex (SetOpusSettings arrives on
// a gRPC thread).
//
// Opus runs only at its own rates (8, 12, 16, 24, 48 kHz). A converter for
// any other rate has no Opus encoder or decoder and refuses Opus with a clear
// error: coding 44.1 or 96 kHz frames as 48 kHz audio would change pitch and
// timing. Streams check OpusRateError before they accept the format.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/IAudioFormatConverter.h"
#include "common/OpusEncoderSettings.h"

struct OpusMSEncoder;
struct OpusMSDecoder;

namespace orvex::wavpack {
class BlockEncoder;
}

class AudioFormatConverter final : public IAudioFormatConverter {
 public:
  AudioFormatConverter(std::int32_t sample_rate, std::int32_t channels, const OpusEncoderSettings& settings);
  // Default settings: low delay when the flag is set, else music; automatic
  // bitrate, complexity 9, FEC on, DTX off, no expected loss.
  AudioFormatConverter(std::int32_t sample_rate, std::int32_t channels, bool low_delay);
  ~AudioFormatConverter() override;
  AudioFormatConverter(const AudioFormatConverter&) = delete;
  AudioFormatConverter& operator=(const AudioFormatConverter&) = delete;

  std::size_t ConvertToFormat(const float* in, std::uint8_t* out, std::size_t frames,
                              std::uint64_t format) override;
  std::size_t ConvertFromFormat(const std::uint8_t* payload, float* out, std::size_t payload_bytes,
                                std::size_t max_frames, std::uint64_t format) override;
  bool SetOpusSettings(const OpusEncoderSettings& settings) override;
  // The most bytes one Opus packet may take, given to the encoder as the most
  // it writes (it then codes the packet to fit, whatever its bitrate); 0 for
  // no bound beyond the output's size. Set before the first packet.
  void LimitOpusPacketBytes(std::size_t bytes);
  // L16 and L24 decoded straight into one block of frames per channel (no
  // interleaved copy between): the whole frames decoded, at most max_frames.
  // Other formats give 0: they decode through ConvertFromFormat.
  std::size_t ConvertFromPcmPlanar(const std::uint8_t* payload, float* const* channels, std::size_t payload_bytes,
                                   std::size_t max_frames, std::uint64_t format) const;
  static bool DecodesPlanar(std::uint64_t format);
  // L16 and L24 encoded straight from one block of frames per channel (no
  // interleaved copy between): the payload bytes, the same as interleaving
  // and ConvertToFormat give. Other formats give 0.
  std::size_t ConvertPlanarToPcm(const float* const* channels, std::uint8_t* out, std::size_t frames,
                                 std::uint64_t format) const;

  std::size_t ConvertToSint16(const float* in, std::uint8_t* out, std::size_t frames);
  std::size_t ConvertToSint24(const float* in, std::uint8_t* out, std::size_t frames);
  std::size_t ConvertToG711U(const float* in, std::uint8_t* out, std::size_t frames);
  std::size_t ConvertToG711A(const float* in, std::uint8_t* out, std::size_t frames);
  std::size_t ConvertToOpus(const float* in, std::uint8_t* out, std::size_t frames);
  std::size_t ConvertToWavPack(const float* in, std::uint8_t* out, std::size_t frames);
  std::size_t ConvertFromSint16(const std::uint8_t* payload, float* out, std::size_t payload_bytes,
                                std::size_t max_frames);
  std::size_t ConvertFromSint24(const std::uint8_t* payload, float* out, std::size_t payload_bytes,
                                std::size_t max_frames);
  std::size_t ConvertFromG711U(const std::uint8_t* payload, float* out, std::size_t payload_bytes,
                               std::size_t max_frames);
  std::size_t ConvertFromG711A(const std::uint8_t* payload, float* out, std::size_t payload_bytes,
                               std::size_t max_frames);
  std::size_t ConvertFromOpus(const std::uint8_t* payload, float* out, std::size_t payload_bytes,
                              std::size_t max_frames);
  std::size_t ConvertFromWavPack(const std::uint8_t* payload, float* out, std::size_t payload_bytes,
                                 std::size_t max_frames);

  // Empty when Opus can run at the rate, else the sentence that refuses it.
  static std::string OpusRateError(std::int32_t sample_rate);

 private:
  const std::int32_t sample_rate_;
  const std::int32_t channels_;
  std::mutex lock_;
  std::size_t opus_packet_limit_ = 0;  // under lock_
  OpusMSEncoder* opus_encoder_ = nullptr;
  OpusMSDecoder* opus_decoder_ = nullptr;
  std::unique_ptr<orvex::wavpack::BlockEncoder> wavpack_;
  std::vector<std::uint8_t> wavpack_scratch_;
};
