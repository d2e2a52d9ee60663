/*
 * Brackets a scope in which the notifier collects route changes; the destructor takes the
 * collected ids, looks each up among the sinks running then, and reports devices first, outbound
 * streams second.
 */
#include "devices/DeferredRouteNotes.h"

#include <exception>
#include <utility>

#include "devices/OutputDeviceAudioStream.h"
#include "logging/Log.h"
#include "outbound/ActivatorNotifier.h"
#include "outbound/OutboundStream.h"

DeferredRouteNotes::DeferredRouteNotes(DeviceStreams devices, OutboundStreams outbound)
    : devices_(std::move(devices)), outbound_(std::move(outbound)) {
  ActivatorNotifier::Instance().BeginDeferringRoutes();
}

DeferredRouteNotes::~DeferredRouteNotes() {
  ActivatorNotifier& notifier = ActivatorNotifier::Instance();
  const ActivatorNotifier::Deferred changed = notifier.EndDeferringRoutes();
  try {
    // The stream list is asked for only when a device changed, so a scope without changes costs no
    // listing.
    if (!changed.devices.empty() && devices_) {
      const auto streams = devices_();
      for (const std::int32_t id : changed.devices) {
        const auto found = streams.find(id);
        if (found != streams.end() && found->second) notifier.NotifyOutputDeviceChanged(*found->second);
      }
    }
    if (!changed.outbound_streams.empty() && outbound_) {
      const auto streams = outbound_();
      for (const std::uint32_t id : changed.outbound_streams) {
        const auto found = streams.find(id);
        if (found != streams.end() && found->second) notifier.NotifyOutboundStreamChanged(*found->second);
      }
    }
  } catch (const std::exception& e) {
    // Nothing may leave the destructor. The counts are of the sinks that changed, including any
    // already told before the exception.
    LOG(ERROR) << "DeferredRouteNotes: the route changes of " << changed.devices.size() << " output device(s) and "
               << changed.outbound_streams.size() << " outbound stream(s) could not be told: " << e.what();
  }
}
