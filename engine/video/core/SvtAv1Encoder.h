#pragma once

// AV1 encoding with SVT-AV1 for real-time, low-delay, constant-bit-rate
// streaming: at most one temporal unit out per frame in, temporal delimiters
// removed, and every keyframe led by the sequence header. The library is set
// up on the first Encode and again when the encoding size changes.

#include <svt-av1/EbSvtAv1Enc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "video/core/IVideoEncoder.h"

namespace orvex::video {

// The configuration fields the encoder sets for a format and a size; the
// library's defaults stay in every other field.
void ChooseSvtAv1Settings(const Format& format, std::uint32_t width, std::uint32_t height,
                          unsigned hardware_threads, EbSvtAv1EncConfiguration& config);

// Why SVT-AV1 cannot encode pictures of this size; empty when it can. The
// library takes sides of at least 64 and, coding 4:2:0, only even ones; the
// engine judges a configured size with this before an encoder is made.
std::string Av1PictureSizeError(std::uint32_t width, std::uint32_t height);

class SvtAv1Encoder final : public IVideoEncoder {
 public:
  explicit SvtAv1Encoder(const Format& format) : format_(format) {}
  ~SvtAv1Encoder() override { Shutdown(nullptr); }
  SvtAv1Encoder(const SvtAv1Encoder&) = delete;
  SvtAv1Encoder& operator=(const SvtAv1Encoder&) = delete;

  bool Encode(const Frame& frame, std::vector<EncodedPicture>& out, std::string& error) override;
  void RequestKeyframe() override { keyframe_requested_.store(true); }
  std::string Backend() const override { return "SVT-AV1"; }
  const Format& format() const override { return format_; }

  // The settings of the last set-up; for tests and statistics.
  const EbSvtAv1EncConfiguration& configuration() const { return config_; }

 private:
  bool Setup(std::uint32_t width, std::uint32_t height, std::string& error);
  // Flushes and releases the library, appending the pictures it still held
  // to out when given; nothing without a handle.
  void Shutdown(std::vector<EncodedPicture>* out);
  // Appends the packet's picture unless it is empty; releases the packet.
  bool TakePacket(EbBufferHeaderType* packet, std::vector<EncodedPicture>& out);

  // The times of a picture sent, found again by its presentation time stamp.
  struct SentPicture {
    std::int64_t pts = -1;
    std::uint32_t timestamp = 0;
    std::int64_t capture_time_ns = 0;
  };

  Format format_;
  EbComponentType* handle_ = nullptr;
  EbSvtAv1EncConfiguration config_{};
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::atomic<bool> keyframe_requested_{false};
  std::int64_t counter_ = 0;
  // More than the pictures the library holds back at once.
  std::array<SentPicture, 64> sent_{};
  std::uint32_t last_timestamp_ = 0;
  std::int64_t last_capture_time_ns_ = 0;
  std::vector<std::uint8_t> sequence_header_;
  std::vector<std::uint8_t> y_, u_, v_;
  std::vector<std::uint8_t> luma_, cb_, cr_;
};

VideoEncoderPtr CreateAv1Encoder(const Format& format, std::string& error);
std::string SvtAv1Version();

}  // namespace orvex::video
