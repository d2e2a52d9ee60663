// Password hashes, reset codes, the sign-in throttle and monitor tokens of
// WebUserService.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "common/LowerHex.h"
#include "web_users/WebUserService.h"
#include "logging/Log.h"

namespace {

// First field of a stored hash. verifyPassword refuses any other scheme name, so changing this
// text would invalidate the hashes already stored.
constexpr char kScheme[] = "pbkdf2_sha256";
// Used for new hashes only: verifyPassword takes the lengths of salt and key from the stored text,
// so hashes made with other sizes still verify.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// The largest iteration count a stored hash may name.
constexpr std::uint64_t kMaxIterations = 100000000;
// Reset codes: capital letters without I and O, digits 2 to 9; 32 of them, so
// the low 5 bits of a random byte pick each one evenly.
constexpr char kResetAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Six characters out of 32 give 32^6, about 1.07 billion codes, or 30 random bits.
constexpr std::size_t kResetCodeLength = 6;
// Failed sign-ins of a name before it is locked (SignInThrottle's schedule).
constexpr std::int32_t kFreeFailures = 5;
// How long an attempt waits for a name's attempts in flight to end before it
// is answered busy; as long as a sign-in waits for a derivation.
constexpr auto kAdmissionWait = std::chrono::seconds(2);

// The size of key on entry decides how many bytes are derived, so the caller has to size it first.
bool Derive(std::string_view password, const std::vector<unsigned char>& salt, std::uint32_t iterations,
            std::vector<unsigned char>& key) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(key.size()), key.data()) == 1;
}

// The parts are views into text and mustn't outlive it. Text without a dollar sign gives one part,
// the whole text; a trailing dollar sign gives an empty last part.
std::vector<std::string_view> SplitAtDollar(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('$', start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// CRYPTO_memcmp needs equal lengths, hence the size check first; its running time then doesn't
// depend on where the texts differ.
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// An empty password gives an empty string, which is a valid result, while nullopt means that the
// random source or the derivation failed. Callers must tell the two apart.
std::optional<std::string> WebUserService::hashPassword(std::string_view password) {
  if (password.empty()) return std::string();
  std::vector<unsigned char> salt(kSaltBytes);
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    LOG(ERROR) << "[WebUserService] hashPassword: RAND_bytes failed for salt";
    return std::nullopt;
  }
  std::vector<unsigned char> key(kKeyBytes);
  if (!Derive(password, salt, kHashIterations, key)) {
    LOG(ERROR) << "[WebUserService] hashPassword: PBKDF2 derivation failed";
    return std::nullopt;
  }
  // Four fields joined by dollar signs: scheme, iteration count, salt as 32 hex digits and key as
  // 64. Storing the count lets verifyPassword repeat the derivation after kHashIterations has
  // changed.
  return std::string(kScheme) + "$" + std::to_string(kHashIterations) + "$" + orvex::LowerHex(salt) + "$" +
         orvex::LowerHex(key);
}

// The result is a plain decimal number without a dollar sign, which is how verifyPassword
// recognises this older form.
std::string WebUserService::legacyHashPassword(std::string_view password) {
  if (password.empty()) return {};
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a 64-bit offset basis
  for (const char c : password) {
    // Without the cast a byte above 127 could be sign-extended where char is signed, and the
    // result would differ between platforms.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;  // FNV-1a 64-bit prime
  }
  return std::to_string(hash);
}

// Sets rehash to true only along with a true result, to tell the caller that the stored hash has
// the older form or another iteration count. An empty stored hash matches nothing, not even an
// empty password, so accounts without a password have to be handled by the caller.
bool WebUserService::verifyPassword(std::string_view password, std::string_view stored, bool* rehash) {
  if (rehash != nullptr) *rehash = false;
  if (stored.empty()) return false;
  const std::vector<std::string_view> parts = SplitAtDollar(stored);
  if (parts.size() == 1) {
    if (!SameText(legacyHashPassword(password), stored)) return false;
    if (rehash != nullptr) *rehash = true;
    return true;
  }
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  std::uint64_t iterations = 0;
  const auto [end, failure] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // The whole field must be a number: 1000x stops the parser at the x and is refused. The upper
  // limit also keeps the count within the 32-bit types that it is cast to for the derivation.
  if (failure != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1 ||
      iterations > kMaxIterations)
    return false;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> expected;
  if (!fromHex(parts[2], salt) || salt.empty() || !fromHex(parts[3], expected) || expected.empty()) return false;
  // Sized like the stored key, because the comparison below reads that many bytes from both.
  std::vector<unsigned char> key(expected.size());
  if (!Derive(password, salt, static_cast<std::uint32_t>(iterations), key)) return false;
  if (CRYPTO_memcmp(key.data(), expected.data(), key.size()) != 0) return false;
  if (rehash != nullptr) *rehash = iterations != kHashIterations;
  return true;
}

// Empty text succeeds with no bytes, so a caller that needs some has to check for that, as
// verifyPassword does. On failure bytes is left empty rather than half filled.
bool WebUserService::fromHex(std::string_view text, std::vector<unsigned char>& bytes) {
  bytes.clear();
  if (text.size() % 2 != 0) return false;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) {
      bytes.clear();
      return false;
    }
    // Example: 4f gives 4 and 15, and 4 * 16 + 15 is 79.
    bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  return true;
}

std::optional<std::string> WebUserService::generateResetToken() {
  std::array<unsigned char, kResetCodeLength> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    LOG(ERROR) << "[WebUserService] generateResetToken: RAND_bytes failed";
    return std::nullopt;
  }
  std::string code;
  // Example: byte 227 has the low five bits 3 and picks D; low bits of 31 pick the last character,
  // 9.
  for (const unsigned char byte : bytes) code += kResetAlphabet[byte & 0x1f];
  return code;
}

// Drops everything but ASCII letters and digits and turns letters into capitals, so a code typed
// as ab-3 k compares as AB3K.
std::string WebUserService::normalizeToken(std::string_view text) {
  std::string normalized;
  for (const char c : text) {
    if (c >= 'a' && c <= 'z') {
      normalized += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      normalized += c;
    }
  }
  return normalized;
}

// ---- The sign-in throttle (main mutex held) ----

std::int64_t WebUserService::throttleRemaining(const std::string& key) const {
  return throttle_.lockedSeconds(key, throttleSeconds());
}

// Expects the main mutex to be held. The failure goes to the watch for bursts first and then to
// the throttle, which may lock the key.
void WebUserService::recordAuthFailure(const std::string& key) {
  const auto [typed, address] = SignInThrottle::Split(key);
  // The shortened name, with control characters replaced so that it can't break a log line, goes
  // to the log and the failure watch; the throttle counts under the full key.
  std::string name(typed.substr(0, 64));
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  // Read before the failure is added, so the sweep is rescheduled once when a burst begins and not
  // again for the failures that follow in it.
  const bool burst = failureWatch_.raised();
  failureWatch_.failed(throttleSeconds(), name, std::string(address));
  // The sweep looks at a burst's condition while it stands, to clear it once over.
  if (!burst && failureWatch_.raised()) rescheduleSweep();
  // A directory sign-in's key names the directory account, which the
  // table may not hold.
  constexpr std::string_view kDirectory = "directory:";
  const bool knownName = typed.starts_with(kDirectory)
                             ? findDirectoryNameLocked(std::string(typed.substr(kDirectory.size()))) != nullptr
                             : tables_.users.contains(std::string(typed));
  const SignInThrottle::Failures failures = throttle_.fail(key, knownName, throttleSeconds());
  if (failures.lockedFor == 0) return;
  // At most one such line is written per second; the lock itself holds whether or not it is
  // logged.
  LOG_EVERY_N_SEC(WARNING, 1) << "[WebUserService] Sign-ins of '" << name << "' from "
                              << (address.empty() ? std::string("any address") : std::string(address))
                              << " are locked for " << failures.lockedFor << " s after " << failures.inARow
                              << " failed attempts in a row";
}

void WebUserService::clearAuthFailures(const std::string& key) {
  throttle_.forget(key);
  // Attempts waiting behind those in flight may be admitted now.
  authAttemptEnded_.notify_all();
}

// Waits on the caller's lock, which is released meanwhile, so state read before the call may have
// changed after it. A refusal with a positive wait means the name is locked; a refusal with 0
// means busy.
WebUserService::AuthAdmission WebUserService::admitAuthAttemptLocked(const std::string& key,
                                                                     std::unique_lock<std::mutex>& lock) {
  const auto deadline = std::chrono::steady_clock::now() + kAdmissionWait;
  while (true) {
    // Asked again after each wake-up, since an attempt that was in flight may have locked the name
    // in the meantime.
    if (const std::int64_t wait = throttleRemaining(key); wait > 0) return {false, wait};
    const std::int32_t inFlight = authAttemptsInFlightLocked(key);
    const std::int32_t failures = throttle_.failures(key);
    // This attempt's failure would be counted after every one in flight: it
    // may be checked when none of those could have locked the name first.
    if (inFlight == 0 || failures + inFlight <= kFreeFailures) {
      // Example: 3 failures and 2 attempts in flight make 5, so this one is admitted; with 3 in
      // flight it waits. An admitted attempt must be finished with endAuthAttemptLocked, or its
      // count would hold back later ones.
      ++authInFlight_[key];
      return {true, 0};
    }
    if (std::chrono::steady_clock::now() >= deadline) return {false, 0};
    authAttemptEnded_.wait_until(lock, deadline);
  }
}

// Wakes all waiters because attempts for different keys share one condition variable; a single
// wake-up could reach one that still can't go on.
void WebUserService::endAuthAttemptLocked(const std::string& key) {
  if (const auto entry = authInFlight_.find(key); entry != authInFlight_.end() && --entry->second <= 0)
    authInFlight_.erase(entry);
  authAttemptEnded_.notify_all();
}

std::int32_t WebUserService::authAttemptsInFlightLocked(const std::string& key) const {
  const auto entry = authInFlight_.find(key);
  return entry == authInFlight_.end() ? 0 : entry->second;
}

// Locks the main mutex itself, unlike its neighbours, so the caller mustn't hold it.
void WebUserService::pruneAuthThrottle() {
  std::lock_guard hold(usersMutex_);
  throttle_.forgetUnlocked(throttleSeconds());
  failureWatch_.tick(throttleSeconds());
}

std::int64_t WebUserService::throttleSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(steadyNow().time_since_epoch()).count();
}

// ---- Monitor tokens ----

std::optional<std::string> WebUserService::consumeMonitorToken(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::lock_guard hold(usersMutex_);
  const auto found = monitorTokens_.find(std::string(token));
  if (found == monitorTokens_.end()) return std::nullopt;
  // Moved out first because erasing invalidates the iterator. The token is gone before its expiry
  // is checked, so it works once at most, and an expired one is cleared away too.
  MonitorToken used = std::move(found->second);
  monitorTokens_.erase(found);
  if (steadyNow() > used.expiry) return std::nullopt;
  return std::move(used.requestedBy);
}

// Takes no lock, although consumeMonitorToken guards the same map with usersMutex_: the caller has
// to hold it. A token exactly at its expiry survives, just as it is still accepted there.
void WebUserService::pruneMonitorTokens() {
  const auto now = steadyNow();
  std::erase_if(monitorTokens_, [now](const auto& entry) { return entry.second.expiry < now; });
}
