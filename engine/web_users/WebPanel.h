#pragma once

// The browser panel as far as its settings go: starts it at engine start when
// "web_panel.ini" enables it, is the one place the panel settings are changed
// through (validated field by field, checked against the engine's other
// ports, stored, saved), decides whether the running server must start, stop
// or restart, follows new panel certificates and reports the panel's status.
// The panel lock serialises every operation that changes or reports the
// panel; the server's own lock is taken inside it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/EngineConfigs.h"
#include "config/WebPanelConfigData.h"

class WebUserService;

namespace audio_worker {
class WebPanelSettings;
class WebPanelStatus;
}  // namespace audio_worker

class WebPanel {
 public:
  // The result of an operation that may change the panel.
  struct Outcome {
    bool ok = true;
    std::string message;  // why, when not ok
    std::vector<std::string> warnings;
  };

  // panelAllowed is false in safe mode and on a mesh witness: the panel never runs.
  WebPanel(orvex::EngineConfigs configs, std::shared_ptr<WebUserService> server, bool panelAllowed);

  orvex::WebPanelConfigData Settings() const;
  void StartIfEnabled();
  Outcome SetEnabled(bool enabled);
  Outcome Apply(const orvex::WebPanelConfigData& settings);
  Outcome CertificatesChanged();
  // Whether the mesh's client routing lets this core take new users.
  bool AcceptingNewUsers() const;
  void FillStatus(audio_worker::WebPanelStatus* status) const;
  // The first clash of the panel's ports with the engine's others; empty when none.
  std::string PortConflict(const orvex::WebPanelConfigData& settings) const;

  static void ToProto(const orvex::WebPanelConfigData& settings, audio_worker::WebPanelSettings* message);
  // Applies the present fields to settings; the first refusal, empty when accepted (settings untouched then).
  static std::string FromProto(const audio_worker::WebPanelSettings& message, orvex::WebPanelConfigData& settings);
  // Whether a change of settings on a running panel needs a new server.
  static bool NeedsRestart(const orvex::WebPanelConfigData& before, const orvex::WebPanelConfigData& after);

 private:
  Outcome StartLocked();
  void StopLocked();

  const orvex::EngineConfigs configs_;
  const std::shared_ptr<WebUserService> server_;
  const bool panelAllowed_;
  const std::int64_t idleTimeoutAtStart_;
  const std::int64_t hardTimeoutAtStart_;
  mutable std::mutex panelMutex_;
};
