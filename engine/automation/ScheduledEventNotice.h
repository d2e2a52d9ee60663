#pragma once

// One change of a scheduled event as automation hears it.

#include <cstdint>
#include <string>

struct ScheduledEventNotice {
  std::int32_t state = 0;  // 0 started, 1 ended, 2 failed
  std::string event_id;
  std::string event_name;
  std::int64_t start_ms = 0;  // wall-clock ms since the Unix epoch
  std::int64_t end_ms = 0;
  std::int64_t duration_seconds = 0;
  std::string panel_page;
  std::uint64_t party_line_count = 0;
  std::string reason;
};
