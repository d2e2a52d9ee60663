#include "InboundTransport/IInboundTransport.h"

orvex::ConnectionLiveStatus IInboundTransport::GetLiveStatus(const StreamKey& /*key*/) const {
  orvex::ConnectionLiveStatus status;
  const bool ready = IsReady();
  status.status = ready ? orvex::kStatusReady : orvex::kStatusNotRunning;
  status.connected = ready;
  status.last_error = GetLastError();
  status.streams_sharing_port = static_cast<std::uint32_t>(GetRegisteredStreamCount());
  return status;
}
