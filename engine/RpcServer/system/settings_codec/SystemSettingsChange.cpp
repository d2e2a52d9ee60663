#include "RpcServer/system/settings_codec/SystemSettingsChange.h"

#include <optional>
#include <string>

#include "RpcServer/system/settings_codec/SystemSettingsCodec.h"
#include "config/EngineListeningPorts.h"
#include "system.pb.h"

namespace orvex {
namespace {

// Whether the message leaves the PTP interface open (true), holds it in the
// file (false) or keeps it as it is (nullopt). shown is the interface as
// GetSystemSettings gave it: its answer sent back leaves an open one open.
std::optional<bool> PtpLeftOpen(const audio_worker::SystemSettings& m, const std::string& shown) {
  const bool asShown = !m.has_ptp_interface_address() || m.ptp_interface_address() == shown;
  if (m.has_ptp_interface_left_open()) return m.ptp_interface_left_open() && asShown;
  if (m.has_ptp_interface_address()) return false;
  return std::nullopt;
}

// The same for the audio interface following the PTP one; an empty audio
// interface follows it.
std::optional<bool> AudioFollowsPtp(const audio_worker::SystemSettings& m, const std::string& shown) {
  const bool empty = m.has_audio_interface_address() && m.audio_interface_address().empty();
  const bool asShown = !m.has_audio_interface_address() || empty || m.audio_interface_address() == shown;
  if (m.has_audio_interface_follows_ptp()) return empty || (m.audio_interface_follows_ptp() && asShown);
  if (m.has_audio_interface_address()) return empty;
  return std::nullopt;
}

}  // namespace

SystemSettingsChange changeSystemSettings(const EngineConfigs& configs, const audio_worker::SystemSettings& message,
                                          const std::function<void()>& beforeLocking) {
  SystemSettingsChange change;
  change.before.webPanel = configs.webPanel.read()->data;
  change.before.intramesh = configs.intramesh.read()->data;
  if (beforeLocking) beforeLocking();
  auto system = configs.system.write();
  change.before.system = system->data;
  change.after = change.before;
  change.refusals = applySystemSettings(message, change.after);
  if (!change.refusals.empty()) return change;
  change.portClash = NewPortClash(change.before, change.after);
  if (!change.portClash.empty()) return change;
  system->data = change.after.system;
  system->interfacesSet(PtpLeftOpen(message, interfaceIpv4Text(change.before.system.base.ptp_interface_address)),
                        AudioFollowsPtp(message, interfaceIpv4Text(change.before.system.base.audio_interface_address)));
  // An audio interface that follows the PTP one has taken its new value.
  change.after.system = system->data;
  change.saved = system->save();
  if (change.after.system.base.log_level != change.before.system.base.log_level) system->applyLogLevel();
  return change;
}

}  // namespace orvex
