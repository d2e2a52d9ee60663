/*
 * Ties an RTP timestamp to the PTP and Unix times of the same instant and formats the result.
 * CaptureMediaTimeReference reads both clocks and shifts them to the requested timestamp, and
 * ToJson adds a UTC text made by Iso8601Utc. SamplesSinceUtcMidnight stands apart and turns a Unix
 * time into a sample count within its day.
 */
#include "timing/MediaTimeReference.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "timing/PtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace orvex {
namespace {
constexpr std::int64_t kReferenceNsPerSecond = 1'000'000'000;
constexpr std::int64_t kNsPerDay = 86'400 * kReferenceNsPerSecond;
}  // namespace

MediaTimeReference CaptureMediaTimeReference(std::optional<std::uint32_t> rtp_timestamp,
                                             unsigned sample_rate) {
  // The two clocks are read back to back, since any time between the reads becomes an error
  // between media_ns and unix_ns.
  const PtpTime ptp = PtpWorker::GetPtpTime();
  const std::int64_t unix_ns = PtpClockSource::Current().SystemNowUs() * 1000;
  MediaTimeReference reference;
  reference.clock_identity = PtpWorker::GetPtpMaster();
  reference.ptp_domain = PtpWorker::GetDomain();
  reference.clock_locked = PtpWorker::GetIsSynced();
  reference.media_ns = ptp.totalNanoseconds();
  reference.unix_ns = unix_ns;
  reference.sample_rate = sample_rate;
  // Without a rate, ticks can't be converted: a passed timestamp is ignored and both times stay at
  // the moment of the call.
  if (sample_rate > 0) {
    const RtpTimestamp now_ticks = MediaClockIndex(ptp, sample_rate);
    reference.rtp_timestamp = rtp_timestamp.value_or(now_ticks);
    // The same signed shift goes to both times. At 48 kHz a timestamp 480 ticks in the past moves
    // each back by 10 ms, and with no timestamp passed the shift is 0.
    const std::int64_t shift =
        RtpTicksToNanoseconds(RtpTimestampDiff(reference.rtp_timestamp, now_ticks), sample_rate);
    reference.media_ns += shift;
    reference.unix_ns += shift;
  }
  return reference;
}

nlohmann::json ToJson(const MediaTimeReference& reference) {
  return nlohmann::json{{"clock_identity", reference.clock_identity},
                        {"ptp_domain", reference.ptp_domain},
                        {"clock_locked", reference.clock_locked},
                        {"media_ns", reference.media_ns},
                        {"unix_ns", reference.unix_ns},
                        {"utc", Iso8601Utc(reference.unix_ns)},
                        {"sample_rate", reference.sample_rate},
                        {"rtp_timestamp", reference.rtp_timestamp}};
}

std::string Iso8601Utc(std::int64_t unix_ns) {
  std::int64_t seconds = unix_ns / kReferenceNsPerSecond;
  std::int64_t within = unix_ns % kReferenceNsPerSecond;
  // For -1 ns this gives second -1 and 999,999,999 ns within it, printed as
  // 1969-12-31T23:59:59.999Z.
  if (within < 0) {  // round toward minus infinity, without leaving 64 bits at the earliest time
    --seconds;
    within += kReferenceNsPerSecond;
  }
  const int milliseconds = static_cast<int>(within / 1'000'000);
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
  return text;
}

std::uint64_t SamplesSinceUtcMidnight(std::int64_t unix_ns, unsigned sample_rate) {
  std::int64_t c = unix_ns % kNsPerDay;
  // The remainder is negative before 1970, and adding a day makes it count from the preceding
  // midnight.
  if (c < 0) c += kNsPerDay;
  const std::uint64_t rate = sample_rate;
  const std::uint64_t ns = static_cast<std::uint64_t>(c);
  // Whole seconds and the rest are scaled separately, so the products fit in 64 bits at any 32-bit
  // rate. At 48 kHz, 1.5 s after midnight gives 24,000 + 48,000 = 72,000, and a part of a sample
  // is dropped.
  return rate * (ns % kReferenceNsPerSecond) / kReferenceNsPerSecond + rate * (ns / kReferenceNsPerSecond);
}

}  // namespace orvex
