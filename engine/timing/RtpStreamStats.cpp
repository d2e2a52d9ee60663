#include "timing/RtpStreamStats.h"

#include <algorithm>

namespace orvex {

namespace {

void RaiseMax(std::atomic<std::int64_t>& target, std::int64_t value) {
  std::int64_t seen = target.load(std::memory_order_relaxed);
  while (value > seen && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

std::size_t WindowBit(std::int64_t ext) { return static_cast<std::size_t>(FloorMod(ext, RtpStreamStats::kWindow)); }

// Whether a packet numbered at or below the highest sequence number of a run
// belongs to that run. `next_due` is where the run puts its next number's
// timestamp, `fpp` its frames per packet. A copy or straggler of the run,
// numbered k (1 to the window) before that next number, carries a timestamp k
// packets before next_due; a packet stamped at or after next_due (half a
// packet's slack), or before all the window holds, comes from a sender that
// started again and reused the run's numbers: a new run (a sender made again
// with the same SSRC restarts its sequence). Wrap-safe on both timelines.
bool StartsNewRun(RtpTimestamp timestamp, RtpTimestamp next_due, std::uint32_t fpp) {
  const std::int64_t d = RtpTimestampDiff(timestamp, next_due);
  const std::int64_t half = static_cast<std::int64_t>(fpp) / 2;
  return d > -half || d < -(RtpStreamStats::kWindow * static_cast<std::int64_t>(fpp) + half);
}

}  // namespace

void RtpStreamStats::notePacket(const std::uint8_t* bytes, std::size_t length, std::int64_t arrival_ns) {
  rx_.fetch_add(1, std::memory_order_relaxed);
  if (arrival_ns > 0) {
    const std::int64_t last = last_arrival_ns_.load(std::memory_order_relaxed);
    if (last > 0 && last < arrival_ns) {
      const std::int64_t gap = arrival_ns - last;
      RaiseMax(max_arrival_gap_ns_, gap);
      RaiseMax(window_max_arrival_gap_ns_, gap);
    }
    last_arrival_ns_.store(arrival_ns, std::memory_order_relaxed);
  }
  if (bytes && length >= 12 && !is_rtp_.load(std::memory_order_relaxed) && (bytes[0] & 0xC0) == 0x80) {
    is_rtp_.store(true, std::memory_order_relaxed);
  }
}

std::int64_t RtpStreamStats::extendLocked(std::uint16_t sequence) const {
  const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - static_cast<std::uint16_t>(highest_)));
  return highest_ + d;
}

void RtpStreamStats::restartLocked(std::int64_t ext) {
  received_.reset();
  highest_ = ext - 1;
  next_unresolved_ = ext;
  have_last_ = false;
  measured_fpp_ = 0;
  tracking_ = true;
}

bool RtpStreamStats::startsNewRunLocked(std::int64_t ext, RtpTimestamp timestamp) const {
  // Judged only for numbers the run has passed: a number ahead of it is the
  // run going on (or a gap), whatever its timestamp.
  const std::uint32_t fpp = fpp_in_use_ != 0 ? fpp_in_use_ : measured_fpp_;
  if (ext > highest_ || !have_last_ || fpp == 0) return false;
  const RtpTimestamp next_due =
      last_placed_timestamp_ +
      static_cast<RtpTimestamp>(static_cast<std::uint64_t>(fpp) * static_cast<std::uint64_t>(highest_ + 1 - last_placed_));
  return StartsNewRun(timestamp, next_due, fpp);
}

void RtpStreamStats::clearBitsLocked(std::int64_t from, std::int64_t to) {
  for (std::int64_t i = from; i <= to; ++i) received_.reset(WindowBit(i));
}

void RtpStreamStats::advanceLocked(std::int64_t ext) {
  clearBitsLocked(std::max(highest_ + 1, ext - (kWindow - 1)), ext);
  if (ext - highest_ > 1) gaps_.fetch_add(1, std::memory_order_relaxed);
  highest_ = ext;
  next_unresolved_ = std::max(next_unresolved_, ext - (kWindow - 1));
}

RtpStreamStats::Placement RtpStreamStats::notePlacement(std::uint16_t sequence, RtpTimestamp timestamp,
                                                        std::uint32_t frames_per_packet, Deadline deadline) {
  Placement result;
  std::lock_guard hold(lock_);
  const std::uint32_t configured = configured_fpp_.load(std::memory_order_relaxed);
  const std::uint32_t fpp = configured != 0 ? configured : frames_per_packet;
  if (fpp != 0) fpp_in_use_ = fpp;

  std::int64_t ext = kTimelineBase + sequence;
  if (!tracking_) {
    restartLocked(ext);
    result.restarted = true;
  } else {
    ext = extendLocked(sequence);
    if (ext - highest_ > kWindow || ext < next_unresolved_ - kWindow || startsNewRunLocked(ext, timestamp)) {
      resyncs_.fetch_add(1, std::memory_order_relaxed);
      restartLocked(ext);
      result.restarted = true;
    }
  }

  bool out_of_order = false;
  bool skip = false;
  if (ext > highest_) {
    advanceLocked(ext);
  } else {
    out_of_order = true;
    if (ext > highest_ - kWindow && received_.test(WindowBit(ext))) {
      duplicated_.fetch_add(1, std::memory_order_relaxed);
      result.kind = PlacementKind::kDuplicate;
      skip = true;
    } else if (ext < next_unresolved_) {
      late_.fetch_add(1, std::memory_order_relaxed);
      result.kind = PlacementKind::kLate;
      skip = true;
    }
  }

  if (!skip) {
    received_.set(WindowBit(ext));
    const std::int32_t diff = RtpTimestampDiff(timestamp, deadline.playout);
    if (diff < 0) {
      late_.fetch_add(1, std::memory_order_relaxed);
      RaiseMax(max_late_frames_, -static_cast<std::int64_t>(diff));
      RaiseMax(window_max_late_frames_, -static_cast<std::int64_t>(diff));
      result.kind = PlacementKind::kLate;
    } else if (static_cast<std::int64_t>(diff) > static_cast<std::int64_t>(deadline.horizon)) {
      early_.fetch_add(1, std::memory_order_relaxed);
      result.kind = PlacementKind::kEarly;
    } else {
      result.kind = PlacementKind::kPlaced;
      if (out_of_order && ext < highest_) reordered_.fetch_add(1, std::memory_order_relaxed);
      bool becomes_last = true;
      if (have_last_) {
        const std::int32_t advance = RtpTimestampDiff(timestamp, last_placed_timestamp_);
        if (ext == last_placed_ + 1 && fpp_in_use_ != 0 &&
            static_cast<std::int64_t>(advance) != static_cast<std::int64_t>(fpp_in_use_)) {
          timestamp_anomalies_.fetch_add(1, std::memory_order_relaxed);
        }
        const std::int64_t n = ext - last_placed_;
        if (n <= 0) {
          becomes_last = false;
        } else if (fpp_in_use_ == 0) {
          if (advance >= 1) measured_fpp_ = static_cast<std::uint32_t>(advance / n);
        } else if (n >= 2) {
          // The numbers between are missing audio only as far as this packet
          // lies beyond the end of the last one placed: numbers a sender gave
          // telephone events beside (or instead of) its audio carry none, and
          // a gap reaching back over the last packet would silence it.
          const std::uint32_t last_frames = last_placed_frames_ != 0 ? last_placed_frames_ : fpp_in_use_;
          const std::int64_t beyond_last =
              RtpTimestampDiff(timestamp, last_placed_timestamp_ + static_cast<RtpTimestamp>(last_frames));
          const std::int64_t gap = std::min<std::int64_t>((n - 1) * static_cast<std::int64_t>(fpp_in_use_),
                                                          std::max<std::int64_t>(beyond_last, 0));
          const RtpTimestamp start = timestamp - static_cast<RtpTimestamp>(gap);
          const std::int32_t t = RtpTimestampDiff(deadline.playout, start);
          const std::int64_t usable = gap - std::max<std::int64_t>(t, 0);
          if (usable >= 1) {
            result.gap_start = t > 0 ? deadline.playout : start;
            result.gap_frames = static_cast<std::uint64_t>(std::min<std::int64_t>(usable, deadline.horizon));
          }
        }
      }
      if (becomes_last) {
        have_last_ = true;
        last_placed_ = ext;
        last_placed_timestamp_ = timestamp;
        last_placed_frames_ = fpp_in_use_;
      }
    }
  }
  resolveLocked(deadline.playout);
  return result;
}

void RtpStreamStats::markReceived(std::uint16_t sequence) {
  std::lock_guard hold(lock_);
  std::int64_t ext = kTimelineBase + sequence;
  if (!tracking_) {
    restartLocked(ext);
  } else {
    ext = extendLocked(sequence);
  }
  const std::int64_t d = ext - highest_;
  if (d >= 1 && d <= kWindow) {
    advanceLocked(ext);
    received_.set(WindowBit(ext));
  } else if (ext >= next_unresolved_ && ext <= highest_) {
    received_.set(WindowBit(ext));
  }
}

void RtpStreamStats::resolve(RtpTimestamp playout) {
  std::lock_guard hold(lock_);
  resolveLocked(playout);
}

void RtpStreamStats::resolveLocked(RtpTimestamp playout) {
  const std::uint32_t fpp = fpp_in_use_ != 0 ? fpp_in_use_ : measured_fpp_;
  if (!tracking_ || !have_last_ || fpp == 0) return;
  for (std::int64_t i = next_unresolved_; i <= highest_; ++i) {
    if (received_.test(WindowBit(i))) {
      next_unresolved_ = i + 1;
      continue;
    }
    const RtpTimestamp expected =
        last_placed_timestamp_ + static_cast<RtpTimestamp>(static_cast<std::uint64_t>(fpp) *
                                                           static_cast<std::uint64_t>(i - last_placed_));
    if (!RtpTimestampBefore(expected, playout)) break;
    lost_.fetch_add(1, std::memory_order_relaxed);
    if (fpp_in_use_ != 0) lost_frames_.fetch_add(fpp_in_use_, std::memory_order_relaxed);
    next_unresolved_ = i + 1;
  }
}

RtpStreamStats::Counters RtpStreamStats::counters() const {
  Counters c;
  c.rx = rx_.load(std::memory_order_relaxed);
  c.lost = lost_.load(std::memory_order_relaxed);
  c.gaps = gaps_.load(std::memory_order_relaxed);
  c.reordered = reordered_.load(std::memory_order_relaxed);
  c.duplicated = duplicated_.load(std::memory_order_relaxed);
  c.late = late_.load(std::memory_order_relaxed);
  c.early = early_.load(std::memory_order_relaxed);
  c.resyncs = resyncs_.load(std::memory_order_relaxed);
  c.lost_frames = lost_frames_.load(std::memory_order_relaxed);
  c.timestamp_anomalies = timestamp_anomalies_.load(std::memory_order_relaxed);
  c.max_late_frames = max_late_frames_.load(std::memory_order_relaxed);
  c.max_arrival_gap_us = max_arrival_gap_ns_.load(std::memory_order_relaxed) / 1000;
  c.is_rtp = is_rtp_.load(std::memory_order_relaxed);
  return c;
}

std::int64_t RtpStreamStats::takeWindowMaxArrivalGapUs() {
  return window_max_arrival_gap_ns_.exchange(0, std::memory_order_relaxed) / 1000;
}

std::int64_t RtpStreamStats::takeWindowMaxLateFrames() {
  return window_max_late_frames_.exchange(0, std::memory_order_relaxed);
}

void RtpStreamStats::markDiscontinuity() {
  std::lock_guard hold(lock_);
  tracking_ = false;
}

void RtpStreamStats::reset() {
  std::lock_guard hold(lock_);
  tracking_ = false;
  for (auto* counter : {&rx_, &lost_, &gaps_, &reordered_, &duplicated_, &late_, &early_, &resyncs_,
                        &lost_frames_, &timestamp_anomalies_, &max_late_frames_, &window_max_late_frames_,
                        &max_arrival_gap_ns_, &window_max_arrival_gap_ns_, &last_arrival_ns_}) {
    counter->store(0, std::memory_order_relaxed);
  }
}

void RtpStreamStats::setConfiguredFramesPerPacket(std::uint32_t fpp) {
  configured_fpp_.store(fpp, std::memory_order_relaxed);
}

RtpStreamStats::Counters deltaCounters(const RtpStreamStats::Counters& newer,
                                       const RtpStreamStats::Counters& older) {
  RtpStreamStats::Counters d = newer;
  d.rx -= older.rx;
  d.lost -= older.lost;
  d.gaps -= older.gaps;
  d.reordered -= older.reordered;
  d.duplicated -= older.duplicated;
  d.late -= older.late;
  d.early -= older.early;
  d.resyncs -= older.resyncs;
  d.lost_frames -= older.lost_frames;
  d.timestamp_anomalies -= older.timestamp_anomalies;
  return d;
}

bool hasAnomaly(const RtpStreamStats::Counters& c) {
  return c.lost != 0 || c.gaps != 0 || c.reordered != 0 || c.duplicated != 0 || c.late != 0 || c.early != 0 ||
         c.resyncs != 0 || c.timestamp_anomalies != 0;
}

bool hasStalled(const RtpStreamStats::Counters& a, const RtpStreamStats::Counters& b) {
  return a.rx == 0 && b.rx != 0;
}

}  // namespace orvex
