#pragma once

// The browser panel's sign-in sessions, in memory only. A session is known by
// the SHA-256 of its token: the token itself is handed out once and never
// kept or logged (log lines carry the first 8 bytes of the hash). A session
// ends after its idle lifetime without activity (one day at most without
// remember-me) or at its absolute lifetime, whichever comes first; at the
// boundary second it has expired. All operations are safe from any thread.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

class WebUserSessions {
 public:
  // Without remember-me the idle lifetime is at most one day.
  static constexpr std::uint64_t SHORT_IDLE_SECONDS = 86400;

  using TokenHash = std::array<unsigned char, 32>;
  // Unix seconds; the system clock unless a test gives its own.
  using Clock = std::function<std::uint64_t()>;

  struct Session {
    std::string userId;
    // The role chosen for the panel; 0 while none is.
    std::uint32_t activeRoleId = 0;
    std::uint64_t createdAt = 0;     // Unix seconds of the sign-in
    std::uint64_t lastActiveAt = 0;  // Unix seconds of the last validation
    // A cap on this session's absolute lifetime; 0: none.
    std::uint64_t hardCapSeconds = 0;
    bool rememberMe = false;
  };

  // The lifetimes come from [sessions] of "web_panel.ini".
  WebUserSessions(std::uint64_t idleSeconds, std::uint64_t hardSeconds, Clock clock = {});

  // A new session; its token (64 lower-case hex digits), or none when random
  // bytes or hashing fail.
  std::optional<std::string> create(std::string_view user, std::optional<std::uint32_t> activeRole, bool rememberMe,
                                    std::optional<std::uint64_t> hardCap);
  // Ends every session of the user; how many.
  std::size_t removeAllForUser(std::string_view user);
  // Moves the sessions of each old user id to the new one; how many.
  std::size_t renameUsers(const std::map<std::string, std::string>& renames);
  // Drops the expired sessions; how many.
  std::size_t sweepExpired();
  std::size_t size() const;

  std::uint64_t idleSecondsFor(bool rememberMe) const;
  std::uint64_t hardSecondsFor(const Session& session) const;
  bool isLive(const Session& session, std::uint64_t now) const;

  static std::optional<std::string> generateToken();
  static std::optional<TokenHash> hashToken(std::string_view token);
  static std::string hexOf(const TokenHash& hash);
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

  const std::uint64_t idleSeconds_;
  const std::uint64_t hardSeconds_;
  const Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<TokenHash, Session, TokenHashHasher> sessions_;
};
