#pragma once

// What the destination key of a route names. Output devices and the SIP
// calls' send channels are sinks of their own; any other entity type names a
// channel of the outbound stream of that session id, so one outbound channel
// has several spellings: a browser's listen stream is the same sink whether a
// panel key names it by its WebRTC channel or a client by the outbound
// channel that the route listings show. Every comparison of two sinks goes
// through SameRouteSink.

#include "common/AudioChannelKey.h"

enum class RouteSinkKind { kOutboundStream, kOutputDevice, kSipChannel };

RouteSinkKind RouteSinkKindOf(const AudioChannelKey& sink);

// True when both keys name the same sink channel, however its type is spelled.
bool SameRouteSink(const AudioChannelKey& a, const AudioChannelKey& b);
