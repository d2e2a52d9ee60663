#pragma once

// A party line that exists only while its scheduled event is loaded, with its
// peer sites, its bound channels and the format of its peer streams.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scheduler/EventPeerLink.h"
#include "scheduler/EventResourceBinding.h"
#include "scheduler/EventStreamFormat.h"
#include "scheduler/SchedulerPortRange.h"

namespace audio_worker {
class EventPartyLine;
}

namespace orvex {

struct EventPartyLine {
  std::string partyLineKey;
  std::string label;
  std::string page;  // empty: the event's panel page
  std::vector<std::string> categories;
  EventStreamFormat format;
  std::vector<EventPeerLink> peers;
  std::vector<EventResourceBinding> resources;
  std::vector<std::uint32_t> roleIds;
  bool hidden = false;
  std::uint32_t partyLineId = 0;  // 0 while none is assigned

  EventPartyLine() = default;
  explicit EventPartyLine(const audio_worker::EventPartyLine& message);
  explicit EventPartyLine(const nlohmann::json& value);

  std::expected<void, std::string> validate(const std::optional<SchedulerPortRange>& range) const;
  static std::expected<void, std::string> validateResources(const std::vector<EventResourceBinding>& bindings);
  nlohmann::json toJson() const;

  friend bool operator==(const EventPartyLine&, const EventPartyLine&) = default;
};

}  // namespace orvex
