#pragma once

// One peer site of a scheduled event's party line: this core sends the line's
// audio to the peer and listens for the peer's audio on a local port, each by
// one stream with an id of the scheduler's band.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "scheduler/SchedulerPortRange.h"

namespace audio_worker {
class EventPeerLink;
}

namespace orvex {

struct EventPeerLink {
  std::string peerKey;
  std::string peerLabel;
  std::string sendToIpAddress;
  std::uint32_t sendToPort = 0;
  std::uint32_t listenPort = 0;
  std::string expectSourceIpAddress;
  std::uint32_t transportProtocol = 1;  // TransportProtocol number
  std::uint32_t inboundStreamSessionId = 0;   // 0 while none is assigned
  std::uint32_t outboundStreamSessionId = 0;  // 0 while none is assigned

  EventPeerLink() = default;
  explicit EventPeerLink(const audio_worker::EventPeerLink& message);
  explicit EventPeerLink(const nlohmann::json& value);

  std::expected<void, std::string> validate(const std::optional<SchedulerPortRange>& range) const;
  nlohmann::json toJson() const;

  friend bool operator==(const EventPeerLink&, const EventPeerLink&) = default;
};

}  // namespace orvex
