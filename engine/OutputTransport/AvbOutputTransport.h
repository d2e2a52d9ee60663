#pragma once

// An outbound stream as an IEEE 1722 AAF talker: each RTP packet is cut into
// AVTP frames of one SR-class interval, stamped with its gPTP presentation
// time, queued, and sent VLAN-tagged on raw Ethernet by a pacing thread one
// class interval apart. Declares the stream's MSRP talker reservation.
// SendAudio runs on the stream's sending thread (it alone decides the sample
// sizes and declares the talker); the pacing thread is the only sender of
// frames; queue, schedule and sequence counter are guarded by the queue
// lock. A frame is due when its first sample is the present (by the packet's
// RTP timestamp on the PTP clock), moved by the lag the stream's samples
// have (the least of the last second: a forwarded source's latency): one
// class interval after the one before while packets come on time; frames a
// held-up sender owed catch up a quarter interval apart.
// A send that fails has the pacing thread look at the interface (at most each
// kRecoveryInterval until frames go again): one removed and made again under
// its name (a VLAN, USB or virtual interface) gets the socket opened anew, and
// the frames carry the source address of the interface they leave by. The
// live status tells the link as it is, and a send error only while sends fail.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/AvbSettingsConfig.h"
#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"
#include "net/RawEthernetSocket.h"
#include "OutputTransport/IOutputTransport.h"
#include "OutputTransport/OutputMediaFormat.h"

namespace orvex::avb {
class MsrpParticipant;
}

class AvbOutputTransport : public IOutputTransport {
 public:
  static constexpr std::size_t kMaxQueuedFrames = 512;
  static constexpr std::size_t kQueueGrowth = 16;
  static constexpr std::size_t kMaxFrameBytes = 1522;
  static constexpr std::chrono::milliseconds kMaxScheduleAhead{8};
  static constexpr std::chrono::milliseconds kRecoveryInterval{100};
  // The window over which the least lag of the packets' samples is the stream's.
  static constexpr std::chrono::seconds kLagWindow{1};

  AvbOutputTransport(const RemoteAddressConfig& destination, const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                     const OutputMediaFormat& format);
  ~AvbOutputTransport() override;

  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                 std::uint16_t sequence) override;
  bool IsReady() const override;
  std::string GetLastError() const override;
  std::string StartRefusal() const override { return start_refusal_; }
  std::string GetDescription() const override;
  std::uint64_t GetDroppedPackets() const override { return dropped_.load(std::memory_order_relaxed); }
  orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const override;

  std::uint64_t stream_id() const { return stream_id_; }

 private:
  struct QueuedFrame {
    std::array<std::uint8_t, kMaxFrameBytes> bytes;
    std::size_t length = 0;
    std::chrono::steady_clock::time_point due;
  };

  bool EnsureFormat(std::size_t payload_bytes);
  void DeclareReservation();
  void PacingLoop();
  // Pacing thread only, after a send failed: true once frames can go again.
  bool Recover();
  void SetError(const std::string& text);
  // The queue is a ring over slots that grows in blocks up to its limit.
  QueuedFrame* PushSlot();

  const orvex::avb::AvbSettingsConfig avb_;
  const OutputMediaFormat format_;
  std::string interface_;
  orvex::RawEthernetSocket socket_;
  std::shared_ptr<orvex::avb::MsrpParticipant> participant_;
  std::uint64_t stream_id_ = 0;
  std::array<std::uint8_t, 6> destination_{};
  std::uint32_t samples_per_frame_ = 0;
  std::uint32_t source_bytes_ = 0;
  std::uint32_t wire_bytes_ = 0;
  // The sample size of the last payload refused (8 or 40 bits, say), 0 when
  // none is: its error stands until a payload decides a size it carries.
  std::uint32_t refused_bytes_ = 0;
  std::int64_t max_transit_ns_ = 0;
  std::chrono::nanoseconds class_interval_{0};
  std::uint16_t vlan_id_ = 2;
  std::uint8_t priority_ = 3;
  bool talker_declared_ = false;
  bool reopen_failed_ = false;  // told once, until the socket opens again (pacing thread only)
  std::uint8_t sequence_ = 0;
  bool ready_ = false;
  // What kept the talker from becoming ready, as its live status names it: an
  // interface that is not there, or a socket that failed on one that is (no
  // CAP_NET_RAW); none for a format it cannot carry, which its error says.
  std::optional<orvex::ConnectionError> failure_;

  std::mutex queue_mutex_;
  std::condition_variable queue_wake_;
  std::vector<QueuedFrame> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  // The schedule (under the queue lock): the last frame's due time, and the
  // stream's lag, the least of the last window's.
  std::chrono::steady_clock::time_point last_due_{};
  bool lag_known_ = false;
  std::int64_t stream_lag_ns_ = 0;
  std::int64_t window_lag_ns_ = 0;
  std::chrono::steady_clock::time_point lag_window_start_{};
  std::thread pacer_;
  // Set by the constructor alone, when the host refused the pacer.
  std::string start_refusal_;
  std::atomic<bool> stop_{false};

  std::atomic<std::uint64_t> frames_sent_{0};
  std::atomic<std::uint64_t> bytes_sent_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> send_errors_{0};
  std::atomic<bool> last_send_failed_{false};
  std::atomic<std::int64_t> last_send_ms_{0};
  mutable std::mutex error_mutex_;
  std::string last_error_;
};
