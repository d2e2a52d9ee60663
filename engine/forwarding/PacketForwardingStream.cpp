/*
 * Takes the packets of one source and sends them on to its destinations, either at once or through
 * a buffer that can put them in order, move their timestamps onto this core's media clock and fill
 * in lost ones. ProcessPacket runs on the receive thread and ends in ForwardPacket or Queue; the
 * buffer thread empties the queue through ReleaseDue or ReleaseWithConcealment, which send through
 * ForwardPacket too. A third thread watches for a silent source, reports it to automation and logs
 * statistics. The queue, its ids and the buffer pool are shared under buffer_mutex_, the source's
 * clock identity under ptp_master_mutex_. The constructor starts the threads last, and the
 * destructor joins them before the members go.
 */
#include "forwarding/PacketForwardingStream.h"
#include "automation/AutomationManager.h"

#include <algorithm>
#include <chrono>
#include <sstream>

#include "OutputTransport/CreateOutputTransport.h"
#include "OutputTransport/IOutputTransport.h"
#include "OutputTransport/MultiDestinationTransport.h"
#include "OutputTransport/UdpOutputTransport.h"
#include "audio/PacketConcealer.h"
#include "common/RtcpOnRtpPort.h"
#include "config/HostResolution.h"
#include "config/IpAddr.h"
#include "config/StreamValidation.h"
#include "events/SystemEventManager.h"
#include "common/TransportProtocol.h"
#include "logging/Log.h"
#include "net/TcpFramer.h"
#include "timing/MediaClockRetimer.h"
#include "timing/PtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

// The values of clock_reference. EffectiveClockReference resolves the automatic one by transport,
// so the rest of the code deals with a definite clock.
constexpr std::uint8_t kClockAuto = 0;
constexpr std::uint8_t kClockCommonPtp = 1;
constexpr std::uint8_t kClockIndependent = 2;
constexpr std::int32_t kKindAudio = 1;
constexpr std::int32_t kKindData = 3;
constexpr std::int32_t kMediaTransportAvb = 1;
constexpr std::int32_t kCodecL16 = 1;
constexpr std::int32_t kCodecL24 = 2;
// The two values of packet_time with a special meaning: no packet time is known, or it is given in
// microseconds. The standard ones, 1 to 6, are spelled out in FramesPerPacketFromPacketTime.
constexpr std::uint64_t kPacketTimeUnknown = 0;
constexpr std::uint64_t kPacketTimeCustom = 7;
// The frames a buffer thread schedules with when nothing better is known.
constexpr std::uint32_t kDefaultSchedulingFrames = 48;
// A stream that announces its clock identity does so again at least this often.
constexpr std::uint64_t kIdentityResendPackets = 10000;
// And compares the identity it sent with the current one this often.
constexpr std::uint64_t kIdentityCheckPackets = 1000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The longest the buffer thread sleeps between wakes, the longest packet time
// of the standard set (20 ms). A stream that is not retimed takes any custom
// packet time, also one of seconds; waking once a packet interval would then
// hold its buffered packets that long, and its removal (which joins the
// thread) with them.
constexpr std::int64_t kLongestWakeNs = 20'000'000;

// The monotonic time used for arrivals, timeouts and log limits. Values from here are compared
// with each other and not with the std::chrono clock the buffer thread sleeps by.
std::int64_t SteadyNow() { return orvex::PtpClockSource::Current().SteadyNowNs(); }

// Whether a transport carries clock identity frames among its media packets. The answer decides
// both which sources such a frame is accepted from and which destinations are marked to get one.
bool SendsIdentityInBand(std::int32_t protocol) { return protocol == kTransportTcp || protocol == kTransportSrt; }

// Reads the RTP timestamp, bytes 4 to 7 with the highest first. A packet too short to hold one
// counts as timestamp 0, so callers that retime or measure check for 8 bytes themselves.
std::uint32_t TimestampOf(const std::uint8_t* bytes, std::size_t length) {
  if (length < 8) return 0;
  return (std::uint32_t{bytes[4]} << 24) | (std::uint32_t{bytes[5]} << 16) | (std::uint32_t{bytes[6]} << 8) |
         bytes[7];
}

std::uint16_t SequenceOf(const std::uint8_t* bytes, std::size_t length) {
  if (length < 4) return 0;
  return static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
}

// The SSRC of an RTP packet; 0 for anything else, which is one timeline.
std::uint32_t SsrcOf(const std::uint8_t* bytes, std::size_t length) {
  // The top two bits of the first byte are the RTP version, and the SSRC ends the 12-byte fixed
  // header. A first byte of 0x80 gives version 2.
  if (length < 12 || (bytes[0] >> 6) != 2) return 0;
  return (std::uint32_t{bytes[8]} << 24) | (std::uint32_t{bytes[9]} << 16) | (std::uint32_t{bytes[10]} << 8) |
         bytes[11];
}

// Writes the timestamp in network byte order. The caller guarantees at least 8 bytes.
void StoreTimestamp(std::uint8_t* bytes, std::uint32_t timestamp) {
  bytes[4] = static_cast<std::uint8_t>(timestamp >> 24);
  bytes[5] = static_cast<std::uint8_t>(timestamp >> 16);
  bytes[6] = static_cast<std::uint8_t>(timestamp >> 8);
  bytes[7] = static_cast<std::uint8_t>(timestamp);
}

// The id of a packet from the bytes at the offsets; an offset past the end
// ends it. Only the last 8 bytes taken survive the shifts, so the end is found
// in `reach` (the running largest offset) and only those bytes are read: a
// packet costs the same whatever the length of the list.
std::uint64_t ExtractPacketId(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& reach,
                              const std::uint8_t* bytes, std::size_t length) {
  // The running maximum never falls, so a binary search finds the first offset that lies past the
  // packet. Offsets {2, 3, 50, 1} have the reach {2, 3, 50, 50}; a packet of 20 bytes ends the
  // list at index 2, and its id is made of bytes 2 and 3. The offset 1 behind the 50 is not used,
  // although it would fit.
  const auto end = static_cast<std::size_t>(
      std::lower_bound(reach.begin(), reach.end(), length,
                       [](std::uint32_t largest, std::size_t limit) { return largest < limit; }) -
      reach.begin());
  std::uint64_t id = 0;
  for (std::size_t i = end > 8 ? end - 8 : 0; i < end; ++i) id = (id << 8) | bytes[offsets[i]];
  return id;
}

// Milliseconds as media clock ticks, rounded toward zero: 20 ms at 48000 Hz is 960 ticks, 1 ms at
// 44100 Hz is 44. The product is formed in 64 bits.
std::int64_t TicksOfMs(std::int64_t ms, std::uint32_t rate) { return ms * static_cast<std::int64_t>(rate) / 1000; }

// Two absent identities count as the same, and an absent one differs from a present one. The first
// identity to arrive is therefore seen as a change.
bool SameIdentity(const std::optional<orvex::SourceClockIdentity>& a,
                  const std::optional<orvex::SourceClockIdentity>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return *a == *b;
}

}  // namespace

// The frames one packet carries, or 0 when the rate or the packet time does not tell. Standard
// times are cut to whole frames: at 48000 Hz value 1 gives 6, at 44100 Hz it gives 5 of 5.5.
// Callers have to handle the 0 before dividing by the result.
std::uint32_t FramesPerPacketFromPacketTime(std::uint32_t sample_rate, std::uint64_t packet_time,
                                            std::uint32_t custom_microseconds) {
  if (sample_rate == 0) return 0;
  const double rate = sample_rate;
  switch (packet_time) {
    case 1: return static_cast<std::uint32_t>(rate / 8000.0);
    case 2: return static_cast<std::uint32_t>(rate / 4000.0);
    case 3: return static_cast<std::uint32_t>(rate / 1000.0);
    case 4: return static_cast<std::uint32_t>(rate / 250.0);
    case 5: return static_cast<std::uint32_t>(rate / 100.0);
    case 6: return static_cast<std::uint32_t>(rate / 50.0);
    case kPacketTimeCustom:
      if (custom_microseconds == 0) return 0;
      // Custom times are rounded to the nearest frame, so that a time cut to whole microseconds
      // still gives the intended count: 333 microseconds at 48000 Hz is 15.984 frames and becomes
      // 16. The product is formed in 64 bits.
      return static_cast<std::uint32_t>(
          (std::uint64_t{sample_rate} * custom_microseconds + 500000) / 1000000);
    default: return 0;
  }
}

PacketForwardingStream::PacketForwardingStream(const PacketForwardingStreamConfig& config,
                                               const orvex::EngineConfigs& configs, int inbound_jitter_ms,
                                               unsigned /*unused*/, std::shared_ptr<AutomationManager> automation,
                                               std::shared_ptr<IOutputTransport> transport,
                                               orvex::MediaClockOffsetRegistry* registry)
    : config_(config), configured_source_(config.source_address), tuning_(configs.audioTuning), automation_(std::move(automation)) {
  // 1. What the record gives.
  const std::uint32_t id = config_.session_id;
  name_ = config_.stream_name.empty() ? "PacketForward " + std::to_string(id) : config_.stream_name;
  // Clamped once here; the schedule, the retiming and the trimming all go by this member and not
  // by the configured number.
  buffer_ms_ = BufferLengthMs(config_.buffer_milliseconds);
  rate_ = config_.sample_rate > 0 ? static_cast<std::uint32_t>(config_.sample_rate) : 0;
  for (auto& destination : config_.destination_addresses)
    destination.send_clock_identity = SendsIdentityInBand(destination.transport_protocol);
  // Builds the running largest offset that ExtractPacketId searches. It has to stay as long as
  // id_bytes and never fall, or the binary search there is meaningless.
  id_reach_.reserve(config_.id_bytes.size());
  for (const std::uint32_t offset : config_.id_bytes)
    id_reach_.push_back(id_reach_.empty() ? offset : std::max(id_reach_.back(), offset));
  inbound_jitter_ms_ = inbound_jitter_ms;
  // A source that may pause for as long as its jitter allowance must not count as dead within it,
  // so the larger of the two is the limit.
  dead_timeout_ms_ = inbound_jitter_ms > kMinDeadLinkTimeoutMs ? inbound_jitter_ms : kMinDeadLinkTimeoutMs;
  // The lead is kept in an atomic because the callback can change it while packets are being
  // retimed. The callback holds this object's address, which is why the destructor drops the
  // subscription before anything else.
  if (tuning_) {
    forwarding_lead_ms_ = tuning_->forwardingLead.load().count();
    lead_subscription_ = tuning_->onForwardingLeadChanged(
        [this](std::chrono::milliseconds lead) { forwarding_lead_ms_.store(lead.count()); });
  }
  // This count can be 0 when the packet time is unknown. scheduling_fpp_ is a separate member
  // because the schedule needs a step: it keeps its preset value unless a packet time is given
  // below.
  nominal_fpp_ = FramesPerPacketFromPacketTime(rate_, config_.packet_time, config_.packet_time_custom_microseconds);

  // 2. ptp_master_id_ is a plain optional here: it cannot fail to exist.
  // 3. The packet schedule of a retimed stream.
  if (config_.update_media_clock_on_send && rate_ > 0) {
    if (config_.packet_time == kPacketTimeUnknown) {
      LOG(WARNING) << Prefix() << ": update_media_clock_on_send is set but packet_time is unknown (sample_rate="
                   << rate_ << "); assuming " << scheduling_fpp_
                   << " frames per packet, which will be wrong unless the source is 1 ms. Set packet_time on the "
                      "stream configuration.";
    } else {
      scheduling_fpp_ = nominal_fpp_;
    }
  }

  // 4. The clock the source's timestamps follow.
  const auto& source = config_.source_address;
  const std::uint8_t reference = EffectiveClockReference(source);
  // Either the common PTP clock or an independent one from here on. It decides whether the
  // timestamps have to be moved at all.
  effective_clock_reference_ = reference;
  if (rate_ > 0) latency_meter_ = std::make_unique<orvex::RtpLatencyMeter>(rate_);

  // 5. Retiming.
  if (config_.update_media_clock_on_send && rate_ > 0) {
    // These conditions are the same as those of Retimes, which answers from a configuration alone
    // and which the concealment check relies on. A change to one has to be made in the other.
    if (reference == kClockCommonPtp) {
      LOG(INFO) << Prefix()
                << ": update_media_clock_on_send is set, but the source is on this core's PTP grandmaster, so its "
                   "timestamps are already on our clock and are forwarded unchanged. Set clock_reference to "
                   "INDEPENDENT on the source to retime it.";
    } else if (!config_.id_bytes.empty()) {
      LOG(ERROR) << Prefix()
                 << ": update_media_clock_on_send can't be calibrated with id_bytes deduplication, forwarding "
                    "without retiming. Give each leg its own stream and let the receiver do the redundancy merge "
                    "(e.g. ST 2022-7).";
    } else {
      std::ostringstream label;
      label << "[" << id << "] source=" << source.ip_address << ":" << source.port;
      // From here the existence of retimer_ is what tells the other methods that the stream is
      // retimed. It also forces the buffer thread on, even with a buffer length of 0.
      retimer_ = std::make_unique<orvex::MediaClockRetimer>(
          id, static_cast<std::int32_t>(rate_), SendsIdentityInBand(source.transport_protocol), label.str(),
          orvex::MediaClockLegOptions{0, kNsPerSecond}, registry);
    }
  }

  // 6. Concealment, then the level meter.
  StartConcealment(config_);
  // Comes after the concealment because the meter takes its sample format from the settings stored
  // there.
  StartLevelMeter();
  stats_.setConfiguredFramesPerPacket(nominal_fpp_);

  // 7. The output transport.
  const auto& destinations = config_.destination_addresses;
  if (transport) {
    // A transport handed in is used as it is; the destinations and the relaying of answers are not
    // applied to it here.
    transport_ = std::move(transport);
    LOG(INFO) << Prefix() << ": Using the given " << transport_->GetDescription();
  } else if (destinations.empty()) {
    // The stream still runs without a transport: it receives, measures and watches the link, and
    // its packets are counted as dropped for want of one.
    LOG(WARNING) << Prefix() << ": No destination addresses, no output transport";
  } else {
    LOG(INFO) << Prefix() << ": Creating output transport for " << destinations.size()
              << " destination(s) protocol=" << destinations.front().transport_protocol;
    // Its encrypted legs are named as this forwarder's, not as outbound stream `id`'s.
    const OutputMediaFormat format{rate_, config_.number_of_channels, 0, nominal_fpp_, id,
                                   LegSecurity::Owner::PacketForwarding};
    MultiDestinationTransport::SenderFactory factory;
    // The first destination decides whether answers are relayed, and RelayProblem tests the same
    // condition when it judges the configuration.
    if (config_.relay_destination_responses && destinations.front().transport_protocol == kTransportUdp) {
      // Each UDP sender, also one rebuilt later, sends what its destination
      // answers back to the source.
      factory = [settings = configs.system, format, host = source.ip_address,
                 port = source.port](const RemoteAddressConfig& destination) {
        // Settings, host and port are captured by value, since a sender can be built after this
        // constructor has returned and its locals are gone.
        auto sender = CreateOutputTransport(destination, settings, format, orvex::TrafficClass::Audio);
        // The first destination being UDP says nothing about the others, so each sender is asked
        // what it is before it is told to listen.
        if (auto* udp = dynamic_cast<UdpOutputTransport*>(sender.get())) udp->StartListeningForResponses(host, port);
        return sender;
      };
    }
    transport_ = std::make_shared<MultiDestinationTransport>(destinations, configs.system, format,
                                                             orvex::TrafficClass::Audio, std::move(factory), nullptr);
    // A transport that is not ready is no reason to give up. Readiness is asked again with each
    // packet, so the stream starts sending as soon as the transport connects.
    if (transport_->IsReady()) {
      LOG(INFO) << Prefix() << ": Created " << transport_->GetDescription() << " for " << destinations.size()
                << " destination(s)";
    } else {
      const std::string error = transport_->GetLastError();
      if (transport_->ReconnectsAutomatically() && error.empty())
        LOG(INFO) << Prefix() << ": " << transport_->GetDescription() << " is connecting in the background";
      else
        LOG(ERROR) << Prefix() << ": Output transport not ready - " << error;
    }
  }

  // 8. The threads.
  last_packet_ns_ = SteadyNow();
  // The link starts alive, with the present moment as its last packet. A source that never sends
  // is therefore marked dead after one full timeout and not at the first check.
  dead_ = false;
  dead_link_thread_ = std::thread([this] { DetectDeadLinks(); });
  // A retimed or concealed stream needs the thread even without a buffer, as its packets leave by
  // timestamp and not on arrival. buffering_ is set before the thread starts and then stays, so a
  // given stream sends either from the receive thread or from the buffer thread, not from both.
  if (buffer_ms_ > 0 || retimer_ || concealer_) {
    buffer_stop_ = false;
    buffering_ = true;
    buffer_thread_ = std::thread([this] { BufferThreadFunc(); });
  }

  // 9.
  LOG(INFO) << "PacketForwardingStream: " << name_ << " (session_id=" << id << ", source=" << source.ip_address << ":"
            << source.port << ", buffer_ms=" << buffer_ms_ << ", id_bytes=" << config_.id_bytes.size() << ")";
}

// Takes things down in the order of their use: first the lead callback, then the two threads, and
// last the condition hand-off that the concealer's callbacks write to. Packets still in the queue
// are not sent.
PacketForwardingStream::~PacketForwardingStream() {
  LOG(INFO) << Prefix() << ": Destructor started";
  lead_subscription_.reset();
  {
    // The flag is set under the mutex of the condition variable, so the thread cannot check it,
    // find it unset and go to sleep after the notification has passed.
    std::lock_guard hold(dead_link_mutex_);
    dead_link_stop_ = true;
  }
  dead_link_wake_.notify_all();
  if (dead_link_thread_.joinable()) dead_link_thread_.join();
  // This thread has no wake signal. The join waits out its current sleep, which the wake interval
  // keeps to about 20 ms.
  buffer_stop_ = true;
  if (buffer_thread_.joinable()) buffer_thread_.join();
  if (conditions_) {
    conditions_.reset();  // hands over what the buffer thread left pending
    // Cleared after the hand-off has delivered its rest, as a raise still pending would otherwise
    // leave the condition standing for a stream that is gone.
    SystemEventManager::Instance().Clear(condition_id_);
  }
  LOG(INFO) << Prefix() << ": Destructor finished";
}

std::string PacketForwardingStream::Prefix() const {
  return "PacketForwardingStream[" + std::to_string(config_.session_id) + "]";
}

std::string PacketForwardingStream::SourceText() const {
  return "source=" + config_.source_address.ip_address + " port=" + std::to_string(config_.source_address.port);
}

// The current PTP time as a media clock index at the stream's rate. It is 32 bits wide and wraps
// as RTP timestamps do, so it is compared through RtpTimestampDiff and not with a plain less-than.
std::uint32_t PacketForwardingStream::NowTicks() const { return orvex::MediaClockIndex(PtpWorker::GetPtpTime(), rate_); }

std::int64_t PacketForwardingStream::BufferTicks() const { return TicksOfMs(buffer_ms_, rate_); }

// How long the buffer thread sleeps between wakes: one packet interval, up to the limit of 20 ms.
// 48 frames at 48000 Hz give 1 ms, 4800 frames would give 100 ms and are cut to 20. Without a rate
// or packet time it is 1 ms.
std::int64_t PacketForwardingStream::WakeInterval() const {
  const std::uint32_t frames = FramesPerPacketFromPacketTime(rate_, config_.packet_time,
                                                             config_.packet_time_custom_microseconds);
  if (rate_ > 0 && frames > 0)
    return std::min(static_cast<std::int64_t>(frames) * kNsPerSecond / rate_, kLongestWakeNs);
  return 1'000'000;
}

// ---------------------------------------------------------------------------
// Receive path

void PacketForwardingStream::ProcessPacket(std::uint8_t* data, std::uint32_t length) {
  // The steps below depend on their order: control frames are sorted out first, then the packet is
  // noted for link health and statistics, then it calibrates the retimer, and last it is queued or
  // sent. A packet dropped at a later step has still counted as received.
  if (data == nullptr || length == 0) return;
  std::size_t body = 0;
  if (TcpFramer::IsSourceClockIdentityDatagram(data, length, body)) {
    if (SendsIdentityInBand(config_.source_address.transport_protocol)) {
      // An identity frame is no media: it returns before the statistics and the time of the last
      // packet, so it neither counts as received nor keeps the link alive.
      ProcessPtpIDPacket(data + body, static_cast<std::uint32_t>(length - body));
    } else if (foreign_identity_log_.should_log(SteadyNow())) {
      LOG(WARNING) << "[" << config_.session_id
                   << "]: ignoring a ptp_master_id frame from a source that isn't an Orvex Core source="
                   << config_.source_address.ip_address << " port=" << config_.source_address.port;
    }
    return;
  }
  if (config_.kind != kKindData && orvex::IsRtcpOnRtpPort(data, length)) {
    // RTCP the source multiplexes on its RTP port is no media packet: read as
    // one, its length is a sequence number and its SSRC a timestamp (counted
    // a duplicate or hours late, a new timeline that sent the buffer out
    // early, a calibration sample hours off, its SSRC rewritten by the
    // retiming). A stream that sends each packet on as it comes sends it on
    // unchanged; where packets wait in the buffer or are retimed it is left
    // out, its place among them and, retimed, its clock no longer the
    // media's. It keeps no link alive. A DATA stream's payload is any.
    if (!buffering_) ForwardPacket(data, length);
    return;
  }
  const std::int64_t now = SteadyNow();
  // Has to come before the packet is noted and before the last packet's time is overwritten:
  // Revive measures the silence from the old time and tells the statistics of the break before
  // they see the new sequence.
  if (dead_.load(std::memory_order_acquire)) Revive(now);
  stats_.notePacket(data, length, now);
  last_packet_ns_.store(now, std::memory_order_release);
  if (level_meter_) level_meter_->OnPacket(data, length, now);
  const std::uint32_t timestamp = TimestampOf(data, length);
  // The difference of two wrapping counters is right across a wrap as well. A timestamp of 1000
  // seen at 1480 is 480 ticks old, 10 ms at 48000 Hz.
  if (length >= 8 && latency_meter_) latency_meter_->record(now, NowTicks() - timestamp);

  if (length >= 8 && retimer_) {
    const PtpEpochTime ptp_now = PtpWorker::GetPtpTimeWithEpoch();
    // Maintenance is tied to arriving packets and limited to once per interval. Its time is stored
    // in the retimer but set here, on the receive thread.
    if (now - retimer_->last_maintenance_ns >= orvex::MediaClockRetimer::kMaintenanceIntervalNs) {
      retimer_->last_maintenance_ns = now;
      std::optional<orvex::SourceClockIdentity> identity;
      if (retimer_->followsSourceClockIdentity()) {
        // The identity is copied under the lock and handed over after it is released, so the mutex
        // is not held during the maintenance.
        std::lock_guard hold(ptp_master_mutex_);
        identity = ptp_master_id_;
      }
      retimer_->maintain(ptp_now, identity);
    }
    retimer_->feed(ptp_now, now, timestamp);
    if (const std::uint64_t steps = retimer_->steps(); steps != retimer_steps_seen_) {
      // The source's timeline stepped and the offset moved with it: its
      // sequence and timestamps start afresh for the statistics.
      retimer_steps_seen_ = steps;
      stats_.markDiscontinuity();
    }
    // Until the retimer has an offset there is no correct timestamp to send. The packet has served
    // the calibration through feed above and is dropped here, counted as held.
    if (!retimer_->offsetTicks()) {
      retimer_->noteHeld();
      return;
    }
  }

  // Works out where on the local media clock the packet belongs and lets the statistics judge it
  // against the deadline. This applies to a source on the common PTP clock as well; without a
  // retimer or a concealer the offset is simply 0.
  if (config_.update_media_clock_on_send && length >= 8 && rate_ > 0) {
    // A concealing stream places a packet where its schedule releases it.
    const std::int64_t offset =
        concealer_ ? ScheduleOffsetTicks().value_or(0) + regrid_ticks_.load(std::memory_order_relaxed)
                   : MediaClockOffsetTicks().value_or(0);
    // Unsigned addition carries negative offsets and the wrap of the timestamp alike. Timestamp
    // 1000 with a source offset of 5000 and a buffer of 480 ticks is placed at 6480.
    const orvex::RtpTimestamp placed = timestamp + static_cast<std::uint32_t>(offset);
    const orvex::RtpStreamStats::Deadline deadline = ReceiveDeadline();
    stats_.notePlacement(SequenceOf(data, length), placed, scheduling_fpp_, deadline);
    // The headroom is the signed distance from the playout deadline in nanoseconds: 48 ticks to
    // spare at 48000 Hz are 1000000 ns, and a packet past the deadline gives a negative value.
    if (retimer_) {
      retimer_->handle().NoteHeadroom(orvex::RtpTimestampDiff(placed, deadline.playout) * kNsPerSecond /
                                      static_cast<std::int64_t>(rate_));
    }
  }

  // Asked before queueing, so the buffer does not fill for a transport that cannot send.
  // ForwardPacket asks again, as the answer may have changed by the time a queued packet is
  // released.
  if (!transport_ || !transport_->IsReady()) {
    NoteTransportUnavailable(length);
    return;
  }
  if (buffering_)
    Queue(data, length, now);
  else
    ForwardPacket(data, length);
}

// Takes in the identity of the source's clock. The stored value is exchanged under the lock, while
// comparing and logging happen outside it. A frame that cannot be decoded leaves the last good
// identity in place.
void PacketForwardingStream::ProcessPtpIDPacket(std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr || length == 0) return;
  const auto identity = TcpFramer::DecodeSourceClockIdentity(data, length);
  if (!identity) {
    // A source can send these with every packet: counted, logged now and then.
    ++malformed_identities_;
    if (malformed_identity_log_.should_log(SteadyNow()))
      LOG(WARNING) << "[" << config_.session_id << "]: ignoring malformed ptp_master_id frame len=" << length
                   << " version=" << unsigned{data[0]} << " (expected 2) (ignored so far: " << malformed_identities_
                   << ") " << SourceText();
    return;
  }
  std::optional<orvex::SourceClockIdentity> old;
  {
    std::lock_guard hold(ptp_master_mutex_);
    old = ptp_master_id_;
    ptp_master_id_ = identity;
  }
  if (SameIdentity(old, identity)) return;
  // A grandmaster changes seldom; a source flipping between identities
  // changes it with every packet, and each change is still taken.
  ++identity_changes_;
  if (identity_change_log_.should_log(SteadyNow()))
    LOG(INFO) << "[" << config_.session_id << "]: ptp_master_id received " << *identity
              << " (changes so far: " << identity_changes_ << ") " << SourceText();
}

// Returns 0 when the source address yields no sender filter, so 0 has to be read as "no filter".
std::uint32_t PacketForwardingStream::GetMulticastSenderFilter() const {
  std::uint32_t filter = 0;
  if (!config_.source_address.get_multicast_sender_filter(&filter)) return 0;
  return filter;
}

ReceiveFormatHint PacketForwardingStream::GetReceiveFormatHint() const {
  return ReceiveFormatHint{rate_, config_.number_of_channels, 0, nominal_fpp_};
}

// Sorts a packet into the buffer by timestamp. The search starts at the back, because a packet
// that arrives in order belongs there and then costs a single comparison. Runs on the receive
// thread and shares the queue with the buffer thread, hence the lock around the whole search and
// insertion.
void PacketForwardingStream::Queue(const std::uint8_t* bytes, std::size_t length, std::int64_t now_ns) {
  const bool dedup = !config_.id_bytes.empty();
  const std::uint64_t id = dedup ? ExtractPacketId(config_.id_bytes, id_reach_, bytes, length) : 0;
  std::size_t dropped = 0;
  {
    std::lock_guard hold(buffer_mutex_);
    // seen_ids_ holds the ids of the packets that are in the queue now; an id leaves the set with
    // its packet. A second copy is dropped while the first one waits.
    if (dedup && seen_ids_.contains(id)) return;
    QueuedPacket packet;
    // Takes a used buffer from the pool when there is one. assign keeps its capacity, so a steady
    // stream soon runs without allocating for its packets.
    if (!pool_.empty()) {
      packet.bytes = std::move(pool_.back());
      pool_.pop_back();
    }
    packet.bytes.assign(bytes, bytes + length);
    packet.arrival_ns = now_ns;
    packet.id = id;
    const std::uint32_t timestamp = TimestampOf(bytes, length);
    const std::uint16_t sequence = SequenceOf(bytes, length);
    const std::uint32_t ssrc = SsrcOf(bytes, length);
    // A new SSRC begins a new timeline whose timestamps cannot be compared with the old ones. All
    // that is queued then counts as older: with three packets of one source waiting, the first
    // packet of another sets the count to 3, and later ones are sorted only behind those three.
    if (queue_.size() > older_timelines_ && ssrc != queue_ssrc_) older_timelines_ = queue_.size();
    queue_ssrc_ = ssrc;
    const auto newest_timeline = queue_.begin() + static_cast<std::ptrdiff_t>(older_timelines_);
    auto position = queue_.end();
    while (position != newest_timeline) {
      const auto& before = *std::prev(position);
      const std::uint32_t queued_timestamp = TimestampOf(before.bytes.data(), before.bytes.size());
      if (orvex::RtpTimestampDiff(queued_timestamp, timestamp) < 0) break;
      // Packets with the same timestamp are ordered by sequence number, with the top bit of the
      // 16-bit difference as its sign. Sequence 11 against a queued 10 gives 1 and stays behind
      // it; 9 gives 65535 and moves in front.
      if (queued_timestamp == timestamp &&
          (static_cast<std::uint16_t>(sequence - SequenceOf(before.bytes.data(), before.bytes.size())) & 0x8000) == 0)
        break;
      --position;
    }
    queue_.insert(position, std::move(packet));
    if (dedup) seen_ids_.insert(id);
    dropped = TrimBufferQueue();
  }
  // The count was taken under the lock, and the logging happens after it is released, so writing a
  // log line does not hold up the buffer thread.
  if (dropped > 0 && overflow_log_.should_log(now_ns)) {
    LOG(WARNING) << Prefix() << ": buffer overflow, dropped " << dropped << " packet(s) (total="
                 << buffer_overflows_.load() << ") media_clock_offset_ticks=" << MediaClockOffsetTicks().value_or(0)
                 << " " << SourceText();
  }
}

// Removes the front packet together with all that is recorded about it. The caller holds
// buffer_mutex_ and has moved the bytes out before if they are still needed. The id is erased
// first because it is read from the packet that goes.
void PacketForwardingStream::PopFront() {
  if (!config_.id_bytes.empty()) seen_ids_.erase(queue_.front().id);
  if (older_timelines_ > 0) --older_timelines_;
  queue_.pop_front();
}

// Puts a buffer back for Queue to reuse, up to the limit of the pool; beyond that it is freed with
// the caller's packet. The caller holds buffer_mutex_.
void PacketForwardingStream::Recycle(std::vector<std::uint8_t>&& buffer) {
  if (pool_.size() < kPoolLimit) pool_.push_back(std::move(buffer));
}

// The refusal text for the buffer length, empty when it is acceptable. Zero and the longest length
// itself both pass.
std::string PacketForwardingStream::BufferProblem(const PacketForwardingStreamConfig& config) {
  constexpr std::int32_t longest = PacketForwardingStreamConfig::kMaxBufferMilliseconds;
  // A negative length would run as no buffer while the caller's number was answered as taken.
  if (config.buffer_milliseconds < 0)
    return "buffer_milliseconds " + std::to_string(config.buffer_milliseconds) +
           " is negative; 0 forwards each packet as it arrives";
  if (config.buffer_milliseconds <= longest) return {};
  return "buffer_milliseconds " + std::to_string(config.buffer_milliseconds) +
         " is beyond the longest buffer a forwarding stream holds, " + std::to_string(longest) + " ms";
}

// The first problem found in the source or a destination, with the field it belongs to in front,
// such as "destination_addresses[0] ". Comparing the destinations with each other comes last,
// after each has passed on its own.
std::string PacketForwardingStream::EndpointProblem(const PacketForwardingStreamConfig& config) {
  // The source receives (an AVB one, media transport 1, listens to its
  // talker), the destinations send.
  const auto problem_of = [](const RemoteAddressConfig& endpoint, bool receiving) {
    if (std::string problem = endpoint.port_error(); !problem.empty()) return problem;
    // An AVB endpoint is judged by its port and its AVB settings. The link-local and SRT checks
    // below are not reached for it.
    if (endpoint.media_transport == 1) return endpoint.avb_settings.validation_error(receiving);
    if (!receiving) {
      if (std::string problem = endpoint.link_local_error(endpoint.ip_address); !problem.empty()) return problem;
    } else if (std::string problem = endpoint.connect_link_local_error(); !problem.empty()) {
      return problem;
    }
    // Settings the SRT library refuses would make no transport: the stream
    // would be listed and saved, and never send or receive.
    return endpoint.srt_error();
  };
  if (std::string problem = problem_of(config.source_address, true); !problem.empty())
    return "source_address " + problem;
  for (std::size_t i = 0; i < config.destination_addresses.size(); ++i)
    if (std::string problem = problem_of(config.destination_addresses[i], false); !problem.empty())
      return "destination_addresses[" + std::to_string(i) + "] " + problem;
  return RepeatedEndpointError(config.destination_addresses);
}

// Tells why destination answers cannot be sent back to the source. The first condition matches the
// one in the constructor that turns relaying on, so a configuration that would not relay is not
// refused for it.
std::string PacketForwardingStream::RelayProblem(const PacketForwardingStreamConfig& config) {
  if (!config.relay_destination_responses || config.destination_addresses.empty() ||
      config.destination_addresses.front().transport_protocol != kTransportUdp)
    return {};
  const auto source = orvex::IpAddr::parse(config.source_address.ip_address);
  // A source that does not parse as an IP address cannot be judged here and passes.
  if (!source) return {};
  std::string problem = UdpOutputTransport::RelayTargetProblem(*source);
  if (problem.empty() && (source->isLoopback() || orvex::AddressIsLocal(source->toString())))
    problem = "it is an address of this host, where the answers would reach this stream's own receiving port and "
              "be forwarded again without end";
  if (problem.empty()) return {};
  return "relay_destination_responses can't send the destinations' answers to source_address " +
         config.source_address.ip_address + ": " + problem;
}

// Checks the security settings of the source first and then of the destinations in order, and
// returns the first error with its field in front. An empty text means that all were accepted.
std::string PacketForwardingStream::SecurityProblem(const PacketForwardingStreamConfig& config) {
  if (std::string problem = config.source_address.security.Error(); !problem.empty()) return "source_address " + problem;
  for (std::size_t i = 0; i < config.destination_addresses.size(); ++i)
    if (std::string problem = config.destination_addresses[i].security.Error(); !problem.empty())
      return "destination_addresses[" + std::to_string(i) + "] " + problem;
  return {};
}

// Brings any configured length into the range the stream runs with; a negative one becomes 0,
// which means no buffer.
std::int32_t PacketForwardingStream::BufferLengthMs(std::int32_t configured) {
  return std::clamp<std::int32_t>(configured, 0, PacketForwardingStreamConfig::kMaxBufferMilliseconds);
}

// The longest stretch of media time the queue may hold, in ticks. It is at least 200 ms or four
// buffer lengths, and for a retimed stream at least the buffer plus one second. A 20 ms buffer
// gives 200 ms without retiming (9600 ticks at 48000 Hz) and 1020 ms with it (48960 ticks). A rate
// of 0 gives 0, which TrimBufferQueue takes as no span limit.
std::int64_t PacketForwardingStream::SpanLimitTicks(std::uint32_t rate, std::int32_t buffer_ms, bool retiming) {
  if (rate == 0) return 0;
  const std::int64_t buffer = BufferLengthMs(buffer_ms);
  const std::int64_t kept_ms =
      std::max<std::int64_t>(std::max<std::int64_t>(200, 4 * buffer), retiming ? buffer + 1000 : 0);
  return TicksOfMs(kept_ms, rate);
}

// The most packets the queue may hold. Short packets of a retimed stream could reach the fixed
// limit before they fill the allowed span, so the limit grows to twice the packets of that span:
// 48960 ticks at 6 frames a packet are 8160 packets, and the limit is at least 16320.
std::size_t PacketForwardingStream::QueueCountLimit(std::uint32_t rate, std::int32_t buffer_ms, bool retiming,
                                                    std::uint32_t frames_per_packet) {
  if (!retiming || frames_per_packet == 0) return kQueueCountLimit;
  const std::int64_t span = SpanLimitTicks(rate, buffer_ms, retiming);
  return std::max<std::size_t>(kQueueCountLimit, static_cast<std::size_t>(2 * span / frames_per_packet));
}

// The arrival gap above which a statistics window counts as abnormal: 50 packet intervals, but no
// less than 5 ms. 48 frames at 48000 Hz are 1000 microseconds and give 50000; 6 frames are 125 and
// give 6250. An unknown interval gives 5000.
std::int64_t PacketForwardingStream::ArrivalGapAlarmUs(std::uint32_t rate, std::uint32_t frames_per_packet) {
  const std::int64_t interval_us =
      rate > 0 && frames_per_packet != 0 ? std::int64_t{frames_per_packet} * 1'000'000 / rate : 0;
  return std::max<std::int64_t>(5000, 50 * interval_us);
}

// Drops packets until the queue keeps both its count limit and its span limit, and returns how
// many went. The caller holds buffer_mutex_. At least one packet stays, so the one just queued is
// not lost to an old limit.
std::size_t PacketForwardingStream::TrimBufferQueue() {
  const std::int64_t span = SpanLimitTicks(rate_, buffer_ms_, retimer_ != nullptr);
  const std::size_t count_limit = QueueCountLimit(rate_, buffer_ms_, retimer_ != nullptr, scheduling_fpp_);
  std::size_t dropped = 0;
  while (queue_.size() > 1) {
    // The count limit takes from the very front, which can be a packet of an older timeline.
    if (queue_.size() > count_limit) {
      Recycle(std::move(queue_.front().bytes));
      PopFront();
      ++dropped;
      continue;
    }
    // The span is the newest timeline's; its oldest packet goes.
    if (span <= 0 || queue_.size() - older_timelines_ < 2) break;
    // The span is measured between two packets of the same timeline, since timestamps of different
    // ones have no common origin. The first packet behind the older timelines is the oldest that
    // can be compared with the back.
    const auto oldest = queue_.begin() + static_cast<std::ptrdiff_t>(older_timelines_);
    const auto& back = queue_.back();
    if (orvex::RtpTimestampDiff(TimestampOf(back.bytes.data(), back.bytes.size()),
                                TimestampOf(oldest->bytes.data(), oldest->bytes.size())) <= span)
      break;
    // This packet may lie in the middle of the queue, so PopFront cannot be used and its id is
    // erased here. The count of older packets stays as it is, because the one removed belongs to
    // the newest timeline.
    if (!config_.id_bytes.empty()) seen_ids_.erase(oldest->id);
    Recycle(std::move(oldest->bytes));
    queue_.erase(oldest);
    ++dropped;
  }
  buffer_overflows_.fetch_add(dropped, std::memory_order_relaxed);
  return dropped;
}

// ---------------------------------------------------------------------------
// Buffer thread

void PacketForwardingStream::BufferThreadFunc() {
  const std::int64_t interval = WakeInterval();
  LOG(INFO) << Prefix() << " buffer thread started, wake_interval_us=" << interval / 1000;
  using Clock = std::chrono::steady_clock;
  auto target = Clock::now();
  while (!buffer_stop_.load(std::memory_order_acquire)) {
    // The wake times form a fixed grid on the steady clock. Adding to the last target instead of
    // sleeping for a length keeps late wakes from adding up.
    target += std::chrono::nanoseconds(interval);
    const auto now = Clock::now();
    // After falling more than four intervals behind, the grid starts again at the present, so a
    // long stall is not followed by a burst of wakes without sleep. Smaller delays are caught up.
    if (now - target > std::chrono::nanoseconds(4 * interval)) target = now;
    std::this_thread::sleep_until(target);
    if (concealer_)
      ReleaseWithConcealment();
    else
      ReleaseDue(SteadyNow());
  }
  LOG(INFO) << Prefix() << " buffer thread stopped";
}

// Sends the packets whose time has come, by media timestamp when there is an offset and by arrival
// time otherwise. Packets are moved out under the lock and sent after it is released, so a slow
// send does not block the receive thread in Queue.
void PacketForwardingStream::ReleaseDue(std::int64_t now_ns) {
  released_.clear();
  // Without a retimer this is empty. It is empty as well while a retimer has no offset; packets
  // then leave by arrival time, and ForwardPacket holds back those it still cannot retime.
  const std::optional<std::int64_t> offset = retimer_ ? MediaClockOffsetTicks() : std::nullopt;
  {
    std::lock_guard hold(buffer_mutex_);
    const auto release_front = [this] {
      released_.push_back(std::move(queue_.front()));
      PopFront();
    };
    if (offset) {
      const std::uint32_t now_ticks = NowTicks();
      const auto offset_ticks = static_cast<std::uint32_t>(*offset);
      // The offset includes the buffer length, so a packet with timestamp 1000 and an offset of
      // 5480 is due once the local clock reads 6480. The queue is in timestamp order, and the
      // first packet not yet due ends the search.
      for (std::size_t n = queue_.size(); n > 0 && !queue_.empty(); --n) {
        const auto& front = queue_.front();
        // A timeline the source left is not on the offset any more: it goes
        // out ahead of the new one.
        const bool due = front.bytes.size() < 8 || older_timelines_ > 0 ||
                         orvex::RtpTimestampDiff(TimestampOf(front.bytes.data(), front.bytes.size()) + offset_ticks,
                                                 now_ticks) <= 0;
        if (!due) break;
        release_front();
      }
    } else {
      // Looks from the back for the last packet that has waited for the full buffer length; all
      // packets ahead of it leave with it, which keeps the order. With a 20 ms buffer at time 30
      // and arrivals of 30, 8 and 25 in the queue, the second is due, and the first goes out in
      // front of it.
      const std::int64_t due_by = now_ns - std::int64_t{buffer_ms_} * 1'000'000;
      std::size_t last_due = queue_.size();
      for (std::size_t i = queue_.size(); i > 0; --i) {
        if (queue_[i - 1].arrival_ns <= due_by) {
          last_due = i - 1;
          break;
        }
      }
      if (last_due != queue_.size())
        for (std::size_t i = 0; i <= last_due; ++i) release_front();
    }
  }
  for (const auto& packet : released_) ForwardPacket(packet.bytes.data(), packet.bytes.size());
  // The buffers go back to the pool under the lock, as Queue takes from it on the receive thread.
  std::lock_guard hold(buffer_mutex_);
  for (auto& packet : released_) Recycle(std::move(packet.bytes));
  released_.clear();
}

// ---------------------------------------------------------------------------
// Forwarding

void PacketForwardingStream::SendClockIdentityIfDue() {
  // Decides whether the clock identity has to go out ahead of the next packet. It is due when
  // identity_resend_ is set, after more than 10000 packets since the last one, or when a
  // comparison at every 1000th packet finds that it has changed.
  if (sent_since_identity_ > kIdentityResendPackets) {
    identity_resend_ = true;
  } else if (!identity_resend_ && sent_since_identity_ != 0 && sent_since_identity_ % kIdentityCheckPackets == 0) {
    if (!SameIdentity(SourceClock(), identity_sent_)) identity_resend_ = true;
  }
  if (!identity_resend_) return;
  const auto identity = SourceClock();
  // The flag stays set, so the next packet tries again. Just the identity is held back; the media
  // packet is still sent.
  if (!identity) {
    if (identity_log_.should_log(SteadyNow()))
      LOG(WARNING) << "[" << config_.session_id << "]: no grandmaster identity yet, holding ptp_master_id send "
                   << SourceText();
    return;
  }
  // The flag and the counter are reset on success alone. After a failure the identity remains due
  // and is tried with the next packet.
  if (transport_->SendPtpMaster(*identity)) {
    identity_resend_ = false;
    sent_since_identity_ = 0;
    // The log line is written for a new identity and not for the periodic repetition of the same
    // one.
    if (!SameIdentity(identity, identity_sent_)) {
      LOG(INFO) << "[" << config_.session_id << "]: ptp_master_id sent " << *identity << " " << SourceText();
      identity_sent_ = identity;
    }
  } else if (identity_log_.should_log(SteadyNow())) {
    LOG(WARNING) << "[" << config_.session_id << "]: SendPtpMaster failed, will retry on next packet ptp_master="
                 << *identity << " " << transport_->GetLastError();
  }
}

// Sends one packet, retimed when the stream has a retimer. A given stream calls this from one
// thread, the receive thread without buffering and the buffer thread with it, so scratch_ and the
// identity counters need no lock. The caller's bytes are not changed.
void PacketForwardingStream::ForwardPacket(const std::uint8_t* bytes, std::size_t length,
                                           std::optional<std::int64_t> retimer_ticks) {
  if (!transport_ || !transport_->IsReady()) {
    NoteTransportUnavailable(length);
    return;
  }
  NoteTransportUp();
  // The identity goes out before the packet, so that a receiver knows the clock when it reads the
  // timestamp.
  if (transport_->SendsSourceClockIdentity()) SendClockIdentityIfDue();

  const std::uint8_t* out = bytes;
  if (retimer_ && length >= 8) {
    // Concealment passes the offset its slots were scheduled with. Asking the retimer again could
    // give a newer one and move a packet away from its place in the schedule.
    const auto offset = retimer_ticks ? retimer_ticks : retimer_->offsetTicks();
    if (!offset) {
      held_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    scratch_.assign(bytes, bytes + length);
    const std::int64_t lead = forwarding_lead_ms_.load(std::memory_order_relaxed);
    // The packet leaves one buffer length after its source time, and the lead is added on top. At
    // 48000 Hz a timestamp of 1000, an offset of 5000, a buffer of 20 ms (960) and a lead of 2 ms
    // (96) give 7056. The casts to unsigned make negative offsets and the wrap come out right.
    const std::uint32_t moved = TimestampOf(bytes, length) + static_cast<std::uint32_t>(*offset) +
                                static_cast<std::uint32_t>(TicksOfMs(buffer_ms_, rate_)) +
                                static_cast<std::uint32_t>(TicksOfMs(lead, rate_));
    StoreTimestamp(scratch_.data(), moved);
    out = scratch_.data();
  }
  // A packet that fails to send is counted and dropped; it is not tried again.
  if (!transport_->SendAudio(out, length, 0, 0)) {
    NoteSendFailure(length);
    return;
  }
  NoteSendRecovered();
  // Counts packets that were really sent, as the resending of the identity goes by it.
  ++sent_since_identity_;
}

// Retimes a packet in place with the same sum as ForwardPacket; the two have to stay alike. It
// returns false and leaves the bytes untouched for a packet without a full timestamp, for a stream
// without a retimer and before the first offset.
bool PacketForwardingStream::UpdateMediaClockInPacket(std::uint8_t* bytes, std::size_t length) const {
  if (bytes == nullptr || length <= 7 || !retimer_) return false;
  const auto offset = retimer_->offsetTicks();
  if (!offset) return false;
  const std::int64_t lead = forwarding_lead_ms_.load(std::memory_order_relaxed);
  StoreTimestamp(bytes, TimestampOf(bytes, length) + static_cast<std::uint32_t>(*offset) +
                            static_cast<std::uint32_t>(TicksOfMs(buffer_ms_, rate_)) +
                            static_cast<std::uint32_t>(TicksOfMs(lead, rate_)));
  return true;
}

// Keeps two counts: one for the life of the stream and one since the transport was last ready,
// which NoteTransportUp reports and resets. The exchange finds the start of an outage, where the
// log limiter is reset so that a new outage is not silenced by the last one.
void PacketForwardingStream::NoteTransportUnavailable(std::size_t length) {
  no_transport_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t since = no_transport_since_ready_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!transport_unavailable_.exchange(true)) no_transport_log_.reset();
  if (no_transport_log_.should_log(SteadyNow()))
    LOG(WARNING) << Prefix() << ": dropping packets, no output transport or not ready len=" << length
                 << " dropped_total=" << since << " " << SourceText();
}

void PacketForwardingStream::NoteTransportUp() {
  // Runs for each packet, so a plain load answers the usual case. The exchange then lets one
  // caller alone report the recovery.
  if (!transport_unavailable_.load(std::memory_order_relaxed) || !transport_unavailable_.exchange(false)) return;
  const std::uint64_t dropped = no_transport_since_ready_.exchange(0);
  no_transport_log_.reset();
  // What is behind a transport that came back may not have seen the identity, so it is sent again
  // before the next packet.
  identity_resend_ = true;
  LOG(INFO) << "[" << config_.session_id << "]: output transport ready again after dropping " << dropped
            << " packet(s) " << SourceText();
}

// Follows the pattern of NoteTransportUnavailable for a transport that is ready but refuses a
// packet: a lifetime count, a count for the current run of failures, and a log limiter reset when
// the run begins.
void PacketForwardingStream::NoteSendFailure(std::size_t length) {
  send_failures_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t since = send_failures_since_success_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!send_failing_.exchange(true)) send_failure_log_.reset();
  if (send_failure_log_.should_log(SteadyNow()))
    LOG(WARNING) << "[" << config_.session_id << "]: SendAudio failed len=" << length << " failures_total=" << since
                 << " " << transport_->GetLastError();
}

// Ends a run of failures at the first packet that is sent, and logs how many there were. The cheap
// load comes first because this runs after each successful send.
void PacketForwardingStream::NoteSendRecovered() {
  if (!send_failing_.load(std::memory_order_relaxed) || !send_failing_.exchange(false)) return;
  const std::uint64_t failures = send_failures_since_success_.exchange(0);
  send_failure_log_.reset();
  LOG(INFO) << "[" << config_.session_id << "]: SendAudio recovered after " << failures << " failure(s) "
            << SourceText();
}

// ---------------------------------------------------------------------------
// Clocks

std::optional<orvex::SourceClockIdentity> PacketForwardingStream::SourceClock() const {
  // The identity must name the clock the outgoing timestamps follow. Without a retimer they are
  // still the source's, so the identity received from it is used if there is one; a retimed
  // stream, or a source that sent none, uses this core's PTP identity.
  if (!retimer_) {
    std::lock_guard hold(ptp_master_mutex_);
    if (ptp_master_id_) return ptp_master_id_;
  }
  return PtpWorker::GetSourceClockIdentity();
}

// The distance from a source timestamp to its place on the local media clock, with the buffer
// length included. It is empty without a retimer and until the retimer has an offset. The
// forwarding lead is not part of it, as it moves the outgoing timestamp and not the time of
// release.
std::optional<std::int64_t> PacketForwardingStream::MediaClockOffsetTicks() const {
  if (!retimer_) return std::nullopt;
  const auto offset = retimer_->offsetTicks();
  if (!offset) return std::nullopt;
  return *offset + BufferTicks();
}

// The offset the concealment schedule runs on. Without a retimer the source's timestamps are taken
// to be on the local clock already, and the buffer length alone remains; with one, it is empty
// until the offset is known.
std::optional<std::int64_t> PacketForwardingStream::ScheduleOffsetTicks() const {
  if (!retimer_) return BufferTicks();
  return MediaClockOffsetTicks();
}

std::optional<orvex::MediaClockDomainKey> PacketForwardingStream::GetMediaClockDomain() const {
  if (!retimer_) return std::nullopt;
  return retimer_->domainKey();
}

orvex::ConnectionLiveStatus PacketForwardingStream::GetDestinationLiveStatus(
    const RemoteAddressConfig& destination) const {
  // Without a transport there is nothing to ask, and the destination is reported as not running.
  if (!transport_) {
    orvex::ConnectionLiveStatus status;
    status.status = orvex::kStatusNotRunning;
    return status;
  }
  return transport_->GetLiveStatus(destination);
}

// ---------------------------------------------------------------------------
// Concealment and meters

std::string PacketForwardingStream::PacketLossConcealmentProblem(const PacketForwardingStreamConfig& config) {
  // Returns the first reason why concealment cannot run, empty when it can or is not asked for.
  // StartConcealment uses the same answer, so a configuration that passes here has the rate and
  // packet time the settings there are filled from.
  const auto& plc = config.packet_loss_concealment;
  if (!plc.enabled) return {};
  if (!config.update_media_clock_on_send) return "packet loss concealment needs update_media_clock_on_send";
  if (config.sample_rate < 1) return "packet loss concealment needs the sample rate";
  if (config.packet_time == kPacketTimeUnknown) return "packet loss concealment needs the packet time";
  if (plc.codec != kCodecL16 && plc.codec != kCodecL24) return "packet loss concealment needs the codec, L16 or L24";
  if (plc.number_of_channels < 1 || plc.number_of_channels > 256)
    return "packet loss concealment needs the number of channels";
  // The stream's count (its meter's) and the concealment's are one audio's:
  // a concealer told another finds no whole packet, so it neither fades nor
  // carries LTC on.
  if (config.number_of_channels != 0 && config.number_of_channels != static_cast<std::uint32_t>(plc.number_of_channels))
    return "packet loss concealment needs the stream's number of channels (" +
           std::to_string(config.number_of_channels) + "), not " + std::to_string(plc.number_of_channels);
  if (plc.fade_after_lost_packets == 0) return "packet loss concealment needs at least 1 lost packet before fading";
  // The LTC channel is counted from 1 here, and StartConcealment turns it into an index from 0.
  if (plc.ltc_enabled && (plc.ltc_channel < 1 || plc.ltc_channel > plc.number_of_channels))
    return "the LTC channel must be one of the stream's channels";
  // Without retiming, a slot is due at the packet's own timestamp plus the buffer. With no buffer
  // that is the moment the source stamped it, so the packet would still be on the network when its
  // slot was concealed.
  if (!Retimes(config) && BufferLengthMs(config.buffer_milliseconds) == 0)
    return "packet loss concealment on a source that isn't retimed needs a buffer longer than the network latency";
  return {};
}

// An explicit setting wins. Left automatic, AVB and UDP sources count as following this core's PTP
// clock, and sources on the other transports as having a clock of their own.
std::uint8_t PacketForwardingStream::EffectiveClockReference(const RemoteAddressConfig& source) {
  if (source.clock_reference != kClockAuto) return source.clock_reference;
  return source.media_transport == kMediaTransportAvb || source.transport_protocol == kTransportUdp ? kClockCommonPtp
                                                                                                    : kClockIndependent;
}

// Tells from the configuration whether the constructor would make a retimer. All four conditions
// have to match the ones there.
bool PacketForwardingStream::Retimes(const PacketForwardingStreamConfig& config) {
  return config.update_media_clock_on_send && config.sample_rate > 0 &&
         EffectiveClockReference(config.source_address) != kClockCommonPtp && config.id_bytes.empty();
}

// Sets up the concealer and its callbacks. It uses the rate and the scheduling frame count, so it
// has to run after both are set and before the buffer thread starts, which chooses its way of
// releasing by whether concealer_ exists.
void PacketForwardingStream::StartConcealment(const PacketForwardingStreamConfig& config) {
  // Stored even when the settings are refused below, and the level meter still reads the codec
  // from here.
  concealment_ = config.packet_loss_concealment;
  if (!concealment_.enabled) return;
  // Every path refuses what this refuses (PacketForwardingService::StreamProblem); a stream that
  // comes here with it anyway forwards without concealment.
  const std::string problem = PacketLossConcealmentProblem(config);
  if (!problem.empty()) {
    LOG(ERROR) << Prefix() << ": " << problem << ", forwarding without it";
    return;
  }
  condition_id_ = "forwarding/" + std::to_string(config_.session_id) + "/concealment";
  // One condition that alternates, at most once a packet interval.
  conditions_ = std::make_unique<ConditionHandOff>(Prefix(), 32);
  orvex::ConcealmentSettings settings;
  settings.l24 = concealment_.codec == kCodecL16 ? 0 : 1;
  settings.channels = static_cast<std::uint32_t>(concealment_.number_of_channels);
  settings.frames = scheduling_fpp_;
  settings.sample_rate = rate_;
  settings.fade_after_lost_packets = concealment_.fade_after_lost_packets;
  settings.restore_after_packets = concealment_.restore_after_packets;
  settings.fade_milliseconds = concealment_.fade_milliseconds;
  settings.ltc_enabled = concealment_.ltc_enabled;
  settings.ltc_channel = concealment_.ltc_enabled ? static_cast<std::uint32_t>(concealment_.ltc_channel - 1) : 0;
  // The callbacks hold this object's address and use concealer_ and conditions_. The destructor
  // joins the buffer thread before it drops conditions_.
  orvex::ConcealmentEvents events;
  // A source losing every other packet fades and restores with each: the
  // condition follows every change, the log a fade now and then (with its
  // restore), so that one sender's loss pattern cannot fill the log.
  events.faded_out = [this](std::uint32_t lost) {
    fade_logged_ = fade_log_.should_log(SteadyNow());
    if (fade_logged_)
      LOG(WARNING) << Prefix() << ": " << lost << " packets lost in a row, fading the audio out (fades so far: "
                   << concealer_->fades() << ") " << SourceText();
    conditions_->Raise(
        condition_id_, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kStreams,
        name_ + ": audio faded out",
        std::to_string(lost) + " packets in a row were lost. The audio stays faded out until " +
            std::to_string(concealment_.restore_after_packets) + " packets arrive in a row.",
        /*ENTITYTYPE_PACKET_FORWARDING_CHANNEL*/ 16, config_.session_id);
  };
  events.restored = [this] {
    if (fade_logged_) LOG(INFO) << Prefix() << ": audio restored after packet loss " << SourceText();
    conditions_->Clear(condition_id_);
  };
  events.size_mismatch = [this](std::size_t expected, std::size_t actual) {
    LOG(WARNING) << Prefix() << ": packets carry " << actual << " bytes of audio, not the " << expected
                 << " the codec, channels and packet time add up to. Lost packets are replayed but not faded, and "
                    "LTC isn't regenerated.";
  };
  concealer_ = std::make_unique<orvex::PacketConcealer>(settings, std::move(events));
  std::ostringstream line;
  line << Prefix() << ": packet loss concealment on, fading after " << concealment_.fade_after_lost_packets
       << " lost, restoring after " << concealment_.restore_after_packets << ", fade "
       << concealment_.fade_milliseconds << " ms";
  if (concealment_.ltc_enabled) line << ", LTC on channel " << concealment_.ltc_channel;
  LOG(INFO) << line.str();
}

// Creates the meter for audio streams with a channel count it can handle; any other stream runs
// without one. A refused count is logged, while a stream of another kind is passed over silently.
void PacketForwardingStream::StartLevelMeter() {
  if (config_.kind != kKindAudio) return;
  const std::uint32_t channels = config_.number_of_channels;
  if (channels < 1 || channels > orvex::RtpLevelMeter::kMaxChannels) {
    LOG(WARNING) << Prefix() << ": audio stream with " << channels << " channels, not metering it (needs 1 to 256)";
    return;
  }
  std::optional<orvex::rtp::SampleFormat> format;
  // The codec of the concealment settings gives the sample format when both channel counts agree.
  // Otherwise the format stays empty and the meter works it out from the packets.
  if (concealment_.enabled && concealment_.number_of_channels == static_cast<std::int32_t>(channels)) {
    if (concealment_.codec == kCodecL24) format = orvex::rtp::SampleFormat::L24;
    if (concealment_.codec == kCodecL16) format = orvex::rtp::SampleFormat::L16;
  }
  level_meter_ = std::make_unique<orvex::RtpLevelMeter>(channels, format, nominal_fpp_);
  const char* how = !format ? ", sample format from the packets"
                            : (*format == orvex::rtp::SampleFormat::L24 ? " as L24" : " as L16");
  LOG(INFO) << Prefix() << ": metering " << channels << " channels" << how;
}

// Releases one packet per interval on a fixed schedule and makes up those that did not come. Under
// the lock it decides which slots are due and fills slots_ with real packets or placeholders;
// after the lock is released the concealer turns them into packets and they are sent. The expected
// timestamp, the offset and the regrid shift carry the schedule from one wake to the next.
void PacketForwardingStream::ReleaseWithConcealment() {
  std::int64_t offset = BufferTicks();
  // Read once: the slots of this wake are decided and retimed under one
  // offset even when the receive thread moves it meanwhile.
  std::optional<std::int64_t> retimer_ticks;
  if (retimer_) {
    retimer_ticks = retimer_->offsetTicks();
    // Without an offset no slot can be placed in time. The packets stay in the queue, where Queue
    // keeps trimming them to the limits.
    if (!retimer_ticks) return;
    offset += *retimer_ticks;
  }
  // A step of 0 frames would never move the schedule on.
  if (rate_ == 0 || scheduling_fpp_ == 0) return;
  const std::uint32_t now_ticks = NowTicks();
  const auto frames = static_cast<std::int32_t>(scheduling_fpp_);
  const auto one_second = static_cast<std::int64_t>(rate_);
  slots_.clear();
  bool source_stopped = false;
  {
    std::lock_guard hold(buffer_mutex_);
    // The schedule keeps its place on the local clock when the offset moves:
    // the next slot goes out right after the last one sent, so that after a
    // step of the source's timeline it is the packet that follows on at
    // once, not one a step away (a step back would leave a silence as long as
    // the step, a step forward would send timestamps already sent). Its place
    // is the last slot's, not the expected timestamp's: a step forward to
    // more than a second ahead has already restarted that from the stepped
    // packets.
    if (schedule_offset_known_ && offset != schedule_offset_ && next_place_known_) {
      // Turns the kept place back into a timestamp of the moved timeline. With the next slot at
      // 10000 on the local clock, a new offset of 6000 and no regrid shift, the packet expected is
      // the one stamped 4000.
      expected_timestamp_ =
          next_place_ - static_cast<std::uint32_t>(offset + regrid_ticks_.load(std::memory_order_relaxed));
      expected_known_ = true;
      regrid_pending_ = true;
    }
    schedule_offset_ = offset;
    schedule_offset_known_ = true;
    const auto pop_front = [this] { PopFront(); };
    // The number of slots per wake is bounded, so a backlog is worked off over several wakes and
    // the lock is not held for all of it at once.
    for (int slot = 0; slot < kMaxSlotsPerWake; ++slot) {
      // Packets of slots already released (at most a second ago) are late.
      while (expected_known_ && !queue_.empty()) {
        auto& front = queue_.front();
        const std::uint32_t ts = TimestampOf(front.bytes.data(), front.bytes.size());
        // Positive when the front packet lies behind the schedule. With 4800 expected, a packet
        // stamped 4752 gives 48: its slot has gone, so the concealer is told and the packet is
        // dropped.
        const std::int32_t d = orvex::RtpTimestampDiff(expected_timestamp_, ts);
        if (d >= 1 && d <= one_second) {
          concealer_->NoteLate(ts);
          Recycle(std::move(front.bytes));
          pop_front();
          continue;
        }
        // More than a second away in either direction is taken as another timeline, and the
        // schedule starts again from the front packet.
        if (d > one_second || d < -one_second) expected_known_ = false;
        break;
      }
      if (!expected_known_) {
        // With no expectation and no packet there is nothing to begin a schedule from.
        if (queue_.empty()) break;
        const auto& front = queue_.front();
        expected_timestamp_ = TimestampOf(front.bytes.data(), front.bytes.size());
        expected_sequence_ = SequenceOf(front.bytes.data(), front.bytes.size());
        expected_known_ = true;
      }
      if (regrid_pending_ && !queue_.empty()) {
        // The first packet after a move lies on the stepped timeline, up to
        // a packet after the slot: it goes out in the slot, or, when that
        // would place the timeline more than half a packet early, in the
        // next one, this slot concealed.
        const std::uint32_t ts = TimestampOf(queue_.front().bytes.data(), queue_.front().bytes.size());
        const std::int32_t d = orvex::RtpTimestampDiff(ts, expected_timestamp_);
        if (d >= 0 && d < frames) {
          // The slot keeps its local time either way. With 48 frames, no shift so far and a packet
          // 10 ticks after the slot, the shift becomes -10 and the packet goes out now. At 30
          // ticks it would be -30, more than half a packet early, so the shift becomes 18, this
          // slot is concealed and the packet takes the next one.
          std::int64_t regrid = regrid_ticks_.load(std::memory_order_relaxed) - d;
          expected_timestamp_ = ts;
          if (2 * regrid < -frames) {
            regrid += frames;
            expected_timestamp_ = ts - scheduling_fpp_;
          }
          regrid_ticks_.store(regrid, std::memory_order_relaxed);
          regrid_pending_ = false;
        }
      }
      const std::int64_t place = offset + regrid_ticks_.load(std::memory_order_relaxed);
      const std::int32_t overdue =
          orvex::RtpTimestampDiff(now_ticks, expected_timestamp_ + static_cast<std::uint32_t>(place));
      // The slot's local time has not come yet, and later slots are later still.
      if (overdue < 0) break;
      if (overdue > one_second) {
        // A slot more than a second past its time is no schedule to keep: the
        // source's timestamps lie that far behind this clock (a source taken
        // for one on this core's PTP that is not), or the thread stalled.
        // Concealing up to now would send a second of stale packets at 64 a
        // wake, again after every resynchronisation; the packets go out as
        // they come instead, the schedule starting over from each.
        if (queue_.empty()) {
          expected_known_ = false;
          break;
        }
        // The schedule jumps to the front packet, which goes out at once if its own time has come.
        const auto& front = queue_.front();
        expected_timestamp_ = TimestampOf(front.bytes.data(), front.bytes.size());
        expected_sequence_ = SequenceOf(front.bytes.data(), front.bytes.size());
        if (orvex::RtpTimestampDiff(now_ticks, expected_timestamp_ + static_cast<std::uint32_t>(place)) < 0) break;
      }
      if (queue_.empty() && dead_.load(std::memory_order_acquire)) {
        // The source stopped: its link went dead. Nothing more is made up
        // for it (forwarding pauses, as it does without concealment, and
        // its timecode is not run on for ever); the schedule starts over
        // from its next packet.
        expected_known_ = false;
        source_stopped = true;
        break;
      }
      ConcealmentRelease release;
      // A packet fills the slot when its timestamp lies before the next one. With 4800 expected
      // and 48 frames, timestamps up to 4847 are taken; 4848 belongs to the next slot, so this one
      // is concealed.
      if (!queue_.empty() &&
          orvex::RtpTimestampDiff(TimestampOf(queue_.front().bytes.data(), queue_.front().bytes.size()),
                                  expected_timestamp_) < frames) {
        auto& front = queue_.front();
        release.timestamp = TimestampOf(front.bytes.data(), front.bytes.size());
        release.sequence = SequenceOf(front.bytes.data(), front.bytes.size());
        release.arrival_ns = front.arrival_ns;
        release.id = front.id;
        release.real = true;
        release.bytes = std::move(front.bytes);
        pop_front();
      } else {
        // A made-up packet takes the timestamp and sequence number that were due, so the receiver
        // sees an unbroken stream.
        release.timestamp = expected_timestamp_;
        release.sequence = expected_sequence_;
      }
      // Stored with the slot because a later slot of the same wake may change the shift, while
      // this one has to be sent with the value it was placed by.
      release.regrid_ticks = place - offset;
      // The next slot follows on from the packet that was released and not from the one expected,
      // so the schedule takes over the source's own timestamps.
      expected_timestamp_ = release.timestamp + scheduling_fpp_;
      expected_sequence_ = static_cast<std::uint16_t>(release.sequence + 1);
      next_place_ = expected_timestamp_ + static_cast<std::uint32_t>(place);
      next_place_known_ = true;
      slots_.push_back(std::move(release));
    }
  }
  for (auto& slot : slots_) {
    std::optional<std::int64_t> ticks = retimer_ticks;
    // The buffer length is left out here, since ForwardPacket adds it. A stream without a retimer
    // passes no offset, and its timestamps go out unchanged.
    if (ticks) *ticks += slot.regrid_ticks;
    if (slot.real) {
      concealer_->OnReal(slot.bytes.data(), slot.bytes.size(), concealment_out_);
      // The packet as the concealer wrote it is sent, not the received bytes. These still belong
      // to the slot and are recycled below.
      ForwardPacket(concealment_out_.data(), concealment_out_.size(), ticks);
    } else if (concealer_->Conceal(slot.timestamp, slot.sequence, concealment_out_)) {
      ForwardPacket(concealment_out_.data(), concealment_out_.size(), ticks);
    }
  }
  // Told after the slots of this wake have been sent, as these came before the stop.
  if (source_stopped) concealer_->SourceStopped();
  std::lock_guard hold(buffer_mutex_);
  for (auto& slot : slots_)
    if (slot.real) Recycle(std::move(slot.bytes));
  slots_.clear();
}

std::optional<orvex::RtpLevelMeter::Reading> PacketForwardingStream::GetLevels() const {
  if (!level_meter_) return std::nullopt;
  return level_meter_->Read(SteadyNow());
}

std::optional<orvex::RtpLatencyMeter::Snapshot> PacketForwardingStream::GetMediaTiming() const {
  // Empty for a stream without a sample rate, for which no latency meter is made.
  if (!latency_meter_) return std::nullopt;
  return latency_meter_->snapshot(SteadyNow());
}

// ---------------------------------------------------------------------------
// Link health and statistics

orvex::RtpStreamStats::Deadline PacketForwardingStream::ReceiveDeadline() const {
  // Works out the range in which an arriving packet is on time. At 48000 Hz with a playout delay
  // of 10 ms and a buffer of 20 ms, the playout edge is 480 ticks before now and the horizon is
  // 480 + 1920 = 2400 ticks after that edge, which is 1920 ticks ahead of now. Negative tuning
  // values count as 0.
  const std::int64_t playout_ms = tuning_ ? std::max<std::int64_t>(0, tuning_->playoutDelay.load().count()) : 0;
  const std::int64_t early_ms = tuning_ ? std::max<std::int64_t>(0, tuning_->earlyWindow.load().count()) : 0;
  const std::int64_t window_ms = buffer_ms_ > 0 ? 2 * std::int64_t{buffer_ms_} : early_ms;
  // With concealment a packet is late once its slot was released, at its
  // placed time, where the schedule drops it and conceals the slot: the
  // playout delay downstream does not cover it here. Its statistics (late,
  // lost) and its headroom are judged there too; the far edge stays where it
  // is without concealment.
  const std::int64_t playout_ticks = concealer_ ? 0 : TicksOfMs(playout_ms, rate_);
  orvex::RtpStreamStats::Deadline deadline;
  deadline.playout = NowTicks() - static_cast<std::uint32_t>(playout_ticks);
  deadline.horizon = static_cast<std::uint32_t>(playout_ticks + TicksOfMs(window_ms, rate_));
  return deadline;
}

// Gathers the counters one after another, so they can be a few packets apart while the stream
// runs.
PacketForwardingStream::Stats PacketForwardingStream::GetStats() const {
  Stats s;
  s.counters = stats_.counters();
  s.buffer_overflows = buffer_overflows_.load(std::memory_order_relaxed);
  s.send_failures = send_failures_.load(std::memory_order_relaxed);
  s.no_transport = no_transport_.load(std::memory_order_relaxed);
  s.transport_dropped = transport_ ? transport_->GetDroppedPackets() : 0;
  // Packets are held in two places: ProcessPacket counts them in the retimer before queueing,
  // ForwardPacket counts them in held_ at release. The sum covers both.
  s.held_for_calibration = held_.load(std::memory_order_relaxed) + (retimer_ ? retimer_->heldPackets() : 0);
  s.media_clock_offset_ticks = MediaClockOffsetTicks();
  s.media_clock_offset_updates = retimer_ ? retimer_->offsetChanges() : 0;
  if (concealer_) {
    s.packets_concealed = concealer_->packets_concealed();
    s.concealed_then_arrived = concealer_->concealed_then_arrived();
    s.concealment_fades = concealer_->fades();
    s.concealment_muted = concealer_->muted();
    s.ltc_locked = concealer_->ltc_locked();
  }
  return s;
}

void PacketForwardingStream::Revive(std::int64_t now_ns) {
  // The exchange makes sure that one caller handles the change back to alive.
  if (!dead_.exchange(false)) return;
  const std::int64_t dead_for_ms = (now_ns - last_packet_ns_.load(std::memory_order_acquire)) / 1'000'000;
  LOG(INFO) << Prefix() << ": Link was dead, reviving on new packet (was dead for " << dead_for_ms << " ms) "
            << SourceText() << " threshold_ms=" << dead_timeout_ms_;
  // The sequence numbers passed during the silence are not to be counted against the new packets.
  stats_.markDiscontinuity();
  // Automation hears of it from the dead-link thread (ReportLinkState).
}

bool PacketForwardingStream::CheckDeadLink(std::int64_t now_ns) {
  if (dead_.load(std::memory_order_acquire)) return false;
  const std::int64_t silent_ms = (now_ns - last_packet_ns_.load(std::memory_order_acquire)) / 1'000'000;
  if (silent_ms <= dead_timeout_ms_) return false;
  if (dead_.exchange(true)) return false;
  LOG(INFO) << Prefix() << ": Link marked dead (no packet for " << silent_ms << " ms, threshold=" << dead_timeout_ms_
            << " ms) " << SourceText();
  return true;
}

// Only this thread tells automation, of the flag as it reads it now. Told
// from both threads, a packet reviving the link between the flag set and the
// "dead" report had its "alive" queued first, and automation ended on "dead"
// for a live link; the receive thread also queued rule runs itself.
void PacketForwardingStream::ReportLinkState() {
  // The flag is read once and compared with the last state reported, so automation hears of
  // changes alone. A link that died and revived between two polls is not reported.
  const bool dead = dead_.load(std::memory_order_acquire);
  if (dead == reported_dead_) return;
  reported_dead_ = dead;
  if (!automation_) return;
  if (dead) {
    automation_->StreamDead(config_.source_address, 1);
  } else {
    automation_->StreamAlive(config_.source_address, 1);
  }
}

void PacketForwardingStream::DetectDeadLinks() {
  LOG(INFO) << Prefix() << ": DetectDeadLinks thread started (timeout_ms=" << dead_timeout_ms_
            << ", inbound_jitter_ms=" << inbound_jitter_ms_ << ")";
  StatsWindowState state;
  std::int64_t next_window = SteadyNow() + kStatsWindowNs;
  std::unique_lock hold(dead_link_mutex_);
  while (!dead_link_stop_) {
    // The mutex protects the stop flag and is released during the work, so the destructor can set
    // the flag without waiting for a statistics window to be evaluated.
    hold.unlock();
    // Done on each poll and not with the packets, so it goes on while the source is silent.
    if (config_.update_media_clock_on_send && rate_ > 0) stats_.resolve(ReceiveDeadline().playout);
    const std::int64_t now = SteadyNow();
    CheckDeadLink(now);
    ReportLinkState();
    if (now >= next_window) {
      EvaluateStatsWindow(now, state);
      // Counted from now and not from the last due time, so a delayed window is not followed by a
      // short one to catch up.
      next_window = now + kStatsWindowNs;
    }
    hold.lock();
    // The flag is checked again by the wait itself, so a stop set during the work above ends the
    // loop without another sleep.
    dead_link_wake_.wait_for(hold, std::chrono::nanoseconds(kDeadLinkPollNs), [this] { return dead_link_stop_; });
  }
  hold.unlock();
  LOG(INFO) << Prefix() << ": DetectDeadLinks thread stopped";
}

// Compares the counters with those of the last window and logs when something went wrong in
// between. The state belongs to the dead-link thread, which passes it in from its own stack, so it
// needs no lock.
void PacketForwardingStream::EvaluateStatsWindow(std::int64_t now_ns, StatsWindowState& state) {
  const Stats stats = GetStats();
  const std::int64_t gap = stats_.takeWindowMaxArrivalGapUs();
  const auto delta = orvex::deltaCounters(stats.counters, state.previous.counters);
  const std::int64_t interval_us =
      rate_ > 0 && scheduling_fpp_ != 0 ? std::int64_t{scheduling_fpp_} * 1'000'000 / rate_ : 0;
  const std::int64_t alarm_us = ArrivalGapAlarmUs(rate_, scheduling_fpp_);
  const bool stalled = orvex::hasStalled(delta, state.previous.counters);
  const bool anomaly = orvex::hasAnomaly(delta);
  const auto& source = config_.source_address;
  // Logged once, when the first packets have been counted, because whether the stream is RTP is
  // known only then. The line says which faults can be detected for this stream at all.
  if (!state.armed && stats.counters.rx != 0) {
    state.armed = true;
    LOG(INFO) << "[" << config_.session_id << "] stats armed name=" << name_ << " source=" << source.ip_address << ":"
              << source.port << " rtp=" << (stats.counters.is_rtp ? 1 : 0)
              << (!stats.counters.is_rtp ? " (NOT RTP - loss, reordering and gap duration cannot be measured)"
                  // Loss is counted where packets are placed on the media
                  // clock; a stream sent on as it comes tracks no sequence.
                  : config_.update_media_clock_on_send && rate_ > 0
                      ? " (loss detection active)"
                      : " (RTP, but loss, reordering and gap duration are measured only with "
                        "update_media_clock_on_send)")
              << " frames_per_packet=" << scheduling_fpp_ << " packet_interval_us=" << interval_us
              << " arrival_gap_alarm_us=" << alarm_us;
  }
  const Stats& before = state.previous;
  // Any drop counter that moved, a stall, an arrival gap above the alarm or an anomaly of the RTP
  // counters makes the window abnormal.
  const bool anomalous = stats.transport_dropped != before.transport_dropped ||
                         stats.no_transport != before.no_transport || stats.send_failures != before.send_failures ||
                         stats.buffer_overflows != before.buffer_overflows || stalled || gap > alarm_us || anomaly;
  if (anomalous) {
    // A new run of abnormal windows starts with a fresh limiter, so its first line is not held
    // back by an earlier run.
    if (!state.anomalous) {
      state.limiter.reset();
      state.anomalous = true;
    }
    if (state.limiter.should_log(now_ns)) {
      // The first window has no earlier one to be measured from, so 10 seconds are assumed for it.
      const double window_s =
          state.previous_window_ns != 0 ? static_cast<double>(now_ns - state.previous_window_ns) / 1e9 : 10.0;
      // Lost frames as time: 480 frames at 48000 Hz are 10 ms. Without a rate it is 0.
      const std::int64_t lost_ms = rate_ >= 1 ? delta.lost_frames * 1000 / rate_ : 0;
      const auto& c = stats.counters;
      const auto offset = stats.media_clock_offset_ticks;
      LOG(WARNING) << Prefix() << " stats name=" << name_ << " source=" << source.ip_address << ":" << source.port
                   << " window_s=" << window_s << " rx=" << delta.rx
                   << (stalled ? " STALLED (nothing received this window)" : "") << " lost=" << delta.lost
                   << " lost_ms=" << lost_ms << " gaps=" << delta.gaps << " reordered=" << delta.reordered
                   << " duplicated=" << delta.duplicated << " late=" << delta.late << " early=" << delta.early
                   << " resyncs=" << delta.resyncs << " ts_anomalies=" << delta.timestamp_anomalies
                   << " buffer_overflow=" << stats.buffer_overflows - before.buffer_overflows
                   << " send_failures=" << stats.send_failures - before.send_failures
                   << " no_transport=" << stats.no_transport - before.no_transport
                   << " transport_dropped=" << stats.transport_dropped - before.transport_dropped
                   << " max_arrival_gap_us=" << gap << " (alarm above " << alarm_us << ") | lifetime rx=" << c.rx
                   << " lost=" << c.lost << " gaps=" << c.gaps << " reordered=" << c.reordered
                   << " duplicated=" << c.duplicated << " resyncs=" << c.resyncs
                   << " ts_anomalies=" << c.timestamp_anomalies << " buffer_overflow=" << stats.buffer_overflows
                   << " send_failures=" << stats.send_failures << " no_transport=" << stats.no_transport
                   << " transport_dropped=" << stats.transport_dropped
                   << " max_arrival_gap_us=" << c.max_arrival_gap_us
                   << " held_for_calibration=" << stats.held_for_calibration
                   << " media_clock_offset=" << (offset ? std::to_string(*offset) : std::string("none"))
                   << " rtp=" << (c.is_rtp ? 1 : 0);
    }
  } else if (state.anomalous) {
    // The first clean window ends the run and is logged once; further clean ones are silent.
    state.anomalous = false;
    const auto& c = stats.counters;
    LOG(INFO) << "[" << config_.session_id << "] stats clean again source=" << source.ip_address << ":" << source.port
              << " | lifetime rx=" << c.rx << " lost=" << c.lost << " gaps=" << c.gaps
              << " buffer_overflow=" << stats.buffer_overflows << " send_failures=" << stats.send_failures
              << " no_transport=" << stats.no_transport << " transport_dropped=" << stats.transport_dropped
              << " max_arrival_gap_us=" << c.max_arrival_gap_us;
  }
  // Updated after every window, also when the limiter kept the log line back. The differences
  // logged cover one window, and what was not logged shows in the lifetime counts.
  state.previous = stats;
  state.previous_window_ns = now_ns;
}
