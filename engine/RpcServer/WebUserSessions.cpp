/*
 * Mints, renames and ends sign-in sessions in one map keyed by token hash, with mutex_ held around
 * each access to it. create draws a token, hashes it and stores the session under the hash. Expiry
 * is not stored: isLive works it out from the two timestamps and the lifetimes, so an expired
 * session stays in the map and counts in size() until sweepExpired or removeAllForUser erases it.
 */
#include "RpcServer/WebUserSessions.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "RpcServer/LowerHex.h"
#include "logging/Log.h"

WebUserSessions::WebUserSessions(std::uint64_t idleSeconds, std::uint64_t hardSeconds, Clock clock)
    : idleSeconds_(idleSeconds), hardSeconds_(hardSeconds), clock_(std::move(clock)) {
  sessions_.max_load_factor(1.0f);
}

std::uint64_t WebUserSessions::nowEpochSeconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::uint64_t WebUserSessions::now() const { return clock_ ? clock_() : nowEpochSeconds(); }

// 32 random bytes become 64 hex digits. Failure of the random source gives no token rather than a
// predictable one.
std::optional<std::string> WebUserSessions::generateToken() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return orvex::LowerHex(bytes);
}

std::optional<WebUserSessions::TokenHash> WebUserSessions::hashToken(std::string_view token) {
  TokenHash hash{};
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), hash.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != hash.size())
    return std::nullopt;
  return hash;
}

std::string WebUserSessions::hexOf(const TokenHash& hash) { return orvex::LowerHex(hash); }

std::string WebUserSessions::logHandle(const TokenHash& hash) {
  return orvex::LowerHex(std::span<const unsigned char>(hash.data(), 8));
}

// With a configured idle time of 604800 seconds, a session without remember-me gets 86400; with
// 3600, both kinds get 3600.
std::uint64_t WebUserSessions::idleSecondsFor(bool rememberMe) const {
  return rememberMe ? idleSeconds_ : std::min(idleSeconds_, SHORT_IDLE_SECONDS);
}

// A session's own cap can shorten the configured lifetime but not extend it.
std::uint64_t WebUserSessions::hardSecondsFor(const Session& session) const {
  return session.hardCapSeconds == 0 ? hardSeconds_ : std::min(session.hardCapSeconds, hardSeconds_);
}

bool WebUserSessions::isLive(const Session& session, std::uint64_t now) const {
  return now < session.createdAt + hardSecondsFor(session) &&
         now < session.lastActiveAt + idleSecondsFor(session.rememberMe);
}

// The token and its hash are made before the lock is taken, so a failure leaves the map untouched
// and the lock is held just for the insert. Both timestamps start at the same second.
std::optional<std::string> WebUserSessions::create(std::string_view user, std::optional<std::uint32_t> activeRole,
                                                   bool rememberMe, std::optional<std::uint64_t> hardCap) {
  const auto token = generateToken();
  if (!token) return std::nullopt;
  const auto hash = hashToken(*token);
  if (!hash) return std::nullopt;
  const std::uint64_t at = now();
  {
    std::lock_guard hold(mutex_);
    sessions_[*hash] = Session{std::string(user), activeRole.value_or(0), at, at, hardCap.value_or(0), rememberMe};
  }
  LOG(INFO) << "[WebUserSessions] Minted session " << logHandle(*hash) << " for '" << user << "'";
  return token;
}

std::size_t WebUserSessions::removeAllForUser(std::string_view user) {
  std::size_t count = 0;
  {
    std::lock_guard hold(mutex_);
    count = std::erase_if(sessions_, [&](const auto& entry) { return entry.second.userId == user; });
  }
  if (count > 0)
    LOG(INFO) << "[WebUserSessions] Invalidated " << count << " session(s) for '" << user
              << "' (generation bump / account removal)";
  return count;
}

// Each session is looked up once by its old user id, so renames do not chain: with a to b and b to
// c, a session of a ends at b. The map's keys are token hashes, so changing the user inside the
// loop is harmless.
std::size_t WebUserSessions::renameUsers(const std::map<std::string, std::string>& renames) {
  if (renames.empty()) return 0;
  std::size_t count = 0;
  std::lock_guard hold(mutex_);
  for (auto& [hash, session] : sessions_) {
    const auto renamed = renames.find(session.userId);
    if (renamed == renames.end()) continue;
    session.userId = renamed->second;
    ++count;
  }
  return count;
}

std::size_t WebUserSessions::sweepExpired() {
  std::size_t count = 0;
  {
    std::lock_guard hold(mutex_);
    // One reading of the clock judges the whole sweep.
    const std::uint64_t at = now();
    count = std::erase_if(sessions_, [&](const auto& entry) { return !isLive(entry.second, at); });
  }
  if (count > 0) LOG(INFO) << "[WebUserSessions] Swept " << count << " expired session(s)";
  return count;
}

std::size_t WebUserSessions::size() const {
  std::lock_guard hold(mutex_);
  return sessions_.size();
}
