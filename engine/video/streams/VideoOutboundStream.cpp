/*
 * Packetizes pictures on the channel's delivering thread and sends them from a pacing thread, with
 * a ring of bursts between the two. OnPicture takes a spent burst for its buffers, fills it under
 * packetizer_mutex_, then queues it under mutex_; PacingLoop pops the oldest, sends it and returns
 * it to the spent list. Those two locks are never held together, so cutting a large picture does
 * not block the pacing thread or a status reader.
 */
#include "video/streams/VideoOutboundStream.h"

#include <algorithm>
#include <cmath>

#include "OutputTransport/MultiDestinationTransport.h"
#include "OutputTransport/OutputMediaFormat.h"
#include "net/TrafficClass.h"
#include "video/streams/VideoProto.h"
#include "video_stream.pb.h"

namespace orvex::video {

namespace {

std::vector<RemoteAddressConfig> DestinationsOf(const audio_worker::VideoOutboundStream& config) {
  std::vector<RemoteAddressConfig> destinations;
  destinations.reserve(static_cast<std::size_t>(config.destination_addresses_size()));
  for (const auto& address : config.destination_addresses()) destinations.emplace_back(address);
  return destinations;
}

std::uint8_t PayloadTypeOf(const audio_worker::VideoOutboundStream& config) {
  if (config.payload_type() != 0) return static_cast<std::uint8_t>(config.payload_type() & 0xFF);
  return VideoOutboundStream::DefaultPayloadType(FromProto(config.codec()));
}

double FramesPerSecond(const Format& format) {
  const double quotient =
      format.fps_den != 0 ? static_cast<double>(format.fps_num) / static_cast<double>(format.fps_den) : 0.0;
  // Catches a zero numerator as well as a zero denominator. It must come before the floor below,
  // or a format without a rate would be paced at 1 instead of 30.
  if (!(quotient > 0.0)) return VideoOutboundStream::kDefaultFps;
  return std::max(quotient, VideoOutboundStream::kSlowestPacedFps);
}

// The result is also the ring's size, so it is never below four: 2 fps gives 4 and 30000/1001
// gives 30.
std::size_t MaxQueuedBursts(double fps) {
  const double second = std::ceil(fps);
  if (second <= static_cast<double>(VideoOutboundStream::kQueuedBursts)) return VideoOutboundStream::kQueuedBursts;
  // A rate no camera has is held to a thousand pictures (a thousandth of a
  // second each): a burst costs its vectors even when they are small.
  return second >= 1000.0 ? 1000 : static_cast<std::size_t>(second);
}

VideoOutboundStream::Clocks HostClocks() {
  return {PtpNow90k, [] { return std::chrono::steady_clock::now(); }, {}};
}

}  // namespace

std::uint8_t VideoOutboundStream::DefaultPayloadType(Codec codec) {
  switch (codec) {
    case Codec::kVc2: return 98;
    case Codec::kH264: return 96;
    case Codec::kH265: return 97;
    case Codec::kSt2110Raw: return 112;
    case Codec::kVp8: return 100;
    case Codec::kVp9: return 101;
    case Codec::kAv1: return 102;
    default: return 96;
  }
}

// Members are built in declaration order, which the list relies on: fps_ needs format_,
// max_queued_bursts_ needs fps_, and transport_ needs destinations_.
VideoOutboundStream::VideoOutboundStream(const audio_worker::VideoOutboundStream& config,
                                         std::shared_ptr<VideoChannel> channel,
                                         const orvex::ArcRwLock<orvex::SystemConfig>& settings)
    : config_(std::make_unique<const audio_worker::VideoOutboundStream>(config)),
      codec_(FromProto(config.codec())),
      format_(FromProto(config.format())),
      fps_(FramesPerSecond(format_)),
      max_queued_bursts_(MaxQueuedBursts(fps_)),
      channel_(std::move(channel)),
      destinations_(DestinationsOf(config)),
      transport_(std::make_shared<MultiDestinationTransport>(destinations_, settings, OutputMediaFormat{},
                                                             orvex::TrafficClass::Video)),
      clocks_(HostClocks()),
      payload_type_(PayloadTypeOf(config)),
      packetizer_(codec_, payload_type_, config.session_id(), kMaxPayload) {
  Start();
}

VideoOutboundStream::VideoOutboundStream(const audio_worker::VideoOutboundStream& config,
                                         std::shared_ptr<VideoChannel> channel,
                                         std::shared_ptr<IOutputTransport> transport, Clocks clocks)
    : config_(std::make_unique<const audio_worker::VideoOutboundStream>(config)),
      codec_(FromProto(config.codec())),
      format_(FromProto(config.format())),
      fps_(FramesPerSecond(format_)),
      max_queued_bursts_(MaxQueuedBursts(fps_)),
      channel_(std::move(channel)),
      destinations_(DestinationsOf(config)),
      transport_(std::move(transport)),
      clocks_(std::move(clocks)),
      payload_type_(PayloadTypeOf(config)),
      packetizer_(codec_, payload_type_, config.session_id(), kMaxPayload) {
  const Clocks host = HostClocks();
  // Clocks left empty fall back to the host's before Start, since the pacing thread reads clocks_
  // without a lock. An empty sleep_until stays empty and selects the stream's own wait.
  if (!clocks_.media_now_90k) clocks_.media_now_90k = host.media_now_90k;
  if (!clocks_.steady_now) clocks_.steady_now = host.steady_now;
  Start();
}

void VideoOutboundStream::Start() {
  // The ring gets its size before the thread or a picture can touch it, because Push and PopOldest
  // index modulo queue_.size().
  queue_.resize(max_queued_bursts_);
  spent_.reserve(kSpentBursts);
  gate_->stream = this;
  pacing_ = std::thread([this] { PacingLoop(); });
  if (!channel_) return;
  // The callback owns a share of the gate and not a bare pointer to the stream, so a late call
  // after destruction still finds a valid mutex and a null stream.
  subscription_ = channel_->Subscribe(codec_, format_, [gate = gate_](const EncodedPicture& picture) {
    std::lock_guard hold(gate->mutex);
    if (gate->stream) gate->stream->OnPicture(picture);
  });
  // A receiver can start only at a keyframe, and a source passed through
  // (a browser's camera) may send its next one only when asked.
  channel_->RequestKeyframe(subscription_);
}

VideoOutboundStream::~VideoOutboundStream() {
  if (channel_ && subscription_ != 0) channel_->Unsubscribe(subscription_);
  {
    // Taking the gate waits for a running OnPicture to finish; later calls see null. Only then may
    // the pacing thread be stopped and the members freed.
    std::lock_guard hold(gate_->mutex);
    gate_->stream = nullptr;
  }
  {
    std::lock_guard hold(mutex_);
    // Set under mutex_ although it is atomic: otherwise the pacing thread could test its
    // condition, miss the notify and sleep on, and the join would hang.
    stop_.store(true);
  }
  changed_.notify_all();
  if (pacing_.joinable()) pacing_.join();
}

void VideoOutboundStream::OnPicture(const EncodedPicture& picture) {
  // A timestamp of 0 counts as none given and is replaced by the media clock.
  const std::uint32_t timestamp = picture.timestamp != 0 ? picture.timestamp : clocks_.media_now_90k();
  Burst burst;
  {
    std::lock_guard hold(mutex_);
    if (!spent_.empty()) {
      burst = std::move(spent_.back());
      spent_.pop_back();
    }
  }
  burst.rtp_timestamp = timestamp;
  burst.bytes = 0;
  bool packed = false;
  {
    std::lock_guard hold(packetizer_mutex_);
    packetizer_.Recycle(burst.packets);
    // A raw picture lacking a size takes the stream's whole configured format, on a copy because
    // the picture is const.
    if (codec_ == Codec::kSt2110Raw && (picture.format.width == 0 || picture.format.height == 0)) {
      EncodedPicture copy = picture;
      copy.format = format_;
      packed = packetizer_.Packetize(copy, timestamp, burst.packets);
    } else {
      packed = packetizer_.Packetize(picture, timestamp, burst.packets);
    }
  }
  if (!packed) {
    std::lock_guard hold(mutex_);
    last_error_ = "could not packetize a " + std::string(CodecName(codec_)) + " picture";
    pictures_dropped_.fetch_add(1, std::memory_order_relaxed);
    // bytes is still 0 here, so Keep's size limit does not reject the burst.
    Keep(std::move(burst));
    return;
  }
  pictures_packetized_.fetch_add(1, std::memory_order_relaxed);
  for (const auto& packet : burst.packets) burst.bytes += packet.size();
  {
    std::lock_guard hold(mutex_);
    // Must precede Push, which does not check for a free slot and would overwrite the oldest burst
    // of a full ring.
    MakeRoomFor(burst.bytes);
    queued_bytes_ += burst.bytes;
    Push(std::move(burst));
  }
  changed_.notify_one();
}

void VideoOutboundStream::MakeRoomFor(std::size_t bytes) {
  // At 30 fps with four 5 MiB bursts waiting, a fifth would make 25 MiB, above 16, so one is
  // dropped; three waiting need only stay within 64 MiB. An empty queue takes a burst of any size.
  while (waiting_ != 0 &&
         ((waiting_ >= kQueuedBursts && (waiting_ >= max_queued_bursts_ || queued_bytes_ + bytes > kMaxQueuedBytes)) ||
          queued_bytes_ + bytes > kMaxHeldBytes)) {
    Burst dropped = PopOldest();
    queued_bytes_ -= dropped.bytes;
    pictures_dropped_.fetch_add(1, std::memory_order_relaxed);
    Keep(std::move(dropped));
  }
}

void VideoOutboundStream::Push(Burst&& burst) {
  // With 30 slots, head_ 28 and 3 waiting, the new burst goes to slot 31 % 30 = 1.
  queue_[(head_ + waiting_) % queue_.size()] = std::move(burst);
  ++waiting_;
  queued_.store(waiting_, std::memory_order_relaxed);
}

// The caller holds mutex_, has checked that waiting_ is not 0, and subtracts the burst's bytes
// from queued_bytes_ itself.
VideoOutboundStream::Burst VideoOutboundStream::PopOldest() {
  Burst burst = std::move(queue_[head_]);
  head_ = (head_ + 1) % queue_.size();
  --waiting_;
  queued_.store(waiting_, std::memory_order_relaxed);
  return burst;
}

void VideoOutboundStream::Keep(Burst&& burst) {
  if (spent_.size() < kSpentBursts && burst.bytes <= kMaxQueuedBytes) spent_.push_back(std::move(burst));
}

void VideoOutboundStream::SleepUntil(std::chrono::steady_clock::time_point deadline) {
  if (clocks_.sleep_until) {
    clocks_.sleep_until(deadline);
    return;
  }
  // A stop wakes the wait, so a stream with a very low frame rate still ends at once.
  std::unique_lock hold(mutex_);
  // A newly queued picture also notifies changed_, but the predicate looks only at stop_, so the
  // pause runs on. That notify is not missed: the loop tests waiting_ before it blocks.
  changed_.wait_until(hold, deadline, [this] { return stop_.load(); });
}

void VideoOutboundStream::PacingLoop() {
  using Seconds = std::chrono::duration<double>;
  Burst burst;
  while (true) {
    {
      std::unique_lock hold(mutex_);
      if (!burst.packets.empty()) Keep(std::move(burst));
      changed_.wait(hold, [this] { return stop_.load() || waiting_ != 0; });
      // A stop wins over waiting bursts, which are left unsent.
      if (stop_.load()) return;
      burst = PopOldest();
      queued_bytes_ -= burst.bytes;
    }
    // Every deadline of this picture counts from t0, so one sleep that overruns does not push back
    // the later ones.
    const auto t0 = clocks_.steady_now();
    // The pictures waiting behind this one share its time: when the source
    // handed over several at once, or this thread ran late, the queue drains
    // within a frame interval instead of filling up and dropping pictures (a
    // dropped picture leaves the receiver without a reference until the next
    // keyframe). The spread only shortens as pictures arrive meanwhile; with
    // four or more waiting, the stream is far behind, and the rest of this
    // one goes without a pause.
    const auto spread = [&] {
      // At 30 fps a picture alone gets about 26.7 ms, with one waiting 13.3 ms, with three 6.7 ms.
      return kPacingShare / fps_ / static_cast<double>(1 + queued_.load(std::memory_order_relaxed));
    };
    const std::size_t n = burst.packets.size();
    // 1000 packets give a step of 5 and at most 200 sleeps. Below 400 the step is 1, which also
    // keeps the modulo below from dividing by zero.
    const std::size_t step = n / kSleepsPerPicture >= 2 ? n / kSleepsPerPicture : 1;
    for (std::size_t o = 1; o <= n; ++o) {
      if (stop_.load()) break;
      const auto& packet = burst.packets[o - 1];
      // Bytes 2 and 3 of the RTP header hold the sequence number, high byte first: 0x12, 0x34
      // gives 0x1234.
      const auto sequence = static_cast<std::uint16_t>(packet.size() >= 4 ? (packet[2] << 8) | packet[3] : 0);
      if (transport_ && transport_->SendAudio(packet.data(), packet.size(), burst.rtp_timestamp, sequence))
        packets_sent_.fetch_add(1, std::memory_order_relaxed);
      // The last packet can pause too, which keeps the next picture from starting before this
      // one's share has passed.
      if (n > 1 && o % step == 0 && queued_.load(std::memory_order_relaxed) < kQueuedBursts) {
        const auto offset = Seconds(spread() * static_cast<double>(o) / static_cast<double>(n));
        const auto deadline = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset);
        // A deadline already past is skipped, so a late thread sends on until it is back on
        // schedule.
        if (deadline > clocks_.steady_now()) SleepUntil(deadline);
      }
    }
  }
}

void VideoOutboundStream::FillStatus(audio_worker::VideoStreamLiveStatus* status) const {
  status->set_packets(packets_sent_.load(std::memory_order_relaxed));
  status->set_pictures(pictures_packetized_.load(std::memory_order_relaxed));
  status->set_pictures_dropped(pictures_dropped_.load(std::memory_order_relaxed));
  std::string own_error;
  {
    std::lock_guard hold(mutex_);
    // Copied out so that mutex_ is not held during the calls into the channel.
    own_error = last_error_;
  }
  if (!channel_) {
    status->set_last_error(own_error);
    return;
  }
  status->set_passthrough(channel_->IsPassthrough(subscription_));
  status->set_encoder(channel_->EncoderFor(subscription_));
  const VideoChannelStats stats = channel_->stats();
  status->set_pictures_transcoded(stats.pictures_transcoded);
  status->set_decoder(stats.decoder);
  // The stream's own packetizing error takes precedence over the channel's.
  status->set_last_error(own_error.empty() ? stats.last_error : own_error);
  if (stats.HasReceivedFormat()) ToProto(stats.received_format, status->mutable_received_format());
  status->set_last_picture_unix_ms(stats.last_picture_unix_ms);
}

bool VideoOutboundStream::DestinationStatus(std::size_t i, orvex::ConnectionLiveStatus& status) const {
  // destinations_ does not change after construction, so it is read without a lock.
  if (i >= destinations_.size() || !transport_) return false;
  status = transport_->GetLiveStatus(destinations_[i]);
  return true;
}

}  // namespace orvex::video
