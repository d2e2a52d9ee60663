#include "OutputTransport/AvbOutputTransport.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "avb/AvbFormats.h"
#include "avb/MsrpParticipant.h"
#include "config/RemoteAddressConfig.h"
#include "logging/Log.h"
#include "OutputTransport/SenderThreadRefusal.h"
#include "audio/RtpPayload.h"

namespace {

using namespace orvex::avb;

constexpr std::uint16_t kDefaultVlan = 2;
constexpr std::uint32_t kMaxChannels = 1023;

// How far from the present (ns, on the PTP clock) lies the sample that a
// 32-bit RTP timestamp names: the media-clock index nearest the present.
std::int64_t SampleTimeFromNow(std::uint32_t rtp_timestamp, std::uint32_t rate, std::int64_t ptp_now_ns) {
  const std::uint64_t now_index = SampleIndexAt(ptp_now_ns, rate);
  const auto delta = static_cast<std::int32_t>(rtp_timestamp - static_cast<std::uint32_t>(now_index));
  const std::uint64_t index = now_index + static_cast<std::uint64_t>(static_cast<std::int64_t>(delta));
  return static_cast<std::int64_t>(TimeOfSample(index, rate)) - ptp_now_ns;
}

}  // namespace

AvbOutputTransport::AvbOutputTransport(const RemoteAddressConfig& destination,
                                       const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                                       const OutputMediaFormat& format)
    : avb_(destination.avb_settings), format_(format) {
  interface_ = avb_.interface_name;
  if (interface_.empty()) interface_ = settings.read()->data.avb_interface_name;
  if (interface_.empty()) {
    failure_ = orvex::ConnectionError::InterfaceNotFound;
    SetError("no AVB interface: set one on the stream or in the core's AVB settings");
    return;
  }
  const auto per_frame = SamplesPerClassInterval(format_.sample_rate, avb_.sr_class);
  if (!per_frame || *per_frame == 0) {
    SetError("sample rate " + std::to_string(format_.sample_rate) + " does not divide into the SR class interval");
    return;
  }
  // A forwarded stream's rate is judged here alone (its records carry no
  // payload format for the stream checks): frames with no rate code are
  // read by no listener.
  if (std::string problem = AafRateProblem(format_.sample_rate); !problem.empty()) {
    SetError(problem);
    return;
  }
  samples_per_frame_ = *per_frame;
  if (format_.channel_count < 1 || format_.channel_count > kMaxChannels) {
    SetError("AVB stream needs 1-1023 channels");
    return;
  }
  std::string error;
  if (!socket_.Open(interface_, kAvtpEthertype, error)) {
    orvex::RawEthernetSocket::Mac mac{};
    failure_ = orvex::RawEthernetSocket::LookupMac(interface_, mac) ? orvex::ConnectionError::SocketError
                                                             : orvex::ConnectionError::InterfaceNotFound;
    SetError(error);
    return;
  }
  stream_id_ = avb_.stream_id != 0 ? avb_.stream_id
                                    : MakeStreamId(socket_.mac(), static_cast<std::uint16_t>(format_.session_id));
  destination_ = IsZeroMac(avb_.destination_mac) ? DefaultDestinationMac(stream_id_) : avb_.destination_mac;
  const std::uint32_t transit_us =
      avb_.max_transit_time_us != 0 ? avb_.max_transit_time_us : DefaultMaxTransitTimeMicroseconds(avb_.sr_class);
  max_transit_ns_ = std::int64_t{transit_us} * 1000;
  class_interval_ = std::chrono::microseconds(ClassIntervalMicroseconds(avb_.sr_class));
  // The stream's checks hold the id to 0-4094 and the priority to 0-7.
  vlan_id_ = avb_.vlan_id != 0 ? static_cast<std::uint16_t>(avb_.vlan_id) : kDefaultVlan;
  priority_ = avb_.vlan_priority != 0 ? static_cast<std::uint8_t>(avb_.vlan_priority) : DefaultPriority(avb_.sr_class);
  if (avb_.reservation_enabled) {
    participant_ = MsrpParticipant::Acquire(interface_, error);
    if (!participant_)
      LOG(WARNING) << "AvbOutputTransport: MSRP unavailable on " << interface_ << ": " << error
                   << "; sending without a reservation";
  }
  if (format_.bytes_per_sample != 0) (void)EnsureFormat(0);
  DeclareReservation();
  ready_ = true;
  try {
    pacer_ = std::thread([this] { PacingLoop(); });
  } catch (const std::system_error& thread_error) {
    ready_ = false;
    // No talker is left declared with nobody to pace its frames.
    start_refusal_ = orvex::SenderThreadRefusal(thread_error);
    SetError(start_refusal_);
    if (talker_declared_ && participant_) participant_->WithdrawTalker(stream_id_);
    participant_.reset();
    socket_.Close();
    return;
  }
  LOG(INFO) << "AvbOutputTransport: talker " << FormatStreamId(stream_id_) << " to " << FormatMac(destination_)
            << " on " << interface_ << ", " << samples_per_frame_ << " samples per frame";
}

AvbOutputTransport::~AvbOutputTransport() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
  }
  queue_wake_.notify_all();
  if (pacer_.joinable()) pacer_.join();
  if (talker_declared_ && participant_) participant_->WithdrawTalker(stream_id_);
  socket_.Close();
  participant_.reset();
}

void AvbOutputTransport::SetError(const std::string& text) {
  LOG(WARNING) << "AvbOutputTransport: " << text;
  std::lock_guard lock(error_mutex_);
  last_error_ = text;
}

bool AvbOutputTransport::EnsureFormat(std::size_t payload_bytes) {
  if (source_bytes_ != 0) return true;
  std::uint32_t bytes = format_.bytes_per_sample;
  if (bytes == 0) {
    const std::size_t per_packet = std::size_t{format_.frames_per_packet} * format_.channel_count;
    if (payload_bytes == 0 || per_packet == 0 || payload_bytes % per_packet != 0) return false;
    bytes = static_cast<std::uint32_t>(payload_bytes / per_packet);
  }
  if (bytes < 2 || bytes > 4) {
    // Told once per size, not for every packet of the stream's sending thread.
    if (bytes != refused_bytes_) {
      refused_bytes_ = bytes;
      SetError("AVB carries 16, 24 or 32 bit PCM; got " + std::to_string(bytes * 8) + " bit samples");
    }
    return false;
  }
  if (refused_bytes_ != 0) {
    // The payload has decided a size it carries: the refusal no longer holds.
    refused_bytes_ = 0;
    std::lock_guard lock(error_mutex_);
    last_error_.clear();
  }
  source_bytes_ = bytes;
  wire_bytes_ = avb_.container_bits != 0 ? avb_.container_bits / 8u : bytes;
  DeclareReservation();
  return true;
}

void AvbOutputTransport::DeclareReservation() {
  if (!participant_ || wire_bytes_ == 0 || talker_declared_) return;
  TalkerInfo info;
  info.stream_id = stream_id_;
  info.destination = destination_;
  info.vlan_id = vlan_id_;
  info.max_frame_size = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(std::uint64_t{wire_bytes_} * samples_per_frame_ * format_.channel_count + kAafHeaderBytes,
                              0xffff));
  info.max_interval_frames = 1;
  info.priority = priority_;
  info.rank = true;
  participant_->DeclareTalker(info, static_cast<std::uint8_t>(avb_.sr_class));  // 0 or 1 by the stream's checks
  talker_declared_ = true;
}

AvbOutputTransport::QueuedFrame* AvbOutputTransport::PushSlot() {
  if (count_ == slots_.size()) {
    if (slots_.size() >= kMaxQueuedFrames) return nullptr;
    // Grows only until the queue has been as deep as it gets; steady state allocates nothing.
    std::vector<QueuedFrame> grown(slots_.size() + kQueueGrowth);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) % slots_.size()];
    slots_ = std::move(grown);
    head_ = 0;
  }
  QueuedFrame* slot = &slots_[(head_ + count_) % slots_.size()];
  ++count_;
  return slot;
}

bool AvbOutputTransport::SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t, std::uint16_t) {
  if (!ready_ || !data || size < orvex::rtp::kRtpHeaderBytes) return false;
  const auto header = orvex::rtp::ParseHeader(data, size);
  if (!header || header->payload.length == 0) return false;
  const std::uint8_t* payload = data + header->payload.offset;
  const std::size_t payload_bytes = header->payload.length;
  if (!EnsureFormat(payload_bytes)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const ClockReading clocks = ReadClocks();
  // The steady clock beside the PTP reading: a frame is due when its first
  // sample is the present.
  const auto now = std::chrono::steady_clock::now();
  const auto format = AafFormatForContainerBytes(wire_bytes_);
  if (!format) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  EthernetHeader ethernet;
  ethernet.destination = destination_;
  // The source address is the interface's as the frame leaves (the pacing
  // thread puts it in): one made again may have another.
  ethernet.vlan_tagged = true;
  ethernet.vlan_id = vlan_id_;
  ethernet.priority = priority_;
  ethernet.ethertype = kAvtpEthertype;
  AafHeader aaf;
  aaf.timestamp_valid = true;
  aaf.timestamp_uncertain = !clocks.avb_is_gptp || !clocks.gptp_locked;
  aaf.stream_id = stream_id_;
  aaf.format = *format;
  aaf.sample_rate = format_.sample_rate;
  aaf.channels = static_cast<std::uint16_t>(format_.channel_count);
  aaf.bit_depth = static_cast<std::uint8_t>(8 * std::min(wire_bytes_, source_bytes_));

  const std::size_t sample_frame = std::size_t{format_.channel_count} * source_bytes_;
  const std::size_t frames = payload_bytes / sample_frame;
  {
    std::lock_guard lock(queue_mutex_);
    // How far behind the present this packet's samples come. The least lag
    // of the last second is the stream's own (0 for an outbound stream,
    // which sends a packet when its first sample is the present; a source's
    // latency for a forwarded one): a sender held up now and then does not
    // raise it, a source that has become later raises it within 2 s.
    const std::int64_t lag = -SampleTimeFromNow(header->timestamp, format_.sample_rate, clocks.ptp_ns);
    if (!lag_known_ || lag < stream_lag_ns_) stream_lag_ns_ = lag;
    if (!lag_known_ || lag < window_lag_ns_) window_lag_ns_ = lag;
    if (!lag_known_) {
      lag_window_start_ = now;
      lag_known_ = true;
    } else if (now - lag_window_start_ >= kLagWindow) {
      stream_lag_ns_ = window_lag_ns_;
      window_lag_ns_ = lag;
      lag_window_start_ = now;
    }
    // Each frame is due at its own samples' time, moved by the stream's lag:
    // one class interval after the one before while packets come on time.
    // Frames a held-up sender owed are due already and catch up, a quarter
    // interval apart: due one interval after the frames before them, as they
    // were, each such delay stayed in the schedule for good and every frame
    // after it reached the listener past its presentation time.
    const auto due_at = [&](std::size_t t) {
      const std::int64_t ahead =
          SampleTimeFromNow(header->timestamp + static_cast<std::uint32_t>(t), format_.sample_rate, clocks.ptp_ns) +
          stream_lag_ns_;
      return std::max(now + std::chrono::nanoseconds(ahead), last_due_ + class_interval_ / 4);
    };
    // The stream's lag puts a packet's own first sample at the present or
    // before, so only packets faster than real time, piling up behind one
    // another, run the schedule ahead: what is queued goes, and the schedule
    // starts again from the present. A packet longer than that (10 or 20 ms
    // of class B) is whole: its later frames are due later.
    if (frames != 0 && due_at(0) > now + kMaxScheduleAhead) {
      dropped_.fetch_add(count_, std::memory_order_relaxed);
      count_ = 0;
      head_ = 0;
      last_due_ = now - class_interval_ / 4;
    }
    for (std::size_t t = 0; t < frames; t += samples_per_frame_) {
      const auto due = due_at(t);
      if (count_ >= kMaxQueuedFrames) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const std::size_t samples = std::min<std::size_t>(frames - t, samples_per_frame_);
      const std::size_t data_bytes = samples * format_.channel_count * wire_bytes_;
      aaf.sequence_number = sequence_++;
      aaf.avtp_timestamp =
          RtpToAvtpTimestamp(header->timestamp + static_cast<std::uint32_t>(t), format_.sample_rate, clocks.ptp_ns,
                             clocks.gptp_minus_ptp_ns, max_transit_ns_);
      if (18 + kAafHeaderBytes + data_bytes > kMaxFrameBytes) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      aaf.stream_data_length = static_cast<std::uint16_t>(data_bytes);
      QueuedFrame* slot = PushSlot();
      if (!slot) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::size_t at = WriteEthernetHeader(ethernet, slot->bytes.data());
      at += WriteAafHeader(aaf, slot->bytes.data() + at);
      ConvertSampleContainers(payload + t * sample_frame, source_bytes_, slot->bytes.data() + at, wire_bytes_,
                              samples * format_.channel_count);
      slot->length = at + data_bytes;
      slot->due = due;
      last_due_ = due;
    }
  }
  queue_wake_.notify_one();
  return true;
}

bool AvbOutputTransport::Recover() {
  const orvex::RawEthernetSocket::Recovery recovery = socket_.Recover();
  if (recovery.failed) {
    if (!reopen_failed_)
      LOG(ERROR) << "AvbOutputTransport: opening the talker on " << interface_ << " again failed: "
                 << socket_.last_error();
    reopen_failed_ = true;
    return false;
  }
  if (recovery.reopened) {
    reopen_failed_ = false;
    LOG(WARNING) << "AvbOutputTransport: " << interface_ << " was removed and made again; talker "
                 << FormatStreamId(stream_id_) << " sends on it again";
  }
  return recovery.ready;
}

void AvbOutputTransport::PacingLoop() {
  std::array<std::uint8_t, kMaxFrameBytes> frame{};
  // A send failed: the interface is looked at, at most each
  // kRecoveryInterval, until frames can go again.
  bool lost = false;
  std::chrono::steady_clock::time_point next_recovery{};
  std::unique_lock lock(queue_mutex_);
  while (!stop_) {
    if (count_ == 0) {
      queue_wake_.wait(lock, [this] { return stop_ || count_ > 0; });
      continue;
    }
    const auto due = slots_[head_].due;
    if (std::chrono::steady_clock::now() < due) {
      queue_wake_.wait_until(lock, due);
      continue;
    }
    const QueuedFrame& slot = slots_[head_];
    const std::size_t length = slot.length;
    std::memcpy(frame.data(), slot.bytes.data(), length);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    lock.unlock();
    if (lost) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_recovery) {
        lost = !Recover();
        next_recovery = now + kRecoveryInterval;
      }
    }
    const orvex::RawEthernetSocket::Mac& source = socket_.mac();
    std::copy(source.begin(), source.end(), frame.begin() + 6);
    if (socket_.Send(frame.data(), length)) {
      frames_sent_.fetch_add(1, std::memory_order_relaxed);
      bytes_sent_.fetch_add(length, std::memory_order_relaxed);
      last_send_ms_.store(orvex::UnixNowMs(), std::memory_order_relaxed);
      last_send_failed_.store(false, std::memory_order_relaxed);
    } else {
      send_errors_.fetch_add(1, std::memory_order_relaxed);
      last_send_failed_.store(true, std::memory_order_relaxed);
      lost = true;
    }
    lock.lock();
  }
}

bool AvbOutputTransport::IsReady() const { return ready_ && socket_.IsOpen(); }

std::string AvbOutputTransport::GetLastError() const {
  {
    std::lock_guard lock(error_mutex_);
    if (!last_error_.empty()) return last_error_;
  }
  if (!socket_.IsOpen()) return socket_.last_error();
  // The link as it is now; a send's error while sends fail, not once they
  // go again.
  const orvex::RawEthernetSocket::LinkCheck link = socket_.CheckLink();
  if (!link.problem.empty()) return link.problem;
  return last_send_failed_.load(std::memory_order_relaxed) ? socket_.last_error() : std::string();
}

std::string AvbOutputTransport::GetDescription() const {
  return "AVB talker " + FormatStreamId(stream_id_) + " -> " + FormatMac(destination_) + " on " + interface_;
}

orvex::ConnectionLiveStatus AvbOutputTransport::GetLiveStatus(const RemoteAddressConfig&) const {
  orvex::ConnectionLiveStatus status;
  const orvex::RawEthernetSocket::LinkCheck link = socket_.CheckLink();
  const bool ready = IsReady() && link.problem.empty();
  status.status = ready ? orvex::kStatusReady : orvex::kStatusError;
  if (!ready && failure_) status.AddError(*failure_);
  if (link.gone) status.AddError(orvex::ConnectionError::InterfaceNotFound);
  status.connected = ready;
  status.last_error = GetLastError();
  status.packets_sent = frames_sent_.load(std::memory_order_relaxed);
  status.bytes_sent = bytes_sent_.load(std::memory_order_relaxed);
  status.packets_dropped = dropped_.load(std::memory_order_relaxed);
  status.send_errors = send_errors_.load(std::memory_order_relaxed);
  status.last_packet_sent_unix_ms = last_send_ms_.load(std::memory_order_relaxed);
  status.multicast = IsMulticastMac(destination_);
  // A talker sends to its group and joins none, as a UDP sender to a group
  // does: read as a group it failed to join, the health monitor raised
  // "multicast group not joined" for every talker to a group address.
  status.multicast_joined = status.multicast;
  orvex::AvbStatusSnapshot avb;
  if (!avb_.reservation_enabled) {
    avb.reservation_state = static_cast<std::int32_t>(ReservationState::NotRequired);
  } else if (participant_) {
    const ReservationStatus reservation = participant_->TalkerStatus(stream_id_);
    avb.reservation_state = static_cast<std::int32_t>(reservation.state);
    avb.failure_code = reservation.failure_code;
    avb.failure_bridge_id = reservation.failure_bridge_id;
  }
  avb.frames_sent = status.packets_sent;
  status.avb_status = avb;
  return status;
}
