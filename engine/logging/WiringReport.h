#pragma once

// The start-up check of the engine's wiring. Every hook record and source
// list the RPC thread fills declares which of its members a running engine
// must have (in the mode it runs in) and names those left empty; the RPC
// thread hands the names here once, and each is logged as an error:
//   wiring: SystemHealthMonitor::Sources::outgoing_streams is not set
// followed by one line that the record was checked.

#include <string>
#include <string_view>
#include <utility>
#include <initializer_list>
#include <vector>

namespace orvex {

class WiringReport {
 public:
  // Logs every unset member of the record and that the record was checked;
  // answers how many were unset.
  static std::size_t Log(std::string_view record, const std::vector<std::string>& unset);
  // The names of the members whose flag is false.
  static std::vector<std::string> Unset(std::initializer_list<std::pair<const char*, bool>> members);
};

}  // namespace orvex
