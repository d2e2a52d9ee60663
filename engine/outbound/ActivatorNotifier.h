#pragma once

// The process-wide notifier of route changes at the sinks: the activator
// streams of the API register listeners here, and a sink whose routes changed
// calls every listener, in id order, on the thread that changed the route.
// The output devices also tell of a device stream started or removed, so
// that a listener never goes on showing the routes of a device that is gone.
// A thread that changes many routes at once defers their notes
// (devices/DeferredRouteNotes.h): each sink is then told once, not once per
// route, which would build a report of the whole sink per route.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>

class OutboundStream;
class OutputDeviceAudioStream;

class ActivatorNotifier {
 public:
  using OutboundStreamListener = std::function<void(OutboundStream&)>;
  // What changed at an output device: its routes, or the device stream itself.
  enum class DeviceChange { kRoutes, kStarted, kRemoved };
  using OutputDeviceListener = std::function<void(OutputDeviceAudioStream&, DeviceChange)>;

  static ActivatorNotifier& Instance();

  void add_outbound_stream_listener(long id, OutboundStreamListener listener);
  void remove_outbound_stream_listener(long id);
  // Calls every outbound-stream listener with the stream, under the notifier's lock.
  void NotifyOutboundStreamChanged(OutboundStream& stream);

  void add_output_device_listener(long id, OutputDeviceListener listener);
  void remove_output_device_listener(long id);
  // Calls every output-device listener with the stream, under the notifier's lock.
  void NotifyOutputDeviceChanged(OutputDeviceAudioStream& stream, DeviceChange change = DeviceChange::kRoutes);

  // The sinks whose routes changed while their notes were deferred.
  struct Deferred {
    std::set<std::int32_t> devices;
    std::set<std::uint32_t> outbound_streams;
  };
  // The deferral of this thread's route notes: opened and closed in pairs,
  // nested ones inert; the outermost close returns what changed meanwhile.
  void BeginDeferringRoutes();
  Deferred EndDeferringRoutes();
  // Whether this thread defers route notes; the sink is then noted for the end.
  bool DeferDeviceRoutes(std::int32_t device_id);
  bool DeferOutboundRoutes(std::uint32_t session_id);

 private:
  ActivatorNotifier() = default;

  std::mutex mutex_;
  std::map<long, OutboundStreamListener> outbound_stream_listeners_;
  std::map<long, OutputDeviceListener> output_device_listeners_;
};
