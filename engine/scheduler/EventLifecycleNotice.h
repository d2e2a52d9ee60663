#pragma once

#include <cstdint>
#include <string>

namespace orvex {

// What the event manager tells its listener when an event starts, ends or
// fails; every field but kind and reason is the event's at that moment.
struct EventLifecycleNotice {
  enum class Kind {
    Started = 0,
    Ended = 1,
    Failed = 2,
  };

  Kind kind = Kind::Started;
  std::string eventId;
  std::string eventName;
  std::int64_t effectiveStartUnixMs = 0;
  std::int64_t effectiveEndUnixMs = 0;
  std::int64_t totalDurationSeconds = 0;
  std::string panelPage;
  std::uint64_t partyLineCount = 0;
  // Empty for Started; "completed", "cancelled", "shortened" or "rescheduled"
  // (a live event moved to open later, down until then) for Ended; the
  // failure for Failed.
  std::string reason;
};

}  // namespace orvex
