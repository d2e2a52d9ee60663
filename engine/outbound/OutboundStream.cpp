#include "outbound/OutboundStream.h"

#include "common/ConfigurationGeneration.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <sstream>
#include <utility>

#include "outbound/ActivatorNotifier.h"
#include "automation/AutomationManager.h"
#include "audio/AudioChannel.h"
#include "audio/AudioFormatConverter.h"
#include "config/StreamValidation.h"
#include "audio/AudioInterleaver.h"
#include "audio/AudioMixer.h"
#include "common/AudioPayloadFormat.h"
#include "logging/Log.h"
#include "config/HostResolver.h"
#include "net/SrtLimits.h"
#include "OutputTransport/MultiDestinationTransport.h"
#include "audio/RtpPayload.h"
#include "audio/SampleBlocks.h"
#include "audio/SourceConcealment.h"
#include "timing/MediaClockCatchUp.h"
#include "timing/PtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"
#include "common/TimeUnits.h"

namespace {

using orvex::kNsPerSecond;
using CatchUp = orvex::MediaClockCatchUp;
constexpr std::int64_t kMaxSenderSleepNs = 1'000'000;
using orvex::rtp::kRtpHeaderBytes;
constexpr std::int32_t kTransportTcp = 2;
constexpr std::int32_t kTransportSrt = 6;
constexpr std::int32_t kStreamEncryptionNone = 0;
constexpr std::int32_t kStreamEncryptionMlkem = 2;
constexpr std::int32_t kKeyTrustSameAdmin = 0;

std::int64_t SteadyNs() { return orvex::PtpClockSource::Current().SteadyNowNs(); }

std::int64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

// Sleeps until the monotonic clock reaches the instant: one absolute sleep,
// so the time a period took never shifts the next one.
void SleepUntilMonotonic(std::int64_t instant_ns) {
  const timespec until{static_cast<std::time_t>(instant_ns / kNsPerSecond), static_cast<long>(instant_ns % kNsPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace

std::shared_ptr<IOutputTransport> CreateTransportFromRemoteAddresses(
    const std::vector<RemoteAddressConfig>& destinations, const orvex::ArcRwLock<orvex::SystemConfig>& settings,
    const OutputMediaFormat& format) {
  if (destinations.empty()) {
    LOG(WARNING) << "CreateTransportFromRemoteAddresses: no remote addresses, returning null";
    return nullptr;
  }
  // One leg per destination, each with the sender of its protocol and, where
  // the destination is secured, sealed by its leg security.
  return std::make_shared<MultiDestinationTransport>(destinations, settings, format, orvex::TrafficClass::Audio);
}

void AwaitDestinationNames(const std::vector<RemoteAddressConfig>& destinations) {
  std::vector<std::string> hosts;
  hosts.reserve(destinations.size());
  for (const RemoteAddressConfig& destination : destinations) hosts.push_back(destination.ip_address);
  orvex::HostResolver::Instance().AwaitFirstAnswers(hosts, orvex::kConnectLookupLimit);
}

OutboundStream::OutboundStream(const OutboundAudioStreamConfig& config, orvex::EngineConfigs settings,
                               unsigned audio_drift_packets, unsigned playout_delay_ms, unsigned resync_threshold_ms,
                               std::shared_ptr<IOutputTransport> transport, TransportFactory factory)
    : settings_(std::move(settings)), factory_(std::move(factory)) {
  const std::uint32_t id = config.session_id;
  // 1. Identity.
  session_.session_id = id;
  session_.session_version = config.session_version;
  session_.name = config.stream_name;
  session_.provisioned_at = config.provisioned_at;
  // A mean square of 1 reads as 0 dBFS: the level before the first packet.
  channel_count_ = static_cast<std::uint16_t>(config.number_of_channels);  // checked 0-256 by the manager
  mean_squares_ = std::make_unique<std::atomic<float>[]>(channel_count_);
  for (std::size_t c = 0; c < channel_count_; ++c) mean_squares_[c].store(1.0f, std::memory_order_relaxed);

  // 2, 3. Destinations: clock identity for TCP and SRT, ML-KEM where the stream asks for it.
  for (RemoteAddressConfig destination : config.remote_addresses) {
    if (destination.transport_protocol == kTransportTcp || destination.transport_protocol == kTransportSrt)
      destination.send_clock_identity = true;
    if ((config.encryption_method == 1 || config.encryption_method == 3) &&
        destination.security.method == kStreamEncryptionNone) {
      destination.security.method = kStreamEncryptionMlkem;
      destination.security.trust = kKeyTrustSameAdmin;
      destination.security_of_stream = true;
      if (!config.key_exchange_endpoint.empty())
        destination.security.key_exchange_endpoint = config.key_exchange_endpoint;
    }
    session_.destinations.push_back(std::move(destination));
  }
  // What each destination was last reported as, sized here so that the
  // sending thread's first report allocates nothing.
  active_bits_.assign(session_.destinations.size(), false);

  // 4. Channels (counted above).
  if (channel_count_ == 0)
    LOG(WARNING) << "OutboundStream[" << id << "]: configured with 0 channels so stream will not transmit audio";

  // 5. Format and tuning.
  sample_rate_ = config.sample_rate;
  audio_format_ = config.audio_format;
  packet_time_ = config.packet_time;
  custom_us_ = config.packet_time_custom_microseconds;
  encryption_method_ = config.encryption_method;
  push_ = config.push;
  concealment_ = config.packet_loss_concealment;
  audio_drift_packets_ = audio_drift_packets;
  playout_delay_ms_.store(playout_delay_ms);
  resync_threshold_ms_ = resync_threshold_ms;
  LOG(INFO) << "OutboundStream[" << id << "]: Jitter settings - inbound: " << playout_delay_ms
            << "ms, outbound: " << resync_threshold_ms << "ms";

  // 6. Converter and interleaver.
  converter_ = config.opus_settings
                   ? std::make_unique<AudioFormatConverter>(static_cast<std::int32_t>(sample_rate_), channel_count_,
                                                            *config.opus_settings)
                   : std::make_unique<AudioFormatConverter>(static_cast<std::int32_t>(sample_rate_), channel_count_,
                                                            config.opus_low_delay);
  // An Opus packet is coded to fit every leg, and the stream's own bound, at any bitrate.
  if (audio_format_ == kPayloadOpus) {
    auto room = static_cast<std::size_t>(OpusPacketRoom(session_.destinations, encryption_method_));
    if (config.opus_packet_limit != 0)
      room = room == 0 ? config.opus_packet_limit : std::min(room, config.opus_packet_limit);
    converter_->LimitOpusPacketBytes(room);
  }
  interleaver_ = std::make_unique<AudioInterleaver>();

  // 7. Packet geometry.
  frames_per_packet_ = PacketTimeFrames(sample_rate_, packet_time_, custom_us_);
  identity_interval_ = ClockIdentityInterval(sample_rate_, frames_per_packet_);
  packet_period_ms_ = PacketTimePeriodMs(packet_time_, custom_us_);
  bytes_per_sample_ = PayloadBytesPerSample(audio_format_);
  payload_type_ = RtpPayloadTypeOf(audio_format_, sample_rate_, channel_count_);
  const bool g711 = audio_format_ == kPayloadG711Ulaw || audio_format_ == kPayloadG711Alaw;
  ssrc_ = g711 ? session_.session_id : session_.session_version;
  // A forward step shorter than this is caught up at once; anything longer
  // resyncs. Rate x ms / 1000 frames, and never under two packets so that
  // ordinary wake-up jitter is not a step.
  resync_threshold_frames_ = std::max<std::uint32_t>(
      2 * frames_per_packet_,
      static_cast<std::uint32_t>(std::uint64_t{sample_rate_} * resync_threshold_ms_ / 1000));

  // 8, 9. SRT limits.
  const std::uint64_t packet_bytes = std::uint64_t{frames_per_packet_} * channel_count_ * bytes_per_sample_ + 12;
  for (const RemoteAddressConfig& d : session_.destinations) {
    if (d.transport_protocol != kTransportSrt) continue;
    const std::int32_t max = orvex::srt_transport::MaxSrtPacketSize(d.srt_settings);
    if (audio_format_ != kPayloadOpus && static_cast<std::int64_t>(packet_bytes) > max) {
      LOG(ERROR) << "OutboundStream[" << id << "]: packets are " << packet_bytes << " bytes but SRT to "
                 << d.ip_address << ":" << d.port << " carries at most " << max
                 << " bytes, so every packet will be dropped. Use fewer channels or a shorter"
                 << " packet time, or raise srt_settings.payload_size (max 1456).";
    }
    if (d.srt_settings.fec.cols != 0) {
      const std::int32_t n = orvex::srt_transport::FecRecoveryPackets(d.srt_settings.fec);
      // In double and held at the int32 range: a huge grid at a long packet
      // time needs more milliseconds than an int32 counts.
      const auto need = static_cast<std::int32_t>(std::min<double>(
          static_cast<double>(n) * packet_period_ms_ + 0.5, std::numeric_limits<std::int32_t>::max()));
      const std::int32_t latency = orvex::srt_transport::EffectiveLatencyMs(d.srt_settings);
      if (latency < need) {
        LOG(WARNING) << "OutboundStream[" << id << "]: SRT to " << d.ip_address << ":" << d.port
                     << " has latency_ms " << latency << " but FEC (cols " << d.srt_settings.fec.cols << ", rows "
                     << d.srt_settings.fec.rows << ") needs " << n << " packets, about " << need << " ms at "
                     << packet_period_ms_ << " ms per packet, to rebuild a lost packet. Raise latency_ms above "
                     << need
                     << " (plus about 4x the round-trip time if retransmission is also used), or use a smaller FEC grid.";
      }
    }
  }

  // 10. Routes and mixer.
  routes_.mix_lists.resize(channel_count_);
  routes_.activators.resize(channel_count_);
  mixer_ = std::make_unique<AudioMixer>(sample_rate_, frames_per_packet_);

  // 11. Concealment.
  if (concealment_.enabled) {
    if (const char* problem = concealment_.problem(channel_count_); *problem != '\0') {
      LOG(ERROR) << "OutboundStream[" << id << "]: " << problem << ", sending without it";
    } else {
      orvex::ConcealmentOptions options;
      options.fade_after_lost_packets = concealment_.fade_after_lost_packets;
      options.restore_after_packets = concealment_.restore_after_packets;
      options.fade_milliseconds = concealment_.fade_milliseconds;
      if (concealment_.ltc_enabled) {
        options.ltc_enabled = 1;
        options.ltc_channel = static_cast<std::uint32_t>(concealment_.ltc_channel - 1);
      }
      const std::string label = session_.name.empty() ? "Outbound " + std::to_string(id) : session_.name;
      source_concealment_ = std::make_unique<SourceConcealment>(options, sample_rate_,
                                                                "concealment/outbound/" + std::to_string(id), label);
      mixer_->SetConcealment(source_concealment_.get());
    }
  }

  // 12. Sequence. Each run of packets starts at a random number, as RTP asks,
  // not at 0: a receiver still tracking the previous run of this SSRC (the
  // stream removed and made again with the same session version, or its engine
  // restarted) otherwise takes the new run's first thousands of packets for
  // copies of the old run's. The timestamp stays the media clock itself, not a
  // random offset: the streams announce mediaclk:direct=0, and receivers on the
  // same PTP place packets by it.
  sequence_ = static_cast<std::uint16_t>(std::random_device{}());

  // 12b. The stream's own thread, before its senders take theirs: where the
  // host refuses threads (a service's task limit), a stream that would have
  // no thread to send is refused whole (std::system_error to whoever starts
  // it, with nothing else made yet), and one that has its thread runs with
  // the senders it got (those refused show why and are made again later).
  // The thread waits until the rest of the stream is made. A stream of no
  // channels sends no packet, so it runs no thread: a thousand of them took
  // a thousand threads waking each packet period for nothing.
  if (channel_count_ > 0) {
    std::thread& thread = push_ ? push_thread_ : sending_thread_;
    thread = std::thread([this] {
      {
        std::unique_lock hold(made_lock_);
        made_wake_.wait(hold, [this] { return made_; });
      }
      if (stop_.load()) return;  // the stream could not be made
      if (push_)
        push_thread_main();
      else
        sending_thread(stop_, stopped_);
    });
  }
  try {
    FinishConstruction(transport);
  } catch (...) {
    stop_.store(true);
    ReleaseThread();
    if (sending_thread_.joinable()) sending_thread_.join();
    if (push_thread_.joinable()) push_thread_.join();
    throw;
  }
  ReleaseThread();
}

void OutboundStream::ReleaseThread() {
  {
    std::lock_guard hold(made_lock_);
    made_ = true;
  }
  made_wake_.notify_all();
}

void OutboundStream::FinishConstruction(std::shared_ptr<IOutputTransport> transport) {
  const std::uint32_t id = session_.session_id;
  // 13. Transport.
  format_ = OutputMediaFormat{sample_rate_, channel_count_, bytes_per_sample_, frames_per_packet_, id};
  if (transport) {
    LOG(INFO) << "OutboundStream[" << id << "]: Using provided transport: " << transport->GetDescription();
  } else {
    // Made without waiting on names: the stream is made under its owner's
    // lock (the manager's, which every route takes), and the owner waited
    // for the names before taking it (AwaitDestinationNames). A name still
    // unanswered leaves its leg to be rebuilt, as any sender that fails.
    transport = MakeTransport(false);
    LOG(INFO) << "OutboundStream[" << id << "]: Created " << (transport ? transport->GetDescription() : "null")
              << " transport for " << session_.destinations.size() << " destination(s)";
  }
  {
    std::lock_guard hold(transport_lock_);
    transport_ = transport;
  }
  // 14. Readiness.
  if (transport && !transport->IsReady()) {
    const std::string error = transport->GetLastError();
    if (transport->ReconnectsAutomatically() && error.empty()) {
      LOG(INFO) << "OutboundStream[" << id << "]: " << transport->GetDescription() << " is connecting in the background";
    } else {
      LOG(ERROR) << "OutboundStream[" << id << "]: Transport not ready - " << (error.empty() ? "Unknown error" : error);
    }
  }

  // 15. Playout delay changes apply from the next packet.
  if (settings_.audioTuning) {
    playout_subscription_ = settings_.audioTuning->onPlayoutDelayChanged([this](std::chrono::milliseconds ms) {
      playout_delay_ms_.store(static_cast<std::uint32_t>(std::max<std::int64_t>(0, ms.count())),
                              std::memory_order_relaxed);
    });
  }

  // 16. Buffers, so that no packet period allocates; the thread (12b) starts
  // its work once they are made.
  AllocatePacketBuffers();
  if (channel_count_ == 0) {
    stopped_.store(true);
  } else if (push_) {
    const std::size_t block = std::size_t{frames_per_packet_} * channel_count_;
    staging_.assign(block, 0.0f);
    push_ring_.resize(kPushSlots);
    for (PushSlot& slot : push_ring_) slot.samples.assign(block, 0.0f);
  }
}

void OutboundStream::RequestStop() {
  {
    std::lock_guard hold(wake_lock_);
    stop_.store(true);
  }
  wake_.notify_all();
  {
    std::lock_guard hold(push_lock_);
  }
  push_wake_.notify_all();
}

OutboundStream::~OutboundStream() {
  playout_subscription_.reset();
  RequestStop();
  if (sending_thread_.joinable()) sending_thread_.join();
  if (push_thread_.joinable()) push_thread_.join();
  if (rebuild_thread_.joinable()) rebuild_thread_.join();
  std::lock_guard hold(send_lock_);
  for (auto& list : routes_.mix_lists) list.clear();
  routes_.mix_lists.clear();
}

// ---------------------------------------------------------------- routes

bool OutboundStream::add_channel(std::uint16_t c, AudioChannel& source, float gain,
                                 const Orvex::StreamActivator& activator, bool* appeared) {
  if (appeared) *appeared = false;
  LOG(INFO) << "add_channel: " << EntityKeySession(source.key()) << ":" << int{c} << " to: " << gain;
  const AudioChannelKey key = source.channel_key();
  {
    std::lock_guard route(routes_.route_lock);
    if (c >= channel_count_) {
      LOG(WARNING) << "add_channel to a non-existant channel";
      return false;
    }
    if (source.channel_state() != AudioChannel::kEnabled) {
      LOG(WARNING) << "add_channel: source channel was released";
      return false;
    }
    if (source.sample_rate() != sample_rate_) source.add_required_sample_rate(sample_rate_);
    // The sender reads the mix lists under send_lock_ alone.
    std::lock_guard send(send_lock_);
    if (!routes_.AddTag(c, key, &source, activator, appeared)) return false;
  }
  LOG(INFO) << "adding channel: " << EntityKeySession(source.key()) << "/" << int{c}
            << " to outbound stream: " << session_.session_id;
  NotifyActivatorListeners();
  return true;
}

bool OutboundStream::adjust_level_of_channel(std::uint16_t c, AudioChannel& source, float gain,
                                             const Orvex::StreamActivator& activator) {
  LOG(INFO) << "adjust_level_of_channel: " << EntityKeySession(source.key()) << ":" << int{c} << " to: " << gain;
  const AudioChannelKey key = source.channel_key();
  {
    std::lock_guard route(routes_.route_lock);
    if (c >= channel_count_) {
      LOG(WARNING) << "adjust_level_of_channel to a non-existant channel";
      return false;
    }
    auto entry = routes_.activators[c].find(key);
    if (entry == routes_.activators[c].end()) {
      LOG(WARNING) << "adjust_level_of_channel to a non-existant mixing channel";
      return false;
    }
    // Only a party that holds the route re-levels it: a caller asking to
    // re-level another party's route (the API's level of a party line's
    // crosspoint) changes nothing and is told so.
    bool held = false;
    for (auto& tag : entry->second) {
      if (tag == activator) {
        tag.db_level = gain;
        held = true;
      }
    }
    if (!held) {
      LOG(WARNING) << "adjust_level_of_channel of a route its caller does not hold";
      return false;
    }
    // The gain the sender mixes follows the tags in the same step: another
    // party re-levelling the route meanwhile would otherwise have its newer
    // gain written over with the one read before its change. The sender reads
    // the mix lists under send_lock_ alone.
    const float level = Orvex::RouteLevel(entry->second);
    std::lock_guard send(send_lock_);
    if (c < routes_.mix_lists.size())
      for (auto& pair : routes_.mix_lists[c])
        if (pair.second == &source) pair.first = level;
  }
  NotifyActivatorListeners();
  return true;
}

bool OutboundStream::remove_channel(std::uint16_t c, AudioChannel& source, const Orvex::StreamActivator& activator,
                                    bool* gone) {
  if (gone) *gone = false;
  LOG(INFO) << "removing channel: " << EntityKeySession(source.key()) << ":" << int{c}
            << " from outbound stream: " << session_.session_id;
  const AudioChannelKey key = source.channel_key();
  {
    std::lock_guard route(routes_.route_lock);
    if (c >= channel_count_) {
      LOG(WARNING) << "remove_channel to a non-existant channel";
      return false;
    }
    if (routes_.activators[c].count(key) == 0) {
      LOG(WARNING) << "remove_channel to a non-existant mixing channel";
      return false;
    }
    // A party that held no tag on the route changes nothing, and is not
    // refused. The route's emptied entry stays, so a later remove finds it.
    std::lock_guard send(send_lock_);
    routes_.RemoveTag(c, key, activator, gone);
    routes_.activators[c].try_emplace(key);
  }
  NotifyActivatorListeners();
  return true;
}

bool OutboundStream::remove_source(const AudioChannel& source) {
  bool removed = false;
  const AudioChannelKey key = source.channel_key();
  {
    std::scoped_lock both(routes_.route_lock, send_lock_);
    for (std::size_t c = 0; c < routes_.mix_lists.size(); ++c) {
      removed |= std::erase_if(routes_.mix_lists[c], [&](const auto& p) { return p.second == &source; }) > 0;
      removed |= routes_.activators[c].erase(key) > 0;
    }
  }
  if (removed) {
    LOG(INFO) << "OutboundStream[" << session_.session_id << "]: dropped released source "
              << EntityKeySession(key.key) << ":" << key.channel_index;
    NotifyActivatorListeners();
  }
  return removed;
}

std::vector<Orvex::AudioData::MixList> OutboundStream::get_audio_channels() {
  std::lock_guard send(send_lock_);
  return routes_.mix_lists;
}

std::vector<Orvex::AudioData::Tags> OutboundStream::get_audio_activators() {
  std::lock_guard route(routes_.route_lock);
  return routes_.activators;
}

void OutboundStream::NotifyActivatorListeners() {
  ActivatorNotifier& notifier = ActivatorNotifier::Instance();
  if (notifier.DeferOutboundRoutes(session_.session_id)) return;
  notifier.NotifyOutboundStreamChanged(*this);
}

// ---------------------------------------------------------------- state

std::vector<float> OutboundStream::get_levels() {
  std::vector<float> levels(channel_count_);
  if (push_) {
    // Nothing mixes in push mode while the producer pushes nothing (its device
    // went away, or it has not started): the last packet's level is not shown.
    const std::int64_t pushed = last_pushed_ns_.load(std::memory_order_relaxed);
    if (pushed == 0 || SteadyNs() - pushed > AudioChannel::kActiveHorizonNs) {
      std::fill(levels.begin(), levels.end(), -72.0f);
      return levels;
    }
  }
  for (std::size_t c = 0; c < levels.size(); ++c) {
    const float ms = mean_squares_[c].load(std::memory_order_relaxed);
    levels[c] = ms > 0.0f ? std::max(10.0f * std::log10(ms), -72.0f) : -72.0f;
  }
  return levels;
}

OutboundStream::SendTimings OutboundStream::send_timings() const {
  return SendTimings{longest_wake_late_ns_.load(std::memory_order_relaxed),
                     longest_lock_wait_ns_.load(std::memory_order_relaxed),
                     longest_pass_ns_.load(std::memory_order_relaxed)};
}

OutboundStream::SendState OutboundStream::send_state() {
  std::lock_guard send(send_lock_);
  SendState state{next_timestamp_, sequence_, packet_count_, processed_periods_, resyncs_, late_passes_, reconnecting_};
  // A stream of no channels runs no thread: its clock is the media clock's
  // next packet, as a sending thread's would be.
  if (channel_count_ == 0 && frames_per_packet_ != 0) {
    const std::uint32_t F = frames_per_packet_;
    state.next_timestamp = CatchUp(sample_rate_, F).Read().index / F * F + F;
  }
  return state;
}

std::shared_ptr<IOutputTransport> OutboundStream::transport() const {
  std::lock_guard hold(transport_lock_);
  return transport_;
}

std::optional<std::uint8_t> OutboundStream::multicast_ttl() const {
  const std::shared_ptr<IOutputTransport> current = transport();
  return current ? current->MulticastTtl() : std::nullopt;
}

std::optional<std::uint16_t> OutboundStream::source_port() const {
  // A move hands its new transport to the sending thread, which takes it up
  // at its next packet: until then the one in use is the old destination's
  // (none, for a stream made without one), and a loaded host showed a port
  // the stream would not send from. The system is asked outside the lock.
  std::shared_ptr<IOutputTransport> waiting;
  if (rebuild_done_.load(std::memory_order_acquire)) {
    std::lock_guard hold(rebuild_lock_);
    waiting = rebuilt_;
  }
  if (waiting)
    if (const auto port = waiting->SourcePort()) return port;
  const std::shared_ptr<IOutputTransport> current = transport();
  return current ? current->SourcePort() : std::nullopt;
}

void OutboundStream::set_destination_activity_callback(ActivityCallback callback) {
  auto held = callback ? std::make_shared<const ActivityCallback>(std::move(callback)) : nullptr;
  std::lock_guard hold(callback_lock_);
  activity_callback_ = std::move(held);
}

OutboundStream::ActivityCallback OutboundStream::AutomationActivity(std::weak_ptr<AutomationManager> automation) {
  constexpr std::int32_t kOutbound = 2;
  return [automation = std::move(automation)](const RemoteAddressConfig& destination, bool active) {
    const auto manager = automation.lock();
    if (!manager) return;
    if (active) {
      manager->StreamAlive(destination, kOutbound);
    } else {
      manager->StreamDead(destination, kOutbound);
    }
  };
}

orvex::ConnectionLiveStatus OutboundStream::GetDestinationLiveStatus(const RemoteAddressConfig& destination) const {
  const std::shared_ptr<IOutputTransport> current = transport();
  // Without a transport: not running, everything else zero.
  orvex::ConnectionLiveStatus status = current ? current->GetLiveStatus(destination) : orvex::ConnectionLiveStatus{};
  if (!rtp_sending_enabled.load(std::memory_order_acquire)) {
    // A controller turned sending off: the transport stays open, but the
    // destination gets nothing, and is not shown (nor reported) as served.
    status.status = orvex::kStatusNotRunning;
    status.connected = false;
    status.connected_since_unix_ms = 0;
    status.last_error = "sending is off";  // short enough to be kept without an allocation
    return status;
  }
  if (!push_) return status;
  std::string problem;
  {
    std::lock_guard hold(source_lock_);
    if (source_check_) problem = source_check_();
  }
  if (problem.empty()) return status;
  // An open socket with nothing to send is not a destination that is served.
  if (status.status != orvex::kStatusNotRunning) status.status = orvex::kStatusError;
  status.connected = false;
  status.connected_since_unix_ms = 0;
  status.last_error = std::move(problem);
  return status;
}

void OutboundStream::set_source_check(SourceCheck check) {
  std::lock_guard hold(source_lock_);
  source_check_ = std::move(check);
}

bool OutboundStream::SetOpusSettings(const OpusEncoderSettings& settings) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (audio_format_ != kPayloadOpus || !converter_) return false;
  return converter_->SetOpusSettings(settings);
}

// ---------------------------------------------------------------- buffers

void OutboundStream::AllocatePacketBuffers() {
  const std::size_t samples = std::size_t{frames_per_packet_} * channel_count_;
  // A WavPack block may take more than its samples' bytes (the converter
  // refuses one past this allowance, so none is cut short).
  const std::size_t extra =
      audio_format_ == kPayloadWavPack ? WavPackBlockBytes(frames_per_packet_, channel_count_) - samples * 3 : 0;
  payload_buffer_.assign(samples * 4 + extra, 0);
  packet_buffer_.assign(kRtpHeaderBytes + samples * bytes_per_sample_ + extra, 0);
  interleave_buffer_.assign(payload_buffer_.size() / 4, 0.0f);
  channel_blocks_.assign(channel_count_, std::vector<float>(frames_per_packet_, 0.0f));
  channel_block_pointers_.clear();
  for (auto& block : channel_blocks_) channel_block_pointers_.push_back(block.data());
  silent_blocks_.assign(channel_count_, 0);
}

float OutboundStream::MeterChannel(const float* block) const {
  if (frames_per_packet_ == 0) return 0.0f;
  // The level in dBFS is worked out only when someone reads it.
  return orvex::samples::SumOfSquares(block, frames_per_packet_) / static_cast<float>(frames_per_packet_);
}

bool OutboundStream::ProcessChannelsAndVolumes(std::uint32_t read_index) {
  bool mixed = false;
  for (std::uint16_t c = 0; c < channel_count_; ++c) {
    const auto& sources = routes_.mix_lists[c];
    if (sources.empty()) {
      // A channel without routes is silence: its block is zeroed once and
      // the mixer told once, so that it forgets the channel's gains. (The
      // mixer itself writes the whole block of a channel with sources.)
      if (!silent_blocks_[c]) {
        mixer_->MixAudioChannels(sources, read_index, channel_blocks_[c].data(), c);
        std::fill(channel_blocks_[c].begin(), channel_blocks_[c].end(), 0.0f);
        silent_blocks_[c] = true;
      }
      mean_squares_[c].store(0.0f, std::memory_order_relaxed);
      continue;
    }
    silent_blocks_[c] = false;
    mixer_->MixAudioChannels(sources, read_index, channel_blocks_[c].data(), c);
    mean_squares_[c].store(MeterChannel(channel_blocks_[c].data()), std::memory_order_relaxed);
    mixed = true;
  }
  return mixed;
}

// ---------------------------------------------------------------- sending

void OutboundStream::sending_thread(std::atomic<bool>& stop, std::atomic<bool>& stopped) {
  LOG(INFO) << "OutboundStream::sending_thread Starting";
  const std::uint32_t F = frames_per_packet_;
  float f = 0.0f;
  if (F != 0) {
    if (packet_time_ == kPacketTimeCustom) {
      f = custom_us_ > 0 ? static_cast<float>(F) / (static_cast<float>(custom_us_) / 1000.0f) : 1.0f;
    } else {
      f = static_cast<float>(F) / packet_period_ms_;
    }
  } else {
    // The manager refuses such records; a stream built without it sends nothing.
    LOG(ERROR) << "OutboundStream[" << session_.session_id << "]: packet time gives no frames, sending nothing";
  }
  bool first_period = true;
  std::int64_t wake_at_ns = 0;  // the instant the last sleep was for
  CatchUp catch_up(sample_rate_, F);
  const auto raise = [](std::atomic<std::int64_t>& longest, std::int64_t value) {
    if (value > longest.load(std::memory_order_relaxed)) longest.store(value, std::memory_order_relaxed);
  };
  while (!stop.load(std::memory_order_relaxed)) {
    std::int64_t sleep_ns = kMaxSenderSleepNs;
    std::int64_t read_at_ns = 0;
    bool pause = false;
    // What a resync or a late pass is logged with once the send lock is released.
    std::optional<std::uint32_t> behind, late;
    std::uint32_t clock_index = 0, expected = 0;
    std::int64_t wake_late_ns = 0, lock_wait_ns = 0, clock_moved_ns = 0;
    if (F != 0) {
      const std::int64_t woke_ns = MonotonicNs();
      wake_late_ns = wake_at_ns != 0 ? std::max<std::int64_t>(0, woke_ns - wake_at_ns) : 0;
      std::lock_guard send(send_lock_);
      const CatchUp::Reading now = catch_up.Read();
      const std::uint32_t N = now.index;
      read_at_ns = MonotonicNs();
      lock_wait_ns = read_at_ns - woke_ns;
      raise(longest_wake_late_ns_, wake_late_ns);
      raise(longest_lock_wait_ns_, lock_wait_ns);
      const std::uint32_t B = N / F * F;
      if (first_period) {
        // A stream that starts is not behind: its first packet is the media clock's now.
        next_timestamp_ = B;
        first_period = false;
      }
      // Behind while the clock kept its pace, this thread ran late and the
      // packets it owes still hold audio the sources wrote: they are sent
      // back to back below, as a lag under the threshold is. Only a step of
      // the clock, or a stall too long to catch up, moves the stream to the clock.
      const CatchUp::Verdict verdict = catch_up.Judge(now, B, next_timestamp_, resync_threshold_frames_);
      clock_moved_ns = verdict.clock_moved_ns;
      if (verdict.action != CatchUp::Action::kOnTime) {
        clock_index = N;
        expected = next_timestamp_;
      }
      switch (verdict.action) {
        case CatchUp::Action::kOnTime:
          break;
        case CatchUp::Action::kCatchUp:
          late = verdict.lag;
          ++late_passes_;
          break;
        case CatchUp::Action::kResync:
          behind = verdict.lag;
          ++resyncs_;
          next_timestamp_ = B;
          break;
        case CatchUp::Action::kRestart:
          // The pause itself left the stream behind: start again from the clock.
          next_timestamp_ = B;
          break;
        case CatchUp::Action::kPause:
          pause = true;
          break;
      }
      if (!pause) {
        unsigned read_index = 0;
        // A packet is due once the media clock reached its first frame. Before
        // the 32-bit wrap every timestamp lies on the F grid and this is the
        // same as next <= B; after it (2^32 is no multiple of F) the
        // timestamps run on continuously and still leave on time.
        while (orvex::RtpTimestampDiff(next_timestamp_, N) <= 0) {
          ProcessPacketSending(F, f, &read_index);
        }
        // Sleep until the media clock reaches the next packet, at most 1 ms;
        // a browser's listen stream, whose packets are 10 ms or longer and
        // whose timing nothing else rides on, up to one packet period, so
        // that it wakes once a packet rather than every millisecond.
        const std::int64_t ahead = orvex::RtpTimestampDiff(next_timestamp_, N);
        const std::int64_t period_ns = std::int64_t{F} * kNsPerSecond / sample_rate_;
        const std::int64_t longest = browser_listen.load(std::memory_order_relaxed)
                                         ? std::max(kMaxSenderSleepNs, period_ns)
                                         : kMaxSenderSleepNs;
        sleep_ns = std::clamp<std::int64_t>(ahead * kNsPerSecond / sample_rate_, 0, longest);
      }
      raise(longest_pass_ns_, MonotonicNs() - read_at_ns);
    }
    // Logged without the send lock: a log write may wait on the disk.
    if (behind || late) {
      const SendTimings longest = send_timings();
      const std::uint32_t lag = behind ? *behind : *late;
      std::ostringstream waits;
      waits << "Lag " << static_cast<double>(lag) * 1000.0 / sample_rate_ << " ms, media clock " << clock_index
            << " (expected " << expected << ") at monotonic " << read_at_ns << " ns, the clock moved "
            << clock_moved_ns / 1000 << " us against the steady clock; this wake " << wake_late_ns / 1000
            << " us late, lock waited " << lock_wait_ns / 1000 << " us; longest wake "
            << longest.longest_wake_late_ns / 1000 << " us, lock wait " << longest.longest_lock_wait_ns / 1000
            << " us, pass " << longest.longest_pass_ns / 1000 << " us";
      if (behind) {
        LOG(WARNING) << "OutboundStream[" << session_.session_id
                     << "]: Needed to update the total_frames_sent from falling behind, off by: " << lag / F
                     << "packets. " << waits.str();
      } else {
        LOG(WARNING) << "OutboundStream[" << session_.session_id << "]: the sending thread ran late, not the clock: "
                     << "sent the " << lag / F + 1 << " packets it owed back to back. " << waits.str();
      }
    }
    if (pause) {
      LOG(ERROR) << "We needed to update the media clock 10 times in a row, we are pausing for 1 second";
      wake_at_ns = 0;
      if (!WaitFor(kNsPerSecond)) break;
      catch_up.Paused();
      continue;
    }
    // To the instant the media clock reaches the next packet (at most 1 ms
    // after the clock was read, or a listen stream's packet period); a stop
    // is seen within 1 ms, and a longer sleep waits on the stop condition.
    wake_at_ns = (read_at_ns != 0 ? read_at_ns : MonotonicNs()) + sleep_ns;
    if (sleep_ns > kMaxSenderSleepNs) {
      WaitUntilMonotonic(wake_at_ns);
    } else {
      SleepUntilMonotonic(wake_at_ns);
    }
  }
  stopped.store(true);
}

void OutboundStream::WaitUntilMonotonic(std::int64_t instant_ns) {
  // The steady clock is CLOCK_MONOTONIC, the clock the instant is on.
  const std::chrono::steady_clock::time_point until{std::chrono::nanoseconds(instant_ns)};
  std::unique_lock hold(wake_lock_);
  wake_.wait_until(hold, until, [this] { return stop_.load(); });
}

bool OutboundStream::WaitFor(std::int64_t ns) {
  std::unique_lock hold(wake_lock_);
  wake_.wait_for(hold, std::chrono::nanoseconds(ns), [this] { return stop_.load(); });
  return !stop_.load();
}

void OutboundStream::ProcessPacketSending(std::uint32_t frames_per_packet, float /*frames_per_ms*/,
                                          unsigned* read_index) {
  const std::uint32_t F = frames_per_packet;
  ++processed_periods_;
  std::uint32_t index = next_timestamp_;
  if (F != 0) {
    const std::uint64_t delay_frames =
        (std::uint64_t{sample_rate_} * playout_delay_ms_.load(std::memory_order_relaxed) + 999) / 1000;
    const std::uint64_t delay_packets = (delay_frames + F - 1) / F;
    index = next_timestamp_ - static_cast<std::uint32_t>(delay_packets * F);
  }
  if (read_index != nullptr) *read_index = index;
  const bool mixed = ProcessChannelsAndVolumes(index);
  // A PCM packet of silence is all zero bytes: once converted, it is sent
  // again as it is while no channel has a route.
  const bool pcm = audio_format_ == kPayloadL16 || audio_format_ == kPayloadL24;
  std::size_t payload_bytes = 0;
  if (!mixed && pcm && silent_payload_bytes_ != 0) {
    payload_bytes = silent_payload_bytes_;
  } else if (pcm) {
    // PCM is encoded straight from the channel blocks.
    payload_bytes = converter_->ConvertPlanarToPcm(channel_block_pointers_.data(), payload_buffer_.data(), F,
                                                   audio_format_);
    silent_payload_bytes_ = !mixed ? payload_bytes : 0;
  } else {
    interleaver_->InterleaveChannels(channel_block_pointers_.data(), interleave_buffer_.data(), channel_count_, F);
    payload_bytes = converter_->ConvertToFormat(interleave_buffer_.data(), payload_buffer_.data(), F, audio_format_);
    silent_payload_bytes_ = 0;
  }
  if (payload_bytes > 0) {
    PrepareOutboundPacket(payload_bytes, next_timestamp_);
    SendAudioWithErrorHandling(payload_bytes, next_timestamp_);
    ReportDestinationActivity();
  } else {
    ++sequence_;  // a receiver sees the gap
  }
  next_timestamp_ += F;
  ++packet_count_;
}

void OutboundStream::PrepareOutboundPacket(std::size_t payload_bytes, std::uint32_t rtp_timestamp) {
  std::uint8_t* p = packet_buffer_.data();
  std::uint32_t wire_timestamp = rtp_timestamp;
  if (audio_format_ == kPayloadOpus && sample_rate_ != orvex::kOpusRtpClockRate && sample_rate_ != 0) {
    // Opus packets are stamped on its 48 kHz RTP clock at every rate; the
    // packet's sample lies within a second of now on the media clock.
    const std::int64_t now = orvex::MediaClockIndex64(PtpWorker::PtpTimeAt(SteadyNs()), sample_rate_);
    const std::int64_t index = orvex::RtpTimestampExtend(now, rtp_timestamp);
    wire_timestamp = orvex::RtpTimestampAtRate(index, sample_rate_, orvex::kOpusRtpClockRate);
  }
  orvex::rtp::WriteHeader(p, payload_type_, sequence_, wire_timestamp, ssrc_);
  ++sequence_;
  const std::size_t room = packet_buffer_.size() - kRtpHeaderBytes;
  std::memcpy(p + kRtpHeaderBytes, payload_buffer_.data(), std::min(payload_bytes, room));
}

std::shared_ptr<IOutputTransport> OutboundStream::MakeTransport(bool await_names) const {
  std::vector<RemoteAddressConfig> destinations;
  {
    std::lock_guard hold(session_lock_);
    destinations = session_.destinations;
  }
  if (factory_) return factory_(destinations, format_);
  // The rebuilder's own thread may wait: a name asked for the first time is
  // looked up here, bounded, so that a sender that reads the resolver's cache
  // finds its answer and starts ready.
  if (await_names) AwaitDestinationNames(destinations);
  return CreateTransportFromRemoteAddresses(destinations, settings_.system, format_);
}

OutboundStream::SessionInfo OutboundStream::session_info() const {
  std::lock_guard hold(session_lock_);
  return session_;
}

bool OutboundStream::ChangeDestination(const std::string& address, std::uint16_t port, std::string* why) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard changing(destination_change_lock_);
  std::vector<RemoteAddressConfig> destinations = session_info().destinations;
  if (!destinations.empty() && destinations.front().ip_address == address && destinations.front().port == port)
    return true;
  // A stream made without a destination (it sends nowhere until it is given
  // one) takes the address as its first, a plain RTP destination over UDP.
  const std::string from = destinations.empty() ? std::string("nowhere")
                                                : destinations.front().ip_address + ":" +
                                                      std::to_string(destinations.front().port);
  if (destinations.empty()) destinations.emplace_back();
  destinations.front().ip_address = address;
  destinations.front().port = port;
  // The stream as it would run there, judged as the manager judges every
  // stream it starts: a move the API would refuse (onto another of its
  // destinations, which would get every packet twice; an ML-KEM, TCP or SRT
  // stream onto a multicast group, which no peer of it reads) would send
  // where nothing hears it, and leave a stored stream the next start refuses.
  if (const std::string problem = MovedDefinition(destinations).validation_error(false); !problem.empty()) {
    LOG(ERROR) << "outbound stream " << session_info().session_id << " not moved from " << from << " to " << address
               << ":" << port << ", " << problem;
    if (why != nullptr) *why = problem;
    return false;
  }
  // Sockets are opened here, never on the sending thread.
  std::shared_ptr<IOutputTransport> fresh = factory_ ? factory_(destinations, format_)
                                                     : CreateTransportFromRemoteAddresses(destinations, settings_.system,
                                                                                          format_);
  if (!fresh) return false;
  // A rebuild under way builds for the old destinations: its result is
  // replaced once it is there (it is never taken before the sending thread
  // looks at it, since only that thread starts and collects rebuilds).
  std::shared_ptr<IOutputTransport> displaced;
  std::shared_ptr<IOutputTransport> retired;
  // The old destination, when it had been reported active: it is served no
  // longer, and is reported so here. The new one starts as not active, and
  // is reported at the first packet sent to it once it is.
  std::optional<RemoteAddressConfig> departed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard send(send_lock_);
      if (!rebuild_busy_.load(std::memory_order_acquire) || rebuild_done_.load(std::memory_order_acquire)) {
        {
          std::lock_guard hold(session_lock_);
          std::swap(session_.destinations, destinations);
        }
        if (!destinations.empty() && !active_bits_.empty() && active_bits_.front()) {
          departed = std::move(destinations.front());
          active_bits_.front() = false;
        }
        // Sized here, off the sending thread, for a stream given its first
        // destination.
        active_bits_.resize(session_.destinations.size(), false);
        last_activity_report_ns_ = 0;
        {
          std::lock_guard hold(rebuild_lock_);
          displaced = std::exchange(rebuilt_, std::move(fresh));
        }
        retired = std::move(retired_);
        rebuild_busy_.store(true, std::memory_order_release);
        rebuild_done_.store(true, std::memory_order_release);
        reconnecting_ = true;
        last_reconnect_attempt_ns_ = SteadyNs();
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG(WARNING) << "OutboundStream[" << session_.session_id << "]: destination not moved to " << address << ":"
                   << port << ", a reconnect is still under way";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  LOG(INFO) << "OutboundStream[" << session_.session_id << "]: destination moved from " << from << " to " << address
            << ":" << port;
  if (departed) {
    std::shared_ptr<const ActivityCallback> callback;
    {
      std::lock_guard hold(callback_lock_);
      callback = activity_callback_;
    }
    if (callback) (*callback)(*departed, false);
  }
  return true;
}

OutboundAudioStreamConfig OutboundStream::MovedDefinition(std::vector<RemoteAddressConfig> destinations) const {
  OutboundAudioStreamConfig record;
  const SessionInfo session = session_info();
  record.session_id = session.session_id;
  record.session_version = session.session_version;
  record.stream_name = session.name;
  record.remote_addresses = std::move(destinations);
  record.number_of_channels = channel_count_;
  record.sample_rate = sample_rate_;
  record.packet_time = packet_time_;
  record.packet_time_custom_microseconds = custom_us_;
  record.audio_format = audio_format_;
  record.encryption_method = encryption_method_;
  record.packet_loss_concealment = concealment_;
  return record;
}

void OutboundStream::StartTransportRebuild(std::int64_t now_ns) {
  if (rebuild_busy_.load(std::memory_order_acquire)) return;
  if (rebuild_thread_.joinable()) rebuild_thread_.join();  // finished: its result was collected
  last_reconnect_attempt_ns_ = now_ns;
  rebuild_busy_.store(true, std::memory_order_release);
  rebuild_done_.store(false, std::memory_order_relaxed);
  // A connect or handshake happens here, never on the sending thread.
  rebuild_thread_ = std::thread([this, old = std::move(retired_)]() mutable {
    old.reset();
    auto fresh = MakeTransport(true);
    {
      std::lock_guard hold(rebuild_lock_);
      rebuilt_ = std::move(fresh);
    }
    rebuild_done_.store(true, std::memory_order_release);
  });
}

void OutboundStream::CollectRebuiltTransport() {
  if (!rebuild_done_.load(std::memory_order_acquire)) return;
  std::shared_ptr<IOutputTransport> fresh;
  {
    std::lock_guard hold(rebuild_lock_);
    fresh = std::move(rebuilt_);
  }
  rebuild_done_.store(false, std::memory_order_relaxed);
  rebuild_busy_.store(false, std::memory_order_release);
  {
    std::lock_guard hold(transport_lock_);
    std::swap(transport_, fresh);
  }
  retired_ = std::move(fresh);  // released by the next builder or the destructor
  const std::shared_ptr<IOutputTransport> current = transport();
  if (current && current->IsReady()) {
    reconnecting_ = false;
    LOG(INFO) << "OutboundStream[" << session_.session_id << "]: Reconnected - " << current->GetDescription();
  } else {
    LOG(WARNING) << "OutboundStream[" << session_.session_id << "]: Reconnect attempt failed, retrying in "
                 << kReconnectIntervalNs / kNsPerSecond << "s";
  }
}

void OutboundStream::SendAudioWithErrorHandling(std::size_t payload_bytes, std::uint32_t rtp_timestamp) {
  if (!rtp_sending_enabled.load()) return;
  const std::uint32_t id = session_.session_id;
  if (reconnecting_) {
    CollectRebuiltTransport();
    if (reconnecting_) {
      const std::int64_t now = SteadyNs();
      if (now - last_reconnect_attempt_ns_ >= kReconnectIntervalNs) StartTransportRebuild(now);
      return;
    }
  }
  // The transport is replaced only here, under the send lock that this
  // period holds: it is read without the transport lock or a reference.
  IOutputTransport* const current = transport_.get();
  if (!current || !current->IsReady()) {
    if (packet_count_ % 1000 == 0) LOG(WARNING) << "OutboundStream[" << id << "]: Output transport not ready";
    // A sender that recovers by itself (its failed legs are rebuilt when
    // packets come) still gets the packet: otherwise a stream whose every
    // destination failed would never be rebuilt. It drops what it can't send.
    if (current && current->ReconnectsAutomatically())
      current->SendAudio(packet_buffer_.data(), payload_bytes + kRtpHeaderBytes, rtp_timestamp,
                         static_cast<std::uint16_t>(sequence_ - 1));
    return;
  }
  SendSourceClockIdentity(*current);
  if (current->SendAudio(packet_buffer_.data(), payload_bytes + kRtpHeaderBytes, rtp_timestamp,
                         static_cast<std::uint16_t>(sequence_ - 1))) {
    return;
  }
  const std::string error = current->GetLastError();
  if (current->ReconnectsAutomatically()) {
    if (packet_count_ % 1000 == 0) {
      LOG(WARNING) << "OutboundStream[" << id << "]: Send failed on " << current->GetDescription()
                   << ", transport is reconnecting" << (error.empty() ? "" : " - " + error);
    }
    return;
  }
  if (!error.empty()) LOG(ERROR) << "OutboundStream[" << id << "]: Transport error - " << error;
  reconnecting_ = true;
  last_reconnect_attempt_ns_ = SteadyNs();
  LOG(WARNING) << "OutboundStream[" << id << "]: Connection lost, will retry every "
               << kReconnectIntervalNs / kNsPerSecond << "s";
}

std::uint32_t OutboundStream::ClockIdentityInterval(std::uint32_t sample_rate, std::uint32_t frames_per_packet) {
  if (frames_per_packet == 0) return kClockIdentityInterval;
  return std::clamp<std::uint32_t>(sample_rate / frames_per_packet, 1, kClockIdentityInterval);
}

void OutboundStream::SendSourceClockIdentity(IOutputTransport& transport) {
  if (!transport.SendsSourceClockIdentity()) return;
  if (++packets_since_identity_ >= identity_interval_) identity_due_ = true;
  if (!identity_due_) return;
  const std::optional<orvex::SourceClockIdentity> identity = PtpWorker::GetSourceClockIdentity();
  if (!identity) return;
  if (!transport.SendPtpMaster(*identity)) return;
  identity_due_ = false;
  packets_since_identity_ = 0;
  if (!last_identity_ || *last_identity_ != *identity) {
    LOG(INFO) << "OutboundStream[" << session_.session_id << "]: ptp_master_id sent " << *identity;
    last_identity_ = identity;
  }
}

void OutboundStream::ReportDestinationActivity() {
  const std::int64_t now = SteadyNs();
  if (last_activity_report_ns_ != 0 && now - last_activity_report_ns_ < kActivityIntervalNs) return;
  last_activity_report_ns_ = now;
  std::shared_ptr<const ActivityCallback> callback;
  {
    std::lock_guard hold(callback_lock_);
    callback = activity_callback_;
  }
  if (!callback) return;
  active_bits_.resize(session_.destinations.size(), false);
  for (std::size_t i = 0; i < session_.destinations.size(); ++i) {
    const std::uint32_t state = GetDestinationLiveStatus(session_.destinations[i]).status;
    const bool active = state == orvex::kStatusReady || state == orvex::kStatusConnected;
    if (active != active_bits_[i]) {
      active_bits_[i] = active;
      (*callback)(session_.destinations[i], active);
    }
  }
}

// ---------------------------------------------------------------- push mode

void OutboundStream::PushFrames(const float* frames, unsigned count, std::uint32_t rtp_timestamp) {
  const std::uint32_t F = frames_per_packet_;
  const std::uint32_t C = channel_count_;
  if (count == 0 || frames == nullptr || !push_ || F == 0 || C == 0) return;
  if (staged_frames_ > 0 && rtp_timestamp != staged_timestamp_ + staged_frames_) staged_frames_ = 0;
  unsigned used = 0;
  while (used < count) {
    if (staged_frames_ == 0) staged_timestamp_ = rtp_timestamp + used;
    const unsigned m = std::min<unsigned>(count - used, F - staged_frames_);
    std::memcpy(staging_.data() + std::size_t{staged_frames_} * C, frames + std::size_t{used} * C,
                std::size_t{m} * C * sizeof(float));
    staged_frames_ += m;
    used += m;
    if (staged_frames_ == F) {
      const std::uint32_t write = push_write_.load(std::memory_order_relaxed);
      const std::uint32_t next = (write + 1) % kPushSlots;
      if (next != push_read_.load(std::memory_order_acquire)) {
        PushSlot& slot = push_ring_[write];
        std::memcpy(slot.samples.data(), staging_.data(), staging_.size() * sizeof(float));
        slot.timestamp = staged_timestamp_;
        push_write_.store(next, std::memory_order_release);
        push_wake_.notify_one();
      }
      staged_frames_ = 0;
    }
  }
}

void OutboundStream::push_thread_main() {
  for (;;) {
    {
      std::unique_lock hold(push_lock_);
      push_wake_.wait_for(hold, std::chrono::milliseconds(1), [this] {
        return push_write_.load(std::memory_order_acquire) != push_read_.load(std::memory_order_relaxed) ||
               stop_.load();
      });
    }
    const bool stopping = stop_.load();
    std::uint32_t read = push_read_.load(std::memory_order_relaxed);
    const std::uint32_t write = push_write_.load(std::memory_order_acquire);
    const bool idle = read == write;
    while (read != write) {
      SendPushedPacket(push_ring_[read]);
      read = (read + 1) % kPushSlots;
      push_read_.store(read, std::memory_order_release);
    }
    if (stopping) break;
    if (idle) {
      // A producer that stopped pushing sends nothing, so no send reports
      // activity: the destinations are still looked at (no more often than
      // while sending), and one no longer served is reported dead.
      std::lock_guard send(send_lock_);
      ReportDestinationActivity();
    }
  }
}

void OutboundStream::SendPushedPacket(const PushSlot& slot) {
  const std::uint32_t F = frames_per_packet_;
  std::lock_guard send(send_lock_);
  std::copy(slot.samples.begin(), slot.samples.end(), interleave_buffer_.begin());
  interleaver_->DeinterleaveChannels(interleave_buffer_.data(), channel_block_pointers_.data(), channel_count_, F);
  for (std::uint16_t c = 0; c < channel_count_; ++c)
    mean_squares_[c].store(MeterChannel(channel_blocks_[c].data()), std::memory_order_relaxed);
  const std::size_t payload_bytes =
      converter_->ConvertToFormat(interleave_buffer_.data(), payload_buffer_.data(), F, audio_format_);
  last_pushed_ns_.store(SteadyNs(), std::memory_order_relaxed);
  ++packet_count_;
  next_timestamp_ = slot.timestamp + F;
  if (payload_bytes > 0) {
    PrepareOutboundPacket(payload_bytes, slot.timestamp);
    SendAudioWithErrorHandling(payload_bytes, slot.timestamp);
    ReportDestinationActivity();
  } else {
    ++sequence_;
  }
}
