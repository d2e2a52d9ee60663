#pragma once

// What a panel declares when it connects: the protocol version it speaks and
// the feature names it knows.

#include <cstdint>
#include <string>
#include <unordered_set>

#include <nlohmann/json_fwd.hpp>

struct ClientCapabilities {
  // 0 when the body carries no integer "protocol".
  std::int32_t protocol = 0;
  std::unordered_set<std::string> features;

  // From the "/connect" body: an integer "protocol" and the strings of a "features" array
  // that name features the engine offers (the others mean nothing to it and are dropped).
  static ClientCapabilities FromConnectBody(const nlohmann::json& body);
};

// The value of the first cookie called name in a "Cookie" header; empty when none.
std::string ExtractCookie(std::string_view header, std::string_view name);
