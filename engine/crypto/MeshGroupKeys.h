#pragma once

// Group keys of multicast legs: a sending leg makes random keys and hands them
// to each receiver that asks, wrapped (AES-256-GCM) under the secret of a
// pairwise ML-KEM exchange made for that request. The schedule always knows
// the key in use and the one that comes next, so a receiver that fetched both
// opens the packets of the next rotation at once.
// Failures are empty results or false; nothing here logs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace mesh_group_keys {

// HKDF-SHA256 info of the wrapping key.
inline constexpr std::string_view kWrapInfo = "orvex-mesh group key wrap v1";
inline constexpr std::size_t kNonceBytes = 12;
// The 32-byte ciphertext of the key followed by its 16-byte tag.
inline constexpr std::size_t kSealedBytes = 48;

using Secret = std::array<std::uint8_t, 32>;

// The secret a leg's channel is made from under the key id (never 0).
struct GroupKey {
  std::uint32_t key_id = 0;
  Secret key{};
};

struct WrappedKey {
  std::uint32_t key_id = 0;
  std::array<std::uint8_t, kNonceBytes> nonce{};
  std::array<std::uint8_t, kSealedBytes> sealed{};
};

std::optional<GroupKey> Generate();
std::optional<WrappedKey> Wrap(const Secret& wrapping_secret, const GroupKey& group_key);
std::optional<GroupKey> Unwrap(const Secret& wrapping_secret, std::uint32_t key_id, const std::uint8_t* nonce,
                               std::size_t nonce_length, const std::uint8_t* sealed, std::size_t sealed_length);
// Overwrites the key with zeros.
void Wipe(GroupKey& key);

// The rotation of one sending leg: current has key id 0 until the first Rotate.
struct Schedule {
  GroupKey current;
  GroupKey next;

  // First call: current and next made fresh; later calls: next becomes
  // current and a fresh next is made. False (unchanged) when randomness fails.
  // A fresh key never has an id the schedule holds: receivers tell the keys
  // apart by their ids alone.
  bool Rotate();
  // As Rotate, with the fresh keys drawn from generate (Generate above).
  bool Rotate(const std::function<std::optional<GroupKey>()>& generate);
  ~Schedule();
};

}  // namespace mesh_group_keys
