#pragma once

// The browser panel's sign-in sessions, in memory only. A session is known by
// the SHA-256 of its token: the token itself is handed out once and never
// kept or logged (log lines carry the first 8 bytes of the hash). A session
// ends after its idle lifetime without activity (one day at most without
// remember-me) or at its absolute lifetime, whichever comes first; at the
// boundary second it has expired. All operations are safe from any thread.
//
// Every change a mesh should know of (a new session, a chosen role, activity
// at most once per 600 s, a logout, the end of a user's sessions) is handed
// to the replicator, outside the lock; importReplicas merges the mesh's
// sessions back. Without a replicator the changes are dropped.
//
// Every end of a session, whatever decides it (its expiry found by a
// validation or a sweep, a logout, a password change, a revocation or removal
// of the user, the mesh), is told to the end observer, outside the lock, with
// its cause: the browser panels bound to the session keep nothing of it.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

class WebUserSessions {
 public:
  // Without remember-me the idle lifetime is at most one day.
  static constexpr std::uint64_t SHORT_IDLE_SECONDS = 86400;

  using TokenHash = std::array<unsigned char, 32>;
  // Unix seconds; the system clock unless a test gives its own.
  using Clock = std::function<std::uint64_t()>;
  // Steady milliseconds, for the hold of local changes against the mesh.
  using SteadyClock = std::function<std::uint64_t()>;
  // After a local change the mesh's older copy does not undo it for this long.
  static constexpr std::uint64_t kHoldMs = 5000;
  // Activity reaches the mesh at most this often per session.
  static constexpr std::uint64_t kPublishActivitySeconds = 600;
  // The sessions one user holds at most: a sign-in beyond them ends the
  // user's least recently active one, so that signing in again and again
  // (every sign-in is a new session, kept for days) cannot grow the table
  // and the mesh's copy of it without end.
  static constexpr std::size_t kMaxSessionsPerUser = 256;

  struct Session {
    std::string userId;
    // The role chosen for the panel; 0 while none is.
    std::uint32_t activeRoleId = 0;
    std::uint64_t createdAt = 0;     // Unix seconds of the sign-in
    std::uint64_t lastActiveAt = 0;  // Unix seconds of the last validation
    // A cap on this session's absolute lifetime; 0: none.
    std::uint64_t hardCapSeconds = 0;
    bool rememberMe = false;
    // Found in a mesh state at least once: from then on the mesh decides.
    bool meshKnown = false;
    // The logical core that minted it; 0: this one.
    std::int32_t coreId = 0;
    // The last activity handed to the mesh, Unix seconds.
    std::uint64_t publishedActiveAt = 0;
    // Steady ms until which a mesh copy does not overwrite user and role.
    std::uint64_t holdUntilMs = 0;
    // The order of this core's sign-ins and validations, which tells apart
    // sessions last active in the same second; 0: not used here yet.
    std::uint64_t lastUse = 0;
  };

  // One session as the mesh carries it.
  struct Replica {
    std::string user_id;
    std::uint32_t active_role_id = 0;
    std::uint64_t created_at = 0;
    std::uint64_t last_active_at = 0;
    std::uint64_t hard_seconds = 0;
    std::uint64_t idle_seconds = 0;
    bool remember_me = false;
    std::int32_t core_id = 0;
    bool operator==(const Replica&) const = default;
  };

  // One batch of changes for the mesh, keyed by session key (64 hex digits).
  struct Replication {
    std::vector<std::pair<std::string, Replica>> upserts;
    std::vector<std::string> removed;
    std::vector<std::string> removedUsers;
    bool empty() const { return upserts.empty() && removed.empty() && removedUsers.empty(); }
  };
  using Replicator = std::function<void(const Replication&)>;

  enum class EndCause { Expired, SignedOut, PasswordChanged, Revoked, Removed, EndedElsewhere, Superseded };
  // One ended session: its key (64 hex digits, the panel's session tag), its user and why.
  struct Ended {
    std::string key;
    std::string userId;
    EndCause cause = EndCause::Expired;
  };
  using EndObserver = std::function<void(const std::vector<Ended>&)>;
  // The text a panel signed out by this cause is shown (a websocket close reason: under 123 bytes).
  static const char* EndReason(EndCause cause);

  // The lifetimes come from [sessions] of "web_panel.ini".
  WebUserSessions(std::uint64_t idleSeconds, std::uint64_t hardSeconds, Clock clock = {}, SteadyClock steady = {});

  // A new session; its token (64 lower-case hex digits), or none when random
  // bytes or hashing fail.
  std::optional<std::string> create(std::string_view user, std::optional<std::uint32_t> activeRole, bool rememberMe,
                                    std::optional<std::uint64_t> hardCap);
  // The live session of the token, its activity refreshed; none when unknown
  // or expired (an expired one is forgotten).
  std::optional<Session> validate(std::string_view token);
  void setActiveRole(std::string_view token, std::uint32_t roleId);
  // Logout: also a session this core never knew reaches the mesh.
  void remove(std::string_view token);
  // Ends every session of the user but the one of keepToken; how many.
  std::size_t removeOthersForUser(std::string_view user, std::string_view keepToken);
  // Ends every session of the user; how many. Unless revokeName is false
  // (the name is another user's from now on), the mesh is also told that
  // the name's sessions up to this second are revoked.
  std::size_t removeAllForUser(std::string_view user, EndCause cause = EndCause::Revoked, bool revokeName = true);
  // Moves the sessions of each old user id to the new one; how many.
  std::size_t renameUsers(const std::map<std::string, std::string>& renames);
  // Drops the expired sessions; how many.
  std::size_t sweepExpired();
  // Every entry of the table, expired ones not yet forgotten included.
  std::size_t size() const;
  // The sessions that would validate now: an expired one stays in the table
  // until a validation or the hourly sweep forgets it, and is not counted.
  std::size_t liveCount() const;
  // Seconds from now until the first session in the table ends by its
  // lifetimes (0 when one already has); none while the table is empty.
  std::optional<std::uint64_t> secondsToNextEnd() const;
  // The users that hold a session here.
  std::set<std::string> userIds() const;
  void setReplicator(Replicator replicator);
  void setEndObserver(EndObserver observer);
  // Merges a mesh state: its sessions by key, the keys of ended sessions, the
  // users whose sessions up to a second were revoked, the users known here
  // (when given) and this core's logical id (0: none).
  void importReplicas(const std::map<std::string, Replica>& replicas, const std::map<std::string, std::uint64_t>& tombstones,
                      const std::map<std::string, std::uint64_t>& revocations, const std::set<std::string>* knownUsers,
                      std::int32_t coreId);

  std::uint64_t idleSecondsFor(bool rememberMe) const;
  std::uint64_t hardSecondsFor(const Session& session) const;
  bool isLive(const Session& session, std::uint64_t now) const;
  // Seconds until the absolute end, at most the idle lifetime; 0 when past.
  std::uint64_t cookieMaxAge(const Session& session) const;
  std::uint64_t hardSeconds() const { return hardSeconds_; }

  static std::optional<std::string> generateToken();
  static std::optional<TokenHash> hashToken(std::string_view token);
  static std::string hexOf(const TokenHash& hash);
  // A session key back to its hash: exactly 64 lower-case hex digits.
  static std::optional<TokenHash> hashOfHex(std::string_view key);
  Replica replicaOf(const Session& session) const;
  // The form of a session in log lines: the first 8 bytes of its hash in hex.
  static std::string logHandle(const TokenHash& hash);
  static std::uint64_t nowEpochSeconds();

 private:
  struct TokenHashHasher {
    std::size_t operator()(const TokenHash& hash) const {
      std::uint64_t head = 0;
      std::memcpy(&head, hash.data(), sizeof head);
      return static_cast<std::size_t>(head);
    }
  };

  std::uint64_t now() const;
  std::uint64_t steadyMs() const;
  void upsertLocked(Replication& replication, const TokenHash& hash, Session& session);
  void replicate(const Replication& replication);
  void tellEnded(const std::vector<Ended>& ended);
  // The end of a session by its lifetimes, Unix seconds.
  std::uint64_t endOf(const Session& session) const;
  // The test of another logical core's session for a user unknown here.
  static bool foreignUnknown(const std::set<std::string>* knownUsers, std::int32_t coreId, std::int32_t sessionCore,
                             const std::string& user);

  const std::uint64_t idleSeconds_;
  const std::uint64_t hardSeconds_;
  const Clock clock_;
  const SteadyClock steady_;
  mutable std::mutex mutex_;
  Replicator replicator_;
  EndObserver endObserver_;
  std::unordered_map<TokenHash, Session, TokenHashHasher> sessions_;
  // The last Session::lastUse given.
  std::uint64_t uses_ = 0;
  // Users whose sessions were all ended in the current second (here or by
  // the mesh's revocations) and that second: revocations count whole
  // seconds and end the sessions made at or before theirs, so a session
  // made in that second is dated the second after, or the revocation would
  // end it too as soon as the mesh's next state arrives.
  std::unordered_map<std::string, std::uint64_t> revokedAt_;
  // This core's logical id as the last mesh state gave it (0: none yet): the
  // sessions an end of a user's sessions names to the mesh are its own.
  std::int32_t ownCoreId_ = 0;
  static constexpr std::uint64_t kRevocationSkewSeconds = 5;
  void pruneRevokedLocked(std::uint64_t now);
  void noteRevokedLocked(const std::string& user, std::uint64_t at, std::uint64_t now);
};
