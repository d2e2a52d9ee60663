#include "OutputTransport/CreateOutputTransport.h"

#include "logging/Log.h"
#include "OutputTransport/AvbOutputTransport.h"
#include "OutputTransport/DtlsOutputTransport.h"
#include "OutputTransport/SrtOutputTransport.h"
#include "OutputTransport/TcpOutputTransport.h"
#include "OutputTransport/TlsOutputTransport.h"
#include "OutputTransport/TurnOutputTransport.h"
#include "OutputTransport/UdpOutputTransport.h"

std::shared_ptr<IOutputTransport> CreateOutputTransport(const RemoteAddressConfig& destination,
                                                        const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                                                        const OutputMediaFormat& format,
                                                        orvex::TrafficClass traffic) {
  // An AVB destination is an AAF talker whatever its transport protocol; it is
  // returned even when it is not ready, and says why in its status.
  if (destination.media_transport == 1) return std::make_shared<AvbOutputTransport>(destination, settings, format);
  std::uint8_t ttl = 8;
  std::uint8_t dscp = 46;
  std::string audio_interface;
  {
    auto config = settings.read();
    ttl = config->data.base.multicast_ttl;
    dscp = traffic == orvex::TrafficClass::Video ? config->data.video_dscp : config->data.audio_dscp;
    audio_interface = orvex::interfaceIpv4Text(config->data.base.audio_interface_address);
  }
  const std::vector<RemoteAddressConfig> list{destination};
  switch (destination.transport_protocol) {
    case 1:
      return std::make_shared<UdpOutputTransport>(list, ttl, dscp, orvex::HostLookup{}, audio_interface);
    case 2:
      return std::make_shared<TcpOutputTransport>(list, dscp);
    case 3:
      return std::make_shared<TlsOutputTransport>(list, settings, dscp);
    case 4:
      return std::make_shared<DtlsOutputTransport>(list, settings, dscp);
    case 5:
      return std::make_shared<TurnOutputTransport>(list, settings, dscp);
    case 6:
      return orvex::srt_transport::CreateSrtOutputTransport(list, settings, dscp);
    default:
      LOG(WARNING) << "CreateOutputTransport: unknown transport protocol " << destination.transport_protocol
                   << " for " << destination.ip_address << ":" << destination.port << ", using UDP";
      return std::make_shared<UdpOutputTransport>(list, ttl, dscp, orvex::HostLookup{}, audio_interface);
  }
}
