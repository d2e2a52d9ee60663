#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "config/IniConfig.h"
#include "config/IntrameshConfigData.h"

namespace orvex {

// Which key of "intramesh.ini" carries which field of IntrameshConfigData.
class IntrameshConfigSchema {
 public:
  using Record = IntrameshConfigData;
  static constexpr std::string_view kName = "IntrameshConfig";
  static constexpr std::string_view kSection = "intramesh";

  static std::vector<config::KeyValue> keyValues(const Record& record);
  // A raft_endpoint of the form ":port" is left unread; the load uses its port.
  static Record parseDocument(const ini::IniDocument& document, Record base,
                              config::ParseReport& report);
  static std::vector<config::KeyId> obsoleteKeys() { return {}; }

  // The port of a ":port" text, when the rest is a port 1 to 65535.
  static std::optional<std::uint16_t> portOnly(std::string_view text);
};

}  // namespace orvex
