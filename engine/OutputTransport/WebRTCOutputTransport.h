#pragma once

// The sender under one browser user's outbound audio stream: no socket, it
// cuts the fixed 12-byte RTP header off each finished packet and hands the
// payload and its RTP timestamp to a callback, which passes it to the
// browser's outgoing WebRTC audio track as one media frame (the track
// packetises it again). The browser
// panel makes one per audio track; MarkClosed, Reopen and SetCallback serve an
// owner that keeps one sender across a change of track.
//
// The callback runs with the callback mutex held: once SetCallback or Reopen
// returns, the old callback is never called again. Lock order: callback mutex
// before error mutex.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "OutputTransport/IOutputTransport.h"

class WebRTCOutputTransport : public IOutputTransport {
 public:
  // The payload pointer is valid only during the call; the timestamp is the packet's RTP timestamp.
  using PayloadCallback =
      std::function<void(const std::uint8_t* payload, std::size_t length, std::uint32_t rtp_timestamp)>;

  WebRTCOutputTransport(std::uint32_t session_id, PayloadCallback callback);

  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                 std::uint16_t sequence) override;
  bool IsReady() const override { return open_.load(std::memory_order_acquire); }
  bool HandlesRtpPacketization() const override { return true; }
  std::string GetLastError() const override;
  std::string GetDescription() const override { return description_; }

  void SetCallback(PayloadCallback callback);
  void MarkClosed(const std::string& reason);
  void Reopen(PayloadCallback callback);

  std::uint32_t session_id() const { return session_id_; }

 private:
  void SetLastError(std::string error);
  std::string Prefix() const;

  const std::uint32_t session_id_;
  PayloadCallback callback_;
  std::mutex callback_mutex_;
  std::atomic<bool> open_{true};
  std::string last_error_;
  mutable std::mutex error_mutex_;
  const std::string description_;
};
