#include "outbound/RouteSink.h"

#include "common/EntityKey.h"

RouteSinkKind RouteSinkKindOf(const AudioChannelKey& sink) {
  switch (EntityKeyType(sink.key)) {
    case kEntityTypeOutputDevice: return RouteSinkKind::kOutputDevice;
    case kEntityTypeSipChannel: return RouteSinkKind::kSipChannel;
    default: return RouteSinkKind::kOutboundStream;
  }
}

bool SameRouteSink(const AudioChannelKey& a, const AudioChannelKey& b) {
  const RouteSinkKind kind = RouteSinkKindOf(a);
  if (kind != RouteSinkKindOf(b) || a.channel_index != b.channel_index) return false;
  // Outbound streams are known by their session id alone; the other sinks by their whole entity.
  return kind == RouteSinkKind::kOutboundStream ? EntityKeySession(a.key) == EntityKeySession(b.key) : a.key == b.key;
}
