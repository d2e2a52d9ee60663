#pragma once

#include <string>
#include <vector>

#include "nmos/NmosResource.h"

namespace nmos {

// A sender of an audio flow over RTP or of an event flow over a websocket,
// with the receiver it is connected to.
class NmosSender : public NmosResource {
 public:
  nlohmann::json to_json() const override;

  std::string flow_id;
  std::string device_id;
  std::string transport = "urn:x-nmos:transport:rtp.mcast";
  std::string manifest_href;
  std::vector<std::string> interface_bindings{"eth0"};
  std::string subscription_receiver_id;
  bool subscription_active = false;
  // The transport file behind manifest_href as the node last read it. Not
  // published: it is compared so that the sender's version changes when its
  // transport file does (a destination, port or packet time changed by the
  // engine's own API leaves the published JSON as it was).
  std::string transport_file;
};

}  // namespace nmos
