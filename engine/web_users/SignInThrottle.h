#pragma once

// SignInThrottle: the failed sign-ins of each name from each address (an
// IPv6 one by its /64 network), and the lock they earn (five failures in a
// row are free; the sixth locks the name for that address for 5 s, each
// further one doubles the lock up to 300 s). Its memory is bounded where the failures arrive, whatever names
// and addresses a client makes up:
// - one address keeps at most unknownNamesPerAddress entries of names no
//   account has; a further made-up name from it takes the place of its own
//   oldest one, never another address's entry nor an account's;
// - the table keeps at most `entries` entries in all; a failure past that
//   forgets the oldest entry of a made-up name from the address holding the
//   most of them, and only when none is left, the oldest entry of the address
//   holding the most entries. So the failures counted against real accounts
//   (their lock-out state) stay while made-up names come and go, and a
//   flood, from one address or many, gives way before a quiet address does.
// Not thread-safe: its owner's lock guards it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

class SignInThrottle {
 public:
  struct Bounds {
    // Enough for a person mistyping their name now and then; a client trying
    // more made-up names than this from one address forgets its oldest ones.
    std::size_t unknownNamesPerAddress = 16;
    // About a megabyte at most.
    std::size_t entries = 8192;
  };
  // The state of one name from one address after a failure.
  struct Failures {
    std::int32_t inARow = 0;
    // The time (in seconds of the owner's clock) until which the name is
    // locked for the address; 0 when it never was.
    std::int64_t lockedUntil = 0;
    // The lock this failure started, in seconds; 0 when it started none.
    std::int64_t lockedFor = 0;
  };

  SignInThrottle();
  explicit SignInThrottle(Bounds bounds);

  // The key a sign-in's failures count under: the name, then where it came
  // from (SourceOf the address; empty when there is none) after a line break.
  static std::string KeyOf(std::string_view name, std::string_view address);
  // What a client address counts as: an IPv6 address its /64 network
  // ("2001:db8:1:2::/64"), an IPv4-mapped one its IPv4 address, any other
  // text as it is.
  static std::string SourceOf(std::string_view address);
  // The name (which may hold line breaks) and the address (empty when none) of a key.
  static std::pair<std::string_view, std::string_view> Split(std::string_view key);

  // Seconds the key stays locked after now; 0 when it is not.
  std::int64_t lockedSeconds(std::string_view key, std::int64_t now) const;
  // Failures in a row counted under the key.
  std::int32_t failures(std::string_view key) const;
  // Counts a failure under the key; knownName says whether an account has the
  // name. An entry the bounds leave no room for is forgotten (the answer
  // still counts this failure).
  Failures fail(std::string_view key, bool knownName, std::int64_t now);
  // Forgets the key's failures (a success).
  void forget(std::string_view key);
  // Moves the failures of each old name, from every address, to its new name
  // (an account renamed); the new name's own entries give way.
  void rename(const std::map<std::string, std::string>& renames);
  // Forgets every entry not locked after now: those whose lock ran out and
  // those that never locked.
  void forgetUnlocked(std::int64_t now);

  std::size_t size() const { return total_; }

 private:
  struct Entry {
    std::int32_t failures = 0;
    std::int64_t lockedUntil = 0;
    // The order of the last failures: a later one has a larger number.
    std::uint64_t lastFailure = 0;
    bool knownName = false;
  };
  // An entry's place in its address's order of what gives way first: made-up
  // names before accounts', fewer failures before more, older before newer.
  using Rank = std::tuple<bool, std::int32_t, std::uint64_t, std::string>;
  // The entries of one address, by name and in that order.
  struct Share {
    std::unordered_map<std::string, Entry> names;
    std::set<Rank> order;
    std::size_t unknown = 0;
  };
  // An address's place among addresses: the most entries (of made-up names,
  // or of any) first, then by its first entry to give way, then by address.
  using ShareRank = std::tuple<std::int64_t, std::int32_t, std::uint64_t, std::string>;
  using Shares = std::unordered_map<std::string, Share>;

  static Rank RankOf(const std::string& name, const Entry& entry);
  const Entry* findEntry(std::string_view key) const;
  // The share's places among addresses are taken out before it changes and
  // put back after.
  void unindex(const std::string& address, const Share& share);
  void reindex(const std::string& address, const Share& share);
  void put(Share& share, const std::string& name, const Entry& entry);
  // Removes the share's entry first to give way, and the share when it is left empty.
  void dropWeakest(Shares::iterator share);
  void drop(Shares::iterator share, const std::string& name);

  const Bounds bounds_;
  Shares shares_;
  std::set<ShareRank> byUnknown_;
  std::set<ShareRank> bySize_;
  std::size_t total_ = 0;
  std::size_t unknown_ = 0;
  std::uint64_t failuresCounted_ = 0;
};
