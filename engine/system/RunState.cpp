/*
 * Keeps process-wide state in atomics, so threads can read and set it without a lock. The server
 * start is held as a steady-clock reading, from which uptime is a plain difference and the Unix
 * start time is worked back through the wall clock. The restart and exit flags only go from false
 * to true here. Detecting the run mode stores nothing: CurrentRunMode stays Console until a caller
 * passes a mode to SetRunMode.
 */
#include "system/RunState.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace orvex {
namespace {

std::atomic<std::int64_t> gServerStart{0};  // steady-clock nanoseconds; 0 = not set
std::atomic<bool> gRestartSupported{false};
std::atomic<bool> gRestartRequested{false};
std::atomic<bool> gExitForUpdate{false};
std::atomic<bool> gRestartPromised{false};
std::atomic<bool> gExitForUpdatePromised{false};
std::atomic<RunMode> gRunMode{RunMode::Console};

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool setAndNotEmpty(const HostProbe& probe, const char* name) {
  const char* value = probe.getenv(name);
  return value && value[0] != '\0';
}

}  // namespace

void markServerStart() {
  std::int64_t expected = 0;
  // Only the first call finds 0 and stores its reading; a later call leaves the start, and so the
  // uptime, unchanged.
  gServerStart.compare_exchange_strong(expected, steadyNanos(), std::memory_order_relaxed);
}

std::int64_t serverUptimeSeconds() {
  const std::int64_t start = gServerStart.load(std::memory_order_relaxed);
  if (start == 0) return 0;
  return (steadyNanos() - start) / 1'000'000'000;
}

std::int64_t serverStartUnixTime() {
  const std::int64_t start = gServerStart.load(std::memory_order_relaxed);
  if (start == 0) return 0;
  const std::int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  return startUnixTimeFrom(start, steadyNanos(), wall);
}

std::int64_t startUnixTimeFrom(std::int64_t startSteadyNs, std::int64_t nowSteadyNs, std::int64_t nowWallNs) {
  // In nanoseconds, then cut to the second: the wall clock's whole seconds
  // less the whole seconds of uptime, each cut on its own, gave a start one
  // second earlier whenever the uptime's second ticked before the wall
  // clock's did.
  const std::int64_t startWallNs = nowWallNs - (nowSteadyNs - startSteadyNs);
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Rounds down on both sides of the epoch, where plain division would cut towards zero:
  // -1,500,000,000 ns gives -(2,499,999,999 / 1,000,000,000) = -2, not -1.
  return startWallNs >= 0 ? startWallNs / kSecond : -((-startWallNs + kSecond - 1) / kSecond);
}

void SetProcessRestartSupported(bool supported) { gRestartSupported = supported; }
bool ProcessRestartSupported() { return gRestartSupported; }
void RequestProcessRestart() { gRestartRequested = true; }
bool ProcessRestartRequested() { return gRestartRequested; }
void RequestExitForUpdate() { gExitForUpdate = true; }
bool ExitForUpdateRequested() { return gExitForUpdate; }
void PromiseProcessRestart() { gRestartPromised = true; }
bool ProcessRestartPromised() { return gRestartPromised; }
void PromiseExitForUpdate() { gExitForUpdatePromised = true; }
bool ExitForUpdatePromised() { return gExitForUpdatePromised; }
void SetRunMode(RunMode mode) { gRunMode = mode; }
RunMode CurrentRunMode() { return gRunMode; }

HostProbe HostProbe::real() {
  return HostProbe{
      [](const char* name) -> const char* { return std::getenv(name); },
      [](const std::string& path) {
        std::error_code ec;
        // The link itself is looked at, not its target, so a dangling link counts as present. A
        // failed lookup counts as absent instead of throwing.
        return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
      },
  };
}

RunMode DetectRunMode() { return DetectRunMode(HostProbe::real()); }

RunMode DetectRunMode(const HostProbe& probe) {
  // The first match wins, so the order matters: with both a container marker and INVOCATION_ID
  // present the answer is Container, not Service.
  if (setAndNotEmpty(probe, "ORVEX_LAUNCHER")) return RunMode::Launcher;
  if (probe.exists("/.dockerenv")) return RunMode::Container;
  if (probe.exists("/run/.containerenv")) return RunMode::Container;
  if (setAndNotEmpty(probe, "INVOCATION_ID")) return RunMode::Service;
  return RunMode::Console;
}

}  // namespace orvex
