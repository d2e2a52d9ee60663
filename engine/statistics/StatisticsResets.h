#pragma once

// "Reset statistics" without zeroing any counter at its source. A reset
// request is held in the process-wide StatisticsResets register for the short
// time in which the stream lists are rebuilt; every builder of a connection's
// live status passes it through ApplyStatisticsBaseline, which then takes a
// baseline (a snapshot of the status) for that connection, and at every later
// report subtracts the baseline, so that counters read from the reset on.
//
// When a source's counters start again from zero (the stream was rebuilt),
// the baseline's counters fall to 0 and the absolute counters show, still
// with the time of the reset.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace audio_worker {
class RemoteConnectionLiveStatus;
}

namespace orvex {

// The stream kinds of a reset; the numbers of diagnostic_tools.proto StreamKind.
enum class StreamKind : int {
  kUnspecified = 0,
  kInbound = 1,
  kOutbound = 2,
  kPacketForwarding = 3,
  kStreamRouting = 4,
};

class StatisticsResets {
 public:
  using Target = std::pair<StreamKind, std::uint32_t>;

  static StatisticsResets& Instance();

  // Replaces any earlier request.
  void Request(std::set<Target> targets, bool all_streams, std::int64_t reset_unix_ms);
  void Clear();
  // The reset time when the stream is to be reset now.
  std::optional<std::int64_t> Pending(StreamKind kind, std::uint32_t session_id) const;

 private:
  StatisticsResets() = default;

  mutable std::mutex mutex_;
  std::set<Target> targets_;
  bool all_streams_ = false;
  std::int64_t reset_unix_ms_ = 0;
};

// The baselines of the connections one reporter (a stream) reports, by the
// reporter's key for each connection ("source", a destination's name).
class StatisticsBaselines {
 public:
  struct Baseline {
    std::string snapshot;  // a serialized RemoteConnectionLiveStatus
    std::int64_t reset_unix_ms = 0;
  };

 private:
  friend void ApplyStatisticsBaseline(StreamKind, std::uint32_t, const std::string&, StatisticsBaselines&,
                                      audio_worker::RemoteConnectionLiveStatus*);
  std::mutex mutex_;
  std::map<std::string, Baseline> baselines_;
};

// Takes a new baseline when a reset is pending for the stream, then shows the
// status's counters as counted from the baseline; a status without baseline
// passes unchanged.
void ApplyStatisticsBaseline(StreamKind kind, std::uint32_t session_id, const std::string& key,
                             StatisticsBaselines& baselines, audio_worker::RemoteConnectionLiveStatus* status);

}  // namespace orvex
