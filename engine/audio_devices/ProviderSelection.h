#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace orvex::audio_devices {

// The audio provider (back-end name) in use, with a generation that rises on
// every change. One per process, owned by the audio facade and read by every
// device stream, which reopens its device when the generation moves.
class ProviderSelection {
 public:
  struct Current {
    std::string name;
    uint64_t generation = 0;
  };

  // False when the name is the current one (nothing changes).
  bool Set(const std::string& name);
  // Name and generation read together.
  Current Get() const;
  std::string Name() const { return Get().name; }
  uint64_t Generation() const { return Get().generation; }

 private:
  mutable std::mutex lock_;
  std::string name_;
  uint64_t generation_ = 0;
};

}  // namespace orvex::audio_devices
