#pragma once

// The sources a route call judges a route's source channel against
// (config/delta/RouteSourceCheck.h): the tones and inbound streams the engine
// runs now, as a configuration apply judges by those it brings.

#include <memory>

#include "config/delta/RouteSourceCheck.h"

class AES67Worker;

RouteSourceCheck RunningRouteSources(const std::shared_ptr<AES67Worker>& worker);
