/*
 * Changes the record in memory first, then the file, then the running policy, holding the record's
 * lock throughout.
 */
#include "RpcServer/system/settings_codec/NetworkSettingsChange.h"

#include "common/NetworkPolicy.h"

namespace orvex {

bool changeNetworkSettings(const EngineConfigs& configs, bool ipv6Enabled, AddressFamilyPreference preference,
                           const std::function<void()>& whileLocked) {
  auto system = configs.system.write();
  system->data.ipv6_enabled = ipv6Enabled;
  system->data.address_family_preference = preference;
  const bool saved = system->save();
  if (whileLocked) whileLocked();
  // Runs even after a failed save, to match the record in memory.
  NetworkPolicy::Instance().Update(ipv6Enabled, preference);
  return saved;
}

}  // namespace orvex
