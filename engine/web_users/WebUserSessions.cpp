/*
 * Keeps signed-in sessions in one in-memory table keyed by token hash, and turns local changes
 * into batches for the mesh. The public operations take the one mutex, change the table and
 * collect what ended and what to replicate in local lists; those lists reach the observer and the
 * replicator only after the lock is released. The wall clock decides lifetimes and revocations,
 * while the steady clock times how long a local change withstands the mesh's older copy.
 * importReplicas is the way back: it merges a mesh state into the table, ends what the mesh no
 * longer has and sends again what it has not taken up.
 */
#include "web_users/WebUserSessions.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>

#include "common/LowerHex.h"
#include "logging/Log.h"

WebUserSessions::WebUserSessions(std::uint64_t idleSeconds, std::uint64_t hardSeconds, Clock clock, SteadyClock steady)
    : idleSeconds_(idleSeconds), hardSeconds_(hardSeconds), clock_(std::move(clock)), steady_(std::move(steady)) {
  sessions_.max_load_factor(1.0f);
}

std::uint64_t WebUserSessions::nowEpochSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::uint64_t WebUserSessions::now() const { return clock_ ? clock_() : nowEpochSeconds(); }

// Steady time cannot jump when the system clock is set, so a hold lasts its real length; these
// values are compared only with each other, not with Unix seconds.
std::uint64_t WebUserSessions::steadyMs() const {
  if (steady_) return steady_();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::optional<std::string> WebUserSessions::generateToken() {
  std::array<unsigned char, 32> bytes{};
  // Without random bytes there is no token at all, rather than a predictable one; create then
  // makes no session.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return orvex::LowerHex(bytes);
}

// Hashes the token's text as the browser sends it, the 64 hex characters, not the 32 bytes behind
// them. Any string is accepted, an ill-formed one simply matches no entry.
std::optional<WebUserSessions::TokenHash> WebUserSessions::hashToken(std::string_view token) {
  TokenHash hash{};
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), hash.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != hash.size())
    return std::nullopt;
  return hash;
}

std::string WebUserSessions::hexOf(const TokenHash& hash) { return orvex::LowerHex(hash); }

std::optional<WebUserSessions::TokenHash> WebUserSessions::hashOfHex(std::string_view key) {
  // With the length fixed first, substr(i * 2, 2) below yields two characters for each of the 32
  // bytes.
  if (key.size() != 64) return std::nullopt;
  TokenHash hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) {
    int byte = 0;
    // The high digit comes first: "a7" gives 10, then 10 * 16 + 7 = 167. Upper case is refused, so
    // a hash has just one spelling as a key, which the string lookups in the tombstones rely on.
    for (const char c : key.substr(i * 2, 2)) {
      int nibble = 0;
      if (c >= '0' && c <= '9')
        nibble = c - '0';
      else if (c >= 'a' && c <= 'f')
        nibble = c - 'a' + 10;
      else
        return std::nullopt;
      byte = byte * 16 + nibble;
    }
    hash[i] = static_cast<unsigned char>(byte);
  }
  return hash;
}

std::string WebUserSessions::logHandle(const TokenHash& hash) {
  return orvex::LowerHex(std::span<const unsigned char>(hash.data(), 8));
}

// The short lifetime only lowers the configured one: with 259200 configured, a session without
// remember-me gets 86400; with 3600 configured, both kinds get 3600.
std::uint64_t WebUserSessions::idleSecondsFor(bool rememberMe) const {
  return rememberMe ? idleSeconds_ : std::min(idleSeconds_, SHORT_IDLE_SECONDS);
}

// A session's own cap can shorten the configured absolute lifetime but not extend it, which also
// holds for a cap that came from another core.
std::uint64_t WebUserSessions::hardSecondsFor(const Session& session) const {
  return session.hardCapSeconds == 0 ? hardSeconds_ : std::min(session.hardCapSeconds, hardSeconds_);
}

// The earlier of the two ends wins. Created at 1000 with 500 absolute seconds and last active at
// 1400 with 200 idle seconds, a session ends at min(1500, 1600) = 1500: live at 1499, expired at
// 1500.
std::uint64_t WebUserSessions::endOf(const Session& session) const {
  return std::min(session.createdAt + hardSecondsFor(session), session.lastActiveAt + idleSecondsFor(session.rememberMe));
}

bool WebUserSessions::isLive(const Session& session, std::uint64_t now) const { return now < endOf(session); }

const char* WebUserSessions::EndReason(EndCause cause) {
  switch (cause) {
    case EndCause::Expired:
      return "Signed out: the session expired";
    case EndCause::SignedOut:
      return "Signed out: the session was signed out elsewhere";
    case EndCause::PasswordChanged:
      return "Signed out: the password was changed";
    case EndCause::Revoked:
      return "Signed out: the account's sign-ins were ended";
    case EndCause::Removed:
      return "Signed out: the account was removed or reset";
    case EndCause::EndedElsewhere:
      return "Signed out: the session ended on another core";
    case EndCause::Superseded:
      return "Signed out: the account signed in on too many browsers";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "Signed out";
}

// Counts the idle lifetime from now, not from lastActiveAt, so it suits a session that has just
// been created or validated.
std::uint64_t WebUserSessions::cookieMaxAge(const Session& session) const {
  const std::uint64_t end = session.createdAt + hardSecondsFor(session);
  const std::uint64_t at = now();
  // The comparison comes first because the unsigned subtraction would wrap to a huge lifetime once
  // the end has passed.
  const std::uint64_t left = at < end ? end - at : 0;
  return std::min(left, idleSecondsFor(session.rememberMe));
}

// Carries the lifetimes in force here, not the raw cap: a session without a cap is sent with this
// core's absolute lifetime, and the receiving core takes that as its cap.
WebUserSessions::Replica WebUserSessions::replicaOf(const Session& session) const {
  return Replica{session.userId,        session.activeRoleId,           session.createdAt,
                 session.lastActiveAt,  hardSecondsFor(session),        idleSecondsFor(session.rememberMe),
                 session.rememberMe,    session.coreId};
}

// The caller holds mutex_. Queuing a change and starting its hold belong together: without the
// hold, a mesh state built before this change would put the old user or role back.
void WebUserSessions::upsertLocked(Replication& replication, const TokenHash& hash, Session& session) {
  session.holdUntilMs = steadyMs() + kHoldMs;
  replication.upserts.emplace_back(hexOf(hash), replicaOf(session));
}

// The caller holds mutex_. An entry for second 99 is of no use at 100, since a session made now is
// already dated after it.
void WebUserSessions::pruneRevokedLocked(std::uint64_t now) {
  // Only the current second's matter: the older ones go, which bounds the map.
  std::erase_if(revokedAt_, [now](const auto& entry) { return entry.second < now; });
}

void WebUserSessions::noteRevokedLocked(const std::string& user, std::uint64_t at, std::uint64_t now) {
  // A revocation dated further ahead (a core whose clock is off) would date
  // the sessions as far ahead, and with them their ends.
  if (at < now || at > now + kRevocationSkewSeconds) return;
  // A user not yet noted starts at 0 here, so the maximum takes the new second; a later one is not
  // moved back by an earlier one.
  std::uint64_t& noted = revokedAt_[user];
  noted = std::max(noted, at);
}

// Must be called without mutex_, which is not recursive. The callback is copied under the lock and
// run outside it, so it may call back into this class and does not hold up other threads. A call
// already under way can still use the previous replicator after setReplicator returns.
void WebUserSessions::replicate(const Replication& replication) {
  if (replication.empty()) return;
  Replicator copy;
  {
    std::lock_guard hold(mutex_);
    copy = replicator_;
  }
  if (copy) copy(replication);
}

void WebUserSessions::setReplicator(Replicator replicator) {
  std::lock_guard hold(mutex_);
  replicator_ = std::move(replicator);
}

void WebUserSessions::setEndObserver(EndObserver observer) {
  std::lock_guard hold(mutex_);
  endObserver_ = std::move(observer);
}

// Follows the same pattern as replicate: the caller has released mutex_, and the observer may use
// the sessions again, finding the ended ones already gone.
void WebUserSessions::tellEnded(const std::vector<Ended>& ended) {
  if (ended.empty()) return;
  EndObserver copy;
  {
    std::lock_guard hold(mutex_);
    copy = endObserver_;
  }
  if (copy) copy(ended);
}

// Token and hash are made before the lock, so a failure there leaves the table untouched and ends
// none of the user's other sessions.
std::optional<std::string> WebUserSessions::create(std::string_view user, std::optional<std::uint32_t> activeRole,
                                                   bool rememberMe, std::optional<std::uint64_t> hardCap) {
  const auto token = generateToken();
  if (!token) return std::nullopt;
  const auto hash = hashToken(*token);
  if (!hash) return std::nullopt;
  const std::uint64_t at = now();
  Replication replication;
  std::vector<Ended> ended;
  {
    std::lock_guard hold(mutex_);
    // The user's sessions beyond the limit with this one give way, the
    // least recently active first; their end reaches the mesh as a logout's.
    std::vector<decltype(sessions_)::iterator> held;
    for (auto entry = sessions_.begin(); entry != sessions_.end(); ++entry)
      if (entry->second.userId == user && entry->first != *hash) held.push_back(entry);
    if (held.size() >= kMaxSessionsPerUser) {
      // Leaves room for the new session: 256 held gives a surplus of 1, 258 gives 3, so 255 stay
      // and the new one makes 256. More than 256 can be held because importReplicas does not apply
      // the limit.
      const std::size_t surplus = held.size() + 1 - kMaxSessionsPerUser;
      // Only the first surplus places need to be in order, as the rest are kept.
      std::partial_sort(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(surplus), held.end(),
                        [](const auto& a, const auto& b) {
                          // Within the same second the lower lastUse goes first, so a session
                          // imported and not yet used here, with 0, gives way before one used
                          // here.
                          return std::pair(a->second.lastActiveAt, a->second.lastUse) <
                                 std::pair(b->second.lastActiveAt, b->second.lastUse);
                        });
      for (std::size_t i = 0; i < surplus; ++i) {
        replication.removed.push_back(hexOf(held[i]->first));
        ended.push_back(Ended{hexOf(held[i]->first), held[i]->second.userId, EndCause::Superseded});
        // Erasing from an unordered_map invalidates only the erased iterator, so the others in
        // held stay usable. The key and user are copied out above, before they go.
        sessions_.erase(held[i]);
      }
    }
    std::uint64_t createdAt = at;
    // A revocation noted at 100 ends sessions created at 100 or before, so a sign-in at 100 is
    // dated 101 and outlasts it. An older entry changes nothing, as its second plus one is not
    // past now.
    if (const auto revoked = revokedAt_.find(std::string(user)); revoked != revokedAt_.end())
      createdAt = std::max(createdAt, revoked->second + 1);
    Session& session = sessions_[*hash];
    // The values follow the field order of Session, so a field added among the first six must be
    // added here and in importReplicas too. An absent role or cap becomes 0, which stands for
    // none.
    session = Session{std::string(user), activeRole.value_or(0), createdAt, at, hardCap.value_or(0), rememberMe};
    // The upsert below already carries this activity, so validate need not publish again for 600
    // seconds.
    session.publishedActiveAt = at;
    session.lastUse = ++uses_;
    upsertLocked(replication, *hash, session);
  }
  if (!ended.empty())
    LOG(INFO) << "[WebUserSessions] Ended " << ended.size() << " least recently active session(s) for '" << user
              << "' (more than " << kMaxSessionsPerUser << " signed in)";
  // The observer hears of the ended sessions before the replicator does; both run after the lock
  // is released.
  tellEnded(ended);
  replicate(replication);
  LOG(INFO) << "[WebUserSessions] Minted session " << logHandle(*hash) << " for '" << user << "'";
  return token;
}

std::optional<WebUserSessions::Session> WebUserSessions::validate(std::string_view token) {
  const auto hash = hashToken(token);
  if (!hash) {
    LOG(ERROR) << "[WebUserSessions] validate: token hashing failed";
    return std::nullopt;
  }
  const std::uint64_t at = now();
  Replication replication;
  Session copy;
  std::vector<Ended> ended;
  {
    std::lock_guard hold(mutex_);
    const auto found = sessions_.find(*hash);
    if (found == sessions_.end()) return std::nullopt;
    Session& session = found->second;
    if (!isLive(session, at)) {
      LOG(INFO) << "[WebUserSessions] Session " << logHandle(*hash) << " for '" << session.userId << "' expired";
      // An expiry goes to the end observer only; no removal is queued for the mesh.
      ended.push_back(Ended{hexOf(*hash), session.userId, EndCause::Expired});
      sessions_.erase(found);
    } else {
      session.lastActiveAt = at;
      session.lastUse = ++uses_;
      // The local time moves with each validation, the mesh's only in steps: after a publication
      // at 1000, validations up to 1599 stay local and one at 1600 is sent.
      if (at >= session.publishedActiveAt + kPublishActivitySeconds) {
        session.publishedActiveAt = at;
        upsertLocked(replication, *hash, session);
      }
      // Copied under the lock, since another thread may change or erase the entry as soon as it is
      // released.
      copy = session;
    }
  }
  if (!ended.empty()) {
    tellEnded(ended);
    return std::nullopt;
  }
  replicate(replication);
  return copy;
}

void WebUserSessions::setActiveRole(std::string_view token, std::uint32_t roleId) {
  const auto hash = hashToken(token);
  if (!hash) return;
  Replication replication;
  std::vector<Ended> ended;
  {
    std::lock_guard hold(mutex_);
    const auto found = sessions_.find(*hash);
    if (found == sessions_.end()) return;
    Session& session = found->second;
    if (!isLive(session, now())) {
      LOG(INFO) << "[WebUserSessions] Session " << logHandle(*hash) << " for '" << session.userId << "' expired";
      ended.push_back(Ended{hexOf(*hash), session.userId, EndCause::Expired});
      sessions_.erase(found);
    } else {
      // Choosing the same role again sends nothing and starts no new hold.
      if (session.activeRoleId == roleId) return;
      // lastActiveAt is left alone: choosing a role does not extend the session, only validate
      // does.
      session.activeRoleId = roleId;
      upsertLocked(replication, *hash, session);
    }
  }
  tellEnded(ended);
  replicate(replication);
}

void WebUserSessions::remove(std::string_view token) {
  const auto hash = hashToken(token);
  if (!hash) return;
  Replication replication;
  // Queued before the table is looked at, as the key depends on the token alone.
  replication.removed.push_back(hexOf(*hash));
  std::vector<Ended> ended;
  {
    std::lock_guard hold(mutex_);
    const auto found = sessions_.find(*hash);
    if (found != sessions_.end()) {
      LOG(INFO) << "[WebUserSessions] Removed session " << logHandle(*hash) << " for '" << found->second.userId
                << "' (logout)";
      ended.push_back(Ended{hexOf(*hash), found->second.userId, EndCause::SignedOut});
      sessions_.erase(found);
    }
  }
  tellEnded(ended);
  replicate(replication);
}

std::size_t WebUserSessions::removeOthersForUser(std::string_view user, std::string_view keepToken) {
  const auto keep = hashToken(keepToken);
  Replication replication;
  std::vector<Ended> ended;
  std::size_t count = 0;
  {
    std::lock_guard hold(mutex_);
    for (auto entry = sessions_.begin(); entry != sessions_.end();) {
      // A keepToken that cannot be hashed or matches no session spares none, so all of the user's
      // sessions end.
      if (entry->second.userId == user && (!keep || entry->first != *keep)) {
        replication.removed.push_back(hexOf(entry->first));
        ended.push_back(Ended{hexOf(entry->first), entry->second.userId, EndCause::PasswordChanged});
        // erase returns the next entry, so the loop advances here and must not increment as well.
        entry = sessions_.erase(entry);
        ++count;
      } else {
        ++entry;
      }
    }
  }
  if (count > 0)
    LOG(INFO) << "[WebUserSessions] Ended " << count << " other session(s) for '" << user << "' (password changed)";
  tellEnded(ended);
  replicate(replication);
  return count;
}

std::size_t WebUserSessions::removeAllForUser(std::string_view user, EndCause cause, bool revokeName) {
  std::size_t count = 0;
  std::vector<Ended> ended;
  std::vector<std::string> named;
  {
    std::lock_guard hold(mutex_);
    // The predicate runs once per entry and records it before it is erased, so the key and user
    // are still readable.
    count = std::erase_if(sessions_, [&](const auto& entry) {
      if (entry.second.userId != user) return false;
      ended.push_back(Ended{hexOf(entry.first), entry.second.userId, cause});
      // A coreId of 0 means minted here and not yet given an id by the mesh. Sessions of other
      // cores end in this table too but are not named.
      if (entry.second.coreId == 0 || entry.second.coreId == ownCoreId_) named.push_back(ended.back().key);
      return true;
    });
    if (revokeName) {
      const std::uint64_t at = now();
      pruneRevokedLocked(at);
      // Noted under the same lock that ended the sessions, so a sign-in that follows in this
      // second already finds the entry and is dated past it.
      noteRevokedLocked(std::string(user), at, at);
    }
  }
  if (count > 0)
    LOG(INFO) << "[WebUserSessions] Invalidated " << count << " session(s) for '" << user
              << "' (generation bump / account removal)";
  tellEnded(ended);
  // The user's revocation covers the sessions minted before its second; a
  // session minted in the second of an earlier revocation is dated the next
  // second, past this one, so each of this logical core's ended sessions is
  // named as well: the mesh would otherwise keep that one's copy and give it
  // back. Those of other logical cores stay theirs, as the revocation does.
  Replication replication;
  replication.removed = std::move(named);
  // Sent even when no session was found here, as other cores may hold some for this user.
  if (revokeName) replication.removedUsers.emplace_back(user);
  replicate(replication);
  return count;
}

// Each session is looked up once by the id it had before the call, so renames do not chain: with a
// to b and b to c, sessions of a end up at b, and a swap of two names works too.
std::size_t WebUserSessions::renameUsers(const std::map<std::string, std::string>& renames) {
  if (renames.empty()) return 0;
  std::size_t count = 0;
  Replication replication;
  {
    std::lock_guard hold(mutex_);
    for (auto& [hash, session] : sessions_) {
      const auto renamed = renames.find(session.userId);
      if (renamed == renames.end()) continue;
      session.userId = renamed->second;
      // The hold started here keeps the mesh's copy, still under the old id, from undoing the
      // rename.
      upsertLocked(replication, hash, session);
      ++count;
    }
  }
  replicate(replication);
  return count;
}

std::size_t WebUserSessions::sweepExpired() {
  std::size_t count = 0;
  std::vector<Ended> ended;
  {
    std::lock_guard hold(mutex_);
    // One reading of the time serves the whole sweep, so all entries are judged at the same
    // second.
    const std::uint64_t at = now();
    count = std::erase_if(sessions_, [&](const auto& entry) {
      if (isLive(entry.second, at)) return false;
      ended.push_back(Ended{hexOf(entry.first), entry.second.userId, EndCause::Expired});
      return true;
    });
  }
  if (count > 0) LOG(INFO) << "[WebUserSessions] Swept " << count << " expired session(s)";
  tellEnded(ended);
  return count;
}

std::optional<std::uint64_t> WebUserSessions::secondsToNextEnd() const {
  std::lock_guard hold(mutex_);
  if (sessions_.empty()) return std::nullopt;
  const std::uint64_t at = now();
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (const auto& [hash, session] : sessions_) first = std::min(first, endOf(session));
  // Sessions ending at 1500 and 1700 give 100 at 1400; an end already passed gives 0 instead of
  // wrapping.
  return first > at ? first - at : 0;
}

std::size_t WebUserSessions::size() const {
  std::lock_guard hold(mutex_);
  return sessions_.size();
}

std::size_t WebUserSessions::liveCount() const {
  std::lock_guard hold(mutex_);
  const std::uint64_t at = now();
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [&](const auto& entry) { return isLive(entry.second, at); }));
}

std::set<std::string> WebUserSessions::userIds() const {
  std::lock_guard hold(mutex_);
  std::set<std::string> users;
  for (const auto& [hash, session] : sessions_) users.insert(session.userId);
  return users;
}

// True only when all is known: a null user set, or a 0 for either core, proves nothing and gives
// false. With coreId 2, a session of core 3 for a user missing from the set is refused, while one
// of core 2 is kept.
bool WebUserSessions::foreignUnknown(const std::set<std::string>* knownUsers, std::int32_t coreId,
                                     std::int32_t sessionCore, const std::string& user) {
  return knownUsers && coreId != 0 && sessionCore != 0 && sessionCore != coreId && !knownUsers->contains(user);
}

// Works in two passes under one lock: the first takes in or updates the mesh's sessions and
// remembers their hashes, the second goes through the table for those the mesh did not confirm.
void WebUserSessions::importReplicas(const std::map<std::string, Replica>& replicas,
                                     const std::map<std::string, std::uint64_t>& tombstones,
                                     const std::map<std::string, std::uint64_t>& revocations,
                                     const std::set<std::string>* knownUsers, std::int32_t coreId) {
  auto revoked = [&](const std::string& user, std::uint64_t createdAt) {
    const auto found = revocations.find(user);
    // The revoked second itself counts: a revocation at 100 ends a session created at 100 and
    // spares one created at 101, the date create gives in that case.
    return found != revocations.end() && found->second >= createdAt;
  };
  Replication replication;
  std::size_t took = 0;
  std::size_t ended = 0;
  std::vector<Ended> endedHere;
  {
    std::lock_guard hold(mutex_);
    // Kept for removeAllForUser, which uses it to tell this core's sessions from those of others.
    ownCoreId_ = coreId;
    const std::uint64_t nowMs = steadyMs();
    const std::uint64_t at = now();
    // A core whose clock runs ahead dates its sessions ahead: taken as dated,
    // one minted there a year ahead would outlive its absolute and idle
    // lifetimes here by that year, so no copy is dated past this core's now
    // (and the skew a revocation is allowed).
    const auto dated = [latest = at + kRevocationSkewSeconds](std::uint64_t second) {
      // With now at 1000, a date of 9000 is taken as 1005, and one of 900 stays as it is.
      return std::min(second, latest);
    };
    pruneRevokedLocked(at);
    for (const auto& [user, second] : revocations) noteRevokedLocked(user, second, at);
    std::set<TokenHash> seen;
    for (const auto& [key, replica] : replicas) {
      const auto hash = hashOfHex(key);
      if (!hash || replica.user_id.empty()) continue;
      // Ended here and not yet in the mesh's tombstones: the mesh's copy is older.
      if (tombstones.contains(key)) continue;
      if (foreignUnknown(knownUsers, coreId, replica.core_id, replica.user_id)) continue;
      if (revoked(replica.user_id, replica.created_at)) continue;
      // Only replicas that passed the checks above are marked; a local copy of a refused one is
      // left for the second pass to judge.
      seen.insert(*hash);
      const auto found = sessions_.find(*hash);
      if (found != sessions_.end()) {
        Session& session = found->second;
        session.meshKnown = true;
        if (session.coreId == 0) session.coreId = replica.core_id;
        // The maximum keeps a late mesh copy from moving activity back, which could end a session
        // in use here.
        session.lastActiveAt = std::max(session.lastActiveAt, dated(replica.last_active_at));
        // Activity another core has published counts as published here as well, which puts off
        // this core's next upsert.
        session.publishedActiveAt = std::max(session.publishedActiveAt, dated(replica.last_active_at));
        // User and role are taken from the mesh only after the hold; until then the local change
        // stands.
        if (session.holdUntilMs <= nowMs) {
          session.userId = replica.user_id;
          session.activeRoleId = replica.active_role_id;
        }
        continue;
      }
      // hard_seconds becomes this copy's cap, so the shorter of both cores' absolute lifetimes
      // applies. idle_seconds is not taken: the idle lifetime is this core's own.
      Session session{replica.user_id,      replica.active_role_id, dated(replica.created_at),
                      dated(replica.last_active_at), replica.hard_seconds, replica.remember_me};
      session.meshKnown = true;
      session.coreId = replica.core_id;
      session.publishedActiveAt = session.lastActiveAt;
      sessions_.emplace(*hash, std::move(session));
      ++took;
    }
    for (auto entry = sessions_.begin(); entry != sessions_.end();) {
      Session& session = entry->second;
      if (seen.contains(entry->first)) {
        ++entry;
        continue;
      }
      // A session the mesh once had and now lacks has ended there. One it never showed is merely
      // new, and ends only by a tombstone, a revocation or a user unknown here.
      const bool gone = session.meshKnown || tombstones.contains(hexOf(entry->first)) ||
                        foreignUnknown(knownUsers, coreId, session.coreId, session.userId) ||
                        revoked(session.userId, session.createdAt);
      if (gone) {
        endedHere.push_back(Ended{hexOf(entry->first), session.userId, EndCause::EndedElsewhere});
        entry = sessions_.erase(entry);
        ++ended;
        continue;
      }
      // The mesh still lacks this session after its hold, so it is sent again, and the new hold
      // spaces the repeats. Minted at steady 20000, it is held until 25000; a state at 26000
      // without it sends it once more, and the next time is 31000 at the earliest.
      if (session.holdUntilMs <= nowMs) upsertLocked(replication, entry->first, session);
      ++entry;
    }
  }
  if (took > 0 || ended > 0)
    LOG(INFO) << "[WebUserSessions] From the mesh: took " << took << " session(s), ended " << ended
              << " ended elsewhere";
  tellEnded(endedHere);
  replicate(replication);
}
