#pragma once

// One receiving leg of an independent RTP source (one whose timestamps are not
// on this engine's media clock). The retimer keeps the leg joined to the right
// media-clock domain of the offset registry, follows changes of the local
// grandmaster, of the source's grandmaster (when the source announces its clock
// identity in-band) and of the PTP epochs on both sides, and exposes the
// committed offset in RTP ticks that the owner adds to every timestamp; while
// calibration runs there is no offset and the owner holds the audio back.
//
// A leg that follows the source's identity waits for it before it joins a
// domain. A sender that never announces one (any SRT or TCP sender that is not
// an engine, such as an SRT encoder) would be held for ever; after
// kSourceIdentityGraceNs of waiting with the local clock synced the leg is
// calibrated against the local clock, as a UDP source is, and moves to the
// source's domain (offset carried over and verified) if an identity comes later.
//
// maintain, checkSourceClock and noteHeld run on the owner's receive thread;
// offsetTicks, slackTicks, spreadAlarm and the counters are atomics that other
// threads may read; domainKey takes the key lock.

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "timing/LogTimerBackoff.h"
#include "timing/MediaClockOffsetRegistry.h"
#include "timing/MediaClockStepDetector.h"
#include "timing/PtpEpochTime.h"
#include "common/SourceClockIdentity.h"

namespace orvex {

class MediaClockRetimer {
 public:
  // Maintenance is meant to run at most this often.
  static constexpr std::int64_t kMaintenanceIntervalNs = 250'000'000;
  // How long a leg waits for the source's identity before it calibrates
  // against the local clock (an engine sends its identity as soon as it sends).
  static constexpr std::int64_t kSourceIdentityGraceNs = 5'000'000'000;

  // registry: null for the process-wide one. own_clock names the source's
  // clock while it is not known to follow a grandmaster (the key's own_clock):
  // unrelated sources must not share an offset, while the redundant legs of
  // one source, given the same value, do.
  MediaClockRetimer(std::uint32_t stream_id, std::int32_t sample_rate, bool follows_source_clock_identity,
                    std::string label, MediaClockLegOptions options, MediaClockOffsetRegistry* registry = nullptr,
                    std::uint64_t own_clock = 0);
  MediaClockRetimer(const MediaClockRetimer&) = delete;
  MediaClockRetimer& operator=(const MediaClockRetimer&) = delete;

  void maintain(const PtpEpochTime& now, const std::optional<SourceClockIdentity>& source_identity);
  std::optional<std::int64_t> offsetTicks() const;
  std::optional<MediaClockDomainKey> domainKey() const;
  std::optional<MediaClockDomainKey> resolveKey(std::optional<PtpClockDomain> source) const;
  void checkSourceClock(const PtpEpochTime& now, const SourceClockIdentity& identity);
  void noteHeld();
  // The owner saw the leg's placed timeline jump (the source restarted with a
  // new timestamp base): the offset goes at once, audio is held, and the
  // domain calibrates afresh in one round.
  void recalibrate();

  // Every packet of the leg (receive thread; no allocation): feeds its
  // measurement to the leg's slot and, while an offset applies, watches the
  // leg's timeline. A step of it (the source's clock or the local one stepped,
  // told from jitter by MediaClockStepDetector) moves the offset at once
  // through the registry instead of leaving the audio off its timeline until
  // a round has measured the new one; steps() counts them.
  void feed(const PtpEpochTime& now, std::int64_t steady_ns, RtpTimestamp timestamp);

  // The leg's slot (receive thread).
  MediaClockContributorHandle& handle() { return handle_; }
  bool followsSourceClockIdentity() const { return follows_source_identity_; }
  std::int64_t slackTicks() const { return slack_ticks_.load(std::memory_order_relaxed); }
  bool spreadAlarm() const { return spread_alarm_.load(std::memory_order_relaxed); }
  std::uint64_t heldPackets() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t offsetChanges() const { return offset_changes_.load(std::memory_order_relaxed); }
  std::uint64_t steps() const { return steps_.load(std::memory_order_relaxed); }
  bool waitingForSourceIdentity() const { return waiting_for_source_.load(std::memory_order_relaxed); }

  // The owner's pacing of maintain (steady ns of the last call).
  std::int64_t last_maintenance_ns = 0;

 private:
  static constexpr std::int64_t kNoOffset = std::numeric_limits<std::int64_t>::min();

  std::int64_t NsToTicksUp(std::int64_t ns) const;
  // Takes the handle's committed offset when it differs from the last one;
  // false when there is none.
  bool takeOffset(const PtpEpochTime& now, const MediaClockDomainKey& key);
  void followStep(const PtpEpochTime& now, const MediaClockStepDetector::Step& step);

  const std::uint32_t stream_id_;
  const std::int32_t sample_rate_;
  const bool follows_source_identity_;
  const std::string label_;
  const MediaClockLegOptions options_;
  const std::uint64_t own_clock_;
  MediaClockOffsetRegistry& registry_;
  const std::uint32_t instance_;
  MediaClockContributorHandle handle_;

  std::optional<std::int64_t> last_registry_offset_;
  bool have_registry_offset_ = false;
  std::int64_t applied_ticks_ = 0;
  bool applied_before_ = false;
  std::atomic<std::uint64_t> offset_changes_{0};
  std::uint64_t verification_epoch_ = 0;
  bool verification_pending_ = false;
  std::optional<SourceClockIdentity> last_source_identity_;
  // Steady ns since which the leg waits for the source's identity; and whether
  // it gave up waiting (then the key is the local clock's).
  std::optional<std::int64_t> identity_wait_since_;
  bool identity_overdue_ = false;

  mutable std::mutex key_lock_;
  std::optional<MediaClockDomainKey> key_;

  std::atomic<std::int64_t> offset_ticks_{kNoOffset};
  std::atomic<std::int64_t> slack_ticks_{0};
  std::atomic<bool> spread_alarm_{false};
  std::atomic<bool> waiting_for_source_{false};
  std::atomic<std::uint64_t> held_{0};
  MediaClockStepDetector step_detector_;
  std::atomic<std::uint64_t> steps_{0};
  LogTimerBackoff cant_calibrate_log_;
  LogTimerBackoff holding_log_;
  // Calibrations started afresh: their line is logged at the 1st, 2nd, 4th,
  // 8th ... one (two senders taking turns on one stream restart it over and
  // over, on the receive thread).
  std::atomic<std::uint64_t> recalibrations_{0};
};

}  // namespace orvex
