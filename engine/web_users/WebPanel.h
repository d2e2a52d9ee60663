#pragma once

// The browser panel as far as its settings go: starts it at engine start when
// "web_panel.ini" enables it, is the one place the panel settings are changed
// through (validated field by field, checked against the engine's other
// ports, stored, saved), decides whether the running server must start, stop
// or restart, follows new panel certificates and reports the panel's status.
// The panel lock serialises every operation that changes or reports the
// panel; the server's own lock is taken inside it. A panel that is enabled
// but cannot bind its port tries again on a thread of its own, every retry
// interval, with the condition "web_panel/port_unavailable" raised until it
// serves, is disabled or goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

  // A change to the panel's settings, made on the record as it stands when it
  // is stored; a refusal text leaves the record as it was.
  using Change = std::function<std::string(orvex::WebPanelConfigData&)>;

  static constexpr char kPortCondition[] = "web_panel/port_unavailable";
  // The answer to a change that runs but could not be stored.
  static constexpr char kNotStored[] =
      "the settings are in use but web_panel.ini could not be saved; they are lost on restart";

  // panelAllowed is false in safe mode and on a mesh witness: the panel never runs.
  WebPanel(orvex::EngineConfigs configs, std::shared_ptr<WebUserService> server, bool panelAllowed,
           std::chrono::milliseconds retryInterval = std::chrono::seconds(3));
  ~WebPanel();
  WebPanel(const WebPanel&) = delete;
  WebPanel& operator=(const WebPanel&) = delete;

  orvex::WebPanelConfigData Settings() const;
  void StartIfEnabled();
  // The start-up's one line on the panel: INFO where it serves, ERROR why it
  // does not while it is enabled, nothing when it is disabled. A panel that
  // comes up later by a retry logs the INFO line then.
  void LogStartReport();
  Outcome SetEnabled(bool enabled);
  Outcome Apply(const orvex::WebPanelConfigData& settings);
  // The change made on the settings as they are under the panel's lock, so
  // that two callers at once each keep the other's fields.
  Outcome Apply(const Change& change);
  Outcome CertificatesChanged();
  // Whether the mesh's client routing lets this core take new users.
  bool AcceptingNewUsers() const;
  void FillStatus(audio_worker::WebPanelStatus* status) const;
  // The first clash of the panel's ports with the engine's others, as the
  // settings give them and, for SIP and NMOS, which take a new port only at
  // the next start, as they run; empty when none.
  std::string PortConflict(const orvex::WebPanelConfigData& settings) const;

  static void ToProto(const orvex::WebPanelConfigData& settings, audio_worker::WebPanelSettings* message);
  // Applies the present fields to settings; the first refusal, empty when accepted (settings untouched then).
  static std::string FromProto(const audio_worker::WebPanelSettings& message, orvex::WebPanelConfigData& settings);
  // What of the settings that only an administrator may change (the switch,
  // which SetWebPanelEnabled guards, and the certificate pair, which the
  // certificate methods guard) the change from before to after changes,
  // named as the API names the fields; empty when it changes neither.
  static std::string AdministeredChange(const orvex::WebPanelConfigData& before,
                                        const orvex::WebPanelConfigData& after);
  // Whether a change of settings on a running panel needs a new server.
  static bool NeedsRestart(const orvex::WebPanelConfigData& before, const orvex::WebPanelConfigData& after);

 private:
  // The status's error of a panel serving without TLS: the reason found at
  // its start, and whether the pair it looks for can be used now.
  std::string NoTlsError(const std::string& atStart) const;
  Outcome StartLocked();
  void StopLocked();
  void RetryLocked(const std::string& error);
  void RetryLoop();
  void LogServingLocked() const;
  std::string NotRunningReasonLocked() const;
  // Why the panel may not run here, and the warning of a change of its settings meanwhile.
  std::string NotAllowedReason() const;
  std::string NotAllowedWarning() const;

  const orvex::EngineConfigs configs_;
  const std::shared_ptr<WebUserService> server_;
  const bool panelAllowed_;
  const std::int64_t idleTimeoutAtStart_;
  const std::int64_t hardTimeoutAtStart_;
  // The engine settings SIP and NMOS started with: they listen there until the next start.
  const orvex::SystemConfigData systemAtStart_;
  const std::chrono::milliseconds retryInterval_;
  mutable std::mutex panelMutex_;
  // Under panelMutex_.
  bool reported_ = false;
  bool retrying_ = false;
  bool stopping_ = false;
  std::condition_variable retryWake_;
  std::thread retryThread_;
};
