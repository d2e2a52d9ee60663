/*
 * Carries a settings change or a stored certificate to the panel and turns the result into the
 * API's answer. Both ways of applying settings end in the one that takes a change: it hands the
 * change to the panel or, without one, edits and saves the record itself. The certificate path has
 * the panel take up the new pair first, then goes through the same conversion as a settings
 * change.
 */
#include "web_users/WebPanelActions.h"

#include "common/ConfigurationGeneration.h"

#include "system.pb.h"

WebPanel::Outcome ApplyWebPanelSettings(const std::shared_ptr<WebPanel>& panel, const orvex::EngineConfigs& configs,
                                        const orvex::WebPanelConfigData& wanted) {
  return ApplyWebPanelSettings(panel, configs, [&wanted](orvex::WebPanelConfigData& record) {
    record = wanted;
    return std::string();
  });
}

WebPanel::Outcome ApplyWebPanelSettings(const std::shared_ptr<WebPanel>& panel, const orvex::EngineConfigs& configs,
                                        const WebPanel::Change& change) {
  // Declared before the record's cell, so it is destroyed after it: the generation moves once the
  // cell has been let go.
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  if (panel) return panel->Apply(change);
  WebPanel::Outcome outcome;
  auto cell = configs.webPanel.write();
  // The change works on a copy, so one refused halfway through leaves the record untouched.
  orvex::WebPanelConfigData changed = cell->data;
  if (std::string refused = change(changed); !refused.empty()) {
    outcome.ok = false;
    outcome.message = std::move(refused);
    return outcome;
  }
  cell->data = std::move(changed);
  // The new record stays in use when saving fails; the answer is then not ok.
  if (!cell->save()) {
    outcome.ok = false;
    outcome.message = WebPanel::kNotStored;
  }
  return outcome;
}

void OutcomeToProto(const WebPanel::Outcome& outcome, const std::shared_ptr<WebPanel>& panel,
                    audio_worker::WebPanelActionResponse& response) {
  response.set_status(outcome.ok ? audio_worker::SYSTEM_ACTION_STATUS_SUCCESS : audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  response.set_error(outcome.message);
  for (const auto& warning : outcome.warnings) response.add_warnings(warning);
  if (panel) panel->FillStatus(response.mutable_web_panel_status());
}

void CertificateResultToProto(const orvex::CertificateStore::Result& result, const std::shared_ptr<WebPanel>& panel,
                              audio_worker::WebPanelActionResponse& response) {
  WebPanel::Outcome outcome{result.ok, result.error, result.warnings};
  if (result.ok && panel) {
    const WebPanel::Outcome restarted = panel->CertificatesChanged();
    if (!restarted.ok) {
      outcome.ok = false;
      outcome.message = "the certificate was saved but the browser panel could not restart: " + restarted.message;
    }
  }
  // Converted last, so that the status shows the panel as the restart left it.
  OutcomeToProto(outcome, panel, response);
  response.set_ca_certificate_pem(result.ca_certificate_pem);
}
