#pragma once

// The browser panel frames made from stored key states: the "orvex.key_sync"
// of one key and the "orvex.key_restore" of a role. Members are in ascending
// name order (nlohmann's object is a sorted map).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "partylines/KeyStateStore.h"

namespace key_states {

// Nothing when the key can neither talk nor listen; else the sync frame of
// the stored key ("volume" only for a key that can listen, 1 when none is
// stored).
std::optional<nlohmann::json> SyncFrame(std::uint32_t roleId, std::uint32_t keyId, const StoredKey& stored,
                                        bool hasTalk, bool hasListen);

// The restore frame of a role: each stored key (ascending id) that, with
// what the key can do today (shapeOfKey: hasTalk, hasListen), is talk
// latched, listening, or can listen and has a stored volume; then the user's
// member volumes in ascending member key order.
nlohmann::json RestoreFrame(std::uint32_t roleId, const StoredKeys& storedKeys,
                            const std::function<std::pair<bool, bool>(std::uint32_t)>& shapeOfKey,
                            const std::map<std::string, double>& memberVolumes);

}  // namespace key_states
