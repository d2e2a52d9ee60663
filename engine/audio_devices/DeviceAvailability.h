#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "audio_devices/DeviceResolution.h"

namespace orvex::audio_devices {

// The API's device status numbers.
enum class DeviceStatus : int { kUnknown = 0, kOpening = 1, kOpen = 2, kUnavailable = 3 };

struct DeviceStatusSnapshot {
  DeviceStatus state = DeviceStatus::kUnknown;
  // The device open now (its name and id as the back end gives them); empty
  // while none is.
  std::string resolvedName;
  std::string resolvedUniqueId;
  std::string reason;
};

// A device stream's availability: its status for the API, its log lines and
// its condition in the system event store (cleared on open and on destruction).
class DeviceAvailability {
 public:
  // The number of seconds between attempts, as the log lines state it.
  static constexpr int kRetrySeconds = 3;

  DeviceAvailability(std::string condition_id, int entity_type, uint64_t entity_id, std::string label);
  ~DeviceAvailability();
  DeviceAvailability(const DeviceAvailability&) = delete;
  DeviceAvailability& operator=(const DeviceAvailability&) = delete;

  // The start of an attempt; a device already unavailable stays reported so.
  void Opening();
  void Opened(const DeviceRef& ref, const Resolution& resolution);
  void Unavailable(const DeviceRef& ref, const std::string& reason);
  DeviceStatusSnapshot Snapshot() const;
  // The state alone, copying no text (asked from a sending thread).
  DeviceStatus State() const;

  const std::string& label() const { return label_; }
  const std::string& condition_id() const { return condition_id_; }

 private:
  const std::string condition_id_;
  const int entity_type_;
  const uint64_t entity_id_;
  const std::string label_;
  mutable std::mutex lock_;
  DeviceStatusSnapshot status_;
};

}  // namespace orvex::audio_devices
