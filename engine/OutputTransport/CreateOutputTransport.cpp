#include "OutputTransport/CreateOutputTransport.h"

#include "logging/Log.h"
#include "OutputTransport/DtlsOutputTransport.h"
#include "OutputTransport/TcpOutputTransport.h"
#include "OutputTransport/TlsOutputTransport.h"
#include "OutputTransport/TurnOutputTransport.h"
#include "OutputTransport/UdpOutputTransport.h"

namespace {

const char* ProtocolName(std::int32_t protocol) {
  switch (protocol) {
    case 2: return "TCP";
    case 3: return "TLS";
    case 4: return "DTLS";
    case 5: return "TURN";
    case 6: return "SRT";
    default: return "?";
  }
}

}  // namespace

std::shared_ptr<IOutputTransport> CreateOutputTransport(const RemoteAddressConfig& destination,
                                                        const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                                                        const OutputMediaFormat& /*format*/,
                                                        orvex::TrafficClass traffic) {
  if (destination.media_transport == 1) {
    // The AVB talker (AvbOutputTransport) takes its place here once it exists.
    LOG(ERROR) << "CreateOutputTransport: the AVB sender is not available in this build for "
               << destination.ip_address << ":" << destination.port;
    return nullptr;
  }
  std::uint8_t ttl = 8;
  std::uint8_t dscp = 46;
  {
    auto config = settings.read();
    ttl = config->data.base.multicast_ttl;
    dscp = traffic == orvex::TrafficClass::Video ? config->data.video_dscp : config->data.audio_dscp;
  }
  const std::vector<RemoteAddressConfig> list{destination};
  switch (destination.transport_protocol) {
    case 1:
      return std::make_shared<UdpOutputTransport>(list, ttl, dscp);
    case 2:
      return std::make_shared<TcpOutputTransport>(list, dscp);
    case 3:
      return std::make_shared<TlsOutputTransport>(list, settings, dscp);
    case 4:
      return std::make_shared<DtlsOutputTransport>(list, settings, dscp);
    case 5:
      return std::make_shared<TurnOutputTransport>(list, settings, dscp);
    case 6:
      // The SRT factory takes its place here.
      LOG(ERROR) << "CreateOutputTransport: the " << ProtocolName(destination.transport_protocol)
                 << " sender is not available in this build for " << destination.ip_address << ":"
                 << destination.port;
      return nullptr;
    default:
      LOG(WARNING) << "CreateOutputTransport: unknown transport protocol " << destination.transport_protocol
                   << " for " << destination.ip_address << ":" << destination.port << ", using UDP";
      return std::make_shared<UdpOutputTransport>(list, ttl, dscp);
  }
}
