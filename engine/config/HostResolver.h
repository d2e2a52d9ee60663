#pragma once

// Host-name resolution that never blocks the caller on DNS. System lookups run
// on the resolver's own few worker threads; callers on sending or receiving threads
// read the last answer from a cache (a short mutex, never held across a lookup)
// and a missing or aging answer is fetched in the background for the next try.
// Control threads that may wait use Resolve with a time limit.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/HostResolution.h"

namespace orvex {

class HostResolver {
 public:
  // An answer older than this is served but refreshed in the background, so a
  // changed name-to-address mapping is seen at the next attempt after it.
  static constexpr std::chrono::seconds kRefreshAfter{10};

  // The process-wide resolver over SystemHostLookup; never destroyed.
  static HostResolver& Instance();

  // lookup runs on the worker threads only, for one name at a time each (tests
  // pass a fake).
  explicit HostResolver(HostLookup lookup, std::chrono::steady_clock::duration refresh_after = kRefreshAfter);
  ~HostResolver();
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;

  // The cached addresses of (host, family), or nothing while the first lookup is
  // pending. Never waits for a lookup; schedules one when none is cached or the
  // answer is old.
  std::optional<std::vector<IpAddr>> Cached(const std::string& host, int family);

  // Waits up to timeout for a fresh answer (control threads only); the cached
  // answer, or empty, when the lookup takes longer.
  std::vector<IpAddr> Resolve(const std::string& host, int family, std::chrono::milliseconds timeout);
  // As Resolve, and stops waiting once cancel is set (seen within 50 ms).
  std::vector<IpAddr> Resolve(const std::string& host, int family, std::chrono::milliseconds timeout,
                              const std::atomic<bool>& cancel);

  // A HostLookup over Cached: empty while pending. Safe on real-time threads.
  HostLookup NonBlockingLookup();

  // True while a host name, in the address family the network policy looks
  // names up in, has no answer yet (its first lookup queued or under way): an
  // empty answer of NonBlockingLookup then means "not known yet", not "does
  // not resolve". A name never asked for, a literal or an empty text is not
  // pending. Never waits.
  bool Pending(const std::string& host);

  // Waits up to timeout for a first answer to a host name that has none yet
  // (threads that may wait only); returns at once for a literal or a name
  // already answered.
  void AwaitFirstAnswer(const std::string& host, std::chrono::milliseconds timeout);
  // The same for several names against one timeout: every lookup is asked
  // for first, so that the names are looked up at once, and a name that
  // stalls costs the timeout once, not once each.
  void AwaitFirstAnswers(const std::vector<std::string>& hosts, std::chrono::milliseconds timeout);

  // Lookups the worker has finished (tests wait on it).
  std::uint64_t completed_lookups() const;
  // How many names (with their family) are kept, answered or waiting.
  std::size_t names_kept() const;

  // The names kept at most. Names come from outside too (a mesh peer's
  // endpoint, a stream definition), each a new one: past this the answer
  // asked for longest ago goes, and while every name kept is still being
  // looked up or waited for, a new one gets no answer (as a lookup that
  // found nothing) instead of growing the table and the queue.
  static constexpr std::size_t kMostNames = 4096;

 private:
  using Key = std::pair<std::string, int>;
  struct Entry {
    std::vector<IpAddr> addresses;
    std::chrono::steady_clock::time_point resolved_at{};
    std::chrono::steady_clock::time_point asked_at{};
    std::uint64_t generation = 0;  // raised by every finished lookup
    int waiters = 0;               // threads waiting on this entry
    bool has_answer = false;
    bool queued = false;           // waiting for a worker or being looked up
  };

  // The entry of key, made when there is none and room for it (see
  // kMostNames); none when there is no room.
  Entry* EntryLocked(const Key& key);
  void ScheduleLocked(const Key& key, Entry& entry);
  void Run();

  HostLookup lookup_;
  const std::chrono::steady_clock::duration refresh_after_;
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::map<Key, Entry> entries_;
  std::deque<Key> queue_;
  std::uint64_t completed_ = 0;
  bool stop_ = false;
  // A few lookups at once: a name whose lookup stalls holds one worker, and
  // the others go on answering other names within their callers' bounds.
  static constexpr int kWorkers = 4;
  std::vector<std::thread> workers_;
};

// How long a connection attempt waits for its target's name to be looked up.
inline constexpr std::chrono::milliseconds kConnectLookupLimit{2000};

// The address a connection to host is to be made to now: a literal as it is,
// a name looked up anew through the process-wide resolver, waiting up to
// timeout or until cancel is set, the first address by the address-family
// policy. Nothing when the name has no address (or no answer came in time and
// none was known). Threads that may wait only, never a packet thread.
std::optional<IpAddr> ResolveConnectTarget(const std::string& host, std::chrono::milliseconds timeout,
                                           const std::atomic<bool>& cancel);

// Why a name gave no address, as the predicate of a sentence about it
// ("address 'x' " + this): a name whose lookup was still under way when the
// wait ran out has no answer yet, which is not a name that does not resolve.
std::string NoAddressReason(const std::string& host);

// As ResolveConnectTarget, waiting up to kConnectLookupLimit: the lookup every
// request, validation and start path makes, so a name whose lookup stalls
// holds none of them (nor a lock they hold) longer than that.
std::optional<IpAddr> ResolveWithinLimit(const std::string& host);

}  // namespace orvex
