#pragma once

// The account credentials a configuration carries: SIP account passwords,
// the login headers and bodies of HTTP login profiles, and the headers and
// metadata of automation actions. Only a caller who may configure is shown
// them; every answer that hands a configuration to one who may not (the
// configuration stream, the mesh state's copies of each core's
// configuration) goes through here.

namespace audio_worker {
class AutomationRule;
class GetFullConfigurationResponse;
}  // namespace audio_worker

namespace orvex {

// An automation rule's: its HTTP actions' headers and its gRPC actions'
// connection metadata.
bool HoldsAccountCredentials(const audio_worker::AutomationRule& rule);
void RemoveAccountCredentials(audio_worker::AutomationRule* rule);

bool HoldsAccountCredentials(const audio_worker::GetFullConfigurationResponse& configuration);
// Empties every account credential of the configuration, in place.
void RemoveAccountCredentials(audio_worker::GetFullConfigurationResponse* configuration);

}  // namespace orvex
