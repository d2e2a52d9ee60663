/*
 * Tracks whether one configured audio device is open, and reports changes to the log and to the
 * system event store under a single condition id. An attempt starts with Opening and ends in
 * Opened or Unavailable. The status is guarded by the mutex, which is released before the log and
 * the event store are called.
 */
#include "audio_devices/DeviceAvailability.h"

#include "events/SystemEventManager.h"
#include "logging/Log.h"

namespace orvex::audio_devices {

DeviceAvailability::DeviceAvailability(std::string condition_id, int entity_type, uint64_t entity_id,
                                       std::string label)
    : condition_id_(std::move(condition_id)),
      entity_type_(entity_type),
      entity_id_(entity_id),
      label_(std::move(label)) {}

// The condition must not outlast the object that reports on the device.
DeviceAvailability::~DeviceAvailability() { SystemEventManager::Instance().Clear(condition_id_); }

void DeviceAvailability::Opening() {
  std::lock_guard<std::mutex> guard(lock_);
  // An unavailable device stays so during a retry, which lets Unavailable recognise a repeated
  // failure.
  if (status_.state != DeviceStatus::kUnavailable) status_.state = DeviceStatus::kOpening;
  // An attempt begins with the last stream closed.
  status_.resolvedName.clear();
  status_.resolvedUniqueId.clear();
}

void DeviceAvailability::Opened(const DeviceRef& ref, const Resolution& resolution) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    status_.state = DeviceStatus::kOpen;
    status_.resolvedName = resolution.name;
    status_.resolvedUniqueId = resolution.uniqueId;
    status_.reason.clear();
  }
  LOG(INFO) << label_ << ": opened " << Quoted(resolution.name) << " (RtAudio device " << resolution.number
            << ", found by " << MatchedByText(resolution.matchedBy) << ")";
  // Applies only when an id was configured but the device was matched by its name.
  if (!ref.uniqueId.empty() && resolution.matchedBy == MatchedBy::kName) {
    LOG(WARNING) << label_ << ": the configured device id " << ref.uniqueId << " is gone, using "
                 << Quoted(resolution.name) << " with the same name, now id " << resolution.uniqueId;
  }
  SystemEventManager::Instance().Clear(condition_id_);
}

void DeviceAvailability::Unavailable(const DeviceRef& ref, const std::string& reason) {
  bool changed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Compared before the status is overwritten. A second failure in a row with the same reason
    // gives false and logs nothing; a new reason, or a failure after Opened, logs again.
    changed = status_.state != DeviceStatus::kUnavailable || status_.reason != reason;
    status_.state = DeviceStatus::kUnavailable;
    status_.reason = reason;
    // Nothing is open now: the device last opened is not the one playing.
    status_.resolvedName.clear();
    status_.resolvedUniqueId.clear();
  }
  if (changed) {
    LOG(WARNING) << label_ << ": " << reason << ", retrying every " << kRetrySeconds << " s";
  }
  // Raised on every failure, even when the log line is skipped.
  SystemEventManager::Instance().Raise(condition_id_, SystemEventManager::Severity::kAlarm,
                                       SystemEventManager::Category::kStreams,
                                       label_ + ": " + Describe(ref) + " is not available", reason, entity_type_,
                                       entity_id_);
}

DeviceStatusSnapshot DeviceAvailability::Snapshot() const {
  std::lock_guard<std::mutex> guard(lock_);
  // The copy is made under the lock, so state, names and reason belong together.
  return status_;
}

DeviceStatus DeviceAvailability::State() const {
  std::lock_guard<std::mutex> guard(lock_);
  return status_.state;
}

}  // namespace orvex::audio_devices
