#pragma once

// The gRPC service audio_worker.SystemEventService: the engine's conditions
// and events for API clients, a thin front over the SystemEventManager.
// StreamSystemEvents sends the replay (same boot id only), the snapshot of
// the active conditions, SNAPSHOT_COMPLETE and then every change live; a
// client that lets 10000 events pile up, or events of more than
// kQueuedBytesLimit bytes (the engine's bound for every stream's writer), is
// ended with RESOURCE_EXHAUSTED; what it had queued is let go at once.
// GetActiveConditions and GetRecentEvents answer from the store, as far as
// the 4 MiB of one answer a client receives by default hold: the conditions
// from the most severe, the newest changes; conditions_left_out and
// events_left_out count the rest.
//
// The service owns the SystemHealthMonitor: building the service starts the
// monitor, destroying it stops the monitor before anything else goes.

#include <memory>

namespace grpc {
class Service;
}  // namespace grpc

#include "RpcServer/system/SystemHealthMonitor.h"

// The number of events a stream may queue before it is cut off.
inline constexpr std::size_t kSystemEventQueueLimit = 10000;

std::unique_ptr<grpc::Service> MakeSystemEventService(SystemHealthMonitor::Sources sources,
                                                      SystemHealthMonitor::Clock clock = {});
