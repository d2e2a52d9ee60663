#include "RpcServer/audio/RouteNotesOf.h"

#include <cstdint>
#include <map>

#include "AES67Worker.h"

DeferredRouteNotes RouteNotesOf(const std::shared_ptr<AES67Worker>& worker) {
  return DeferredRouteNotes(
      [worker] {
        return worker ? worker->GetOutputDeviceAudioStreams()
                      : std::map<std::int32_t, std::shared_ptr<OutputDeviceAudioStream>>{};
      },
      [worker] {
        return worker ? worker->GetOutboundStreams() : std::map<std::uint32_t, std::shared_ptr<OutboundStream>>{};
      });
}
