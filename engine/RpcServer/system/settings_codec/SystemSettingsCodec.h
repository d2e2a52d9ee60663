#pragma once

// The API message audio_worker.SystemSettings and the engine's settings
// record. Reading checks each present field with the ranges and parsers the
// settings files use and collects one refusal text per bad field, in a fixed
// order; the record changes only when every present field is acceptable.
// Writing sets every field the message carries; of the secrets only
// turn_password may be written, and only when asked for.

#include <string>
#include <vector>

#include "config/EngineSettings.h"

namespace audio_worker {
class SystemSettings;
}

namespace orvex {

// Empty: settings now holds the new record (its interfaces resolved again).
// Else the refusal texts ("name 'value' reason"), and settings is untouched.
std::vector<std::string> applySystemSettings(const audio_worker::SystemSettings& message, EngineSettings& settings);

// The browser panel's and the mesh's fields the message carries, copied from
// the record the message was applied to onto the panel or mesh record as it
// stands when the change is stored; every other field of that record stays as
// its other writers (the panel's own settings, its certificate, the mesh
// membership) left it meanwhile.
void carrySystemSettings(const audio_worker::SystemSettings& message, const WebPanelConfigData& applied,
                         WebPanelConfigData& target);
void carrySystemSettings(const audio_worker::SystemSettings& message, const IntrameshConfigData& applied,
                         IntrameshConfigData& target);

void systemSettingsToProto(const EngineSettings& settings, bool include_secrets, audio_worker::SystemSettings& out);

}  // namespace orvex
