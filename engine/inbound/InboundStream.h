#pragma once

// One AES67/RTP receive stream (one leg of a session): the transport that owns
// the local port hands it every datagram on its receive thread. The stream
// parses the RTP header, places the packet on the local media-clock timeline
// (the sender's announced offset for COMMON_PTP sources, the retimer's
// measured offset for INDEPENDENT ones), decodes the payload and writes each
// channel into its AudioChannel at the placed index. Legs of one session share
// an InboundChannelSet.
//
// Its supervision thread (about once a second) reports timestamp anomalies,
// refreshes the SDP clock announcement, checks the playout delay against the
// measured latency, declares overdue packets lost, evaluates a statistics
// window every 10 s and detects a dead link after 451 ms without packets.
//
// Threads: ProcessPacket/ProcessPtpIDPacket on the transport's receive thread
// (one at a time); the supervision thread; service threads read counters.
// The receive lock serialises placement and writing against attaching, the
// supervision thread's use of the set and destruction; lock order is receive
// lock, then set lock, then the offset registry's lock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/RealtimeErrorCount.h"
#include "config/InboundAudioStreamConfig.h"
#include "InboundTransport/IReceiveStream.h"
#include "InboundTransport/StreamKey.h"
#include "inbound/RtpLatencyMeter.h"
#include "inbound/SenderTimeline.h"
#include "statistics/StatisticsResets.h"
#include "timing/LogTimerBackoff.h"
#include "timing/PtpTime.h"
#include "timing/RtpStreamStats.h"
#include "common/SourceClockIdentity.h"

class AudioChannel;
class AudioFormatConverter;
class AudioInterleaver;
class AutomationManager;
class InboundChannelSet;

namespace orvex {
class AudioTuning;
class MediaClockRetimer;
}  // namespace orvex

class InboundStream final : public IReceiveStream {
 public:
  // ClockReference values of the API.
  enum ClockReference : std::uint8_t { kClockAuto = 0, kClockCommonPtp = 1, kClockIndependent = 2 };
  // A link is dead after this long without a packet.
  static constexpr std::int64_t kDeadAfterNs = 450'999'999;
  static constexpr std::int64_t kStatsWindowNs = 10'000'000'000;
  // The automatic playout-delay raise never goes beyond this.
  static constexpr std::int64_t kAutoPlayoutLimitMs = 50;

  // Why packets were dropped before they reached the channels.
  struct DropCounts {
    std::uint64_t too_short = 0;        // under 12 bytes or a header longer than the packet
    std::uint64_t wrong_version = 0;    // not RTP version 2
    std::uint64_t rtcp = 0;             // RTCP sharing the port
    std::uint64_t bad_padding = 0;      // a padding count of 0 or beyond the packet
    std::uint64_t wrong_length = 0;     // payload not the packet's whole frames
    std::uint64_t second_sender = 0;    // another SSRC while the stream's sender lives
    std::uint64_t placement = 0;        // late, early or duplicate
    std::uint64_t held = 0;             // held until the media clock offset is calibrated
    std::uint64_t total() const {
      return too_short + wrong_version + rtcp + bad_padding + wrong_length + second_sender + placement + held;
    }
  };

  struct MediaTiming {
    std::int64_t latency_us = 0;
    std::int64_t jitter_us = 0;
  };

  // resolved_source: the address its owner looked the source up at and
  // registers it under; resolved_sender: the address its multicast sender
  // gave then (empty when none). Each is looked up here when not given.
  InboundStream(const InboundAudioStreamConfig& config, std::shared_ptr<orvex::AudioTuning> tuning,
                unsigned int audio_drift_packets, std::shared_ptr<AutomationManager> automation,
                const std::string& resolved_source = {},
                const std::optional<std::string>& resolved_sender = std::nullopt);
  ~InboundStream() override;
  InboundStream(const InboundStream&) = delete;
  InboundStream& operator=(const InboundStream&) = delete;

  // Joins the stream to its channel set; once, right after construction.
  void attach_channels(std::shared_ptr<InboundChannelSet> set);

  void ProcessPacket(std::uint8_t* data, std::uint32_t length) override;
  void ProcessPtpIDPacket(std::uint8_t* data, std::uint32_t length) override;
  std::uint32_t GetMulticastSenderFilter() const override;
  ReceiveFormatHint GetReceiveFormatHint() const override;
  std::string GetMulticastSenderAddress() const override;

  orvex::RtpStreamStats::Counters get_receive_statistics();
  std::optional<orvex::RtpStreamStats::Counters> get_combined_receive_statistics(unsigned* legs);
  std::optional<MediaTiming> get_media_timing() const;

  std::uint8_t resolve_clock_reference() const;
  void refresh_announced_clock();
  // The playout point and the horizon at a reading of the media clock.
  orvex::RtpStreamStats::Deadline deadline(const PtpTime& now) const;
  std::int64_t early_window_ms() const;

  // Supervision steps (the thread runs them in this order about once a second).
  void report_clock_mismatches();
  void check_playout_delay();
  struct StatsWindowState;
  void evaluate_stats_window(std::int64_t now_ns, StatsWindowState& state);
  // Asks the supervision thread for a pass now; passes counts the passes done.
  void WakeSupervision();
  std::uint64_t supervision_passes() const { return supervision_passes_.load(std::memory_order_acquire); }

  DropCounts drop_counts() const;
  bool dead() const { return dead_.load(std::memory_order_acquire); }
  // While packets arrive that do not fit the stream's format: what arrives
  // against what the stream expects ("packets of 292 bytes: 2 channels of L24
  // at 1 ms expect 288"); empty otherwise. Such packets count as arrivals
  // that could not be decoded, so the link does not read dead.
  std::string format_mismatch() const;
  static constexpr std::int64_t kMismatchEndsAfterNs = 1'000'000'000;
  // The text of a payload length against the stream's format.
  static std::string MismatchText(std::size_t payload_bytes, std::uint16_t channels, std::uint64_t format,
                                  std::uint32_t frames_per_packet, std::uint32_t sample_rate);
  std::uint8_t effective_clock_reference() const { return effective_reference_.load(std::memory_order_relaxed); }
  // The SSRC of the last packet accepted, and whether one was seen.
  std::optional<std::uint32_t> last_ssrc() const;
  // How often the leg's timeline jumped and the offset was calibrated afresh.
  std::uint64_t recalibrations() const { return recalibrations_.load(std::memory_order_relaxed); }
  std::uint64_t timestamp_anomalies() const { return timestamp_anomalies_.load(std::memory_order_relaxed); }
  std::optional<orvex::SourceClockIdentity> source_clock_identity() const;
  const orvex::MediaClockRetimer* retimer() const { return retimer_.get(); }
  std::shared_ptr<InboundChannelSet> channel_set();
  bool own_output_loop() const { return own_output_loop_.load(std::memory_order_relaxed); }

  std::uint32_t session_id() const { return session_id_; }
  // The RTP timestamp of the last packet received.
  std::uint32_t last_rtp_timestamp() const { return last_rtp_timestamp_.load(std::memory_order_relaxed); }
  const StreamKey& stream_key() const { return stream_key_; }
  std::uint32_t port() const { return port_; }
  const std::string& source_address() const { return source_address_; }
  // The address the source gave when the stream started (a host name looked
  // up then), which the stream receives from whatever the name gives later;
  // empty when it gave none.
  const std::string& joined_address() const { return joined_address_; }
  std::uint16_t channel_count() const { return channel_count_; }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint32_t frames_per_packet() const { return frames_per_packet_; }
  std::uint64_t audio_format() const { return audio_format_; }
  std::int32_t packet_time_code() const { return packet_time_code_; }
  std::uint32_t custom_packet_time_us() const { return custom_packet_time_us_; }
  bool redundant_leg() const { return redundant_leg_; }
  const RemoteAddressConfig& remote_address() const { return remote_address_; }
  std::int64_t session_version() const { return session_version_; }
  std::uint64_t provisioned_at() const { return provisioned_at_; }
  const std::string& stream_name() const { return stream_name_; }
  std::int32_t encryption_method() const { return encryption_method_; }
  std::atomic<bool> infrastructure{false};
  // Receiving switched off: every packet is dropped while it is set. The
  // switch is the session's (held by its channel set once the leg is
  // attached): switching one leg switches every leg, also one added later.
  bool receive_off() const;
  void set_receive_off(bool off);
  // The counters' baselines of "reset statistics", for the listings.
  orvex::StatisticsBaselines statistics_baselines;

 private:
  void process_packet(std::uint8_t* data, std::uint32_t length);
  // A packet of the payload length that the format cannot take (receive
  // thread), and the end of an episode (supervision thread).
  void note_format_mismatch(std::size_t payload_length, std::uint32_t ssrc);
  void end_format_mismatch(std::int64_t now_ns);
  // The stream comes back to life (under the receive lock).
  void revive_locked();
  // An Opus stream coding at another rate than its 48 kHz RTP clock.
  bool rescales_opus_clock() const;
  // A packet's RTP timestamp on the stream's own sample clock; for a stream
  // that rescales the Opus clock also less the announced offset (ticks of the
  // 48 kHz clock), which other streams take off later.
  std::uint32_t stream_timestamp(std::uint32_t wire_timestamp, std::int64_t now_ns, std::uint32_t announced_offset);
  // Watches the retimed placements for a jump of the sender's timeline.
  void note_timeline(orvex::RtpStreamStats::PlacementKind kind, std::int64_t now_ns);
  void detect_dead_links();
  void supervision_pass(std::int64_t now_ns, StatsWindowState& state, std::int64_t& next_window_ns);
  std::string source_text() const;
  std::int64_t playout_delay_ms() const;

  // Format and identity.
  std::uint16_t channel_count_ = 0;  // 0-256
  // The switch of a leg not (yet) in a set.
  std::atomic<bool> own_receive_off_{false};
  std::uint32_t sample_rate_ = 0;
  std::uint32_t frames_per_packet_ = 48;
  std::uint64_t audio_format_ = 4;
  std::uint8_t bytes_per_sample_ = 3;
  std::int32_t packet_time_code_ = 0;
  std::uint32_t custom_packet_time_us_ = 0;
  std::uint32_t session_id_ = 0;
  std::string source_address_;
  RemoteAddressConfig remote_address_;
  bool redundant_leg_ = false;
  std::int32_t encryption_method_ = 0;
  std::uint32_t port_ = 0;
  std::string destination_interface_;
  StreamKey stream_key_;
  std::string joined_address_;
  // The multicast sender's address, looked up once when the stream was made.
  std::string sender_address_;
  std::string stream_name_;
  std::uint32_t transport_protocol_ = 0;
  std::int64_t session_version_ = 0;
  std::uint64_t provisioned_at_ = 0;

  // Channels and set (under the receive lock).
  std::mutex receive_lock_;
  std::vector<AudioChannel*> channels_;
  std::shared_ptr<InboundChannelSet> channel_set_;
  std::uint32_t leg_id_ = 0;
  std::atomic<bool> attached_{false};

  // Receive-thread state.
  std::atomic<std::int64_t> last_arrival_ns_{0};
  std::atomic<std::uint32_t> last_rtp_timestamp_{0};
  // An Opus stream's 48 kHz RTP clock, unwrapped, while the stream codes
  // at another rate; taken anew from the media clock after a silence.
  bool opus_clock_known_ = false;
  std::int64_t opus_clock_ = 0;
  bool have_previous_ = false;
  std::uint16_t previous_sequence_ = 0;
  std::uint32_t previous_timestamp_ = 0;
  // The SSRC the stream plays while it lives; the second sender's log pacing.
  bool ssrc_locked_ = false;
  std::uint32_t locked_ssrc_ = 0;
  bool second_sender_logged_ = false;
  std::int64_t last_second_sender_log_ns_ = 0;
  std::atomic<std::uint64_t> last_ssrc_{0};   // bit 32 set once one was seen
  // A run of retimed packets outside the window, and since when.
  bool off_timeline_ = false;
  std::int64_t off_timeline_since_ns_ = 0;
  std::atomic<std::uint64_t> recalibrations_{0};
  // An independent sender's lag behind the media clock, to see it restart
  // while the offset is still being calibrated.
  SenderTimeline sender_timeline_;
  // Jumps of the sender's timeline while calibrating, logged at powers of two.
  RealtimeErrorCount timeline_jumps_;
  RealtimeErrorCount sender_switches_;  // another SSRC took the stream once its sender went quiet
  // The retimer's steps the receive path has marked in its statistics.
  std::uint64_t retimer_steps_seen_ = 0;
  std::optional<orvex::SourceClockIdentity> source_identity_;
  mutable std::mutex identity_lock_;  // guards source_identity_ for readers on other threads
  // A source can send an identity frame with every packet, malformed or a
  // new one each time: each is counted, and logged at powers of two.
  RealtimeErrorCount malformed_identities_;
  RealtimeErrorCount identity_changes_;

  // Clock reference.
  std::uint8_t configured_reference_ = kClockAuto;
  std::atomic<std::uint8_t> effective_reference_{kClockCommonPtp};
  std::atomic<std::uint8_t> announced_verdict_{0};
  std::atomic<std::uint64_t> announced_offset_{0};
  std::unique_ptr<orvex::MediaClockRetimer> retimer_;

  orvex::RtpLatencyMeter latency_meter_;
  orvex::RtpStreamStats stats_;
  std::atomic<std::uint64_t> timestamp_anomalies_{0};
  std::uint64_t last_reported_anomalies_ = 0;
  orvex::LogTimerBackoff anomaly_log_;

  // Playout-delay bookkeeping (supervision thread).
  std::int64_t delay_before_raise_ms_ = 0;
  bool raised_ = false;
  // The need the source's latency alone gave at the raise (without its late
  // packets, which are measured against the delay itself).
  std::int64_t latency_need_at_raise_ms_ = 0;
  std::atomic<bool> own_output_loop_{false};
  std::int64_t last_late_warning_ns_ = 0;
  bool late_warned_ = false;
  bool off_clock_reported_ = false;  // this episode's packets off the media clock were reported

  std::atomic<bool> dead_{false};
  // The format-mismatch episode: the last unfitting payload length (0: no
  // episode), when such a packet came last, and when a fitting one came last.
  // An episode ends after a quiet second of unfitting packets.
  std::atomic<std::uint32_t> mismatch_length_{0};
  std::atomic<std::int64_t> last_mismatch_ns_{0};
  std::atomic<std::int64_t> last_fit_ns_{0};
  struct AtomicDrops {
    std::atomic<std::uint64_t> too_short{0}, wrong_version{0}, rtcp{0}, bad_padding{0}, wrong_length{0},
        second_sender{0}, placement{0}, held{0};
  } drops_;

  // Decoding, sized once for the stream's format.
  std::unique_ptr<AudioInterleaver> interleaver_;
  std::unique_ptr<AudioFormatConverter> converter_;
  std::vector<float> interleaved_;
  std::vector<std::vector<float>> channel_buffers_;
  std::vector<float*> channel_pointers_;
  std::vector<float> silence_;

  std::shared_ptr<AutomationManager> automation_;
  std::shared_ptr<orvex::AudioTuning> tuning_;

  // Supervision thread.
  std::mutex supervision_mutex_;
  std::condition_variable supervision_wake_;
  bool wake_requested_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<std::uint64_t> supervision_passes_{0};
  std::thread supervision_thread_;
};

struct InboundStream::StatsWindowState {
  orvex::RtpStreamStats::Counters previous;
  std::int64_t previous_evaluation_ns = 0;
  bool in_alarm = false;
  bool armed = false;
  orvex::LogTimerBackoff backoff{0, {{120'000'000'000, 30'000'000'000}, {600'000'000'000, 120'000'000'000}}};
};
