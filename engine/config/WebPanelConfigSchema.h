#pragma once

#include <string_view>
#include <vector>

#include "config/IniConfig.h"
#include "config/WebPanelConfigData.h"

namespace orvex {

// Which key of "web_panel.ini" carries which field of WebPanelConfigData.
class WebPanelConfigSchema {
 public:
  using Record = WebPanelConfigData;
  static constexpr std::string_view kName = "WebPanelConfig";

  static std::vector<config::KeyValue> keyValues(const Record& record);
  static Record parseDocument(const ini::IniDocument& document, Record base,
                              config::ParseReport& report);
  static std::vector<config::KeyId> obsoleteKeys() { return {}; }
  // The WebRTC port follows the HTTPS port unless the document gives one.
  static void followHttpsPort(const ini::IniDocument& document, Record& record);
};

}  // namespace orvex
