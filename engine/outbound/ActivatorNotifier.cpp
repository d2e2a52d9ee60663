/*
 * Keeps two listener maps under one mutex and, apart from them, a per-thread record of sinks whose
 * notes are held back. A Defer method returning false means the sink should notify now; true means
 * its id was stored for whoever closes the deferral. Nothing is sent from here for the stored ids.
 */
#include "outbound/ActivatorNotifier.h"

#include <utility>

#include "logging/Log.h"

namespace {
// This thread's deferral of route notes: its depth and what it gathered.
thread_local int deferring_depth = 0;
thread_local ActivatorNotifier::Deferred deferred;
}  // namespace

ActivatorNotifier& ActivatorNotifier::Instance() {
  static ActivatorNotifier notifier;
  return notifier;
}

void ActivatorNotifier::add_outbound_stream_listener(long id, OutboundStreamListener listener) {
  std::lock_guard hold(mutex_);
  // Adding under an id already in use replaces the earlier listener.
  outbound_stream_listeners_[id] = std::move(listener);
}

void ActivatorNotifier::remove_outbound_stream_listener(long id) {
  std::lock_guard hold(mutex_);
  outbound_stream_listeners_.erase(id);
}

void ActivatorNotifier::NotifyOutboundStreamChanged(OutboundStream& stream) {
  // Listeners run with mutex_ held, so a callback must not add, remove or notify on this notifier.
  std::lock_guard hold(mutex_);
  for (auto& [id, listener] : outbound_stream_listeners_) {
    if (listener) {
      listener(stream);
    } else {
      LOG(ERROR) << "ActivatorNotifier: outbound stream listener " << id << " is empty";
    }
  }
}

void ActivatorNotifier::add_output_device_listener(long id, OutputDeviceListener listener) {
  std::lock_guard hold(mutex_);
  output_device_listeners_[id] = std::move(listener);
}

void ActivatorNotifier::remove_output_device_listener(long id) {
  std::lock_guard hold(mutex_);
  output_device_listeners_.erase(id);
}

void ActivatorNotifier::NotifyOutputDeviceChanged(OutputDeviceAudioStream& stream, DeviceChange change) {
  std::lock_guard hold(mutex_);
  for (auto& [id, listener] : output_device_listeners_) {
    if (listener) listener(stream, change);
  }
}

void ActivatorNotifier::BeginDeferringRoutes() { ++deferring_depth; }

ActivatorNotifier::Deferred ActivatorNotifier::EndDeferringRoutes() {
  // With two nested deferrals the first close takes the depth from 2 to 1 and returns empty sets;
  // the second reaches 0 and goes on to hand over the ids.
  if (deferring_depth == 0 || --deferring_depth > 0) return {};
  return std::exchange(deferred, {});
}

bool ActivatorNotifier::DeferDeviceRoutes(std::int32_t device_id) {
  if (deferring_depth == 0) return false;
  // Being a set, it keeps one id for twenty changes on one device.
  deferred.devices.insert(device_id);
  return true;
}

bool ActivatorNotifier::DeferOutboundRoutes(std::uint32_t session_id) {
  if (deferring_depth == 0) return false;
  deferred.outbound_streams.insert(session_id);
  return true;
}
