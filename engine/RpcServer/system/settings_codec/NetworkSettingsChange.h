#pragma once

// A SetNetworkSettings request stored into the engine record and put in force
// in the address-family policy, under the record's write lock, so that of two
// callers at once the one whose values the file keeps is also the one in force.

#include <functional>

#include "common/AddressFamilyPreference.h"
#include "config/EngineConfigs.h"

namespace orvex {

// Stores ipv6_enabled and the preference, saves the file and updates the
// policy; true when saved. whileLocked runs after the save and before the
// policy is updated, with the lock held (a test puts a second caller there).
bool changeNetworkSettings(const EngineConfigs& configs, bool ipv6Enabled, AddressFamilyPreference preference,
                           const std::function<void()>& whileLocked = {});

}  // namespace orvex
