#pragma once

// What the RPC thread and the system service need of
// audio_worker.PacketForwardingService without the generated API: the class
// is in PacketForwardingService.h.

#include <functional>
#include <memory>
#include <vector>

#include "RpcServer/system/SystemHealthMonitor.h"

class PacketForwardingStreamConfig;
class PacketForwardingStreamManager;

namespace audio_worker {
class GetPacketForwardingStreamsResponse;
}  // namespace audio_worker

namespace grpc {
class Service;
}  // namespace grpc

std::unique_ptr<grpc::Service> MakePacketForwardingService(std::shared_ptr<PacketForwardingStreamManager> manager);

// The start-up restore of the stored streams (PacketForwardingService::ApplyConfig).
bool ApplyPacketForwardingConfig(const std::shared_ptr<PacketForwardingStreamManager>& manager,
                                 const std::vector<PacketForwardingStreamConfig>& records);

// The service's listing and its retimed streams' media clock buffers, for the
// health monitor and the statistics resets; empty for a service
// MakePacketForwardingService did not build. The service outlives every caller.
std::function<void(audio_worker::GetPacketForwardingStreamsResponse*)> PacketForwardingListerOf(grpc::Service& service);
std::function<std::vector<SystemHealthMonitor::MediaClockBuffer>()> MediaClockBuffersOf(grpc::Service& service);
