#pragma once

// Who a party-line member is, and how loud each user wants to hear the other
// members. A member's identity is bound to its channel (mesh party lines bind
// the channels that carry other cores' members) or to its entity through a
// web user (the browser panel); an unbound channel is known by its entity. A
// user's member volumes (0..1, the panel's faders) live in the key state
// store, so they follow a fail-over, and become per-member trims in dB here.
// Process-wide; every operation but TrimsOf takes the registry's own mutex
// (TrimsOf reads only the key state store, under that store's mutex).

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/AudioChannelKey.h"
#include "common/EntityKey.h"

struct MemberIdentity {
  std::string member_key;
  std::string user;

  friend bool operator==(const MemberIdentity&, const MemberIdentity&) = default;
};

class MemberGains {
 public:
  static MemberGains& Instance();

  // The identity bound to the channel; else the entity's web user as
  // ("u:" + user, user); else ("e:<type>:<session id>", no user).
  MemberIdentity Of(const AudioChannelKey& key) const;
  // The web user bound to the channel's entity, or empty.
  std::string UserOf(const AudioChannelKey& key) const;
  // The user's trims by member key (dB), built from the member volumes of the
  // key state store; trims of 0 are left out. Empty for an empty user.
  std::map<std::string, int> TrimsOf(const std::string& user) const;

  void BindChannel(const AudioChannelKey& key, MemberIdentity identity);
  void UnbindChannel(const AudioChannelKey& key);
  // Binds the entity to a web user; an empty user removes the binding.
  void BindUser(EntityKey entity, std::string user);
  void UnbindUser(EntityKey entity);
  // Replaces every entity's web user at once; true when the table changed.
  bool ReplaceUsers(std::map<EntityKey, std::string> users);
  // Forgets every entity and channel binding.
  void Reset();

 private:
  mutable std::mutex mutex_;
  std::map<AudioChannelKey, MemberIdentity> channels_;
  std::map<EntityKey, std::string> entity_users_;
};

namespace member_gains {
// The level of a route: the listening level with the trim applied. A trim of
// 0 leaves the level as it is; otherwise the result lies in -72..+18.
int Level(int level_db, int trim_db);
// A listen level as a party line takes it, whichever path it came by (the
// API, a configuration apply, the stored file, the mesh, automation): limited
// to -72..+18. The line's own levels and the member records both go through it.
int BoundLevel(std::int64_t level_db);
// The member key of a web user: "u:" + user.
std::string UserKey(const std::string& user);
// The member key of any other local entity: "e:<type>:<session id>".
std::string EntityMemberKey(EntityKey entity);
// The member key of a member another core reported: "m:<core id>:<key>".
std::string RemoteKey(int core_id, const std::string& key);
// One member volume (0..1, clamped) as a trim in dB: 0 gives -72, up to 0.75
// the trim rises linearly to 0, above it to +12; rounded half away from zero.
// A volume that is not finite gives 0.
int VolumeToTrimDb(double volume);
}  // namespace member_gains
