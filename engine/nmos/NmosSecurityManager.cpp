/*
 * Decides whether a REST request may proceed by checking its bearer token. Authorize splits the
 * token at its first two dots, computes the HMAC of the text before the second and compares its
 * base64url form with the rest. ExpiryValid sees the claims after the signature has matched, and
 * measures them against clock_. Configure writes the settings that Authorize reads without a lock,
 * so it has to finish before requests arrive.
 */
#include "nmos/NmosSecurityManager.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>

#include "http/HttpMessage.h"
#include "logging/Log.h"

namespace nmos {

namespace {

constexpr const char* kBearer = "Bearer ";
constexpr std::size_t kBearerLength = 7;

// Counts from the Unix epoch, as a JWT's "exp" does, so the two compare directly.
std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int Base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Characters outside the alphabet are skipped; leftover bits are dropped.
std::string Base64UrlDecode(const std::string& text) {
  std::string out;
  // Bits already written out move up and fall off the top; the mask below keeps them out of later
  // bytes. "TQ" gives 19 and 16: 1232 in 12 bits, shifted right by 4 is 77, "M", and four bits are
  // dropped.
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    const int value = Base64UrlValue(c);
    if (value < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// Takes as long for every pair of texts of one length.
bool SecureEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // No early exit at the first difference, or the time taken would tell how much of a guessed
  // signature was right.
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return difference == 0;
}

}  // namespace

std::string Base64UrlEncode(const unsigned char* bytes, std::size_t length) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  // One leftover byte becomes two characters, two become three. A 32-byte SHA-256 MAC is ten whole
  // groups and two bytes, so 43 characters.
  if (length - i == 1) {
    const unsigned v = bytes[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
  } else if (length - i == 2) {
    const unsigned v = bytes[i] << 16 | bytes[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  }
  return out;
}

NmosSecurityManager::NmosSecurityManager() : NmosSecurityManager(SystemSeconds) {}
NmosSecurityManager::NmosSecurityManager(Clock clock) : clock_(std::move(clock)) {}

void NmosSecurityManager::Configure(bool required, std::string secret) {
  required_ = required;
  secret_ = std::move(secret);
  if (!required_) return;
  if (secret_.empty()) {
    LOG(WARNING) << "NMOS authorization required (BCP-003-02) but nmos_auth_secret is not set; every request "
                    "is refused until a secret is configured";
  } else {
    LOG(INFO) << "NMOS authorization required (BCP-003-02), HS256 verification enabled";
  }
}

bool NmosSecurityManager::Authorize(const orvex::http::Request& request, std::string& reason) const {
  if (!required_) return true;
  if (!request.hasHeader("Authorization")) {
    reason = "Missing Authorization header";
    return false;
  }
  const std::string value = request.header("Authorization");
  if (value.size() < kBearerLength + 1 || value.compare(0, kBearerLength, kBearer) != 0) {
    reason = "Authorization header must be a Bearer token";
    return false;
  }
  if (secret_.empty()) {
    reason = "No token secret is configured";
    return false;
  }
  const std::string token = value.substr(kBearerLength);
  const std::size_t d1 = token.find('.');
  // Further dots stay in the signature part, which then cannot match, as the alphabet has no dot.
  const std::size_t d2 = d1 == std::string::npos ? std::string::npos : token.find('.', d1 + 1);
  if (d2 == std::string::npos) {
    reason = "Malformed JWT";
    return false;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  // The MAC covers the first two parts as sent, still encoded, with the dot between them: for
  // "ab.cd.sig" d2 is 5 and "ab.cd" is signed.
  if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
           reinterpret_cast<const unsigned char*>(token.data()), d2, mac, &mac_length) == nullptr) {
    reason = "Signature computation failed";
    return false;
  }
  // Comparing encoded texts avoids Base64UrlDecode, which skips foreign characters and would let
  // differently written signatures pass as equal.
  if (!SecureEquals(Base64UrlEncode(mac, mac_length), token.substr(d2 + 1))) {
    reason = "Invalid token signature";
    return false;
  }
  return ExpiryValid(token.substr(d1 + 1, d2 - d1 - 1), reason);
}

bool NmosSecurityManager::ExpiryValid(const std::string& payload, std::string& reason) const {
  // With false as the last argument a parse error yields a discarded value instead of an
  // exception.
  const nlohmann::json claims = nlohmann::json::parse(Base64UrlDecode(payload), nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return true;
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return true;
  const double value = exp->get<double>();
  // Beyond what a 64-bit second count holds an expiry lies ages ahead or
  // ages ago: the first is not yet reached, the second long passed.
  if (!std::isfinite(value) || value >= 9.2e18) return true;
  // The range tests come first because casting a double beyond 64 bits is undefined. The fraction
  // is cut: an expiry of 1000.9 still passes at 1000 and is refused from 1001.
  if (value <= -9.2e18 || clock_() > static_cast<std::int64_t>(value)) {
    reason = "Token expired";
    return false;
  }
  return true;
}

}  // namespace nmos
