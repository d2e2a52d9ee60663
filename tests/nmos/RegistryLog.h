#pragma once

// The requests registry_stub.py logged, one JSON object a line (method, path,
// body, schema verdict, status, time), read while the stub runs.

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nmos_testing {

inline std::vector<nlohmann::json> ReadRegistryLog(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // A line the stub is still writing is read at the next look.
    if (auto entry = nlohmann::json::parse(line, nullptr, false); !entry.is_discarded()) out.push_back(entry);
  }
  return out;
}

// How many logged requests have that method and a path holding fragment.
inline std::size_t CountRequests(const std::vector<nlohmann::json>& requests, const std::string& method,
                                 const std::string& fragment) {
  std::size_t n = 0;
  for (const auto& r : requests)
    n += r["method"] == method && r["path"].get<std::string>().find(fragment) != std::string::npos;
  return n;
}

}  // namespace nmos_testing
