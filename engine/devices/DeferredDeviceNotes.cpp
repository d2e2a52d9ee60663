/*
 * Brackets a scope: the constructor starts the deferral in the notifier, and the destructor ends
 * it and sends one report for each changed device still found running.
 */
#include "devices/DeferredDeviceNotes.h"

#include <exception>
#include <set>
#include <utility>

#include "devices/OutputDeviceAudioStream.h"
#include "logging/Log.h"
#include "outbound/ActivatorNotifier.h"

DeferredDeviceNotes::DeferredDeviceNotes(Streams streams) : streams_(std::move(streams)) {
  ActivatorNotifier::Instance().BeginDeferringDeviceRoutes();
}

DeferredDeviceNotes::~DeferredDeviceNotes() {
  ActivatorNotifier& notifier = ActivatorNotifier::Instance();
  const std::set<std::int32_t> changed = notifier.EndDeferringDeviceRoutes();
  if (changed.empty() || !streams_) return;
  try {
    const auto streams = streams_();
    for (const std::int32_t id : changed) {
      const auto found = streams.find(id);
      if (found != streams.end() && found->second) notifier.NotifyOutputDeviceChanged(*found->second);
    }
  } catch (const std::exception& e) {
    // An exception leaving a destructor would end the program, so a failure here costs the
    // remaining reports and is only logged.
    LOG(ERROR) << "DeferredDeviceNotes: the route changes of " << changed.size()
               << " output device(s) could not be told: " << e.what();
  }
}
