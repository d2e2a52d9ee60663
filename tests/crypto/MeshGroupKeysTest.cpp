// Group keys of multicast legs: wrapping round trips only under the same
// secret, key id, nonce and sealed bytes; the schedule always holds the key in
// use and the next one.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "crypto/MeshGroupKeys.h"

namespace {

namespace gk = mesh_group_keys;

gk::Secret GroupWrapSecret(std::uint8_t fill) {
  gk::Secret secret;
  secret.fill(fill);
  return secret;
}

TEST(MeshGroupKeysTest, UnwrapGivesBackTheWrappedKeyOnlyWhenNothingChanged) {
  const auto key = gk::Generate();
  ASSERT_TRUE(key);
  EXPECT_NE(key->key_id, 0u);
  const gk::Secret secret = GroupWrapSecret(7);
  const auto wrapped = gk::Wrap(secret, *key);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->key_id, key->key_id);

  const auto back = gk::Unwrap(secret, wrapped->key_id, wrapped->nonce.data(), 12, wrapped->sealed.data(), 48);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key_id, key->key_id);
  EXPECT_EQ(back->key, key->key);

  struct Case {
    const char* name;
    gk::Secret secret;
    std::uint32_t key_id;
    std::size_t nonce_length;
    std::size_t sealed_length;
    int flip;  // byte of sealed to change, -1 none
  };
  const std::vector<Case> refused = {
      {"another secret", GroupWrapSecret(8), key->key_id, 12, 48, -1},
      {"another key id", secret, key->key_id ^ 1u, 12, 48, -1},
      {"key id 0", secret, 0, 12, 48, -1},
      {"11-byte nonce", secret, key->key_id, 11, 48, -1},
      {"47-byte sealed", secret, key->key_id, 12, 47, -1},
      {"changed ciphertext", secret, key->key_id, 12, 48, 3},
      {"changed tag", secret, key->key_id, 12, 48, 40},
  };
  for (const auto& c : refused) {
    auto sealed = wrapped->sealed;
    if (c.flip >= 0) sealed[c.flip] ^= 0x01;
    EXPECT_FALSE(gk::Unwrap(c.secret, c.key_id, wrapped->nonce.data(), c.nonce_length, sealed.data(), c.sealed_length))
        << c.name;
  }
}

TEST(MeshGroupKeysTest, WrappingTwiceUsesFreshNonces) {
  const auto key = gk::Generate();
  ASSERT_TRUE(key);
  const auto a = gk::Wrap(GroupWrapSecret(1), *key);
  const auto b = gk::Wrap(GroupWrapSecret(1), *key);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->sealed, b->sealed);
}

TEST(MeshGroupKeysTest, ScheduleFillsBothKeysThenMovesNextToCurrent) {
  gk::Schedule schedule;
  EXPECT_EQ(schedule.current.key_id, 0u);
  ASSERT_TRUE(schedule.Rotate());
  EXPECT_NE(schedule.current.key_id, 0u);
  EXPECT_NE(schedule.next.key_id, 0u);
  EXPECT_NE(schedule.current.key_id, schedule.next.key_id);
  EXPECT_NE(schedule.current.key, schedule.next.key);
  for (int i = 0; i < 3; ++i) {
    const gk::GroupKey next = schedule.next;
    ASSERT_TRUE(schedule.Rotate());
    EXPECT_EQ(schedule.current.key_id, next.key_id);
    EXPECT_EQ(schedule.current.key, next.key);
    EXPECT_NE(schedule.next.key_id, next.key_id);
  }
}

// Receivers tell group keys apart by their ids alone: a fresh key whose id the
// schedule holds is drawn again, and a source that keeps repeating fails.
TEST(MeshGroupKeysTest, AFreshKeyNeverRepeatsAHeldId) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> ids;  // the ids the source gives, in order
    int rotations;
    bool ok;  // of the last rotation
    std::uint32_t current;
    std::uint32_t next;
  };
  const std::vector<Case> cases = {
      {"first rotation, the second id repeats the first", {7, 7, 9}, 1, true, 7, 9},
      {"a later rotation, the fresh id repeats next", {7, 9, 9, 11}, 2, true, 9, 11},
      {"a later rotation, the fresh id repeats current", {7, 9, 7, 11}, 2, true, 9, 11},
      {"a source that repeats one id", std::vector<std::uint32_t>(20, 7), 1, false, 0, 0},
  };
  for (const Case& c : cases) {
    std::size_t at = 0;
    const auto source = [&]() -> std::optional<gk::GroupKey> {
      if (at == c.ids.size()) return std::nullopt;
      gk::GroupKey key;
      key.key_id = c.ids[at];
      key.key.fill(static_cast<std::uint8_t>(++at));
      return key;
    };
    gk::Schedule schedule;
    bool ok = true;
    for (int i = 0; i < c.rotations; ++i) ok = schedule.Rotate(source);
    EXPECT_EQ(ok, c.ok) << c.what;
    EXPECT_EQ(schedule.current.key_id, c.current) << c.what;
    EXPECT_EQ(schedule.next.key_id, c.next) << c.what;
  }
}

}  // namespace
