/*
 * Keeps one leg's media clock offset current and publishes it in RTP ticks through atomics.
 * Periodic calls to maintain choose a clock domain, join it, poll the registry and hand any
 * committed offset to takeOffset. Between those calls feed passes packets to the handle and the
 * step detector, and a confirmed step goes through followStep to the same takeOffset. Both paths
 * share handle_ and the last registry offset, so they must not run concurrently. Until maintain
 * has joined a domain, feed keeps the detector empty and recalibrate does nothing.
 */
#include "timing/MediaClockRetimer.h"

#include <utility>

#include "logging/Log.h"
#include "common/MillisecondsText.h"
#include "timing/PtpClockSource.h"
#include "timing/PtpWorker.h"

namespace orvex {

namespace {

constexpr std::int64_t kSecondNs = 1'000'000'000;

// Tells apart retimers that share a stream_id, because it goes into every contributor id. Only
// uniqueness matters, so relaxed ordering is enough.
std::atomic<std::uint32_t> next_instance{1};

std::int64_t SteadyNow() { return PtpClockSource::Current().SteadyNowNs(); }

}  // namespace

// The registry is held by reference, so one passed in must outlive the retimer. A zero or negative
// sample rate gives the detector rate 0, at which it reports no steps.
MediaClockRetimer::MediaClockRetimer(std::uint32_t stream_id, std::int32_t sample_rate,
                                     bool follows_source_clock_identity, std::string label,
                                     MediaClockLegOptions options, MediaClockOffsetRegistry* registry,
                                     std::uint64_t own_clock)
    : stream_id_(stream_id),
      sample_rate_(sample_rate),
      follows_source_identity_(follows_source_clock_identity),
      label_(std::move(label)),
      options_(options),
      own_clock_(own_clock),
      registry_(registry ? *registry : MediaClockOffsetRegistry::GetInstance()),
      instance_(next_instance.fetch_add(1, std::memory_order_relaxed)),
      step_detector_(sample_rate > 0 ? static_cast<std::uint32_t>(sample_rate) : 0),
      cant_calibrate_log_(5 * kSecondNs, {{30 * kSecondNs, 30 * kSecondNs}}),
      holding_log_(5 * kSecondNs, {{30 * kSecondNs, 30 * kSecondNs}}) {}

// Rounds toward plus infinity. Division truncates toward zero, which already rounds a negative
// value up, so only a positive remainder adds one: at 48 kHz, 1,000,001 ns gives 49 ticks and
// -1,000,001 ns gives -48. The 128-bit product is needed because at 48 kHz a 64-bit one would
// overflow once ns covers a little over two days.
std::int64_t MediaClockRetimer::NsToTicksUp(std::int64_t ns) const {
  const __int128 product = static_cast<__int128>(ns) * sample_rate_;
  __int128 q = product / kSecondNs;
  if (product % kSecondNs > 0) ++q;
  return static_cast<std::int64_t>(q);
}

std::optional<std::int64_t> MediaClockRetimer::offsetTicks() const {
  const std::int64_t v = offset_ticks_.load(std::memory_order_relaxed);
  // The sentinel lets a single atomic load carry both whether there is an offset and its value, so
  // a reader can't see one without the other.
  if (v == kNoOffset) return std::nullopt;
  return v;
}

std::optional<MediaClockDomainKey> MediaClockRetimer::domainKey() const {
  std::lock_guard hold(key_lock_);
  return key_;
}

// An empty result means that no domain can be named at present, not that the leg should leave the
// one it has. An announced source wins over the overdue fallback, which is how a leg calibrated
// against the local clock moves to the source's domain later.
std::optional<MediaClockDomainKey> MediaClockRetimer::resolveKey(std::optional<PtpClockDomain> source) const {
  if (!PtpWorker::GetIsSynced()) return std::nullopt;
  const auto local = PtpWorker::GetGrandmaster();
  if (!local) return std::nullopt;
  if (!follows_source_identity_) return MediaClockDomainKey{*local, *local, own_clock_};
  if (source) return MediaClockDomainKey{*source, *local};
  if (identity_overdue_) return MediaClockDomainKey{*local, *local, own_clock_};
  return std::nullopt;
}

void MediaClockRetimer::maintain(const PtpEpochTime& now, const std::optional<SourceClockIdentity>& source_identity) {
  const std::optional<PtpClockDomain> source =
      source_identity ? std::optional<PtpClockDomain>(source_identity->grandmaster) : std::nullopt;
  // Only waiting with the local clock synced counts towards the grace: a
  // sending engine announces no identity while its own clock has no
  // grandmaster either, so after an outage of both clocks the leg would
  // otherwise give up on the sender at the first maintenance.
  if (!follows_source_identity_ || source_identity || identity_overdue_ || handle_.joined() ||
      !PtpWorker::GetIsSynced() || !PtpWorker::GetGrandmaster()) {
    // Any interruption discards the time already waited: after 3 s of waiting, a loss of sync
    // means the full grace runs again.
    identity_wait_since_.reset();
  } else {
    const std::int64_t steady = SteadyNow();
    if (!identity_wait_since_) identity_wait_since_ = steady;
    if (steady - *identity_wait_since_ >= kSourceIdentityGraceNs) {
      // Set before resolveKey runs below, so this same call can already join the local domain.
      // Nothing clears it again, which also keeps the warning to one per retimer.
      identity_overdue_ = true;
      LOG(WARNING) << label_ << " no source grandmaster identity from the sender after "
                   << kSourceIdentityGraceNs / kSecondNs
                   << " s (a sender that is not an engine?), calibrating the media clock offset against the local"
                   << " clock";
    }
  }
  const auto key = resolveKey(source);

  // An empty key leaves an existing join and its offset alone, so losing PTP sync doesn't
  // interrupt a calibrated leg.
  if (key && (!handle_.joined() || !(handle_.key() == *key))) {
    std::optional<std::int64_t> carried;
    if (handle_.joined()) {
      const MediaClockDomainKey& old = handle_.key();
      LOG(WARNING) << label_ << " clock domains changed from " << old.toString() << " to " << key->toString()
                   << ", carrying the offset over and verifying it";
      if (have_registry_offset_) carried = last_registry_offset_;
    } else {
      LOG(INFO) << label_ << " joining media clock calibration " << key->toString();
    }
    MediaClockContributorHandle joined = registry_.Join(*key, MediaClockContributorId{0, stream_id_, instance_},
                                                        static_cast<std::uint32_t>(sample_rate_), carried, options_);
    handle_ = std::move(joined);
    {
      // Other threads read key_ through domainKey, while this thread uses handle_.key() without
      // the lock. The copy must therefore be renewed at each join.
      std::lock_guard hold(key_lock_);
      key_ = *key;
    }
    // A carried offset was measured in the old domain, so it is verified in the new one. Recording
    // the current epoch keeps the epoch check further down from asking a second time in this call.
    // Without a carried offset there is nothing to verify until takeOffset gets one.
    if (carried) {
      registry_.RequestVerification(*key, MediaClockVerifyReason::kGrandmasterChanged, now);
      verification_epoch_ = now.epoch;
      verification_pending_ = true;
    } else {
      verification_pending_ = false;
    }
    // Becomes the baseline for checkSourceClock, which would otherwise compare the new source with
    // the previous one and report a step or restart that is only the change of domain.
    if (source_identity) last_source_identity_ = source_identity;
  }

  const bool synced = PtpWorker::GetIsSynced();
  const bool local_known = PtpWorker::GetGrandmaster().has_value();
  waiting_for_source_.store(!handle_.joined() && follows_source_identity_ && !source_identity && synced && local_known,
                            std::memory_order_relaxed);

  if (!handle_.joined()) {
    if (cant_calibrate_log_.should_log(SteadyNow())) {
      const char* reason = !synced          ? "local PTP not synced"
                           : !local_known   ? "no PTP Announce yet, local grandmaster unknown"
                                            : "waiting for the source grandmaster identity from the sending core";
      LOG(WARNING) << label_ << " can't calibrate the media clock offset yet: " << reason << ", holding audio";
    }
    return;
  }

  const MediaClockDomainKey joined_key = handle_.key();
  // When no new key could be resolved the leg may still be in an older domain. An identity with
  // another grandmaster says nothing about that domain's offset, so it is not compared.
  if (source_identity && source_identity->grandmaster == joined_key.source) checkSourceClock(now, *source_identity);
  // The slack, the alarm and the offset are read after the poll, so that whatever it changes is
  // published in the same call.
  registry_.Poll(joined_key, now);
  slack_ticks_.store(NsToTicksUp(handle_.SlackNs()), std::memory_order_relaxed);
  spread_alarm_.store(handle_.SpreadAlarm(), std::memory_order_relaxed);

  if (!takeOffset(now, joined_key)) return;

  // The flag stays set while an offset applies, and the stored epoch limits this to one request
  // per epoch change. With an offset taken in epoch 3, the first call in epoch 4 asks and stores
  // 4, and later calls stay quiet until the epoch changes again.
  if (verification_pending_ && now.epoch != verification_epoch_) {
    LOG(WARNING) << label_ << " local PTP clock stepped under the media clock offset, verifying it"
                 << " (the current offset keeps applying)";
    registry_.RequestVerification(joined_key, MediaClockVerifyReason::kLocalClockStepped, now);
    verification_epoch_ = now.epoch;
  }
}

bool MediaClockRetimer::takeOffset(const PtpEpochTime& now, const MediaClockDomainKey& key) {
  const std::optional<std::int64_t> offset = handle_.OffsetNs();
  // Presence is compared first, then the value. The dereference relies on have_registry_offset_
  // and last_registry_offset_ being updated together, so keep them in step wherever either is
  // written.
  if (offset.has_value() != have_registry_offset_ || (offset && *offset != *last_registry_offset_)) {
    have_registry_offset_ = offset.has_value();
    last_registry_offset_ = offset;
    verification_epoch_ = now.epoch;
    verification_pending_ = true;
    if (!offset) {
      offset_ticks_.store(kNoOffset, std::memory_order_relaxed);
      LOG(INFO) << label_ << " calibrating media clock offset, holding audio";
      return false;
    }
    const std::int64_t ticks = NsToTicksUp(*offset);
    offset_ticks_.store(ticks, std::memory_order_relaxed);
    // Changes are counted in ticks and not in nanoseconds: at 48 kHz, 1,000,001 ns and 1,010,000
    // ns both round up to 49 ticks and count as no change. The first offset isn't counted.
    // applied_ticks_ survives a withdrawn offset, so one that returns with another value does
    // count.
    if (applied_before_ && ticks != applied_ticks_) offset_changes_.fetch_add(1, std::memory_order_relaxed);
    applied_ticks_ = ticks;
    applied_before_ = true;
    LOG(INFO) << label_ << " media clock offset " << MillisecondsText(*offset) << " ms (" << ticks << " ticks) "
              << key.toString();
  }
  return offset.has_value();
}

void MediaClockRetimer::feed(const PtpEpochTime& now, std::int64_t steady_ns, RtpTimestamp timestamp) {
  handle_.Feed(now, timestamp);
  if (!handle_.joined() || sample_rate_ <= 0) {
    // Lags seen before the join must not serve as the floor for a timeline learnt after it.
    step_detector_.reset();
    return;
  }
  // The timeline is learnt while the offset is calibrated too, so that a step
  // just after the first offset is seen as one; a step before it is the
  // calibration's to measure.
  const RtpTimestamp lag =
      MediaClockIndex(PtpTime{now.seconds, now.nanoseconds}, static_cast<std::uint32_t>(sample_rate_)) - timestamp;
  const auto step = step_detector_.observe(steady_ns, lag);
  // A step confirmed while no offset applies is dropped. The detector has already moved its anchor
  // by then, so the step won't be reported again later.
  if (step && offset_ticks_.load(std::memory_order_relaxed) != kNoOffset) followStep(now, *step);
}

void MediaClockRetimer::followStep(const PtpEpochTime& now, const MediaClockStepDetector::Step& step) {
  const std::int64_t step_ns = RtpTicksToNanoseconds(step.ticks, static_cast<std::uint32_t>(sample_rate_));
  steps_.fetch_add(1, std::memory_order_relaxed);
  LOG(WARNING) << label_ << " timeline stepped by " << MillisecondsText(step_ns) << " ms (" << step.ticks
               << " ticks) against the local media clock, seen on " << step.packets << " packets in a row over "
               << MillisecondsText(step.over_ns) << " ms: re-anchoring the media clock offset";
  const MediaClockDomainKey key = handle_.key();
  // The registry must learn of the step before the handle is read again below, so that takeOffset
  // can pick up the moved offset on this packet without waiting for maintain. Coming from feed
  // there is always a last offset, as it is stored together with offset_ticks_.
  registry_.NoteStep(key, MediaClockContributorId{0, stream_id_, instance_}, step_ns,
                     last_registry_offset_.value_or(0));
  slack_ticks_.store(NsToTicksUp(handle_.SlackNs()), std::memory_order_relaxed);
  spread_alarm_.store(handle_.SpreadAlarm(), std::memory_order_relaxed);
  takeOffset(now, key);
}

void MediaClockRetimer::checkSourceClock(const PtpEpochTime& now, const SourceClockIdentity& identity) {
  if (!last_source_identity_) {
    last_source_identity_ = identity;
    return;
  }
  const SourceClockIdentity previous = *last_source_identity_;
  // Stored before the comparison, so each change leads to one request and the next call compares
  // with the new state.
  last_source_identity_ = identity;
  if (identity.boot_value == previous.boot_value && identity.epoch == previous.epoch) return;
  // An unchanged boot value with a new epoch means the clock stepped while the source kept
  // running. After a restart the epochs aren't comparable, so no step size is logged.
  if (identity.boot_value == previous.boot_value) {
    LOG(WARNING) << label_ << " source core's PTP clock stepped by " << MillisecondsText(identity.last_step_ns)
                 << " ms, now " << identity << ", verifying the media clock offset (the current offset keeps applying)";
  } else {
    LOG(WARNING) << label_ << " source core restarted, now " << identity << ", verifying the media clock offset"
                 << " (the current offset keeps applying)";
  }
  if (handle_.joined()) registry_.RequestVerification(handle_.key(), MediaClockVerifyReason::kSourceClockStepped, now);
}

void MediaClockRetimer::recalibrate() {
  if (!handle_.joined()) return;
  registry_.Recalibrate(handle_.key(), MediaClockContributorId{0, stream_id_, instance_});
  step_detector_.reset();
  // With the remembered offset gone, takeOffset treats the next one as new even if it has the same
  // value, and publishes it again.
  have_registry_offset_ = false;
  last_registry_offset_.reset();
  verification_pending_ = false;
  offset_ticks_.store(kNoOffset, std::memory_order_relaxed);
  slack_ticks_.store(0, std::memory_order_relaxed);
  spread_alarm_.store(false, std::memory_order_relaxed);
  const std::uint64_t n = recalibrations_.fetch_add(1, std::memory_order_relaxed) + 1;
  // True unless n is a power of two: 4 & 3 is 0 and goes on to log, 6 & 5 is 4 and returns.
  // Everything that changes the offset state must stay above this line, since most repeats end
  // here.
  if ((n & (n - 1)) != 0) return;
  // The holding line starts again with the calibration it follows.
  holding_log_.reset();
  LOG(INFO) << label_ << " calibrating media clock offset afresh, holding audio (" << n << " times)";
}

void MediaClockRetimer::noteHeld() {
  // Every held packet is counted although few are logged, so the logged total includes those in
  // between.
  const std::uint64_t n = held_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (holding_log_.should_log(SteadyNow())) {
    LOG(INFO) << label_ << " holding audio until the media clock offset is calibrated, held_total=" << n;
  }
}

}  // namespace orvex
