#pragma once

// One scheduled event: its id and name, its window (as the administration
// application asked it and on this core's clock), its bookkeeping across
// restarts and crashes, the audio interface it belongs to and its party lines.
// Times are ms since the Unix epoch.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scheduler/EventPartyLine.h"
#include "scheduler/SchedulerPortRange.h"

namespace audio_worker {
class PrepareEventRequest;
}

namespace orvex {

struct EventConfig {
  // A new clock offset replaces the one in force only when it moved by more than this.
  static constexpr std::int64_t kOffsetToleranceMs = 2000;
  // The longest window, and the farthest a start or the administration's clock
  // may lie from now, that the timers hold: the manager waits on a 64-bit
  // nanosecond clock (292 years from its origin), and a century each way
  // keeps every sum of the window well inside it.
  static constexpr std::int64_t kMaxDurationSeconds = 3'155'760'000;  // 100 years of 365.25 days
  static constexpr std::int64_t kMaxLeadMs = kMaxDurationSeconds * 1000;

  std::string eventId;
  std::string eventName;
  std::int64_t startUtcMs = 0;            // on the administration application's clock
  std::int64_t totalDurationSeconds = 0;
  std::int64_t clockOffsetMs = 0;         // administration clock minus this core's clock
  std::int64_t effectiveStartUnixMs = 0;  // on this core's clock
  std::int64_t effectiveEndUnixMs = 0;
  std::int64_t remainingMsAtCheckpoint = -1;  // -1: no checkpoint
  std::int64_t checkpointUnixMs = 0;
  std::int64_t preparedAtUnixMs = 0;
  std::int32_t restartCount = 0;
  std::int32_t loadAttempts = 0;
  bool loadInProgress = false;  // the crash marker around a load
  std::int32_t crashCount = 0;
  bool failed = false;
  std::string failureReason;
  bool startNotified = false;
  std::string audioInterfaceAddress;  // empty: this core's own setting
  std::vector<EventPartyLine> partyLines;
  std::string panelPage;  // set when loaded; never stored

  EventConfig() = default;
  EventConfig(const audio_worker::PrepareEventRequest& request, std::int64_t core_now_ms);
  explicit EventConfig(const nlohmann::json& value);
  // Why a stored or replicated event object is damage, as words that follow
  // its name: a member of another JSON type than its own or a number it can't
  // hold, which reading would take as its default, as an empty list or as
  // other bits (a binding of another channel, a line open to every role).
  // Empty when the object reads as it stands (a missing member is its default).
  static std::string misreadProblem(const nlohmann::json& value);

  void normalizeWindow(std::int64_t admin_now_ms, std::int64_t start_ms, std::int64_t duration_s,
                       std::int64_t core_now_ms);
  // True when the clock offset was replaced.
  bool renormalizeWindow(std::int64_t admin_now_ms, std::int64_t start_ms, std::int64_t duration_s,
                         std::int64_t core_now_ms);
  void checkpoint(std::int64_t remaining_ms, std::int64_t now_ms);
  std::int64_t resolveRemainingMs(std::int64_t now_ms) const;
  bool hasExpired(std::int64_t now_ms) const;
  bool hasStarted(std::int64_t now_ms) const;
  bool isLoadable() const;
  static bool isValidEventId(const std::string& id);
  // A restart, load or crash count one more: a count below zero (a file
  // edited by hand) counts as none, and the largest count stays the largest.
  static std::int32_t countedOnce(std::int32_t count);
  // Why a window the timers cannot hold is refused (the bounds above), or
  // empty; checked before any sum of the window is formed.
  static std::string windowRefusal(std::int64_t admin_now_ms, std::int64_t start_ms, std::int64_t duration_s,
                                   std::int64_t core_now_ms);
  std::string defaultPanelPage(bool with_suffix) const;

  std::expected<void, std::string> validate(const std::optional<SchedulerPortRange>& range) const;
  nlohmann::json toJson() const;
  // The form carried to a failover standby: the local bookkeeping reset.
  nlohmann::json toReplicatedJson() const;

  friend bool operator==(const EventConfig&, const EventConfig&) = default;

 private:
  // Whether the window on this core's clock is the one its start, offset and
  // duration give, with the offset inside the bound the timers hold.
  bool windowFollows() const;
  // Remaining run time before the clamp to 0.
  std::int64_t unclampedRemainingMs(std::int64_t now_ms) const;
};

}  // namespace orvex
