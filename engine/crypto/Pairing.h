#pragma once

// Pairing codes: a text an operator copies from one engine to another, naming
// the issuing engine's key-exchange endpoint and carrying a 32-byte pairing
// secret, plus the proof and mixing functions of the paired key exchange.
// Text: "orvex-stream-v1:" + base64url(version 1, L, endpoint (L bytes),
// pairing id (16), pairing secret (32)).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stream_keys::pairing {

inline constexpr std::string_view kPrefix = "orvex-stream-v1:";
inline constexpr std::string_view kInitiatorRole = "initiator";
inline constexpr std::string_view kResponderRole = "responder";
inline constexpr std::string_view kMixInfo = "orvex-stream pairing mix v1";

using PairingId = std::array<std::uint8_t, 16>;
using Secret = std::array<std::uint8_t, 32>;

struct Code {
  std::string endpoint;  // 1 to 255 bytes
  PairingId pairing_id{};
  Secret pairing_secret{};
};

// A fresh code; none for an empty or too long endpoint or when randomness fails.
std::optional<Code> NewCode(std::string_view endpoint);
std::string Encode(const Code& code);
std::optional<Code> Decode(std::string_view text);
std::string PairingIdText(const PairingId& id);

// HMAC-SHA256(pairing secret, role || 0x00 || transcript).
Secret Proof(const Secret& secret, std::string_view role, const std::vector<std::uint8_t>& transcript);
// Constant-time; false at once for a proof that is not 32 bytes.
bool ProofMatches(const Secret& secret, std::string_view role, const std::vector<std::uint8_t>& transcript,
                  const std::vector<std::uint8_t>& proof);
// HKDF-SHA256(shared secret || pairing secret, info "orvex-stream pairing mix v1").
std::optional<Secret> Mix(const Secret& shared_secret, const Secret& pairing_secret);

}  // namespace stream_keys::pairing
