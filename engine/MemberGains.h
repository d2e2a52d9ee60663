#pragma once

// Who a party-line member is, and how loud each user wants to hear the other
// members. A member's identity is bound to its channel (or to its entity
// through a web user) by the browser panel and by failover replication; an
// unbound channel is known by its entity. A user's member volumes (0..1, the
// panel's faders) become per-member trims in dB. Process-wide; every
// operation takes the registry's own mutex.

#include <map>
#include <mutex>
#include <string>

#include "AudioChannelKey.h"
#include "EntityKey.h"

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
  // The user's trims by member key (dB), built from the stored volumes; trims
  // of 0 are left out. Empty for an empty user.
  std::map<std::string, int> TrimsOf(const std::string& user) const;

  void BindChannel(const AudioChannelKey& key, MemberIdentity identity);
  void UnbindChannel(const AudioChannelKey& key);
  void BindEntityUser(EntityKey entity, std::string user);
  void UnbindEntityUser(EntityKey entity);
  // Replaces every entity's web user at once; true when the table changed.
  bool ReplaceUsers(std::map<EntityKey, std::string> users);
  // Replaces the user's member volumes (member key to 0..1).
  void SetMemberVolumes(const std::string& user, std::map<std::string, double> volumes);
  // Forgets every binding and volume.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::map<AudioChannelKey, MemberIdentity> channels_;
  std::map<EntityKey, std::string> entity_users_;
  std::map<std::string, std::map<std::string, double>> volumes_;
};

namespace member_gains {
// The level of a route: the listening level with the trim applied. A trim of
// 0 leaves the level as it is; otherwise the result lies in -72..+18.
int Level(int level_db, int trim_db);
// The member key of a web user: "u:" + user.
std::string UserKey(const std::string& user);
// The member key of a member another core reported: "m:<core id>:<key>".
std::string RemoteKey(int core_id, const std::string& key);
// One member volume (0..1, clamped) as a trim in dB: 0 gives -72, up to 0.75
// the trim falls linearly to -72, above it rises to +12; rounded half away
// from zero.
int TrimOfVolume(double volume);
}  // namespace member_gains
