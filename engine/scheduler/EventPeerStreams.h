#pragma once

// The two streams a peer link of an event party line runs on: an inbound
// stream from the peer site (its expected source address and the listen
// port) and an outbound stream to it, in the line's peer format. The
// materializer starts these records; the line's own check asks the stream
// records' checks of them, so an event whose peer streams the engine would
// refuse to start is refused when it is prepared or read, in the words the
// streams' check uses, not when its window opens.

#include <string>

#include "config/InboundAudioStreamConfig.h"
#include "config/OutboundAudioStreamConfig.h"
#include "scheduler/EventPartyLine.h"
#include "scheduler/EventPeerLink.h"

namespace orvex {

class EventPeerStreams {
 public:
  // event_id names the streams; interface_address is the event's audio
  // interface (empty: this core's own setting).
  static InboundAudioStreamConfig Inbound(const std::string& event_id, const std::string& interface_address,
                                          const EventPartyLine& line, const EventPeerLink& peer);
  static OutboundAudioStreamConfig Outbound(const std::string& event_id, const std::string& interface_address,
                                            const EventPartyLine& line, const EventPeerLink& peer);
  // The first problem the stream checks find in the format and transport of
  // the peer's streams ("inbound stream: ..." or "outbound stream: ..."); empty
  // when both would start. Only what the records hold is judged: nothing of
  // this host is looked at.
  static std::string Problem(const EventPartyLine& line, const EventPeerLink& peer);
};

}  // namespace orvex
