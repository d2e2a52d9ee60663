#pragma once

// The in-memory records of the resources the NMOS node publishes, and their
// IS-04 v1.3 JSON. NmosResource holds what every resource has; each kind of
// resource (NmosNode.h ... NmosReceiver.h) adds its own members and JSON.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nmos {

// TAI is ahead of UTC by this many seconds (a fixed offset).
inline constexpr long long kTaiOffsetSeconds = 37;
inline constexpr long long kNanosecondsPerSecond = 1000000000LL;
// The PTP grandmaster identity written while none is known.
inline constexpr const char* kNoGrandmaster = "00-00-00-00-00-00-00-00";

// An NMOS TAI time stamp as text: the decimal seconds, ":" and the decimal
// nanoseconds, without leading zeros or normalisation (12 and 5 give "12:5").
std::string FormatTaiTimestamp(long long seconds, long long nanoseconds);

// A text member that IS-04 writes as null while it is empty.
nlohmann::json TextOrNull(const std::string& text);

class NmosResource {
 public:
  virtual ~NmosResource() = default;
  // The resource's IS-04 JSON object.
  virtual nlohmann::json to_json() const;
  // Reads id, version, label, description and tags; raises the JSON
  // library's type error for a member of the wrong type.
  void from_json(const nlohmann::json& j);

  std::string id;
  std::string version;
  std::string label;
  std::string description;
  std::map<std::string, std::vector<std::string>> tags;
};

}  // namespace nmos
