#pragma once

// The engine's start-up wiring check as a test reads it: each record the
// start-up and the RPC thread fill logs "wiring: <record> checked, N required
// members unset" once it is checked, and one ERROR line
// "wiring: <record>::<member> is not set" for each required member left
// empty. The absence of those lines is judged on the log up to a marker the
// test causes after every record was checked.

#include <string>
#include <vector>

#include "support/RunningEngine.h"

namespace orvex::testing {

// The records every start mode of the engine checks: the start-up's, then
// the RPC thread's.
inline std::vector<std::string> WiringRecordsOfEveryMode() {
  return {"AutomationEngineHooks",
          "OutboundStreamManager::SipRouteHooks",
          "DiagnosticStatisticsSources",
          "TranscriberManager::Dependencies",
          "MeshPartyLines::Hooks",
          "MlkemKeyExchangeManager",
          "LegSecurityRegistry",
          "SystemHealthMonitor::Sources",
          "WebUserMeshHooks",
          "SecurityReplication::Hooks",
          "SystemServiceEventHooks",
          "AutomationManager",
          "PartyLineTranscriptionManager::Dependencies",
          "MeshTranscripts::Transcriptions",
          "MeshLineMembers::Hooks",
          "MeshText::Hooks",
          "MeshRmk::Hooks",
          "RpcListener::Options",
          "SystemServiceMeshNode"};
}

// The records a serving engine (normal mode, alone, in a mesh or in a
// failover pair) checks besides those of every mode.
inline std::vector<std::string> WiringRecordsOfAServingEngine() {
  std::vector<std::string> records = WiringRecordsOfEveryMode();
  for (const char* more : {"WebAudioHooks", "EventManager", "RpcServer::RestoreSteps", "runtime_replication::Sources",
                           "FailoverMonitor::Hooks"})
    records.emplace_back(more);
  return records;
}

// The "wiring: <record>::<member> is not set" lines of the log, each with its line break.
inline std::string UnsetWiringLines(const std::string& log) {
  std::string lines;
  for (std::size_t at = log.find("wiring: "); at != std::string::npos; at = log.find("wiring: ", at + 1)) {
    const std::size_t end = log.find('\n', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.ends_with(" is not set")) lines += line + "\n";
  }
  return lines;
}

// What is wrong with the engine's wiring, one line each: a record that was
// not checked in time, one checked with members unset, and every
// "is not set" line of the log up to a marker; empty when all is wired.
inline std::string WiringProblems(RunningEngine& engine, const std::vector<std::string>& records) {
  std::string problems;
  for (const std::string& record : records)
    if (!engine.WaitForLog("wiring: " + record + " checked, ")) problems += record + " was not checked\n";
  const std::string log = engine.LogThroughMarker();
  for (const std::string& record : records)
    if (log.find("wiring: " + record + " checked, 0 required members unset") == std::string::npos)
      problems += record + " was not checked clean\n";
  return problems + UnsetWiringLines(log);
}

}  // namespace orvex::testing
