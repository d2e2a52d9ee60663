#include "inbound/InboundStream.h"
#include "automation/AutomationManager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "audio/AudioChannel.h"
#include "audio/AudioFormatConverter.h"
#include "audio/AudioInterleaver.h"
#include "common/AudioPayloadFormat.h"
#include "common/RtcpOnRtpPort.h"
#include "config/AudioTuning.h"
#include "config/ServiceUtils.h"
#include "inbound/InboundChannelSet.h"
#include "audio/RtpPayload.h"
#include "logging/Log.h"
#include "config/HostResolver.h"
#include "config/IpAddr.h"
#include "config/Ipv4Addr.h"
#include "net/TcpFramer.h"
#include "inbound/SdpClockRegistry.h"
#include "timing/MediaClockRetimer.h"
#include "timing/PtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

// The AudioDirection number automation hears for a received stream.
constexpr std::int32_t kAutomationInbound = 1;

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
constexpr std::int64_t kLateWarningEveryNs = 30 * kNsPerSecond;
constexpr std::int64_t kActiveHorizonMs = 450;
// Packets of a second sender are reported at most this often.
constexpr std::int64_t kSecondSenderLogEveryNs = 10 * kNsPerSecond;
// The locked sender counts as gone after this many packet times without a
// packet (and at least kSenderGoneMinNs): another SSRC then takes the lock at
// once. A sender whose SSRC changes (an engine's follows its session version)
// is heard again within that time; a second sender interleaving with a live
// one still is not.
constexpr std::int64_t kSenderGonePackets = 4;
constexpr std::int64_t kSenderGoneMinNs = 8'000'000;
// A retimed leg whose packets all land far outside the window for this long,
// while no leg of its session places one, has jumped off its timeline: this
// far ahead of the window or this far behind it. Jitter that settles makes
// packets early by as much as the offset covers above the latency floor (tens
// of milliseconds on a busy host), and a stalled host or path delays them by
// seconds at most; a restarted sender's new timestamp base lands anywhere in
// the 24 h of a 32-bit timeline.
constexpr std::int64_t kTimelineJumpNs = 200'000'000;
constexpr std::int64_t kTimelineJumpEarlyMs = 1'000;
constexpr std::int64_t kTimelineJumpLateMs = 5'000;
// Packets this far off the media clock (either way) are not late: the sender
// is on another clock.
constexpr std::int64_t kOffClockUs = 1'000'000;
constexpr std::uint32_t kUdpProtocol = 1;
constexpr std::uint32_t kTransportTcp = 2;
constexpr std::uint32_t kTransportSrt = 6;
constexpr std::uint64_t kSsrcSeen = 1ULL << 32;

std::int64_t SteadyNow() { return orvex::PtpClockSource::Current().SteadyNowNs(); }

// A distance in µs as "N ms", "N s" or "N h", whichever reads best.
std::string DistanceText(std::int64_t us) {
  const double magnitude = std::fabs(static_cast<double>(us));
  char text[64];
  if (magnitude < 1e6) {
    std::snprintf(text, sizeof text, "%.1f ms", magnitude / 1e3);
  } else if (magnitude < 3600e6) {
    std::snprintf(text, sizeof text, "%.1f s", magnitude / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1f h", magnitude / 3600e6);
  }
  return text;
}

std::string SsrcText(std::uint32_t ssrc) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", ssrc);
  return text;
}

std::int64_t CeilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// The first whole second of the clock after t.
std::chrono::steady_clock::time_point NextWholeSecond(std::chrono::steady_clock::time_point t) {
  const auto second = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()) + std::chrono::seconds(1);
  return std::chrono::steady_clock::time_point(second);
}

}  // namespace

InboundStream::InboundStream(const InboundAudioStreamConfig& config, std::shared_ptr<orvex::AudioTuning> tuning,
                             unsigned int /*audio_drift_packets*/, std::shared_ptr<AutomationManager> automation,
                             const std::string& resolved_source,
                             const std::optional<std::string>& resolved_sender)
    : channel_count_(static_cast<std::uint16_t>(config.number_of_channels)),
      sample_rate_(config.sample_rate),
      audio_format_(config.audio_format),
      packet_time_code_(config.packet_time),
      custom_packet_time_us_(config.packet_time_custom_microseconds),
      session_id_(config.session_id),
      source_address_(config.source_address.ip_address),
      remote_address_(config.source_address),
      redundant_leg_(config.redundant_leg),
      encryption_method_(config.encryption_method),
      port_(static_cast<std::uint32_t>(config.source_address.port)),
      destination_interface_(config.source_address.destination_interface_address),
      stream_name_(config.stream_name),
      transport_protocol_(static_cast<std::uint32_t>(config.source_address.transport_protocol)),
      session_version_(config.session_version),
      provisioned_at_(config.provisioned_at),
      sender_timeline_(static_cast<std::int32_t>(kTimelineJumpLateMs * config.sample_rate / 1000),
                       static_cast<std::int32_t>(kTimelineJumpEarlyMs * config.sample_rate / 1000)),
      configured_reference_(static_cast<std::uint8_t>(config.source_address.clock_reference)),
      latency_meter_(config.sample_rate),
      anomaly_log_(10 * kNsPerSecond, {{60 * kNsPerSecond, 60 * kNsPerSecond}, {600 * kNsPerSecond, 300 * kNsPerSecond}}),
      automation_(std::move(automation)),
      tuning_(std::move(tuning)) {
  const std::string resolved =
      resolved_source.empty() ? ServiceUtils::getIpAddress(source_address_) : resolved_source;
  stream_key_ = StreamKey::FromAddressText(resolved, static_cast<int>(port_));
  if (orvex::IpAddr::parse(resolved)) joined_address_ = resolved;
  // The receivers ask for the sender as they register the stream, under
  // their owners' locks: the name is not looked up again there.
  if (resolved_sender) {
    sender_address_ = *resolved_sender;
  } else if (!remote_address_.multicast_sender_ip.empty()) {
    const auto sender = orvex::ResolveWithinLimit(remote_address_.multicast_sender_ip);
    if (sender) sender_address_ = sender->toString();
  }

  if (configured_reference_ != kClockAuto) {
    effective_reference_.store(configured_reference_);
  } else if (remote_address_.media_transport == 1 || transport_protocol_ == kUdpProtocol) {
    effective_reference_.store(kClockCommonPtp);
  } else {
    effective_reference_.store(kClockIndependent);
  }

  if (const unsigned fpp = AudioChannel::FramesPerBlock(sample_rate_, static_cast<unsigned long>(packet_time_code_),
                                                        custom_packet_time_us_);
      fpp != 0) {
    frames_per_packet_ = fpp;
  }
  bytes_per_sample_ = PayloadBytesPerSample(audio_format_);

  if (configured_reference_ != kClockCommonPtp) {
    const std::int64_t p = std::max<std::int64_t>(playout_delay_ms(), 0);
    const std::int64_t packet_ns =
        sample_rate_ == 0 ? 0 : static_cast<std::int64_t>(frames_per_packet_) * kNsPerSecond / sample_rate_;
    orvex::MediaClockLegOptions options;
    options.group = (std::uint64_t{1} << 32) | session_id_;
    options.buffer_ns = std::max<std::int64_t>(0, (kActiveHorizonMs - p - early_window_ms()) * 1'000'000 - packet_ns);
    std::ostringstream label;
    label << "InboundStream[" << session_id_ << "] source=" << source_text();
    // The session's legs (redundant paths of one source) share one domain;
    // another session's source, with a clock of its own, gets another.
    retimer_ = std::make_unique<orvex::MediaClockRetimer>(
        session_id_, static_cast<std::int32_t>(sample_rate_),
        transport_protocol_ == kTransportTcp || transport_protocol_ == kTransportSrt, label.str(), options, nullptr,
        orvex::MediaClockDomainKey::SessionClock(session_id_));
  }

  refresh_announced_clock();

  interleaver_ = std::make_unique<AudioInterleaver>();
  converter_ = std::make_unique<AudioFormatConverter>(static_cast<std::int32_t>(sample_rate_),
                                                      static_cast<std::int32_t>(channel_count_), false);
  if (resolved == "ERROR" || resolved == "NOT FOUND") {
    LOG(ERROR) << "Could not parse source_address_: " << source_address_ << " got " << resolved;
  }
  if (channel_count_ == 0) {
    LOG(WARNING) << "InboundStream[" << session_id_ << "]: configured with 0 channels so incoming audio will be ignored";
  } else {
    // Decode buffers are sized once; the per-packet path never allocates.
    const std::size_t per_channel = static_cast<std::size_t>(frames_per_packet_) * std::max<std::uint8_t>(bytes_per_sample_, 1);
    interleaved_.assign(per_channel * channel_count_, 0.0f);
    channel_buffers_.assign(channel_count_, std::vector<float>(per_channel, 0.0f));
    for (auto& buffer : channel_buffers_) channel_pointers_.push_back(buffer.data());
    silence_.assign(frames_per_packet_, 0.0f);
  }

  supervision_thread_ = std::thread([this] { detect_dead_links(); });
}

InboundStream::~InboundStream() {
  {
    std::lock_guard hold(supervision_mutex_);
    stop_.store(true);
  }
  supervision_wake_.notify_all();
  if (supervision_thread_.joinable()) supervision_thread_.join();
  std::lock_guard hold(receive_lock_);
  if (channel_set_) {
    if (!dead_.load() && channel_set_->live_legs.fetch_sub(1) == 1 && channel_set_.use_count() > 1) {
      channel_set_->all_legs_dead();
    }
    channel_set_->leg_detached(leg_id_);
    channel_set_.reset();
  }
}

std::string InboundStream::source_text() const { return source_address_ + ":" + std::to_string(port_); }

std::int64_t InboundStream::playout_delay_ms() const {
  return tuning_ ? tuning_->playoutDelay.load(std::memory_order_relaxed).count() : 0;
}

void InboundStream::attach_channels(std::shared_ptr<InboundChannelSet> set) {
  std::lock_guard hold(receive_lock_);
  channel_set_ = std::move(set);
  channels_ = channel_set_->channels();
  channel_set_->live_legs.fetch_add(1);
  leg_id_ = channel_set_->leg_attached(frames_per_packet_);
  attached_.store(true, std::memory_order_release);
  {
    std::lock_guard wake(supervision_mutex_);
    wake_requested_ = true;
  }
  supervision_wake_.notify_all();
}

std::shared_ptr<InboundChannelSet> InboundStream::channel_set() {
  std::lock_guard hold(receive_lock_);
  return channel_set_;
}

// ------------------------------------------------------------------ timing

std::int64_t InboundStream::early_window_ms() const {
  if (!tuning_) return 0;
  const std::int64_t e = tuning_->earlyWindow.load(std::memory_order_relaxed).count();
  if (e < 0) return 0;
  return std::min(e, std::max<std::int64_t>(0, kActiveHorizonMs - std::max<std::int64_t>(playout_delay_ms(), 0)));
}

orvex::RtpStreamStats::Deadline InboundStream::deadline(const PtpTime& now) const {
  const std::int64_t p = std::max<std::int64_t>(playout_delay_ms(), 0);
  const std::uint64_t playout_samples = static_cast<std::uint64_t>(p) * sample_rate_ / 1000;
  const std::uint64_t early_samples = static_cast<std::uint64_t>(early_window_ms()) * sample_rate_ / 1000;
  const std::int64_t slack = retimer_ ? std::max<std::int64_t>(retimer_->slackTicks(), 0) : 0;
  orvex::RtpStreamStats::Deadline d;
  d.playout = orvex::MediaClockIndex(now, sample_rate_) - static_cast<orvex::RtpTimestamp>(playout_samples);
  d.horizon = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(slack) + playout_samples + early_samples, UINT32_MAX));
  return d;
}

std::uint8_t InboundStream::resolve_clock_reference() const {
  if (configured_reference_ != kClockAuto) return configured_reference_;
  if (transport_protocol_ != kUdpProtocol) return kClockIndependent;
  if (announced_verdict_.load(std::memory_order_relaxed) == kClockIndependent) return kClockIndependent;
  return kClockCommonPtp;
}

void InboundStream::refresh_announced_clock() {
  if (transport_protocol_ != kUdpProtocol) return;
  // Its sender announces the clock for the address it sends to, the one
  // joined, which a source given by name is not.
  if (joined_address_.empty()) return;
  const auto entry = orvex::SdpClockRegistry::Find(joined_address_, port_);
  if (!entry) return;
  std::uint8_t verdict;
  if (entry->other_reference) {
    verdict = kClockIndependent;
  } else if (entry->grandmaster) {
    const auto local = PtpWorker::GetGrandmaster();
    verdict = local && *local == *entry->grandmaster ? kClockCommonPtp : kClockIndependent;
  } else {
    verdict = entry->ptp_reference ? kClockCommonPtp : 0;
  }
  announced_verdict_.store(verdict, std::memory_order_relaxed);
  announced_offset_.store(static_cast<std::uint64_t>(entry->media_clock_offset), std::memory_order_relaxed);
}

// ------------------------------------------------------------------ packets

bool InboundStream::receive_off() const {
  // The set is attached before the leg is subscribed or listed, and held
  // until its destruction.
  const std::atomic<bool>& off = channel_set_ ? channel_set_->receive_off : own_receive_off_;
  return off.load(std::memory_order_acquire);
}

void InboundStream::set_receive_off(bool off) {
  (channel_set_ ? channel_set_->receive_off : own_receive_off_).store(off, std::memory_order_release);
}

void InboundStream::ProcessPacket(std::uint8_t* data, std::uint32_t length) {
  if (receive_off()) return;
  process_packet(data, length);
}

void InboundStream::process_packet(std::uint8_t* data, std::uint32_t length) {
  std::size_t identity_offset = 0;
  if (TcpFramer::IsSourceClockIdentityDatagram(data, length, identity_offset)) {
    ProcessPtpIDPacket(data + identity_offset, static_cast<std::uint32_t>(length - identity_offset));
    return;
  }
  const auto parsed = orvex::rtp::ParseHeader(data, length);
  if (!parsed) {
    switch (parsed.error()) {
      case orvex::rtp::HeaderError::kTooShort: drops_.too_short.fetch_add(1, std::memory_order_relaxed); break;
      case orvex::rtp::HeaderError::kWrongVersion: drops_.wrong_version.fetch_add(1, std::memory_order_relaxed); break;
      case orvex::rtp::HeaderError::kBadPadding: drops_.bad_padding.fetch_add(1, std::memory_order_relaxed); break;
    }
    return;
  }
  if (orvex::IsRtcpOnRtpPort(data, length)) {  // never audio
    drops_.rtcp.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint16_t sequence = parsed->sequence;
  const std::uint32_t wire_timestamp = parsed->timestamp;
  const std::uint32_t ssrc = parsed->ssrc;
  const std::size_t header = parsed->payload.offset;
  const std::size_t payload_length = parsed->payload.length;
  // A payload that is not the packet's whole frames is dropped whole, before
  // it touches the timeline; from the stream's sender it still counts as an
  // arrival (the sender is there, its format is not this stream's), so the
  // link does not read dead.
  const bool variable_size = audio_format_ == kPayloadOpus || audio_format_ == kPayloadWavPack;
  if (!variable_size && channel_count_ != 0 &&
      payload_length != static_cast<std::size_t>(frames_per_packet_) * channel_count_ * bytes_per_sample_) {
    drops_.wrong_length.fetch_add(1, std::memory_order_relaxed);
    note_format_mismatch(payload_length, ssrc);
    return;
  }
  // One reading of the steady clock serves the whole packet.
  const std::int64_t now = SteadyNow();
  last_fit_ns_.store(now, std::memory_order_relaxed);

  std::lock_guard hold(receive_lock_);
  const bool reviving = dead_.load(std::memory_order_acquire);
  // The stream plays its first sender while it lives; another SSRC on the port
  // (a second sender) would interleave with it. The lock moves once the
  // stream is dead, so a restarted sender is heard again.
  if (ssrc_locked_ && ssrc != locked_ssrc_ && !reviving) {
    const std::int64_t at = now;
    const std::int64_t packet_ns =
        sample_rate_ != 0 ? static_cast<std::int64_t>(frames_per_packet_) * kNsPerSecond / sample_rate_ : 0;
    const std::int64_t gone_after = std::max(kSenderGonePackets * packet_ns, kSenderGoneMinNs);
    if (at - last_arrival_ns_.load(std::memory_order_acquire) >= gone_after) {
      // A sender that takes a new SSRC after every short pause (or two that
      // take turns) would log a line each time.
      if (const std::uint64_t n = sender_switches_.Next())
        LOG(INFO) << "InboundStream[" << session_id_ << "]: SSRC " << SsrcText(locked_ssrc_)
                  << " went quiet; playing SSRC " << SsrcText(ssrc) << " source=" << source_text() << " (" << n
                  << " times)";
      locked_ssrc_ = ssrc;
      stats_.markDiscontinuity();
      have_previous_ = false;
      opus_clock_known_ = false;
    }
  }
  if (ssrc_locked_ && ssrc != locked_ssrc_ && !reviving) {
    const std::uint64_t n = drops_.second_sender.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::int64_t at = now;
    if (!second_sender_logged_ || at - last_second_sender_log_ns_ >= kSecondSenderLogEveryNs) {
      second_sender_logged_ = true;
      last_second_sender_log_ns_ = at;
      LOG(WARNING) << "InboundStream[" << session_id_ << "]: dropping packets of a second sender (SSRC "
                   << SsrcText(ssrc) << ") while SSRC " << SsrcText(locked_ssrc_) << " plays, " << n
                   << " so far source=" << source_text();
    }
    return;
  }
  if (reviving) revive_locked();
  ssrc_locked_ = true;
  locked_ssrc_ = ssrc;
  last_ssrc_.store(kSsrcSeen | ssrc, std::memory_order_relaxed);

  const std::uint8_t reference = resolve_clock_reference();
  if (effective_reference_.exchange(reference) != reference) {
    LOG(INFO) << "InboundStream[" << session_id_ << "]: clock reference now "
              << (reference == kClockCommonPtp ? "COMMON_PTP" : "INDEPENDENT") << " source=" << source_text();
  }
  // The announced offset is in ticks of the packets' clock: an Opus stream
  // that codes at another rate takes it off on the 48 kHz clock.
  std::uint64_t announced = announced_offset_.load(std::memory_order_relaxed);
  const std::uint32_t timestamp =
      stream_timestamp(wire_timestamp, now, reference == kClockCommonPtp ? static_cast<std::uint32_t>(announced) : 0);
  if (rescales_opus_clock()) announced = 0;

  last_arrival_ns_.store(now, std::memory_order_release);
  stats_.notePacket(data, length, now);
  last_rtp_timestamp_.store(timestamp, std::memory_order_relaxed);

  // And one of the media clock: with its epoch for a retimed leg, which
  // follows the epochs; otherwise at the steady reading above.
  const bool retiming = reference == kClockIndependent && retimer_;
  const PtpEpochTime ptp_now = retiming ? PtpWorker::GetPtpTimeWithEpoch() : PtpEpochTime{};
  const PtpTime media_time = retiming ? PtpTime{ptp_now.seconds, ptp_now.nanoseconds} : PtpWorker::PtpTimeAt(now);

  if (latency_meter_.rate() != 0) {
    const orvex::RtpTimestamp media_now = orvex::MediaClockIndex(media_time, latency_meter_.rate());
    const std::uint32_t base = reference == kClockCommonPtp ? static_cast<std::uint32_t>(announced) : 0;
    latency_meter_.record(now, base + media_now - timestamp);
  }

  std::int64_t offset = -static_cast<std::int64_t>(announced);
  bool retimed = false;
  if (retiming) {
    if (now - retimer_->last_maintenance_ns >= orvex::MediaClockRetimer::kMaintenanceIntervalNs) {
      retimer_->last_maintenance_ns = now;
      std::optional<orvex::SourceClockIdentity> identity;
      if (retimer_->followsSourceClockIdentity()) identity = source_clock_identity();
      retimer_->maintain(ptp_now, identity);
    }
    // A sender that restarts before the first offset is committed would mix
    // its new timeline into the measurement of the old one: the round would
    // end only at its two-minute limit, with an offset that fits neither.
    const orvex::RtpTimestamp lag = orvex::MediaClockIndex(media_time, sample_rate_) - timestamp;
    if (sender_timeline_.Jumped(lag) && !retimer_->offsetTicks()) {
      off_timeline_ = false;
      recalibrations_.fetch_add(1, std::memory_order_relaxed);
      // Two senders taking turns on one stream make it jump over and over.
      if (const std::uint64_t n = timeline_jumps_.Next())
        LOG(WARNING) << "InboundStream[" << session_id_ << "]: the sender's timestamps jumped while the media clock"
                     << " offset was still being calibrated (the sender restarted?), starting the calibration again"
                     << " on the new timeline source=" << source_text() << " (" << n << " times)";
      retimer_->recalibrate();
    }
    retimer_->feed(ptp_now, now, timestamp);
    if (const std::uint64_t steps = retimer_->steps(); steps != retimer_steps_seen_) {
      // The sender's timeline stepped and the offset moved with it.
      retimer_steps_seen_ = steps;
      stats_.markDiscontinuity();
      have_previous_ = false;
      off_timeline_ = false;
    }
    const auto ticks = retimer_->offsetTicks();
    if (!ticks) {
      retimer_->noteHeld();
      drops_.held.fetch_add(1, std::memory_order_relaxed);
      off_timeline_ = false;
      return;
    }
    offset = *ticks;
    retimed = true;
  }

  const orvex::RtpTimestamp placed = timestamp + static_cast<orvex::RtpTimestamp>(offset);
  const orvex::RtpStreamStats::Deadline limits = deadline(media_time);
  const auto placement = stats_.notePlacement(sequence, placed, frames_per_packet_, limits);
  if (channel_set_) {
    channel_set_->note_combined(leg_id_, data, length, now, sequence, placed, frames_per_packet_, limits);
  }
  if (retimed) {
    // Packets only a little late (after a stall of the host or the path) or
    // a little early (the jitter the offset was calibrated on has settled)
    // neither extend nor end a run off the timeline.
    const std::int64_t ahead = orvex::RtpTimestampDiff(placed, limits.playout);
    const std::int64_t rate = static_cast<std::int64_t>(sample_rate_);
    // The calibration grows the offset for a rise of the latency only once the
    // playout delay no longer covers it.
    if (rate > 0) retimer_->handle().NoteHeadroom(ahead * kNsPerSecond / rate);
    const bool far = ahead > static_cast<std::int64_t>(limits.horizon) + kTimelineJumpEarlyMs * rate / 1000 ||
                     ahead < -kTimelineJumpLateMs * rate / 1000;
    if (placement.kind == orvex::RtpStreamStats::PlacementKind::kPlaced || far) note_timeline(placement.kind, now);
  }
  if (placement.kind != orvex::RtpStreamStats::PlacementKind::kPlaced) {
    drops_.placement.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  if (channel_count_ == 0 || channels_.size() != channel_count_) {
    drops_.wrong_length.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  const std::uint32_t f = frames_per_packet_;
  if (placement.gap_frames > 0 && f > 0) {
    for (std::uint64_t k = 0; k < placement.gap_frames; k += f) {
      const orvex::RtpTimestamp index = placement.gap_start + static_cast<orvex::RtpTimestamp>(k);
      if (channel_set_ && channel_set_->written(index, f)) continue;
      for (AudioChannel* channel : channels_) channel->set_gap(index, silence_.data(), f, now);
    }
  }

  // A packet that began a new timeline (a sender that started again, with
  // its sequence anew) is not measured against the last run's packets.
  if (placement.restarted) have_previous_ = false;
  if (have_previous_) {
    const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - previous_sequence_));
    if (d != 0) {
      const std::uint32_t advance = orvex::RtpTimestampDistance(timestamp, previous_timestamp_);
      const std::uint32_t steps = static_cast<std::uint32_t>(d < 0 ? -static_cast<int>(d) : d);
      if (advance / steps != frames_per_packet_) timestamp_anomalies_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  have_previous_ = true;
  previous_sequence_ = sequence;
  previous_timestamp_ = timestamp;

  std::size_t frames = 0;
  if (AudioFormatConverter::DecodesPlanar(audio_format_)) {
    // PCM goes straight into the channels' blocks.
    frames = converter_->ConvertFromPcmPlanar(data + header, channel_pointers_.data(), payload_length,
                                              channel_buffers_.front().size(), audio_format_);
    if (frames == 0) return;
  } else {
    const std::size_t capacity_frames = interleaved_.size() / channel_count_;
    frames = converter_->ConvertFromFormat(data + header, interleaved_.data(), payload_length, capacity_frames,
                                           audio_format_);
    if (frames == 0) {
      // The decoder refused the payload: an Opus packet of more audio than
      // the packet's buffer holds, or a damaged one. It is dropped, and counted.
      drops_.wrong_length.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    interleaver_->DeinterleaveChannels(interleaved_.data(), channel_pointers_.data(), channel_count_,
                                       static_cast<unsigned>(frames));
  }
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    channels_[i]->set_buffer(placed, channel_pointers_[i], static_cast<unsigned>(frames), now);
  }
  if (channel_set_) channel_set_->mark_written(placed, f);
}

void InboundStream::note_timeline(orvex::RtpStreamStats::PlacementKind kind, std::int64_t now) {
  using Kind = orvex::RtpStreamStats::PlacementKind;
  if (kind == Kind::kPlaced) {
    off_timeline_ = false;
    if (channel_set_) channel_set_->note_on_time(now);
    return;
  }
  if (kind == Kind::kDuplicate) return;
  if (!off_timeline_) {
    off_timeline_ = true;
    off_timeline_since_ns_ = now;
    return;
  }
  // A leg of the session still on time means the source is fine and this
  // path is slow: the registry covers that, no new calibration.
  if (now - off_timeline_since_ns_ < kTimelineJumpNs) return;
  if (channel_set_ && channel_set_->last_on_time_ns() >= off_timeline_since_ns_) return;
  off_timeline_ = false;
  recalibrations_.fetch_add(1, std::memory_order_relaxed);
  LOG(WARNING) << "InboundStream[" << session_id_ << "]: every packet for "
               << (now - off_timeline_since_ns_) / 1'000'000
               << " ms lands far outside the playout window: the sender's timeline jumped (restarted?),"
               << " calibrating the media clock offset afresh source=" << source_text();
  retimer_->recalibrate();
}

void InboundStream::revive_locked() {
  dead_.store(false, std::memory_order_release);
  if (automation_) automation_->StreamAlive(remote_address_, kAutomationInbound);
  if (channel_set_ && channel_set_->live_legs.fetch_add(1) == 0) channel_set_->combined_discontinuity();
  for (AudioChannel* channel : channels_) channel->set_lost(false);
  stats_.markDiscontinuity();
  have_previous_ = false;
  opus_clock_known_ = false;
  off_timeline_ = false;
}

bool InboundStream::rescales_opus_clock() const {
  return audio_format_ == kPayloadOpus && sample_rate_ != orvex::kOpusRtpClockRate && sample_rate_ != 0;
}

std::uint32_t InboundStream::stream_timestamp(std::uint32_t wire_timestamp, std::int64_t now_ns,
                                              std::uint32_t announced_offset) {
  if (!rescales_opus_clock()) return wire_timestamp;
  // The first packet is read against the media clock, so that a sender on
  // the common PTP clock lands where it stamped; the next ones against the
  // packet before, so that a sender of its own clock runs on without a jump
  // however far from ours its timestamps lie.
  const std::int64_t reference =
      opus_clock_known_ ? opus_clock_
                        : orvex::MediaClockIndex64(PtpWorker::PtpTimeAt(now_ns), orvex::kOpusRtpClockRate) +
                              announced_offset;
  opus_clock_ = orvex::RtpTimestampExtend(reference, wire_timestamp);
  opus_clock_known_ = true;
  return orvex::RtpTimestampAtRate(opus_clock_ - announced_offset, orvex::kOpusRtpClockRate, sample_rate_);
}

void InboundStream::note_format_mismatch(std::size_t payload_length, std::uint32_t ssrc) {
  const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(payload_length, UINT32_MAX));
  const std::int64_t now = SteadyNow();
  {
    std::lock_guard hold(receive_lock_);
    // Another SSRC's packets beside a live sender are not its arrivals: they
    // would keep a sender that went quiet alive, and lock out the one that
    // follows it. A dead stream is revived by them and locked to them, as by
    // a sender it can decode.
    const bool dead = dead_.load(std::memory_order_acquire);
    if (ssrc_locked_ && ssrc != locked_ssrc_ && !dead) return;
    if (ssrc_locked_) locked_ssrc_ = ssrc;
    last_arrival_ns_.store(now, std::memory_order_release);
    if (dead) revive_locked();
  }
  last_mismatch_ns_.store(now, std::memory_order_relaxed);
  // Logged once per episode, when it starts.
  if (mismatch_length_.exchange(length, std::memory_order_relaxed) == 0) {
    LOG(WARNING) << "InboundStream[" << session_id_ << "]: "
                 << MismatchText(payload_length, channel_count_, audio_format_, frames_per_packet_, sample_rate_)
                 << "; the packets are not decoded source=" << source_text();
  }
}

std::string InboundStream::MismatchText(std::size_t payload_bytes, std::uint16_t channels, std::uint64_t format,
                                        std::uint32_t frames_per_packet, std::uint32_t sample_rate) {
  const char* encoding = "L24";
  switch (format) {
    case kPayloadL16: encoding = "L16"; break;
    case kPayloadL24: encoding = "L24"; break;
    case kPayloadG711Ulaw: encoding = "PCMU"; break;
    case kPayloadG711Alaw: encoding = "PCMA"; break;
    default: break;
  }
  char packet_time[32] = "?";
  if (sample_rate != 0) {
    std::snprintf(packet_time, sizeof packet_time, "%g", frames_per_packet * 1000.0 / sample_rate);
  }
  const std::size_t expected =
      static_cast<std::size_t>(frames_per_packet) * channels * PayloadBytesPerSample(format);
  return "packets of " + std::to_string(payload_bytes) + " bytes: " + std::to_string(channels) + " channel" +
         (channels == 1 ? "" : "s") + " of " + encoding + " at " + packet_time + " ms expect " +
         std::to_string(expected);
}

void InboundStream::end_format_mismatch(std::int64_t now) {
  if (mismatch_length_.load(std::memory_order_relaxed) == 0 ||
      now - last_mismatch_ns_.load(std::memory_order_relaxed) < kMismatchEndsAfterNs) {
    return;
  }
  mismatch_length_.store(0, std::memory_order_relaxed);
  LOG(INFO) << "InboundStream[" << session_id_ << "]: no more packets that do not fit the stream's format source="
            << source_text();
}

std::string InboundStream::format_mismatch() const {
  const std::uint32_t length = mismatch_length_.load(std::memory_order_relaxed);
  // Packets that fit arriving as well (a stray sender beside the right one)
  // are no mismatch of the stream.
  const std::int64_t fit = last_fit_ns_.load(std::memory_order_relaxed);
  if (length == 0 || (fit != 0 && fit >= SteadyNow() - kMismatchEndsAfterNs)) return {};
  return MismatchText(length, channel_count_, audio_format_, frames_per_packet_, sample_rate_);
}

void InboundStream::ProcessPtpIDPacket(std::uint8_t* data, std::uint32_t length) {
  const auto identity = TcpFramer::DecodeSourceClockIdentity(data, length);
  if (!identity) {
    if (const std::uint64_t n = malformed_identities_.Next())
      LOG(WARNING) << "InboundStream[" << session_id_ << "]: ignoring malformed ptp_master_id frame len=" << length
                   << " (expected version " << 2 << ")"
                   << " source=" << source_text() << " (" << n << " times)";
    return;
  }
  {
    std::lock_guard hold(identity_lock_);
    if (source_identity_ && *source_identity_ == *identity) return;
    source_identity_ = identity;
  }
  // A grandmaster changes seldom; a source flipping between identities
  // changes it with every frame, and each change is still taken.
  if (const std::uint64_t n = identity_changes_.Next())
    LOG(INFO) << "InboundStream[" << session_id_ << "]: source clock " << *identity << " source=" << source_text()
              << " (" << n << " times)";
}

std::optional<orvex::SourceClockIdentity> InboundStream::source_clock_identity() const {
  std::lock_guard hold(identity_lock_);
  return source_identity_;
}

std::uint32_t InboundStream::GetMulticastSenderFilter() const {
  if (remote_address_.multicast_sender_ip.empty()) return 0;
  const auto v4 = orvex::Ipv4Addr::parse(sender_address_);
  return v4 ? htonl(v4->value()) : 0;
}

ReceiveFormatHint InboundStream::GetReceiveFormatHint() const {
  return ReceiveFormatHint{sample_rate_, channel_count_, bytes_per_sample_, frames_per_packet_};
}

std::string InboundStream::GetMulticastSenderAddress() const {
  return remote_address_.multicast_sender_ip.empty() ? std::string() : sender_address_;
}

// --------------------------------------------------------------- statistics

orvex::RtpStreamStats::Counters InboundStream::get_receive_statistics() {
  orvex::RtpStreamStats::Counters c = stats_.counters();
  std::shared_ptr<InboundChannelSet> set;
  {
    std::lock_guard hold(receive_lock_);
    set = channel_set_;
  }
  if (set && set->attached_legs.load() > 1) c = set->leg_counters(leg_id_, c);
  return c;
}

std::optional<orvex::RtpStreamStats::Counters> InboundStream::get_combined_receive_statistics(unsigned* legs) {
  std::shared_ptr<InboundChannelSet> set;
  {
    std::lock_guard hold(receive_lock_);
    set = channel_set_;
  }
  if (!set) return std::nullopt;
  const std::int32_t attached = set->attached_legs.load();
  if (attached <= 1) return std::nullopt;
  if (legs) *legs = static_cast<unsigned>(attached);
  auto c = set->combined_counters();
  c.rx = std::max<std::int64_t>(0, c.rx - c.duplicated);
  return c;
}

std::optional<InboundStream::MediaTiming> InboundStream::get_media_timing() const {
  const auto s = latency_meter_.snapshot(SteadyNow());
  if (!s) return std::nullopt;
  return MediaTiming{s->min_latency_us, s->spread_us};
}

InboundStream::DropCounts InboundStream::drop_counts() const {
  DropCounts d;
  d.too_short = drops_.too_short.load(std::memory_order_relaxed);
  d.wrong_version = drops_.wrong_version.load(std::memory_order_relaxed);
  d.rtcp = drops_.rtcp.load(std::memory_order_relaxed);
  d.second_sender = drops_.second_sender.load(std::memory_order_relaxed);
  d.bad_padding = drops_.bad_padding.load(std::memory_order_relaxed);
  d.wrong_length = drops_.wrong_length.load(std::memory_order_relaxed);
  d.placement = drops_.placement.load(std::memory_order_relaxed);
  d.held = drops_.held.load(std::memory_order_relaxed);
  return d;
}

std::optional<std::uint32_t> InboundStream::last_ssrc() const {
  const std::uint64_t v = last_ssrc_.load(std::memory_order_relaxed);
  if (!(v & kSsrcSeen)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// -------------------------------------------------------------- supervision

void InboundStream::WakeSupervision() {
  {
    std::lock_guard hold(supervision_mutex_);
    wake_requested_ = true;
  }
  supervision_wake_.notify_all();
}

void InboundStream::detect_dead_links() {
  StatsWindowState state;
  // The checks start once the leg is attached, so that the live-leg count stays exact.
  {
    std::unique_lock hold(supervision_mutex_);
    supervision_wake_.wait(hold, [this] { return stop_.load() || attached_.load(std::memory_order_acquire); });
  }
  std::int64_t next_window_ns = SteadyNow() + kStatsWindowNs;
  while (!stop_.load()) {
    supervision_pass(SteadyNow(), state, next_window_ns);
    supervision_passes_.fetch_add(1, std::memory_order_release);
    // One pass a second, on the whole seconds of the monotonic clock: every
    // stream's thread wakes at the same instant, so that one timer interrupt
    // (per core) wakes them all rather than one each. A stop or a wake ends
    // the wait at once.
    std::unique_lock hold(supervision_mutex_);
    supervision_wake_.wait_until(hold, NextWholeSecond(std::chrono::steady_clock::now()),
                                 [this] { return stop_.load() || wake_requested_; });
    wake_requested_ = false;
  }
  stopped_.store(true);
}

void InboundStream::supervision_pass(std::int64_t now, StatsWindowState& state, std::int64_t& next_window_ns) {
  end_format_mismatch(now);
  report_clock_mismatches();
  refresh_announced_clock();
  check_playout_delay();

  std::shared_ptr<InboundChannelSet> set;
  {
    std::lock_guard hold(receive_lock_);
    set = channel_set_;
  }
  if (sample_rate_ != 0) {
    const std::int64_t p = std::max<std::int64_t>(playout_delay_ms(), 0);
    const orvex::RtpTimestamp playout =
        orvex::MediaClockIndex(PtpWorker::GetPtpTime(), sample_rate_) -
        static_cast<orvex::RtpTimestamp>(static_cast<std::uint64_t>(p) * sample_rate_ / 1000);
    stats_.resolve(playout);
    if (set) set->resolve_combined(playout);
  }
  if (now >= next_window_ns) {
    evaluate_stats_window(now, state);
    next_window_ns = now + kStatsWindowNs;
  }
  if (!dead_.load(std::memory_order_acquire) && now - last_arrival_ns_.load(std::memory_order_acquire) > kDeadAfterNs) {
    std::lock_guard hold(receive_lock_);
    // A packet may have arrived meanwhile; decide under the receive lock.
    if (now - last_arrival_ns_.load(std::memory_order_acquire) > kDeadAfterNs) {
      dead_.store(true, std::memory_order_release);
      if (automation_) automation_->StreamDead(remote_address_, kAutomationInbound);
      if (channel_set_ && channel_set_->live_legs.fetch_sub(1) == 1) channel_set_->all_legs_dead();
    }
  }
}

void InboundStream::report_clock_mismatches() {
  const std::uint64_t n = timestamp_anomalies_.load(std::memory_order_relaxed);
  if (n == last_reported_anomalies_) {
    anomaly_log_.reset();
    return;
  }
  if (!anomaly_log_.should_log(SteadyNow())) return;
  LOG(WARNING) << "[" << session_id_ << "]: " << (n - last_reported_anomalies_) << " packet(s) from " << source_text()
               << " carry a media clock that does not advance with their sequence number, expecting "
               << frames_per_packet_
               << " frames per packet. Check for a second sender on this group or a packet time mismatch.";
  last_reported_anomalies_ = n;
}

void InboundStream::check_playout_delay() {
  if (effective_reference_.load(std::memory_order_relaxed) != kClockCommonPtp) return;
  const std::int64_t now = SteadyNow();
  const auto s = latency_meter_.snapshot(now);
  const std::int64_t late = stats_.takeWindowMaxLateFrames();
  if (!s || !tuning_) return;
  // Hours (or seconds) off: no playout delay helps. Say what is wrong, once
  // per episode; the packets stay dropped while the stream is COMMON_PTP.
  if (std::llabs(s->min_latency_us) >= kOffClockUs) {
    if (!off_clock_reported_) {
      off_clock_reported_ = true;
      LOG(WARNING) << "InboundStream[" << session_id_ << "]: packets are " << DistanceText(s->min_latency_us)
                   << (s->min_latency_us < 0 ? " ahead of" : " behind") << " this core's media clock, so the sender"
                   << " is not on its grandmaster or announces no offset: set CLOCK_REFERENCE_INDEPENDENT or lock the"
                   << " sender to PTP (its packets are dropped meanwhile) source=" << source_text();
    }
    return;
  }
  off_clock_reported_ = false;
  const std::int64_t p = playout_delay_ms();
  const std::int64_t latency_need = (s->min_latency_us + s->spread_us + 999) / 1000 + 1;
  std::int64_t need = latency_need;
  if (late > 0 && sample_rate_ != 0) {
    need = std::max(need, p + CeilDiv(late * 1000, sample_rate_) + 1);
  }
  if (need <= p) return;
  const bool recent = late_warned_ && now - last_late_warning_ns_ < kLateWarningEveryNs;
  const bool loop = own_output_loop_.load(std::memory_order_relaxed);
  if (tuning_->playoutDelayAuto.load(std::memory_order_relaxed) && !loop) {
    // A source that carries this core's output back arrives later by what the
    // delay rose: its latency, not the lateness of a packet past the raised
    // delay (which is the delay plus that lateness, and so grows with any
    // raise), tells it.
    if (raised_ && p > delay_before_raise_ms_ &&
        (p - delay_before_raise_ms_) <= 2 * (latency_need - latency_need_at_raise_ms_)) {
      own_output_loop_.store(true, std::memory_order_relaxed);
      LOG(ERROR) << "InboundStream[" << session_id_ << "]: needs " << need << " ms after the playout delay went from "
                 << delay_before_raise_ms_ << " to " << p << " ms: it carries this core's own output back, so"
                 << " playout_delay_auto stops following it source=" << source_text();
      return;
    }
    const std::int64_t target = std::min(need, kAutoPlayoutLimitMs);
    if (p < target) {
      if (!tuning_->raisePlayoutDelay(std::chrono::milliseconds(target))) return;
      delay_before_raise_ms_ = p;
      raised_ = true;
      latency_need_at_raise_ms_ = latency_need;
      LOG(WARNING) << "InboundStream[" << session_id_ << "]: playout_delay_ms raised from " << p << " to " << target
                   << " ms (latency " << static_cast<double>(s->min_latency_us) / 1000 << " ms + jitter "
                   << static_cast<double>(s->spread_us) / 1000 << " ms) source=" << source_text();
    } else if (!recent) {
      last_late_warning_ns_ = now;
      late_warned_ = true;
      LOG(WARNING) << "InboundStream[" << session_id_ << "]: needs " << need << " ms, past the " << kAutoPlayoutLimitMs
                   << " ms playout_delay_auto limit source=" << source_text();
    }
    return;
  }
  if (recent) return;
  last_late_warning_ns_ = now;
  late_warned_ = true;
  LOG(WARNING) << "InboundStream[" << session_id_ << "]: arrives up to " << need << " ms late (latency "
               << s->min_latency_us / 1000 << " ms + jitter " << s->spread_us / 1000 << " ms), past playout_delay_ms="
               << p << ": readers get its audio before it arrives. Raise playout_delay_ms"
               << (loop ? " by hand (this source carries our own output back)" : " or enable playout_delay_auto")
               << " source=" << source_text();
}

void InboundStream::evaluate_stats_window(std::int64_t now, StatsWindowState& state) {
  const orvex::RtpStreamStats::Counters c = get_receive_statistics();
  const orvex::RtpStreamStats::Counters d = orvex::deltaCounters(c, state.previous);
  const std::int64_t gap = stats_.takeWindowMaxArrivalGapUs();
  const std::int64_t interval =
      sample_rate_ == 0 || frames_per_packet_ == 0 ? 0 : static_cast<std::int64_t>(frames_per_packet_) * 1'000'000 / sample_rate_;
  const std::int64_t alarm_gap = 50 * interval < 5002 ? 5000 : 50 * interval;
  const bool stalled = orvex::hasStalled(d, state.previous);
  const std::int64_t lost_ms = sample_rate_ == 0 ? 0 : d.lost_frames * 1000 / sample_rate_;
  std::string offset = "0";
  if (retimer_) {
    const auto ticks = retimer_->offsetTicks();
    offset = ticks ? std::to_string(*ticks) : "none";
  }
  if (!state.armed && c.rx != 0) {
    state.armed = true;
    LOG(INFO) << "[" << session_id_ << "] stats armed"
              << " name=" << stream_name_ << " source=" << source_text() << " rtp=" << (c.is_rtp ? 1 : 0)
              << (c.is_rtp ? " (loss detection active)"
                           : " (NOT RTP - loss, reordering and gap duration cannot be measured)")
              << " frames_per_packet=" << frames_per_packet_ << " packet_interval_us=" << interval
              << " arrival_gap_alarm_us=" << alarm_gap;
  }
  if (gap > alarm_gap || stalled || orvex::hasAnomaly(d)) {
    if (!state.in_alarm) {
      state.backoff.reset();
      state.in_alarm = true;
    }
    if (state.backoff.should_log(now)) {
      const double window_s =
          state.previous_evaluation_ns == 0 ? 10.0 : static_cast<double>(now - state.previous_evaluation_ns) / 1e9;
      LOG(WARNING) << "[" << session_id_ << "] stats"
                   << " name=" << stream_name_ << " source=" << source_text() << " window_s=" << window_s
                   << " rx=" << d.rx << (stalled ? " STALLED (nothing received this window)" : "")
                   << " lost=" << d.lost << " lost_ms=" << lost_ms << " gaps=" << d.gaps
                   << " reordered=" << d.reordered << " duplicated=" << d.duplicated << " late=" << d.late
                   << " early=" << d.early << " resyncs=" << d.resyncs << " ts_anomalies=" << d.timestamp_anomalies
                   << " max_arrival_gap_us=" << gap << " (alarm above " << alarm_gap << ")"
                   << " | lifetime rx=" << c.rx << " lost=" << c.lost << " gaps=" << c.gaps
                   << " reordered=" << c.reordered << " duplicated=" << c.duplicated << " resyncs=" << c.resyncs
                   << " ts_anomalies=" << c.timestamp_anomalies << " max_arrival_gap_us=" << c.max_arrival_gap_us
                   << " held_for_calibration=" << (retimer_ ? retimer_->heldPackets() : 0)
                   << " media_clock_offset=" << offset << " rtp=" << (c.is_rtp ? 1 : 0);
    }
  } else if (state.in_alarm) {
    state.in_alarm = false;
    LOG(INFO) << "InboundStream[" << session_id_ << "] stats clean again"
              << " source=" << source_text() << " | lifetime rx=" << c.rx << " lost=" << c.lost << " gaps=" << c.gaps
              << " max_arrival_gap_us=" << c.max_arrival_gap_us;
  }
  state.previous = c;
  state.previous_evaluation_ns = now;
}
