/*
 * Keeps the running output device streams in one map keyed by device id and routes pool channels
 * onto their device channels. Streams can be started only after enable has stored the provider
 * selection and the timing values that each new stream is built from. Route changes arrive either
 * with a device id or as a sink key whose session number is that id; both ways meet in Find, which
 * resolves the stream and the source channel before the stream itself is changed. One mutex guards
 * the map and the stored settings, and it stays held while activated routes change and listeners
 * are told. Callers that need streams outside the lock work on a copy of the map.
 */
#include "devices/OutputDeviceManager.h"

#include "common/ConfigurationGeneration.h"
#include "automation/AutomationManager.h"

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "devices/OutputDeviceAudioStream.h"
#include "logging/Log.h"
#include "outbound/ActivatorNotifier.h"

// Automation and the channel pool may both be null: without automation route changes are simply
// not reported, and without a pool Find fails, so no route can be added, adjusted or removed by
// key.
OutputDeviceManager::OutputDeviceManager(orvex::EngineConfigs settings, std::shared_ptr<AutomationManager> automation,
                                         std::shared_ptr<AudioChannelManager> channel_pool)
    : settings_(std::move(settings)), automation_(std::move(automation)), channel_pool_(std::move(channel_pool)) {}

OutputDeviceManager::~OutputDeviceManager() = default;

// Each stream receives its own copy of both when it is built, so a call here affects only streams
// started afterwards.
void OutputDeviceManager::SetBackendsForTesting(orvex::audio_devices::AudioBackendFactory backends,
                                                orvex::audio_devices::DeviceLoopClock clock) {
  std::lock_guard<std::mutex> guard(lock_);
  backends_ = std::move(backends);
  loop_clock_ = std::move(clock);
}

// Takes effect once: a second call returns false and leaves the first selection, drift and delay
// in place. The values are read when a stream is built, under the same lock.
bool OutputDeviceManager::enable(std::shared_ptr<const orvex::audio_devices::ProviderSelection> selection,
                                 std::uint32_t audio_drift_packets, std::uint32_t playout_delay_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  if (enabled_) return false;
  selection_ = std::move(selection);
  audio_drift_packets_ = audio_drift_packets;
  playout_delay_ms_ = playout_delay_ms;
  enabled_ = true;
  return true;
}

bool OutputDeviceManager::StartOutputDeviceAudioStream(const OutputAudioDeviceConfig& config) {
  // Declared before any lock guard, so it is destroyed last: the bump comes when lock_ has already
  // been released. Moving it below the guard would bump with the mutex still held.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  {
    // The lock is dropped again after this test, so validation and its logging run without it.
    // Nothing here clears enabled_ once it is set, so the answer still holds when the lock is
    // retaken below.
    std::lock_guard<std::mutex> guard(lock_);
    if (!enabled_) {
      LOG(ERROR) << "calling OutputDeviceManager::StartOutputDeviceAudioStream() before enabling the manager";
      return false;
    }
  }
  const std::string problem = config.validation_error();
  if (!problem.empty()) {
    LOG(ERROR) << "refusing output device stream " << config.device_id << ", " << problem;
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // Tested under the same lock that covers the insertion, so two concurrent starts for one id
  // cannot both succeed. The second gets false and the running stream keeps its settings and
  // routes.
  if (streams_.count(config.device_id) != 0) return false;
  auto stream = std::make_shared<OutputDeviceAudioStream>(
      selection_ != nullptr ? selection_->Name() : std::string(), static_cast<std::uint32_t>(config.device_id),
      config.channels, config.sample_rate, audio_drift_packets_, playout_delay_ms_, settings_.audioTuning,
      config.stream_name, config.provisioned_at, config.packet_loss_concealment, config.device_uid,
      config.device_name, selection_, backends_, loop_clock_);
  streams_[config.device_id] = stream;
  stream->Start();
  // Under the lock, as its route changes are: told in the order they happen.
  ActivatorNotifier::Instance().NotifyOutputDeviceChanged(*stream, ActivatorNotifier::DeviceChange::kStarted);
  return true;
}

bool OutputDeviceManager::StopOutputDeviceAudioStream(std::int32_t device_id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = streams_.find(device_id);
  if (it == streams_.end()) {
    // Named after this operation and logged as the caller's error: the
    // request names a device that plays nothing.
    LOG(ERROR) << "StopOutputDeviceAudioStream: no output device stream with id " << device_id;
    return false;
  }
  // The copy has to be taken before the erase, which invalidates the iterator and drops the map's
  // reference. It keeps the stream alive through Stop and the notification.
  auto stream = it->second;
  streams_.erase(it);
  stream->Stop();
  ActivatorNotifier::Instance().NotifyOutputDeviceChanged(*stream, ActivatorNotifier::DeviceChange::kRemoved);
  return true;
}

// Returns a copy whose shared pointers keep the streams alive for the caller, even when one is
// stopped and taken out of the map meanwhile. Holding the copy therefore also delays their
// destruction.
std::map<std::int32_t, std::shared_ptr<OutputDeviceAudioStream>> OutputDeviceManager::GetOutputDeviceAudioStreams()
    const {
  std::lock_guard<std::mutex> guard(lock_);
  return streams_;
}

// Call with lock_ held: it reads streams_ without locking, and the mutex is not recursive. Use the
// results only when it returns true, since the pool lookup is handed the channel pointer before
// the device channel is checked.
bool OutputDeviceManager::Find(EntityKey source, std::uint32_t source_channel, std::int32_t device_id,
                               std::int32_t device_channel, std::shared_ptr<OutputDeviceAudioStream>* stream,
                               AudioChannel** channel) {
  const auto it = streams_.find(device_id);
  if (it == streams_.end()) return false;
  if (channel_pool_ == nullptr ||
      !channel_pool_->FindRemoteChannel(source, static_cast<int>(source_channel), channel)) {
    return false;
  }
  // The stream's channel index is 8 bits wide.
  if (device_channel < 0 || device_channel > 255) return false;
  *stream = it->second;
  return true;
}

bool OutputDeviceManager::AddRemoteChannelToOutputDeviceAudioStream(EntityKey source, std::uint32_t source_channel,
                                                                    std::int32_t device_id,
                                                                    std::int32_t device_channel, float level,
                                                                    const Orvex::StreamActivator& activator) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> guard(lock_);
  // Find would refuse a missing device too, but silently; this separate test exists for the
  // warning.
  if (streams_.count(device_id) == 0) {
    LOG(WARNING) << "AddRemoteChannelToOutputDeviceAudioStream could not find device with id " << device_id;
    return false;
  }
  std::shared_ptr<OutputDeviceAudioStream> stream;
  AudioChannel* channel = nullptr;
  if (!Find(source, source_channel, device_id, device_channel, &stream, &channel)) return false;
  // The stream asks a source of another rate for a resampled ring at its own.
  // Automation hears of a route when it appears, not of each further party
  // holding it (a controller re-asserting its routes, a key beside a line).
  bool appeared = false;
  if (!stream->add_channel(static_cast<std::uint8_t>(device_channel), *channel, level, activator, &appeared))
    return false;
  // Runs with lock_ held, which keeps these reports in the order of the route changes. For the
  // same reason the handler must not call back into this manager on the same thread.
  if (automation_ && appeared)
    automation_->ChannelRouted(AutomationManager::ChannelOf(source, static_cast<std::int32_t>(source_channel)),
                               StoredChannelKey{kEntityTypeOutputDevice, static_cast<std::uint32_t>(device_id),
                                                static_cast<std::int32_t>(device_channel)});
  return true;
}

bool OutputDeviceManager::RemoveRemoteChannelFromOutputDeviceAudioStream(EntityKey source,
                                                                         std::uint32_t source_channel,
                                                                         std::int32_t device_id,
                                                                         std::int32_t device_channel,
                                                                         const Orvex::StreamActivator& activator) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<OutputDeviceAudioStream> stream;
  AudioChannel* channel = nullptr;
  if (!Find(source, source_channel, device_id, device_channel, &stream, &channel)) return false;
  // ... and when it goes: not while another party still holds it.
  bool gone = false;
  if (!stream->remove_channel(static_cast<std::uint8_t>(device_channel), *channel, activator, &gone)) return false;
  // With two activators holding one route, the first removal leaves gone false and returns true
  // without a report; the second one ends the route and is reported.
  if (automation_ && gone)
    automation_->ChannelUnrouted(AutomationManager::ChannelOf(source, static_cast<std::int32_t>(source_channel)),
                                 StoredChannelKey{kEntityTypeOutputDevice, static_cast<std::uint32_t>(device_id),
                                                  static_cast<std::int32_t>(device_channel)});
  return true;
}

bool OutputDeviceManager::AdjustLevelOfRemoteChannelToOutputDeviceAudioStream(
    EntityKey source, std::uint32_t source_channel, std::int32_t device_id, std::int32_t device_channel, float level,
    const Orvex::StreamActivator& activator) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<OutputDeviceAudioStream> stream;
  AudioChannel* channel = nullptr;
  if (!Find(source, source_channel, device_id, device_channel, &stream, &channel)) return false;
  // A level change neither adds nor ends a route, so automation is not told.
  return stream->adjust_level_of_channel(static_cast<std::uint8_t>(device_channel), *channel, level, activator);
}

// The sink's session number serves as the device id. Its entity type is not examined here, so the
// caller must pass an output device's key.
bool OutputDeviceManager::AddActivatedChannel(const AudioChannelKey& source, const AudioChannelKey& sink, float level,
                                              const Orvex::StreamActivator& activator) {
  // Checked before the casts: a source index of -1 would otherwise turn into channel 4294967295.
  if (sink.channel_index < 0 || source.channel_index < 0) return false;
  return AddRemoteChannelToOutputDeviceAudioStream(
      source.key, static_cast<std::uint32_t>(source.channel_index), static_cast<std::int32_t>(EntityKeySession(sink.key)),
      sink.channel_index, level, activator);
}

bool OutputDeviceManager::AdjustActivatedChannel(const AudioChannelKey& source, const AudioChannelKey& sink, float level,
                                                 const Orvex::StreamActivator& activator) {
  if (sink.channel_index < 0 || source.channel_index < 0) return false;
  return AdjustLevelOfRemoteChannelToOutputDeviceAudioStream(
      source.key, static_cast<std::uint32_t>(source.channel_index), static_cast<std::int32_t>(EntityKeySession(sink.key)),
      sink.channel_index, level, activator);
}

bool OutputDeviceManager::RemoveActivatedChannel(const AudioChannelKey& source, const AudioChannelKey& sink,
                                                 const Orvex::StreamActivator& activator) {
  if (sink.channel_index < 0 || source.channel_index < 0) return false;
  return RemoveRemoteChannelFromOutputDeviceAudioStream(
      source.key, static_cast<std::uint32_t>(source.channel_index), static_cast<std::int32_t>(EntityKeySession(sink.key)),
      sink.channel_index, activator);
}

void OutputDeviceManager::RemoveSourceChannel(const AudioChannel& channel) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  // Works on a copy so that lock_ is not held while each stream drops the source; a stream stopped
  // during the loop stays valid until the copy goes.
  const auto streams = GetOutputDeviceAudioStreams();
  for (const auto& [id, stream] : streams) stream->remove_source(channel);
}

bool OutputDeviceManager::HasChannel(const AudioChannelKey& key) const {
  // The type has to match first, because an entity of another type may carry a session number
  // equal to a device id. The sign test protects the unsigned comparison below: with two channels,
  // indexes 0 and 1 pass and 2 does not.
  if (EntityKeyType(key.key) != kEntityTypeOutputDevice || key.channel_index < 0) return false;
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = streams_.find(static_cast<std::int32_t>(EntityKeySession(key.key)));
  return it != streams_.end() && static_cast<std::uint32_t>(key.channel_index) < it->second->channel_count();
}

bool OutputDeviceManager::TeardownAllOutputDeviceAudioStreams() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  LOG(INFO) << "OutputDeviceManager::TeardownAllOutputDeviceAudioStreams";
  // Declared outside the locked block so that the references are released after the mutex is, and
  // whatever a stream's destructor waits for does not hold up other callers. It still goes before
  // the bump, which was declared earlier. A stream that someone else holds a reference to outlives
  // this call.
  std::map<std::int32_t, std::shared_ptr<OutputDeviceAudioStream>> removed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    removed.swap(streams_);
    for (const auto& [id, stream] : removed)
      ActivatorNotifier::Instance().NotifyOutputDeviceChanged(*stream, ActivatorNotifier::DeviceChange::kRemoved);
  }
  return true;
}

// One entry per stream in ascending device id, the order of the map; position c in the levels is
// device channel c.
std::vector<Orvex::StreamLevels> OutputDeviceManager::GetOutputLevels() const {
  std::vector<Orvex::StreamLevels> out;
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [id, stream] : streams_) {
    Orvex::StreamLevels entry;
    entry.session_id = static_cast<std::uint32_t>(id);
    entry.channel_count = stream->channel_count();
    for (std::uint32_t c = 0; c < entry.channel_count; ++c) entry.levels.push_back(stream->level(c));
    out.push_back(std::move(entry));
  }
  return out;
}
