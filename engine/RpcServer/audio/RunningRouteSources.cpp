#include "RpcServer/audio/RunningRouteSources.h"

#include "AES67Worker.h"
#include "inbound/InboundStream.h"

RouteSourceCheck RunningRouteSources(const std::shared_ptr<AES67Worker>& worker) {
  RouteSourceCheck sources;
  if (!worker) return sources;
  for (const auto& [session, tone] : worker->GetToneGeneratorChannels()) sources.AddTone(session);
  for (const auto& [key, stream] : worker->GetInboundStreams())
    if (stream) sources.AddInboundStream(stream->session_id(), stream->channel_count());
  return sources;
}
