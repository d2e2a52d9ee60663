/*
 * Judges each packet by its signed distance behind the clock, so one ahead of it passes. The first
 * packet judged sets the timestamp base, even if it is itself left out.
 */
#include "panel/ListenPacing.h"

#include "timing/RtpTimestamp.h"

namespace orvex {

ListenPacing::Verdict ListenPacing::Judge(std::uint32_t streamTimestamp, std::uint32_t clockNow) {
  if (!started_.exchange(true, std::memory_order_relaxed)) first_.store(streamTimestamp, std::memory_order_relaxed);
  // Unsigned subtraction survives the wrap: first 4294967000 and stream 664 give 960.
  const Verdict verdict{
      orvex::RtpTimestampDiff(clockNow, streamTimestamp) <= static_cast<std::int64_t>(lateLimitFrames_),
      streamTimestamp - first_.load(std::memory_order_relaxed)};
  if (!verdict.send) latePackets.store(latePackets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return verdict;
}

}  // namespace orvex
