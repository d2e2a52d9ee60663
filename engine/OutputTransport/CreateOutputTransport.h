#pragma once

// The sender for one destination, chosen by its media transport and transport
// protocol, with the multicast TTL and the DSCP of its traffic class from the
// settings.

#include <memory>

#include "config/ArcRwLock.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "net/TrafficClass.h"
#include "OutputTransport/IOutputTransport.h"
#include "OutputTransport/OutputMediaFormat.h"

// Empty when the destination's settings are invalid. An AVB destination
// (media transport 1) always gets its AvbOutputTransport, ready or not.
std::shared_ptr<IOutputTransport> CreateOutputTransport(const RemoteAddressConfig& destination,
                                                        const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                                                        const OutputMediaFormat& format,
                                                        orvex::TrafficClass traffic);
