#pragma once

// One AES67/RTP send stream. Each channel is a mix of engine audio channels
// routed to it with levels. A sending thread paced by the PTP media clock
// builds one packet per packet period: every source is read a fixed playout
// delay behind the packet's own timestamp, mixed and metered per channel,
// interleaved, converted to the payload format and sent behind a 12-byte RTP
// header. In push mode (direct outs of an input device) frames pushed by a
// capture callback are sent instead of mixes, from a push thread.
//
// Time: the next timestamp runs on from construction; every comparison with
// the media clock is wrap-safe serial arithmetic, so a stream runs across the
// 32-bit wrap without a resync. The thread sleeps until the next packet is
// due (at most 1 ms) and sends every packet that became due. A lag beyond
// the resync threshold moves the stream to the clock when the clock stepped;
// when the clock kept its pace against the steady clock, the thread itself
// ran late (the host left it waiting to run), and up to 200 ms of owed
// packets go out back to back, so that no audio is skipped.
//
// Locks, in this order: route lock (the activator table), send lock (a whole
// packet period, the mix lists and the send state; the levels are atomics), transport
// lock (only the transport reference). The sending thread never builds a
// transport: replacements after a failure are built on a thread of their own
// and swapped in, so neither sending nor route changes wait on a connect.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioData.h"
#include "common/OpusEncoderSettings.h"
#include "audio/StreamActivator.h"
#include "config/AudioTuning.h"
#include "config/EngineConfigs.h"
#include "config/OutboundAudioStreamConfig.h"
#include "common/ConnectionLiveStatus.h"
#include "OutputTransport/IOutputTransport.h"
#include "OutputTransport/OutputMediaFormat.h"
#include "statistics/StatisticsResets.h"
#include "common/SourceClockIdentity.h"

class AudioChannel;
class AudioFormatConverter;
class AudioInterleaver;
class AudioMixer;
class SourceConcealment;

// The sender for a stream's destinations: a MultiDestinationTransport of the
// audio traffic class over all of them (each destination's sender from
// CreateOutputTransport, sealed where the destination is secured); none for an
// empty list.
std::shared_ptr<IOutputTransport> CreateTransportFromRemoteAddresses(
    const std::vector<RemoteAddressConfig>& destinations, const orvex::ArcRwLock<orvex::SystemConfig>& settings,
    const OutputMediaFormat& format);

// Waits, up to the connect lookup limit in all, until every destination named
// by host name has had its first answer from the process-wide resolver (the
// lookups run at once), so that a sender made afterwards reads the answer from
// its cache and starts ready. Whoever makes a stream calls it before taking
// a lock of its own: the stream's construction does not wait on names.
void AwaitDestinationNames(const std::vector<RemoteAddressConfig>& destinations);

class AutomationManager;

class OutboundStream {
 public:
  struct SessionInfo {
    std::uint32_t session_id = 0;
    std::uint32_t session_version = 0;  // the SSRC of every payload but G.711
    std::string name;
    std::vector<RemoteAddressConfig> destinations;
    std::uint64_t provisioned_at = 0;
  };

  // One queued packet of push mode: F x C interleaved floats and the RTP
  // timestamp of its first frame.
  struct PushSlot {
    std::vector<float> samples;
    std::uint32_t timestamp = 0;
  };

  // A snapshot of the send state, taken under the send lock.
  struct SendState {
    std::uint32_t next_timestamp = 0;
    std::uint16_t sequence = 0;
    std::uint32_t packet_count = 0;
    std::uint32_t processed_periods = 0;
    std::uint32_t resyncs = 0;
    // Passes that found the thread itself late beyond the resync threshold
    // (the clock kept its pace) and caught up instead.
    std::uint32_t late_passes = 0;
    bool reconnecting = false;
  };

  // The sending thread's longest waits since the stream started, in
  // nanoseconds: how late it woke after the instant it slept to, how long it
  // waited for the send lock, and how long one pass (every packet that was
  // due) held it. Read from any thread.
  struct SendTimings {
    std::int64_t longest_wake_late_ns = 0;
    std::int64_t longest_lock_wait_ns = 0;
    std::int64_t longest_pass_ns = 0;
  };

  using ActivityCallback = std::function<void(const RemoteAddressConfig&, bool)>;
  // Makes the sender for the destinations (tests give their own).
  using TransportFactory =
      std::function<std::shared_ptr<IOutputTransport>(const std::vector<RemoteAddressConfig>&, const OutputMediaFormat&)>;

  static constexpr std::size_t kPushSlots = 128;
  static constexpr std::int64_t kReconnectIntervalNs = 5'000'000'000;
  static constexpr std::int64_t kActivityIntervalNs = 250'000'000;
  // The clock identity goes out every 1000 packets, and at least once a
  // second: a receiver that connects anew (a TCP or SRT receiver restarted,
  // a broken connection made again) waits for it before it plays, and takes
  // a sender silent about it for 5 s for one that is not an engine.
  static constexpr std::uint32_t kClockIdentityInterval = 1000;
  // The packets between two identities at the rate and frames per packet.
  static std::uint32_t ClockIdentityInterval(std::uint32_t sample_rate, std::uint32_t frames_per_packet);

  OutboundStream(const OutboundAudioStreamConfig& config, orvex::EngineConfigs settings,
                 unsigned audio_drift_packets, unsigned playout_delay_ms, unsigned resync_threshold_ms,
                 std::shared_ptr<IOutputTransport> transport = {}, TransportFactory factory = {});
  ~OutboundStream();
  OutboundStream(const OutboundStream&) = delete;
  OutboundStream& operator=(const OutboundStream&) = delete;

  // --- Routes ---
  // appeared (when given) tells whether the source joined the mix of c, not
  // only one more party's hold on a route already there.
  bool add_channel(std::uint16_t c, AudioChannel& source, float gain, const Orvex::StreamActivator& activator,
                   bool* appeared = nullptr);
  bool adjust_level_of_channel(std::uint16_t c, AudioChannel& source, float gain,
                               const Orvex::StreamActivator& activator);
  // gone (when given) tells whether the source left the mix of c: the last
  // party holding the route let go.
  bool remove_channel(std::uint16_t c, AudioChannel& source, const Orvex::StreamActivator& activator,
                      bool* gone = nullptr);
  bool remove_source(const AudioChannel& source);
  std::vector<Orvex::AudioData::MixList> get_audio_channels();
  std::vector<Orvex::AudioData::Tags> get_audio_activators();

  // Tells the stream's threads to end (each within a packet period) without
  // waiting for them; the destructor joins them. A manager ending many
  // streams asks them all first, so that their last periods overlap.
  void RequestStop();

  // --- Push mode ---
  // Called by one producer (a capture callback); never blocks or allocates.
  void PushFrames(const float* frames, unsigned count, std::uint32_t rtp_timestamp);

  // --- One packet period (sending thread, send lock held) ---
  void ProcessPacketSending(std::uint32_t frames_per_packet, float frames_per_ms, unsigned* read_index);

  void set_destination_activity_callback(ActivityCallback callback);
  // The activity callback that tells automation of a destination coming alive
  // or going dead (outbound direction) while the manager is still there.
  static ActivityCallback AutomationActivity(std::weak_ptr<AutomationManager> automation);
  // The transport's view of a destination, unless the stream is fed by a
  // producer that gives no audio: then nothing reaches the destination, and it
  // is shown in error with the producer's reason.
  orvex::ConnectionLiveStatus GetDestinationLiveStatus(const RemoteAddressConfig& destination) const;
  // Push mode: why the producer gives no audio, or empty while it does. Asked
  // on every status query, under a lock the setter also takes, so a producer
  // that clears it before it goes is never asked after.
  using SourceCheck = std::function<std::string()>;
  void set_source_check(SourceCheck check);
  bool SetOpusSettings(const OpusEncoderSettings& settings);

  // Moves the first destination to that address and port at run time (an
  // NMOS controller's activation): the new sender is built on the calling
  // thread and handed to the sending thread as a rebuilt transport, which it
  // takes without waiting; the old one is released off the sending thread.
  // A stream without a destination is given this one as its first. False,
  // nothing changed, when the stream moved there fails the checks every
  // stream passes when it starts (why says which, when given) or no sender
  // could be made. Waits while a rebuild after a failure is under way.
  bool ChangeDestination(const std::string& address, std::uint16_t port, std::string* why = nullptr);

  std::uint16_t get_channel_count() const { return channel_count_; }
  // A copy: the destinations may move while the stream runs.
  SessionInfo session_info() const;
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint32_t frames_per_packet() const { return frames_per_packet_; }
  float packet_period_ms() const { return packet_period_ms_; }
  std::uint8_t bytes_per_sample() const { return bytes_per_sample_; }
  std::uint64_t audio_format() const { return audio_format_; }
  std::int32_t packet_time() const { return packet_time_; }
  std::uint32_t packet_time_custom_us() const { return custom_us_; }
  std::int32_t encryption_method() const { return encryption_method_; }
  bool push_mode() const { return push_; }
  std::uint32_t playout_delay_ms() const { return playout_delay_ms_.load(std::memory_order_relaxed); }
  std::uint32_t resync_threshold_ms() const { return resync_threshold_ms_; }
  std::uint32_t audio_drift_packets() const { return audio_drift_packets_; }
  // The resync threshold in frames: rate x ms / 1000, at least two packets.
  std::uint32_t resync_threshold_frames() const { return resync_threshold_frames_; }
  std::vector<float> get_levels();
  SendState send_state();
  SendTimings send_timings() const;
  std::shared_ptr<IOutputTransport> transport() const;
  // The TTL its multicast packets to the first destination leave with, as
  // its sender was made; none while it has no such sender.
  std::optional<std::uint8_t> multicast_ttl() const;
  // The local UDP port its packets to the first destination leave from;
  // none while unknown (no UDP sender, or a multicast one before its first
  // packet). A transport made for a new destination and not yet taken up by
  // the sending thread names the port that it sends from.
  std::optional<std::uint16_t> source_port() const;
  // The stream's source concealment; none when concealment is off or unusable.
  SourceConcealment* source_concealment() const { return source_concealment_.get(); }

  std::atomic<bool> rtp_sending_enabled{true};
  std::atomic<bool> infrastructure{false};
  // A browser panel's own listen stream (set with infrastructure): shown by the route views.
  std::atomic<bool> browser_listen{false};
  // Its routes are those of what opened it (a mesh send carries what its core
  // exports, set with infrastructure): the clients' and the configuration's
  // routes neither go into it nor change or take off its own.
  std::atomic<bool> routes_owned{false};
  // The counters' baselines of "reset statistics", for the listings.
  orvex::StatisticsBaselines statistics_baselines;
  const PacketLossConcealmentConfig& concealment() const { return concealment_; }

 private:
  void sending_thread(std::atomic<bool>& stop, std::atomic<bool>& stopped);
  void push_thread_main();
  void SendPushedPacket(const PushSlot& slot);
  void PrepareOutboundPacket(std::size_t payload_bytes, std::uint32_t rtp_timestamp);
  void SendAudioWithErrorHandling(std::size_t payload_bytes, std::uint32_t rtp_timestamp);
  void SendSourceClockIdentity(IOutputTransport& transport);
  void ReportDestinationActivity();
  void AllocatePacketBuffers();
  // The constructor's steps after its thread is started (transport, readiness,
  // subscriptions, buffers), and the opening of that thread's wait.
  void FinishConstruction(std::shared_ptr<IOutputTransport> transport);
  void ReleaseThread();
  // Mixes every channel with routes; false when no channel had one.
  bool ProcessChannelsAndVolumes(std::uint32_t read_index);
  // The mean square of one channel's block.
  float MeterChannel(const float* block) const;
  // Reconnection off the sending thread.
  void StartTransportRebuild(std::int64_t now_ns);
  void CollectRebuiltTransport();
  // await_names: wait for the destinations' names first (a rebuild, on a
  // thread of its own); the first transport is made without waiting.
  std::shared_ptr<IOutputTransport> MakeTransport(bool await_names) const;
  // Waits up to ns on the stop condition; false when stopping.
  bool WaitFor(std::int64_t ns);
  // Waits until the monotonic clock reaches the instant, or a stop.
  void WaitUntilMonotonic(std::int64_t instant_ns);
  void NotifyActivatorListeners();
  // The stream's record as it would run with these destinations.
  OutboundAudioStreamConfig MovedDefinition(std::vector<RemoteAddressConfig> destinations) const;

  // Configuration, fixed at construction but for the destinations, which
  // ChangeDestination replaces under the send lock and the session lock (the
  // sending path reads them under the send lock, everyone else under the
  // session lock).
  SessionInfo session_;
  mutable std::mutex session_lock_;
  // One destination change at a time.
  std::mutex destination_change_lock_;
  orvex::EngineConfigs settings_;
  std::uint16_t channel_count_ = 0;  // 0-256
  std::uint32_t sample_rate_ = 0;
  std::uint32_t frames_per_packet_ = 0;
  float packet_period_ms_ = 1.0f;
  std::uint8_t bytes_per_sample_ = 3;
  std::uint64_t audio_format_ = 0;
  std::int32_t packet_time_ = 0;
  std::uint32_t custom_us_ = 0;
  std::int32_t encryption_method_ = 0;
  std::uint8_t payload_type_ = 96;
  std::uint32_t ssrc_ = 0;
  bool push_ = false;
  OutputMediaFormat format_;
  PacketLossConcealmentConfig concealment_;
  std::uint32_t audio_drift_packets_ = 0;
  std::atomic<std::uint32_t> playout_delay_ms_{0};
  std::uint32_t resync_threshold_ms_ = 0;
  std::uint32_t resync_threshold_frames_ = 0;
  TransportFactory factory_;
  orvex::AudioTuning::Subscription playout_subscription_;

  // Routes: mix lists under the send lock, activators under the route lock.
  Orvex::AudioData routes_;

  // Processing, used under the send lock. The mixer conceals through the
  // source concealment (present when concealment is on), which therefore
  // outlives it.
  std::unique_ptr<SourceConcealment> source_concealment_;
  std::unique_ptr<AudioMixer> mixer_;
  std::unique_ptr<AudioInterleaver> interleaver_;
  std::unique_ptr<AudioFormatConverter> converter_;

  // Send state, under the send lock.
  mutable std::mutex send_lock_;
  std::uint32_t next_timestamp_ = 0;
  std::uint16_t sequence_ = 0;
  std::uint32_t packet_count_ = 0;
  std::uint32_t processed_periods_ = 0;
  std::uint32_t resyncs_ = 0;
  std::uint32_t late_passes_ = 0;
  bool reconnecting_ = false;
  std::int64_t last_reconnect_attempt_ns_ = 0;
  std::int64_t last_activity_report_ns_ = 0;
  std::vector<bool> active_bits_;
  bool identity_due_ = true;
  std::uint32_t packets_since_identity_ = 0;
  std::uint32_t identity_interval_ = kClockIdentityInterval;
  std::optional<orvex::SourceClockIdentity> last_identity_;
  // Per channel, the mean square of the last period: written under the send
  // lock, read by get_levels without it (dBFS worked out there), so that a
  // reader of levels never holds up a period.
  std::unique_ptr<std::atomic<float>[]> mean_squares_;
  // Written by the sending thread only (relaxed maxima).
  std::atomic<std::int64_t> longest_wake_late_ns_{0};
  std::atomic<std::int64_t> longest_lock_wait_ns_{0};
  std::atomic<std::int64_t> longest_pass_ns_{0};

  // Packet buffers, allocated once.
  std::vector<std::uint8_t> payload_buffer_;
  std::vector<std::uint8_t> packet_buffer_;
  std::vector<float> interleave_buffer_;
  std::vector<std::vector<float>> channel_blocks_;
  std::vector<float*> channel_block_pointers_;
  // Per channel: its block is zero and no source mixes into it.
  std::vector<std::uint8_t> silent_blocks_;
  // The size of the all-zero payload in payload_buffer_, 0 when it holds audio.
  std::size_t silent_payload_bytes_ = 0;

  // Transport: written under the send lock and the transport lock, so the
  // sending path (send lock held) reads it without the transport lock.
  mutable std::mutex transport_lock_;
  std::shared_ptr<IOutputTransport> transport_;

  // Rebuilds after a send failure: one builder thread at a time.
  std::thread rebuild_thread_;
  std::atomic<bool> rebuild_busy_{false};
  std::atomic<bool> rebuild_done_{false};
  mutable std::mutex rebuild_lock_;
  std::shared_ptr<IOutputTransport> rebuilt_;
  std::shared_ptr<IOutputTransport> retired_;  // sending thread only; dropped by the next builder

  // Activity callback. Held through a shared pointer: the sending thread takes
  // its own reference at every report, which copies no callable (a copied
  // std::function of a capture that is not trivially copyable, such as the
  // automation's weak reference, allocates).
  mutable std::mutex callback_lock_;
  std::shared_ptr<const ActivityCallback> activity_callback_;
  mutable std::mutex source_lock_;
  SourceCheck source_check_;

  // Push mode.
  std::vector<PushSlot> push_ring_;
  std::atomic<std::uint32_t> push_write_{0};
  std::atomic<std::uint32_t> push_read_{0};
  std::vector<float> staging_;
  std::uint32_t staged_frames_ = 0;
  std::uint32_t staged_timestamp_ = 0;
  std::mutex push_lock_;
  std::condition_variable push_wake_;
  // Steady time of the last pushed packet sent, 0 before the first: levels
  // older than a channel's activity horizon are those of a producer that
  // stopped pushing, and read as silence.
  std::atomic<std::int64_t> last_pushed_ns_{0};

  // Threads.
  std::atomic<bool> stop_{false};
  std::atomic<bool> stopped_{false};
  std::mutex wake_lock_;
  std::condition_variable wake_;
  std::thread sending_thread_;
  std::thread push_thread_;
  // The stream's thread, started first, waits here until the stream is made.
  std::mutex made_lock_;
  std::condition_variable made_wake_;
  bool made_ = false;
};
