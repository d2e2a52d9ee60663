#include "logging/WiringReport.h"

#include "logging/Log.h"

namespace orvex {

std::size_t WiringReport::Log(std::string_view record, const std::vector<std::string>& unset) {
  for (const std::string& member : unset) LOG(ERROR) << "wiring: " << record << "::" << member << " is not set";
  LOG(INFO) << "wiring: " << record << " checked, " << unset.size() << " required member"
            << (unset.size() == 1 ? "" : "s") << " unset";
  return unset.size();
}

std::vector<std::string> WiringReport::Unset(std::initializer_list<std::pair<const char*, bool>> members) {
  std::vector<std::string> unset;
  for (const auto& [name, set] : members)
    if (!set) unset.emplace_back(name);
  return unset;
}

}  // namespace orvex
