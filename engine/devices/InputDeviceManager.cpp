#include "devices/InputDeviceManager.h"

#include "common/ConfigurationGeneration.h"

#include "devices/InputDeviceAudioStream.h"
#include "outbound/OutboundStream.h"
#include "logging/Log.h"

InputDeviceManager::InputDeviceManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation)
    : settings_(std::move(settings)), automation_(std::move(automation)) {}

InputDeviceManager::~InputDeviceManager() = default;

void InputDeviceManager::SetBackendsForTesting(orvex::audio_devices::AudioBackendFactory backends,
                                               orvex::audio_devices::DeviceLoopClock clock) {
  std::lock_guard<std::mutex> guard(lock_);
  backends_ = std::move(backends);
  loop_clock_ = std::move(clock);
}

bool InputDeviceManager::enable(std::shared_ptr<const orvex::audio_devices::ProviderSelection> selection,
                                int audio_drift_packets, int resync_threshold_ms,
                                std::shared_ptr<AudioChannelManager> channel_pool) {
  LOG(INFO) << "InputDeviceManager::enable";
  std::lock_guard<std::mutex> guard(lock_);
  if (enabled_) return false;
  selection_ = std::move(selection);
  audio_drift_packets_ = audio_drift_packets;
  resync_threshold_ms_ = resync_threshold_ms;
  channel_pool_ = std::move(channel_pool);
  enabled_ = true;
  return true;
}

bool InputDeviceManager::StartInputDeviceAudioStream(const InputAudioDeviceConfig& config) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!enabled_) {
      LOG(ERROR) << "calling InputDeviceManager::StartInputDeviceAudioStream() before enabling the manager";
      return false;
    }
  }
  const std::string problem = config.validation_error();
  if (!problem.empty()) {
    LOG(ERROR) << "refusing input device stream " << config.session_id << ", " << problem;
    return false;
  }
  // The direct out's host names are looked up before the manager's lock.
  if (config.direct_out.enabled) AwaitDestinationNames(config.direct_out.destinations);
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& stream : streams_) {
    if (stream->configuration().session_id == config.session_id) {
      LOG(ERROR) << "stream with session id already exists";
      return false;
    }
  }
  InputDeviceAudioStream::InputDeviceAudioStreamConfig c;
  c.provider_name = selection_ != nullptr ? selection_->Name() : std::string();
  c.provider_selection = selection_;
  c.device_id = config.device_id;
  c.channels = config.number_of_channels;
  c.sample_rate = config.sample_rate;
  c.audio_drift_packets = static_cast<std::uint32_t>(std::max(0, audio_drift_packets_));
  c.resync_threshold_ms = static_cast<std::uint32_t>(std::max(0, resync_threshold_ms_));
  c.stream_name = config.stream_name;
  c.session_id = config.session_id;
  c.provisioned_at = config.provisioned_at;
  c.device_uid = config.device_uid;
  c.device_name = config.device_name;
  c.channel_pool = channel_pool_;
  c.automation = automation_;
  c.audio_tuning = settings_.audioTuning;
  c.direct_out = config.direct_out;
  c.backends = backends_;
  c.loop_clock = loop_clock_;
  if (config.direct_out.enabled) {
    for (const auto& stream : streams_) {
      if (stream->has_direct_out_stream() && stream->direct_out_settings().session_id == config.direct_out.session_id) {
        LOG(ERROR) << "direct out session id " << config.direct_out.session_id << " is already used by input device "
                   << stream->configuration().session_id;
        return false;
      }
    }
    c.direct_out_stream = std::make_shared<OutboundStream>(
        config.direct_out.ToOutboundConfig(config.number_of_channels, config.sample_rate, config.stream_name,
                                           config.provisioned_at),
        settings_, c.audio_drift_packets, 0, c.resync_threshold_ms);
    // Automation hears of the direct out's destinations coming alive and going dead.
    if (automation_) c.direct_out_stream->set_destination_activity_callback(OutboundStream::AutomationActivity(automation_));
  }
  auto stream = std::make_shared<InputDeviceAudioStream>(std::move(c));
  if (stream->claimed_channel_count() != config.number_of_channels) {
    LOG(ERROR) << "No free audio channels for input device stream session_id " << config.session_id;
    return false;
  }
  streams_.push_back(stream);
  stream->Start();
  return true;
}

bool InputDeviceManager::StopInputDeviceAudioStream(std::uint32_t session_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::vector<std::shared_ptr<InputDeviceAudioStream>> removed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if ((*it)->configuration().session_id == session_id) {
        removed.push_back(*it);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The streams stop and release their channels as the last holder lets go.
  return !removed.empty();
}

std::vector<std::shared_ptr<InputDeviceAudioStream>> InputDeviceManager::GetInputDeviceAudioStreams() const {
  std::lock_guard<std::mutex> guard(lock_);
  return streams_;
}

bool InputDeviceManager::TeardownAllInputDeviceAudioStreams() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "InputDeviceManager::TeardownAllInputDeviceAudioStreams";
  std::vector<std::shared_ptr<InputDeviceAudioStream>> removed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    removed.swap(streams_);
  }
  return true;
}
