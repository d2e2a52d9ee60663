#pragma once

// The outbound stream manager's hooks for routes into output device
// channels: each one hands the route, with its activator, to the output
// device manager. The manager is held weakly: routes fail once it is gone.

#include <memory>

#include "outbound/OutboundStreamManager.h"

class OutputDeviceManager;

OutboundStreamManager::DeviceRouteHooks MakeDeviceRouteHooks(std::weak_ptr<OutputDeviceManager> devices);
