#pragma once

#include <string>
#include <vector>

#include "nmos/NmosResource.h"

namespace nmos {

// The node's one device, listing its senders, receivers and control endpoints.
class NmosDevice : public NmosResource {
 public:
  nlohmann::json to_json() const override;

  std::string type = "urn:x-nmos:device:audio";
  std::string node_id;
  std::vector<std::string> senders;
  std::vector<std::string> receivers;
  std::vector<nlohmann::json> controls;
};

}  // namespace nmos
