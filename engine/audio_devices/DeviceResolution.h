#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_devices/DeviceList.h"

namespace orvex::audio_devices {

enum class Direction : int { kInput = 0, kOutput = 1 };

// What a stream's configuration names.
struct DeviceRef {
  std::string uniqueId;
  std::string name;
  uint32_t number = 0;
  bool numberGiven = false;
};

enum class MatchedBy : int { kNothing = 0, kUniqueId = 1, kName = 2, kNumber = 3 };

// "its id", "its name", "its RtAudio number" or "nothing".
const char* MatchedByText(MatchedBy by);

// The outcome of a search.
struct Resolution {
  uint32_t number = 0;
  bool found = false;
  MatchedBy matchedBy = MatchedBy::kNothing;
  std::string uniqueId;
  std::string name;
  std::string error;  // why no usable device was found
};

// Finds the configured device: by unique id, then by name, then (only without a
// unique id) by number; checks its channel count for the direction.
Resolution Resolve(const DeviceRef& ref, Direction direction, uint32_t needed,
                   const std::vector<DeviceDescriptor>& devices);

// Whether the device a resolution found is among the devices, with channels
// in the direction: judged by its unique id for the direction, or by its name
// when it has none.
bool StillListed(const Resolution& found, Direction direction, const std::vector<DeviceDescriptor>& devices);

// The text that names the configured device in log lines and conditions.
std::string Describe(const DeviceRef& ref);

// The text between double quotes.
std::string Quoted(const std::string& text);

}  // namespace orvex::audio_devices
