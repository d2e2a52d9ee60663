#pragma once

// Conceals lost packets of a forwarded L16/L24 RTP stream without decoding
// it. For a missing packet it sends the last real one again under the
// expected sequence number and timestamp; after `fade_after_lost_packets`
// losses in a row the repeated audio fades out to silence, and once real
// packets have been back for `restore_after_packets` they fade in again. A
// linear timecode channel is never faded: while packets are missing it
// carries timecode that continues the last decoded frame.
//
// Driven by one thread (the forwarding stream's release thread), which calls
// OnReal or Conceal once per packet slot, in slot order. The counters and
// flags are atomics that status readers on other threads load relaxed.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio/ConcealmentSettings.h"
#include "audio/LtcDecoder.h"
#include "audio/LtcGenerator.h"
#include "audio/RtpPayload.h"

namespace orvex {

class PacketConcealer {
 public:
  PacketConcealer(const ConcealmentSettings& settings, ConcealmentEvents events);

  std::size_t ExpectedPayloadBytes() const;
  // The audio payload of a packet when its header is sound and its length is
  // the expected one; the first packet of another length is reported once.
  std::optional<rtp::PayloadSpan> AudioPayload(const std::vector<std::uint8_t>& packet);

  // A real packet arrived in its slot; `out` receives the packet to send.
  void OnReal(const std::uint8_t* packet, std::size_t length, std::vector<std::uint8_t>& out);
  // The packet of this slot is missing: true when `out` holds one to send.
  bool Conceal(std::uint32_t timestamp, std::uint16_t sequence, std::vector<std::uint8_t>& out);
  // A packet arrived after its slot was concealed: true when it was one of
  // the last 64 concealed (counted as concealed then arrived).
  bool NoteLate(std::uint32_t timestamp);
  // The source stopped and its owner makes no more slots until it is back:
  // the timecode ends with it, and what comes back is read afresh, shown
  // locked only once it locks.
  void SourceStopped();

  std::uint64_t packets_concealed() const { return packets_concealed_.load(std::memory_order_relaxed); }
  std::uint64_t concealed_then_arrived() const { return concealed_then_arrived_.load(std::memory_order_relaxed); }
  std::uint64_t fades() const { return fades_.load(std::memory_order_relaxed); }
  bool muted() const { return muted_.load(std::memory_order_relaxed); }
  bool ltc_locked() const { return ltc_locked_.load(std::memory_order_relaxed); }
  FadeState fade_state() const { return state_; }
  float gain() const { return static_cast<float>(gain_); }
  const ConcealmentSettings& settings() const { return settings_; }

 private:
  void RememberConcealed(std::uint32_t timestamp);
  void StartFadeOut();
  void ApplyGain(std::uint8_t* payload);
  void FeedLtc(const std::uint8_t* payload);
  void WriteLtc(std::uint8_t* payload);
  void FinishRestore();
  std::size_t BytesPerSample() const { return settings_.l24 != 0 ? 3 : 2; }
  std::size_t FrameBytes() const { return settings_.channels * BytesPerSample(); }
  double FullScale() const { return settings_.l24 != 0 ? 8388608.0 : 32768.0; }

  // Timestamps of concealed packets remembered for NoteLate.
  static constexpr std::size_t kConcealedRing = 64;

  ConcealmentSettings settings_;
  ConcealmentEvents events_;
  std::vector<std::uint8_t> last_real_;
  FadeState state_ = FadeState::kNormal;
  double gain_ = 1.0;
  double step_;
  std::uint32_t lost_ = 0;
  std::uint32_t real_ = 0;
  bool size_mismatch_reported_ = false;
  std::optional<ltc::LtcDecoder> ltc_decoder_;
  std::optional<ltc::LtcGenerator> ltc_generator_;
  std::vector<float> ltc_scratch_;
  std::array<std::uint32_t, kConcealedRing> concealed_{};
  std::size_t concealed_write_ = 0;
  std::size_t concealed_fill_ = 0;
  std::atomic<std::uint64_t> packets_concealed_{0};
  std::atomic<std::uint64_t> concealed_then_arrived_{0};
  std::atomic<std::uint64_t> fades_{0};
  std::atomic<bool> muted_{false};
  std::atomic<bool> ltc_locked_{false};
};

}  // namespace orvex
