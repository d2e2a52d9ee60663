/*
 * Turns stored key states into browser panel frames, masking each flag by what the key can do at
 * the moment. Both functions work only on their arguments and never reach into the store, so a
 * caller fetches the state first.
 */
#include "partylines/KeyStateFrames.h"

namespace key_states {

std::optional<nlohmann::json> SyncFrame(std::uint32_t roleId, std::uint32_t keyId, const StoredKey& stored,
                                        bool hasTalk, bool hasListen) {
  if (!hasTalk && !hasListen) return std::nullopt;
  nlohmann::json frame{{"type", "orvex.key_sync"},
                       {"status", "success"},
                       {"roleId", roleId},
                       {"keyId", keyId},
                       {"talkLatched", hasTalk && stored.talkLatched},
                       {"listening", hasListen && stored.listening}};
  // The default is written out: a listening-capable key with no stored volume is sent as 1.0.
  if (hasListen) frame["volume"] = stored.volume.value_or(1.0);
  return frame;
}

nlohmann::json RestoreFrame(std::uint32_t roleId, const StoredKeys& storedKeys,
                            const std::function<std::pair<bool, bool>(std::uint32_t)>& shapeOfKey,
                            const std::map<std::string, double>& memberVolumes) {
  // Created as an array explicitly, because a default json value is null and an empty role would
  // then not be sent as [].
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& [id, stored] : storedKeys) {
    // Without a shapeOfKey every key counts as unable to do anything, so "keys" stays empty while
    // the member volumes are still sent.
    const auto [hasTalk, hasListen] = shapeOfKey ? shapeOfKey(id) : std::pair<bool, bool>{false, false};
    const bool talkLatched = hasTalk && stored.talkLatched;
    const bool listening = hasListen && stored.listening;
    // A listening key carries a volume even when none is stored. A key stored as talk latched with
    // volume 0.4 that can now only listen is sent unlatched, not listening, at 0.4.
    const bool volume = hasListen && (listening || stored.volume);
    if (!talkLatched && !listening && !(hasListen && stored.volume)) continue;
    nlohmann::json key{{"keyId", id}, {"talkLatched", talkLatched}, {"listening", listening}};
    if (volume) key["volume"] = stored.volume.value_or(1.0);
    keys.push_back(std::move(key));
  }
  nlohmann::json volumes = nlohmann::json::array();
  for (const auto& [member, volume] : memberVolumes) volumes.push_back({{"memberKey", member}, {"volume", volume}});
  return nlohmann::json{{"type", "orvex.key_restore"},
                        {"status", "success"},
                        {"roleId", roleId},
                        {"keys", std::move(keys)},
                        {"memberVolumes", std::move(volumes)}};
}

}  // namespace key_states
