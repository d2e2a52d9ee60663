/*
 * Guards the provider name and its generation with one mutex, so a reader never pairs a new name
 * with an old generation.
 */
#include "audio_devices/ProviderSelection.h"

namespace orvex::audio_devices {

bool ProviderSelection::Set(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  if (name == name_) return false;
  name_ = name;
  ++generation_;
  return true;
}

ProviderSelection::Current ProviderSelection::Get() const {
  std::lock_guard<std::mutex> guard(lock_);
  return {name_, generation_};
}

}  // namespace orvex::audio_devices
