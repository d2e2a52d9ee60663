#pragma once

#include <string>
#include <vector>

#include "nmos/NmosSource.h"

namespace nmos {

// A receiver of audio over RTP, with the media types it takes and the sender
// it is connected to.
class NmosReceiver : public NmosResource {
 public:
  nlohmann::json to_json() const override;

  std::string device_id;
  std::string transport = "urn:x-nmos:transport:rtp.mcast";
  std::string format = kFormatAudio;
  std::vector<std::string> interface_bindings{"eth0"};
  std::vector<std::string> caps_media_types{"audio/L24", "audio/L16"};
  std::string subscription_sender_id;
  bool subscription_active = false;
};

}  // namespace nmos
