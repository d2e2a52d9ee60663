#pragma once

// The steps the system service's browser-panel methods share: applying panel
// settings with or without a running WebPanel, and turning the panel's and the
// certificate store's outcomes into the API's action response.

#include <memory>

#include "web_users/WebPanel.h"
#include "auth/CertificateStore.h"
#include "config/EngineConfigs.h"
#include "config/WebPanelConfigData.h"

namespace audio_worker {
class WebPanelActionResponse;
}

// With a panel: its Apply (saves web_panel.ini, starts, stops or restarts the
// server). Without one: the record is stored and saved; a failed save is a
// warning.
WebPanel::Outcome ApplyWebPanelSettings(const std::shared_ptr<WebPanel>& panel, const orvex::EngineConfigs& configs,
                                        const orvex::WebPanelConfigData& wanted);
// The change made on the record as it stands when it is stored (under the
// panel's lock, or the record's own without a panel), so that a writer that
// came in between keeps what it changed.
WebPanel::Outcome ApplyWebPanelSettings(const std::shared_ptr<WebPanel>& panel, const orvex::EngineConfigs& configs,
                                        const WebPanel::Change& change);

// SUCCESS or FAIL, the message (even when empty), the warnings in order and,
// with a panel, its status.
void OutcomeToProto(const WebPanel::Outcome& outcome, const std::shared_ptr<WebPanel>& panel,
                    audio_worker::WebPanelActionResponse& response);

// A stored certificate is taken into use by a running panel; a restart that
// fails turns the answer into FAIL, and the CA's PEM is returned either way.
void CertificateResultToProto(const orvex::CertificateStore::Result& result, const std::shared_ptr<WebPanel>& panel,
                              audio_worker::WebPanelActionResponse& response);
