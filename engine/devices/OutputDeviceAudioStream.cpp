#include "devices/OutputDeviceAudioStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "outbound/ActivatorNotifier.h"
#include "audio/AudioChannel.h"
#include "audio/ConcealmentSettings.h"
#include "audio/SourceConcealment.h"
#include "audio_devices/DeviceResolution.h"
#include "logging/Log.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

namespace devices = orvex::audio_devices;

constexpr float kSilentDb = -72.0f;

std::string OutputLabelOf(const std::string& name, std::uint32_t device_id) {
  return name.empty() ? "Output " + std::to_string(device_id) : name;
}

}  // namespace

OutputDeviceAudioStream::OutputDeviceAudioStream(
    const std::string& provider_name, std::uint32_t device_id, std::uint32_t channels, std::uint32_t sample_rate,
    std::uint32_t audio_drift_packets, std::uint32_t playout_delay_ms, std::shared_ptr<orvex::AudioTuning> tuning,
    const std::string& stream_name, std::int64_t provisioned_at, const PacketLossConcealmentConfig& concealment,
    const std::string& device_uid, const std::string& device_name,
    std::shared_ptr<const devices::ProviderSelection> selection, devices::AudioBackendFactory backends,
    devices::DeviceLoopClock loop_clock)
    : concealment_settings_(concealment),
      provider_name_(provider_name),
      selection_(std::move(selection)),
      tuning_(std::move(tuning)),
      levels_(channels),
      device_uid_(device_uid),
      device_name_(device_name),
      availability_("devices/output/" + std::to_string(device_id) + "/unavailable", kEntityTypeOutputDevice,
                    device_id, OutputLabelOf(stream_name, device_id)),
      routes_(channels),
      clock_check_(sample_rate, audio_drift_packets, DeviceClockCheck::Side::kReader,
                   [this]() -> std::optional<std::uint32_t> {
                     if (!PtpWorker::GetIsSynced()) return std::nullopt;
                     return NowMedia();
                   }),
      channels_(channels),
      sample_rate_(sample_rate),
      device_id_(device_id),
      packet_frames_(sample_rate / 1000),
      frames_per_packet_(sample_rate / 1000),
      audio_drift_packets_(audio_drift_packets),
      playout_delay_ms_(playout_delay_ms),
      stream_name_(stream_name),
      provisioned_at_(provisioned_at),
      backends_(std::move(backends)),
      loop_clock_(std::move(loop_clock)) {
  LOG(INFO) << "OutputDeviceAudioStream device_id " << device_id_ << " device_uid " << device_uid_
            << " device_name " << device_name_ << " channels " << channels_ << " sample_rate " << sample_rate_;
  // Silent until the device plays a block: an opened device whose first
  // callback has not come yet plays nothing.
  for (auto& level : levels_) level.store(kSilentDb);
  mixer_ = std::make_unique<AudioMixer>(sample_rate_, packet_frames_);
  if (concealment_settings_.enabled) {
    const std::string problem = concealment_settings_.problem(channels_);
    if (!problem.empty()) {
      LOG(ERROR) << "OutputDeviceAudioStream device_id " << device_id_ << ": " << problem << ", playing without it";
    } else {
      orvex::ConcealmentOptions options;
      options.fade_after_lost_packets = concealment_settings_.fade_after_lost_packets;
      options.restore_after_packets = concealment_settings_.restore_after_packets;
      options.fade_milliseconds = concealment_settings_.fade_milliseconds;
      const bool ltc = concealment_settings_.ltc_enabled && concealment_settings_.ltc_channel >= 1;
      options.ltc_channel = ltc ? static_cast<std::uint32_t>(concealment_settings_.ltc_channel - 1) : 0;
      options.ltc_enabled = ltc ? 1 : 0;
      concealment_ = std::make_unique<SourceConcealment>(options, sample_rate_,
                                                         "concealment/output/" + std::to_string(device_id_),
                                                         OutputLabelOf(stream_name_, device_id_));
      mixer_->SetConcealment(concealment_.get());
    }
  }
  interleaver_ = std::make_unique<AudioInterleaver>();
  mix_blocks_.assign(channels_, std::vector<float>(std::max(1u, packet_frames_), 0.0f));
  if (tuning_ != nullptr) {
    playout_subscription_ = tuning_->onPlayoutDelayChanged(
        [this](std::chrono::milliseconds ms) { playout_delay_ms_.store(static_cast<std::uint32_t>(ms.count())); });
    // The argument is what the manager was enabled with; a change published
    // since (an API call, an automatic raise) is only in the tuning. Read
    // after subscribing, so that no change falls between the two.
    playout_delay_ms_.store(static_cast<std::uint32_t>(std::max<std::int64_t>(0, tuning_->playoutDelay.load().count())));
  }
}

OutputDeviceAudioStream::~OutputDeviceAudioStream() {
  LOG(INFO) << "OutputDeviceAudioStream::~OutputDeviceAudioStream device_id " << device_id_;
  Stop();
  stop_ = true;
  if (stream_thread_.joinable()) stream_thread_.join();
  playout_subscription_.reset();
  {
    std::lock_guard<std::mutex> guard(routes_.route_lock);
    routes_.mix_lists.clear();
    routes_.activators.clear();
  }
  LOG(INFO) << "OutputDeviceAudioStream destructor finished device_id " << device_id_;
}

bool OutputDeviceAudioStream::Start() {
  if (stream_thread_.joinable()) {
    stop_ = true;
    stream_thread_.join();
  }
  stop_ = false;
  started_ = true;
  stream_thread_ = std::thread([this] { Run(); });
  return true;
}

bool OutputDeviceAudioStream::Stop() {
  if (!started_.exchange(false)) return true;
  LOG(INFO) << "OutputDeviceAudioStream::Stop";
  stop_ = true;
  if (stream_thread_.joinable()) stream_thread_.join();
  {
    std::lock_guard<std::mutex> guard(routes_.route_lock);
    routes_.mix_lists.clear();
    routes_.activators.clear();
    ForgetUnroutedSources();
  }
  LOG(INFO) << "OutputDeviceAudioStream::Stop completed";
  return true;
}

void OutputDeviceAudioStream::Run() {
  devices::DeviceStreamRequest request;
  request.providerName = provider_name_;
  request.selection = selection_;
  request.ref = {device_uid_, device_name_, device_id_, true};
  request.direction = devices::Direction::kOutput;
  request.channels = channels_;
  request.label = "output device " + std::to_string(device_id_) + " " + stream_name_;
  request.backends = backends_;
  request.clock = loop_clock_;
  request.closed = [this] { ForgetConcealedSources(); };
  devices::RunDeviceStream(request, availability_, stop_,
                           [this](devices::AudioBackend& backend, std::uint32_t number) { return Open(backend, number); });
  LOG(WARNING) << availability_.label() << " audio stream shutting down";
}

devices::BackendResult OutputDeviceAudioStream::Open(devices::AudioBackend& backend, std::uint32_t number) {
  clock_check_.Restart();
  // The levels of an earlier run are not this run's: until its first block
  // the reopened device has played nothing (no callback runs yet).
  for (auto& level : levels_) level.store(kSilentDb, std::memory_order_relaxed);
  played_at_ns_.store(kNeverPlayed, std::memory_order_relaxed);
  opened_at_ns_.store(SteadyNs(), std::memory_order_relaxed);
  frames_per_packet_ = packet_frames_;
  const std::uint32_t block = std::max(1u, packet_frames_);
  const std::uint32_t buffers = std::max(2u, (kBackendBufferMs * sample_rate_ / 1000 + block - 1) / block);
  const devices::StreamSide output{number, channels_, 0, buffers};
  std::uint32_t frames = frames_per_packet_;
  const auto opened =
      backend.openStream(&output, nullptr, sample_rate_, &frames, &inbound_audio_callback, this, 8);
  if (opened != devices::BackendResult::kNoError) return opened;
  frames_per_packet_ = frames;
  // The played span holds the granted buffer in whole blocks; a callback
  // larger than that plays in several spans.
  const std::uint32_t capacity = (std::max(frames, block) + block - 1) / block * block;
  {
    std::lock_guard<std::mutex> guard(routes_.route_lock);
    carry_ = 0;  // the last run's blocks are not this run's
    if (capacity != play_capacity_) {
      play_blocks_.assign(channels_, std::vector<float>(capacity, 0.0f));
      play_ptrs_.clear();
      for (auto& b : play_blocks_) play_ptrs_.push_back(b.data());
      play_capacity_ = capacity;
    }
  }
  if (frames != packet_frames_) {
    LOG(INFO) << availability_.label() << ": the device plays " << frames << " frames per callback, "
              << packet_frames_ << " per block; each callback is filled from as many blocks as it spans";
  }
  logged_frames_.store(frames);
  return backend.startStream();
}

std::uint32_t OutputDeviceAudioStream::NowMedia() const {
  if (sample_rate_ == 0) return 0;
  return orvex::MediaClockIndex(PtpWorker::GetPtpTime(), sample_rate_);
}

int OutputDeviceAudioStream::inbound_audio_callback(void* output, void*, unsigned int frames, double,
                                                    unsigned int status, void* user_data) {
  auto* self = static_cast<OutputDeviceAudioStream*>(user_data);
  if (self == nullptr || output == nullptr) return 0;
  auto* out = static_cast<float*>(output);
  if (status != 0) {
    if (const auto n = self->underflows_.Next()) {
      LOG(ERROR) << self->availability_.label() << ": Stream underflow detected! status: " << status << " (" << n
                 << " times)";
    }
  }
  if (self->stop_) {
    std::fill(out, out + static_cast<std::size_t>(frames) * self->channels_, 0.0f);
    return 0;
  }
  if (frames != self->logged_frames_.load(std::memory_order_relaxed)) {
    // A buffer size that changed while running: said once per change.
    self->logged_frames_.store(frames, std::memory_order_relaxed);
    LOG(WARNING) << self->availability_.label() << ": the device now plays " << frames << " frames per callback";
  }
  self->Play(out, frames);
  return 0;
}

void OutputDeviceAudioStream::Play(float* out, unsigned n) {
  std::lock_guard<std::mutex> guard(routes_.route_lock);
  const std::uint32_t rate = sample_rate_;
  const std::uint32_t delay_frames = playout_delay_ms_.load(std::memory_order_relaxed) * rate / 1000;
  KeepOnTheClock(delay_frames, n);
  const std::size_t routed = std::min<std::size_t>(channels_, routes_.mix_lists.size());
  const std::uint32_t block = std::max(1u, packet_frames_);
  std::uint32_t index = read_index_.load(std::memory_order_relaxed);
  // Until the device's timing has settled its reads are not where they
  // belong (an opening burst runs ahead of what the sources wrote, a start-up
  // stall falls behind it): a block missing there is no packet a source lost,
  // so concealment judges the sources only from the lock on.
  const bool conceal = clock_check_.locked();
  if (play_capacity_ == 0 || play_blocks_.size() != channels_) {
    std::fill(out, out + static_cast<std::size_t>(n) * channels_, 0.0f);
  } else {
    double sums[256] = {};
    unsigned done = 0;
    // The rest of a block mixed for the last callback plays first, unless the
    // clock check moved the read point away from it.
    if (carry_ > block || carry_index_ != index) carry_ = 0;
    while (done < n) {
      const unsigned span = std::min<unsigned>(n - done, play_capacity_);
      const unsigned carried = std::min<unsigned>(carry_, span);
      unsigned left = carry_ - carried;
      for (std::uint32_t j = 0; j < channels_; ++j) {
        float* played = play_blocks_[j].data();
        float* mix = mix_blocks_[j].data();
        std::copy(mix + (block - carry_), mix + (block - carry_) + carried, played);
        left = carry_ - carried;
        for (unsigned pos = carried; pos < span; pos += block) {
          std::fill(mix, mix + block, 0.0f);
          if (j < routed)
            mixer_->MixAudioChannels(routes_.mix_lists[j], index + pos, mix, conceal ? static_cast<int>(j) : -1);
          const unsigned take = std::min(block, span - pos);
          std::copy(mix, mix + take, played + pos);
          left = block - take;
        }
        double sum = 0.0;
        for (unsigned k = 0; k < span; ++k) sum += static_cast<double>(played[k]) * played[k];
        sums[j] += sum;
      }
      interleaver_->InterleaveChannels(play_ptrs_.data(), out + static_cast<std::size_t>(done) * channels_,
                                       channels_, span);
      index += span;
      done += span;
      carry_ = left;
      carry_index_ = index;
    }
    for (std::uint32_t j = 0; j < channels_; ++j) {
      float db = kSilentDb;
      if (n > 0 && sums[j] > 0.0) db = static_cast<float>(20.0 * std::log10(std::sqrt(sums[j] / n)));
      levels_[j].store(std::max(kSilentDb, db), std::memory_order_relaxed);
    }
  }
  if (n == 0) {
    for (auto& level : levels_) level.store(kSilentDb, std::memory_order_relaxed);
  }
  played_at_ns_.store(SteadyNs(), std::memory_order_release);
  read_index_.store(read_index_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The block plays media time now - playout delay - one block; the clock check
// judges that on the device's timing and says where this block reads.
void OutputDeviceAudioStream::KeepOnTheClock(std::uint32_t delay_frames, unsigned n) {
  const std::uint32_t tolerance =
      tuning_ != nullptr ? DeviceClockCheck::ToleranceFrames(tuning_->resyncThreshold.load().count(), sample_rate_) : 0;
  const std::uint32_t before = read_index_.load(std::memory_order_relaxed);
  const auto step = clock_check_.Check(before, delay_frames + n, n, tolerance);
  read_index_.store(step.position, std::memory_order_relaxed);
  using Action = DeviceClockCheck::Action;
  switch (step.action) {
    case Action::kNone:
    case Action::kSlip:
      break;
    case Action::kSettle:
      if (step.moved == 0) {
        LOG(WARNING) << "output device audio media clock adjusted";
      } else {
        LOG(INFO) << availability_.label() << ": the device is still settling, read point moved by " << step.moved
                  << " frames";
      }
      break;
    case Action::kLock:
      LOG(INFO) << availability_.label() << ": device timing settled, callbacks spread over "
                << clock_check_.spread() << " frames; read point moved by " << step.moved
                << " frames to keep them a playout delay behind the media clock";
      break;
    case Action::kDelay:
      LOG(INFO) << availability_.label() << ": playout delay now " << delay_frames * 1000 / std::max(1u, sample_rate_)
                << " ms, read point moved by " << step.moved << " frames";
      break;
    case Action::kDrift:
      LOG(INFO) << availability_.label() << ": the device's clock drifted " << step.moved
                << " frames from the media clock; slipping one frame every " << DeviceClockCheck::kSlipEveryBlocks
                << " blocks";
      break;
    case Action::kResync:
      LOG(INFO) << "need to adjust media clock, " << step.moved << " frames behind the read point @ media_clock "
                << before;
      LOG(WARNING) << "output device audio media clock adjusted";
      break;
  }
}

std::int64_t OutputDeviceAudioStream::SteadyNs() const {
  const auto now = loop_clock_.now ? loop_clock_.now() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

orvex::audio_devices::DeviceStatusSnapshot OutputDeviceAudioStream::get_device_status() const {
  orvex::audio_devices::DeviceStatusSnapshot status = availability_.Snapshot();
  if (status.state != orvex::audio_devices::DeviceStatus::kOpen) return status;
  const std::int64_t played_at = played_at_ns_.load(std::memory_order_acquire);
  const std::int64_t since = played_at == kNeverPlayed ? opened_at_ns_.load(std::memory_order_relaxed) : played_at;
  if (SteadyNs() - since > kPlayingHorizonNs) {
    status.reason = orvex::audio_devices::Quoted(status.resolvedName) + " has played nothing for more than " +
                    std::to_string(kPlayingHorizonNs / 1'000'000) + " ms";
  }
  return status;
}

// The level of what the device plays: the callback writes it for every block,
// so once the device went away, stopped calling back while still open (a
// sound server that hangs) or the stream stopped, no block updates it, and a
// device that plays nothing is silent rather than at its last block's level.
float OutputDeviceAudioStream::level(std::uint32_t channel) const {
  if (channel >= levels_.size() || stop_.load()) return kSilentDb;
  if (availability_.Snapshot().state != orvex::audio_devices::DeviceStatus::kOpen) return kSilentDb;
  const std::int64_t played_at = played_at_ns_.load(std::memory_order_acquire);
  if (played_at == kNeverPlayed || SteadyNs() - played_at > kPlayingHorizonNs) return kSilentDb;
  return levels_[channel].load(std::memory_order_relaxed);
}

void OutputDeviceAudioStream::ForgetUnroutedSources() {
  if (concealment_ == nullptr) return;
  static const SourceConcealment::Sources kNone;
  for (std::uint32_t c = 0; c < channels_; ++c) {
    concealment_->Retain(static_cast<std::int32_t>(c), c < routes_.mix_lists.size() ? routes_.mix_lists[c] : kNone);
  }
}

void OutputDeviceAudioStream::ForgetConcealedSources() {
  if (concealment_ == nullptr) return;
  static const SourceConcealment::Sources kNone;
  std::lock_guard<std::mutex> guard(routes_.route_lock);
  for (std::uint32_t c = 0; c < channels_; ++c) concealment_->Retain(static_cast<std::int32_t>(c), kNone);
}

void OutputDeviceAudioStream::Notify() {
  ActivatorNotifier& notifier = ActivatorNotifier::Instance();
  if (notifier.DeferDeviceRoutes(static_cast<std::int32_t>(device_id_))) return;
  notifier.NotifyOutputDeviceChanged(*this);
}

bool OutputDeviceAudioStream::add_channel(std::uint8_t channel, AudioChannel& source, float level,
                                          const Orvex::StreamActivator& activator, bool* appeared) {
  if (appeared) *appeared = false;
  LOG(INFO) << "add_channel: " << EntityKeySession(source.key()) << ":" << static_cast<int>(channel)
            << " to: " << level;
  {
    std::lock_guard<std::mutex> guard(routes_.route_lock);
    if (channel >= routes_.mix_lists.size()) {
      LOG(WARNING) << "add_channel to a non-existant channel";
      return false;
    }
    if (!source.is_enabled()) {
      LOG(WARNING) << "add_channel: source channel was released";
      return false;
    }
    if (source.sample_rate() != sample_rate_) source.add_required_sample_rate(sample_rate_);
    if (!routes_.AddTag(channel, source.channel_key(), &source, activator, appeared)) return false;
  }
  Notify();
  return true;
}

bool OutputDeviceAudioStream::adjust_level_of_channel(std::uint8_t channel, AudioChannel& source, float level,
                                                      const Orvex::StreamActivator& activator) {
  LOG(INFO) << "adjust_level_of_channel: " << EntityKeySession(source.key()) << ":" << static_cast<int>(channel)
            << " to: " << level;
  {
    std::lock_guard<std::mutex> guard(routes_.route_lock);
    if (channel >= routes_.mix_lists.size() || channel >= routes_.activators.size()) return false;
    const AudioChannelKey key = source.channel_key();
    const auto route = routes_.activators[channel].find(key);
    if (route == routes_.activators[channel].end()) return false;
    // Only a party that holds the route re-levels it (as on an outbound stream).
    bool held = false;
    for (auto& tag : route->second) {
      if (tag == activator) {
        tag.db_level = level;
        held = true;
      }
    }
    if (!held) {
      LOG(WARNING) << "adjust_level_of_channel of a device route its caller does not hold";
      return false;
    }
    const float gain = Orvex::RouteLevel(route->second);
    for (auto& entry : routes_.mix_lists[channel]) {
      if (entry.second == &source) entry.first = gain;
    }
  }
  Notify();
  return true;
}

bool OutputDeviceAudioStream::remove_channel(std::uint8_t channel, AudioChannel& source,
                                             const Orvex::StreamActivator& activator, bool* gone) {
  if (gone) *gone = false;
  LOG(INFO) << "removing channel: " << EntityKeySession(source.key()) << ":" << static_cast<int>(channel)
            << " from outbound device: " << device_id_;
  {
    std::lock_guard<std::mutex> guard(routes_.route_lock);
    if (channel >= routes_.activators.size()) {
      LOG(WARNING) << "remove_channel to a non-existant channel";
      return false;
    }
    if (routes_.activators[channel].count(source.channel_key()) == 0) {
      LOG(WARNING) << "remove_channel to a non-existant mixing channel";
      return false;
    }
    if (!routes_.RemoveTag(channel, source.channel_key(), activator, gone)) return false;
    ForgetUnroutedSources();
  }
  Notify();
  return true;
}

bool OutputDeviceAudioStream::remove_source(const AudioChannel& source) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> guard(routes_.route_lock);
    const AudioChannelKey key = source.channel_key();
    for (std::size_t c = 0; c < routes_.mix_lists.size(); ++c) {
      for (const auto& entry : routes_.mix_lists[c]) removed = removed || entry.second == &source;
      if (c < routes_.activators.size()) removed = removed || routes_.activators[c].count(key) != 0;
    }
    if (removed) {
      routes_.RemoveSource(&source);
      ForgetUnroutedSources();
    }
  }
  if (!removed) return false;
  LOG(INFO) << "OutputDeviceAudioStream[" << device_id_ << "]: dropped released source "
            << EntityKeySession(source.key()) << ":" << source.channel_index();
  Notify();
  return true;
}

std::vector<Orvex::AudioData::MixList> OutputDeviceAudioStream::get_audio_channels() {
  std::lock_guard<std::mutex> guard(routes_.route_lock);
  return routes_.mix_lists;
}

std::vector<Orvex::AudioData::Tags> OutputDeviceAudioStream::get_audio_activators() {
  std::lock_guard<std::mutex> guard(routes_.route_lock);
  return routes_.activators;
}
