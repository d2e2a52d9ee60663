#pragma once

// The outbound stream manager's hooks for routes into SIP calls: each one
// hands the route to the SIP manager's activator table and says whether the
// route itself appeared or went, so that automation hears of a route once,
// however many activators hold it. The manager is held weakly: routes fail
// once it is gone.

#include <memory>

#include "outbound/OutboundStreamManager.h"

class SipUserAgentManager;

OutboundStreamManager::SipRouteHooks MakeSipRouteHooks(std::weak_ptr<SipUserAgentManager> sip);
