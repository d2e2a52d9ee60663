#pragma once

// One packet forwarding stream: every datagram of one source (as a rule RTP,
// but any payload is carried) goes, undecoded, to every destination through
// one output transport, unchanged or with its RTP timestamp moved onto this
// engine's media clock.
//
// On the way it may pass a jitter buffer kept in (timestamp, sequence) order,
// which also drops the copies of a packet that redundant legs deliver while
// the first is queued (id_bytes), and, for L16/L24 audio on a known packet
// schedule, a concealer that fills missing packets and fades out after too
// many losses (raising "forwarding/<id>/concealment"). AUDIO streams meter
// their levels; every stream measures its latency against the PTP media
// clock, keeps receive statistics, and declares its link dead after a time
// without packets.
//
// Threads: the transport's receive thread (ProcessPacket, ProcessPtpIDPacket);
// a buffer thread, when the stream buffers, retimes or conceals, that wakes
// once per packet interval and releases what is due; the dead-link thread
// (100 ms); query threads (GetStats, GetLevels, GetMediaTiming, ...).
// ForwardPacket runs on exactly one of the first two. The buffer mutex
// guards the queue, the seen ids and the buffer pool and is never held while
// sending. Time comes from orvex::PtpClockSource (steady) and PtpWorker (PTP),
// so tests move it with a FakePtpClockSource.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "InboundTransport/IReceiveStream.h"
#include "statistics/StatisticsResets.h"
#include "inbound/RtpLatencyMeter.h"
#include "audio/RtpLevelMeter.h"
#include "common/ConnectionLiveStatus.h"
#include "common/SourceClockIdentity.h"
#include "config/AudioTuning.h"
#include "config/EngineConfigs.h"
#include "config/PacketForwardingStreamConfig.h"
#include "events/ConditionHandOff.h"
#include "timing/LogTimerBackoff.h"
#include "timing/MediaClockOffsetRegistry.h"
#include "timing/RtpStreamStats.h"

class AutomationManager;
class IOutputTransport;

namespace orvex {
class MediaClockRetimer;
class PacketConcealer;
}  // namespace orvex

// Frames of one packet at the rate for a PacketTime value (custom: the
// microseconds rounded to the nearest frame); 0 when unknown or the rate is 0.
std::uint32_t FramesPerPacketFromPacketTime(std::uint32_t sample_rate, std::uint64_t packet_time,
                                            std::uint32_t custom_microseconds);

class PacketForwardingStream final : public IReceiveStream {
 public:
  // The link is declared dead after this long without packets, at least.
  static constexpr std::int64_t kMinDeadLinkTimeoutMs = 2000;
  static constexpr std::int64_t kDeadLinkPollNs = 100'000'000;
  static constexpr std::int64_t kStatsWindowNs = 10'000'000'000;
  // Spare packet buffers kept for reuse.
  static constexpr std::size_t kPoolLimit = 256;
  // Packets the buffer holds at most unless the retimed span asks for more.
  static constexpr std::size_t kQueueCountLimit = 4096;
  // Concealment slots decided in one wake, bounding the work after a stall.
  static constexpr int kMaxSlotsPerWake = 64;

  struct QueuedPacket {
    std::vector<std::uint8_t> bytes;
    std::int64_t arrival_ns = 0;
    std::uint64_t id = 0;
  };

  // One release slot of the concealing buffer thread.
  struct ConcealmentRelease {
    std::vector<std::uint8_t> bytes;  // empty for a missing packet
    std::int64_t arrival_ns = 0;
    std::uint64_t id = 0;
    bool real = false;
    std::uint32_t timestamp = 0;
    std::uint16_t sequence = 0;
    std::int64_t regrid_ticks = 0;  // the schedule's regrid when it was released
  };

  struct Stats {
    orvex::RtpStreamStats::Counters counters;
    std::uint64_t buffer_overflows = 0;
    std::uint64_t send_failures = 0;
    std::uint64_t no_transport = 0;
    std::uint64_t transport_dropped = 0;
    std::uint64_t held_for_calibration = 0;
    std::optional<std::int64_t> media_clock_offset_ticks;
    std::uint64_t media_clock_offset_updates = 0;
    std::uint64_t packets_concealed = 0;
    std::uint64_t concealed_then_arrived = 0;
    std::uint64_t concealment_fades = 0;
    bool concealment_muted = false;
    bool ltc_locked = false;
  };

  // What the dead-link thread keeps between statistics windows.
  struct StatsWindowState {
    Stats previous;
    std::int64_t previous_window_ns = 0;  // 0: none yet
    bool anomalous = false;
    bool armed = false;
    orvex::LogTimerBackoff limiter{0, {{120'000'000'000, 30'000'000'000}, {600'000'000'000, 120'000'000'000}}};
  };

  // inbound_jitter_ms sets the dead-link timeout; the unsigned value is not
  // used. A given transport is used instead of building one; a null registry
  // means the process-wide one.
  PacketForwardingStream(const PacketForwardingStreamConfig& config, const orvex::EngineConfigs& configs,
                         int inbound_jitter_ms, unsigned unused, std::shared_ptr<AutomationManager> automation,
                         std::shared_ptr<IOutputTransport> transport = nullptr,
                         orvex::MediaClockOffsetRegistry* registry = nullptr);
  ~PacketForwardingStream() override;
  PacketForwardingStream(const PacketForwardingStream&) = delete;
  PacketForwardingStream& operator=(const PacketForwardingStream&) = delete;

  void ProcessPacket(std::uint8_t* data, std::uint32_t length) override;
  void ProcessPtpIDPacket(std::uint8_t* data, std::uint32_t length) override;
  std::uint32_t GetMulticastSenderFilter() const override;
  ReceiveFormatHint GetReceiveFormatHint() const override;
  std::string GetMulticastSenderAddress() const override { return {}; }

  // The first problem of a configuration's concealment settings, empty when
  // concealment is off or usable: among them a source that is not retimed
  // (Retimes) and has no buffer, whose slots would fall due as its packets
  // arrive, so that nothing could be found missing.
  static std::string PacketLossConcealmentProblem(const PacketForwardingStreamConfig& config);
  // The clock a source's timestamps follow: its clock reference, AUTO read as
  // common PTP for AVB and UDP sources and as independent for the others.
  static std::uint8_t EffectiveClockReference(const RemoteAddressConfig& source);
  // Whether a stream of this configuration retimes its source onto the local
  // media clock: update_media_clock_on_send with a sample rate, an
  // independent source and no id_bytes deduplication.
  static bool Retimes(const PacketForwardingStreamConfig& config);
  // Why a configuration's buffer cannot be held (longer than
  // PacketForwardingStreamConfig::kMaxBufferMilliseconds), empty when it can.
  static std::string BufferProblem(const PacketForwardingStreamConfig& config);
  // Why a configuration's source or a destination cannot be used: no port a
  // socket can have, or AVB settings the AVB transports would not carry as
  // given (a VLAN id or priority past its field, a listener without the
  // talker's stream id); empty when all can.
  static std::string EndpointProblem(const PacketForwardingStreamConfig& config);
  // Why the destinations' answers cannot be relayed to the source as asked
  // (relay_destination_responses on a UDP first destination): a source given
  // as a multicast group or the any-address, or an address of this host (the
  // answers go to the source's port there, which is this stream's own
  // receiving socket: they would come in as the source's packets and be
  // forwarded again without end); empty when they can, or when no relay is
  // asked. A source given by name is judged by the manager once resolved.
  static std::string RelayProblem(const PacketForwardingStreamConfig& config);
  // Why the security settings of the source or a destination give it no
  // cipher (a leg that would never be received or sent), empty when all are
  // usable. Judged by the manager, on every path once redacted secrets are
  // filled in from what runs.
  static std::string SecurityProblem(const PacketForwardingStreamConfig& config);
  // The buffer length a configured value gives: a negative one counts as 0,
  // one beyond the longest as the longest.
  static std::int32_t BufferLengthMs(std::int32_t configured);
  // How far (ticks) the buffer's newest packet may lie ahead of its oldest:
  // 200 ms for buffers of 50 ms or less, four buffer lengths above, and for
  // a retimed stream at least the buffer plus a second; 0 without a rate.
  static std::int64_t SpanLimitTicks(std::uint32_t rate, std::int32_t buffer_ms, bool retiming);
  // How many packets the buffer holds at most: kQueueCountLimit, or for a
  // retimed stream with a known packet size two packets per packet time of
  // the span if that is more.
  static std::size_t QueueCountLimit(std::uint32_t rate, std::int32_t buffer_ms, bool retiming,
                                     std::uint32_t frames_per_packet);
  // The largest arrival gap of a statistics window that counts as sound.
  static std::int64_t ArrivalGapAlarmUs(std::uint32_t rate, std::uint32_t frames_per_packet);

  // The clock identity to announce downstream: the source's own when it sent
  // one and the stream does not retime, else this engine's.
  std::optional<orvex::SourceClockIdentity> SourceClock() const;
  std::optional<std::int64_t> MediaClockOffsetTicks() const;
  std::optional<std::int64_t> ScheduleOffsetTicks() const;
  std::optional<orvex::MediaClockDomainKey> GetMediaClockDomain() const;
  orvex::ConnectionLiveStatus GetDestinationLiveStatus(const RemoteAddressConfig& destination) const;
  // Moves the RTP timestamp of a packet in place onto the local media clock;
  // false when it cannot (short packet, no retimer or no offset yet).
  bool UpdateMediaClockInPacket(std::uint8_t* bytes, std::size_t length) const;

  Stats GetStats() const;
  orvex::RtpStreamStats::Deadline ReceiveDeadline() const;
  std::optional<orvex::RtpLevelMeter::Reading> GetLevels() const;
  std::optional<orvex::RtpLatencyMeter::Snapshot> GetMediaTiming() const;

  // One statistics window (the dead-link thread's, every 10 s).
  void EvaluateStatsWindow(std::int64_t now_ns, StatsWindowState& state);
  // The dead-link check at now: true when it declared the link dead.
  bool CheckDeadLink(std::int64_t now_ns);

  std::uint32_t session_id() const { return config_.session_id; }
  const std::string& name() const { return name_; }
  // The stream's own copy of its record (destinations with their clock identity flags).
  const PacketForwardingStreamConfig& config() const { return config_; }
  std::int32_t buffer_milliseconds() const { return buffer_ms_; }
  std::int64_t BufferTicks() const;
  bool dead() const { return dead_.load(std::memory_order_acquire); }
  std::uint8_t effective_clock_reference() const { return effective_clock_reference_.load(std::memory_order_relaxed); }
  const orvex::MediaClockRetimer* retimer() const { return retimer_.get(); }
  bool retiming() const { return retimer_ != nullptr; }
  bool has_concealer() const { return concealer_ != nullptr; }
  bool buffer_thread_running() const { return buffering_; }
  std::int64_t dead_link_timeout_ms() const { return dead_timeout_ms_; }
  std::uint32_t scheduling_frames_per_packet() const { return scheduling_fpp_; }
  // The buffer thread's wake interval: one packet interval, at most 20 ms.
  std::int64_t WakeInterval() const;
  const PacketForwardingStreamConfig::Concealment& concealment_settings() const { return concealment_; }
  // The counters' baselines of "reset statistics", for the listings.
  orvex::StatisticsBaselines statistics_baselines;
  // The source as the client gave it (host name, interface name), which the
  // saved form keeps; the stream itself runs on the resolved texts. Set by the
  // owner before the stream is shared.
  void SetConfiguredSource(RemoteAddressConfig source) { configured_source_ = std::move(source); }
  const RemoteAddressConfig& configured_source() const { return configured_source_; }

 private:
  void StartConcealment(const PacketForwardingStreamConfig& config);
  void StartLevelMeter();
  void BufferThreadFunc();
  void ReleaseDue(std::int64_t now_ns);
  // Removes the front packet from the queue and its id (buffer mutex held).
  void PopFront();
  void ReleaseWithConcealment();
  void DetectDeadLinks();
  void Queue(const std::uint8_t* bytes, std::size_t length, std::int64_t now_ns);
  std::size_t TrimBufferQueue();
  void Recycle(std::vector<std::uint8_t>&& buffer);
  // retimer_ticks: the retimer's offset the buffer thread released the packet
  // under (its timestamp is moved by the same one); none: the current one.
  void ForwardPacket(const std::uint8_t* bytes, std::size_t length,
                     std::optional<std::int64_t> retimer_ticks = std::nullopt);
  void SendClockIdentityIfDue();
  void Revive(std::int64_t now_ns);
  // Tells automation a change of the dead flag since its last report.
  void ReportLinkState();
  void NoteTransportUnavailable(std::size_t length);
  void NoteTransportUp();
  void NoteSendFailure(std::size_t length);
  void NoteSendRecovered();
  std::uint32_t NowTicks() const;
  std::string SourceText() const;  // "source=<address> port=<port>"
  std::string Prefix() const;      // "PacketForwardingStream[<id>]"

  PacketForwardingStreamConfig config_;
  RemoteAddressConfig configured_source_;
  std::string name_;
  std::int32_t buffer_ms_ = 0;
  std::uint32_t rate_ = 0;
  std::uint32_t scheduling_fpp_ = 48;
  std::uint32_t nominal_fpp_ = 0;
  std::atomic<std::uint8_t> effective_clock_reference_{0};
  std::shared_ptr<orvex::AudioTuning> tuning_;
  std::atomic<std::int64_t> forwarding_lead_ms_{0};
  orvex::AudioTuning::Subscription lead_subscription_;

  std::shared_ptr<IOutputTransport> transport_;
  std::shared_ptr<AutomationManager> automation_;

  // The jitter buffer (buffer mutex).
  mutable std::mutex buffer_mutex_;
  // The queue's blocks and the ids' nodes come from this pool and go back to
  // it, so that a running stream takes them again instead of allocating one
  // every few packets (a block) or every packet (an id).
  std::pmr::unsynchronized_pool_resource queue_memory_;
  std::pmr::deque<QueuedPacket> queue_{&queue_memory_};
  std::pmr::unordered_set<std::uint64_t> seen_ids_{&queue_memory_};
  // A source that starts again under another SSRC (a sender restarted) has a
  // timeline of its own: the packets queued before it, the first
  // older_timelines_ of the queue, keep their arrival order ahead of it and
  // are neither ordered against its packets nor measured in its span.
  std::size_t older_timelines_ = 0;
  std::uint32_t queue_ssrc_ = 0;  // of the newest timeline
  // id_reach_[i] is the largest of the first i + 1 id offsets: the first entry
  // not below a packet's length is where that packet's id ends.
  std::vector<std::uint32_t> id_reach_;
  std::vector<std::vector<std::uint8_t>> pool_;
  std::vector<QueuedPacket> released_;  // buffer thread only
  std::vector<std::uint8_t> scratch_;   // the forwarding thread only

  // The clock identity the source announced in-band.
  mutable std::mutex ptp_master_mutex_;
  std::optional<orvex::SourceClockIdentity> ptp_master_id_;
  // The forwarding thread's clock identity schedule.
  std::optional<orvex::SourceClockIdentity> identity_sent_;
  bool identity_resend_ = true;
  std::uint64_t sent_since_identity_ = 0;

  std::atomic<std::uint64_t> buffer_overflows_{0};
  std::atomic<std::uint64_t> send_failures_{0};
  std::atomic<std::uint64_t> send_failures_since_success_{0};
  std::atomic<std::uint64_t> no_transport_{0};
  std::atomic<std::uint64_t> no_transport_since_ready_{0};
  std::atomic<std::uint64_t> held_{0};
  std::atomic<bool> transport_unavailable_{false};
  std::atomic<bool> send_failing_{false};
  std::atomic<bool> buffer_stop_{false};
  // Set once at construction: packets go through the buffer thread.
  bool buffering_ = false;

  std::unique_ptr<orvex::MediaClockRetimer> retimer_;
  // The retimer's steps the receive path has marked in its statistics.
  std::uint64_t retimer_steps_seen_ = 0;
  std::unique_ptr<orvex::RtpLatencyMeter> latency_meter_;
  std::unique_ptr<orvex::RtpLevelMeter> level_meter_;
  orvex::RtpStreamStats stats_;

  // Concealment (the buffer thread's state).
  PacketForwardingStreamConfig::Concealment concealment_;
  std::unique_ptr<orvex::PacketConcealer> concealer_;
  std::string condition_id_;
  // The fade-out condition, raised and cleared on the buffer thread, reaches
  // the event store through this (built with the concealer).
  std::unique_ptr<ConditionHandOff> conditions_;
  std::uint32_t expected_timestamp_ = 0;
  bool expected_known_ = false;
  std::uint16_t expected_sequence_ = 0;
  // The offset (ticks) the schedule was last released under, and the local
  // media-clock index the slot after the last released one is due at.
  std::int64_t schedule_offset_ = 0;
  bool schedule_offset_known_ = false;
  std::uint32_t next_place_ = 0;
  bool next_place_known_ = false;
  // Ticks the schedule places the source's timestamps off the offset, so
  // that the packet that follows on after an offset move goes out on the
  // grid of those before it (a step is measured to within the lag's jitter,
  // not to the tick); within half a packet either way. Pending: the first
  // packet after a move has not been placed yet. Written by the buffer
  // thread, read by the receive path for the placement.
  std::atomic<std::int64_t> regrid_ticks_{0};
  bool regrid_pending_ = false;
  std::vector<std::uint8_t> concealment_out_;
  std::vector<ConcealmentRelease> slots_;

  // Link health.
  std::int64_t inbound_jitter_ms_ = 0;
  std::int64_t dead_timeout_ms_ = kMinDeadLinkTimeoutMs;
  std::atomic<std::int64_t> last_packet_ns_{0};
  std::atomic<bool> dead_{false};
  bool reported_dead_ = false;  // the dead-link thread's: what automation was last told
  std::mutex dead_link_mutex_;
  std::condition_variable dead_link_wake_;
  bool dead_link_stop_ = false;

  orvex::LogTimerBackoff identity_log_{1'000'000'000, {{10'000'000'000, 10'000'000'000}, {60'000'000'000, 60'000'000'000}}};
  orvex::LogTimerBackoff foreign_identity_log_{10'000'000'000, {{60'000'000'000, 60'000'000'000}}};
  // Identity frames from the source (receive thread only): the bad ones and the changes.
  orvex::LogTimerBackoff malformed_identity_log_{10'000'000'000, {{60'000'000'000, 60'000'000'000}}};
  orvex::LogTimerBackoff identity_change_log_{1'000'000'000, {{10'000'000'000, 10'000'000'000}, {60'000'000'000, 60'000'000'000}}};
  std::uint64_t malformed_identities_ = 0;
  std::uint64_t identity_changes_ = 0;
  // The concealer's fade lines (buffer thread only).
  orvex::LogTimerBackoff fade_log_{1'000'000'000, {{10'000'000'000, 10'000'000'000}, {60'000'000'000, 60'000'000'000}}};
  bool fade_logged_ = false;
  orvex::LogTimerBackoff overflow_log_{1'000'000'000, {{10'000'000'000, 10'000'000'000}, {60'000'000'000, 60'000'000'000}}};
  orvex::LogTimerBackoff no_transport_log_{1'000'000'000, {{10'000'000'000, 10'000'000'000}, {60'000'000'000, 60'000'000'000}}};
  orvex::LogTimerBackoff send_failure_log_{1'000'000'000, {{10'000'000'000, 10'000'000'000}, {60'000'000'000, 60'000'000'000}}};

  std::thread dead_link_thread_;
  std::thread buffer_thread_;
};
