#pragma once

// The process-wide registry of media-clock domains (one independent source
// clock seen under one local clock): the legs that carry each source, the
// measurement rounds over them, the one committed offset in nanoseconds that
// puts the source on the local media clock, and per leg its slack and a spread
// alarm. Legs measure themselves on their own receive threads without locks
// (MediaClockContributorHandle::Feed) and publish a snapshot once per bucket
// through a triple buffer in their slot; the registry reads the snapshots only
// when a leg polls it, under its exclusive lock. Nothing is called back while
// the lock is held.

#include <atomic>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/TripleBufferSlots.h"
#include "timing/MediaClockContributor.h"
#include "common/PtpClockDomain.h"
#include "timing/PtpEpochTime.h"

namespace orvex {

struct MediaClockDomainKey {
  // An inbound session's own clock: (1 << 32) | session id.
  static std::uint64_t SessionClock(std::uint32_t session) { return (std::uint64_t{1} << 32) | session; }

  PtpClockDomain source;  // the grandmaster the source's timestamps follow
  PtpClockDomain local;   // this engine's grandmaster
  // 0 for a source on a grandmaster (every sender on it shares one offset);
  // otherwise the source runs its own clock, unrelated to any other source's,
  // and this names it (SessionClock of the session it feeds).
  std::uint64_t own_clock = 0;

  // "source=<grandmaster> local=<grandmaster>", the source followed by
  // "/session:<id>" for a session's own clock.
  std::string toString() const;

  friend bool operator==(const MediaClockDomainKey&, const MediaClockDomainKey&) = default;
  friend std::strong_ordering operator<=>(const MediaClockDomainKey& a, const MediaClockDomainKey& b) {
    if (auto c = a.source.identity <=> b.source.identity; c != 0) return c;
    if (auto c = a.source.domain <=> b.source.domain; c != 0) return c;
    if (auto c = a.local.identity <=> b.local.identity; c != 0) return c;
    if (auto c = a.local.domain <=> b.local.domain; c != 0) return c;
    return a.own_clock <=> b.own_clock;
  }
};

struct MediaClockContributorId {
  std::uint64_t core = 0;
  std::uint32_t session = 0;
  std::uint32_t leg = 0;
  friend auto operator<=>(const MediaClockContributorId&, const MediaClockContributorId&) = default;
};

struct MediaClockLegOptions {
  static constexpr std::int64_t kUnlimitedBuffer = std::numeric_limits<std::int64_t>::max();
  // Legs of one group are alternatives for one consumer: the group is covered
  // when its fastest leg is.
  std::uint64_t group = 0;
  // How far ahead of its playout point the leg's consumer can hold audio.
  std::int64_t buffer_ns = kUnlimitedBuffer;
};

enum class MediaClockVerifyReason : std::uint32_t {
  kLocalClockStepped = 0,
  kSourceClockStepped = 1,
  kGrandmasterChanged = 2,
  kRequested = 3,
};
const char* MediaClockVerifyReasonText(MediaClockVerifyReason reason);

// One leg, shared between the registry and the leg's handle.
struct MediaClockSlot {
  static constexpr std::int64_t NO_OFFSET = std::numeric_limits<std::int64_t>::min();

  struct Snapshot {
    std::uint64_t round = 0;
    MediaClockContributor contributor;
  };

  MediaClockSlot(std::uint32_t rate, const MediaClockLegOptions& leg_options,
                 const MediaClockThresholds& leg_thresholds)
      : sample_rate(rate),
        options(leg_options),
        thresholds(leg_thresholds),
        snapshots{Snapshot{0, MediaClockContributor(rate, leg_thresholds)},
                  Snapshot{0, MediaClockContributor(rate, leg_thresholds)},
                  Snapshot{0, MediaClockContributor(rate, leg_thresholds)}} {}

  const std::uint32_t sample_rate;
  const MediaClockLegOptions options;
  const MediaClockThresholds thresholds;
  Snapshot snapshots[3];
  TripleBufferSlots exchange;
  std::atomic<std::uint64_t> round{0};          // stored with release after round_length
  std::atomic<std::int64_t> round_length_ns{0};  // the ready clean time of the current round
  std::atomic<std::int64_t> committed_ns{NO_OFFSET};
  std::atomic<std::int64_t> slack_ns{0};
  std::atomic<bool> spread_alarm{false};
  std::atomic<std::int64_t> need_ns{NO_OFFSET};
  // The leg's latency floor in its last measured round (NO_OFFSET before).
  std::atomic<std::int64_t> floor_ns{NO_OFFSET};
  // The least headroom a packet of the leg had over its playout point under
  // the committed offset since the registry last decided a round (negative:
  // it came too late to play); NO_HEADROOM while the leg reports none.
  static constexpr std::int64_t NO_HEADROOM = std::numeric_limits<std::int64_t>::max();
  std::atomic<std::int64_t> closest_ns{NO_HEADROOM};
};

class MediaClockOffsetRegistry;

// A leg's membership of a domain; movable, not copyable; leaves on destruction.
class MediaClockContributorHandle {
 public:
  MediaClockContributorHandle() = default;
  MediaClockContributorHandle(MediaClockOffsetRegistry* registry, const MediaClockDomainKey& key,
                              const MediaClockContributorId& id, std::shared_ptr<MediaClockSlot> slot);
  ~MediaClockContributorHandle();
  MediaClockContributorHandle(MediaClockContributorHandle&& other) noexcept;
  MediaClockContributorHandle& operator=(MediaClockContributorHandle&& other) noexcept;
  MediaClockContributorHandle(const MediaClockContributorHandle&) = delete;
  MediaClockContributorHandle& operator=(const MediaClockContributorHandle&) = delete;

  // Every packet of the leg, on its receive thread; no lock, no allocation.
  void Feed(const PtpEpochTime& arrival, RtpTimestamp timestamp);
  // How far ahead of its playout point a packet was placed under the committed
  // offset (negative: too late to play). Leg's thread; no lock, no allocation.
  void NoteHeadroom(std::int64_t ns);
  std::optional<std::int64_t> OffsetNs() const;
  std::int64_t SlackNs() const;
  bool SpreadAlarm() const;
  void Leave();

  bool joined() const { return registry_ != nullptr; }
  const MediaClockDomainKey& key() const { return key_; }

 private:
  MediaClockOffsetRegistry* registry_ = nullptr;
  MediaClockDomainKey key_{};
  MediaClockContributorId id_{};
  std::shared_ptr<MediaClockSlot> slot_;
  std::optional<MediaClockContributor> contributor_;
  std::uint64_t round_ = 0;
};

class MediaClockOffsetRegistry {
 public:
  struct Round {
    std::int64_t length_ns = 0;
    bool finish_now = false;
    std::optional<PtpEpochTime> started;
  };

  struct Entry {
    std::uint64_t round = 1;
    std::optional<std::int64_t> committed;
    std::optional<Round> current_round;
    std::optional<PtpEpochTime> verification_due;
    std::map<MediaClockContributorId, std::shared_ptr<MediaClockSlot>> legs;
    bool legs_rejoined = false;
    // The last round asked to grow (kMediaClockGrew) or to shrink
    // (kMediaClockShrank) and the offset was kept (see Confirmed); empty
    // otherwise.
    std::optional<std::uint8_t> unconfirmed;
    // When its last leg left while an offset was committed: the registry's
    // count of such leaves then (0 while it has legs).
    std::uint64_t left_at = 0;
  };

  // Domains without legs that keep their committed offset for rejoining legs,
  // at the most; beyond it the one left longest ago goes (a sender that keeps
  // announcing new grandmasters would otherwise add one for ever).
  static constexpr std::size_t kKeptDomainsWithoutLegs = 64;

  // Created on first use, never destroyed.
  static MediaClockOffsetRegistry& GetInstance();

  MediaClockOffsetRegistry(MediaClockMergeKnobs merge, MediaClockThresholds thresholds,
                           MediaClockVerifyKnobs verify);
  MediaClockOffsetRegistry(const MediaClockOffsetRegistry&) = delete;
  MediaClockOffsetRegistry& operator=(const MediaClockOffsetRegistry&) = delete;

  MediaClockContributorHandle Join(const MediaClockDomainKey& key, const MediaClockContributorId& id,
                                   std::uint32_t sample_rate, std::optional<std::int64_t> carried_ns,
                                   const MediaClockLegOptions& options);
  void Leave(const MediaClockDomainKey& key, const MediaClockContributorId& id, const MediaClockSlot* slot);
  std::optional<std::int64_t> Poll(const MediaClockDomainKey& key, const PtpEpochTime& now);
  void RequestVerification(const MediaClockDomainKey& key, MediaClockVerifyReason reason, const PtpEpochTime& now);
  // A leg's timeline jumped (its source restarted with a new timestamp base):
  // the committed offset and every leg's need are dropped and a fresh round
  // starts, whose result commits as a first offset.
  void Recalibrate(const MediaClockDomainKey& key, const MediaClockContributorId& id);
  // A leg's timeline stepped by step_ns (its lag against the local media
  // clock moved for good: the source's clock or the local one stepped). The
  // leg's need moves with it (from applied_ns, the offset the leg played
  // under, while it has none), the committed offset follows the needs at once
  // (down by the step at most; up unless the legs' packets still keep the
  // grow threshold's headroom, when it waits as for a rise), and a fresh
  // round measures the new timeline. Returns the committed offset.
  std::optional<std::int64_t> NoteStep(const MediaClockDomainKey& key, const MediaClockContributorId& id,
                                       std::int64_t step_ns, std::int64_t applied_ns);
  void StartCalibration(std::optional<MediaClockDomainKey> key, std::optional<std::int64_t> length_ns);
  void FinishCalibration(std::optional<MediaClockDomainKey> key, const PtpEpochTime& now);
  std::optional<std::int64_t> GetOffset(const MediaClockDomainKey& key) const;

  static std::optional<std::int64_t> OffsetOf(const Entry& entry) { return entry.committed; }

 private:
  void BeginRound(Entry& entry, std::int64_t length_ns);
  void TryLock(const MediaClockDomainKey& key, Entry& entry, const PtpEpochTime& now);
  // step_ns: a leg's timeline just stepped by it (0: none); the offset then
  // follows the needs at once, down by the step at most.
  void Reassess(const MediaClockDomainKey& key, Entry& entry, bool leaving, const char* reason,
                std::int64_t step_ns = 0);
  static void Publish(Entry& entry);
  // The decision of a round once a move is held back until the next round
  // confirms it (see the source).
  std::uint8_t Confirmed(Entry& entry, std::uint8_t decision, std::optional<std::int64_t> headroom,
                         bool finish_now, bool dropped_as_early) const;
  // The least headroom the legs reported since the last decided round; none
  // when no leg reports any.
  static std::optional<std::int64_t> ClosestHeadroom(const Entry& entry);
  // Lowers a measured report's offset that was partly measured on a timeline
  // the leg has since left, where its buffer could not hold the packets it
  // now receives under it (see the source); returns by how much.
  std::int64_t OnTheLegsTimelineNow(MediaClockContributorReport& report, std::int64_t buffer_ns) const;

  const MediaClockMergeKnobs merge_;
  const MediaClockThresholds thresholds_;
  const MediaClockVerifyKnobs verify_;
  // Taken by every leg's receiving thread at its polls: the lines the
  // registry logs under it are written once it is let go (DeferredLogLines).
  mutable std::shared_mutex mutex_;
  std::map<MediaClockDomainKey, Entry> domains_;
  std::uint64_t leaves_ = 0;
  // Reused by TryLock under the lock so that polls do not allocate once warm.
  std::vector<MediaClockContributorReport> reports_;
  std::vector<MediaClockLegResult> results_;
  std::vector<std::int64_t> lowered_;
  // Reused by Reassess under the lock: each group of legs with its need.
  std::vector<std::pair<std::uint64_t, std::int64_t>> group_need_;
};

}  // namespace orvex
