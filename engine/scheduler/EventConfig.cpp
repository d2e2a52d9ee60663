/*
 * Builds an event from a prepare request or from JSON, places its window on this core's clock,
 * answers how much of it remains, and writes it back as JSON. The window functions form plain
 * sums, so windowRefusal has to pass its inputs first; validate instead tests a finished event,
 * whose window may have come from storage, with overflow-checked arithmetic. A checkpoint feeds
 * the remaining time, which in turn decides expiry, until a newly formed window clears it. Nothing
 * here locks, so callers that share an event must serialize access to it.
 */
#include "scheduler/EventConfig.h"

#include <limits>
#include <map>
#include <string>
#include <utility>

#include "config/delta/RequestCheck.h"
#include "scheduler.pb.h"
#include "scheduler/EventJson.h"

namespace orvex {

namespace {

// The refusal text in validate spells this number out, so the two must change together.
constexpr std::size_t kMaxEventIdLength = 128;
// Far more than an event needs, few enough that comparing every two party
// lines, and building them, stays quick under the scheduler's lock.
constexpr std::size_t kMaxPartyLines = 1024;
// The panel page's suffix: this many last characters of the event id.
constexpr std::size_t kPageSuffixLength = 6;
// Crashes during load after which an event is never loaded again.
constexpr std::int32_t kCrashLimit = 2;

bool IsEventIdByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The texts, lists and counts of an event as a PrepareEvent would carry them,
// so that a stored or replicated event is judged by the check a request
// passes (enum values are judged by validate itself).
audio_worker::PrepareEventRequest AsRequest(const EventConfig& event) {
  // Window and bookkeeping fields stay unset here; validate tests the window itself before it uses
  // this request. A text or list added to the event escapes the shared check until it is copied
  // here too.
  audio_worker::PrepareEventRequest request;
  request.set_event_id(event.eventId);
  request.set_event_name(event.eventName);
  request.set_audio_interface_address(event.audioInterfaceAddress);
  for (const EventPartyLine& line : event.partyLines) {
    audio_worker::EventPartyLine& sent = *request.add_party_lines();
    sent.set_party_line_key(line.partyLineKey);
    sent.set_label(line.label);
    sent.set_page(line.page);
    for (const auto& category : line.categories) sent.add_categories(category);
    sent.mutable_format()->set_number_of_channels(static_cast<std::int32_t>(line.format.numberOfChannels));
    sent.mutable_format()->set_sample_rate(static_cast<std::int32_t>(line.format.sampleRate));
    for (const EventPeerLink& peer : line.peers) {
      audio_worker::EventPeerLink& link = *sent.add_peers();
      link.set_peer_key(peer.peerKey);
      link.set_peer_label(peer.peerLabel);
      link.set_send_to_ip_address(peer.sendToIpAddress);
      link.set_send_to_port(static_cast<std::int32_t>(peer.sendToPort));
      link.set_listen_port(static_cast<std::int32_t>(peer.listenPort));
      link.set_expect_source_ip_address(peer.expectSourceIpAddress);
    }
    for (const EventResourceBinding& binding : line.resources) {
      audio_worker::EventResourceBinding& bound = *sent.add_resources();
      bound.set_resource_key(binding.resourceKey);
      bound.set_label(binding.label);
      for (const auto& key : binding.exclusionKeys) bound.add_exclusion_keys(key);
    }
  }
  return request;
}

}  // namespace

// The window times go into normalizeWindow unchecked, so the request must have passed
// windowRefusal before. Bookkeeping members keep the defaults of their declarations.
EventConfig::EventConfig(const audio_worker::PrepareEventRequest& request, std::int64_t core_now_ms)
    : eventId(request.event_id()),
      eventName(request.event_name()),
      preparedAtUnixMs(core_now_ms),
      audioInterfaceAddress(request.audio_interface_address()) {
  normalizeWindow(request.admin_now_utc_ms(), request.start_utc_ms(), request.total_duration_seconds(), core_now_ms);
  for (const auto& line : request.party_lines()) partyLines.emplace_back(line);
}

// Reads the object as an event, writes that event back and has the two forms compared, so the
// constructor from JSON and toJson must agree on every member's name and type.
std::string EventConfig::misreadProblem(const nlohmann::json& value) {
  if (!value.is_object()) return "is not a JSON object";
  const std::string misread = eventjson::misreadMember(value, EventConfig(value).toJson());
  return misread.empty() ? std::string{} : "holds " + misread + " in a form no event has";
}

// The fallback for remainingMsAtCheckpoint has to be -1: a 0 would mean a checkpoint with no time
// left, and hasExpired would report the event as over. Nothing is judged here; that is left to
// misreadProblem and validate.
EventConfig::EventConfig(const nlohmann::json& value)
    : eventId(eventjson::readString(value, "eventId")),
      eventName(eventjson::readString(value, "eventName")),
      startUtcMs(eventjson::readInteger<std::int64_t>(value, "startUtcMs", 0)),
      totalDurationSeconds(eventjson::readInteger<std::int64_t>(value, "totalDurationSeconds", 0)),
      clockOffsetMs(eventjson::readInteger<std::int64_t>(value, "clockOffsetMs", 0)),
      effectiveStartUnixMs(eventjson::readInteger<std::int64_t>(value, "effectiveStartUnixMs", 0)),
      effectiveEndUnixMs(eventjson::readInteger<std::int64_t>(value, "effectiveEndUnixMs", 0)),
      remainingMsAtCheckpoint(eventjson::readInteger<std::int64_t>(value, "remainingMsAtCheckpoint", -1)),
      checkpointUnixMs(eventjson::readInteger<std::int64_t>(value, "checkpointUnixMs", 0)),
      preparedAtUnixMs(eventjson::readInteger<std::int64_t>(value, "preparedAtUnixMs", 0)),
      restartCount(eventjson::readInteger<std::int32_t>(value, "restartCount", 0)),
      loadAttempts(eventjson::readInteger<std::int32_t>(value, "loadAttempts", 0)),
      loadInProgress(eventjson::readBool(value, "loadInProgress", false)),
      crashCount(eventjson::readInteger<std::int32_t>(value, "crashCount", 0)),
      failed(eventjson::readBool(value, "failed", false)),
      failureReason(eventjson::readString(value, "failureReason")),
      startNotified(eventjson::readBool(value, "startNotified", false)),
      audioInterfaceAddress(eventjson::readString(value, "audioInterfaceAddress")),
      partyLines(eventjson::readRecords<EventPartyLine>(value, "partyLines")) {}

// With the administration clock at 10,000, this core's at 7,000, a start of 70,000 and 60 seconds,
// the offset is 3,000 and the window runs from 67,000 to 127,000 here. The old checkpoint is
// dropped because its remainder would otherwise cap the new window.
void EventConfig::normalizeWindow(std::int64_t admin_now_ms, std::int64_t start_ms, std::int64_t duration_s,
                                  std::int64_t core_now_ms) {
  startUtcMs = start_ms;
  totalDurationSeconds = duration_s;
  clockOffsetMs = admin_now_ms - core_now_ms;
  effectiveStartUnixMs = start_ms - clockOffsetMs;
  effectiveEndUnixMs = effectiveStartUnixMs + duration_s * 1000;
  remainingMsAtCheckpoint = -1;
  checkpointUnixMs = 0;
}

// Moves the window to a new start and duration while ignoring small jitter between the two clocks.
// With an offset of 3,000 in force, a measured 5,000 is within tolerance and 3,000 stays; a
// measured 5,001 replaces it.
bool EventConfig::renormalizeWindow(std::int64_t admin_now_ms, std::int64_t start_ms, std::int64_t duration_s,
                                    std::int64_t core_now_ms) {
  const std::int64_t measured = admin_now_ms - core_now_ms;
  // Measured against the offset in force, not the last measurement, so slow drift adds up until it
  // passes the tolerance.
  const std::int64_t moved = measured - clockOffsetMs;
  const bool replaced = moved > kOffsetToleranceMs || moved < -kOffsetToleranceMs;
  if (replaced) clockOffsetMs = measured;
  startUtcMs = start_ms;
  totalDurationSeconds = duration_s;
  // Uses whichever offset is now in force, so the ends stay the sums that windowFollows checks.
  effectiveStartUnixMs = start_ms - clockOffsetMs;
  effectiveEndUnixMs = effectiveStartUnixMs + duration_s * 1000;
  remainingMsAtCheckpoint = -1;
  checkpointUnixMs = 0;
  return replaced;
}

// A negative remainder is stored as 0, since a value below zero reads as no checkpoint and would
// lift the cap.
void EventConfig::checkpoint(std::int64_t remaining_ms, std::int64_t now_ms) {
  remainingMsAtCheckpoint = remaining_ms > 0 ? remaining_ms : 0;
  checkpointUnixMs = now_ms;
}

// Gives the smaller of the time to the window's end and the checkpointed remainder. If 45,000 ms
// were left at the checkpoint and a clock stepped back puts the end 60,000 ms away, 45,000 is
// returned; once the end is nearer than that, the end decides.
std::int64_t EventConfig::unclampedRemainingMs(std::int64_t now_ms) const {
  // A stored window is judged by validate() only after expiry is asked, so
  // the distance to its end saturates instead of wrapping into a far future.
  std::int64_t to_end = 0;
  if (__builtin_sub_overflow(effectiveEndUnixMs, now_ms, &to_end))
    to_end = effectiveEndUnixMs < now_ms ? std::numeric_limits<std::int64_t>::min()
                                         : std::numeric_limits<std::int64_t>::max();
  // The checkpoint caps the run time: a wall clock stepped back after it
  // never lengthens the event.
  if (remainingMsAtCheckpoint >= 0 && remainingMsAtCheckpoint < to_end) return remainingMsAtCheckpoint;
  return to_end;
}

std::int64_t EventConfig::resolveRemainingMs(std::int64_t now_ms) const {
  const std::int64_t remaining = unclampedRemainingMs(now_ms);
  return remaining > 0 ? remaining : 0;
}

// The exact end of the window counts as expired, as does a checkpoint of 0 whatever the clock
// says.
bool EventConfig::hasExpired(std::int64_t now_ms) const { return unclampedRemainingMs(now_ms) <= 0; }

// Looks at the start alone, so it stays true after the window has ended.
bool EventConfig::hasStarted(std::int64_t now_ms) const { return now_ms >= effectiveStartUnixMs; }

// One counted crash still leaves the event loadable and the second does not; a set failed flag
// blocks it whatever the count.
bool EventConfig::isLoadable() const { return !failed && crashCount < kCrashLimit; }

namespace {

// Whether a and b lie no farther than bound apart, without forming a - b.
bool Within(std::int64_t a, std::int64_t b, std::int64_t bound) {
  std::int64_t apart = 0;
  // An overflow means the true distance exceeds 64 bits, and so exceeds any bound as well.
  if (__builtin_sub_overflow(a, b, &apart)) return false;
  return apart <= bound && apart >= -bound;
}

}  // namespace

// Checks run from the duration to the administration clock to the start, and the first failure is
// the one reported.
std::string EventConfig::windowRefusal(std::int64_t admin_now_ms, std::int64_t start_ms, std::int64_t duration_s,
                                       std::int64_t core_now_ms) {
  if (duration_s <= 0) return "total_duration_seconds must be positive";
  if (duration_s > kMaxDurationSeconds) {
    return "total_duration_seconds must be at most " + std::to_string(kMaxDurationSeconds) +
           " (100 years), the longest window this core's timers hold";
  }
  if (!Within(admin_now_ms, core_now_ms, kMaxLeadMs)) {
    return "admin_now_utc_ms must lie within 100 years of this core's clock";
  }
  // The start is compared with the administration clock because both are on that clock. Taking the
  // offset off keeps the distance, so the effective start lies just as far from this core's clock.
  if (!Within(start_ms, admin_now_ms, kMaxLeadMs)) {
    return "start_utc_ms must lie within 100 years of admin_now_utc_ms";
  }
  return {};
}

bool EventConfig::windowFollows() const {
  // Every window this core forms (from a request, an extension or a change)
  // has an offset inside the bound and its two ends as these sums; a stored or
  // replicated one that does not was written otherwise.
  if (clockOffsetMs > kMaxLeadMs || clockOffsetMs < -kMaxLeadMs) return false;
  // Stored values can be any 64-bit numbers, so each step is checked for overflow. A start of
  // 70,000, an offset of 3,000 and 60 seconds demand exactly 67,000 and 127,000; an end of 127,001
  // fails.
  std::int64_t start = 0, length = 0, end = 0;
  if (__builtin_sub_overflow(startUtcMs, clockOffsetMs, &start) || start != effectiveStartUnixMs) return false;
  if (__builtin_mul_overflow(totalDurationSeconds, 1000, &length)) return false;
  return !__builtin_add_overflow(start, length, &end) && end == effectiveEndUnixMs;
}

std::int32_t EventConfig::countedOnce(std::int32_t count) {
  if (count < 0) return 1;
  // Staying at the maximum matters for crashCount: a wrap to a negative number would pass the test
  // in isLoadable again.
  return count == std::numeric_limits<std::int32_t>::max() ? count : count + 1;
}

// The length is counted in bytes. Dots and path separators are not among the accepted characters,
// which matters because the id names the event's file.
bool EventConfig::isValidEventId(const std::string& id) {
  if (id.empty() || id.size() > kMaxEventIdLength) return false;
  for (const char c : id)
    if (!IsEventIdByte(c)) return false;
  return true;
}

std::string EventConfig::defaultPanelPage(bool with_suffix) const {
  std::string page = "Event: " + (eventName.empty() ? eventId : eventName);
  if (with_suffix) {
    // An id "studio-abc123" named "News" gives "Event: News (abc123)". A shorter id is taken
    // whole, because the subtraction would wrap and substr would throw.
    const std::string tail = eventId.size() > kPageSuffixLength ? eventId.substr(eventId.size() - kPageSuffixLength)
                                                                : eventId;
    page += " (" + tail + ")";
  }
  return page;
}

// Returns the first problem found, and later steps lean on earlier ones: the line count is bounded
// before the lines are compared in pairs.
std::expected<void, std::string> EventConfig::validate(const std::optional<SchedulerPortRange>& range) const {
  if (!isValidEventId(eventId))
    return std::unexpected("event_id must be 1-128 characters of [A-Za-z0-9_-] because it names the event file");
  // With zeros for the clocks and the start, windowRefusal can only complain of the duration. This
  // condition must match its two duration tests, or the error text could come back empty.
  if (totalDurationSeconds <= 0 || totalDurationSeconds > kMaxDurationSeconds)
    return std::unexpected(windowRefusal(0, 0, totalDurationSeconds, 0));
  if (!windowFollows())
    return std::unexpected(
        "the event's window on this core's clock does not follow from start_utc_ms, its clock offset and "
        "total_duration_seconds");
  if (partyLines.empty()) return std::unexpected("event carries no party lines");
  if (partyLines.size() > kMaxPartyLines)
    return std::unexpected("event carries more than " + std::to_string(kMaxPartyLines) + " party lines");
  for (const auto& line : partyLines)
    if (auto valid = line.validate(range); !valid) return valid;
  // At the limit of 1,024 lines this makes 523,776 comparisons.
  for (std::size_t i = 0; i < partyLines.size(); ++i)
    for (std::size_t j = i + 1; j < partyLines.size(); ++j)
      if (partyLines[i].partyLineKey == partyLines[j].partyLineKey)
        return std::unexpected("event names party line '" + partyLines[i].partyLineKey + "' twice");
  // Each peer's inbound stream listens on its port for its source: two peers
  // of the event that share both could never be built together, whichever
  // lines they are on (a line judges its own peers).
  std::map<std::pair<std::uint32_t, std::string>, std::pair<const EventPartyLine*, const EventPeerLink*>> listening;
  for (const auto& line : partyLines)
    for (const auto& peer : line.peers) {
      // try_emplace keeps the first peer seen for a port and source, so the message can name both
      // sides. Two lines that each listen on port 5004 for the same source are refused; on
      // different ports they pass.
      const auto [taken, added] = listening.try_emplace({peer.listenPort, peer.expectSourceIpAddress}, &line, &peer);
      if (added || taken->second.first == &line) continue;
      return std::unexpected("party lines '" + taken->second.first->partyLineKey + "' and '" + line.partyLineKey +
                             "': peers '" + taken->second.second->peerKey + "' and '" + peer.peerKey +
                             "' share a source address and listen port");
    }
  // A request's texts and lists pass this check before the event is built; a
  // stored or replicated event that would not is refused by it as well.
  if (const std::string problem = RequestCheck::StoredProblem(AsRequest(*this)); !problem.empty())
    return std::unexpected(problem);
  return {};
}

// The names must equal those the JSON constructor reads, or a member falls back to its default on
// the next load. panelPage is left out on purpose, being set anew at load.
nlohmann::json EventConfig::toJson() const {
  return {{"eventId", eventId},
          {"eventName", eventName},
          {"startUtcMs", startUtcMs},
          {"totalDurationSeconds", totalDurationSeconds},
          {"clockOffsetMs", clockOffsetMs},
          {"effectiveStartUnixMs", effectiveStartUnixMs},
          {"effectiveEndUnixMs", effectiveEndUnixMs},
          {"remainingMsAtCheckpoint", remainingMsAtCheckpoint},
          {"checkpointUnixMs", checkpointUnixMs},
          {"preparedAtUnixMs", preparedAtUnixMs},
          {"restartCount", restartCount},
          {"loadAttempts", loadAttempts},
          {"loadInProgress", loadInProgress},
          {"crashCount", crashCount},
          {"failed", failed},
          {"failureReason", failureReason},
          {"startNotified", startNotified},
          {"audioInterfaceAddress", audioInterfaceAddress},
          {"partyLines", eventjson::writeRecords(partyLines)}};
}

// Starts from the full form, so a new member is carried over unless it is reset here. The window,
// its clock offset, preparedAtUnixMs and startNotified travel unchanged.
nlohmann::json EventConfig::toReplicatedJson() const {
  nlohmann::json replicated = toJson();
  // -1 and not 0, which the receiver would read as an event with no time left.
  replicated["remainingMsAtCheckpoint"] = -1;
  replicated["checkpointUnixMs"] = 0;
  replicated["restartCount"] = 0;
  replicated["loadAttempts"] = 0;
  replicated["loadInProgress"] = false;
  replicated["crashCount"] = 0;
  replicated["failed"] = false;
  replicated["failureReason"] = "";
  return replicated;
}

}  // namespace orvex
