/*
 * Answers a status query from the sender's own general queries, so each destination gets the same
 * answer and the argument goes unused.
 */
#include "OutputTransport/IOutputTransport.h"

orvex::ConnectionLiveStatus IOutputTransport::GetLiveStatus(const RemoteAddressConfig& /*destination*/) const {
  orvex::ConnectionLiveStatus status;
  const bool ready = IsReady();
  status.status = ready ? orvex::kStatusReady : orvex::kStatusNotRunning;
  status.connected = ready;
  status.last_error = GetLastError();
  status.packets_dropped = GetDroppedPackets();
  return status;
}
