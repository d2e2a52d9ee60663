#include "timing/MediaClockOffsetRegistry.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "logging/DeferredLogLines.h"
#include "common/MillisecondsText.h"

namespace orvex {

namespace {

std::string Ms(std::int64_t ns) { return MillisecondsText(ns); }

std::string Domains(const MediaClockDomainKey& key) { return key.toString(); }

PtpEpochTime AddNs(const PtpEpochTime& t, std::int64_t ns) {
  return PtpEpochTime{t.seconds, t.nanoseconds + ns, t.epoch};
}

const char* DecisionText(std::uint8_t decision) {
  switch (decision) {
    case kMediaClockFirstOffset:
      return "applied (first offset)";
    case kMediaClockGrew:
      return "applied (grew, expect an audio jump)";
    case kMediaClockShrank:
      return "applied (shrank, expect an audio jump)";
    case kMediaClockKept:
      return "kept the committed offset";
    case kMediaClockKeptUntilGrowthConfirmed:
      return "kept the committed offset until the next round needs more too";
    case kMediaClockKeptUntilShrinkConfirmed:
      return "kept the committed offset until the next round needs less too";
    case kMediaClockKeptWhilePlayoutCovers:
      return "kept the committed offset, the playout delay still covers the rise";
    default:
      return "unknown";
  }
}

const char* StatusText(std::uint32_t status) {
  switch (status) {
    case MediaClockLegResult::kSetsOffset:
      return "sets offset";
    case MediaClockLegResult::kNotMeasured:
      return "not measured (backup only)";
    case MediaClockLegResult::kTooSlow:
      return "too slow (backup only)";
    default:
      return "unknown";
  }
}

}  // namespace

std::string MediaClockDomainKey::toString() const {
  std::string text = "source=" + source.toString();
  if (own_clock != 0) text += "/session:" + std::to_string(static_cast<std::uint32_t>(own_clock));
  return text + " local=" + local.toString();
}

const char* MediaClockVerifyReasonText(MediaClockVerifyReason reason) {
  switch (reason) {
    case MediaClockVerifyReason::kLocalClockStepped:
      return "local PTP clock stepped";
    case MediaClockVerifyReason::kSourceClockStepped:
      return "source core's PTP clock stepped or restarted";
    case MediaClockVerifyReason::kGrandmasterChanged:
      return "grandmaster changed";
    case MediaClockVerifyReason::kRequested:
      return "requested";
  }
  return "unknown";
}

// ------------------------------------------------------------------ handle

MediaClockContributorHandle::MediaClockContributorHandle(MediaClockOffsetRegistry* registry,
                                                         const MediaClockDomainKey& key,
                                                         const MediaClockContributorId& id,
                                                         std::shared_ptr<MediaClockSlot> slot)
    : registry_(registry), key_(key), id_(id), slot_(std::move(slot)) {}

MediaClockContributorHandle::~MediaClockContributorHandle() { Leave(); }

MediaClockContributorHandle::MediaClockContributorHandle(MediaClockContributorHandle&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      key_(other.key_),
      id_(other.id_),
      slot_(std::move(other.slot_)),
      contributor_(std::move(other.contributor_)),
      round_(other.round_) {
  other.contributor_.reset();
  other.round_ = 0;
}

MediaClockContributorHandle& MediaClockContributorHandle::operator=(MediaClockContributorHandle&& other) noexcept {
  if (this == &other) return *this;
  Leave();
  registry_ = std::exchange(other.registry_, nullptr);
  key_ = other.key_;
  id_ = other.id_;
  slot_ = std::move(other.slot_);
  contributor_ = std::move(other.contributor_);
  other.contributor_.reset();
  round_ = std::exchange(other.round_, 0);
  return *this;
}

void MediaClockContributorHandle::Leave() {
  if (registry_ && slot_) registry_->Leave(key_, id_, slot_.get());
  registry_ = nullptr;
  slot_.reset();
  contributor_.reset();
  round_ = 0;
}

void MediaClockContributorHandle::Feed(const PtpEpochTime& arrival, RtpTimestamp timestamp) {
  if (!slot_) return;
  const std::uint64_t round = slot_->round.load(std::memory_order_acquire);
  if (round != round_ || !contributor_) {
    MediaClockThresholds thresholds = slot_->thresholds;
    thresholds.ready_clean_time_ns = slot_->round_length_ns.load(std::memory_order_relaxed);
    contributor_.emplace(slot_->sample_rate, thresholds);
    round_ = round;
  }
  if (contributor_->updateFromMediaPacket(arrival, timestamp)) {
    MediaClockSlot::Snapshot& out = slot_->snapshots[slot_->exchange.writeSlot()];
    out.round = round_;
    out.contributor = *contributor_;
    slot_->exchange.publish();
  }
}

void MediaClockContributorHandle::NoteHeadroom(std::int64_t ns) {
  if (!slot_) return;
  std::int64_t closest = slot_->closest_ns.load(std::memory_order_relaxed);
  while (ns < closest && !slot_->closest_ns.compare_exchange_weak(closest, ns, std::memory_order_relaxed)) {
  }
}

std::optional<std::int64_t> MediaClockContributorHandle::OffsetNs() const {
  if (!slot_) return std::nullopt;
  const std::int64_t v = slot_->committed_ns.load(std::memory_order_relaxed);
  if (v == MediaClockSlot::NO_OFFSET) return std::nullopt;
  return v;
}

std::int64_t MediaClockContributorHandle::SlackNs() const {
  return slot_ ? slot_->slack_ns.load(std::memory_order_relaxed) : 0;
}

bool MediaClockContributorHandle::SpreadAlarm() const {
  return slot_ && slot_->spread_alarm.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------- registry

MediaClockOffsetRegistry& MediaClockOffsetRegistry::GetInstance() {
  static MediaClockOffsetRegistry* const instance =
      new MediaClockOffsetRegistry(MediaClockMergeKnobs{}, MediaClockThresholds{}, MediaClockVerifyKnobs{});
  return *instance;
}

MediaClockOffsetRegistry::MediaClockOffsetRegistry(MediaClockMergeKnobs merge, MediaClockThresholds thresholds,
                                                   MediaClockVerifyKnobs verify)
    : merge_(merge), thresholds_(thresholds), verify_(verify) {}

void MediaClockOffsetRegistry::Publish(Entry& entry) {
  const std::int64_t v = entry.committed ? *entry.committed : MediaClockSlot::NO_OFFSET;
  for (auto& [id, slot] : entry.legs) slot->committed_ns.store(v, std::memory_order_relaxed);
}

MediaClockContributorHandle MediaClockOffsetRegistry::Join(const MediaClockDomainKey& key,
                                                           const MediaClockContributorId& id,
                                                           std::uint32_t sample_rate,
                                                           std::optional<std::int64_t> carried_ns,
                                                           const MediaClockLegOptions& options) {
  std::shared_ptr<MediaClockSlot> replaced;  // released after the lock
  orvex::log::DeferredLogLines lines;
  std::unique_lock hold(mutex_);
  auto [it, created] = domains_.try_emplace(key);
  Entry& entry = it->second;
  if (created) entry.current_round = Round{thresholds_.ready_clean_time_ns, false, std::nullopt};
  if (entry.legs.empty() && entry.committed && !carried_ns) entry.legs_rejoined = true;
  entry.left_at = 0;
  if (carried_ns && !entry.committed) {
    entry.committed = *carried_ns;
    Publish(entry);
    LOG_DEFERRED(INFO) << "media clock offset " << Ms(*carried_ns) << " ms carried over"
              << " from the previous grandmasters for " << Domains(key);
  }
  auto slot = std::make_shared<MediaClockSlot>(sample_rate, options, thresholds_);
  slot->round_length_ns.store(entry.current_round ? entry.current_round->length_ns : thresholds_.ready_clean_time_ns,
                              std::memory_order_relaxed);
  slot->round.store(entry.round, std::memory_order_release);
  slot->committed_ns.store(entry.committed ? *entry.committed : MediaClockSlot::NO_OFFSET,
                           std::memory_order_relaxed);
  auto& place = entry.legs[id];
  replaced = std::move(place);
  place = slot;
  hold.unlock();
  return MediaClockContributorHandle(this, key, id, std::move(slot));
}

void MediaClockOffsetRegistry::Leave(const MediaClockDomainKey& key, const MediaClockContributorId& id,
                                     const MediaClockSlot* slot) {
  std::shared_ptr<MediaClockSlot> removed;
  orvex::log::DeferredLogLines lines;
  std::unique_lock hold(mutex_);
  const auto it = domains_.find(key);
  if (it == domains_.end()) return;
  Entry& entry = it->second;
  const auto leg = entry.legs.find(id);
  if (leg != entry.legs.end() && leg->second.get() == slot) {
    removed = std::move(leg->second);
    entry.legs.erase(leg);
    if (!entry.legs.empty()) Reassess(key, entry, true, "a leg left");
  }
  if (!entry.legs.empty()) return;
  if (!entry.committed) {
    domains_.erase(it);
    return;
  }
  if (entry.left_at != 0) return;
  entry.left_at = ++leaves_;
  std::size_t kept = 0;
  auto oldest = domains_.end();
  for (auto d = domains_.begin(); d != domains_.end(); ++d) {
    if (d->second.left_at == 0) continue;
    ++kept;
    if (oldest == domains_.end() || d->second.left_at < oldest->second.left_at) oldest = d;
  }
  if (kept > kKeptDomainsWithoutLegs) domains_.erase(oldest);
}

void MediaClockOffsetRegistry::BeginRound(Entry& entry, std::int64_t length_ns) {
  entry.round += 1;
  entry.current_round = Round{length_ns, false, std::nullopt};
  for (auto& [id, slot] : entry.legs) {
    slot->round_length_ns.store(length_ns, std::memory_order_relaxed);
    slot->round.store(entry.round, std::memory_order_release);
  }
}

std::optional<std::int64_t> MediaClockOffsetRegistry::Poll(const MediaClockDomainKey& key, const PtpEpochTime& now) {
  orvex::log::DeferredLogLines lines;
  std::unique_lock hold(mutex_);
  const auto it = domains_.find(key);
  if (it == domains_.end()) return std::nullopt;
  Entry& entry = it->second;
  if (entry.verification_due) {
    const PtpEpochTime due = *entry.verification_due;
    if (due.epoch == now.epoch) {
      if (PtpEpochTimeDiffNs(due, now) <= 0) {
        entry.verification_due.reset();
        LOG_DEFERRED(INFO) << "media clock verification round " << entry.round + 1 << " starting"
                  << " for " << Domains(key);
        BeginRound(entry, thresholds_.ready_clean_time_ns);
      }
    } else {
      entry.verification_due = AddNs(now, verify_.verification_delay_ns);
    }
  }
  TryLock(key, entry, now);
  Reassess(key, entry, false, "a leg needs more");
  return entry.committed;
}

void MediaClockOffsetRegistry::RequestVerification(const MediaClockDomainKey& key, MediaClockVerifyReason reason,
                                                   const PtpEpochTime& now) {
  orvex::log::DeferredLogLines lines;
  std::unique_lock hold(mutex_);
  const auto it = domains_.find(key);
  if (it == domains_.end()) return;
  it->second.verification_due = AddNs(now, verify_.verification_delay_ns);
  LOG_DEFERRED(INFO) << "media clock offset verification requested (" << MediaClockVerifyReasonText(reason)
            << "), starting a round in " << Ms(verify_.verification_delay_ns) << " ms for " << Domains(key);
}

void MediaClockOffsetRegistry::Recalibrate(const MediaClockDomainKey& key, const MediaClockContributorId& id) {
  orvex::log::DeferredLogLines lines;
  std::unique_lock hold(mutex_);
  const auto it = domains_.find(key);
  if (it == domains_.end()) return;
  Entry& entry = it->second;
  const std::optional<std::int64_t> dropped = entry.committed;
  entry.committed.reset();
  entry.verification_due.reset();
  entry.legs_rejoined = false;
  entry.unconfirmed.reset();
  for (auto& [leg_id, slot] : entry.legs) {
    slot->closest_ns.store(MediaClockSlot::NO_HEADROOM, std::memory_order_relaxed);
    slot->need_ns.store(MediaClockSlot::NO_OFFSET, std::memory_order_relaxed);
    slot->floor_ns.store(MediaClockSlot::NO_OFFSET, std::memory_order_relaxed);
    slot->slack_ns.store(0, std::memory_order_relaxed);
    slot->spread_alarm.store(false, std::memory_order_relaxed);
  }
  Publish(entry);
  BeginRound(entry, thresholds_.ready_clean_time_ns);
  LOG_DEFERRED(WARNING) << "media clock leg core=" << id.core << " session=" << id.session << " leg=" << id.leg
               << " jumped off its timeline (the source restarted?): "
               << (dropped ? "dropping the offset of " + Ms(*dropped) + " ms and" : std::string("no offset yet,"))
               << " calibrating afresh in round " << entry.round << " for " << Domains(key)
               << " legs=" << entry.legs.size();
}

std::optional<std::int64_t> MediaClockOffsetRegistry::NoteStep(const MediaClockDomainKey& key,
                                                              const MediaClockContributorId& id,
                                                              std::int64_t step_ns, std::int64_t applied_ns) {
  orvex::log::DeferredLogLines lines;
  std::unique_lock hold(mutex_);
  const auto it = domains_.find(key);
  if (it == domains_.end()) return std::nullopt;
  Entry& entry = it->second;
  const auto leg = entry.legs.find(id);
  if (leg == entry.legs.end() || !entry.committed) return entry.committed;
  MediaClockSlot& slot = *leg->second;
  const std::int64_t need = slot.need_ns.load(std::memory_order_relaxed);
  slot.need_ns.store((need == MediaClockSlot::NO_OFFSET ? applied_ns : need) + step_ns, std::memory_order_relaxed);
  const std::int64_t floor = slot.floor_ns.load(std::memory_order_relaxed);
  if (floor != MediaClockSlot::NO_OFFSET) slot.floor_ns.store(floor + step_ns, std::memory_order_relaxed);
  const std::int64_t before = *entry.committed;
  // A step back is a rise of the latency: while the packets after it keep a
  // safe headroom over their playout point the offset is kept, as for any
  // rise (see Confirmed), and grows once they come too close.
  const std::optional<std::int64_t> headroom = ClosestHeadroom(entry);
  const bool covered = step_ns > 0 && headroom && *headroom >= verify_.grow_threshold_ns;
  if (covered) {
    // A shrink waiting for its second round keeps waiting: the round that
    // measures the new timeline confirms it (with what it measured) or not,
    // where taking it back left an offset that drops every packet as early
    // for one more round each time the host's stalls read as a step.
    if (entry.unconfirmed != kMediaClockShrank) entry.unconfirmed = kMediaClockGrew;
  } else {
    // What the legs reported before the step, and a move waiting for a
    // second round, belong to the old timeline.
    entry.unconfirmed.reset();
    for (auto& [leg_id, other] : entry.legs) {
      other->closest_ns.store(MediaClockSlot::NO_HEADROOM, std::memory_order_relaxed);
    }
    Reassess(key, entry, false, "a leg's timeline stepped", step_ns);
  }
  LOG_DEFERRED(WARNING) << "media clock leg core=" << id.core << " session=" << id.session << " leg=" << id.leg
               << " stepped by " << Ms(step_ns) << " ms against the local media clock, "
               << (covered ? "the playout delay still covers it (packets " + Ms(*headroom) +
                                 " ms ahead of their playout point at the least), keeping the offset of " + Ms(before) +
                                 " ms"
                   : *entry.committed == before ? "keeping the offset of " + Ms(before) + " ms"
                                                : "offset now " + Ms(*entry.committed) + " ms")
               << ", measuring the new timeline in round " << entry.round + 1 << " for " << Domains(key)
               << " legs=" << entry.legs.size();
  BeginRound(entry, thresholds_.ready_clean_time_ns);
  return entry.committed;
}

// Every move of the committed offset is a jump in the audio. A round asks to
// grow when the percentile of its latency rose, often for a burst of jitter
// (a stall of the host or the path, a busy sender) that the playout delay
// rides through, and a round later it asks to come down again. So:
// - growing: a leg's packets that came within the grow threshold of their
//   playout point (or past it) grow the offset at once; while every reporting
//   leg kept more headroom than that, the offset is kept. Legs that report no
//   headroom grow it once two rounds in a row ask for it.
// - shrinking: once two rounds in a row ask for it, or at once when the
//   committed offset puts a measured leg's packets further ahead of their
//   playout point than its buffer holds: they are all dropped as early, and a
//   second round would only lose its length of audio more.
// A round finished on request applies what it measured.
std::uint8_t MediaClockOffsetRegistry::Confirmed(Entry& entry, std::uint8_t decision,
                                                 std::optional<std::int64_t> headroom, bool finish_now,
                                                 bool dropped_as_early) const {
  if ((decision != kMediaClockGrew && decision != kMediaClockShrank) || finish_now ||
      (decision == kMediaClockShrank && dropped_as_early)) {
    entry.unconfirmed.reset();
    return decision;
  }
  bool confirmed = entry.unconfirmed == decision;
  std::uint8_t kept =
      decision == kMediaClockGrew ? kMediaClockKeptUntilGrowthConfirmed : kMediaClockKeptUntilShrinkConfirmed;
  if (decision == kMediaClockGrew && headroom) {
    confirmed = *headroom < verify_.grow_threshold_ns;
    kept = kMediaClockKeptWhilePlayoutCovers;
  }
  if (confirmed) {
    entry.unconfirmed.reset();
    return decision;
  }
  entry.unconfirmed = decision;
  return kept;
}

std::optional<std::int64_t> MediaClockOffsetRegistry::ClosestHeadroom(const Entry& entry) {
  std::optional<std::int64_t> closest;
  for (const auto& [id, slot] : entry.legs) {
    const std::int64_t v = slot->closest_ns.load(std::memory_order_relaxed);
    if (v != MediaClockSlot::NO_HEADROOM) closest = closest ? std::min(*closest, v) : v;
  }
  return closest;
}

// A round's offset is a high percentile of the worst latency of its clean
// buckets, each judged against the floor of the second before it. A sender
// that runs behind for a while (a starved host) lifts the floor, and the
// buckets it sends then are clean against the lifted floor; once it catches
// up the floor falls back, but the percentile still holds the lifted buckets.
// Where that offset would put the packets now arriving at the leg's floor
// further ahead than its buffer holds, every one of them would be dropped as
// early until rounds that measure the present timeline bring it down; so the
// leg's offset comes down by what its floor fell, to no less than the reach
// of a clean bucket over the present floor. An offset the buffer holds is
// kept: it covers the sender running behind again.
std::int64_t MediaClockOffsetRegistry::OnTheLegsTimelineNow(MediaClockContributorReport& report,
                                                           std::int64_t buffer_ns) const {
  if (!report.measured || buffer_ns == MediaClockLegOptions::kUnlimitedBuffer) return 0;
  const std::int64_t fell = report.highest_floor_ns - report.current_floor_ns;
  if (fell <= 0 || merge_.margin_ns + report.offset_ns - report.current_floor_ns <= buffer_ns) return 0;
  const std::int64_t now =
      std::min(report.offset_ns, std::max(report.offset_ns - fell, report.current_floor_ns + report.clean_reach_ns));
  const std::int64_t lowered = report.offset_ns - now;
  report.offset_ns = now;
  return lowered;
}

void MediaClockOffsetRegistry::TryLock(const MediaClockDomainKey& key, Entry& entry, const PtpEpochTime& now) {
  if (!entry.current_round || entry.legs.empty()) return;
  Round& round = *entry.current_round;
  reports_.clear();
  results_.clear();
  lowered_.clear();
  for (auto& [id, slot] : entry.legs) {
    const MediaClockSlot::Snapshot& snapshot = slot->snapshots[slot->exchange.acquireReadSlot()];
    reports_.push_back(snapshot.round == entry.round ? snapshot.contributor.report(now)
                                                     : MediaClockContributorReport{});
    results_.push_back(MediaClockLegResult{});
    lowered_.push_back(OnTheLegsTimelineNow(reports_.back(), slot->options.buffer_ns));
  }
  {
    std::size_t i = 0;
    for (auto& [id, slot] : entry.legs) {
      if (slot->need_ns.load(std::memory_order_relaxed) == MediaClockSlot::NO_OFFSET && reports_[i].measured) {
        slot->need_ns.store(merge_.margin_ns + reports_[i].offset_ns, std::memory_order_relaxed);
        slot->floor_ns.store(reports_[i].floor_ns, std::memory_order_relaxed);
      }
      ++i;
    }
  }
  if (!round.started || round.started->epoch != now.epoch) round.started = now;
  const std::int64_t elapsed = PtpEpochTimeDiffNs(now, *round.started);
  const bool checked = !round.finish_now && elapsed < thresholds_.window_ns;
  const auto merged = checked ? mergeMediaClockContributorReportsIfReady(reports_, merge_, results_)
                              : mergeMediaClockContributorReportsUnchecked(reports_, merge_, results_);
  if (!merged) {
    if (elapsed < thresholds_.window_ns) return;
    LOG_DEFERRED(ERROR) << "media clock round " << entry.round << " measured no leg in " << thresholds_.window_ns / 1'000'000'000
               << " s, every leg failed, starting over"
               << " for " << Domains(key) << " legs=" << entry.legs.size();
    BeginRound(entry, thresholds_.ready_clean_time_ns);
    return;
  }
  std::optional<std::int64_t> fastest_offset;
  for (const auto& report : reports_) {
    if (report.measured && (!fastest_offset || report.offset_ns < *fastest_offset)) fastest_offset = report.offset_ns;
  }
  const std::int64_t fastest = merge_.margin_ns + fastest_offset.value_or(0);
  const std::optional<std::int64_t> previous = entry.committed;
  const std::optional<std::int64_t> headroom = ClosestHeadroom(entry);
  for (auto& [id, slot] : entry.legs) slot->closest_ns.store(MediaClockSlot::NO_HEADROOM, std::memory_order_relaxed);
  bool dropped_as_early = false;
  if (previous) {
    std::size_t i = 0;
    for (const auto& [id, slot] : entry.legs) {
      const std::int64_t buffer = slot->options.buffer_ns;
      dropped_as_early = dropped_as_early || (reports_[i].measured && buffer != MediaClockLegOptions::kUnlimitedBuffer &&
                                              *previous - (merge_.margin_ns + reports_[i].offset_ns) > buffer);
      ++i;
    }
  }
  const std::uint8_t decision = Confirmed(
      entry, decideMediaClockOffset(previous, MediaClockRoundOffsets{*merged, fastest}, verify_), headroom,
      round.finish_now, dropped_as_early);
  const bool kept = decision == kMediaClockKept || decision == kMediaClockKeptUntilGrowthConfirmed ||
                    decision == kMediaClockKeptUntilShrinkConfirmed || decision == kMediaClockKeptWhilePlayoutCovers;
  if (!kept) {
    entry.committed = *merged;
    Publish(entry);
  }
  LOG_DEFERRED(INFO) << "media clock round " << entry.round << " measured " << Ms(*merged) << " ms ("
            << (previous ? Ms(*merged - *previous) : "0") << " ms from committed, fastest leg needs " << Ms(fastest)
            << " ms), " << DecisionText(decision)
            << (decision == kMediaClockKeptWhilePlayoutCovers
                    ? " (packets " + Ms(*headroom) + " ms ahead of their playout point at the least)"
                    : std::string())
            << (round.finish_now ? " by finish now" : "") << ", applying "
            << Ms(*entry.committed) << " ms for " << Domains(key) << " legs=" << entry.legs.size();
  std::size_t i = 0;
  for (auto& [id, slot] : entry.legs) {
    const MediaClockContributorReport& report = reports_[i];
    const MediaClockLegResult& result = results_[i];
    LOG_DEFERRED(INFO) << "  leg core=" << id.core << " session=" << id.session << ": " << StatusText(result.status)
              << ", recommended " << Ms(report.offset_ns) << " ms"
              << (report.measured ? ", " + Ms(report.offset_ns - report.floor_ns) + " ms above its latency floor"
                                  : std::string())
              << ", " << Ms(result.excess_ns) << " ms slower than the fastest"
              << ", stalled " << static_cast<double>(report.stalled_per_mille) / 10 << "%"
              << (result.stalled ? " UNSTABLE" : "") << (report.ready ? "" : ", not ready yet")
              << (lowered_[i] > 0 ? ", " + Ms(lowered_[i]) + " ms less than the round measured before its latency floor fell by " +
                                        Ms(report.highest_floor_ns - report.current_floor_ns) + " ms"
                                  : std::string());
    if ((result.status == MediaClockLegResult::kSetsOffset || result.status == MediaClockLegResult::kTooSlow) &&
        report.offset_ns > *entry.committed) {
      // A leg beyond the offset is late only where the playout delay does
      // not cover it: while every leg's packets still come well ahead of
      // their playout point (the rule that keeps the offset for such a rise),
      // its audio plays and still stands in for the other legs' losses.
      if (headroom && *headroom >= verify_.grow_threshold_ns) {
        LOG_DEFERRED(INFO) << "  leg core=" << id.core << " session=" << id.session << " is "
                  << Ms(report.offset_ns - *entry.committed)
                  << " ms beyond the applied offset; the playout delay still covers it (packets " << Ms(*headroom)
                  << " ms ahead of their playout point at the least)";
      } else {
        LOG_DEFERRED(WARNING) << "  leg core=" << id.core << " session=" << id.session << " is "
                     << Ms(report.offset_ns - *entry.committed)
                     << " ms beyond the applied offset, so it's late and no longer protecting the other routes";
      }
    }
    if (report.measured) {
      slot->need_ns.store(merge_.margin_ns + report.offset_ns, std::memory_order_relaxed);
      slot->floor_ns.store(report.floor_ns, std::memory_order_relaxed);
    }
    ++i;
  }
  BeginRound(entry, thresholds_.ready_clean_time_ns);
}

void MediaClockOffsetRegistry::Reassess(const MediaClockDomainKey& key, Entry& entry, bool leaving,
                                        const char* reason, std::int64_t step_ns) {
  if (!entry.committed) return;
  const std::int64_t committed = *entry.committed;
  // Each group's smallest need, in a list kept between polls: a poll runs on
  // a leg's receiving thread, which allocates nothing once warm.
  std::vector<std::pair<std::uint64_t, std::int64_t>>& group_need = group_need_;
  group_need.clear();
  std::optional<std::int64_t> cap;
  bool all_known = true;
  const auto need_of = [&group_need](std::uint64_t group) {
    return std::find_if(group_need.begin(), group_need.end(), [group](const auto& known) { return known.first == group; });
  };
  for (auto& [id, slot] : entry.legs) {
    const std::int64_t need = slot->need_ns.load(std::memory_order_relaxed);
    if (need == MediaClockSlot::NO_OFFSET) {
      all_known = false;
      continue;
    }
    const auto g = need_of(slot->options.group);
    if (g == group_need.end()) {
      group_need.emplace_back(slot->options.group, need);
    } else {
      g->second = std::min(g->second, need);
    }
    if (slot->options.buffer_ns != MediaClockLegOptions::kUnlimitedBuffer) {
      const std::int64_t limit = need + slot->options.buffer_ns;
      cap = cap ? std::min(*cap, limit) : limit;
    }
  }
  std::optional<std::int64_t> required;
  for (const auto& [group, need] : group_need) {
    if (cap && need > *cap) continue;
    required = required ? std::max(*required, need) : need;
  }
  std::int64_t applied = committed;
  if (required) {
    std::int64_t target = *required;
    std::int64_t move = *required - committed;
    if (move < verify_.grow_threshold_ns && leaving) move = committed - *required;
    if (step_ns < 0) {
      // A step forward lowers the offset by the step at most: what it kept
      // beyond the needs before the step, it keeps.
      target = std::max(*required, committed + step_ns);
      move = committed - target;
    } else if (step_ns > 0) {
      // A step back grows it without waiting for a second round.
    } else if (entry.legs_rejoined && all_known) {
      move = std::llabs(*required - committed);
      entry.legs_rejoined = false;
      reason = "legs rejoined";
    } else if (!leaving && entry.unconfirmed == kMediaClockGrew) {
      // The last round's rise waits (see Confirmed), unless packets come too
      // close to their playout point meanwhile.
      const std::optional<std::int64_t> closest = ClosestHeadroom(entry);
      if (closest && *closest < verify_.grow_threshold_ns) {
        entry.unconfirmed.reset();
        reason = "packets come too close to their playout point";
      } else {
        move = 0;
      }
    }
    if (move >= verify_.grow_threshold_ns) {
      entry.committed = target;
      applied = target;
      Publish(entry);
      LOG_DEFERRED(WARNING) << "media clock offset moved from " << Ms(committed) << " ms to " << Ms(target) << " ms ("
                   << reason << ", expect an audio jump) for " << Domains(key) << " legs=" << entry.legs.size();
    }
  }
  for (auto& [id, slot] : entry.legs) {
    const std::int64_t need = slot->need_ns.load(std::memory_order_relaxed);
    const bool was_alarm = slot->spread_alarm.load(std::memory_order_relaxed);
    if (need == MediaClockSlot::NO_OFFSET) {
      slot->slack_ns.store(0, std::memory_order_relaxed);
      slot->spread_alarm.store(false, std::memory_order_relaxed);
      continue;
    }
    const std::int64_t headroom = applied - need;
    const std::int64_t buffer = slot->options.buffer_ns;
    // The leg's own packets that arrive at its latency floor land this far
    // ahead of its slowest ones: the window holds them too, or a leg whose
    // offset grew to cover a burst of jitter would drop everything that then
    // arrives on time as early.
    const std::int64_t floor = slot->floor_ns.load(std::memory_order_relaxed);
    const std::int64_t spread = floor == MediaClockSlot::NO_OFFSET ? 0 : applied - floor;
    const std::int64_t slack = std::clamp<std::int64_t>(std::max(headroom, spread), 0, buffer);
    const auto found = need_of(slot->options.group);
    const std::int64_t group = found != group_need.end() ? found->second : need;
    const bool overflow = headroom > buffer;
    // A group the offset would cover once an unconfirmed rise is confirmed is
    // not reported late meanwhile: none of its packets was.
    const bool waiting = entry.unconfirmed == kMediaClockGrew && (!cap || group <= *cap);
    const bool alarm = overflow || (!waiting && group - applied >= verify_.grow_threshold_ns);
    if (was_alarm && !alarm) {
      LOG_DEFERRED(INFO) << "media clock leg core=" << id.core << " session=" << id.session << " leg=" << id.leg
                << " back within its buffer";
    } else if (!was_alarm && alarm) {
      LOG_DEFERRED(ERROR) << "media clock leg core=" << id.core << " session=" << id.session << " leg=" << id.leg << " needs "
                 << Ms(need) << " ms against an applied " << Ms(applied) << " ms: "
                 << (overflow ? "its audio would run further ahead than its buffer holds, so it's dropped as early"
                              : "covering it would wrap another leg's buffer, so it's late")
                 << ". The latency spread between legs is too wide for " << Domains(key);
    }
    slot->slack_ns.store(slack, std::memory_order_relaxed);
    slot->spread_alarm.store(alarm, std::memory_order_relaxed);
  }
}

void MediaClockOffsetRegistry::StartCalibration(std::optional<MediaClockDomainKey> key,
                                                std::optional<std::int64_t> length_ns) {
  orvex::log::DeferredLogLines lines;
  std::unique_lock hold(mutex_);
  const std::int64_t length = length_ns.value_or(thresholds_.ready_clean_time_ns);
  if (key) {
    const auto it = domains_.find(*key);
    if (it != domains_.end()) BeginRound(it->second, length);
    return;
  }
  for (auto& [k, entry] : domains_) BeginRound(entry, length);
}

void MediaClockOffsetRegistry::FinishCalibration(std::optional<MediaClockDomainKey> key, const PtpEpochTime& now) {
  orvex::log::DeferredLogLines lines;
  std::unique_lock hold(mutex_);
  for (auto& [k, entry] : domains_) {
    if (key && !(k == *key)) continue;
    if (!entry.current_round) continue;
    entry.current_round->finish_now = true;
    TryLock(k, entry, now);
  }
}

std::optional<std::int64_t> MediaClockOffsetRegistry::GetOffset(const MediaClockDomainKey& key) const {
  std::shared_lock hold(mutex_);
  const auto it = domains_.find(key);
  if (it == domains_.end()) return std::nullopt;
  return it->second.committed;
}

}  // namespace orvex
