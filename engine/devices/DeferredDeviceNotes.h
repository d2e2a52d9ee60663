#pragma once

// While one lives, the route changes of output devices that its thread makes
// are told to the activator listeners once per device, when it goes, with
// the device's routes as they are then: a request or a configuration of
// thousands of routes would otherwise build a report of the whole device for
// every route (a 255-channel device of 8,000 routes took 55 s to route with
// one client watching, and blocked every other route change meanwhile). A
// device removed meanwhile is not told of again (its removal was). Nested
// ones wait for the outermost.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class OutputDeviceAudioStream;

class DeferredDeviceNotes {
 public:
  using Streams = std::function<std::map<std::int32_t, std::shared_ptr<OutputDeviceAudioStream>>()>;

  // streams: the device streams running at the end.
  explicit DeferredDeviceNotes(Streams streams);
  ~DeferredDeviceNotes();
  DeferredDeviceNotes(const DeferredDeviceNotes&) = delete;
  DeferredDeviceNotes& operator=(const DeferredDeviceNotes&) = delete;

 private:
  Streams streams_;
};
