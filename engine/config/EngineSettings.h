#pragma once

// The three settings records of one engine as one plain value: the engine
// record (audio_mixing_engine.ini), the browser panel's (web_panel.ini) and the
// mesh node's (intramesh.ini). It owns only strings and optional values, so
// copies and moves are member by member.

#include "config/IntrameshConfigData.h"
#include "config/SystemConfigData.h"
#include "config/WebPanelConfigData.h"

namespace orvex {

struct EngineSettings {
  SystemConfigData system;
  WebPanelConfigData webPanel;
  IntrameshConfigData intramesh;

  bool operator==(const EngineSettings&) const = default;
};

}  // namespace orvex
