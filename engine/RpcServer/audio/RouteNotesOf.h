#pragma once

// The deferral of route notes (devices/DeferredRouteNotes.h) over the sinks
// of the engine's audio facade: what a request or a configuration of many
// routes holds while it makes them.

#include <memory>

#include "devices/DeferredRouteNotes.h"

class AES67Worker;

DeferredRouteNotes RouteNotesOf(const std::shared_ptr<AES67Worker>& worker);
