#pragma once

// While one lives, the route changes that its thread makes at the sinks (the
// output devices, the outbound streams) are told to the activator listeners
// once per sink, when it goes, with the sink's routes as they are then: a
// request or a configuration of thousands of routes would otherwise build a
// report of the whole sink for every route (a 255-channel device of 8,000
// routes took 55 s to route with one client watching, and blocked every
// other route change meanwhile). A sink removed meanwhile is not told of
// again (its removal was). Nested ones wait for the outermost.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class OutboundStream;
class OutputDeviceAudioStream;

class DeferredRouteNotes {
 public:
  using DeviceStreams = std::function<std::map<std::int32_t, std::shared_ptr<OutputDeviceAudioStream>>()>;
  using OutboundStreams = std::function<std::map<std::uint32_t, std::shared_ptr<OutboundStream>>()>;

  // The sinks running at the end.
  DeferredRouteNotes(DeviceStreams devices, OutboundStreams outbound);
  ~DeferredRouteNotes();
  DeferredRouteNotes(const DeferredRouteNotes&) = delete;
  DeferredRouteNotes& operator=(const DeferredRouteNotes&) = delete;

 private:
  DeviceStreams devices_;
  OutboundStreams outbound_;
};
