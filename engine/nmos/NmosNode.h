#pragma once

#include <cstdint>
#include <string>

#include "nmos/NmosResource.h"

namespace nmos {

// The node: where its API is reached, its one clock and its one interface.
class NmosNode : public NmosResource {
 public:
  nlohmann::json to_json() const override;

  std::string host;
  std::uint16_t port = 0;
  std::string protocol = "http";
  std::string clock_name = "clk0";
  std::string interface_name = "eth0";
  bool ptp_clock = false;
  std::string gmid;
  bool locked = false;
  bool traceable = false;
  std::string chassis_id;
  std::string port_id = "00-00-00-00-00-00";
};

}  // namespace nmos
