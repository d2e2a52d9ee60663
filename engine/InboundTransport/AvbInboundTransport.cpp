/*
 * Turns AVTP audio frames from one interface's raw socket into RTP packets. Registering a stream
 * creates an entry under its stream id, and the receive thread looks each frame up there, checks
 * it, converts its samples into the entry's buffer and cuts packets from the front for every
 * stream of that entry. One mutex covers the entries, keys, group counts and buffers, so a packet
 * is delivered while registration and status queries wait. The sharing of transports between
 * callers has its own process-wide lock, separate from the per-transport one.
 */
#include "InboundTransport/AvbInboundTransport.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "avb/MsrpParticipant.h"
#include "logging/Log.h"

namespace orvex {

namespace {

using namespace avb;

// Passed to each receive as its wait, so that a quiet link still lets the thread come back and
// test the stop flag.
constexpr int kReceiveWaitMs = 20;
constexpr auto kReceiveErrorBackoff = std::chrono::milliseconds(100);
constexpr std::size_t kReceiveBufferBytes = 2048;
constexpr auto kClockReuse = std::chrono::milliseconds(20);
// Used for the listener declaration when the stream's settings leave the VLAN id at 0.
constexpr std::uint16_t kDefaultVlan = 2;
constexpr std::size_t kRtpHeaderBytes = 12;
constexpr std::uint8_t kRtpVersion2 = 0x80;
constexpr std::uint8_t kRtpPayloadType = 96;

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Holds weak references, so the map itself keeps no transport alive: the last outside owner ends
// it, and the expired slot is filled again by the next request for that interface.
std::map<std::string, std::weak_ptr<AvbInboundTransport>>& Registry() {
  static std::map<std::string, std::weak_ptr<AvbInboundTransport>> registry;
  return registry;
}

void PutBe16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

void PutBe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

std::shared_ptr<AvbInboundTransport> AvbInboundTransport::Acquire(const std::string& interface_name,
                                                                  std::string& error) {
  // Held through the open as well, so two callers asking for the same interface at once cannot
  // each build a transport. After a failed open the slot is left unset, and the next call tries
  // again.
  std::lock_guard lock(RegistryMutex());
  auto& slot = Registry()[interface_name];
  if (auto existing = slot.lock()) return existing;
  auto transport = std::make_shared<AvbInboundTransport>(interface_name);
  if (!transport->Open(error)) return nullptr;
  slot = transport;
  return transport;
}

AvbInboundTransport::AvbInboundTransport(std::string interface_name) : interface_name_(std::move(interface_name)) {}

// The order matters: the thread uses the socket and the entries, so it is stopped and joined
// before the socket closes. A transport whose open failed never started a thread, hence the
// joinable test.
AvbInboundTransport::~AvbInboundTransport() {
  stop_ = true;
  if (receiver_.joinable()) receiver_.join();
  socket_.Close();
  participant_.reset();
}

bool AvbInboundTransport::Open(std::string& error) {
  // Opened before the thread starts, because the thread's first step is to receive on this socket.
  if (!socket_.Open(interface_name_, kAvtpEthertype, error)) return false;
  receiver_ = std::thread([this] { Run(); });
  LOG(INFO) << "AvbInboundTransport: listening for AVTP on " << interface_name_;
  return true;
}

bool AvbInboundTransport::Register(const StreamKey& key, const AvbSettingsConfig& settings,
                                   std::shared_ptr<IReceiveStream> stream, std::string& error) {
  // Zero means no stream id was given, and frames are matched by that id alone.
  if (settings.stream_id == 0) {
    error = "AVB listener needs the talker's stream_id";
    return false;
  }
  bool fresh = false;
  AvbSettingsConfig entry_settings;
  {
    std::lock_guard lock(mutex_);
    // A second stream on the same id joins the existing entry. The settings of the first one stay
    // in force: a different group, transit time or reservation choice in the later call is not
    // taken over.
    auto [it, inserted] = entries_.try_emplace(settings.stream_id);
    Entry& entry = it->second;
    if (inserted) {
      entry.key = key;
      entry.settings = settings;
      // A listener given no address listens where a talker given none
      // sends that stream id. Not joined, the group's frames were heard
      // only on links that pass every group (veth, a promiscuous port):
      // an interface's own multicast filter drops them.
      if (IsZeroMac(entry.settings.destination_mac))
        entry.settings.destination_mac = DefaultDestinationMac(settings.stream_id);
      // Room for a few packets, so that the receive path does not allocate.
      entry.samples.reserve(16384);
      // One reference on the group per entry: the entry's removal drops it.
      const Mac& group = entry.settings.destination_mac;
      // Counts entries per group, so two stream ids sent to one group join it once: the count goes
      // 0 to 1 with a join, then 1 to 2 without.
      if (IsMulticastMac(group) && memberships_[group]++ == 0) (void)socket_.AddMulticast(group);
    }
    entry.streams.push_back(std::move(stream));
    keys_[key] = settings.stream_id;
    // The flag and a copy of the settings leave the locked block, since the entry may be removed
    // by another thread as soon as the lock is released.
    fresh = inserted;
    entry_settings = entry.settings;
  }
  if (fresh && entry_settings.reservation_enabled) {
    std::shared_ptr<MsrpParticipant> participant;
    {
      std::lock_guard lock(mutex_);
      participant = participant_;
    }
    std::string msrp_error;
    if (!participant) participant = MsrpParticipant::Acquire(interface_name_, msrp_error);
    if (participant) {
      {
        std::lock_guard lock(mutex_);
        // Another registration may have stored a participant while this one was acquiring its own;
        // the one stored first stays.
        if (!participant_) participant_ = participant;
      }
      // The stream's checks hold the id to 0-4094 and the class to 0 or 1.
      const auto vlan = entry_settings.vlan_id != 0 ? static_cast<std::uint16_t>(entry_settings.vlan_id) : kDefaultVlan;
      participant->DeclareListener(entry_settings.stream_id, vlan, static_cast<std::uint8_t>(entry_settings.sr_class));
    } else {
      // A missing participant does not fail the registration: the stream is still listened for,
      // only without a declared reservation.
      LOG(WARNING) << "AvbInboundTransport: MSRP unavailable on " << interface_name_ << ": " << msrp_error;
    }
  }
  LOG(INFO) << "AvbInboundTransport: listening for stream " << FormatStreamId(settings.stream_id) << " on "
            << interface_name_;
  return true;
}

void AvbInboundTransport::Unregister(const StreamKey& key, const std::shared_ptr<IReceiveStream>& stream) {
  std::uint64_t withdrawn = 0;
  std::shared_ptr<MsrpParticipant> participant;
  {
    std::lock_guard lock(mutex_);
    const auto mapped = keys_.find(key);
    if (mapped == keys_.end()) return;
    const auto found = entries_.find(mapped->second);
    // The key can outlive its entry: the entry goes with its last stream, and only the key used
    // for that call is erased with it.
    if (found == entries_.end()) {
      keys_.erase(mapped);
      return;
    }
    Entry& entry = found->second;
    std::erase(entry.streams, stream);
    // The group, the reservation and the entry stay while another stream still receives this id.
    if (!entry.streams.empty()) return;
    const Mac& group = entry.settings.destination_mac;
    if (const auto join = memberships_.find(group); join != memberships_.end() && --join->second <= 0) {
      (void)socket_.DropMulticast(group);
      memberships_.erase(join);
    }
    if (entry.settings.reservation_enabled && participant_) {
      // Copied out before the entry is erased, for the withdrawal made after the lock is released.
      withdrawn = entry.settings.stream_id;
      participant = participant_;
    }
    entries_.erase(found);
    keys_.erase(mapped);
  }
  if (participant) participant->WithdrawListener(withdrawn);
}

std::size_t AvbInboundTransport::StreamCount() const {
  std::lock_guard lock(mutex_);
  // Counts stream ids, not receivers: two streams registered on one id count as one.
  return entries_.size();
}

ConnectionLiveStatus AvbInboundTransport::GetLiveStatus(const StreamKey& key) const {
  ConnectionLiveStatus status;
  {
    // The link as it is now: an error a receive met once is not the state
    // of the transport once the link carries frames again.
    const RawEthernetSocket::LinkCheck link = socket_.CheckLink();
    const bool open = socket_.IsOpen();
    status.status = open && link.problem.empty() ? kStatusListening : kStatusError;
    status.last_error = open ? link.problem : socket_.last_error();
    if (link.gone) status.AddError(ConnectionError::InterfaceNotFound);
  }
  std::lock_guard lock(mutex_);
  // Counted for the whole interface, so it is reported even when the key is unknown.
  status.unmatched_packets = unmatched_;
  const auto mapped = keys_.find(key);
  if (mapped == keys_.end()) return status;
  const auto found = entries_.find(mapped->second);
  if (found == entries_.end()) return status;
  const Entry& entry = found->second;
  status.packets_received = entry.frames_received;
  status.bytes_received = entry.bytes_received;
  status.connected = entry.frames_received > 0;
  status.last_packet_received_unix_ms = entry.last_received_ms;
  status.multicast = IsMulticastMac(entry.settings.destination_mac);
  status.multicast_joined = memberships_.contains(entry.settings.destination_mac);
  status.streams_sharing_port = static_cast<std::uint32_t>(entry.streams.size());
  status.packets_dropped = entry.frames_dropped;
  // A link or socket problem takes precedence; the reason for refused frames shows only when there
  // is none.
  if (status.last_error.empty()) status.last_error = RefusalText(entry);
  AvbStatusSnapshot avb;
  if (!entry.settings.reservation_enabled) {
    avb.reservation_state = static_cast<std::int32_t>(ReservationState::NotRequired);
  } else if (participant_) {
    const ReservationStatus reservation = participant_->ListenerStatus(entry.settings.stream_id);
    avb.reservation_state = static_cast<std::int32_t>(reservation.state);
    avb.failure_code = reservation.failure_code;
    avb.failure_bridge_id = reservation.failure_bridge_id;
  }
  avb.frames_received = entry.frames_received;
  avb.frames_late = entry.frames_late;
  avb.sequence_errors = entry.sequence_errors;
  status.avb_status = avb;
  return status;
}

const ClockReading& AvbInboundTransport::Clocks() {
  const auto now = std::chrono::steady_clock::now();
  // The system clocks are read at most about every 20 ms rather than for each frame. The cached
  // members have no lock of their own and rely on the one the frame handler holds.
  if (!clocks_valid_ || now - clocks_taken_ > kClockReuse) {
    clocks_ = ReadClocks();
    clocks_taken_ = now;
    clocks_valid_ = true;
  }
  // The reading moved on by the steady time since it was taken: as it was,
  // up to 20 ms old, a frame that came up to 20 ms past its presentation
  // time (ten times a class A transit) was not counted late. The clocks'
  // drift against the steady clock over 20 ms is a few nanoseconds.
  const std::int64_t age =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - clocks_taken_).count();
  // The age is added to a copy, because adding it to the stored reading would count it again on
  // the next call. A reading taken 15 ms ago gets 15,000,000 ns added to both clocks.
  current_clocks_ = clocks_;
  current_clocks_.ptp_ns += age;
  current_clocks_.avb_ns += age;
  return current_clocks_;
}

void AvbInboundTransport::Run() {
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  // A receive failed (the interface went down or away): the interface is
  // looked at each pass until it can carry frames again.
  bool lost = false;
  while (!stop_) {
    if (lost) lost = !Recover();
    const int n = socket_.Receive(buffer.data(), buffer.size(), nullptr, kReceiveWaitMs);
    if (n > 0) HandleFrame(buffer.data(), static_cast<std::size_t>(n));
    if (n < 0) {
      lost = true;
      // Keeps a receive that fails at once from spinning the thread; the next pass starts with the
      // recovery.
      std::this_thread::sleep_for(kReceiveErrorBackoff);
    }
  }
}

bool AvbInboundTransport::Recover() {
  // The socket opens itself anew on an interface made again, its groups
  // joined again; Register and Unregister may join and leave meanwhile.
  const RawEthernetSocket::Recovery recovery = socket_.Recover();
  if (recovery.failed) {
    // Recovery is tried on every pass while the interface is lost, so the failure is logged once
    // and again only after a socket has been reopened.
    if (!reopen_failed_)
      LOG(ERROR) << "AvbInboundTransport: listening for AVTP on " << interface_name_
                 << " again failed: " << socket_.last_error();
    reopen_failed_ = true;
    return false;
  }
  if (recovery.reopened) {
    reopen_failed_ = false;
    LOG(WARNING) << "AvbInboundTransport: " << interface_name_
                 << " was removed and made again; listening for AVTP on it again";
  }
  return recovery.ready;
}

void AvbInboundTransport::HandleFrame(const std::uint8_t* data, std::size_t length) {
  std::size_t offset = 0;
  const auto ethernet = ParseEthernetHeader(data, length, &offset);
  if (!ethernet || ethernet->ethertype != kAvtpEthertype) return;
  const auto aaf = ParseAafHeader(data + offset, length - offset);
  if (!aaf) return;

  std::lock_guard lock(mutex_);
  const auto found = entries_.find(aaf->stream_id);
  if (found == entries_.end()) {
    ++unmatched_;
    return;
  }
  Entry& entry = found->second;
  const std::uint32_t container = ContainerBytes(aaf->format);
  // Float samples and formats without a known container size are turned away, as the converter is
  // used for integer samples only.
  if (container == 0 || aaf->format == AafFormat::Float32)
    return Refuse(entry, Entry::Refusal::Format, static_cast<std::uint32_t>(aaf->format));
  const std::uint32_t channels = aaf->channels;
  const std::size_t per_sample_frame = std::size_t{container} * channels;
  if (aaf->stream_data_length == 0 || aaf->stream_data_length % per_sample_frame != 0)
    return Refuse(entry, Entry::Refusal::Length, aaf->stream_data_length, channels);
  const auto samples = static_cast<std::uint32_t>(aaf->stream_data_length / per_sample_frame);

  // Frames refused above for format or length count only as dropped. Those refused below for
  // channels or rate count as received and as dropped, and they move the sequence on.
  ++entry.frames_received;
  entry.bytes_received += length;
  entry.last_received_ms = UnixNowMs();

  // The number is 8 bits wide and the cast makes it wrap: after 255 the next expected is 0. On a
  // break the partly filled buffer is discarded, so no packet joins audio from both sides of a
  // loss.
  if (entry.sequence_seen && aaf->sequence_number != static_cast<std::uint8_t>(entry.last_sequence + 1)) {
    ++entry.sequence_errors;
    entry.samples.clear();
    entry.buffered = 0;
  }
  entry.last_sequence = aaf->sequence_number;
  entry.sequence_seen = true;
  // Without a presentation time the samples cannot be placed on the RTP clock, so the frame
  // updates the counters but adds no audio.
  if (!aaf->timestamp_valid) return;

  const ClockReading& clocks = Clocks();
  const std::uint32_t transit_us = entry.settings.max_transit_time_us != 0
                                       ? entry.settings.max_transit_time_us
                                       : DefaultMaxTransitTimeMicroseconds(entry.settings.sr_class);
  const std::int64_t transit_ns = std::int64_t{transit_us} * 1000;
  // The signed difference keeps the test right when the 32-bit nanosecond count wraps, about every
  // 4.3 s. A stamp of 50 against a clock at 4294967000 gives +346, not late; a stamp of 100
  // against 300 gives -200, late.
  if (static_cast<std::int32_t>(aaf->avtp_timestamp - static_cast<std::uint32_t>(clocks.avb_ns)) < 0)
    ++entry.frames_late;  // used all the same
  const std::uint32_t timestamp =
      AvtpToRtpTimestamp(aaf->avtp_timestamp, aaf->sample_rate, clocks.avb_ns, clocks.gptp_minus_ptp_ns, transit_ns);

  std::uint32_t out_bytes = container;
  // Without a hint each frame becomes one packet in its own sample size. The value is at least 1,
  // as empty frames were refused above, so the emitting loop ends.
  std::uint32_t per_packet = samples;
  if (!entry.streams.empty()) {
    // The first stream's hint decides for the whole entry; the others on this id get the same
    // packets.
    const ReceiveFormatHint hint = entry.streams.front()->GetReceiveFormatHint();
    if (hint.channels != 0 && hint.channels != channels)
      return Refuse(entry, Entry::Refusal::Channels, channels, hint.channels);
    // Another rate's timestamps and samples are not the stream's: they played
    // at the wrong speed and jumped its timeline frame by frame.
    if (hint.sample_rate != 0 && hint.sample_rate != aaf->sample_rate)
      return Refuse(entry, Entry::Refusal::Rate, aaf->sample_rate, hint.sample_rate);
    if (hint.bytes_per_sample != 0) out_bytes = hint.bytes_per_sample;
    if (hint.samples_per_packet != 0) per_packet = hint.samples_per_packet;
  }

  // Samples of another layout (a talker that changed its format or channel
  // count, with the stream naming neither) cannot join the buffered ones: the
  // packet cut from them would read past the buffer.
  if (entry.buffered != 0 && (timestamp != entry.first_timestamp + entry.buffered ||
                              channels != entry.buffered_channels || out_bytes != entry.buffered_bytes)) {
    // Also reached when the timestamp does not continue the buffer: with a first timestamp of 1000
    // and 12 samples held, only 1012 may be appended.
    entry.samples.clear();
    entry.buffered = 0;
  }
  if (entry.buffered == 0) {
    entry.first_timestamp = timestamp;
    entry.buffered_channels = channels;
    entry.buffered_bytes = out_bytes;
  }
  // An accepted frame clears the reason, while the count of dropped frames stays.
  entry.refusal = Entry::Refusal::None;
  const std::size_t old_size = entry.samples.size();
  entry.samples.resize(old_size + std::size_t{samples} * channels * out_bytes);
  ConvertSampleContainers(data + offset + kAafHeaderBytes, container, entry.samples.data() + old_size, out_bytes,
                          std::size_t{samples} * channels);
  // With 6 samples a frame and 48 a packet, eight frames fill one packet; any remainder waits for
  // the next frame.
  entry.buffered += samples;
  while (entry.buffered >= per_packet) Emit(entry, per_packet, channels, out_bytes);
}

// Keeps only the numbers of the latest refusal; the text is built when the status is asked for,
// not on the receive path.
void AvbInboundTransport::Refuse(Entry& entry, Entry::Refusal refusal, std::uint32_t value, std::uint32_t expected) {
  ++entry.frames_dropped;
  entry.refusal = refusal;
  entry.refused_value = value;
  entry.expected_value = expected;
}

std::string AvbInboundTransport::RefusalText(const Entry& entry) {
  const std::string value = std::to_string(entry.refused_value);
  const std::string expected = std::to_string(entry.expected_value);
  switch (entry.refusal) {
    case Entry::Refusal::Format: return "AVB frames of AAF format " + value + " are not integer PCM; dropped";
    case Entry::Refusal::Length:
      return "AVB frames of " + value + " sample bytes are not whole samples of " + expected + " channels; dropped";
    case Entry::Refusal::Channels:
      return "AVB frames carry " + value + " channels; the stream takes " + expected + "; dropped";
    case Entry::Refusal::Rate:
      return "AVB frames are " + value + " Hz; the stream takes " + expected + " Hz; dropped";
    case Entry::Refusal::None: break;
  }
  return {};
}

// Cuts one packet from the front of the buffer, which must hold at least that many samples per
// channel. Called with the lock held.
void AvbInboundTransport::Emit(Entry& entry, std::uint32_t samples, std::uint32_t channels, std::uint32_t bytes) {
  const std::uint32_t timestamp = entry.first_timestamp;
  if (entry.emitted) {
    // Audio lost in between: skip the sequence numbers of the packets that would have carried it.
    const auto gap = static_cast<std::int32_t>(timestamp - (entry.last_emitted + samples));
    // With the last packet at 1000 and 48 samples each, 1048 is expected. A timestamp of 1144
    // leaves a gap of 96, so two numbers are skipped and the receiver sees two lost packets. A gap
    // shorter than a packet rounds down to none, and a step backwards skips nothing.
    if (gap > 0) entry.rtp_sequence = static_cast<std::uint16_t>(entry.rtp_sequence + gap / samples);
  }
  const std::size_t payload = std::size_t{samples} * channels * bytes;
  packet_.resize(kRtpHeaderBytes + payload);
  // Version 2 with no padding, extension or contributing sources, so the header is exactly the
  // fixed 12 bytes.
  packet_[0] = kRtpVersion2;
  packet_[1] = kRtpPayloadType;
  PutBe16(packet_.data() + 2, entry.rtp_sequence++);
  PutBe32(packet_.data() + 4, timestamp);
  // The source identifier is the low 32 bits of the stream id, so it stays the same for as long as
  // the entry lives.
  PutBe32(packet_.data() + 8, static_cast<std::uint32_t>(entry.settings.stream_id));
  std::memcpy(packet_.data() + kRtpHeaderBytes, entry.samples.data(), payload);
  // Bytes, sample count and first timestamp move on together; the continuity test for the next
  // frame relies on their agreement.
  entry.samples.erase(entry.samples.begin(), entry.samples.begin() + static_cast<std::ptrdiff_t>(payload));
  entry.buffered -= samples;
  entry.first_timestamp += samples;
  entry.last_emitted = timestamp;
  entry.emitted = true;

  if (entry.streams.size() == 1) {
    entry.streams.front()->ProcessPacket(packet_.data(), static_cast<std::uint32_t>(packet_.size()));
    return;
  }
  for (const auto& stream : entry.streams) {
    // Each stream gets a fresh copy, so whatever one does to the bytes cannot reach the next; a
    // lone stream is spared the copy.
    copy_ = packet_;
    stream->ProcessPacket(copy_.data(), static_cast<std::uint32_t>(copy_.size()));
  }
}

}  // namespace orvex
