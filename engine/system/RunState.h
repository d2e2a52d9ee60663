#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Process-wide facts about how the engine runs: the server start, restart and
// update-exit requests, and the run mode.
namespace orvex {

enum class RunMode : std::int32_t {
  Console = 0,
  Service = 1,   // started by a service manager
  Launcher = 2,  // started by the menu-bar launcher
  Container = 3,
};

void markServerStart();
std::int64_t serverUptimeSeconds();
std::int64_t serverStartUnixTime();
// The wall-clock second (since the Unix epoch) of a start at startSteadyNs on
// the steady clock, both clocks read now; the same at every call while the
// wall clock keeps its pace.
std::int64_t startUnixTimeFrom(std::int64_t startSteadyNs, std::int64_t nowSteadyNs, std::int64_t nowWallNs);

void SetProcessRestartSupported(bool supported);
bool ProcessRestartSupported();
// The two requests can only be raised, never cleared.
void RequestProcessRestart();
bool ProcessRestartRequested();
void RequestExitForUpdate();
bool ExitForUpdateRequested();
// A restart or an update exit answered as confirmed, and requested a moment
// later (once the confirming call's answer has gone out): a stop that comes
// in between still ends the run with its exit code.
void PromiseProcessRestart();
bool ProcessRestartPromised();
void PromiseExitForUpdate();
bool ExitForUpdatePromised();

void SetRunMode(RunMode mode);
RunMode CurrentRunMode();

// ORVEX_LAUNCHER, then the container marker files, then INVOCATION_ID.
RunMode DetectRunMode();

// The same decision over an injected environment lookup and file check.
struct HostProbe {
  std::function<const char*(const char*)> getenv;
  std::function<bool(const std::string&)> exists;
  static HostProbe real();
};
RunMode DetectRunMode(const HostProbe& probe);

}  // namespace orvex
