#include "RpcServer/system/settings_codec/SystemSettingsChange.h"

#include "RpcServer/system/settings_codec/SystemSettingsCodec.h"
#include "config/EngineListeningPorts.h"
#include "system.pb.h"

namespace orvex {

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
  system->interfacesSet(message.has_ptp_interface_address(), message.has_audio_interface_address(),
                        message.has_audio_interface_address() && message.audio_interface_address().empty());
  // An audio interface that follows the PTP one has taken its new value.
  change.after.system = system->data;
  change.saved = system->save();
  if (change.after.system.base.log_level != change.before.system.base.log_level) system->applyLogLevel();
  return change;
}

}  // namespace orvex
