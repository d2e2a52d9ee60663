// Failed sign-ins per name and address, bounded per address and in all.

#include "web_users/SignInThrottle.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <vector>

namespace {

// Failed sign-ins of a name before it is locked, and the shortest and longest lock.
constexpr std::int32_t kFreeFailures = 5;
constexpr std::int64_t kFirstLockSeconds = 5;
constexpr std::int64_t kLongestLockSeconds = 300;

}  // namespace

SignInThrottle::SignInThrottle() : SignInThrottle(Bounds{}) {}

SignInThrottle::SignInThrottle(Bounds bounds) : bounds_(bounds) {}

// The address comes last, after the key's last line break: an address holds
// none, while a typed name may ("ann\n10.0.0.5" typed from 10.0.0.9 is that
// name from 10.0.0.9, never the account "ann" from a made-up address).
std::string SignInThrottle::KeyOf(std::string_view name, std::string_view address) {
  std::string key(name);
  key += '\n';
  key += SourceOf(address);
  return key;
}

// A host on an IPv6 network is handed the whole /64 (SLAAC, privacy
// addresses) and may take any address of it at will, so each of its guesses
// could come from an address with five free failures of its own: its
// failures count under the /64, as one address's do. A link-local /64 keeps
// its zone (the link it came in on).
std::string SignInThrottle::SourceOf(std::string_view address) {
  const std::size_t zone = address.find('%');
  const std::string bare(address.substr(0, zone));
  in6_addr bytes{};
  if (::inet_pton(AF_INET6, bare.c_str(), &bytes) != 1) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
    ::inet_ntop(AF_INET, bytes.s6_addr + 12, text, sizeof text);
    return text;
  }
  std::fill(bytes.s6_addr + 8, bytes.s6_addr + 16, std::uint8_t{0});
  ::inet_ntop(AF_INET6, &bytes, text, sizeof text);
  std::string network = std::string(text) + "/64";
  if (zone != std::string_view::npos) network += address.substr(zone);
  return network;
}

std::pair<std::string_view, std::string_view> SignInThrottle::Split(std::string_view key) {
  const std::size_t split = key.rfind('\n');
  if (split == std::string_view::npos) return {key, {}};
  return {key.substr(0, split), key.substr(split + 1)};
}

SignInThrottle::Rank SignInThrottle::RankOf(const std::string& name, const Entry& entry) {
  return {entry.knownName, entry.failures, entry.lastFailure, name};
}

const SignInThrottle::Entry* SignInThrottle::findEntry(std::string_view key) const {
  const auto [name, address] = Split(key);
  const auto share = shares_.find(std::string(address));
  if (share == shares_.end()) return nullptr;
  const auto entry = share->second.names.find(std::string(name));
  return entry == share->second.names.end() ? nullptr : &entry->second;
}

std::int64_t SignInThrottle::lockedSeconds(std::string_view key, std::int64_t now) const {
  const Entry* entry = findEntry(key);
  return entry == nullptr ? 0 : std::max<std::int64_t>(0, entry->lockedUntil - now);
}

std::int32_t SignInThrottle::failures(std::string_view key) const {
  const Entry* entry = findEntry(key);
  return entry == nullptr ? 0 : entry->failures;
}

void SignInThrottle::unindex(const std::string& address, const Share& share) {
  if (share.order.empty()) return;
  const auto& [known, failures, last, name] = *share.order.begin();
  bySize_.erase({-static_cast<std::int64_t>(share.names.size()), failures, last, address});
  if (share.unknown > 0) byUnknown_.erase({-static_cast<std::int64_t>(share.unknown), failures, last, address});
}

void SignInThrottle::reindex(const std::string& address, const Share& share) {
  if (share.order.empty()) return;
  const auto& [known, failures, last, name] = *share.order.begin();
  bySize_.insert({-static_cast<std::int64_t>(share.names.size()), failures, last, address});
  if (share.unknown > 0) byUnknown_.insert({-static_cast<std::int64_t>(share.unknown), failures, last, address});
}

void SignInThrottle::put(Share& share, const std::string& name, const Entry& entry) {
  auto [slot, added] = share.names.try_emplace(name, entry);
  if (!added) {
    if (!slot->second.knownName) {
      --share.unknown;
      --unknown_;
    }
    share.order.erase(RankOf(name, slot->second));
    slot->second = entry;
  } else {
    ++total_;
  }
  if (!entry.knownName) {
    ++share.unknown;
    ++unknown_;
  }
  share.order.insert(RankOf(name, entry));
}

void SignInThrottle::drop(Shares::iterator share, const std::string& name) {
  const auto entry = share->second.names.find(name);
  if (entry == share->second.names.end()) return;
  unindex(share->first, share->second);
  if (!entry->second.knownName) {
    --share->second.unknown;
    --unknown_;
  }
  --total_;
  share->second.order.erase(RankOf(name, entry->second));
  share->second.names.erase(entry);
  if (share->second.names.empty()) {
    shares_.erase(share);
    return;
  }
  reindex(share->first, share->second);
}

void SignInThrottle::dropWeakest(Shares::iterator share) {
  drop(share, std::get<3>(*share->second.order.begin()));
}

SignInThrottle::Failures SignInThrottle::fail(std::string_view key, bool knownName, std::int64_t now) {
  const auto [nameView, addressView] = Split(key);
  const std::string name(nameView);
  const std::string address(addressView);
  Entry counted;
  bool keep = true;
  auto share = shares_.find(address);
  const Entry* before = share == shares_.end() ? nullptr : findEntry(key);
  if (before != nullptr) {
    counted = *before;
    // An account may have the name now; a name once an account's stays one.
    counted.knownName = counted.knownName || knownName;
  } else {
    counted.knownName = knownName;
    // Room is made before the new entry is counted, so it is never the one to go.
    if (!knownName && share != shares_.end() && share->second.unknown >= bounds_.unknownNamesPerAddress &&
        share->second.unknown > 0)
      dropWeakest(share);
    if (total_ >= bounds_.entries) {
      if (!byUnknown_.empty()) {
        dropWeakest(shares_.find(std::get<3>(*byUnknown_.begin())));
      } else if (!knownName || bySize_.empty()) {
        // Every entry is an account's: a made-up name is not kept.
        keep = false;
      } else {
        dropWeakest(shares_.find(std::get<3>(*bySize_.begin())));
      }
    }
  }
  const std::int32_t previous = counted.failures;
  ++counted.failures;
  counted.lastFailure = ++failuresCounted_;
  Failures answer;
  if (previous >= kFreeFailures) {
    // 5 s for the sixth failure in a row, doubling up to 300 s.
    const int doublings = std::min(previous - kFreeFailures, 20);
    answer.lockedFor = std::min(kFirstLockSeconds << doublings, kLongestLockSeconds);
    counted.lockedUntil = now + answer.lockedFor;
  }
  answer.inARow = counted.failures;
  answer.lockedUntil = counted.lockedUntil;
  if (!keep) return answer;
  Share& kept = shares_[address];
  unindex(address, kept);
  put(kept, name, counted);
  reindex(address, kept);
  return answer;
}

void SignInThrottle::forget(std::string_view key) {
  const auto [name, address] = Split(key);
  const auto share = shares_.find(std::string(address));
  if (share != shares_.end()) drop(share, std::string(name));
}

void SignInThrottle::rename(const std::map<std::string, std::string>& renames) {
  if (renames.empty()) return;
  for (auto share = shares_.begin(); share != shares_.end(); ++share) {
    // Taken out first, so that names swapped by the renames both move.
    std::vector<std::pair<std::string, Entry>> moved;
    for (const auto& [from, to] : renames) {
      const auto entry = share->second.names.find(from);
      if (entry == share->second.names.end()) continue;
      Entry kept = entry->second;
      kept.knownName = true;
      moved.emplace_back(to, kept);
    }
    if (moved.empty()) continue;
    unindex(share->first, share->second);
    for (const auto& [from, to] : renames) {
      const auto entry = share->second.names.find(from);
      if (entry == share->second.names.end()) continue;
      if (!entry->second.knownName) {
        --share->second.unknown;
        --unknown_;
      }
      --total_;
      share->second.order.erase(RankOf(from, entry->second));
      share->second.names.erase(entry);
    }
    for (const auto& [to, entry] : moved) put(share->second, to, entry);
    reindex(share->first, share->second);
  }
}

void SignInThrottle::forgetUnlocked(std::int64_t now) {
  std::vector<std::pair<std::string, std::string>> gone;
  for (const auto& [address, share] : shares_)
    for (const auto& [name, entry] : share.names)
      if (entry.lockedUntil <= now) gone.emplace_back(address, name);
  for (const auto& [address, name] : gone)
    if (const auto share = shares_.find(address); share != shares_.end()) drop(share, name);
}
